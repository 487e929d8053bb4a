// What the web view reads without a scan, on each backend, against a plain
// scan of the same rows: the search index (byte for byte, within one value,
// present and retired parts, after every change of what it finds), the
// per-server counts of present parts and the orders of the server list
// after every kind of write, whole-machine syncs among them, and the
// upgrade of databases of schema versions 1 and 2 that had neither.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server/server.h"
#include "store/store.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"

namespace {

using Strings = std::vector<std::string>;

// The fields a search looks in, as the web view's documentation names
// them.
const Strings kSearched = {"locator", "mac_address", "model", "name"};

// Runs a function over one transaction of the store.
class TxJob final : public Job {
 public:
  TxJob(bool writes, std::function<void(Tx&)> f, std::string& failure)
      : writes_(writes), f_(std::move(f)), failure_(failure) {}
  bool writes() const override { return writes_; }
  bool run(Tx& tx) override {
    f_(tx);
    return true;
  }
  void fail(std::string_view reason) override { failure_ = reason; }
  void finish() override {}

 private:
  bool writes_;
  std::function<void(Tx&)> f_;
  std::string& failure_;
};

struct Part {
  int64_t id, server_id;
  std::string type, serial;
  int64_t updated;
  std::string fields;
  int64_t retired;
};

struct Server {
  int64_t id;
  std::string name, hostname, location;
};

// Every row, read with the primitives that know nothing of the indexes.
struct Scan {
  std::vector<Server> servers;                          // ascending id
  std::vector<Part> parts;                              // ascending id, retired ones too
  std::vector<std::pair<int64_t, std::string>> types;  // ascending id
};

bool holds(std::string_view value, std::string_view text) {
  return value.find(text) != std::string_view::npos;
}

// What a search of text finds by looking at every row.
std::pair<std::vector<int64_t>, std::vector<int64_t>> scanned(const Scan& scan,
                                                              const std::string& text) {
  std::vector<int64_t> servers, parts;
  for (const Server& s : scan.servers)
    if (holds(s.name, text) || holds(s.hostname, text)) servers.push_back(s.id);
  std::vector<FieldPair> fields;
  for (const Part& p : scan.parts) {
    decode_fields(p.fields, fields);
    bool found = holds(p.serial, text);
    for (const auto& [key, value] : fields)
      if (std::find(kSearched.begin(), kSearched.end(), key) != kSearched.end())
        found |= holds(value, text);
    if (found) parts.push_back(p.id);
  }
  return {servers, parts};
}

std::string bytes_sql(Backend backend, const std::string& text);
std::string fields_sql(Backend backend, const std::string& k1, const std::string& v1,
                       const std::string& k2, const std::string& v2);

// A sync reply's counts as "added 1 updated 0 ..."; "" for another reply.
std::string sync_counts(const std::string& reply) {
  const std::vector<Strings> rows = reply_rows(reply);
  std::string counts;
  if (!rows.empty() && rows[0].size() == 13 && rows[0][0] == "sync")
    for (size_t i = 1; i < 13; ++i) counts += (i > 1 ? " " : "") + rows[0][i];
  return counts;
}

class Indexes : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    if (GetParam() == Backend::kPostgres) {
      pg_ = std::make_unique<PgDatabase>();
      ASSERT_TRUE(pg_->ok()) << pg_->why();
      path_ = pg_->uri();
    } else {
      path_ = dir_.path() + "/inventory.db";
    }
    open();
  }

  // SQLite's search index takes rows in after every few writes, so that
  // both the rows it holds and those it looks at one by one are searched.
  void open() {
    StoreOptions options;
    options.threads = false;
    options.search_batch = 3;
    std::string error;
    store_ = open_store(path_, options, error);
    ASSERT_NE(store_, nullptr) << error;
  }

  void tx(bool write, std::function<void(Tx&)> f) {
    std::string failure;
    store_->submit(std::make_unique<TxJob>(write, std::move(f), failure));
    ASSERT_EQ(failure, "");
  }

  // A request of the line protocol; its reply must be OK.
  std::string ok(const Strings& fields) {
    std::string line;
    for (const std::string& f : fields) line += (line.empty() ? "" : "\x01") + f;
    const std::string reply = answer_request(*store_, line + "\n");
    EXPECT_EQ(reply.substr(0, 3), "OK\n") << line << " -> " << reply;
    return reply;
  }

  // A whole-machine sync of server's parts of the covered types; its
  // reply's counts.
  std::string sync(const std::string& server, const std::string& types, const SyncParts& parts) {
    return sync_counts(ok(sync_request(server, types, parts)));
  }
  // The retired parts, ascending id.
  std::vector<int64_t> retired_parts() {
    std::vector<int64_t> ids;
    for (const Part& p : scan().parts)
      if (p.retired != 0) ids.push_back(p.id);
    return ids;
  }

  int64_t add_part(int64_t server, int64_t type, std::string serial, std::string fields,
                   int64_t updated) {
    PartRecord p;
    p.server_id = server;
    p.type_id = type;
    p.serial = std::move(serial);
    p.fields = std::move(fields);
    p.updated = updated;
    tx(true, [&p](Tx& t) { t.insert_part(p); });
    return p.id;
  }

  Scan scan() {
    Scan s;
    tx(false, [&s](Tx& t) {
      t.list_part_types([&s](const PartTypeRow& r) { s.types.emplace_back(r.id, std::string(r.name)); });
      t.list_servers([&s](const ServerRow& r) {
        s.servers.push_back({r.id, std::string(r.name), std::string(r.hostname), std::string(r.location)});
      });
      for (const Server& server : s.servers)
        t.server_parts(server.id, [&](PartRecord&& p) {
          s.parts.push_back({p.id, p.server_id, p.type_name, p.serial, p.updated, p.fields,
                             p.retired});
        });
    });
    std::sort(s.parts.begin(), s.parts.end(), [](const Part& a, const Part& b) { return a.id < b.id; });
    return s;
  }

  // Searches for text in the store: the ids listed (at most limit) and the
  // number found (counted up to count_limit), of servers and of parts.
  // The parts listed come with the time they were retired (0: present).
  struct Found {
    std::vector<int64_t> servers, parts;
    std::vector<std::pair<int64_t, int64_t>> retired;  // part id, retired
    int64_t servers_found = 0, parts_found = 0;
  };
  Found search(const std::string& text, int64_t limit, int64_t count_limit) {
    Found f;
    tx(false, [&](Tx& t) {
      f.servers_found = t.search_servers(text, limit, count_limit,
                                         [&f](const ServerRow& r) { f.servers.push_back(r.id); });
      f.parts_found = t.search_parts(text, limit, count_limit, [&f](const PartView& p) {
        f.parts.push_back(p.id);
        f.retired.emplace_back(p.id, p.retired);
      });
    });
    return f;
  }

  // Every text finds, through the index, what a scan finds: all of it, and
  // with a limit and a count limit the first and how many up to it.
  void expect_search_as_scan(const Strings& texts) {
    const Scan s = scan();
    for (const std::string& text : texts) {
      SCOPED_TRACE("text \"" + text + "\"");
      const auto [servers, parts] = scanned(s, text);
      const Found all = search(text, 1000, 1000);
      EXPECT_EQ(all.servers, servers);
      EXPECT_EQ(all.parts, parts);
      std::vector<std::pair<int64_t, int64_t>> retired;
      for (int64_t id : parts)
        for (const Part& p : s.parts)
          if (p.id == id) retired.emplace_back(id, p.retired);
      EXPECT_EQ(all.retired, retired);
      EXPECT_EQ(all.servers_found, std::ssize(servers));
      EXPECT_EQ(all.parts_found, std::ssize(parts));
      const Found few = search(text, 1, 2);
      EXPECT_EQ(few.parts, std::vector<int64_t>(parts.begin(), parts.begin() + std::min<size_t>(1, parts.size())));
      EXPECT_EQ(few.parts_found, std::min<int64_t>(2, std::ssize(parts)));
      EXPECT_EQ(few.servers_found, std::min<int64_t>(2, std::ssize(servers)));
    }
  }

  // The server list in every order, and every server's counts, against the
  // scan: keys compared byte for byte, ties in ascending id either way.
  void expect_list_as_scan() {
    const Scan s = scan();
    std::map<int64_t, ServerCounts> counts;
    for (const Server& server : s.servers)
      for (const auto& [id, name] : s.types) counts[server.id].by_type.emplace_back(id, 0);
    for (const Part& p : s.parts) {
      if (p.retired != 0) continue;  // the counts are of what LIST_PARTS lists
      ServerCounts& c = counts[p.server_id];
      for (auto& [id, n] : c.by_type)
        for (const auto& [type_id, name] : s.types)
          if (type_id == id && name == p.type) ++n;
      ++c.parts;
      c.newest = std::max(c.newest, p.updated);
    }
    std::vector<ServerOrder> orders;
    for (auto column : {ServerOrder::kId, ServerOrder::kName, ServerOrder::kHostname,
                        ServerOrder::kLocation, ServerOrder::kParts, ServerOrder::kNewest})
      orders.push_back({column, 0, false});
    for (const auto& [id, name] : s.types) orders.push_back({ServerOrder::kCount, id, false});
    const size_t ascending = orders.size();
    for (size_t i = 0; i < ascending; ++i) {
      orders.push_back(orders[i]);
      orders.back().descending = true;
    }
    for (const ServerOrder& order : orders) {
      SCOPED_TRACE("order " + std::to_string(order.column) + " type " +
                   std::to_string(order.type_id) + (order.descending ? " descending" : ""));
      auto key = [&](const Server& server) -> std::tuple<int64_t, std::string> {
        const ServerCounts& c = counts[server.id];
        switch (order.column) {
          case ServerOrder::kId: return {server.id, ""};
          case ServerOrder::kName: return {0, server.name};
          case ServerOrder::kHostname: return {0, server.hostname};
          case ServerOrder::kLocation: return {0, server.location};
          case ServerOrder::kParts: return {c.parts, ""};
          case ServerOrder::kNewest: return {c.newest, ""};
          case ServerOrder::kCount:
            for (const auto& [id, n] : c.by_type)
              if (id == order.type_id) return {n, ""};
        }
        return {0, ""};
      };
      std::vector<Server> sorted = s.servers;
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Server& a, const Server& b) {
        return order.descending ? key(b) < key(a) : key(a) < key(b);
      });
      std::vector<int64_t> want;
      for (const Server& server : sorted) want.push_back(server.id);
      const int64_t n = std::ssize(want);
      for (const auto& [offset, limit] : std::vector<std::pair<int64_t, int64_t>>{
               {0, n + 1}, {1, 2}, {n - 1, 3}, {0, 1}, {n, 1}, {n - 2, 2}, {n / 2 + 1, n}}) {
        std::vector<int64_t> got;
        tx(false, [&](Tx& t) {
          t.list_servers_sorted(order, offset, limit, [&](const ServerRow& r, const ServerCounts& c) {
            got.push_back(r.id);
            EXPECT_EQ(c.by_type, counts[r.id].by_type) << "server " << r.id;
            EXPECT_EQ(c.parts, counts[r.id].parts) << "server " << r.id;
            EXPECT_EQ(c.newest, counts[r.id].newest) << "server " << r.id;
          });
        });
        const int64_t from = std::min(offset, n), to = std::min(offset + limit, n);
        EXPECT_EQ(got, std::vector<int64_t>(want.begin() + from, want.begin() + to))
            << "offset " << offset << " limit " << limit;
      }
    }
    int64_t servers = 0;
    tx(false, [&](Tx& t) { servers = t.count_servers(); });
    EXPECT_EQ(servers, std::ssize(s.servers));
  }

  void expect_upgraded(const std::string& indexed);

  TempDir dir_;
  std::unique_ptr<PgDatabase> pg_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

