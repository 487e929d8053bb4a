// A thin C++ layer over libpq for the PostgreSQL backend: a connection
// that prepares each statement on its first use and runs it with binary
// parameters and results, can send a statement (BEGIN) in the same round
// trip as the next one, and turns failures into StoreError (with the
// SQLSTATE) or, when the database cannot be reached, StoreUnavailable.
// Every message is scrubbed of the URI's secrets.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "store/postgres/target.h"
#include "store/store.h"

namespace pg {

constexpr Oid kInt8 = 20;
constexpr Oid kBytea = 17;
constexpr Oid kInt8Array = 1016;
constexpr int kMaxParams = 9;

// A statement of the program: id is its index among all of them (a
// connection remembers which ones it has prepared), types its parameters'.
struct Statement {
  int id;
  const char* sql;
  int params;
  std::array<Oid, kMaxParams> types;
};

// The parameters of one run, in binary; views must outlive the run.
class Params {
 public:
  // Values point into the object (numbers) or at the caller's bytes, so it
  // is never copied: build it where it is used.
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  Params& add(int64_t value);
  Params& add(std::string_view value);
  // A bigint[] of ids, in binary in buffer, which must outlive the run.
  Params& add(const std::vector<int64_t>& ids, std::string& buffer);
  int size() const { return size_; }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  int size_ = 0;
  std::array<const char*, kMaxParams> values_{};
  std::array<int, kMaxParams> lengths_{};
  std::array<int, kMaxParams> formats_{};
  std::array<std::array<char, 8>, kMaxParams> ints_{};
};

// One statement of a round trip, with its parameters.
struct Query {
  const Statement* statement;
  const Params* params;
};

// A result with binary columns.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  PGresult* get() const { return r_; }
  // A command or query that succeeded.
  bool ok() const {
    const ExecStatusType st = r_ ? PQresultStatus(r_) : PGRES_FATAL_ERROR;
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }
  int rows() const { return r_ ? PQntuples(r_) : 0; }
  int64_t int64(int row, int col) const;
  std::string_view bytes(int row, int col) const;
  int64_t affected() const;  // rows changed by INSERT, UPDATE, DELETE

 private:
  PGresult* r_ = nullptr;
};

// A failure reported by the database, with its SQLSTATE ("23505": a unique
// index refused the row).
class Error : public StoreError {
 public:
  Error(const std::string& message, std::string state) : StoreError(message), state_(std::move(state)) {}
  const std::string& state() const { return state_; }

 private:
  std::string state_;
};

class Connection {
 public:
  explicit Connection(const PgTarget& target) : target_(target) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (again); on failure error holds libpq's reason on one line.
  bool connect(std::string& error);
  void close();
  // Connected, and not closed by the server since (looked at without
  // blocking) nor broken by a failed run.
  bool usable();

  // Runs the deferred statements, then each query, in one round trip;
  // gives the queries' results in order. Throws StoreUnavailable when the
  // database cannot be reached, Error otherwise (also for a deferred
  // statement that failed; the statements after a failed one do not run).
  std::vector<Result> run(std::initializer_list<Query> queries);
  Result run(const Statement& s, const Params& params = {});
  // A command without parameters or rows, by itself (several may be given
  // in one text).
  void exec(const char* sql);
  // A statement whose result is not needed (BEGIN, an UPDATE), to go out
  // with the next run() or commit(); its parameters are copied. Dropped by
  // cancel_deferred().
  void defer(const Statement& s, const Params& params = {});
  void cancel_deferred() { deferred_.clear(); }
  // The deferred statements and then commit (a COMMIT), in one round trip;
  // false when the database rolled the transaction back instead (it had
  // failed).
  bool commit(const Statement& commit);
  // True inside a transaction block (also a failed one).
  bool in_transaction() const;

 private:
  struct Pending {
    const Statement* statement;
    std::vector<std::string> values;
  };
  bool prepared(const Statement& s);
  // One round trip for the deferred statements and the queries.
  std::vector<Result> pipeline(std::initializer_list<Query> queries);
  // The result of one query of a pipeline: the last one before its end.
  PGresult* next_result();
  [[noreturn]] void raise(const PGresult* r);
  [[noreturn]] void raise_lost();

  const PgTarget& target_;
  PGconn* conn_ = nullptr;
  bool broken_ = false;
  std::vector<Pending> deferred_;
  std::vector<bool> prepared_;
};

// SQLSTATE of a unique index refusing a row.
constexpr std::string_view kUniqueViolation = "23505";

}  // namespace pg
