// Whole-machine syncs and the history on the real hwrosterd of each
// backend: clients syncing one machine at once, the peer's address in the
// history, the retention of old changes, and a database of the previous
// schema version upgraded in place.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Sends whole-machine syncs to a real hwrosterd and checks the parts, ids and recorded changes
// that result. Requests go through ask, which opens an exchange with the server and returns the
// raw reply; reply_rows then splits that into rows, where a sync's reply has one row of counts
// followed by one row per part. Several tests stop the server, alter or inspect its database
// directly and start it again on the same data, so the order of stop, SQL and start matters. The
// expected change ids rely on each test beginning with a new database.
std::string ask(const ServerProcess& server, const Strings& fields) {
  return exchange(server.port(), request_line(fields)).reply;
}

// A machine of twelve parts as discovery reports them: modules two to a
// locator with one placeholder serial, slots without serial, a disk.
SyncParts machine(const std::string& tag) {
  // Six modules, five slots and one disk make twelve. i / 2 puts modules 0 and 1 in DIMM_0, 2 and
  // 3 in DIMM_1, 4 and 5 in DIMM_2, so neither locator nor serial tells a pair apart. The tag
  // differs between clients and makes their syncs change the same parts.
  SyncParts parts;
  for (int i = 0; i < 6; ++i)
    parts.push_back({"memory_stick", {"locator", "DIMM_" + std::to_string(i / 2), "serial",
                                      "00000000", "size_mb", "8192", "tag", tag}});
  for (int i = 0; i < 5; ++i) parts.push_back({"memory_slot", {"locator", "DIMM_" + std::to_string(i)}});
  parts.push_back({"disk", {"device_name", "sda", "serial", "WD-1", "tag", tag}});
  return parts;
}
constexpr const char* kTypes = "memory_stick,memory_slot,disk";

class SyncServer : public BackendTest {};

TEST_P(SyncServer, ClientsSyncingOneMachineAtOnceMakeNoDuplicates) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  constexpr int kClients = 16, kEach = 8;
  std::mutex mu;
  std::set<Strings> id_lists;
  Strings failures;
  // Holds the threads back until all sixteen exist, so that their first syncs overlap.
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string reply =
            ask(server, sync_request("1", kTypes, machine("c" + std::to_string(t))));
        std::vector<Strings> rows = reply_rows(reply);
        // Taken only after the reply has come, so the lock guards the shared results without
        // making the syncs take turns.
        std::lock_guard<std::mutex> lock(mu);
        // One row of counts and twelve parts make 13; anything else is kept as a failure and its
        // ids are not collected.
        if (rows.size() != 13) {
          failures.push_back(reply);
          continue;
        }
        Strings ids;
        // Starts at 1 to pass over the row of counts; column 1 of a part's row is its id.
        for (size_t r = 1; r < rows.size(); ++r) ids.push_back(rows[r][1]);
        id_lists.insert(ids);
      }
    });
  }
  for (auto& c : clients) c.join();
  // The message is built only when the check fails, so failures[0] is not touched while the list
  // is empty.
  EXPECT_TRUE(failures.empty()) << failures.size() << ", the first: " << failures[0];
  // A single distinct list means the clients were given the same ids in the same order throughout;
  // a duplicate or replaced part would have made a second list.
  EXPECT_EQ(id_lists.size(), 1u);
  EXPECT_EQ(reply_rows(ask(server, {"LIST_PARTS", "1"})).size(), 12u);
}

TEST_P(SyncServer, TheHistoryNamesThePeer) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  ASSERT_EQ(reply_rows(ask(server, sync_request("1", "disk", {{"disk", {"serial", "WD-1"}}}))).size(), 2u);
  const std::vector<Strings> changes = reply_rows(ask(server, {"LIST_CHANGES", "1", "0", "10"}));
  // One change for adding the server and one for the disk that the sync added, oldest first.
  // Column 7 holds the verb and column 8 the peer's address.
  ASSERT_EQ(changes.size(), 2u);
  for (const Strings& c : changes) EXPECT_EQ(c[8], "127.0.0.1");
  EXPECT_EQ(changes[0][7], "ADD_SERVER");
  EXPECT_EQ(changes[1][7], "SYNC_MACHINE");
}

// Changes made, then aged in the database: a server keeping one day deletes
// the old ones in batches and keeps the rest.
TEST_P(SyncServer, ChangesOlderThanTheHistoryDaysAreDeleted) {
  ServerProcess server({.backend = GetParam(), .args = {"--history-days", "1"}});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  SyncParts many;
  // Adding the server and 2500 slots records 2501 changes, the number the log line at the end must
  // report as deleted.
  for (int i = 0; i < 2500; ++i) many.push_back({"memory_slot", {"locator", "S" + std::to_string(i)}});
  ASSERT_EQ(reply_rows(ask(server, sync_request("1", "memory_slot", many))).size(), 2501u);
  // The server is stopped before the SQL runs, so the changes are aged while it is not using the
  // database.
  EXPECT_EQ(server.stop(), 0);
  // Moves the changes back by 172800 seconds, two days, which is past the one day that is kept.
  run_sql(GetParam(), server.db(), "UPDATE changes SET time = time - 2 * 86400");
  START_SERVER(server);
  // Only these ten parts gain a field. The second sync sends all 2500 again, but the unchanged
  // ones record nothing, so ten new changes are left to keep.
  for (size_t i = 0; i < 10; ++i) many[i].second.insert(many[i].second.end(), {"new", "x"});
  ASSERT_EQ(reply_rows(ask(server, sync_request("1", "memory_slot", many))).size(), 2501u);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<Strings> left;
  // The deletion is not tied to a reply, so the test polls for up to ten seconds until just the
  // ten new changes remain.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = reply_rows(ask(server, {"LIST_CHANGES", "0", "0", "10000"}));
  } while (left.size() != 10 && Clock::now() < deadline);
  ASSERT_EQ(left.size(), 10u) << server.log();
  EXPECT_EQ(reply_rows(ask(server, {"LIST_CHANGES", "1", "0", "10000"})), left);
  // The old changes had ids 1 to 2501, so the oldest one kept is 2502.
  EXPECT_EQ(left.front()[1], "2502");
  EXPECT_EQ(left.front()[6], "changed");
  EXPECT_NE(server.log().find("info: history: deleted 2501 changes older than 1 day\n"), std::string::npos)
      << server.log();
}

