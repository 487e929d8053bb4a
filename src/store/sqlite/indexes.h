// What the SQLite backend keeps beside its tables for the web view: the
// search indexes and the arrays behind the orders of the server list.
// Private to the backend.
//
// Writes come one group of jobs at a time, each job in a savepoint of the
// group's transaction, and what a commit costs is the pages it writes. Both
// structures are shaped by that:
//   - FTS5 writes out what it holds at every savepoint, so a row added to
//     it in each job makes a segment of the index per job, and merging
//     those is most of the cost. SearchIndex therefore takes rows in
//     batches: an FTS5 table holds the terms of the rows up to a mark; the
//     rows above it, and those below it changed since they were taken in
//     (listed with the terms the FTS5 table holds for them), are looked at
//     by every search; take_in() moves them into the FTS5 table, in a
//     transaction of its own once enough wait. Every search is exact at
//     every moment: the index narrows, the rows decide.
//   - An index in the order of a count moves a server's entry with every
//     part added (far from its neighbours, whose counts differ), a page
//     written per part. SortArrays keeps each key of the orders in arrays
//     of 64 servers a row instead, the rows of every key for the same
//     servers side by side: the servers being discovered at the same moment
//     have neighbouring ids and share those rows, and an order reads one
//     array, four bytes a server (eight for times).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/statement.h"

// The search index of one table whose ids only grow and are never used
// again (parts, servers).
class SearchIndex {
 public:
  // The FTS5 table (with its table of changes, <fts>_changes), the column
  // of search_marks with its mark, the table of the rows, and the columns
  // that terms() makes a row's terms of (read from the second column on:
  // the first is the id).
  SearchIndex(sqlite3* db, const std::string& fts, const std::string& mark_column,
              const std::string& rows, const std::string& columns,
              std::function<std::string(const Use& row, int first)> terms);

  // Before a row's searched values change or it goes: its terms as they
  // were.
  void changing(int64_t id, const std::string& terms);
  // The rows that a search looks at one by one: above the mark, and
  // changed below it.
  int64_t waiting();
  // Takes the waiting rows into the FTS5 table; progress(done, of) after
  // every batch of rows.
  void take_in(const std::function<void(int64_t done, int64_t of)>& progress = {});

  // Calls check(id, listed) for the candidates of text in ascending id
  // (listed: the match is among the first limit) until count_limit of them
  // matched; check says whether the row holds the text. Returns the number
  // that matched.
  int64_t find(std::string_view text, int64_t limit, int64_t count_limit,
               const std::function<bool(int64_t id, bool listed)>& check);

 private:
  int64_t mark();
  std::vector<std::string> rarest(std::vector<std::string> terms);

  sqlite3* db_;
  std::function<std::string(const Use&, int)> terms_;
  Statement mark_, set_mark_, last_, change_, changes_, count_changes_, clear_changes_;
  Statement row_, tail_, add_, remove_, probe_, candidates_, changed_ids_, tail_ids_;
};

// For each kind of key, one value per server id, in rows of kArrayServers:
// kind 0 the count of every part, kind -1 the newest updated time, a part
// type's id the count of that type. A value is stored plus one, so that 0
// marks an id without a server. Changes go through to the row at once (the
// pages of a group's rows are written once at its commit; a savepoint
// undoes them with the rest).
class SortArrays {
 public:
  static constexpr int64_t kArrayServers = 64;
  static constexpr int64_t kNewest = -1;

  explicit SortArrays(sqlite3* db);
  // A server comes with 0 in each of kinds, or goes from all of them.
  void add_server(int64_t id, const std::vector<int64_t>& kinds);
  void remove_server(int64_t id, const std::vector<int64_t>& kinds);
  void add(int64_t kind, int64_t id, int64_t delta);
  void set(int64_t kind, int64_t id, int64_t value);
  // A new kind: 0 for every server that kind 0 has.
  void add_kind(int64_t kind);
  void remove_kind(int64_t kind);
  // Every value of a kind at once, as add_server and set would leave them
  // (a new database's arrays, made from its counts).
  void fill(int64_t kind, const std::vector<std::pair<int64_t, int64_t>>& id_values);

  // The server ids from offset on in the order of a kind's values,
  // ascending or descending, ties in ascending id; at most limit of them.
  std::vector<int64_t> page(int64_t kind, bool descending, int64_t offset, int64_t limit);

 private:
  std::vector<int64_t> load(int64_t kind, int64_t chunk);
  void store(int64_t kind, int64_t chunk, const std::vector<int64_t>& values);

  Statement get_, put_, all_, remove_kind_;
};
