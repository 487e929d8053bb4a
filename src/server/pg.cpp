#include "server/pg.h"

#include <poll.h>

#include <cstring>
#include <utility>

namespace pg {

namespace {

// SQLSTATEs that mean the database is gone or going, not that the request
// is wrong: connection exceptions (class 08), shutdowns, start-up, too many
// connections.
bool unreachable(std::string_view state) {
  return state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" ||
         state == "57P03" || state == "53300";
}

std::string field(const PGresult* r, int code) {
  const char* v = r ? PQresultErrorField(r, code) : nullptr;
  return v ? v : "";
}

}  // namespace

Params& Params::add(int64_t value) {
  auto& buf = ints_[static_cast<size_t>(size_)];
  auto u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i, u >>= 8) buf[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
  values_[static_cast<size_t>(size_)] = buf.data();
  lengths_[static_cast<size_t>(size_)] = 8;
  formats_[static_cast<size_t>(size_)] = 1;
  ++size_;
  return *this;
}

Params& Params::add(std::string_view value) {
  // A zero-length value needs a pointer, or it is NULL.
  values_[static_cast<size_t>(size_)] = value.empty() ? "" : value.data();
  lengths_[static_cast<size_t>(size_)] = static_cast<int>(value.size());
  formats_[static_cast<size_t>(size_)] = 1;
  ++size_;
  return *this;
}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    PQclear(r_);
    r_ = other.r_;
    other.r_ = nullptr;
  }
  return *this;
}

int64_t Result::int64(int row, int col) const {
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
  if (PQgetlength(r_, row, col) != 8) return 0;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

std::string_view Result::bytes(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

int64_t Result::affected() const {
  const char* n = r_ ? PQcmdTuples(r_) : "";
  int64_t v = 0;
  for (; *n >= '0' && *n <= '9'; ++n) v = v * 10 + (*n - '0');
  return v;
}

bool Connection::connect(std::string& error) {
  close();
  // The URI may override the first two; the secrets come last, apart from
  // it, so that libpq's messages about the URI cannot hold them.
  std::vector<const char*> keys = {"application_name", "connect_timeout", "dbname"};
  std::vector<const char*> values = {"hwrosterd", "10", target_.uri.c_str()};
  if (!target_.password.empty()) {
    keys.push_back("password");
    values.push_back(target_.password.c_str());
  }
  if (!target_.sslpassword.empty()) {
    keys.push_back("sslpassword");
    values.push_back(target_.sslpassword.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    error = scrubbed(conn_ ? PQerrorMessage(conn_) : "out of memory", target_);
    close();
    return false;
  }
  // A server's messages while no query runs (its FATAL at shutdown) show
  // as failures of the next query; libpq would print them.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  prepared_.clear();
  broken_ = false;
  deferred_ = nullptr;
  // OK goes out once COMMIT returns: that must mean durable, whatever the
  // database's default.
  std::string why;
  PGresult* r = PQexec(conn_, "SELECT current_setting('synchronous_commit') = 'off'");
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
    why = PQerrorMessage(conn_);
  } else if (std::strcmp(PQgetvalue(r, 0, 0), "t") == 0) {
    PQclear(r);
    r = PQexec(conn_, "SET synchronous_commit = on");
    if (PQresultStatus(r) != PGRES_COMMAND_OK) why = PQerrorMessage(conn_);
  }
  PQclear(r);
  if (!why.empty()) {
    error = scrubbed(why, target_);
    close();
    return false;
  }
  return true;
}

void Connection::close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  deferred_ = nullptr;
}

bool Connection::usable() {
  if (conn_ == nullptr || broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
  // A server that shut down sent its reason and closed the socket: reading
  // that now marks the connection bad before a job is given to it.
  // Its reason and the end of the stream may come in two reads.
  for (int reads = 0; reads < 2; ++reads) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) return false;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::in_transaction() const {
  if (conn_ == nullptr) return false;
  const PGTransactionStatusType t = PQtransactionStatus(conn_);
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

void Connection::raise(const PGresult* r) {
  std::string state = field(r, PG_DIAG_SQLSTATE);
  std::string message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK || unreachable(state)) {
    broken_ = true;
    if (message.empty() && conn_ != nullptr) message = PQerrorMessage(conn_);
    throw StoreUnavailable(scrubbed(message.empty() ? "no connection" : message, target_));
  }
  if (message.empty()) message = PQerrorMessage(conn_);
  throw Error(scrubbed(message, target_), state);
}

void Connection::raise_lost() {
  broken_ = true;
  std::string message = conn_ ? PQerrorMessage(conn_) : "";
  throw StoreUnavailable(scrubbed(message.empty() ? "no connection" : message, target_));
}

std::string statement_name(const Statement& s) { return "s" + std::to_string(s.id); }

Result Connection::run(const Statement& s, const Params& params) {
  if (conn_ == nullptr || broken_) raise_lost();
  if (prepared_.size() <= static_cast<size_t>(s.id)) prepared_.resize(static_cast<size_t>(s.id) + 1);
  if (deferred_ != nullptr || !prepared_[static_cast<size_t>(s.id)]) return run_pipelined(s, params);
  Result r(PQexecPrepared(conn_, statement_name(s).c_str(), params.size(), params.values(),
                          params.lengths(), params.formats(), 1));
  if (!r.ok()) raise(r.get());
  return r;
}

std::string Connection::exec(const char* sql) {
  if (conn_ == nullptr || broken_) raise_lost();
  Result r(PQexec(conn_, sql));
  if (!r.ok()) raise(r.get());
  return PQcmdStatus(r.get());
}

PGresult* Connection::next_result() {
  PGresult* last = nullptr;
  while (PGresult* r = PQgetResult(conn_)) {
    PQclear(last);
    last = r;
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) break;
  }
  return last;
}

// [deferred command] [prepare] execute, sync: one round trip.
Result Connection::run_pipelined(const Statement& s, const Params& params) {
  const std::string name = statement_name(s);
  const bool prepare = !prepared_[static_cast<size_t>(s.id)];
  const char* deferred = std::exchange(deferred_, nullptr);
  bool sent = PQenterPipelineMode(conn_) == 1;
  if (sent && deferred != nullptr)
    sent = PQsendQueryParams(conn_, deferred, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  if (sent && prepare)
    sent = PQsendPrepare(conn_, name.c_str(), s.sql, s.params, s.types.data()) == 1;
  if (sent)
    sent = PQsendQueryPrepared(conn_, name.c_str(), params.size(), params.values(),
                               params.lengths(), params.formats(), 1) == 1;
  if (sent) sent = PQpipelineSync(conn_) == 1;
  if (!sent) raise_lost();
  Result first, prepared, executed, sync;
  if (deferred != nullptr) first = Result(next_result());
  if (prepare) prepared = Result(next_result());
  executed = Result(next_result());
  sync = Result(next_result());
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1)
    raise_lost();
  if (deferred != nullptr && !first.ok()) raise(first.get());
  if (prepare) {
    if (!prepared.ok()) raise(prepared.get());
    prepared_[static_cast<size_t>(s.id)] = true;
  }
  if (!executed.ok()) raise(executed.get());
  return executed;
}

}  // namespace pg
