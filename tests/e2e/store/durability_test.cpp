// hwrosterd under load: many clients writing and reading at once lose
// nothing and never create one part twice; after kill -9 at random moments
// every write that was answered OK is there and the database is intact.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

// Returns what SQLite's own check says about the file: the single row "ok" when it finds no
// damage, otherwise the problem rows run together. If the open or the prepare fails, the text
// stays "cannot open", so a caller comparing with "ok" fails in that case too. It opens read-only,
// and the tests call it after the server has stopped.
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
      result.clear();
      while (sqlite3_step(s) == SQLITE_ROW)
        result += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
  }
  // Runs even when the open failed, because SQLite normally hands back a handle then too; closing
  // a null one does nothing.
  sqlite3_close(db);
  return result;
}

class Durability : public BackendTest {};

// Each client writes parts with locators no other client uses, so the final list can be checked by
// count alone: 64 clients times 25 parts is 1600 rows.
TEST_P(Durability, SixtyFourClientsWritingAndReadingLoseNothing) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  constexpr int kClients = 64, kEach = 25;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  // Called from the client threads, which assert nothing themselves; the main thread checks the
  // count after the join. The mutex guards first_failure, and only the first bad reply is kept, to
  // be shown as the message.
  auto failed = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (failures++ == 0) first_failure = what;
  };
  // Holds every thread until all have been created, so the requests really overlap. The latch
  // count must equal the number of threads, or they would wait forever.
  std::latch start(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string locator = "T" + std::to_string(t) + "-" + std::to_string(i);
        Exchange up = exchange(server.port(), request_line({"UPSERT_PART", "memory_stick", "1",
                                                           "locator", locator, "size_mb", "1"}));
        std::vector<Strings> rows = reply_rows(up.reply);
        if (rows.size() != 1 || part_field(rows[0], "locator") != locator) failed(up.reply);
        // Reads are mixed in at i = 0, 5, 10, 15 and 20, five per client, while the other clients
        // write.
        if (i % 5 == 0) {
          Exchange list = exchange(server.port(), request_line({"LIST_PARTS", "1"}));
          // A complete reply is at least 7 characters, "OK\n" plus "END\n". The size test has to
          // come before the second substr, whose start would wrap around on a shorter reply.
          if (list.reply.substr(0, 3) != "OK\n" || list.reply.size() < 7 ||
              list.reply.substr(list.reply.size() - 4) != "END\n")
            failed(list.reply);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  std::vector<Strings> parts = reply_rows(exchange(server.port(), request_line({"LIST_PARTS", "1"})).reply);
  std::set<std::string> locators;
  for (const Strings& p : parts) locators.insert(part_field(p, "locator"));
  EXPECT_EQ(parts.size(), size_t{kClients * kEach});
  // The row count alone could hide a lost part behind a duplicated one; 1600 distinct locators
  // rule that out.
  EXPECT_EQ(locators.size(), size_t{kClients * kEach});
}

TEST_P(Durability, ConcurrentUpsertsOfOnePartCreateItOnce) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  constexpr int kClients = 64;
  for (const Strings& part : {Strings{"memory_stick", "locator", "DIMM_A1", "serial", "00000000"},
                              Strings{"disk", "device_name", "sda", "serial", "S1"},
                              Strings{"gpu", "model", "A100"}}) {
    std::latch start(kClients);
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> ids(kClients);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        Strings fields = {"UPSERT_PART", part[0], "1"};
        fields.insert(fields.end(), part.begin() + 1, part.end());
        start.arrive_and_wait();
        std::vector<Strings> rows = reply_rows(exchange(server.port(), request_line(fields)).reply);
        ids[static_cast<size_t>(t)] = rows.size() == 1 ? rows[0][1] : "failed";
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << part[0];
    // Needed beside the set check: if every request failed, all ids would be the same word and the
    // set would still have one element.
    EXPECT_NE(ids[0], "failed");
    std::vector<Strings> rows = reply_rows(
        exchange(server.port(), request_line({"LIST_PARTS", "1", part[0]})).reply);
    EXPECT_EQ(rows.size(), 1u) << part[0];
  }
}

