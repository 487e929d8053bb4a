/*
 * Keeps two structures beside the tables that lag behind the writes, and lets reads make up for
 * the lag. SearchIndex narrows a search with an FTS5 table of the rows up to a mark; find() adds
 * the rows changed below the mark and those above it, and take_in() moves the mark up. ServerStats
 * reads settled servers from packed arrays and counts the marked ones from their parts until
 * settle() writes them. Callers must report changes with changing() and changed().
 */
#include "store/sqlite/indexes.h"

#include <algorithm>
#include <map>
#include <utility>

#include "store/sqlite/search.h"
#include "store/stats_arrays.h"

namespace {

// A text's candidates need each of the few terms that the fewest rows
// have: a row holding the text has all of them, and a term that many rows
// have narrows little for what it costs. Rows are counted up to a limit
// that grows until a term stays below it; past the last, every term is
// common, and so most likely the text.
constexpr size_t kKeptTerms = 3;
constexpr int64_t kProbeRows[] = {128, 2048};

}  // namespace

SearchIndex::SearchIndex(sqlite3* db, const std::string& fts, const std::string& mark_column,
                         const std::string& rows, const std::string& columns,
                         std::function<std::string(const Use&, int)> terms)
    : terms_(std::move(terms)),
      mark_(db, "SELECT " + mark_column + " FROM search_marks"),
      set_mark_(db, "UPDATE search_marks SET " + mark_column + " = ?1"),
      last_(db, "SELECT coalesce(max(id), 0) FROM " + rows),
      change_(db, "INSERT OR IGNORE INTO " + fts + "_changes(id, terms) VALUES (?1, ?2)"),
      changes_(db, "SELECT id, terms FROM " + fts + "_changes ORDER BY id"),
      count_changes_(db, "SELECT count(*) FROM " + fts + "_changes"),
      clear_changes_(db, "DELETE FROM " + fts + "_changes"),
      row_(db, "SELECT id, " + columns + " FROM " + rows + " WHERE id = ?1"),
      tail_(db, "SELECT id, " + columns + " FROM " + rows + " WHERE id > ?1 ORDER BY id"),
      add_(db, "INSERT INTO " + fts + "(rowid, terms) VALUES (?1, ?2)"),
      remove_(db, "INSERT INTO " + fts + "(" + fts + ", rowid, terms) VALUES ('delete', ?1, ?2)"),
      probe_(db, "SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ?1 LIMIT ?2"),
      candidates_(db, "SELECT rowid FROM " + fts + " WHERE " + fts + " MATCH ?1 ORDER BY rowid"),
      changed_ids_(db, "SELECT id FROM " + fts + "_changes ORDER BY id") {}

int64_t SearchIndex::mark() {
  Use u(mark_);
  return u.step() ? u.int64(0) : 0;
}

void SearchIndex::changing(int64_t id, const std::string& terms) {
  // Above the mark the FTS5 table has nothing of the row; a row changed
  // twice keeps the terms of the first change, the ones the table holds.
  if (id > mark()) return;
  Use(change_).bind(1, id).bind(2, std::string_view(terms)).step();
}

// The rows past the mark are counted by subtraction, so gaps left by removed rows count too: mark
// 100, highest id 130 and 4 changed rows give 34. Once the newest rows are removed the highest id
// can lie below the mark, hence the 0.
int64_t SearchIndex::waiting() {
  Use last(last_), changed(count_changes_);
  last.step();
  changed.step();
  return std::max<int64_t>(0, last.int64(0) - mark()) + changed.int64(0);
}

// Changed rows come first, then the rows above the mark, which changing() keeps out of the change
// list, so no row is added twice. Mark, list and FTS5 table must move together: the callers open a
// transaction, and a rollback leaves the rows waiting.
void SearchIndex::take_in(const std::function<void(int64_t, int64_t)>& progress) {
  const int64_t from = mark(), of = waiting();
  int64_t last = from, done = 0;
  auto add = [this](int64_t id, const std::string& terms) {
    // A row without terms gets no FTS5 entry, and the empty terms noted when it changes later tell
    // the loop below that there is nothing to delete.
    if (!terms.empty()) Use(add_).bind(1, id).bind(2, std::string_view(terms)).step();
  };
  auto count = [&] {
    if (progress && ++done % 100000 == 0 && done < of) progress(done, of);
  };
  {
    Use changed(changes_);
    while (changed.step()) {
      const int64_t id = changed.int64(0);
      // The table is contentless, so FTS5 cannot look up the old terms: a delete must hand it the
      // very terms that were inserted, or stale entries stay behind.
      if (!changed.blob(1).empty()) Use(remove_).bind(1, id).bind(2, changed.blob(1)).step();
      Use row(row_);
      if (row.bind(1, id).step()) add(id, terms_(row, 1));
      count();
    }
  }
  Use(clear_changes_).step();
  {
    Use tail(tail_);
    tail.bind(1, from);
    while (tail.step()) {
      last = tail.int64(0);
      add(last, terms_(tail, 1));
      count();
    }
  }
  // With no row above the mark, last is still the old mark, so the mark never moves back.
  Use(set_mark_).bind(1, last).step();
}

