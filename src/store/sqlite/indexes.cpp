#include "store/sqlite/indexes.h"

#include <algorithm>
#include <utility>

#include "store/sqlite/search.h"

namespace {

// A text's candidates need each of the few terms that the fewest rows
// have, each counted up to kProbeRows: a row holding the text has all of
// them, and a term that many rows have narrows little for what it costs.
constexpr size_t kKeptTerms = 3;
constexpr int64_t kProbeRows = 128;

}  // namespace

SearchIndex::SearchIndex(sqlite3* db, const std::string& fts, const std::string& mark_column,
                         const std::string& rows, const std::string& columns,
                         std::function<std::string(const Use&, int)> terms)
    : db_(db),
      terms_(std::move(terms)),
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
      changed_ids_(db, "SELECT id FROM " + fts + "_changes ORDER BY id"),
      tail_ids_(db, "SELECT id FROM " + rows + " WHERE id > ?1 ORDER BY id") {}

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

int64_t SearchIndex::waiting() {
  Use last(last_), changed(count_changes_);
  last.step();
  changed.step();
  return std::max<int64_t>(0, last.int64(0) - mark()) + changed.int64(0);
}

void SearchIndex::take_in(const std::function<void(int64_t, int64_t)>& progress) {
  const int64_t from = mark(), of = waiting();
  int64_t last = from, done = 0;
  auto add = [this](int64_t id, const std::string& terms) {
    if (!terms.empty()) Use(add_).bind(1, id).bind(2, std::string_view(terms)).step();
  };
  auto count = [&] {
    if (progress && ++done % 100000 == 0 && done < of) progress(done, of);
  };
  {
    Use changed(changes_);
    while (changed.step()) {
      const int64_t id = changed.int64(0);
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
  Use(set_mark_).bind(1, last).step();
}

std::vector<std::string> SearchIndex::rarest(std::vector<std::string> terms) {
  if (terms.size() <= kKeptTerms) return terms;
  std::vector<std::pair<int64_t, size_t>> rows;  // rows (up to kProbeRows), position
  for (size_t i = 0; i < terms.size(); ++i) {
    Use u(probe_);
    u.bind_text(1, terms[i]).bind(2, kProbeRows);
    int64_t n = 0;
    while (n < kProbeRows && u.step()) ++n;
    rows.emplace_back(n, i);
  }
  std::stable_sort(rows.begin(), rows.end());
  std::vector<std::string> kept;
  for (size_t k = 0; k < kKeptTerms; ++k) kept.push_back(terms[rows[k].second]);
  return kept;
}

int64_t SearchIndex::find(std::string_view text, int64_t limit, int64_t count_limit,
                          const std::function<bool(int64_t, bool)>& check) {
  if (!searchable(text)) return 0;
  int64_t found = 0;
  auto consider = [&](int64_t id) {
    if (check(id, found < limit)) ++found;
  };
  const int64_t m = mark();
  const std::string query = all_of(rarest(search_query_terms(text)));  // bound, not copied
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
      if (a == id) in_index = index.step();
      if (b == id) in_changed = changed.step();
      consider(id);
    }
  }
  Use tail(tail_ids_);
  tail.bind(1, m);
  while (found < count_limit && tail.step()) consider(tail.int64(0));
  return found;
}

namespace {

// Little-endian values of width bytes (counts 4, times 8).
size_t width(int64_t kind) { return kind == SortArrays::kNewest ? 8 : 4; }

std::vector<int64_t> decoded(int64_t kind, std::string_view data) {
  const size_t w = width(kind);
  std::vector<int64_t> values(SortArrays::kArrayServers, 0);
  for (size_t i = 0; i < values.size() && (i + 1) * w <= data.size(); ++i) {
    uint64_t v = 0;
    for (size_t b = w; b-- > 0;) v = v << 8 | static_cast<unsigned char>(data[i * w + b]);
    values[i] = static_cast<int64_t>(v);
  }
  return values;
}

std::string encoded(int64_t kind, const std::vector<int64_t>& values) {
  const size_t w = width(kind);
  std::string data;
  data.reserve(values.size() * w);
  for (int64_t value : values) {
    auto v = static_cast<uint64_t>(value);
    for (size_t b = 0; b < w; ++b, v >>= 8) data += static_cast<char>(v & 0xff);
  }
  return data;
}

}  // namespace