TEST_P(Durability, EveryAnsweredWriteSurvivesKillNine) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  constexpr int kWriters = 16;
  // The fixed seed repeats the same delays in each run, but where a kill lands among the writes
  // still depends on scheduling.
  std::mt19937 rng(20240611);
  // Kept across the rounds, so each restart is also checked for the parts answered in earlier
  // rounds.
  std::map<std::string, std::string> acknowledged;  // part id -> locator
  std::vector<long> last_count(kWriters, -1);       // the counter part's value
  for (int round = 0; round < 4; ++round) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (long i = 0; !stop; ++i) {
          // A new part, then the writer's own counter part updated in place.
          const std::string locator = "R" + std::to_string(round) + "W" + std::to_string(w) + "-" +
                                      std::to_string(i);
          Exchange add = exchange(server.port(), request_line({"UPSERT_PART", "memory_stick", "1",
                                                              "locator", locator}), 5000);
          std::vector<Strings> rows = reply_rows(add.reply);
          if (rows.size() != 1) break;  // the server is gone
          // Grows from round to round as well as within one: i = 37 in round 2 gives 2000037,
          // above the values of round 1 as long as i stays below a million.
          const long count = round * 1000000L + i;
          Exchange up = exchange(server.port(), request_line({"UPSERT_PART", "cpu", "1",
                                                             "socket_designation", "W" + std::to_string(w),
                                                             "count", std::to_string(count)}), 5000);
          std::lock_guard<std::mutex> lock(mu);
          // Recorded whatever became of the second request: the new part was answered, so it must
          // survive even if the kill struck during the counter update.
          acknowledged[rows[0][1]] = locator;
          if (reply_rows(up.reply).size() != 1) break;
          last_count[static_cast<size_t>(w)] = count;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    // The kill comes before stop is set, so that it hits writers still sending requests. They must
    // all be joined before the restart, or one could write to the new server; after the join the
    // results can be read without the lock.
    server.kill9();
    stop = true;
    for (auto& t : writers) t.join();
    START_SERVER(server);

    std::map<std::string, std::string> present;
    std::map<std::string, long> counts;
    for (const Strings& row : reply_rows(exchange(server.port(), request_line({"LIST_PARTS", "1"})).reply)) {
      if (row[0] == "memory_stick") present[row[1]] = part_field(row, "locator");
      if (row[0] == "cpu") counts[part_field(row, "socket_designation")] = std::stol(part_field(row, "count"));
    }
    size_t missing = 0;
    for (const auto& [id, locator] : acknowledged)
      if (present.count(id) == 0 || present[id] != locator) ++missing;
    EXPECT_EQ(missing, 0u) << "round " << round << ": of " << acknowledged.size();
    for (int w = 0; w < kWriters; ++w) {
      // A writer with no answered counter update so far has nothing to be held to.
      if (last_count[static_cast<size_t>(w)] < 0) continue;
      // What was acknowledged is there; a later write may have committed
      // without its reply reaching the client.
      EXPECT_GE(counts["W" + std::to_string(w)], last_count[static_cast<size_t>(w)]) << w;
    }
  }
  EXPECT_GT(acknowledged.size(), 0u);
  EXPECT_EQ(server.stop(), 0) << server.log();
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(integrity(server.db()), "ok");
  }
}

// Writers each syncing a machine of their own, of a size that changes with
// every sync, killed at random moments: after each restart every machine
// holds exactly the parts of one whole sync, never a part of another, and
// that sync is the last one answered OK or a later one.
TEST_P(Durability, EveryAnsweredSyncSurvivesKillNineWhole) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  constexpr int kWriters = 8;
  for (int w = 0; w < kWriters; ++w)
    ASSERT_EQ(server.rosterctl({"add-server", "m" + std::to_string(w), "h", "l", "d"}).status, 0);
  // The sync numbered n reports 1 + n % 9 modules, each tagged with n.
  auto machine = [](long n) {
    SyncParts parts;
    for (long i = 0; i <= n % 9; ++i)
      parts.push_back({"memory_stick", {"locator", "DIMM_" + std::to_string(i), "serial",
                                        "00000000", "sync", std::to_string(n)}});
    return parts;
  };
  std::mt19937 rng(20240612);
  // Needs no lock: each writer touches only its own element, and the main thread reads them after
  // the join.
  std::vector<long> answered(kWriters, -1);
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (long i = 0; !stop; ++i) {
          const long n = round * 1000000L + i;
          Exchange ex = exchange(server.port(),
                                 request_line(sync_request(std::to_string(w + 1), "memory_stick",
                                                           machine(n))),
                                 5000);
          // A full reply has one summary row and one row per module, so 1 + (1 + n % 9) rows; n =
          // 13 gives six. Any other number means the sync was not answered, and n is not recorded.
          if (reply_rows(ex.reply).size() != static_cast<size_t>(2 + n % 9)) break;
          answered[static_cast<size_t>(w)] = n;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    server.kill9();
    stop = true;
    for (auto& t : writers) t.join();
    START_SERVER(server);
    for (int w = 0; w < kWriters; ++w) {
      std::set<std::string> tags;
      const std::vector<Strings> parts =
          reply_rows(exchange(server.port(), request_line({"LIST_PARTS", std::to_string(w + 1)})).reply);
      for (const Strings& p : parts) tags.insert(part_field(p, "sync"));
      const long last = answered[static_cast<size_t>(w)];
      if (last < 0) continue;
      // Must be an ASSERT, since the next step dereferences the first tag and the set is empty if
      // the machine has no parts.
      ASSERT_EQ(tags.size(), 1u) << "round " << round << ", machine " << w;
      const long n = std::stol(*tags.begin());
      EXPECT_GE(n, last) << "round " << round << ", machine " << w;
      // One tag shows that no two syncs are mixed; the count, worked out from that tag, shows that
      // none of its modules is missing.
      EXPECT_EQ(parts.size(), static_cast<size_t>(1 + n % 9)) << "round " << round;
    }
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(integrity(server.db()), "ok");
  }
}

INSTANTIATE_FOR_BACKENDS(Durability);

}  // namespace