// Counts each term's rows up to a limit and keeps the three with the fewest, the earlier position
// first among equals. Counts of 128, 7, 128, 40 and 128 at the first limit keep the terms at
// positions 1, 3 and 0.
std::vector<std::string> SearchIndex::rarest(std::vector<std::string> terms) {
  if (terms.size() <= kKeptTerms) return terms;
  std::vector<std::pair<int64_t, size_t>> rows;  // rows (up to the limit), position
  for (int64_t limit : kProbeRows) {
    rows.clear();
    for (size_t i = 0; i < terms.size(); ++i) {
      Use u(probe_);
      u.bind_text(1, terms[i]).bind(2, limit);
      int64_t n = 0;
      while (n < limit && u.step()) ++n;
      rows.emplace_back(n, i);
    }
    // One term below the limit is enough to narrow by; if there is none, the next limit counts all
    // terms anew.
    if (std::any_of(rows.begin(), rows.end(), [limit](const auto& r) { return r.first < limit; }))
      break;
  }
  std::stable_sort(rows.begin(), rows.end());
  std::vector<std::string> kept;
  for (size_t k = 0; k < kKeptTerms; ++k) kept.push_back(terms[rows[k].second]);
  return kept;
}

// Rows up to the mark come first, then those above it, so ids ascend throughout. Each loop tests
// count_limit before it takes a row: with limit 20, count_limit 1000 and 1500 rows that hold the
// text, 20 are listed and 1000 returned.
int64_t SearchIndex::find(std::string_view text, int64_t limit, int64_t count_limit,
                          const std::function<bool(const Use& row, int first)>& holds,
                          const std::function<void(int64_t id)>& listed) {
  if (!searchable(text)) return 0;
  int64_t found = 0;
  auto match = [&](int64_t id) {
    if (found++ < limit) listed(id);
  };
  // A row read by the statement (id, then the columns).
  auto look = [&](const Use& row) {
    if (holds(row, 1)) match(row.int64(0));
  };
  const std::vector<std::string> terms = search_query_terms(text);
  if (terms.empty()) {
    // A byte alone: every row in ascending id, until enough hold it.
    Use all(tail_);
    all.bind(1, 0);
    while (found < count_limit && all.step()) look(all);
    return found;
  }
  // Two bytes: the prefix index holds exactly the rows that hold them, as
  // they were taken in; a row changed since is among the changed ones.
  const bool exact = terms.size() == 1;
  const int64_t m = mark();
  const std::string query = all_of(rarest(terms));  // bound, not copied
  {
    // The FTS5 table's candidates and the changed rows, both below the
    // mark, merged in ascending id.
    Use index(candidates_), changed(changed_ids_);
    index.bind_text(1, query);
    bool in_index = index.step(), in_changed = changed.step();
    while ((in_index || in_changed) && found < count_limit) {
      const int64_t a = in_index ? index.int64(0) : INT64_MAX;
      const int64_t b = in_changed ? changed.int64(0) : INT64_MAX;
      const int64_t id = std::min(a, b);
      // Both sides step when they stand at the same id, so a changed row that the index still has
      // under its old terms is seen once: 5 and 9 from the index with 7 and 9 from the changes
      // give 5, 7, 9.
      if (a == id) in_index = index.step();
      if (b == id) in_changed = changed.step();
      if (exact && b != id) {
        match(id);
        continue;
      }
      Use row(row_);
      if (row.bind(1, id).step()) look(row);
    }
  }
  Use tail(tail_);
  tail.bind(1, m);
  while (found < count_limit && tail.step()) look(tail);
  return found;
}


