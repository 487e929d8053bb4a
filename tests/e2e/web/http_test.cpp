// The web view of the real hwrosterd over HTTP on loopback: status codes
// and header fields of every kind of answer, the limits on request heads,
// bodies and time, slow and idle clients beside the line protocol, and a
// database that browsing leaves as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_machine.h"
#include "support/http_client.h"
#include "support/json_value.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

ServerOptions web(Strings more = {}) {
  ServerOptions o;
  o.args = {"--http", "127.0.0.1:0"};
  o.args.insert(o.args.end(), more.begin(), more.end());
  return o;
}

// A server with one machine of two parts.
void fill(ServerProcess& server) {
  ASSERT_EQ(server.rosterctl({"add-server", "web01", "web01.example.com", "rack 4", "p"}).status, 0);
  ASSERT_EQ(server.rosterctl({"upsert-part", "disk", "1", "device_name=sda", "serial=S1"}).status, 0);
  ASSERT_EQ(server.rosterctl({"upsert-part", "nic", "1", "name=eth0", "mac_address=aa:bb"}).status, 0);
}

// Waits until the server closes fd; the time it took, or -1 after limit_ms.
long long ms_until_closed(int fd, int limit_ms) {
  const long long start = now_ms();
  char buf[4096];
  while (now_ms() - start < limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return now_ms() - start;
  }
  return -1;
}

TEST(HttpReply, HeaderFieldsWithoutValueAreKeptEmpty) {
  const HttpReply r = parse_http_reply(
      "HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Blank:   \r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.headers.at("x-empty"), "");
  EXPECT_EQ(r.headers.at("x-blank"), "");
  EXPECT_EQ(r.body, "ok");
}

TEST(WebHttp, EveryAnswerCarriesItsStatusTypeAndSecurityHeaders) {
  ServerProcess server(web());
  START_SERVER(server);
  ASSERT_NE(server.http_port(), 0);
  ASSERT_NE(server.http_port(), server.port());
  fill(server);
  const std::string html = "text/html; charset=utf-8";
  const std::string json = "application/json";
  const struct {
    std::string method, target;
    int status;
    std::string type;
  } cases[] = {
      {"GET", "/", 200, html},
      {"GET", "/?sort=-updated&page=1", 200, html},
      {"GET", "/servers/1", 200, html},
      {"GET", "/parts/2", 200, html},
      {"GET", "/search?q=aa%3Abb", 200, html},
      {"GET", "/search", 200, html},
      {"GET", "/style.css", 200, "text/css; charset=utf-8"},
      {"GET", "/api/servers", 200, json},
      {"GET", "/api/servers/1", 200, json},
      {"GET", "/api/parts/1", 200, json},
      {"GET", "/api/search?q=S1", 200, json},
      {"HEAD", "/servers/1", 200, html},
      {"HEAD", "/api/servers", 200, json},
      {"GET", "/servers/7", 404, html},
      {"GET", "/api/parts/7", 404, json},
      {"GET", "/favicon.ico", 404, html},
      {"GET", "/servers/x", 400, html},
      {"GET", "/api/servers?page=x", 400, json},
      {"GET", "/?q=1", 400, html},
      {"POST", "/", 405, html},
      {"PUT", "/api/servers/1", 405, json},
      {"DELETE", "/servers/1", 405, html},
      {"OPTIONS", "/", 405, html},
      {"PATCH", "/api/parts/1", 405, json},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target;
    HttpReply r = http_get(server.http_port(), c.target, c.method);
    ASSERT_TRUE(r.complete) << what << ": " << r.raw;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers["content-type"], c.type) << what;
    EXPECT_EQ(r.headers["content-security-policy"], "default-src 'self'") << what;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << what;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << what;
    EXPECT_EQ(r.headers.count("allow") == 1, c.status == 405) << what;
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD") << what;
    }
    if (c.method == "HEAD") {
      HttpReply get = http_get(server.http_port(), c.target);
      EXPECT_EQ(r.headers["content-length"], std::to_string(get.body.size())) << what;
    }
    if (c.type == json && c.method != "HEAD") {
      std::string error;
      EXPECT_TRUE(parse_json(r.body, error)) << what << ": " << error;
    }
  }
  // The line protocol is there as ever.
  EXPECT_EQ(server.rosterctl({"list-servers"}).status, 0);
}

TEST(WebHttp, KeepsConnectionsForFurtherRequests) {
  ServerProcess server(web());
  START_SERVER(server);
  fill(server);
  const std::string two =
      "GET /api/servers HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /servers/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Exchange ex = exchange(server.http_port(), two);
  HttpReply first = parse_http_reply(ex.reply);
  ASSERT_TRUE(first.complete) << ex.reply;
  EXPECT_EQ(first.status, 200);
  const size_t second_at = ex.reply.find("HTTP/1.1", 10);
  ASSERT_NE(second_at, std::string::npos) << ex.reply;
  HttpReply second = parse_http_reply(ex.reply.substr(second_at));
  EXPECT_TRUE(second.complete);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.headers["content-type"], "text/html; charset=utf-8");
}

