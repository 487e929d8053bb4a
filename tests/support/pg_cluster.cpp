/*
 * Creates, starts and removes private PostgreSQL clusters and gives tests databases on them.
 * shared_pg_cluster() settles once per process on a cluster, either adopted from a description
 * another process wrote or newly created, and each PgDatabase makes its own database there. Server
 * programs go through run_as_owner(), because they refuse root. Ownership decides the cleanup: a
 * cluster that was created is destroyed with its object, an adopted one is left running.
 */
#include "support/pg_cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "support/fake_machine.h"
#include "support/other_user.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInitMs = 120000;
constexpr int kCtlMs = 60000;

// The settings of a test cluster: room for many servers and their pools at
// once, everything else as shipped.
constexpr const char* kSettings =
    "listen_addresses = '127.0.0.1'\n"
    "max_connections = 600\n"
    "shared_buffers = 64MB\n"
    "log_min_messages = warning\n";

// Root may not run the PostgreSQL server: its programs run as postgres.
bool owner_ids(uid_t& uid, gid_t& gid, std::string& why) {
  // Without root the caller itself owns the cluster, and no postgres user has to exist.
  uid = geteuid();
  gid = getegid();
  if (uid != 0) return true;
  const passwd* pw = getpwnam("postgres");
  if (pw == nullptr) {
    why = "running as root and there is no postgres user to run the PostgreSQL server as";
    return false;
  }
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// Returns the rest of the first line starting with "key=". With "port=5433" in the text, "port"
// gives "5433"; a missing key gives "".
std::string value_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "";
}

}  // namespace

PgCluster::~PgCluster() {
  if (owned_) destroy();
}

std::string PgCluster::find_bindir(std::string& why) {
  // A folder set in the environment is final: if it holds no initdb the search fails, without
  // falling back to an installed version.
  if (const char* over = std::getenv("ROSTERCTL_PG_BINDIR"); over && *over) {
    if (access((std::string(over) + "/initdb").c_str(), X_OK) == 0) return over;
    why = std::string("ROSTERCTL_PG_BINDIR=") + over + " holds no initdb";
    return "";
  }
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename();
    const std::string bin = entry.path().string() + "/bin";
    if (access((bin + "/initdb").c_str(), X_OK) != 0 || access((bin + "/pg_ctl").c_str(), X_OK) != 0)
      continue;
    // Compared as numbers, since as text "9" would sort after "15". A name that does not start
    // with a digit counts as 0.
    const int version = std::atoi(name.c_str());
    if (version > best_version) {
      best_version = version;
      best = bin;
    }
  }
  if (best.empty())
    why = "PostgreSQL's server programs are not installed (no /usr/lib/postgresql/*/bin/initdb; "
          "Debian package postgresql)";
  return best;
}

RunResult PgCluster::run_as_owner(const std::vector<std::string>& argv, int timeout_ms) const {
  RunOptions opts;
  opts.timeout_ms = timeout_ms;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string why;
  if (!owner_ids(uid, gid, why)) {
    RunResult r;
    r.err = why;
    return r;
  }
  // In the cluster's folder: the caller's working folder may be closed to
  // postgres.
  opts.before_exec = [uid, gid, dir = dir_](std::string& error) {
    return become_user(uid, gid, dir, error);
  };
  // LC_ALL=C keeps the programs' messages untranslated, whatever the caller's locale.
  opts.env = {"LC_ALL=C", "PGTZ=UTC"};
  return run_process(argv, opts);
}

bool PgCluster::create(std::string& why) {
  bindir_ = find_bindir(why);
  if (bindir_.empty()) return false;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!owner_ids(uid, gid, why)) return false;
  // Where postgres can reach it, with room for the socket's name in a
  // socket address.
  dir_ = make_dir_for_user(uid, gid, "hwroster-pg", why,
                           sizeof(sockaddr_un::sun_path) - sizeof("/.s.PGSQL.65535"));
  // On Linux sun_path has 108 bytes and the longest socket name needs 16 with its terminating
  // null, which leaves 92 characters for the folder.
  if (dir_.empty()) return false;
  // Set before the steps that can still fail, so the destructor also clears away a half-made
  // cluster.
  owned_ = true;
  // The folder was made by the caller with mode 0700; until it changes hands, postgres cannot
  // enter it.
  if (chown(dir_.c_str(), uid, gid) != 0) {
    why = "chown " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  // Connections over the socket need no password, those over TCP do. Skipping the sync saves time
  // and is acceptable for data that is thrown away.
  RunResult init = run_as_owner({bindir_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres",
                                 "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                                 "--no-sync", "--no-instructions"},
                                kInitMs);
  if (init.status != 0) {
    why = "initdb failed: " + init.err + init.out;
    return false;
  }
  // Appended because the last entry for a setting wins, so these override initdb's defaults. The
  // temporary stream closes at the end of the statement, before the server reads the file.
  std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app)
      << kSettings << "unix_socket_directories = '" << dir_ << "'\n";
  return start(why);
}

