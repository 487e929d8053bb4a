// What the web view reads without a scan, on each backend, against a plain
// scan of the same rows: the search index (byte for byte, within one value,
// after every change of what it finds), the per-server counts and the
// orders of the server list after every kind of write, and the upgrade of a
// database of schema version 1 that had neither.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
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
};

struct Server {
  int64_t id;
  std::string name, hostname, location;
};

// Every row, read with the primitives that know nothing of the indexes.
struct Scan {
  std::vector<Server> servers;                          // ascending id
  std::vector<Part> parts;                              // ascending id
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
        t.list_parts(server.id, std::nullopt, [&](const PartView& p) {
          s.parts.push_back({p.id, p.server_id, std::string(p.type_name), std::string(p.serial),
                             p.updated, std::string(p.fields)});
        });
    });
    std::sort(s.parts.begin(), s.parts.end(), [](const Part& a, const Part& b) { return a.id < b.id; });
    return s;
  }

  // Searches for text in the store: the ids listed (at most limit) and the
  // number found (counted up to count_limit), of servers and of parts.
  struct Found {
    std::vector<int64_t> servers, parts;
    int64_t servers_found = 0, parts_found = 0;
  };
  Found search(const std::string& text, int64_t limit, int64_t count_limit) {
    Found f;
    tx(false, [&](Tx& t) {
      f.servers_found = t.search_servers(text, limit, count_limit,
                                         [&f](const ServerRow& r) { f.servers.push_back(r.id); });
      f.parts_found = t.search_parts(text, limit, count_limit,
                                     [&f](const PartView& p) { f.parts.push_back(p.id); });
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
               {0, n + 1}, {1, 2}, {n - 1, 3}, {0, 1}, {n, 1}}) {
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
  const std::vector<std::pair<std::string, Strings>> writes = {
      {"add", {"ADD_PART", "cpu", "1", "socket_designation", "CPU1"}},
      {"add", {"ADD_PART", "cpu", "1", "socket_designation", "CPU2"}},
      {"add", {"ADD_PART", "disk", "3", "device_name", "sda", "serial", "S1"}},
      {"upsert, new", {"UPSERT_PART", "disk", "3", "device_name", "sdb", "serial", "S2"}},
      {"upsert, known", {"UPSERT_PART", "disk", "3", "device_name", "sdc", "serial", "S2"}},
      {"edit part", {"EDIT_PART", "1", "socket_designation", "CPU0"}},
      {"remove part", {"REMOVE_PART", "2"}},
      {"add part type", {"ADD_PART_TYPE", "psu", "Power supply"}},
      {"add, new type", {"ADD_PART", "psu", "2", "watts", "750"}},
      {"server after the type", {"ADD_SERVER", "gamma", "g", "rack 2", "d"}},
      {"add to it", {"ADD_PART", "psu", "5", "watts", "500"}},
      {"rename a type", {"EDIT_PART_TYPE", "8", "name", "power"}},
      {"rename a built-in type", {"EDIT_PART_TYPE", "5", "name", "drive"}},
      {"another type", {"ADD_PART_TYPE", "fan", "Fan"}},
      {"remove that type", {"REMOVE_PART_TYPE", "9"}},
      {"edit server", {"EDIT_SERVER", "2", "location", "rack 1"}},
      {"remove server", {"REMOVE_SERVER", "3"}},
  };
  for (const auto& [what, fields] : writes) {
    SCOPED_TRACE(what);
    ok(fields);
    expect_list_as_scan();
  }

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

// A database of schema version 1: what version 2 added taken away again,
// and a part written as version 1 wrote it, without index or counts.
void make_version_one(Backend backend, const std::string& path) {
  if (backend == Backend::kPostgres) {
    pg_rows(path,
            "DROP TABLE part_search, server_stats_changes, server_sort, server_total; "
            "DROP INDEX servers_in_name_order, servers_in_hostname_order, "
            "servers_in_location_order, servers_by_trigrams; "
            "DROP EXTENSION pg_trgm; "
            "UPDATE hwroster_schema SET version = 1; "
            "INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields) "
            "VALUES (2, 5, 'V1-needle', 'sdz', 123, "
            "convert_to('device_name' || chr(1) || 'sdz' || chr(1) || 'model' || chr(1) || "
            "'Old Needle', 'UTF8'))");
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* sql =
      "DROP TABLE part_search; DROP TABLE server_search; DROP TABLE part_search_changes; "
      "DROP TABLE server_search_changes; DROP TABLE search_marks; "
      "DROP TABLE server_stats_changes; DROP TABLE server_sort; DROP TABLE server_total; "
      "DROP INDEX servers_by_hostname; "
      "DROP INDEX servers_by_hostname_desc; DROP INDEX servers_by_location; "
      "DROP INDEX servers_by_location_desc; PRAGMA user_version = 1; "
      "INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields) "
      "VALUES (2, 5, CAST('V1-needle' AS BLOB), CAST('sdz' AS BLOB), 123, "
      "CAST('device_name' || char(1) || 'sdz' || char(1) || 'model' || char(1) || 'Old Needle' "
      "AS BLOB))";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_P(Indexes, UpgradeMakesIndexAndCountsFromTheStoredRows) {
  ok({"ADD_SERVER", "web-needle", "web01.example", "rack 1", "d"});
  ok({"ADD_SERVER", "db01", "needle.example", "rack 1", "d"});
  ok({"ADD_PART", "disk", "1", "device_name", "sda", "serial", "S-needle-1", "model", "HUH72"});
  ok({"ADD_PART", "nic", "2", "name", "eno1", "mac_address", "3c:ec:ef:01:02:03"});
  ok({"ADD_PART", "cpu", "2", "socket_designation", "CPU1", "name", "Needle CPU"});
  store_.reset();
  make_version_one(GetParam(), path_);

  testing::internal::CaptureStderr();
  open();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string shown = shown_db(path_);
  const std::string what = GetParam() == Backend::kPostgres ? "4 parts" : "6 parts and servers";
  EXPECT_NE(log.find("upgrading database " + shown + ": indexing " + what), std::string::npos)
      << log;
  EXPECT_NE(log.find("upgrading database " + shown + ": search index of " + what),
            std::string::npos)
      << log;
  expect_search_as_scan(kTexts);
  expect_search_as_scan({"V1-needle", "Old Needle"});
  expect_list_as_scan();
  // And they are kept from there on.
  ok({"ADD_PART", "disk", "2", "device_name", "sdy", "serial", "NEW-needle"});
  ok({"REMOVE_PART", "4"});
  expect_search_as_scan({"needle", "Needle", "V1-needle", "NEW"});
  expect_list_as_scan();

  // The next start finds the version it knows and says nothing of it.
  store_.reset();
  testing::internal::CaptureStderr();
  open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_FOR_BACKENDS(Indexes);

}  // namespace
