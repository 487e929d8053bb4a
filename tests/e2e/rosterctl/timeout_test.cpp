// --timeout: a server that does not answer in full in time ends the
// exchange with one error line and status 1; discover counts the part as
// failed and goes on; without the option the client waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "support/fake_machine.h"
#include "support/process.h"
#include "support/sample_server.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

std::string timed_out_line(uint16_t port) {
  return "error: server at 127.0.0.1:" + std::to_string(port) + " did not answer within 1 s\n";
}

// "OK", three rows and "END" in six chunks, 300 ms apart: 1.5 s in all.
TestServer::Reply slow_listing() {
  TestServer::Reply r;
  r.bytes = "OK\n1\x01" "a\x01h\x01l\x01" "d\n2\x01" "b\x01h\x01l\x01" "d\n3\x01" "c\x01h\x01l\x01" "d\nEND\n";
  r.chunk = (r.bytes.size() + 5) / 6;
  r.chunk_delay_ms = 300;
  return r;
}

// A loopback listener that never accepts, its one place in the queue taken:
// a further connection is not completed.
struct FullListener {
  int fd = -1, filler = -1;
  uint16_t port = 0;
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port = 0;
  }
  ~FullListener() {
    if (filler >= 0) close(filler);
    if (fd >= 0) close(fd);
  }
};

TEST(ClientTimeout, AServerThatDoesNotAnswerInTimeEndsTheExchange) {
  TestServer::Reply silent;
  silent.never_answer = true;
  const std::pair<const char*, TestServer::Reply> cases[] = {
      {"reads the request and never answers", silent},
      {"answers, but slower than the time-out", slow_listing()},
  };
  for (const auto& [what, reply] : cases) {
    TestServer server;
    server.script({reply});
    RunOptions bounded;
    bounded.timeout_ms = 8000;
    const RunResult r =
        run_rosterctl({"--timeout", "1", "--port", server.port_text(), "list-servers"}, bounded);
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, timed_out_line(server.port())) << what;
    EXPECT_EQ(server.connections(), 1) << what;
  }
  // Over TLS the handshake counts too: a server that never answers the
  // client's hello.
  if (tls_supported()) {
    TestServer server;
    server.script({silent});
    RunOptions bounded;
    bounded.timeout_ms = 8000;
    const RunResult r = run_rosterctl(
        {"--tls", "--timeout", "1", "--port", server.port_text(), "list-servers"}, bounded);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, timed_out_line(server.port()));
  }
  FullListener full;
  ASSERT_NE(full.port, 0);
  RunOptions bounded;
  bounded.timeout_ms = 8000;
  const RunResult r = run_rosterctl(
      {"--timeout", "1", "--port", std::to_string(full.port), "get-part", "1"}, bounded);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, timed_out_line(full.port));
}

TEST(ClientTimeout, ASlowAnswerWithinTheTimeoutOrWithoutOneIsRead) {
  for (const Strings& options : {Strings{"--timeout", "30"}, Strings{}}) {
    TestServer server;
    server.script({slow_listing()});
    Strings args = options;
    args.insert(args.end(), {"--port", server.port_text(), "list-servers"});
    const RunResult r = run_rosterctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("[3] c"), std::string::npos) << r.out;
  }
}

TEST(ClientTimeout, ValuesAreWholeSecondsFromOneToADay) {
  TestServer server;
  for (const char* bad : {"0", "-1", "1.5", "abc", "", "86401", "99999999999", "5s"}) {
    const RunResult r = run_rosterctl({"--timeout", bad, "--port", server.port_text(), "list-servers"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, std::string("error: invalid timeout '") + bad +
                         "' (expected a whole number of seconds from 1 to 86400)\n");
  }
  EXPECT_EQ(server.connections(), 0);
  for (const char* good : {"1", "86400", "007"}) {
    const RunResult r = run_rosterctl({"--timeout", good, "--port", server.port_text(), "list-servers"});
    EXPECT_EQ(r.status, 0) << good << ": " << r.err;
  }
  // Like the other options: read in pairs before the command word, and a
  // lone one is taken as the command word.
  const RunResult lone = run_rosterctl({"--timeout"});
  EXPECT_EQ(lone.status, 1);
  EXPECT_EQ(lone.err.rfind("error: unknown command '--timeout'\n\n", 0), 0u) << lone.err;
}

TEST(ClientTimeout, DiscoverCountsATimedOutPartAsFailedAndGoesOn) {
  REQUIRE_FAKE_MACHINE();
  TestServer server;
  TestServer::Reply silent;
  silent.never_answer = true;
  server.script({TestServer::Reply{"OK\nEND\n"}, silent, TestServer::Reply{"OK\nEND\n"}});
  FakeMachine m;
  install_sample_server(m);
  RunOptions bounded;
  bounded.timeout_ms = 20000;
  const RunResult r = m.run({"--timeout", "1", "--port", server.port_text(), "discover", "3",
                             "--type", "memory_slot"},
                            bounded);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Discovered 4 parts, submitted 3 to server\n");
  EXPECT_EQ(r.err, timed_out_line(server.port()));
  EXPECT_EQ(server.connections(), 4);
}

}  // namespace