bool PgCluster::start(std::string& why) {
  // Chosen on the first start and kept afterwards, so URIs handed out earlier still work after a
  // stop and start.
  if (port_ == 0) port_ = unused_port();
  RunResult r = run_as_owner({bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log",
                              "-o", "-p " + std::to_string(port_), "-w", "-t", "60", "start"},
                             kCtlMs);
  if (r.status != 0) {
    why = "pg_ctl start failed: " + r.err + r.out + "\nlog:\n" + log();
    return false;
  }
  return true;
}

// A fast stop ends the sessions and shuts down cleanly. An immediate one aborts the server, which
// then has to recover at its next start. With no folder there is nothing to stop, and that counts
// as success.
bool PgCluster::stop(bool fast) {
  if (dir_.empty()) return true;
  RunResult r = run_as_owner({bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-m",
                              fast ? "fast" : "immediate", "-w", "-t", "60", "stop"},
                             kCtlMs);
  return r.status == 0;
}

void PgCluster::destroy() {
  if (dir_.empty()) return;
  // The server keeps postmaster.pid while it runs. An immediate stop is enough here, as the data
  // is deleted next.
  if (access((dir_ + "/data/postmaster.pid").c_str(), F_OK) == 0) stop(false);
  std::error_code ec;
  fs::remove_all(dir_, ec);
  // An empty dir_ turns a second call into a no-op.
  dir_.clear();
  owned_ = false;
}

// Forks a watcher that outlives the process pid and removes the cluster if that process ended
// without doing so, for example after a crash.
void PgCluster::guard(int pid) const {
  const pid_t child = fork();
  // Returns in the parent and also when fork() failed; in the latter case there is simply no
  // watcher.
  if (child != 0) return;
  // Alone, with no stream of the test run held open.
  setsid();
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  // Once the folder is gone, the regular cleanup has happened and the watcher can end.
  while (access(dir_.c_str(), F_OK) == 0) {
    // Signal 0 only probes. ESRCH means the process no longer exists, while another error such as
    // EPERM would mean it does.
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      // destroy() changes its object and this method is const, so a second object with the same
      // paths does the removal.
      PgCluster left;
      left.bindir_ = bindir_;
      left.dir_ = dir_;
      left.port_ = port_;
      left.destroy();
      break;
    }
    sleep(1);
  }
  // Leaves without running the exit handlers and destructors inherited from the test process.
  _exit(0);
}

// One key=value line per field, the form adopt() reads back through value_of().
std::string PgCluster::describe() const {
  return "bindir=" + bindir_ + "\ndir=" + dir_ + "\nport=" + std::to_string(port_) + "\n";
}

bool PgCluster::adopt(const std::string& description) {
  bindir_ = value_of(description, "bindir");
  dir_ = value_of(description, "dir");
  port_ = std::atoi(value_of(description, "port").c_str());
  // The cluster belongs to whoever created it, so this object's destructor must leave it alone.
  owned_ = false;
  return !dir_.empty() && port_ > 0 &&
         access((dir_ + "/.s.PGSQL." + std::to_string(port_)).c_str(), F_OK) == 0;
}

std::string PgCluster::uri(const std::string& db, const std::string& user) const {
  // A host starting with '/' makes libpq look for the Unix socket in that folder, so the login
  // needs no password.
  return "postgresql:///" + db + "?host=" + dir_ + "&port=" + std::to_string(port_) +
         "&user=" + user;
}