SortArrays::SortArrays(sqlite3* db)
    : get_(db, "SELECT data FROM server_sort WHERE chunk = ?2 AND kind = ?1"),
      put_(db, "INSERT OR REPLACE INTO server_sort(chunk, kind, data) VALUES (?2, ?1, ?3)"),
      all_(db, "SELECT chunk, data FROM server_sort WHERE kind = ?1 ORDER BY chunk"),
      remove_kind_(db, "DELETE FROM server_sort WHERE kind = ?1") {}

std::vector<int64_t> SortArrays::load(int64_t kind, int64_t chunk) {
  Use u(get_);
  if (!u.bind(1, kind).bind(2, chunk).step()) return std::vector<int64_t>(kArrayServers, 0);
  return decoded(kind, u.blob(0));
}

void SortArrays::store(int64_t kind, int64_t chunk, const std::vector<int64_t>& values) {
  const std::string data = encoded(kind, values);
  Use(put_).bind(1, kind).bind(2, chunk).bind(3, std::string_view(data)).step();
}

void SortArrays::add(int64_t kind, int64_t id, int64_t delta) {
  std::vector<int64_t> values = load(kind, id / kArrayServers);
  values[static_cast<size_t>(id % kArrayServers)] += delta;
  store(kind, id / kArrayServers, values);
}

void SortArrays::set(int64_t kind, int64_t id, int64_t value) {
  std::vector<int64_t> values = load(kind, id / kArrayServers);
  values[static_cast<size_t>(id % kArrayServers)] = value + 1;
  store(kind, id / kArrayServers, values);
}

void SortArrays::add_server(int64_t id, const std::vector<int64_t>& kinds) {
  for (int64_t kind : kinds) set(kind, id, 0);
}

void SortArrays::remove_server(int64_t id, const std::vector<int64_t>& kinds) {
  for (int64_t kind : kinds) set(kind, id, -1);
}

void SortArrays::add_kind(int64_t kind) {
  std::vector<std::pair<int64_t, std::vector<int64_t>>> chunks;
  {
    Use u(all_);
    u.bind(1, 0);
    while (u.step()) {
      std::vector<int64_t> values = decoded(0, u.blob(1));
      for (int64_t& v : values) v = v > 0 ? 1 : 0;
      chunks.emplace_back(u.int64(0), std::move(values));
    }
  }
  for (const auto& [chunk, values] : chunks) store(kind, chunk, values);
}

void SortArrays::remove_kind(int64_t kind) { Use(remove_kind_).bind(1, kind).step(); }

void SortArrays::fill(int64_t kind, const std::vector<std::pair<int64_t, int64_t>>& id_values) {
  std::vector<int64_t> values;
  int64_t chunk = -1;
  for (const auto& [id, value] : id_values) {
    if (id / kArrayServers != chunk) {
      if (chunk >= 0) store(kind, chunk, values);
      chunk = id / kArrayServers;
      values = load(kind, chunk);
    }
    values[static_cast<size_t>(id % kArrayServers)] = value + 1;
  }
  if (chunk >= 0) store(kind, chunk, values);
}

std::vector<int64_t> SortArrays::page(int64_t kind, bool descending, int64_t offset,
                                      int64_t limit) {
  std::vector<std::pair<int64_t, int64_t>> servers;  // value, id
  {
    Use u(all_);
    u.bind(1, kind);
    while (u.step()) {
      const int64_t first = u.int64(0) * kArrayServers;
      const std::vector<int64_t> values = decoded(kind, u.blob(1));
      for (size_t i = 0; i < values.size(); ++i)
        if (values[i] > 0) servers.emplace_back(values[i], first + static_cast<int64_t>(i));
    }
  }
  auto before = [descending](const std::pair<int64_t, int64_t>& a,
                             const std::pair<int64_t, int64_t>& b) {
    if (a.first != b.first) return descending ? a.first > b.first : a.first < b.first;
    return a.second < b.second;
  };
  std::vector<int64_t> ids;
  const auto n = static_cast<int64_t>(servers.size());
  if (offset >= n || limit <= 0) return ids;
  const int64_t end = std::min(n, offset + limit);
  // Only the page is sorted: what comes before it is found, not ordered.
  std::nth_element(servers.begin(), servers.begin() + offset, servers.end(), before);
  std::partial_sort(servers.begin() + offset, servers.begin() + end, servers.end(), before);
  for (int64_t i = offset; i < end; ++i) ids.push_back(servers[static_cast<size_t>(i)].second);
  return ids;
}
