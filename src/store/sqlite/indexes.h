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
//     written per part, and counts kept by every write cost a few
//     statements each. ServerStats keeps the keys of the orders in arrays
//     of 64 servers a row instead, brought up to date in batches: a write
//     only names its server, and until the batch every read counts the
//     parts of the servers named. An order reads one array (four bytes a
//     server, eight for times) and sorts only the page.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite/statement.h"
#include "store/stats_arrays.h"
#include "store/store.h"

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

  // The rows that hold text, in ascending id, counted up to count_limit:
  // holds(row, first) says whether a row of the statement (the id, then the
  // columns from first on) holds it; listed(id) is called for the first
  // limit of them. Returns the number counted.
  int64_t find(std::string_view text, int64_t limit, int64_t count_limit,
               const std::function<bool(const Use& row, int first)>& holds,
               const std::function<void(int64_t id)>& listed);

 private:
  int64_t mark();
  std::vector<std::string> rarest(std::vector<std::string> terms);

  std::function<std::string(const Use&, int)> terms_;
  Statement mark_, set_mark_, last_, change_, changes_, count_changes_, clear_changes_;
  Statement row_, tail_, add_, remove_, probe_, candidates_, changed_ids_;
};

// The counts of the server list: for each kind of key, one value per
// server id in rows of kArrayServers (kind 0 the count of every part, kind
// -1 the newest updated time, a part type's id the count of that type),
// stored plus one so that 0 marks an id without a server. A write only
// names the server
// whose counts it changed (changed()); settle() reads those servers' counts
// from their parts into the arrays, in a transaction of its own once
// enough wait; until then every read counts their parts itself. The query
// of count_parts is the one place that says which parts count.
class ServerStats {
 public:
  static constexpr int64_t kNewest = kNewestKind;

  explicit ServerStats(sqlite3* db);

  // A server came or went, or its parts changed.
  void changed(int64_t server_id);
  int64_t waiting();
  void settle();
  // A new part type: 0 for every server; one without parts goes.
  void add_kind(int64_t kind);
  void remove_kind(int64_t kind);

  // The server ids from offset on in the order of a kind's values,
  // ascending or descending, ties in ascending id; at most limit of them.
  std::vector<int64_t> page(int64_t kind, bool descending, int64_t offset, int64_t limit);
  // The counts of servers, in the order given (every part type, in
  // ascending id).
  std::vector<ServerCounts> counts(const std::vector<int64_t>& ids);
  // Every part type's id and its parts in all servers, in ascending id.
  std::vector<std::pair<int64_t, int64_t>> totals();

 private:
  // A server's counts from its parts; nothing when it is gone.
  std::optional<ServerCounts> count_parts(int64_t server_id);
  std::vector<int64_t> kinds();  // 0, kNewest and every part type
  std::vector<int64_t> changed_ids();
  // A row of values (0 where there is none yet), and whether it is stored.
  std::vector<int64_t> load(int64_t kind, int64_t chunk, bool& stored);
  void store(int64_t kind, int64_t chunk, const std::vector<int64_t>& values, bool stored);

  Statement mark_, count_marked_, marked_, clear_marks_, server_exists_, parts_;
  Statement types_, get_, insert_, update_, all_, remove_kind_;
};