// SQLite keys the changes by server in batches: the changes of earlier runs
// count toward the next batch, so runs of fewer changes than a batch still
// have theirs keyed.
TEST(SyncServerSqlite, ChangesOfEarlierRunsCountTowardTheNextKeyedBatch) {
  ServerProcess server(ServerOptions{});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  // Each type is synced in a run of its own, with a restart after it. The first run records 1 +
  // 1100 changes and the second 1100 more, 2201 in all.
  for (const char* type : {"memory_slot", "cpu_slot"}) {
    SyncParts parts;
    for (int i = 0; i < 1100; ++i) parts.push_back({type, {"locator", "S" + std::to_string(i)}});
    ASSERT_EQ(reply_rows(ask(server, sync_request("1", type, parts))).size(), 1101u);
    EXPECT_EQ(server.stop(), 0);
    START_SERVER(server);
  }
  EXPECT_EQ(server.stop(), 0);
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(server.db().c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(handle, "SELECT upto, (SELECT max(id) FROM changes) FROM history_indexed", -1,
                     &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // The keyed mark has reached the highest change id, so no change of either run is left unkeyed.
  EXPECT_EQ(sqlite3_column_int64(s, 0), 2201);
  EXPECT_EQ(sqlite3_column_int64(s, 1), 2201);
  sqlite3_finalize(s);
  sqlite3_close(handle);
}

// A database made at schema version 1 with a server and two parts: the new
// server upgrades it in place, serves its parts with their ids and syncs
// them.
TEST_P(SyncServer, ADatabaseOfTheFormerSchemaIsUpgraded) {
  ServerProcess server({.backend = GetParam()});
  // The first run only sets up a database at the current schema; its contents are then removed so
  // that the former schema can be built in the same place.
  START_SERVER(server);
  EXPECT_EQ(server.stop(), 0);
  const std::string db = server.db();
  std::unique_ptr<PgDatabase> pg;
  if (GetParam() == Backend::kSqlite) {
    // The -wal and -shm files belong to the database file and have to go with it, or SQLite would
    // find them beside the new one.
    std::remove(db.c_str());
    std::remove((db + "-wal").c_str());
    std::remove((db + "-shm").c_str());
  } else {
    run_sql(GetParam(), db,
            "DROP TABLE changes, part_search, server_total, server_stats_changes, server_sort, "
            "parts, part_types, servers, hwroster_schema");
  }
  {
    // Opening the store with schema_version 1 creates the former layout, which plain SQL then
    // fills.
    StoreOptions old;
    old.threads = false;
    old.schema_version = 1;
    std::string error;
    ASSERT_TRUE(open_store(db, old, error)) << error;
  }
  // Types 5 and 1 come back below as disk and memory_stick. The ids are left to the database,
  // which numbers the two parts 1 and 2 in this order.
  run_sql(GetParam(), db,
          "INSERT INTO servers (name, hostname, location, description) VALUES ('web01', 'h', "
          "'l', 'd'); INSERT INTO parts (server_id, type_id, serial, natural_key, updated, fields) "
          "VALUES (1, 5, 'WD-1', '', 1000, ''), (1, 1, '', '', 1000, '')");
  START_SERVER(server);
  std::vector<Strings> parts = reply_rows(ask(server, {"LIST_PARTS", "1"}));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (Strings{"disk", "1", "1", "WD-1", "1000"}));
  EXPECT_EQ(parts[1], (Strings{"memory_stick", "2", "1", "", "1000"}));
  // The serial WD-1 matches the upgraded disk, so the sync adds no part and answers with the old
  // id 1, although device_name is new.
  std::vector<Strings> synced = reply_rows(ask(server, sync_request("1", "disk", {{"disk", {"serial", "WD-1", "device_name", "sda"}}})));
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0][2], "0");  // added
  EXPECT_EQ(synced[1][1], "1");
  // The rows put in by SQL left no history, so the sync's change to the disk is the only one.
  EXPECT_EQ(reply_rows(ask(server, {"LIST_CHANGES", "1", "0", "10"})).size(), 1u);
  EXPECT_EQ(server.stop(), 0);
  if (GetParam() == Backend::kPostgres) {
    EXPECT_EQ(pg_rows(db, "SELECT version FROM hwroster_schema"), std::to_string(kSchemaVersion) + "\n");
  } else {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), kSchemaVersion);
    sqlite3_finalize(s);
    sqlite3_close(handle);
  }
}

INSTANTIATE_FOR_BACKENDS(SyncServer);

}  // namespace