// The texts of the searches below: short ones, across values, bytes that
// are not UTF-8 (parts of a sequence among them), LIKE's and SQL's own
// characters, capitals, keys of fields (never searched), what no row holds.
const Strings kTexts = {
    "e", "N", "1", "\xa9", "\xc3", "%", "_", "'", "\"", "\\", "%_", "ab", "9:", "\xff\xfe",
    "needle", "Needle", "NEEDLE", "eedl", "S-needle-1", "3c:ec:ef:01:02:03", "ef:01",
    "caf\xc3\xa9", "\xa9tail", "\xc3\xa9t", "100%_sure", "it's", "a\"b", "back\\slash",
    "abcdef", "cde", "bcdef", "abab", "bab", "\xe9" "bc", "\\351", "model", "odel", "mac_",
    "locator", "serial", "NULL",
    "DIMM_A1", "HUH721008AL5200", "08AL52", "x\x01y", std::string("nul\0byte", 8),
    std::string("\0", 1), "firmware-needle", "rack", "nothing-like-it",
    "a text longer than any value that the rows hold, so that it is found nowhere at all",
};

TEST_P(Indexes, SearchFindsWhatAScanFinds) {
  ok({"ADD_SERVER", "web-needle", "web01.example", "rack 1", "d"});
  ok({"ADD_SERVER", "db01", "needle.example", "needle rack", "d"});  // location: not searched
  ok({"ADD_SERVER", "caf\xc3\xa9-\xff\xfe", "it's a\"b", "r", "d"});
  ok({"ADD_PART", "disk", "3", "device_name", "sda", "serial", "S-needle-1", "model",
      "HUH721008AL5200"});
  ok({"ADD_PART", "nic", "3", "name", "eno1", "mac_address", "3c:ec:ef:01:02:03"});
  ok({"ADD_PART", "memory_stick", "3", "locator", "DIMM_A1", "serial", "NULL"});
  ok({"ADD_PART", "gpu", "3", "model", "Needle 9000", "serial", "100%_sure"});
  ok({"ADD_PART", "gpu", "1", "model", "needle 9000", "vendor", "needle"});
  ok({"ADD_PART", "disk", "1", "device_name", "sdb", "firmware", "firmware-needle"});
  // A text across two values is in neither: serial "abc", model "def".
  ok({"ADD_PART", "disk", "2", "device_name", "sdc", "serial", "abc", "model", "def"});
  ok({"ADD_PART", "cpu", "2", "socket_designation", "CPU1", "name", "back\\slash \xa9tail caf\xc3\xa9t"});
  // Rows with every three bytes of "abab" and no "abab": across two
  // values, and apart in one; the escape form of a backslash and digits.
  ok({"ADD_PART", "disk", "2", "device_name", "sdd", "serial", "xaba", "model", "babx"});
  ok({"ADD_PART", "nic", "2", "name", "abaXbab"});
  ok({"ADD_PART", "gpu", "2", "model", "\\351bc"});
  add_part(2, 5, std::string("nul\0byte", 8), "model\x01" "abcdef", 100);
  expect_search_as_scan(kTexts);

  // What a part no longer holds is no longer found, what it holds now is,
  // right after each change (before the index takes the row in again) and
  // after.
  Strings texts = kTexts;
  texts.insert(texts.end(), {"WUH72", "0c:42", "cdefab", "haystack", "db01.ex"});
  for (const Strings& change : std::vector<Strings>{
           {"EDIT_PART", "1", "model", "WUH721816ALE6L4"},
           {"UPSERT_PART", "nic", "3", "name", "eno1", "mac_address", "0c:42:a1:ff:00:01"},
           {"UPSERT_PART", "disk", "2", "device_name", "sdc", "serial", "cdefab"},
           {"REMOVE_PART", "4"},
           {"EDIT_SERVER", "1", "name", "web-haystack"},
           {"EDIT_SERVER", "2", "hostname", "db01.example"}}) {
    SCOPED_TRACE(change[0] + " " + change[1]);
    ok(change);
    expect_search_as_scan(texts);
  }
  const Found gone = search("HUH721008AL5200", 10, 10);
  EXPECT_TRUE(gone.parts.empty());
  EXPECT_EQ(search("0c:42:a1:ff", 10, 10).parts, std::vector<int64_t>{2});

  // A server's removal takes its parts out of the index too.
  ok({"REMOVE_SERVER", "3"});
  expect_search_as_scan(texts);
  EXPECT_EQ(search("needle", 10, 10).parts, std::vector<int64_t>{5});

  // Syncs: a disk without serial takes one, then a new model; it moves to
  // server 2, whose other disks are retired (and found as they were), and
  // one of them comes back.
  texts.insert(texts.end(), {"SYNC-needle", "Sync Model", "Model A", "Model B", "xaba"});
  const SyncParts kept = {{"disk", {"device_name", "sdb", "serial", "SYNC-needle-1", "model",
                                    "Sync Model A"}}};
  const SyncParts changed = {{"disk", {"device_name", "sdb", "serial", "SYNC-needle-1", "model",
                                       "Sync Model B"}}};
  const SyncParts moved = {{"disk", {"device_name", "sde", "serial", "SYNC-needle-1", "model",
                                     "Sync Model B"}}};
  SyncParts revived = moved;
  revived.push_back({"disk", {"device_name", "sdd", "serial", "xaba", "model", "babx"}});
  for (const auto& [server, parts, kind] : std::vector<std::tuple<std::string, SyncParts, std::string>>{
           {"1", kept, "updated 1"},
           {"1", changed, "updated 1"},
           {"2", moved, "moved 1"},
           {"2", revived, "revived 1"}}) {
    SCOPED_TRACE("sync " + server + ": " + kind);
    const std::string counts = sync(server, "disk", parts);
    EXPECT_NE(counts.find(kind), std::string::npos) << counts;
    expect_search_as_scan(texts);
  }
  const std::vector<int64_t> retired = retired_parts();
  ASSERT_FALSE(retired.empty());
  for (const Part& p : scan().parts) {
    if (p.id != retired.front()) continue;
    const Found f = search(p.serial, 100, 100);
    EXPECT_NE(std::find(f.retired.begin(), f.retired.end(), std::make_pair(p.id, p.retired)),
              f.retired.end());
    EXPECT_NE(p.retired, 0);
  }
  ok({"REMOVE_PART", std::to_string(retired.front())});
  expect_search_as_scan(texts);
}