std::string PgCluster::tcp_uri(const std::string& db, const std::string& user,
                               const std::string& password) const {
  // User and password are inserted as they are; characters with a meaning in a URI must already be
  // percent-encoded.
  return "postgresql://" + user + (password.empty() ? "" : ":" + password) + "@127.0.0.1:" +
         std::to_string(port_) + "/" + db;
}

std::string PgCluster::log() const { return read_file(dir_ + "/log"); }

namespace {

// Guards the three variables below, which hold the outcome of the one attempt.
std::mutex g_shared_mu;
std::unique_ptr<PgCluster> g_shared;
std::string g_shared_why;
bool g_shared_tried = false;

// A non-empty environment variable takes precedence over the path compiled in under the same name.
std::string info_path() {
  const char* over = std::getenv("ROSTERCTL_PG_INFO");
  return over && *over ? over : ROSTERCTL_PG_INFO;
}

}  // namespace

const PgCluster* shared_pg_cluster(std::string& why) {
  std::lock_guard<std::mutex> lock(g_shared_mu);
  if (!g_shared_tried) {
    // Set before trying, so a failure is remembered too. Later callers get the same reason at once
    // instead of waiting for another initdb.
    g_shared_tried = true;
    auto cluster = std::make_unique<PgCluster>();
    const std::string info = read_file(info_path());
    // The description can carry an "unavailable" line instead of a cluster. Its text becomes the
    // reason, and no cluster is created here.
    if (!value_of(info, "unavailable").empty()) {
      g_shared_why = value_of(info, "unavailable");
    } else if (!info.empty() && cluster->adopt(info)) {
      g_shared = std::move(cluster);
    } else if (cluster->create(g_shared_why)) {
      // Not under ctest's fixture: this process's own, removed at exit
      // (the object's destructor runs then, or else the guard).
      cluster->guard(getpid());
      g_shared = std::move(cluster);
    }
  }
  why = g_shared_why;
  return g_shared.get();
}

bool pg_query(const std::string& uri, const std::string& sql, std::string& rows,
              std::string& error) {
  rows.clear();
  PGconn* c = PQconnectdb(uri.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message is copied first because it belongs to the connection, which PQfinish() frees.
    // That call is needed even when connecting failed.
    error = PQerrorMessage(c);
    PQfinish(c);
    return false;
  }
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  // A command without a result set is a success too and leaves rows empty.
  const bool ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
  if (!ok) error = PQerrorMessage(c);
  for (int i = 0; ok && i < PQntuples(r); ++i) {
    for (int j = 0; j < PQnfields(r); ++j) {
      if (j) rows += '|';
      // Columns are joined with '|' and each row ends in a line break: two rows of two columns
      // give "1|a\n2|b\n". NULL reads as an empty string, so the two look alike.
      rows += PQgetvalue(r, i, j);
    }
    rows += '\n';
  }
  PQclear(r);
  PQfinish(c);
  return ok;
}

std::string pg_rows(const std::string& uri, const std::string& sql) {
  std::string rows, error;
  // Records a test failure with the statement and goes on, so the caller then gets the empty rows
  // of the failed query.
  EXPECT_TRUE(pg_query(uri, sql, rows, error)) << sql << ": " << error;
  return rows;
}

namespace {
std::atomic<int> g_databases{0};
}

PgDatabase::PgDatabase() {
  cluster_ = shared_pg_cluster(why_);
  if (cluster_ == nullptr) return;
  // Several test processes can share one cluster. The process id separates them and the counter
  // separates databases within one, as in hwr_4711_0 and hwr_4711_1.
  const std::string name = "hwr_" + std::to_string(getpid()) + "_" + std::to_string(g_databases++);
  std::string rows;
  if (!pg_query(cluster_->uri("postgres"), "CREATE DATABASE " + name, rows, why_)) return;
  // Set only after the database exists, so the destructor drops nothing it did not create.
  name_ = name;
}

PgDatabase::~PgDatabase() {
  if (name_.empty()) return;
  std::string rows, error;
  // Connects to the postgres database, since a session cannot drop the one it is in. FORCE ends
  // sessions that are still open, which would otherwise block the drop.
  pg_query(cluster_->uri("postgres"), "DROP DATABASE " + name_ + " WITH (FORCE)", rows, error);
}

// Needs a successful construction: without a cluster, cluster_ is null here.
std::string PgDatabase::uri() const { return cluster_->uri(name_); }
