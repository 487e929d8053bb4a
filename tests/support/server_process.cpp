/*
 * Runs hwrosterd as a child process for a test and talks to it over loopback. The ServerProcess
 * constructor settles the scratch folder, database and log path; start() then launches the program
 * and learns its ports from the lines it prints to a pipe, and stop() or kill9() ends and reaps
 * it. Failures on the way leave their reason in why_. The free functions build requests, exchange
 * raw bytes with a port, take replies apart and run SQL on either kind of database.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "client/client.h"
#include "support/fake_machine.h"

extern char** environ;

namespace {

constexpr int kStartMs = 10000;
constexpr int kStopMs = 10000;

// Waits for pid at most ms; true when it ended (status set).
bool wait_for(pid_t pid, int ms, int& status) {
  const long long deadline = now_ms() + ms;
  while (true) {
    int ws = 0;
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      // An exit with 3 gives 3, a death by SIGKILL (9) gives 137.
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return true;
    }
    // There is no such child to wait for, so it counts as ended, with status -1, instead of being
    // polled until the deadline.
    if (r < 0 && errno != EINTR) {
      status = -1;
      return true;
    }
    if (now_ms() >= deadline) return false;
    usleep(5000);
  }
}

}  // namespace

std::vector<Backend> test_backends() { return {Backend::kSqlite, Backend::kPostgres}; }

std::string backend_name(Backend backend) {
  switch (backend) {
    case Backend::kSqlite: return "sqlite";
    case Backend::kPostgres: return "postgresql";
  }
  return "unknown";
}

TempDir::TempDir() {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
  // mkdtemp overwrites the six X in place, so it needs this writable copy. On failure path_ stays
  // empty, which the ServerProcess constructor checks.
  std::string tmpl = (parent / "hwrosterd-test-XXXXXX").string();
  if (!ec && mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // With an error code, remove_all reports failures there instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string hwrosterd_path() {
  const char* over = std::getenv("HWROSTERD_TEST_BIN");
  // An empty variable counts as unset.
  return over && *over ? over : HWROSTERD_BIN;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  if (dir_.path().empty()) {
    why_ = "no scratch folder in the temporary folder ($TMPDIR, else /tmp)";
    return;
  }
  // A database named in the options wins; otherwise the backend decides between a scratch
  // PostgreSQL database and a file in the folder. If none can be had, db_ stays empty and start()
  // refuses.
  db_ = options_.db;
  if (db_.empty() && options_.backend == Backend::kPostgres) {
    pg_db_ = std::make_unique<PgDatabase>();
    if (pg_db_->ok()) db_ = pg_db_->uri();
    else why_ = "no PostgreSQL database: " + pg_db_->why();
  } else if (db_.empty()) {
    db_ = dir_.path() + "/inventory.db";
  }
  log_path_ = dir_.path() + "/hwrosterd.log";
}

ServerProcess::~ServerProcess() {
  if (running()) kill9();  // before its database goes
}

bool ServerProcess::start() {
  if (running()) {
    why_ = "already running";
    return false;
  }
  if (db_.empty()) return false;  // why_ says why
  int out[2];
  // Close-on-exec keeps both ends out of other programs the test starts. A write end inherited by
  // one of them would hide the server's end of file from start().
  if (pipe2(out, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> argv = {options_.binary.empty() ? hwrosterd_path() : options_.binary,
                                   "--db", db_, "--listen", options_.listen};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  // These pointers lead into the strings of argv, which must not change until the exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Appending keeps the output of earlier starts, so log() covers all of this object's runs. If
  // the open fails, -1 leaves the child's standard error as it is.
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  // An error of before_exec goes to the server's log, marked as not the
  // server's own.
  const std::function<bool(std::string&)> before_exec = [this](std::string& error) {
    if (!options_.before_exec || options_.before_exec(error)) return true;
    error = "before exec: " + error;
    return false;
  };

  // The child never gets past exec_child. The parent then closes its own write end, so that read()
  // returns 0 once the server is gone instead of waiting for more.
  pid_t pid = fork();
  if (pid == 0)
    exec_child(::open("/dev/null", O_RDONLY), out[1], log_fd, args.data(), environ, before_exec);
  ::close(out[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (pid < 0) {
    ::close(out[0]);
    why_ = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  out_fd_ = out[0];

  // The readiness lines: "listening on ADDR:PORT", then with --http
  // "http listening on ADDR:PORT".
  const bool http = std::find(options_.args.begin(), options_.args.end(), "--http") !=
                    options_.args.end();
  std::string text;
  const long long deadline = now_ms() + kStartMs;
  auto lines = [&text] { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); };
  // Output may arrive in fragments, so newlines are counted over all the text so far. The deadline
  // covers the whole wait, not each poll.
  while (lines() < (http ? 2u : 1u)) {
    long long left = deadline - now_ms();
    if (left <= 0) {
      why_ = "no readiness line within " + std::to_string(kStartMs) + " ms; log:\n" + log();
      kill9();
      return false;
    }
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    char buf[256];
    // n is 0 both when poll ran out of time and at end of file; r tells them apart. A timeout goes
    // back to the deadline check, while end of file means the server ended early, for example with
    // status 127 when the exec failed.
    ssize_t n = r > 0 ? read(out_fd_, buf, sizeof buf) : 0;
    if (n <= 0 && r > 0) {
      int status = 0;
      wait_for(pid_, kStopMs, status);
      pid_ = -1;
      ::close(out_fd_);
      out_fd_ = -1;
      why_ = "hwrosterd ended with status " + std::to_string(status) +
             " before it was ready; log:\n" + log();
      return false;
    }
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  // The port of a line "PREFIX ADDR:PORT"; 0 when the line is not that.
  auto port_of = [](const std::string& line, const std::string& prefix) -> uint16_t {
    // The last colon counts, so an address may contain colons itself: "listening on [::1]:4000"
    // gives 4000.
    size_t colon = line.rfind(':');
    if (line.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  };
  const std::string first = text.substr(0, text.find('\n'));
  port_ = port_of(first, "listening on ");
  if (http) {
    // The loop above left only with two newlines in text, so the second line is complete.
    const size_t second = first.size() + 1;
    http_port_ = port_of(text.substr(second, text.find('\n', second) - second), "http listening on ");
  }
  // The server is still running at this point and has to be ended before giving up.
  if (port_ == 0 || (http && http_port_ == 0)) {
    why_ = "unexpected readiness lines: " + text;
    kill9();
    return false;
  }
  return true;
}

// Asks with SIGTERM first so the server can shut down in its own way, and uses SIGKILL only after
// kStopMs. The result is its exit status, 137 if it had to be killed, or -1 if it was not running.
int ServerProcess::stop() {
  if (!running()) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  if (!wait_for(pid_, kStopMs, status)) {
    kill(pid_, SIGKILL);
    wait_for(pid_, kStopMs, status);
  }
  pid_ = -1;
  ::close(out_fd_);
  out_fd_ = -1;
  return status;
}

// SIGKILL cannot be caught, so the server ends as in a crash. db_ and the log stay, and start()
// may be called again on them.
void ServerProcess::kill9() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  wait_for(pid_, kStopMs, status);
  pid_ = -1;
  ::close(out_fd_);
  out_fd_ = -1;
}

std::string ServerProcess::log() const { return read_file(log_path_); }

RunResult ServerProcess::rosterctl(const std::vector<std::string>& args,
                                   const RunOptions& run) const {
  std::vector<std::string> full = {"--port", port_text()};
  full.insert(full.end(), args.begin(), args.end());
  return run_rosterctl(full, run);
}

std::unique_ptr<LocalInventory> open_local_inventory(Backend backend,
                                                     std::unique_ptr<PgDatabase>& db,
                                                     std::string& error) {
  std::string path = ":memory:";
  // Drops the database of an earlier call. The new one belongs to the caller and must outlive the
  // returned inventory, since its removal ends the connections to it.
  db.reset();
  if (backend == Backend::kPostgres) {
    db = std::make_unique<PgDatabase>();
    if (!db->ok()) {
      error = db->why();
      return nullptr;
    }
    path = db->uri();
  }
  return LocalInventory::open(path, error);
}

std::vector<std::vector<std::string>> reply_rows(const std::string& reply) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> lines = split(reply, '\n');
  // An error, a reply cut off before END and a good reply without rows all give an empty result.
  if (lines.size() < 2 || lines.front() != "OK" || lines.back() != "END") return rows;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // split() drops an empty last field; the server sends every field.
    rows.push_back(split(lines[i], '\x01'));
    // "a\x01" has two fields but split() returns one, so the empty second one is put back.
    if (!lines[i].empty() && lines[i].back() == '\x01') rows.back().emplace_back();
  }
  return rows;
}

std::vector<std::string> sync_request(const std::string& server, const std::string& types,
                                      const SyncParts& parts) {
  // The list is flat, so counts tell where things end: first the number of parts, then for each
  // part its type and number of pairs. One part T with key k and value v gives SYNC_MACHINE,
  // server, types, 1, T, 1, k, v.
  std::vector<std::string> f = {"SYNC_MACHINE", server, types, std::to_string(parts.size())};
  for (const auto& [type, pairs] : parts) {
    f.push_back(type);
    f.push_back(std::to_string(pairs.size() / 2));
    f.insert(f.end(), pairs.begin(), pairs.end());
  }
  return f;
}

std::string part_field(const std::vector<std::string>& row, const std::string& key) {
  // Five fixed fields come before the pairs. A missing key and an empty value both give "".
  for (size_t i = 5; i + 1 < row.size(); i += 2)
    if (row[i] == key) return row[i + 1];
  return "";
}

int connect_loopback(uint16_t port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    // Only the address is fixed; the port stays 0, so the kernel picks a free one.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Exchange exchange(uint16_t port, const std::string& bytes, int timeout_ms, const char* from) {
  Exchange ex;
  int fd = connect_loopback(port, from);
  if (fd < 0) return ex;
  ex.connected = true;
  // Without this, a send larger than the socket buffer could block past the deadline.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const long long deadline = now_ms() + timeout_ms;
  size_t sent = 0;
  bool sending = !bytes.empty();
  char buf[65536];
  while (true) {
    long long left = deadline - now_ms();
    if (left <= 0) {
      ex.timed_out = true;
      break;
    }
    // Writability is asked for only while bytes remain; an idle socket is nearly always writable
    // and would wake poll at once, over and over. Reading goes on during the send, so an early
    // answer is not missed.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // The server may stop reading and answer early.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == bytes.size()) sending = false;
    }
    // A hangup or error also goes on to recv, which hands out what is left and then reports the
    // end or the reset.
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      ex.reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The reply received before the reset is kept.
    if (n < 0 && errno == ECONNRESET) ex.reset = true;
    break;
  }
  ::close(fd);
  return ex;
}

// db is a connection URI for PostgreSQL and a file path for SQLite. A failed ASSERT_EQ returns
// from this function only, so the calling test goes on.
void run_sql(Backend backend, const std::string& db, const std::string& sql) {
  if (backend == Backend::kPostgres) {
    pg_rows(db, sql);
    return;
  }
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  // EXPECT rather than ASSERT, so that the message is still freed and the handle closed after a
  // failure.
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(handle);
}