// Many rows with a common text: the count stops at its limit, the first
// ones come in ascending id, however the rows were written.
TEST_P(Indexes, ManyMatchesAreCountedUpToTheLimit) {
  ok({"ADD_SERVER", "s", "h", "l", "d"});
  for (int i = 0; i < 300; ++i)
    add_part(1, 5, "SER" + std::to_string(1000 + i), "model\x01" "HUH721008AL5200", 100);
  // Some of them change and come back to what they were.
  ok({"EDIT_PART", "7", "model", "other"});
  ok({"EDIT_PART", "7", "model", "HUH721008AL5200"});
  const Found f = search("HUH721008AL5200", 3, 251);
  EXPECT_EQ(f.parts, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(f.parts_found, 251);
  EXPECT_EQ(search("SER1", 2, 1000).parts_found, 300);
  EXPECT_EQ(search("R", 2, 1000).parts_found, 300);
  EXPECT_EQ(search("SER1299", 2, 1000).parts, std::vector<int64_t>{300});
}

TEST_P(Indexes, CountsAndOrdersFollowEveryWrite) {
  // Equal hostnames and locations, and a name that sorts first only by its
  // bytes.
  ok({"ADD_SERVER", "beta", "h.example", "rack 2", "d"});
  ok({"ADD_SERVER", "alpha", "h.example", "rack 2", "d"});
  ok({"ADD_SERVER", "Zeta", "a.example", "rack 10", "d"});
  ok({"ADD_SERVER", "\xff-last", "", "", "d"});
  expect_list_as_scan();
  // Syncs of disks on servers 1 and 2, each with the kind of change its
  // reply must count.
  const SyncParts two = {{"disk", {"device_name", "sda", "serial", "WD-1"}},
                         {"disk", {"device_name", "sdb", "serial", "WD-2"}}};
  const SyncParts changed = {{"disk", {"device_name", "sda", "serial", "WD-1", "model", "M2"}},
                             {"disk", {"device_name", "sdb", "serial", "WD-2"}}};
  const SyncParts taken = {{"disk", {"device_name", "sdc", "serial", "WD-2"}}};
  const SyncParts back = {{"disk", {"device_name", "sda", "serial", "WD-1", "model", "M2"}}};
  const std::vector<std::tuple<std::string, Strings, std::string>> writes = {
      {"add", {"ADD_PART", "cpu", "1", "socket_designation", "CPU1"}, ""},
      {"add", {"ADD_PART", "cpu", "1", "socket_designation", "CPU2"}, ""},
      {"add", {"ADD_PART", "disk", "3", "device_name", "sda", "serial", "S1"}, ""},
      {"upsert, new", {"UPSERT_PART", "disk", "3", "device_name", "sdb", "serial", "S2"}, ""},
      {"upsert, known", {"UPSERT_PART", "disk", "3", "device_name", "sdc", "serial", "S2"}, ""},
      {"edit part", {"EDIT_PART", "1", "socket_designation", "CPU0"}, ""},
      {"remove part", {"REMOVE_PART", "2"}, ""},
      {"sync, added", sync_request("1", "disk", two), "added 2"},
      {"sync, updated", sync_request("1", "disk", changed), "updated 1"},
      // Another server's write first, so that the counts so far are taken
      // in and the move alone has to name both servers.
      {"add elsewhere", {"ADD_PART", "cpu", "4", "socket_designation", "CPU1"}, ""},
      {"sync, moved", sync_request("2", "disk", taken), "moved 1"},
      {"sync, retired", sync_request("1", "disk", {}), "retired 1"},
      {"sync, revived", sync_request("1", "disk", back), "revived 1"},
      {"sync, unchanged", sync_request("1", "disk", back), "unchanged 1"},
      {"sync, retired again", sync_request("1", "disk", {}), "retired 1"},
      {"add part type", {"ADD_PART_TYPE", "psu", "Power supply"}, ""},
      {"add, new type", {"ADD_PART", "psu", "2", "watts", "750"}, ""},
      {"server after the type", {"ADD_SERVER", "gamma", "g", "rack 2", "d"}, ""},
      {"add to it", {"ADD_PART", "psu", "5", "watts", "500"}, ""},
      {"rename a type", {"EDIT_PART_TYPE", "8", "name", "power"}, ""},
      {"rename a built-in type", {"EDIT_PART_TYPE", "5", "name", "drive"}, ""},
      {"another type", {"ADD_PART_TYPE", "fan", "Fan"}, ""},
      {"remove that type", {"REMOVE_PART_TYPE", "9"}, ""},
      {"edit server", {"EDIT_SERVER", "2", "location", "rack 1"}, ""},
      {"remove server", {"REMOVE_SERVER", "3"}, ""},
  };
  for (const auto& [what, fields, counted] : writes) {
    SCOPED_TRACE(what);
    const std::string counts = sync_counts(ok(fields));
    EXPECT_NE(counts.find(counted), std::string::npos) << counts;
    expect_list_as_scan();
  }
  // A retired part removed: the counts had left it already.
  const std::vector<int64_t> retired = retired_parts();
  ASSERT_EQ(retired.size(), 1u);
  ok({"REMOVE_PART", std::to_string(retired.front())});
  expect_list_as_scan();

  // The newest time follows the parts whatever their times: a part removed
  // or moved back in time, and the server's newest one with it.
  const int64_t old = add_part(1, 3, "", "socket_designation\x01" "CPU7", 100);
  const int64_t newest = add_part(1, 3, "", "socket_designation\x01" "CPU8", 4102444800);
  const int64_t middle = add_part(1, 3, "", "socket_designation\x01" "CPU9", 4000000000);
  expect_list_as_scan();
  PartRecord moved;
  tx(false, [&](Tx& t) { ASSERT_TRUE(t.get_part(newest, moved)); });
  moved.updated = 50;
  tx(true, [&moved](Tx& t) { t.update_part(moved, false); });
  expect_list_as_scan();
  tx(true, [&](Tx& t) { EXPECT_TRUE(t.delete_part(middle)); });
  expect_list_as_scan();
  tx(true, [&](Tx& t) {
    EXPECT_TRUE(t.delete_part(old));
    EXPECT_TRUE(t.delete_part(newest));
  });
  expect_list_as_scan();
}

// More servers than fit one row of SQLite's arrays, some removed, with
// counts and times of every kind.
TEST_P(Indexes, OrdersOfManyServers) {
  for (int i = 1; i <= 150; ++i) {
    ok({"ADD_SERVER", "n" + std::to_string(i * 37 % 151), "h" + std::to_string(i % 7),
        "rack " + std::to_string(i % 11), "d"});
    for (int k = 0; k < i % 5; ++k)
      add_part(i, 3, "", "socket_designation\x01" "CPU" + std::to_string(k), 1000 + i % 13);
    for (int k = 0; k < i % 3; ++k)
      add_part(i, 5, "D" + std::to_string(i) + "-" + std::to_string(k), "", 2000 - i % 17);
  }
  for (int i : {1, 64, 65, 100, 150}) ok({"REMOVE_SERVER", std::to_string(i)});
  expect_list_as_scan();
}

// What version 3 added taken away again: a database of schema version 2,
// with a present and a retired part written as version 2 wrote them,
// without index or counts.
void make_version_two(Backend backend, const std::string& path) {
  const std::string none = bytes_sql(backend, "");
  const std::string parts =
      "INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields, retired) "
      "VALUES (2, 5, " + bytes_sql(backend, "V2-needle") + ", " + none + ", 123, " +
      fields_sql(backend, "device_name", "sdz", "model", "Old Needle") + ", 0), (1, 5, " +
      bytes_sql(backend, "V2-retired") + ", " + none + ", 124, " +
      fields_sql(backend, "device_name", "sdy", "model", "Gone Needle") + ", 5000)";
  if (backend == Backend::kPostgres) {
    run_sql(backend, path,
            "DROP TABLE part_search, server_stats_changes, server_sort, server_total; "
            "DROP INDEX servers_in_name_order, servers_in_hostname_order, "
            "servers_in_location_order, servers_by_trigrams; "
            "DROP EXTENSION pg_trgm; UPDATE hwroster_schema SET version = 2; " + parts);
    return;
  }
  run_sql(backend, path,
          "DROP TABLE part_search; DROP TABLE server_search; DROP TABLE part_search_changes; "
          "DROP TABLE server_search_changes; DROP TABLE search_marks; "
          "DROP TABLE server_stats_changes; DROP TABLE server_sort; DROP TABLE server_total; "
          "DROP INDEX servers_by_hostname; "
          "DROP INDEX servers_by_hostname_desc; DROP INDEX servers_by_location; "
          "DROP INDEX servers_by_location_desc; PRAGMA user_version = 2; " + parts);
}

// Bytes (ASCII, no quotes) as SQL of the backend: SQLite stores blobs.
std::string bytes_sql(Backend backend, const std::string& text) {
  return backend == Backend::kPostgres ? "'" + text + "'::bytea" : "CAST('" + text + "' AS BLOB)";
}

// The stored form of a part's fields k1=v1, k2=v2 as SQL of the backend.
std::string fields_sql(Backend backend, const std::string& k1, const std::string& v1,
                       const std::string& k2, const std::string& v2) {
  if (backend == Backend::kPostgres)
    return "convert_to('" + k1 + "' || chr(1) || '" + v1 + "' || chr(1) || '" + k2 +
           "' || chr(1) || '" + v2 + "', 'UTF8')";
  return "CAST('" + k1 + "' || char(1) || '" + v1 + "' || char(1) || '" + k2 + "' || char(1) || '" +
         v2 + "' AS BLOB)";
}

// Opens the store again, upgrading it: the progress lines name what was
// indexed, then search and counts are those of a scan and stay so as
// writes go on; the next start says nothing.
void Indexes::expect_upgraded(const std::string& indexed) {
  testing::internal::CaptureStderr();
  open();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string shown = shown_db(path_);
  EXPECT_NE(log.find("upgrading database " + shown + ": indexing " + indexed), std::string::npos)
      << log;
  EXPECT_NE(log.find("upgrading database " + shown + ": search index of " + indexed),
            std::string::npos)
      << log;
  const Strings texts = {"needle", "Needle", "V1-needle", "V2-needle", "V2-retired",
                         "Old Needle", "Gone Needle", "eno1", "3c:ec", "e", "N"};
  expect_search_as_scan(texts);
  expect_list_as_scan();
  ok({"ADD_PART", "disk", "2", "device_name", "sdx", "serial", "NEW-needle"});
  ok({"REMOVE_PART", "2"});
  ok({"SYNC_MACHINE", "1", "disk", "0"});  // retires server 1's disks
  expect_search_as_scan(texts);
  expect_list_as_scan();

  store_.reset();
  testing::internal::CaptureStderr();
  open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A database of schema version 2 with parts written by every kind of sync
// (retired and moved ones among them) and their history.
TEST_P(Indexes, UpgradeFromVersionTwo) {
  ok({"ADD_SERVER", "web-needle", "web01.example", "rack 1", "d"});
  ok({"ADD_SERVER", "db01", "needle.example", "rack 1", "d"});
  ok({"ADD_PART", "disk", "1", "device_name", "sda", "serial", "S-needle-1", "model", "HUH72"});
  ok({"ADD_PART", "nic", "2", "name", "eno1", "mac_address", "3c:ec:ef:01:02:03"});
  ok({"ADD_PART", "cpu", "2", "socket_designation", "CPU1", "name", "Needle CPU"});
  EXPECT_EQ(sync("1", "disk", {{"disk", {"device_name", "sdb", "serial", "MOVE-needle"}}}),
            "added 1 updated 0 unchanged 0 moved 0 retired 1 revived 0");
  EXPECT_EQ(sync("2", "disk", {{"disk", {"device_name", "sdc", "serial", "MOVE-needle"}}}),
            "added 0 updated 0 unchanged 0 moved 1 retired 0 revived 0");
  std::string changes;
  tx(false, [&](Tx& t) {
    t.list_changes({}, [&](const ChangeRow& c) { changes += std::string(c.kind) + " "; });
  });
  EXPECT_NE(changes.find("retired"), std::string::npos) << changes;
  EXPECT_NE(changes.find("moved"), std::string::npos) << changes;
  store_.reset();
  make_version_two(GetParam(), path_);
  // SQLite counts the rows above its index's mark by id: parts up to 6, two
  // servers.
  expect_upgraded(GetParam() == Backend::kPostgres ? "6 parts" : "8 parts and servers");
  std::string after;
  tx(false, [&](Tx& t) {
    t.list_changes({}, [&](const ChangeRow& c) { after += std::string(c.kind) + " "; });
  });
  EXPECT_EQ(after.substr(0, changes.size()), changes);  // the history is kept
}

// A database of schema version 1 (rows as version 1 wrote them) goes
// through version 2 to 3 in one start.
TEST_P(Indexes, UpgradeFromVersionOne) {
  store_.reset();
  if (GetParam() == Backend::kPostgres) {
    run_sql(GetParam(), path_,
            "DROP TABLE changes, part_search, server_total, server_stats_changes, server_sort, "
            "parts, part_types, servers, hwroster_schema; DROP EXTENSION pg_trgm");
  } else {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  }
  {
    StoreOptions old;
    old.threads = false;
    old.schema_version = 1;
    std::string error;
    ASSERT_TRUE(open_store(path_, old, error)) << error;
  }
  const Backend b = GetParam();
  auto server = [b](const std::string& name, const std::string& hostname) {
    return "(" + bytes_sql(b, name) + ", " + bytes_sql(b, hostname) + ", " + bytes_sql(b, "r") +
           ", " + bytes_sql(b, "d") + ")";
  };
  const std::string none = bytes_sql(b, "");
  run_sql(b, path_,
          "INSERT INTO servers (name, hostname, location, description) VALUES " +
              server("web-needle", "web01.example") + ", " + server("db01", "needle.example") +
              "; INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields) "
              "VALUES (1, 5, " + bytes_sql(b, "V1-needle") + ", " + none + ", 123, " +
              fields_sql(b, "device_name", "sdz", "model", "Old Needle") + "), (2, 6, " + none +
              ", " + none + ", 99, " +
              fields_sql(b, "name", "eno1", "mac_address", "3c:ec:ef:01:02:03") + ")");
  expect_upgraded(b == Backend::kPostgres ? "2 parts" : "4 parts and servers");
}

INSTANTIATE_FOR_BACKENDS(Indexes);

}  // namespace
