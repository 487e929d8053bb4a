// The reads of each web route, in one read transaction.
#include <algorithm>

#include "parts/parts.h"
#include "web/web.h"

namespace {

// Copies the text into strings of its own, so data does not depend on the row once the callback
// returns. The last three members start empty and are filled by read_index or read_machine where
// needed.
WebServer copy_server(const ServerRow& row) {
  return {row.id, std::string(row.name), std::string(row.hostname), std::string(row.location),
          std::string(row.description), {}, 0, 0};
}

// The values are positional: id and server_id, or updated and retired, could be swapped without a
// compile error. The empty braces are matched, which read_search fills.
WebPart copy_part(const PartView& p) {
  return {p.id, p.server_id, std::string(p.type_name), std::string(p.serial), p.updated,
          std::string(p.fields), {}, p.retired};
}

WebChange copy_change(const ChangeRow& c) {
  WebChange w{c.id, c.time, c.server_id, c.part_id, c.from_server, std::string(c.type),
              std::string(c.kind), std::string(c.verb), std::string(c.peer), {}};
  // key, old, new, ... joined by 0x01, as the history writes it.
  std::vector<std::string_view> f;
  // The <= matters for a detail that ends in a separator: with | for 0x01, "k|old|" leaves at
  // equal to the size after the second one, and one more round adds the empty new value. An empty
  // detail gives no fields at all.
  for (size_t at = 0; !c.detail.empty() && at <= c.detail.size();) {
    const size_t sep = c.detail.find(kFieldSep, at);
    f.push_back(c.detail.substr(at, sep == std::string_view::npos ? sep : sep - at));
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  // Takes whole triples and drops a remainder: with 7 fields, i is 0 and 3, and the seventh field
  // is ignored.
  for (size_t i = 0; i + 2 < f.size(); i += 3)
    w.keys.push_back({std::string(f[i]), std::string(f[i + 1]), std::string(f[i + 2])});
  return w;
}

// The newest changes of query (a server's or a part's) older than before (0:
// the newest), at most limit of them, and whether there are more.
void read_latest_changes(Tx& tx, ChangeQuery query, int64_t before, size_t limit, WebData& data) {
  // Ids below before are wanted, so the largest integer stands for no bound. query is a copy, and
  // the caller's stays as it was.
  query.before = before == 0 ? INT64_MAX : before;
  // Asks for one more than is shown, to learn whether more exist without a second query. With a
  // limit of 50, 51 rows set more_changes and the last, the oldest, is dropped. data.changes must
  // be empty on entry, or the comparison is off.
  query.limit = static_cast<int64_t>(limit) + 1;
  tx.list_changes(query, [&data](const ChangeRow& c) { data.changes.push_back(copy_change(c)); });
  data.more_changes = data.changes.size() > limit;
  if (data.more_changes) data.changes.pop_back();
}

// The position of a part type among the columns: the discovery types in
// tree order, then the others by name.
size_t type_rank(std::string_view name) {
  const PartSection* s = section_of(name);
  // section_of points into kPartSections, so the difference is the index there. Other types share
  // the rank one past the last index, which puts them behind.
  return s ? static_cast<size_t>(s - kPartSections) : std::size(kPartSections);
}

// Fixes the order of the columns: counts and type_parts are indexed by position in data.types, so
// this must run before either is filled, and types must not be reordered afterwards.
void read_types(Tx& tx, WebData& data) {
  tx.list_part_types([&data](const PartTypeRow& row) {
    data.types.emplace_back(row.id, std::string(row.name));
  });
  std::stable_sort(data.types.begin(), data.types.end(), [](const auto& a, const auto& b) {
    const size_t ra = type_rank(a.second), rb = type_rank(b.second);
    return ra != rb ? ra < rb : a.second < b.second;
  });
}

// The column of part type id, or nothing when there is no such type.
std::optional<size_t> type_column(const WebData& data, int64_t id) {
  for (size_t i = 0; i < data.types.size(); ++i)
    if (data.types[i].first == id) return i;
  return std::nullopt;
}

void read_index(const WebRoute& route, Tx& tx, WebData& data) {
  read_types(tx, data);
  // The route has checked the key.
  ServerOrder order = parse_sort_key(route.sort).value_or(ServerOrder());
  order.descending = route.descending;
  // A sort by the count of one type needs that type to exist. The message leaves out the first six
  // characters of the key; substr throws if the key is shorter than that.
  if (order.column == ServerOrder::kCount && !type_column(data, order.type_id)) {
    data.bad = "no part type " + route.sort.substr(6) + " to sort by";
    return;
  }
  const auto servers = static_cast<size_t>(tx.count_servers());
  data.total = servers;
  // Rounds up, with at least one page so that page 1 of an empty inventory is valid. If a page
  // held 100, 250 servers would give (250 + 99) / 100 = 3.
  data.pages = std::max<size_t>(1, (servers + kServersPerPage - 1) / kServersPerPage);
  if (route.page > data.pages) {
    data.bad = "no page " + std::to_string(route.page) + " (there are " +
               std::to_string(data.pages) + ")";
    return;
  }
  data.servers.reserve(std::min(servers, kServersPerPage));
  // Pages count from 1, so page 1 starts at offset 0; a page of 0 would give a wrong offset.
  const auto offset = static_cast<int64_t>((route.page - 1) * kServersPerPage);
  tx.list_servers_sorted(order, offset, static_cast<int64_t>(kServersPerPage),
                         [&data](const ServerRow& row, const ServerCounts& counts) {
    WebServer& s = data.servers.emplace_back(copy_server(row));
    // Types of which the server has no parts keep this 0, and counts of a type not in data.types
    // are skipped.
    s.counts.assign(data.types.size(), 0);
    for (const auto& [type_id, count] : counts.by_type)
      if (std::optional<size_t> column = type_column(data, type_id)) s.counts[*column] = count;
    s.parts = counts.parts;
    s.newest = counts.newest;
  });
}

// Appends the server to data.servers, and returns false with nothing added when there is none.
bool read_server(Tx& tx, int64_t id, WebData& data) {
  return tx.get_server(id, [&data](const ServerRow& row) {
    data.servers.push_back(copy_server(row));
  });
}

void read_machine(const WebRoute& route, Tx& tx, WebData& data) {
  if (!read_server(tx, route.id, data)) {
    data.missing = "no such server: " + std::to_string(route.id);
    return;
  }
  // A reference into data.servers, so nothing may be added to that vector while the parts are
  // read.
  WebServer& s = data.servers.front();
  tx.server_parts(route.id, [&](PartRecord&& p) {
    // Retired parts are listed apart and count neither in parts nor in newest. With parts updated
    // at 100 and 300 and a retired one at 500, parts is 2 and newest 300; with no part in use
    // newest stays 0.
    if (p.retired != 0) {
      data.retired.push_back(copy_part(view_of(p)));
      return;
    }
    data.parts.push_back(copy_part(view_of(p)));
    s.newest = std::max(s.newest, p.updated);
    ++s.parts;
  });
  ChangeQuery q;
  q.server_id = route.id;
  read_latest_changes(tx, q, 0, kMachineChanges, data);
}

// A server's history page; the server may be gone, its changes not.
void read_history(const WebRoute& route, Tx& tx, WebData& data) {
  read_server(tx, route.id, data);
  ChangeQuery q;
  q.server_id = route.id;
  read_latest_changes(tx, q, route.before, kChangesPerPage, data);
  // An empty page further back proves nothing about the server, as its changes may simply have run
  // out, so missing is set for the first page alone.
  if (data.servers.empty() && data.changes.empty() && route.before == 0)
    data.missing = "no such server: " + std::to_string(route.id);
}

// Unlike the history, it reads exactly the limit and sets neither more_changes nor missing: a
// script pages on by the last id, and an unknown server gives an empty list.
void read_changes(const WebRoute& route, Tx& tx, WebData& data) {
  ChangeQuery q;
  q.server_id = route.id;
  q.after = route.since;
  q.limit = route.limit;
  tx.list_changes(q, [&data](const ChangeRow& c) { data.changes.push_back(copy_change(c)); });
}

void read_part(const WebRoute& route, Tx& tx, WebData& data) {
  PartRecord rec;
  if (!tx.get_part(route.id, rec)) {
    data.missing = "no such part: " + std::to_string(route.id);
    return;
  }
  data.parts.push_back(copy_part(view_of(rec)));
  // The result is ignored on purpose of showing the part anyway: without a server row, servers
  // stays empty and part_doc writes an empty name.
  read_server(tx, rec.server_id, data);
  ChangeQuery q;
  q.part_id = route.id;
  read_latest_changes(tx, q, 0, kChangesPerPage, data);
}

void read_search(const WebRoute& route, Tx& tx, WebData& data) {
  const std::string& q = route.query;
  // Without a query nothing is searched, and the lists and totals stay empty.
  if (q.empty()) return;
  const auto listed = static_cast<int64_t>(kMaxSearchResults);
  const auto counted = static_cast<int64_t>(kMaxSearchCount + 1);
  data.total = static_cast<size_t>(
      tx.search_servers(q, listed, counted, [&data](const ServerRow& row) {
        data.servers.push_back(copy_server(row));
      }));
  std::vector<FieldPair> values;
  data.total_parts =
      static_cast<size_t>(tx.search_parts(q, listed, counted, [&](const PartView& p) {
        WebPart& part = data.parts.emplace_back(copy_part(p));
        searched_values(p.serial, p.fields, values);
        // Names the values that contain the query byte for byte, so that the reader can see why
        // the part was found.
        for (const auto& [name, value] : values)
          if (value.find(q) != std::string_view::npos) part.matched.emplace_back(name);
      }));
  for (const WebPart& p : data.parts) {
    // Looks up a server once for all its parts. One without a row gets no entry, which search_doc
    // allows for.
    if (data.server_names.count(p.server_id) != 0) continue;
    tx.get_server(p.server_id, [&data](const ServerRow& row) {
      data.server_names[row.id] = std::string(row.name);
    });
  }
}

// The inventory's figures for the metrics, in one snapshot.
void read_figures(Tx& tx, WebData& data) {
  read_types(tx, data);
  // Sized after read_types and zeroed, so a type that part_counts does not report shows 0.
  data.type_parts.assign(data.types.size(), 0);
  tx.part_counts([&data](int64_t type_id, int64_t count) {
    if (std::optional<size_t> at = type_column(data, type_id)) data.type_parts[*at] = count;
  });
  data.server_count = tx.count_servers();
  data.database_bytes = tx.database_bytes();
}

}  // namespace

void read_web_data(const WebRoute& route, Tx& tx, WebData& data) {
  // The readers append to data and test whether its lists are empty, so anything left from an
  // earlier read would mix into this one.
  data = WebData();
  switch (route.kind) {
    case WebRoute::kIndex: read_index(route, tx, data); break;
    case WebRoute::kServer: read_machine(route, tx, data); break;
    case WebRoute::kPart: read_part(route, tx, data); break;
    case WebRoute::kSearch: read_search(route, tx, data); break;
    case WebRoute::kHistory: read_history(route, tx, data); break;
    case WebRoute::kChanges: read_changes(route, tx, data); break;
    case WebRoute::kMetrics: read_figures(tx, data); break;
  }
}

// A missing row or a bad page is an answer too: it is recorded in data, and the result is still
// true.
bool WebJob::run(Tx& tx) {
  read_web_data(route, tx, data);
  return true;
}

// Rows read before the error are dropped, so that finish() renders the failure and not half a
// page.
void WebJob::fail(std::string_view reason) {
  data = WebData();
  data.failure = "storage error: " + std::string(reason);
}

void WebJob::unavailable(std::string_view reason) {
  data = WebData();
  data.failure = "storage unavailable: " + std::string(reason);
}
