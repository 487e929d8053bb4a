// The real hwrosterd as a child process for end-to-end tests: started on a
// loopback ephemeral port with a scratch database, its readiness line read
// (bounded), stopped with SIGTERM or killed with SIGKILL, restarted on the
// same database. The storage backend is a parameter, so a suite can run
// against each one.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hwrosterd/hwrosterd.h"
#include "support/pg_cluster.h"
#include "support/process.h"

enum class Backend { kSqlite, kPostgres };

// The backends this build tests, for INSTANTIATE_TEST_SUITE_P; the name of
// each is the suffix of its tests ("sqlite", "postgresql").
std::vector<Backend> test_backends();
std::string backend_name(Backend backend);

// A suite run against every backend: a PostgreSQL test skips (or fails
// under ROSTERCTL_REQUIRE_ALL=1) without PostgreSQL.
class BackendTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) REQUIRE_POSTGRES();
  }
};

#define INSTANTIATE_FOR_BACKENDS(suite)                                          \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, testing::ValuesIn(test_backends()), \
                           [](const auto& info) { return backend_name(info.param); })

// A scratch folder in the temporary folder ($TMPDIR, else /tmp), removed
// with its contents; its path is empty when none could be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Path of the hwrosterd binary under test.
std::string hwrosterd_path();

struct ServerOptions {
  Backend backend = Backend::kSqlite;
  std::vector<std::string> args = {};  // further arguments, e.g. {"--request-timeout", "1"}
  std::string listen = "127.0.0.1:0";
  // Runs in the child before exec (e.g. to enter a private mount namespace);
  // false makes the start fail with the error written.
  std::function<bool(std::string& error)> before_exec = {};
  // Empty: a new database (a file in the server's scratch folder, or a
  // database on the shared PostgreSQL cluster dropped with the server).
  std::string db = {};
  // Empty: hwrosterd_path().
  std::string binary = {};
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();  // kills a server still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits (at most 10 s) for its "listening on" line,
  // and with --http among the arguments its "http listening on" line.
  // On failure returns false and why() says what happened. After stop() or
  // kill9() it starts again on the same database.
  bool start();
  // SIGTERM, then waits at most 10 s (SIGKILL after that). Returns the exit
  // status (128 + signal number when killed).
  int stop();
  void kill9();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  uint16_t http_port() const { return http_port_; }  // 0 without --http
  const std::string& db() const { return db_; }
  const std::string& dir() const { return dir_.path(); }
  const std::string& why() const { return why_; }
  // Everything the server wrote to standard error, over all its starts.
  std::string log() const;

  // rosterctl with --port of this server before args.
  RunResult rosterctl(const std::vector<std::string>& args, const RunOptions& run = {}) const;

 private:
  ServerOptions options_;
  TempDir dir_;
  std::unique_ptr<PgDatabase> pg_db_;
  std::string db_, log_path_, why_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t http_port_ = 0;
};

// Starts server or ends the test: failure with its reason.
#define START_SERVER(server) ASSERT_TRUE((server).start()) << (server).why()

// Sends bytes on one new connection to 127.0.0.1:port and reads until the
// server closes (at most timeout_ms). An empty result with connected set
// means the server closed without answering.
struct Exchange {
  bool connected = false;
  bool timed_out = false;
  bool reset = false;  // the connection was reset
  std::string reply;
};
// from: the loopback address to connect from (127.0.0.1 unless given).
Exchange exchange(uint16_t port, const std::string& bytes, int timeout_ms = 10000,
                  const char* from = nullptr);

// A new, empty inventory of the backend without the network: SQLite in
// memory, or a new database on the shared PostgreSQL cluster, which db then
// holds. Nothing, with error set, on failure.
std::unique_ptr<LocalInventory> open_local_inventory(Backend backend,
                                                     std::unique_ptr<PgDatabase>& db,
                                                     std::string& error);

// Runs SQL statements on a database of backend as it is, beside the
// server (a test's own rows, or a schema taken back to an older version).
void run_sql(Backend backend, const std::string& db, const std::string& sql);

// The fields of each row of an OK reply; empty when the reply is not OK.
std::vector<std::vector<std::string>> reply_rows(const std::string& reply);
// A SYNC_MACHINE request: the server id, the covered types joined by ',',
// and each part as its type and its key, value fields.
using SyncParts = std::vector<std::pair<std::string, std::vector<std::string>>>;
std::vector<std::string> sync_request(const std::string& server, const std::string& types,
                                      const SyncParts& parts);

// The value of key among a part row's key/value fields ("" when absent).
std::string part_field(const std::vector<std::string>& row, const std::string& key);

// Connects to 127.0.0.1:port, from the loopback address from when given
// (127.0.0.2, ...); -1 on failure.
int connect_loopback(uint16_t port, const char* from = nullptr);
