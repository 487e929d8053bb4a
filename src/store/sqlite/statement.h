// The SQLite backend's statements: prepared on first use, bound, stepped
// and reset by one Use. Private to the backend.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

// A statement prepared on first use and kept for the connection's life
// (a reader never prepares the writer's statements).
class Statement {
 public:
  Statement(sqlite3* db, std::string sql) : db_(db), sql_(std::move(sql)) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& other) noexcept
      : db_(other.db_), sql_(std::move(other.sql_)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const {
    if (stmt_ == nullptr &&
        sqlite3_prepare_v3(db_, sql_.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
            SQLITE_OK)
      throw StoreError(sqlite3_errmsg(db_));
    return stmt_;
  }

 private:
  sqlite3* db_;
  std::string sql_;
  mutable sqlite3_stmt* stmt_ = nullptr;
};

// One use of a prepared statement: bind, step, read; reset when it ends.
class Use {
 public:
  explicit Use(const Statement& s) : stmt_(s.get()) {}
  ~Use() { sqlite3_reset(stmt_); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& bind(int i, int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  // A zero-length blob needs a non-null pointer, or it binds NULL.
  Use& bind(int i, std::string_view v) {
    check(sqlite3_bind_blob(stmt_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                            SQLITE_STATIC));
    return *this;
  }
  // A text: FTS5 reads its queries as text, not blobs.
  Use& bind_text(int i, const std::string& v) {
    check(sqlite3_bind_text(stmt_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_STATIC));
    return *this;
  }
  Use& bind_text(int i, std::string&& v) = delete;  // bound, not copied: it must outlive the use
  sqlite3_stmt* get() const { return stmt_; }
  // True for a row, false when done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    check(rc);
    return false;
  }
  // Like step() to the end, but a unique constraint failure returns false.
  bool done_unless_duplicate() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_CONSTRAINT_UNIQUE) return false;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) check(rc);
    return true;
  }
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string_view blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) throw StoreError(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  sqlite3_stmt* stmt_;
};

inline void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db));
}

inline std::vector<Statement> prepare_each(sqlite3* db, const char* format,
                                    std::initializer_list<const char*> words) {
  std::vector<Statement> out;
  for (const char* w : words) {
    std::string sql = format;
    sql.replace(sql.find("%s"), 2, w);
    out.emplace_back(db, sql);
  }
  return out;
}

