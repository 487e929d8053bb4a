// hwrosterd on PostgreSQL beyond the suites both backends share: start-up
// errors that name the host and never the password, servers starting at
// once on a new database, the privileges it needs, several instances on one
// database behaving like one (also when one is killed), and the database
// restarted under load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "store/store.h"
#include "support/fake_machine.h"
#include "support/pg_cluster.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The fixed arguments come first and the caller's after them; port 0 lets the kernel pick a free
// port, so runs cannot collide. The callers here all expect the program to exit by itself with
// status 1, so the 20000 ms limit bounds a run that wrongly comes up and keeps serving.
RunResult run_hwrosterd(const Strings& args) {
  Strings argv = {hwrosterd_path(), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.timeout_ms = 20000;
  return run_process(argv, opts);
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  // The return expression is evaluated before `gone` is destroyed, so the caller gets the number
  // of a port whose listener has ended by the time the number is used.
  TestServer gone;
  return gone.port();
}

// Sends one request and hands back the reply as plain text, an "ERR ..." line included. It judges
// nothing itself: callers compare the text or count its rows with reply_rows.
std::string ask(const ServerProcess& server, const Strings& fields) {
  return exchange(server.port(), request_line(fields)).reply;
}

// A login role of the shared cluster, dropped with this object.
class Role {
 public:
  // The process id in the name keeps two runs against one cluster apart, and the tag keeps the
  // roles of one process apart: tag "data" in process 4711 gives hwr_data_4711. The name goes into
  // SQL unquoted, where PostgreSQL folds it to lower case, so a tag must be lower case for name_
  // to match the role.
  explicit Role(const PgCluster& cluster, const std::string& tag, const std::string& password = "")
      : cluster_(cluster), name_("hwr_" + tag + "_" + std::to_string(getpid())) {
    pg_rows(cluster_.uri("postgres"), "CREATE ROLE " + name_ + " LOGIN" +
                                          (password.empty() ? "" : " PASSWORD '" + password + "'"));
  }
  // DROP OWNED comes first because PostgreSQL refuses to drop a role that still owns objects or
  // holds privileges. The outcome lands in local strings that are not looked at, so a failed
  // clean-up does not fail the test.
  ~Role() {
    std::string rows, error;
    pg_query(cluster_.uri("postgres"), "DROP OWNED BY " + name_ + "; DROP ROLE " + name_, rows,
             error);
  }
  const std::string& name() const { return name_; }

 private:
  // Kept by reference and used again in the destructor, so the cluster must outlive the role.
  const PgCluster& cluster_;
  std::string name_;
};

TEST(PostgresStartup, ErrorsNameTheHostAndNeverThePassword) {
  REQUIRE_POSTGRES();
  PgDatabase future, foreign;
  ASSERT_TRUE(future.ok() && foreign.ok()) << future.why() << foreign.why();
  const PgCluster& cluster = future.cluster();
  const std::string secret = "Tr0ub4dor-3";
  Role role(cluster, "start", secret);
  // Version 99 plays a schema made by a later program. The case holds only while kSchemaVersion
  // stays below 99.
  pg_rows(future.uri(), "CREATE TABLE hwroster_schema (version integer); "
                        "INSERT INTO hwroster_schema VALUES (99)");
  pg_rows(foreign.uri(), "CREATE TABLE invoices (id integer)");
  const std::string port = std::to_string(cluster.port());
  const std::string closed = std::to_string(closed_port());
  // Shared by the first two cases, which pass the password once before the @ and once as a query
  // parameter. Both must print the same address: user, host, port and database stay, while the
  // password and the whole query part go.
  const std::string refused = "error: cannot connect to database postgresql://hw@127.0.0.1:" +
                              closed + "/inv: connection to server at \"127.0.0.1\", port " +
                              closed + " failed: Connection refused; Is the server running on "
                              "that host and accepting TCP/IP connections?\n";
  // The wrong password is "wrong-" followed by the secret, so the search for the secret below also
  // catches a message that prints the rejected password. The two databases that are reached but
  // refused come last and are named by their plain URI.
  const std::pair<Strings, std::string> cases[] = {
      {{"--db", "postgresql://hw:" + secret + "@127.0.0.1:" + closed + "/inv"}, refused},
      {{"--db=postgresql://hw@127.0.0.1:" + closed + "/inv?password=" + secret}, refused},
      {{"--db", "postgres://" + role.name() + ":wrong-" + secret + "@127.0.0.1:" + port + "/" +
                    future.name()},
       "error: cannot connect to database postgres://" + role.name() + "@127.0.0.1:" + port +
           "/" + future.name() + ": connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL:  password authentication failed for user \"" + role.name() + "\"\n"},
      {{"--db", cluster.tcp_uri("no_such_db", role.name(), secret)},
       "error: cannot connect to database postgresql://" + role.name() + "@127.0.0.1:" + port +
           "/no_such_db: connection to server at \"127.0.0.1\", port " + port +
           " failed: FATAL:  database \"no_such_db\" does not exist\n"},
      {{"--db", future.uri()}, "error: database " + future.uri() +
                                   " has schema version 99, newer than this program knows (" +
                                   std::to_string(kSchemaVersion) + ")\n"},
      {{"--db", foreign.uri()},
       "error: database " + foreign.uri() + " is not an hwroster database (it holds other "
                                            "tables)\n"},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = run_hwrosterd(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, err);
    // The exact comparison above already covers the expected texts. This search still tells a
    // leaked password from a mere change of wording when that comparison fails.
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
  // Nothing was written to the databases it refused.
  EXPECT_EQ(pg_rows(future.uri(), "SELECT version FROM hwroster_schema"), "99\n");
  // The one table is invoices. A higher count would mean that the server began to create its own
  // tables before it recognised the database as foreign.
  EXPECT_EQ(pg_rows(foreign.uri(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
            "1\n");
}

TEST(PostgresStartup, ServersStartingAtOnceMakeTheSchemaOnce) {
  REQUIRE_POSTGRES();
  PgDatabase db;
  ASSERT_TRUE(db.ok()) << db.why();
  constexpr int kServers = 6;
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < kServers; ++i)
    servers.push_back(std::make_unique<ServerProcess>(
        ServerOptions{.backend = Backend::kPostgres, .db = db.uri()}));
  std::vector<std::thread> starts;
  // Holds int rather than bool because vector<bool> packs its elements into shared words, and
  // threads writing neighbouring elements would then race. With int, each thread writes an object
  // of its own.
  std::vector<int> started(kServers, 0);
  std::latch go(kServers);
  for (int i = 0; i < kServers; ++i)
    starts.emplace_back([&, i] {
      // No server starts before all six threads have arrived, so that the starts overlap on the
      // still empty database.
      go.arrive_and_wait();
      started[static_cast<size_t>(i)] = servers[static_cast<size_t>(i)]->start();
    });
  for (auto& t : starts) t.join();
  for (int i = 0; i < kServers; ++i) {
    ASSERT_TRUE(started[static_cast<size_t>(i)]) << servers[static_cast<size_t>(i)]->why();
    EXPECT_EQ(reply_rows(ask(*servers[static_cast<size_t>(i)], {"LIST_PART_TYPES"})).size(), 7u);
  }
  // Compares the ids themselves and not just their number, so types inserted twice, or under ids
  // other than 1 to 7, show up here.
  EXPECT_EQ(pg_rows(db.uri(), "SELECT string_agg(id::text, ' ' ORDER BY id) FROM part_types"),
            "1 2 3 4 5 6 7\n");
  // The result must be exactly one line: a second server that also recorded its version would add
  // another row.
  EXPECT_EQ(pg_rows(db.uri(), "SELECT version FROM hwroster_schema"),
            std::to_string(kSchemaVersion) + "\n");
}

// A role that may create tables but not the extension pg_trgm: the first
// start fails, says what to do and leaves nothing behind; once done, it
// starts.
TEST(PostgresSearchIndex, WithoutTheRightToCreateTheExtension) {
  REQUIRE_POSTGRES();
  PgDatabase db;
  ASSERT_TRUE(db.ok()) << db.why();
  Role role(db.cluster(), "trgm");
  // With this grant the role can create tables, so the refusal below comes from the extension
  // alone and not from the schema's permissions.
  pg_rows(db.uri(), "GRANT CREATE ON SCHEMA public TO " + role.name());
  const std::string as_role = db.cluster().uri(db.name(), role.name());

  RunResult refused = run_hwrosterd({"--db", as_role});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: cannot set up database " + as_role +
                ": permission denied to create extension \"pg_trgm\" (the search index needs "
                "the extension pg_trgm of PostgreSQL's contrib modules: a role with the CREATE "
                "right on this database, such as its owner, can run CREATE EXTENSION pg_trgm in "
                "it once)\n");
  // Zero tables shows that the failed start undid whatever it had created, so that the second
  // start meets a database as empty as the first did.
  EXPECT_EQ(pg_rows(db.uri(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");

  pg_rows(db.uri(), "CREATE EXTENSION pg_trgm");
  {
    ServerProcess server({.backend = Backend::kPostgres, .db = as_role});
    START_SERVER(server);
    EXPECT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
  // DROP OWNED reaches only the database it runs in, plus shared objects, and ~Role connects to
  // "postgres". The tables and the grant in this database therefore have to go here, after the
  // server has stopped and before the role is destroyed.
  pg_rows(db.uri(), "DROP OWNED BY " + role.name());  // so that the role can go
}

TEST(PostgresPrivileges, DataRightsAloneServeAnExistingInventory) {
  REQUIRE_POSTGRES();
  PgDatabase db;
  ASSERT_TRUE(db.ok()) << db.why();
  const PgCluster& cluster = db.cluster();
  Role writer(cluster, "data"), reader(cluster, "read");
  const std::string as_writer = cluster.uri(db.name(), writer.name());
  const std::string as_reader = cluster.uri(db.name(), reader.name());

  // A new database needs the right to create tables once.
  RunResult refused = run_hwrosterd({"--db", as_writer});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: cannot set up database " + as_writer +
                             ": permission denied for schema public\n");
  {
    // GRANT ... ON ALL TABLES covers only the tables that exist when it runs, so the owner has to
    // start once and create the schema before the grants below. The server it registers gets id 1,
    // which the later steps use.
    ServerProcess owner({.backend = Backend::kPostgres, .db = db.uri()});
    START_SERVER(owner);
    ASSERT_EQ(owner.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
    EXPECT_EQ(owner.stop(), 0);
  }
  // The grants the documentation gives.
  pg_rows(db.uri(), "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " +
                        writer.name() + "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " +
                        reader.name());

  // The grants cover tables and no sequences, so the add steps below also show that new ids need
  // no further right.
  ServerProcess server({.backend = Backend::kPostgres, .db = as_writer});
  START_SERVER(server);
  // The order matters, because later steps name ids made by earlier ones: server "t" gets 2 after
  // "s", "psu" gets 8 after the seven built-in types, and the disk is part 1. The second upsert
  // repeats the serial with another device name, so an insert and an update are both exercised.
  const std::pair<Strings, int> steps[] = {
      {{"add-server", "t", "h", "l", "d"}, 0},
      {{"edit-server", "2", "name", "s"}, 1},  // taken
      {{"add-part-type", "psu", "Power supply"}, 0},
      {{"upsert-part", "disk", "1", "serial=S1", "device_name=sda"}, 0},
      {{"upsert-part", "disk", "1", "serial=S1", "device_name=sdb"}, 0},
      {{"edit-part", "1", "model=X"}, 0},
      {{"edit-part-type", "8", "name", "power"}, 0},
      {{"remove-part-type", "8"}, 0},
      {{"remove-part", "1"}, 0},
      {{"remove-server", "2"}, 0},
      {{"list-parts", "1"}, 0},
  };
  for (const auto& [args, status] : steps) {
    RunResult r = server.rosterctl(args);
    EXPECT_EQ(r.status, status) << args[0] << ": " << r.err;
  }
  EXPECT_EQ(server.stop(), 0) << server.log();

  // Reading alone: reads are served, writes refused with the reason.
  ServerProcess read_only({.backend = Backend::kPostgres, .db = as_reader});
  START_SERVER(read_only);
  // The last literal is split because "d" is a hexadecimal digit: "\x01d" would be read as the
  // single character 0x1d. Only server 1 is listed, since the steps above removed server 2.
  EXPECT_EQ(ask(read_only, {"LIST_SERVERS"}), "OK\n1\x01s\x01h\x01l\x01" "d\nEND\n");
  EXPECT_EQ(ask(read_only, {"ADD_SERVER", "u", "h", "l", "d"}),
            "ERR storage error: permission denied for table servers\n");
  // The refusal names servers although a part is being written: the upsert asks for more than
  // SELECT on that table before it gets as far as writing the part.
  EXPECT_EQ(ask(read_only, {"UPSERT_PART", "disk", "1", "serial", "S2"}),
            "ERR storage error: permission denied for table servers\n");
  EXPECT_EQ(reply_rows(ask(read_only, {"LIST_PART_TYPES"})).size(), 7u);
}

// Two instances on one new database, server 1 registered through the first.
class PostgresInstances : public ::testing::Test {
 protected:
  // The instances start one after the other, so the first sets up the schema and the second finds
  // it ready. A skip or a fatal failure in here keeps the test body from running, so the tests may
  // use a_ and b_ unchecked and refer to the registered server as "1".
  void SetUp() override {
    REQUIRE_POSTGRES();
    db_ = std::make_unique<PgDatabase>();
    ASSERT_TRUE(db_->ok()) << db_->why();
    const ServerOptions options{.backend = Backend::kPostgres, .db = db_->uri()};
    a_ = std::make_unique<ServerProcess>(options);
    b_ = std::make_unique<ServerProcess>(options);
    START_SERVER(*a_);
    START_SERVER(*b_);
    ASSERT_EQ(a_->rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  }

  // Declared before the instances so that it is destroyed after them: members go in reverse order,
  // and the database must not disappear under a running server.
  std::unique_ptr<PgDatabase> db_;
  std::unique_ptr<ServerProcess> a_, b_;
};

// Clients hammering two instances on one database: their own parts, parts
// they all share, and server names they all want.
TEST_F(PostgresInstances, TwoInstancesUnderSixtyFourClientsBehaveLikeOne) {
  ServerProcess &a = *a_, &b = *b_;
  constexpr int kClients = 64, kEach = 24, kShared = 6;
  std::mutex mu;
  std::vector<std::string> failures;
  std::map<std::string, std::set<std::string>> shared_ids;  // serial -> ids answered
  std::map<std::string, int> names_added;                   // name -> OK replies
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      // Odd clients use one instance and even ones the other, 32 each, so every shared serial and
      // name is contested across the two processes and not just within one.
      const ServerProcess& via = t % 2 ? b : a;
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string locator = "T" + std::to_string(t) + "-" + std::to_string(i);
        const std::string own = ask(via, {"UPSERT_PART", "memory_stick", "1", "locator", locator});
        // With 24 rounds and 6 serials each client sends every serial 4 times, which makes 256
        // upserts per serial. All of them must be answered with one and the same part id.
        const std::string serial = "SHARED" + std::to_string(i % kShared);
        const std::string shared = ask(via, {"UPSERT_PART", "disk", "1", "serial", serial,
                                             "device_name", "sd" + std::to_string(t)});
        std::string named;
        // Rounds 0, 4, 8, 12, 16 and 20 try a name, which gives 6 names with 64 attempts each.
        // Just one attempt per name may succeed, and the others must report that it already
        // exists.
        if (i % 4 == 0) named = ask(via, {"ADD_SERVER", "n" + std::to_string(i), "h", "l", "d"});
        // Taken only after the replies are in. Locking earlier would send the requests one by one
        // and remove the contention under test.
        std::lock_guard<std::mutex> lock(mu);
        if (reply_rows(own).size() != 1) failures.push_back(own);
        std::vector<Strings> rows = reply_rows(shared);
        if (rows.size() == 1) shared_ids[serial].insert(rows[0][1]);
        else failures.push_back(shared);
        if (named.substr(0, 3) == "OK\n") ++names_added["n" + std::to_string(i)];
        else if (i % 4 == 0 && named.find("already exists") == std::string::npos)
          failures.push_back(named);
      }
    });
  }
  for (auto& c : clients) c.join();
  // Google Test evaluates the streamed text only when the check fails, so failures[0] is not read
  // while the vector is empty.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures[0];
  EXPECT_EQ(shared_ids.size(), size_t{kShared});
  for (const auto& [serial, ids] : shared_ids) EXPECT_EQ(ids.size(), 1u) << serial;
  EXPECT_EQ(names_added.size(), size_t{kEach / 4});
  for (const auto& [name, oks] : names_added) EXPECT_EQ(oks, 1) << name;
  // Seen from either instance: every part once.
  for (const ServerProcess* s : {&a, &b}) {
    std::set<std::string> locators, serials;
    size_t sticks = 0, disks = 0;
    for (const Strings& row : reply_rows(ask(*s, {"LIST_PARTS", "1"}))) {
      if (row[0] == "memory_stick") ++sticks, locators.insert(part_field(row, "locator"));
      if (row[0] == "disk") ++disks, serials.insert(row[3]);
    }
    // 64 clients with 24 locators each make 1536 sticks. Comparing rows and distinct locators
    // separately tells a lost part from a doubled one.
    EXPECT_EQ(sticks, size_t{kClients * kEach});
    EXPECT_EQ(locators.size(), size_t{kClients * kEach});
    EXPECT_EQ(disks, size_t{kShared});
    EXPECT_EQ(serials.size(), size_t{kShared});
  }
}

// Writers on two instances; one instance is killed: the other goes on
// answering, and every part either answered OK is there.
TEST_F(PostgresInstances, KillNineOfOneInstanceLeavesTheOtherServing) {
  ServerProcess &a = *a_, &b = *b_;
  constexpr int kWriters = 16;
  std::atomic<bool> killed{false}, stop{false};
  std::atomic<int> b_after_kill{0}, b_failures{0};
  std::mutex mu;
  std::map<std::string, std::string> acknowledged;  // part id -> locator
  std::string b_failure;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const bool on_b = w % 2 == 1;
      const ServerProcess& via = on_b ? b : a;
      for (int i = 0; !stop; ++i) {
        const std::string locator = "W" + std::to_string(w) + "-" + std::to_string(i);
        // Read before the request goes out, so an answer counts as "after the kill" only if its
        // request also began after it. A request already under way at that moment proves nothing
        // about b's later service.
        const bool after = killed;
        Exchange ex = exchange(via.port(), request_line({"UPSERT_PART", "memory_stick", "1",
                                                         "locator", locator}),
                               5000);
        std::vector<Strings> rows = reply_rows(ex.reply);
        if (rows.size() != 1) {
          if (!on_b) break;  // its instance is gone
          std::lock_guard<std::mutex> lock(mu);
          // The old value of the counter is 0 just once, so the text of the first failure is kept
          // and later ones are merely counted.
          if (b_failures++ == 0) b_failure = ex.reply;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        acknowledged[rows[0][1]] = locator;
        if (on_b && after) ++b_after_kill;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  a.kill9();
  // Set only after kill9 has returned, so a writer that sees true knows the kill has been issued.
  killed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(b_failures.load(), 0) << b_failure;
  EXPECT_GT(b_after_kill.load(), 0);
  std::map<std::string, std::string> present;
  for (const Strings& row : reply_rows(ask(b, {"LIST_PARTS", "1"})))
    present[row[1]] = part_field(row, "locator");
  size_t missing = 0;
  // Checked in one direction only: a part may be stored although its writer never got the reply,
  // because the instance died in between. Such parts appear in `present` alone and do not count as
  // missing.
  for (const auto& [id, locator] : acknowledged)
    if (present.count(id) == 0 || present[id] != locator) ++missing;
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size();
  // A restarted instance serves the same inventory.
  START_SERVER(a);
  EXPECT_EQ(reply_rows(ask(a, {"LIST_PARTS", "1"})).size(), present.size());
}

// A part type renamed back and forth on one instance while writers upsert
// parts of it on the other and edit a part of another type on both: the
// renames wait for the writers and hold them off (no deadlock, no storage
// error), writers meanwhile find the type gone or not, and every part keeps
// the natural key of its type's name: the same upserts afterwards find the
// same parts.
TEST_F(PostgresInstances, RenamingATypeBesideItsWritersKeepsEveryNaturalKey) {
  ServerProcess &a = *a_, &b = *b_;
  // Parts of another type, edited meanwhile (an edit locks the server by
  // its part).
  const std::string cpu = reply_rows(ask(a, {"ADD_PART", "cpu", "1", "socket_designation", "P0"}))[0][1];
  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, std::string> ids;  // locator -> part id
  std::vector<std::string> other;
  std::vector<std::thread> writers;
  for (int e = 0; e < 2; ++e) {
    writers.emplace_back([&, e] {
      for (int i = 0; !stop; ++i) {
        // Nobody renames the type of this part, so unlike the upserts below these edits have no
        // acceptable error: whatever is not a plain OK is recorded.
        const std::string reply =
            ask(e ? b : a, {"EDIT_PART", cpu, "count", std::to_string(i)});
        std::lock_guard<std::mutex> lock(mu);
        if (reply != "OK\nEND\n") other.push_back(reply);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Even if the renames finish early, each writer makes at least 40 attempts, going through
      // its 20 locators twice. If stop is set at i = 5, rounds 20 to 39 still send every locator
      // once more.
      for (int i = 0; !stop || i < 40; ++i) {
        const std::string locator = "W" + std::to_string(w) + "-" + std::to_string(i % 20);
        const std::string reply = ask(a, {"UPSERT_PART", "memory_stick", "1", "locator", locator});
        std::vector<Strings> rows = reply_rows(reply);
        std::lock_guard<std::mutex> lock(mu);
        if (rows.size() == 1) {
          // emplace keeps the id first answered for a locator. A later upsert answered with
          // another id means that the natural key no longer matched and a second part was made.
          auto [it, added] = ids.emplace(locator, rows[0][1]);
          if (!added && it->second != rows[0][1]) other.push_back(locator + " moved to " + rows[0][1]);
        } else if (reply != "ERR no such part type: memory_stick\n") {
          other.push_back(reply);
        }
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ask(b, {"EDIT_PART_TYPE", "1", "name", "dimm"}), "OK\nEND\n");
    // Each round ends on the original name, so the type is memory_stick again when the writers
    // finish and when the checks below upsert by that name.
    EXPECT_EQ(ask(b, {"EDIT_PART_TYPE", "1", "name", "memory_stick"}), "OK\nEND\n");
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_TRUE(other.empty()) << other.size() << ", the first: " << other[0];
  // 8 writers with 20 locators each could yield 160 entries. More than 80 must be there, so that
  // the checks below do not pass merely because nearly every upsert met the renamed type.
  EXPECT_GT(ids.size(), size_t{kWriters * 10});
  for (const auto& [locator, id] : ids) {
    std::vector<Strings> rows =
        reply_rows(ask(b, {"UPSERT_PART", "memory_stick", "1", "locator", locator}));
    ASSERT_EQ(rows.size(), 1u) << locator;
    EXPECT_EQ(rows[0][1], id) << locator;
  }
  // An equal count rules out extra parts that the lookup by locator would not show.
  EXPECT_EQ(reply_rows(ask(b, {"LIST_PARTS", "1", "memory_stick"})).size(), ids.size());
}

// Two machines swapping disks, each synced on its own instance at the same
// moment, again and again: each sync locks both servers, always the lower id
// first, so they take turns: every sync answers OK (no deadlock), and each
// disk is on exactly one machine, with its id.
TEST_F(PostgresInstances, TwoSyncsMovingDisksInOppositeDirectionsBothSucceed) {
  ServerProcess &a = *a_, &b = *b_;
  ASSERT_EQ(a.rosterctl({"add-server", "t", "h", "l", "d"}).status, 0);
  constexpr int kDisks = 6, kRounds = 30;
  // Builds the report of three disks from `first` on: disks(3) gives WD-3 to WD-5 with the device
  // names sdd to sdf. A disk keeps its serial and device name whichever machine reports it.
  auto disks = [](int first) {
    SyncParts parts;
    for (int i = first; i < first + kDisks / 2; ++i)
      parts.push_back({"disk", {"serial", "WD-" + std::to_string(i), "device_name",
                                "sd" + std::string(1, static_cast<char>('a' + i))}});
    return parts;
  };
  // Machine 1 starts with disks 0-2, machine 2 with 3-5.
  ASSERT_EQ(reply_rows(ask(a, sync_request("1", "disk", disks(0)))).size(), 4u);
  ASSERT_EQ(reply_rows(ask(a, sync_request("2", "disk", disks(3)))).size(), 4u);
  std::map<std::string, std::string> ids;  // serial -> id
  for (const std::string server : {"1", "2"})
    for (const Strings& p : reply_rows(ask(a, {"LIST_PARTS", server}))) ids[p[3]] = p[1];
  ASSERT_EQ(ids.size(), size_t{kDisks});
  Strings failures;
  for (int round = 0; round < kRounds; ++round) {
    // Each machine takes the other's disks.
    const bool even = round % 2 == 0;
    std::latch go(2);
    // Each string is written by one thread and read only after both joins, so no mutex is needed.
    std::string reply1, reply2;
    std::thread one([&] {
      go.arrive_and_wait();
      reply1 = ask(a, sync_request("1", "disk", disks(even ? 3 : 0)));
    });
    std::thread two([&] {
      go.arrive_and_wait();
      reply2 = ask(b, sync_request("2", "disk", disks(even ? 0 : 3)));
    });
    one.join();
    two.join();
    for (const std::string& r : {reply1, reply2})
      if (reply_rows(r).size() != 4) failures.push_back("round " + std::to_string(round) + ": " + r);
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures[0];
  // Whichever synced last holds what it reported; each disk once, with its id.
  std::map<std::string, int> seen;
  for (const std::string server : {"1", "2"}) {
    for (const Strings& p : reply_rows(ask(b, {"LIST_PARTS", server}))) {
      ++seen[p[3]];
      // A serial unknown to `ids` yields an empty id here, so an unexpected disk fails the
      // comparison as well.
      EXPECT_EQ(p[1], ids[p[3]]) << p[3];
    }
  }
  for (const auto& [serial, n] : seen) EXPECT_EQ(n, 1) << serial;
  // The replies alone would not show a deadlock that was broken and then retried with success, so
  // the logs are searched too.
  EXPECT_EQ(a.log().find("deadlock"), std::string::npos) << a.log();
  EXPECT_EQ(b.log().find("deadlock"), std::string::npos) << b.log();
}

// The database restarted twice under load (a clean shutdown, then an
// immediate one as after a crash): requests meanwhile get "ERR storage
// unavailable: ...", the same hwrosterd serves again once the database is
// back, and every part answered OK is there. Over TCP with a password,
// which neither the log nor the process list shows.
TEST(PostgresOutage, DatabaseRestartedUnderLoad) {
  REQUIRE_POSTGRES();
  // The test shuts its database down, so it runs a cluster of its own instead of the shared one
  // that other tests depend on.
  PgCluster cluster;
  std::string why;
  ASSERT_TRUE(cluster.create(why)) << why;
  cluster.guard(getpid());
  const std::string secret = "c0rrect-h0rse";
  pg_rows(cluster.uri("postgres"), "CREATE ROLE hw LOGIN PASSWORD '" + secret + "'");
  pg_rows(cluster.uri("postgres"), "CREATE DATABASE inv OWNER hw");
  ServerProcess server({.backend = Backend::kPostgres, .db = cluster.tcp_uri("inv", "hw", secret)});
  START_SERVER(server);
  // Compared again at the end: the process that lost its database must be the one that serves
  // afterwards, not a replacement.
  const pid_t pid = server.pid();
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);

  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> unavailable{0}, ok_since{0};
  std::mutex mu;
  std::map<std::string, std::string> acknowledged;
  std::vector<std::string> other;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        const std::string locator = "W" + std::to_string(w) + "-" + std::to_string(i);
        const std::string reply = ask(server, {"UPSERT_PART", "memory_stick", "1", "locator",
                                               locator});
        std::vector<Strings> rows = reply_rows(reply);
        std::lock_guard<std::mutex> lock(mu);
        if (rows.size() == 1) {
          acknowledged[rows[0][1]] = locator;
          // Counts the successes since serving_again last set it to zero. `acknowledged` keeps
          // growing over the whole test instead, so the final check covers parts from before,
          // between and after the outages.
          ++ok_since;
        } else if (reply.compare(0, 25, "ERR storage unavailable: ") == 0 &&
                   reply.find('\n') == reply.size() - 1) {
          ++unavailable;
        } else {
          other.push_back(reply);
        }
        // Refusals can come back quickly while the database is down. The pause keeps eight writers
        // from spinning on them.
        if (rows.size() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Load, the outage, and load again until the server answers OK again.
  auto serving_again = [&] {
    // Starting from zero makes the 50 required answers new ones. The wait ends as soon as they are
    // in, or after 15 seconds without enough of them.
    ok_since = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (ok_since < 50 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ok_since >= 50;
  };
  for (bool fast : {true, false}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken anew for each outage, so the errors of the first shutdown cannot satisfy the check for
    // the second.
    const int before = unavailable;
    ASSERT_TRUE(cluster.stop(fast)) << cluster.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(unavailable.load(), before) << "no ERR while the database was down";
    ASSERT_TRUE(cluster.start(why)) << why;
    EXPECT_TRUE(serving_again()) << (fast ? "after a clean restart" : "after a crash") << "\n"
                                 << server.log();
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_TRUE(other.empty()) << other.size() << " other replies, the first: " << other[0];
  EXPECT_EQ(server.pid(), pid);
  std::map<std::string, std::string> present;
  for (const Strings& row : reply_rows(ask(server, {"LIST_PARTS", "1"})))
    present[row[1]] = part_field(row, "locator");
  size_t missing = 0;
  for (const auto& [id, locator] : acknowledged)
    if (present.count(id) == 0 || present[id] != locator) ++missing;
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size();

  const std::string log = server.log();
  EXPECT_NE(log.find("error: storage unavailable: lost the connection to postgresql://hw@127.0.0.1:"),
            std::string::npos) << log;
  EXPECT_NE(log.find("info: storage: connected to postgresql://hw@127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // Guards the check after it: an empty or unreadable command line would hold no password either.
  // Finding the URI up to the colon shows that the argument is still there and only the password
  // is hidden.
  EXPECT_NE(cmdline.find("postgresql://hw:"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
