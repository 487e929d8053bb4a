// hwrosterd's start and stop: start-up errors (one "error: " line, status
// 1, no readiness line), --help, the --allow rule on real connections, and
// SIGTERM/SIGINT finishing the requests in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "support/fake_machine.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

// Runs hwrosterd as a child process and checks what it does from its command line to its exit.
// Runs that should end by themselves go through run_hwrosterd, which captures status and both
// output streams under a ten second limit; runs that should serve use ServerProcess and are probed
// with exchange, rosterctl or raw sockets. The remaining helpers prepare conditions a start
// depends on: database files of a wrong kind, a lowered open file limit, IPv6 on the machine. The
// shutdown test runs on the backends that BackendTest supplies, with a new server for each signal.
RunResult run_hwrosterd(const Strings& args) {
  Strings argv = {hwrosterd_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.timeout_ms = 10000;
  return run_process(argv, opts);
}

// Returns void because a failing ASSERT_ macro does a plain return. That leaves this helper only:
// the calling test goes on, already marked as failed.
void make_sqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Tries a bind to ::1 with port 0, so the kernel picks a free port. It gives false both when the
// kernel offers no IPv6 sockets and when the loopback address is not configured.
bool ipv6_loopback_works() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(ServerStartup, ErrorsAreOneLineAndStatusOne) {
  TempDir dir;
  const std::string d = dir.path();
  std::ofstream(d + "/text.db") << "these are not the pages of a database\n";
  make_sqlite(d + "/future.db", "PRAGMA user_version = 99;");
  make_sqlite(d + "/other.db", "CREATE TABLE invoices (id INTEGER);");
  uint16_t busy_port = 0;
  // This listener stays open until the loop over the cases is done, since the two "Address already
  // in use" cases need its port taken.
  int busy = loopback_listener(busy_port);
  ASSERT_GE(busy, 0);
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy_port);
  // Each case pairs the arguments with the whole text expected on standard error. future.db is
  // refused for its user_version of 99, other.db for a table that is not hwroster's, and d itself
  // is a directory where a file is needed.
  const std::pair<Strings, std::string> cases[] = {
      {{"--bogus"}, "error: unknown option '--bogus' (see hwrosterd --help)\n"},
      {{"--max-connections", "many"},
       "error: --max-connections 'many': expected a whole number from 1 to 1000000\n"},
      {{"--listen", "0.0.0.0:0"},
       "error: --listen 0.0.0.0:0 is not a loopback address and requests carry no "
       "authentication: name the networks to serve with --allow CIDR (e.g. --allow "
       "10.0.0.0/8), or authenticate clients with --tls-client-ca\n"},
      {{"--db", d + "/missing/x.db"}, "error: cannot open database " + d +
                                          "/missing/x.db: unable to open database file (No "
                                          "such file or directory)\n"},
      {{"--db", d}, "error: cannot open database " + d +
                        ": unable to open database file (Is a directory)\n"},
      {{"--db", d + "/text.db"}, "error: cannot open database " + d +
                                     "/text.db: file is not a database\n"},
      {{"--db", d + "/future.db"}, "error: database " + d +
                                       "/future.db has schema version 99, newer than this "
                                       "program knows (" + std::to_string(kSchemaVersion) + ")\n"},
      {{"--db", d + "/other.db"}, "error: database " + d +
                                      "/other.db is not an hwroster database (it holds other "
                                      "tables)\n"},
      {{"--db", d + "/new.db", "--listen", busy_addr},
       "error: cannot listen on " + busy_addr + ": Address already in use\n"},
      {{"--db", d + "/new.db", "--listen", "127.0.0.1:0", "--http", busy_addr},
       "error: cannot listen on " + busy_addr + ": Address already in use\n"},
      {{"--http", "[::]:0"},
       "error: --http [::]:0 is not a loopback address and requests carry no "
       "authentication: name the networks to serve with --allow CIDR (e.g. --allow "
       "10.0.0.0/8), or authenticate clients with --tls-client-ca\n"},
  };
  for (const auto& [args, err] : cases) {
    RunResult r = run_hwrosterd(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    // Comparing the full text rather than searching in it also proves that no second line follows
    // the error.
    EXPECT_EQ(r.err, err);
  }
  close(busy);
  // Nothing was written to the files it refused.
  EXPECT_EQ(read_file(d + "/text.db"), "these are not the pages of a database\n");
}

TEST(ServerStartup, HelpListsEveryOptionAndItsDefault) {
  RunResult r = run_hwrosterd({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* s : {"--db PATH", "Default: hwroster.db", "--listen ADDR:PORT",
                        "Default: 127.0.0.1:9876", "[::1]:9876", "--allow CIDR",
                        "--request-timeout SECONDS", "Default: 10", "--max-connections N",
                        "Default: 1024", "--http ADDR:PORT", "Default: none (no web view)",
                        "--help", "names are", "not resolved"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
}

TEST(ServerStartup, AllowClosesOtherPeersUnansweredAndLogsThem) {
  ServerProcess refusing(
      {.args = {"--allow", "10.0.0.0/8", "--allow", "::1", "--http", "127.0.0.1:0"}});
  START_SERVER(refusing);
  Exchange ex = exchange(refusing.port(), request_line({"LIST_SERVERS"}), 5000);
  // The kernel completes the handshake before the server sees the peer's address, so a refused
  // client still connects. An empty reply without a timeout then shows that the server closed the
  // connection instead of leaving it hanging.
  EXPECT_TRUE(ex.connected);
  EXPECT_EQ(ex.reply, "");
  EXPECT_FALSE(ex.timed_out);
  EXPECT_NE(refusing.log().find("warning: refused connection from 127.0.0.1:"), std::string::npos)
      << refusing.log();
  // Closed unread: the client sees an empty reply or a reset, whichever comes.
  RunResult client = refusing.rosterctl({"list-servers"});
  EXPECT_EQ(client.status, 1);
  EXPECT_EQ(client.out, "");
  // The web view's listener keeps the same list.
  Exchange web = exchange(refusing.http_port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
  EXPECT_TRUE(web.connected);
  EXPECT_EQ(web.reply, "");
  EXPECT_FALSE(web.timed_out);
  EXPECT_NE(refusing.log().find("warning: refused http connection from 127.0.0.1:"), std::string::npos)
      << refusing.log();

  ServerProcess serving({.args = {"--allow", "10.0.0.0/8", "--allow", "127.0.0.0/8"}});
  START_SERVER(serving);
  EXPECT_EQ(exchange(serving.port(), request_line({"LIST_SERVERS"})).reply, "OK\nEND\n");
  EXPECT_EQ(serving.log().find("refused"), std::string::npos);
}

TEST(ServerStartup, MappedIpv4PeersMatchIpv4Networks) {
  if (!ipv6_loopback_works()) {
    // Where require_all_tests() holds, a missing IPv6 loopback is a failure, so the test cannot
    // drop out unnoticed.
    if (require_all_tests()) FAIL() << "no IPv6 loopback here";
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // A dual-stack listener sees 127.0.0.1 as ::ffff:127.0.0.1.
  ServerProcess server({.args = {"--allow", "127.0.0.1"}, .listen = "[::]:0"});
  START_SERVER(server);
  EXPECT_EQ(exchange(server.port(), request_line({"LIST_SERVERS"})).reply, "OK\nEND\n");
  // ::1 is a loopback address, so this server starts without any --allow.
  ServerProcess v6({.listen = "[::1]:0"});
  START_SERVER(v6);
  EXPECT_EQ(v6.rosterctl({"--host", "::1", "list-servers"}).out, "(none)\n");
}

// The soft limit of open files the server runs with, from /proc.
std::string open_files_limit(pid_t pid) {
  const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
  size_t at = limits.find("Max open files");
  if (at == std::string::npos) return "?";
  // "Max open files" is 14 characters long; the first column after it is the soft limit, the
  // second the hard one. A row with 1055 and 4096 gives "1055".
  size_t start = limits.find_first_not_of(' ', at + 14);
  return limits.substr(start, limits.find(' ', start) - start);
}

ServerOptions with_file_limit(rlim_t soft, rlim_t hard) {
  ServerOptions o;
  // The limits are captured by value because the function object is returned inside the options
  // and used after this call has ended.
  o.before_exec = [soft, hard](std::string& error) {
    rlimit lim{soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &lim) == 0) return true;
    error = "setrlimit failed";
    return false;
  };
  return o;
}

TEST(ServerStartup, OpenFileLimitIsRaisedForMaxConnections) {
  // The soft limit of 256 is too low for 1024 connections, but the hard limit of 4096 leaves the
  // server room to raise it.
  ServerProcess raised(with_file_limit(256, 4096));
  START_SERVER(raised);
  EXPECT_EQ(open_files_limit(raised.pid()), "1055");  // 1024 connections and 31 more
  EXPECT_EQ(raised.log().find("warning"), std::string::npos) << raised.log();

  // With the hard limit also at 64 the server cannot raise it enough. The same 31 descriptors are
  // set aside, which leaves 64 - 31 = 33 connections.
  ServerProcess short_of(with_file_limit(64, 64));
  START_SERVER(short_of);
  EXPECT_NE(short_of.log().find("warning: the open file limit (64) is too low for "
                                "--max-connections 1024: serving at most 33 connections at once"),
            std::string::npos)
      << short_of.log();
  // Forty idle connections are more than the 33 that can be served at once. Closing ten leaves 30,
  // so the request that follows must find a place, which shows that the server recovers from being
  // full.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_loopback(short_of.port()));
  for (int i = 0; i < 10; ++i) close(idle[static_cast<size_t>(i)]);
  EXPECT_EQ(exchange(short_of.port(), request_line({"LIST_SERVERS"})).reply, "OK\nEND\n");
  for (size_t i = 10; i < idle.size(); ++i) close(idle[i]);
  EXPECT_EQ(short_of.stop(), 0) << short_of.log();
}

// Connections to the server: one whose reply (megabytes) is not read yet,
// one with half a request; then a signal.
void stop_with_requests_in_flight(Backend backend, int signal_number) {
  ServerProcess server({.backend = backend});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  // Eight parts of 1000000 bytes make the LIST_PARTS reply longer than 8000000 bytes, too much for
  // the socket buffers to take while the client is not reading.
  const std::string big(1000000, 'v');
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(exchange(server.port(), request_line({"ADD_PART", "disk", "1", "k", big})).reply.substr(0, 3), "OK\n");
  int reading = connect_loopback(server.port());
  int partial = connect_loopback(server.port());
  ASSERT_GE(reading, 0);
  ASSERT_GE(partial, 0);
  const std::string list = request_line({"LIST_PARTS", "1"});
  send(reading, list.data(), list.size(), MSG_NOSIGNAL);
  // Nine bytes without the end of the line leave this request incomplete. MSG_NOSIGNAL keeps a
  // closed connection from killing the test with SIGPIPE.
  send(partial, "LIST_SERV", 9, MSG_NOSIGNAL);
  // Gives the server time to take in both connections and begin the long reply; a signal sent
  // sooner could arrive before the request was in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The kernel holds a part of the reply; the rest waits in the server.
  ASSERT_EQ(kill(server.pid(), signal_number), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // New connections must fail while the old reply is still unread, so the listener has to close
  // before the connections are finished.
  EXPECT_EQ(connect_loopback(server.port()), -1) << "still accepting after the signal";
  std::string reply;
  char buf[65536];
  // Reads until the server closes the connection. The size, the "OK" at the front and the "END" at
  // the back together show that the reply was not cut short by the signal.
  for (ssize_t n; (n = recv(reading, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  EXPECT_GT(reply.size(), 8000000u);
  EXPECT_EQ(reply.substr(0, 3), "OK\n");
  EXPECT_EQ(reply.substr(reply.size() - 4), "END\n");
  // A result of 0 is an orderly close with no bytes sent: a request that was never completed is
  // dropped, not answered or waited for.
  EXPECT_EQ(recv(partial, buf, sizeof buf, 0), 0) << "the half request was answered";
  close(reading);
  close(partial);
  EXPECT_EQ(server.stop(), 0) << server.log();
  EXPECT_NE(server.log().find("info: stopped\n"), std::string::npos) << server.log();
}

class ServerStop : public BackendTest {};

TEST_P(ServerStop, SigtermAndSigintFinishTheRequestsInFlight) {
  // Each call starts and stops a server of its own, so SIGINT is tested on a fresh process.
  stop_with_requests_in_flight(GetParam(), SIGTERM);
  stop_with_requests_in_flight(GetParam(), SIGINT);
}

INSTANTIATE_FOR_BACKENDS(ServerStop);

}  // namespace
