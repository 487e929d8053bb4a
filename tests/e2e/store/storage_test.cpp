// Storage failures reach the client as "ERR storage error: " with SQLite's
// reason, change nothing half-way, and leave the server serving reads: a
// full disk (a small tmpfs in a private mount namespace of the server) and
// a database file the server may not write.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/fake_machine.h"
#include "support/other_user.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

constexpr uid_t kNobody = 65534;

size_t row_count(const std::string& reply) {
  std::vector<std::string> lines = split(reply, '\n');
  return lines.size() >= 2 && lines.front() == "OK" && lines.back() == "END" ? lines.size() - 2
                                                                             : static_cast<size_t>(-1);
}

#define REQUIRE_ROOT()                                          \
  do {                                                          \
    if (geteuid() != 0) {                                       \
      if (require_all_tests()) FAIL() << "needs root";          \
      GTEST_SKIP() << "needs root to change the server's user"; \
    }                                                           \
  } while (0)

TEST(ServerStorage, FullDiskRefusesTheWriteAndKeepsServing) {
  REQUIRE_FAKE_MACHINE();
  ServerOptions options;
  ServerProcess* self = nullptr;
  options.before_exec = [&self](std::string& error) {
    // Only this child sees the small file system over its scratch folder.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", self->dir().c_str(), "tmpfs", 0, "size=384k") != 0) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  };
  ServerProcess server(options);
  self = &server;
  START_SERVER(server);
  ASSERT_EQ(exchange(server.port(), request_line({"ADD_SERVER", "s", "h", "l", "d"})).reply.substr(0, 3), "OK\n");
  const std::string value(60000, 'x');
  size_t added = 0;
  std::string refused;
  for (int i = 0; i < 40 && refused.empty(); ++i) {
    std::string reply =
        exchange(server.port(), request_line({"ADD_PART", "disk", "1", "n", std::to_string(i), "v", value})).reply;
    if (reply.substr(0, 3) == "OK\n") ++added;
    else refused = reply;
  }
  EXPECT_EQ(refused, "ERR storage error: database or disk is full\n");
  EXPECT_GT(added, 0u);
  // The refused part is not there, every acknowledged one is, reads work.
  EXPECT_EQ(row_count(exchange(server.port(), request_line({"LIST_PARTS", "1"})).reply), added);
  EXPECT_EQ(exchange(server.port(), request_line({"LIST_SERVERS"})).reply, "OK\n1\x01s\x01h\x01l\x01" "d\nEND\n");
  EXPECT_NE(server.log().find("error: storage error: database or disk is full"), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Sets the journal mode a database keeps between connections.
void set_journal_mode(const std::string& path, const char* mode) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = std::string("PRAGMA journal_mode = ") + mode;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A WAL database (as the server makes it) and one in rollback-journal mode,
// which a read-only server cannot switch to WAL.
TEST(ServerStorage, ReadOnlyDatabaseRefusesWritesAndServesReads) {
  REQUIRE_ROOT();
  for (const bool rollback_journal : {false, true}) {
    SCOPED_TRACE(rollback_journal ? "rollback journal" : "WAL");
    // The build tree and the temporary folder may be closed to nobody: the
    // server and its database live in a folder made for it.
    UserScratch scratch(kNobody, kNobody);
    ASSERT_FALSE(scratch.path().empty()) << scratch.why();
    const std::string state = scratch.path() + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0) << std::strerror(errno);
    ServerOptions options;
    options.before_exec = scratch.become();
    options.db = state + "/inventory.db";
    options.binary = scratch.copy_program(hwrosterd_path());
    ASSERT_FALSE(options.binary.empty()) << scratch.why();
    ServerProcess server(options);
    // Made and filled as root, then handed to nobody without write permission.
    {
      ServerProcess maker({.db = server.db()});
      START_SERVER(maker);
      ASSERT_EQ(maker.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
      ASSERT_EQ(maker.rosterctl({"add-part", "disk", "1", "serial=S1"}).status, 0);
      ASSERT_EQ(maker.stop(), 0);
    }
    if (rollback_journal) set_journal_mode(server.db(), "DELETE");
    ASSERT_EQ(chown(state.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(state.c_str(), 0755), 0);
    ASSERT_EQ(chown(server.db().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(server.db().c_str(), 0444), 0);
    START_SERVER(server);
    EXPECT_NE(server.log().find("warning: database " + server.db() + " is read-only: every write will be refused"), std::string::npos)
        << server.log();
    const std::string no_wal = "warning: database " + server.db() +
                               " cannot switch to WAL (attempt to write a readonly database): "
                               "reads wait for writes\n";
    EXPECT_EQ(server.log().find(no_wal) != std::string::npos, rollback_journal) << server.log();
    const std::string readonly = "ERR storage error: attempt to write a readonly database\n";
    EXPECT_EQ(exchange(server.port(), request_line({"ADD_SERVER", "t", "h", "l", "d"})).reply, readonly);
    EXPECT_EQ(exchange(server.port(), request_line({"UPSERT_PART", "disk", "1", "serial", "S1", "x", "1"})).reply,
              readonly);
    EXPECT_EQ(row_count(exchange(server.port(), request_line({"LIST_PARTS", "1"})).reply), 1u);
    EXPECT_EQ(server.rosterctl({"list-servers"}).out, "[1] s  (h)  loc: l\n      d\n");
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

}  // namespace