// insert_ and update_ number their parameters alike (?1 kind, ?2 chunk, ?3 data), so that store()
// can bind either one in the same way.
ServerStats::ServerStats(sqlite3* db)
    : mark_(db, "INSERT OR IGNORE INTO server_stats_changes(server_id) VALUES (?1)"),
      count_marked_(db, "SELECT count(*) FROM server_stats_changes"),
      marked_(db, "SELECT server_id FROM server_stats_changes ORDER BY server_id"),
      clear_marks_(db, "DELETE FROM server_stats_changes"),
      server_exists_(db, "SELECT 1 FROM servers WHERE id = ?1"),
      // Present parts only: what LIST_PARTS lists.
      parts_(db, "SELECT type_id, count(*), max(updated) FROM parts WHERE server_id = ?1 "
                 "AND retired = 0 GROUP BY type_id"),
      types_(db, "SELECT id FROM part_types ORDER BY id"),
      get_(db, "SELECT data FROM server_sort WHERE kind = ?1 AND chunk = ?2"),
      // A row changes in place, written once for the batch.
      insert_(db, "INSERT INTO server_sort(chunk, kind, data) VALUES (?2, ?1, ?3)"),
      update_(db, "UPDATE server_sort SET data = ?3 WHERE kind = ?1 AND chunk = ?2"),
      all_(db, "SELECT chunk, data FROM server_sort WHERE kind = ?1 ORDER BY chunk"),
      remove_kind_(db, "DELETE FROM server_sort WHERE kind = ?1") {}

void ServerStats::changed(int64_t server_id) { Use(mark_).bind(1, server_id).step(); }

int64_t ServerStats::waiting() {
  Use u(count_marked_);
  return u.step() ? u.int64(0) : 0;
}

// In ascending order, which the binary searches in page(), counts() and totals() need.
std::vector<int64_t> ServerStats::changed_ids() {
  std::vector<int64_t> ids;
  for (Use u(marked_); u.step();) ids.push_back(u.int64(0));
  return ids;
}

std::vector<int64_t> ServerStats::kinds() {
  std::vector<int64_t> out = {kNewest, 0};
  for (Use u(types_); u.step();) out.push_back(u.int64(0));
  return out;
}

// Every part type gets an entry first, because the query returns no row for a type the server has
// none of: 3 parts of type 1 and none of type 2 give 3 and 0. An empty result means the server is
// gone, not that it has no parts.
std::optional<ServerCounts> ServerStats::count_parts(int64_t server_id) {
  if (!Use(server_exists_).bind(1, server_id).step()) return std::nullopt;
  ServerCounts c;
  for (int64_t kind : kinds())
    if (kind > 0) c.by_type.emplace_back(kind, 0);
  Use u(parts_);
  u.bind(1, server_id);
  while (u.step()) {
    for (auto& [type, n] : c.by_type)
      if (type == u.int64(0)) n = u.int64(1);
    c.parts += u.int64(1);
    c.newest = std::max(c.newest, u.int64(2));
  }
  return c;
}


void ServerStats::settle() {
  const std::vector<int64_t> all_kinds = kinds();
  // Each row written once: the changed servers' values by row.
  std::map<std::pair<int64_t, int64_t>, std::pair<std::vector<int64_t>, bool>> rows;
  for (int64_t id : changed_ids()) {
    const std::optional<ServerCounts> c = count_parts(id);
    for (int64_t kind : all_kinds) {
      auto key = std::make_pair(kind, id / kArrayServers);
      auto it = rows.find(key);
      if (it == rows.end()) {
        bool stored = false;
        std::vector<int64_t> values = load(kind, key.second, stored);
        it = rows.emplace(key, std::make_pair(std::move(values), stored)).first;
      }
      // With 64 servers a row, server 200 is position 8 of chunk 3. A count of 0 is stored as 1,
      // and a server that is gone as 0.
      it->second.first[static_cast<size_t>(id % kArrayServers)] = c ? value_of(*c, kind) + 1 : 0;
    }
  }
  for (const auto& [key, row] : rows) store(key.first, key.second, row.first, row.second);
  // Reads trust the arrays for a server as soon as its mark is gone, so the marks must go in the
  // same transaction as the rows written above; the caller opens it.
  Use(clear_marks_).step();
}

std::vector<int64_t> ServerStats::load(int64_t kind, int64_t chunk, bool& stored) {
  Use u(get_);
  stored = u.bind(1, kind).bind(2, chunk).step();
  return stored ? decode_values(kind, u.blob(0)) : std::vector<int64_t>(kArrayServers, 0);
}

void ServerStats::store(int64_t kind, int64_t chunk, const std::vector<int64_t>& values,
                       bool stored) {
  const std::string data = encode_values(kind, values);
  Use(stored ? update_ : insert_).bind(1, kind).bind(2, chunk).bind(3, std::string_view(data)).step();
}