TEST(WebHttp, RequestHeadsBodiesAndTargetsHaveLimits) {
  ServerProcess server(web());
  START_SERVER(server);
  fill(server);
  const uint16_t port = server.http_port();
  // A head beyond the connection's memory; the server answers without
  // reading all of it.
  HttpReply big = http_exchange(
      port, "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(big.status == 431 || big.status == 413) << big.raw.substr(0, 200);
  HttpReply many = http_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n" +
                                           [] {
                                             std::string h;
                                             for (int i = 0; i < 3000; ++i)
                                               h += "X-" + std::to_string(i) + ": v\r\n";
                                             return h;
                                           }() +
                                           "\r\n");
  EXPECT_TRUE(many.status == 431 || many.status == 413) << many.raw.substr(0, 200);
  // A target within the head's limit but beyond the view's.
  HttpReply long_target = http_get(port, "/search?q=" + std::string(5000, 'x'));
  EXPECT_EQ(long_target.status, 414);
  // A body is refused in the form of the target's answers: /apiary is a page.
  for (const auto& [target, type] : {std::pair<std::string, std::string>{"/api/servers", "application/json"},
                                     {"/apiary", "text/html; charset=utf-8"}}) {
    HttpReply with_body = http_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(with_body.status, 400) << target;
    EXPECT_EQ(with_body.headers["content-type"], type) << target;
    EXPECT_NE(with_body.body.find("a request of this view has no body"), std::string::npos);
  }
  HttpReply chunked = http_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                          "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 400);
  // Garbage is refused by the HTTP library itself.
  HttpReply garbage = http_exchange(port, std::string("\x16\x03\x01\x02\x00 binary\r\n\r\n", 16));
  EXPECT_TRUE(garbage.status == 400 || garbage.raw.empty()) << garbage.raw;
  // After all of it a good request is answered.
  HttpReply good = http_get(port, "/api/servers/1");
  EXPECT_EQ(good.status, 200);
}

TEST(WebHttp, SlowAndIdleClientsAreTimedOutWithoutDelayingOthers) {
  ServerProcess server(web({"--request-timeout", "1"}));
  START_SERVER(server);
  fill(server);
  const uint16_t port = server.http_port();

  // One byte a second never completes a head: closed after the time-out.
  int slow = connect_loopback(port);
  ASSERT_GE(slow, 0);
  // Timed from the connection, however long the rest below takes.
  long long slow_ms = -1;
  std::thread watch([slow, &slow_ms] { slow_ms = ms_until_closed(slow, 4000); });
  std::thread trickle([slow] {
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (char c : head) {
      if (send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // An idle connection after a complete request and answer, kept alive.
  int idle = connect_loopback(port);
  ASSERT_GE(idle, 0);
  const std::string request = "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(idle, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Many connections that never send a byte.
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Neither listener is held up meanwhile.
  const long long before = now_ms();
  HttpReply good = http_get(port, "/servers/1");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(server.rosterctl({"list-parts", "1"}).status, 0);
  EXPECT_LT(now_ms() - before, 900);

  watch.join();
  EXPECT_GE(slow_ms, 500);
  EXPECT_LE(slow_ms, 2500) << "the slow client was not cut off";
  const long long idle_ms = ms_until_closed(idle, 4000);
  EXPECT_GE(idle_ms, 0) << "the idle connection stayed open";
  for (int fd : silent) EXPECT_GE(ms_until_closed(fd, 3000), 0);
  trickle.join();
  close(slow);
  close(idle);
  for (int fd : silent) close(fd);
  EXPECT_EQ(http_get(port, "/").status, 200);
}

TEST(WebHttp, ManyClientsAtOnceAreAllAnsweredBesideTheLineProtocol) {
  ServerProcess server(web());
  START_SERVER(server);
  fill(server);
  const std::string page = http_get(server.http_port(), "/servers/1").body;
  ASSERT_FALSE(page.empty());
  // More requests at once than the store takes web jobs: the rest wait
  // their turn, and line protocol requests go on meanwhile.
  std::atomic<int> good{0}, listings{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 24; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 5; ++i) {
        const char* target = (c + i) % 2 ? "/servers/1" : "/api/servers/1";
        HttpReply r = http_get(server.http_port(), target);
        if (r.status == 200 && (target[1] == 'a' || r.body == page)) ++good;
      }
    });
  }
  for (int i = 0; i < 20; ++i)
    if (exchange(server.port(), request_line({"LIST_PARTS", "1"})).reply.compare(0, 3, "OK\n") == 0)
      ++listings;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 24 * 5);
  EXPECT_EQ(listings.load(), 20);
}

TEST(WebHttp, BrowsingLeavesTheDatabaseAsItWas) {
  ServerProcess server(web());
  START_SERVER(server);
  fill(server);
  // The last write's commit is done before the files are read.
  ASSERT_EQ(server.rosterctl({"list-servers"}).status, 0);
  const std::string db = read_file(server.db());
  const std::string wal = read_file(server.db() + "-wal");
  ASSERT_FALSE(db.empty());
  for (int i = 0; i < 20; ++i) {
    for (const char* t : {"/", "/servers/1", "/parts/1", "/search?q=a", "/api/servers",
                          "/api/servers/1", "/api/parts/2", "/api/search?q=S"})
      ASSERT_EQ(http_get(server.http_port(), t).status, 200) << t;
  }
  EXPECT_EQ(read_file(server.db()), db);
  EXPECT_EQ(read_file(server.db() + "-wal"), wal);
}

TEST(WebHttp, SigtermAnswersTheWebRequestsInFlightAndStops) {
  ServerProcess server(web());
  START_SERVER(server);
  fill(server);
  // A kept-alive connection and a head still coming do not hold the stop.
  int idle = connect_loopback(server.http_port());
  const std::string request = "GET /api/servers HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(idle, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  int partial = connect_loopback(server.http_port());
  ASSERT_EQ(send(partial, "GET / HT", 8, MSG_NOSIGNAL), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long long before = now_ms();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(now_ms() - before, 5000);
  EXPECT_NE(server.log().find("info: stopped"), std::string::npos) << server.log();
  close(idle);
  close(partial);
}

}  // namespace
