// PostgreSQL for the tests: a throwaway cluster in a temporary folder
// (initdb as the postgres user when root), listening on 127.0.0.1 at an
// ephemeral port and on a Unix socket in that folder, and one scratch
// database per test on it.
//
// The suite shares one cluster: the CTest fixture test postgres_cluster_start
// (tests/tools/pg_cluster.cpp) starts it and writes where it is to an info
// file, postgres_cluster_stop stops and removes it, and a watchdog process
// does the same if ctest ends without running the cleanup. A test binary run
// without ctest starts a cluster of its own, removed when it exits. Tests
// that need PostgreSQL skip with the reason when its server programs are not
// installed (REQUIRE_POSTGRES).
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

class PgCluster {
 public:
  PgCluster() = default;
  ~PgCluster();  // stops and removes a cluster this object made
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The folder of PostgreSQL's server programs (ROSTERCTL_PG_BINDIR, else
  // the newest /usr/lib/postgresql/*/bin with initdb); empty with why set
  // when there is none.
  static std::string find_bindir(std::string& why);

  // initdb in a new temporary folder, then start. false: why says.
  bool create(std::string& why);
  bool start(std::string& why);
  // fast: a clean shutdown; otherwise immediate (as after a crash).
  bool stop(bool fast = true);
  // Stops it and removes its folder.
  void destroy();

  // Starts a process that stops and removes the cluster once pid has ended
  // (ctest, or the test process), unless its folder is gone by then.
  void guard(int pid) const;

  // Written to and read from an info file by the fixture.
  std::string describe() const;
  bool adopt(const std::string& description);  // false when it is not running
  void disown() { owned_ = false; }

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  // A connection URI over the Unix socket (or TCP on 127.0.0.1) for user.
  std::string uri(const std::string& db, const std::string& user = "postgres") const;
  std::string tcp_uri(const std::string& db, const std::string& user,
                      const std::string& password) const;
  std::string log() const;

 private:
  RunResult run_as_owner(const std::vector<std::string>& argv, int timeout_ms) const;

  std::string bindir_, dir_;
  int port_ = 0;
  bool owned_ = false;
};

// The cluster the tests share; nullptr with why set when PostgreSQL is not
// installed or the cluster cannot be had.
const PgCluster* shared_pg_cluster(std::string& why);

// Runs SQL on a database of the shared cluster as the superuser (or on
// uri); rows come back as lines of fields joined by '|'. false: error says.
bool pg_query(const std::string& uri, const std::string& sql, std::string& rows,
              std::string& error);
// The same, failing the test on an error.
std::string pg_rows(const std::string& uri, const std::string& sql);

// A new empty database on the shared cluster, dropped (its connections
// ended) with this object.
class PgDatabase {
 public:
  PgDatabase();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  // A connection URI of it over the Unix socket, as the superuser.
  std::string uri() const;
  const PgCluster& cluster() const { return *cluster_; }

 private:
  const PgCluster* cluster_ = nullptr;
  std::string name_, why_;
};

// Skips the test (fails it under ROSTERCTL_REQUIRE_ALL=1) when PostgreSQL
// is not there.
#define REQUIRE_POSTGRES()                                     \
  do {                                                         \
    std::string why_;                                          \
    if (shared_pg_cluster(why_) == nullptr) {                  \
      if (require_all_tests()) FAIL() << why_;                 \
      GTEST_SKIP() << why_;                                    \
    }                                                          \
  } while (0)