// The array of kind 0 tells which ids have a server: its values 0, 6, 1 become 0, 1, 1, a count of
// 0 for each server. The rows are collected before the first is stored, so the scan does not run
// over a table being written. The kind must have no rows yet, since store() inserts here. Servers
// not settled yet are still marked and get their value from settle().
void ServerStats::add_kind(int64_t kind) {
  std::vector<std::pair<int64_t, std::vector<int64_t>>> chunks;
  {
    Use u(all_);
    u.bind(1, 0);
    while (u.step()) {
      std::vector<int64_t> values = decode_values(0, u.blob(1));
      for (int64_t& v : values) v = v > 0 ? 1 : 0;
      chunks.emplace_back(u.int64(0), std::move(values));
    }
  }
  for (const auto& [chunk, values] : chunks) store(kind, chunk, values, false);
}

void ServerStats::remove_kind(int64_t kind) { Use(remove_kind_).bind(1, kind).step(); }

std::vector<int64_t> ServerStats::page(int64_t kind, bool descending, int64_t offset,
                                       int64_t limit) {
  // The settled servers from the array, the changed ones counted now.
  std::vector<std::pair<int64_t, int64_t>> servers;  // value (plus one), id
  const std::vector<int64_t> changed = changed_ids();
  {
    Use u(all_);
    u.bind(1, kind);
    while (u.step()) {
      const int64_t first = u.int64(0) * kArrayServers;
      const std::vector<int64_t> values = decode_values(kind, u.blob(1));
      for (size_t i = 0; i < values.size(); ++i) {
        const int64_t id = first + static_cast<int64_t>(i);
        // 0 is an id without a server. A marked server is left out because its stored value may be
        // old; the loop over changed adds it with a fresh count.
        if (values[i] > 0 && !std::binary_search(changed.begin(), changed.end(), id))
          servers.emplace_back(values[i], id);
      }
    }
  }
  for (int64_t id : changed)
    if (const std::optional<ServerCounts> c = count_parts(id))
      servers.emplace_back(value_of(*c, kind) + 1, id);
  return page_of(servers, descending, offset, limit);
}

std::vector<ServerCounts> ServerStats::counts(const std::vector<int64_t>& ids) {
  std::vector<ServerCounts> out(ids.size());
  const std::vector<int64_t> changed = changed_ids();
  const std::vector<int64_t> all_kinds = kinds();
  for (int64_t kind : all_kinds) {
    // Each row once, however many of the servers it holds.
    std::map<int64_t, std::string> rows;
    for (size_t i = 0; i < ids.size(); ++i) {
      const int64_t id = ids[i];
      if (std::binary_search(changed.begin(), changed.end(), id)) continue;
      auto row = rows.find(id / kArrayServers);
      if (row == rows.end()) {
        Use u(get_);
        const bool stored = u.bind(1, kind).bind(2, id / kArrayServers).step();
        // The blob is valid only while this Use lasts, so the bytes are copied. A chunk that is
        // not stored is kept as empty bytes and not asked for again.
        row = rows.emplace(id / kArrayServers, stored ? std::string(u.blob(0)) : std::string()).first;
      }
      // A stored 6 gives 5, while 1 (a count of 0) and 0 (no server) both give 0.
      const int64_t value =
          std::max<int64_t>(0, value_at(kind, row->second, static_cast<size_t>(id % kArrayServers)) - 1);
      ServerCounts& c = out[i];
      if (kind == kNewest) c.newest = value;
      else if (kind == 0) c.parts = value;
      else c.by_type.emplace_back(kind, value);
    }
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (std::binary_search(changed.begin(), changed.end(), ids[i]))
      out[i] = count_parts(ids[i]).value_or(ServerCounts());
  return out;
}

std::vector<std::pair<int64_t, int64_t>> ServerStats::totals() {
  const std::vector<int64_t> changed = changed_ids();
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t kind : kinds()) {
    if (kind <= 0) continue;
    int64_t sum = 0;
    // A new Use for each kind resets the statement, which SQLite requires before ?1 can be bound
    // again.
    Use u(all_);
    u.bind(1, kind);
    while (u.step()) {
      const int64_t first = u.int64(0) * kArrayServers;
      const std::vector<int64_t> values = decode_values(kind, u.blob(1));
      for (size_t i = 0; i < values.size(); ++i)
        if (values[i] > 0 && !std::binary_search(changed.begin(), changed.end(),
                                                 first + static_cast<int64_t>(i)))
          sum += values[i] - 1;
    }
    out.emplace_back(kind, sum);
  }
  // Each marked server is counted once for all the types, and one that is gone adds nothing.
  for (int64_t id : changed)
    if (const std::optional<ServerCounts> c = count_parts(id))
      for (auto& [kind, sum] : out) sum += value_of(*c, kind);
  return out;
}
