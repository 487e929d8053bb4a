#include "store/postgres/connection.h"

#include <poll.h>

#include <charconv>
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

Params& Params::add(const std::vector<int64_t>& ids, std::string& buffer) {
  // The binary form of an array: dimensions, a null flag, the element
  // type, each dimension's size and lower bound, then every element with
  // its length; numbers big-endian.
  buffer.clear();
  auto put = [&buffer](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) buffer += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(1, 4);
  put(0, 4);
  put(kInt8, 4);
  put(ids.size(), 4);
  put(1, 4);
  for (int64_t id : ids) {
    put(8, 4);
    put(static_cast<uint64_t>(id), 8);
  }
  return add(std::string_view(buffer));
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
  deferred_.clear();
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
  deferred_.clear();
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

// "s" and the statement's id, the name it is prepared under.
struct StatementName {
  explicit StatementName(const Statement& s) {
    text[0] = 's';
    *std::to_chars(text + 1, text + sizeof text - 1, s.id).ptr = '\0';
  }
  char text[16];
};

void Connection::defer(const Statement& s, const Params& params) {
  Pending d{&s, {}};
  for (int i = 0; i < params.size(); ++i)
    d.values.emplace_back(params.values()[i], static_cast<size_t>(params.lengths()[i]));
  deferred_.push_back(std::move(d));
}

bool Connection::prepared(const Statement& s) {
  if (prepared_.size() <= static_cast<size_t>(s.id)) prepared_.resize(static_cast<size_t>(s.id) + 1);
  return prepared_[static_cast<size_t>(s.id)];
}

Result Connection::run(const Statement& s, const Params& params) {
  if (conn_ == nullptr || broken_) raise_lost();
  if (!deferred_.empty() || !prepared(s)) return std::move(pipeline({{&s, &params}}).front());
  Result r(PQexecPrepared(conn_, StatementName(s).text, params.size(), params.values(),
                          params.lengths(), params.formats(), 1));
  if (!r.ok()) raise(r.get());
  return r;
}

std::vector<Result> Connection::run(std::initializer_list<Query> queries) {
  if (conn_ == nullptr || broken_) raise_lost();
  return pipeline(queries);
}

void Connection::exec(const char* sql) {
  if (conn_ == nullptr || broken_) raise_lost();
  Result r(PQexec(conn_, sql));
  if (!r.ok()) raise(r.get());
}

bool Connection::commit(const Statement& commit) {
  if (conn_ == nullptr || broken_) raise_lost();
  const Params none;
  Result r = std::move(pipeline({{&commit, &none}}).front());
  // COMMIT of a failed transaction rolls it back.
  return std::string_view(PQcmdStatus(r.get())) == "COMMIT";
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

std::vector<Result> Connection::pipeline(std::initializer_list<Query> queries) {
  std::vector<Pending> pending = std::move(deferred_);
  deferred_.clear();
  // What goes out, in order: each statement's prepare (the first time on
  // this connection) and its execution.
  struct Out {
    const Statement* statement;
    bool prepare;
    bool wanted;  // a query's result, given back
  };
  std::vector<Out> outs;
  bool sent = PQenterPipelineMode(conn_) == 1;
  auto send = [&](const Statement& s, int count, const char* const* values, const int* lengths,
                  const int* formats, bool wanted) {
    const StatementName name(s);
    if (sent && !prepared(s)) {
      sent = PQsendPrepare(conn_, name.text, s.sql, s.params, s.types.data()) == 1;
      outs.push_back({&s, true, false});
      prepared_[static_cast<size_t>(s.id)] = true;  // once, however often it is sent
    }
    if (sent) sent = PQsendQueryPrepared(conn_, name.text, count, values, lengths, formats, 1) == 1;
    outs.push_back({&s, false, wanted});
  };
  for (const Pending& d : pending) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const std::string& v : d.values) {
      values.push_back(v.empty() ? "" : v.data());
      lengths.push_back(static_cast<int>(v.size()));
      formats.push_back(1);
    }
    send(*d.statement, static_cast<int>(values.size()), values.data(), lengths.data(),
         formats.data(), false);
  }
  for (const Query& q : queries)
    send(*q.statement, q.params->size(), q.params->values(), q.params->lengths(),
         q.params->formats(), true);
  if (sent) sent = PQpipelineSync(conn_) == 1;
  if (!sent) raise_lost();
  std::vector<Result> results;
  results.reserve(outs.size());
  for (size_t i = 0; i < outs.size(); ++i) results.emplace_back(next_result());
  Result sync(next_result());
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1)
    raise_lost();
  for (size_t i = 0; i < outs.size(); ++i) {
    if (results[i].ok()) continue;
    // The prepares from the failed one on did not happen.
    for (size_t j = i; j < outs.size(); ++j)
      if (outs[j].prepare) prepared_[static_cast<size_t>(outs[j].statement->id)] = false;
    raise(results[i].get());
  }
  std::vector<Result> wanted;
  for (size_t i = 0; i < outs.size(); ++i)
    if (outs[i].wanted) wanted.push_back(std::move(results[i]));
  return wanted;
}

}  // namespace pg
