// GET /metrics of the real hwrosterd: the counters move with known requests
// on each backend, refused and timed-out connections are counted on both
// listeners, and the document is served under the --allow rule.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/exposition.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_server.h"
#include "version/version.h"

namespace {

using Strings = std::vector<std::string>;

// The server's /metrics, which must be served and parse.
MetricsDocument scrape(const ServerProcess& server, const char* from = nullptr) {
  const HttpReply r = http_get(server.http_port(), "/metrics", "GET", from);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "",
            "text/plain; version=0.0.4; charset=utf-8");
  std::string error;
  std::optional<MetricsDocument> doc = parse_metrics(r.body, error);
  EXPECT_TRUE(doc) << error << "\n" << r.body;
  return doc ? *doc : MetricsDocument();
}

double requests(const MetricsDocument& doc, const std::string& verb, const std::string& outcome) {
  return doc.value("hwroster_requests_total", {{"verb", verb}, {"outcome", outcome}}).value_or(-1);
}

double line(const MetricsDocument& doc, const std::string& name) {
  return doc.value(name, {{"listener", "line"}}).value_or(-1);
}

class Metrics : public BackendTest {};

TEST_P(Metrics, CountsMoveWithKnownRequests) {
  const double before_start = static_cast<double>(time(nullptr));
  ServerProcess server({.backend = GetParam(), .args = {"--http", "127.0.0.1:0", "--request-timeout", "1"}});
  START_SERVER(server);
  const MetricsDocument first = scrape(server);
  EXPECT_EQ(requests(first, "UPSERT_PART", "ok"), 0);
  EXPECT_EQ(first.value("hwroster_servers"), 0);

  auto ask = [&server](const Strings& fields) { return exchange(server.port(), request_line(fields)).reply; };
  EXPECT_EQ(ask({"ADD_SERVER", "web01", "h", "l", "d"}).substr(0, 3), "OK\n");
  constexpr int kUpserts = 5;
  for (int i = 0; i < kUpserts; ++i)
    EXPECT_EQ(ask({"UPSERT_PART", "disk", "1", "device_name", "sd" + std::to_string(i)}).substr(0, 3), "OK\n");
  EXPECT_EQ(ask({"GET_PART", "999"}), "ERR no such part: 999\n");
  EXPECT_EQ(ask({"UPSERT_PART", "disk", "x"}).substr(0, 4), "ERR ");
  EXPECT_EQ(ask({"FLY"}), "ERR unknown verb: FLY\n");
  // A request line that never ends is answered when its time is up.
  EXPECT_EQ(exchange(server.port(), "LIST_SERV").reply, "ERR request timed out\n");
  const MetricsDocument now = scrape(server);
  const double after = static_cast<double>(time(nullptr));

  EXPECT_EQ(requests(now, "ADD_SERVER", "ok"), 1);
  EXPECT_EQ(requests(now, "UPSERT_PART", "ok"), kUpserts);
  EXPECT_EQ(requests(now, "UPSERT_PART", "refused"), 1);
  EXPECT_EQ(requests(now, "GET_PART", "err"), 1);
  EXPECT_EQ(requests(now, "other", "refused"), 1);
  EXPECT_EQ(requests(now, "other", "timed_out"), 1);
  EXPECT_EQ(requests(now, "LIST_SERVERS", "ok"), 0);
  EXPECT_EQ(now.value("hwroster_request_duration_seconds_count", {{"verb", "UPSERT_PART"}}), kUpserts + 1);
  EXPECT_GT(now.value("hwroster_request_duration_seconds_sum", {{"verb", "UPSERT_PART"}}).value_or(0), 0);
  // Every write that changed something was committed: SQLite commits them
  // in groups, PostgreSQL one by one.
  EXPECT_EQ(now.value("hwroster_commit_group_writes_sum"), 1 + kUpserts);
  const double groups = now.value("hwroster_commit_group_writes_count").value_or(-1);
  if (GetParam() == Backend::kPostgres) EXPECT_EQ(groups, 1 + kUpserts);
  else EXPECT_TRUE(groups >= 1 && groups <= 1 + kUpserts) << groups;

  EXPECT_EQ(line(now, "hwroster_connections_accepted_total"), 1 + kUpserts + 4);
  EXPECT_EQ(line(now, "hwroster_connections_timed_out_total"), 1);
  EXPECT_EQ(line(now, "hwroster_connections_refused_total"), 0);
  EXPECT_EQ(now.value("hwroster_connections_accepted_total", {{"listener", "http"}}), 2);

  EXPECT_EQ(now.value("hwroster_servers"), 1);
  EXPECT_EQ(now.value("hwroster_parts", {{"type_id", "5"}, {"type", "disk"}}), kUpserts);
  EXPECT_GT(now.value("hwroster_database_size_bytes").value_or(0), 0);
  const double started = now.value("process_start_time_seconds").value_or(0);
  EXPECT_TRUE(started >= before_start - 1 && started <= after + 1) << started;
  EXPECT_EQ(now.value("hwroster_build_info", {{"version", std::string(project_version())},
                                              {"commit", std::string(build_commit())}}),
            1);

  // An idle connection is open while it waits; the listener takes it in on
  // its own time, so the gauges are read until they show it (bounded).
  const int idle = connect_loopback(server.port());
  ASSERT_GE(idle, 0);
  auto open_now = [&server](double line_open) {
    for (int i = 0; i < 100; ++i) {
      const MetricsDocument d = scrape(server);
      // The connection of this read is the web view's only one.
      if (line(d, "hwroster_connections_open") == line_open &&
          d.value("hwroster_connections_open", {{"listener", "http"}}) == 1)
        return true;
      usleep(50000);
    }
    return false;
  };
  EXPECT_TRUE(open_now(1));
  close(idle);
  EXPECT_TRUE(open_now(0));

  // Retired parts are not counted: a sync that keeps three of the disks.
  EXPECT_EQ(ask(sync_request("1", "disk",
                             {{"disk", {"device_name", "sd0"}}, {"disk", {"device_name", "sd1"}},
                              {"disk", {"device_name", "sd2"}}}))
                .substr(0, 3),
            "OK\n");
  const MetricsDocument synced = scrape(server);
  EXPECT_EQ(synced.value("hwroster_parts", {{"type_id", "5"}, {"type", "disk"}}), 3);
  EXPECT_EQ(requests(synced, "SYNC_MACHINE", "ok"), 1);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

INSTANTIATE_FOR_BACKENDS(Metrics);

TEST(MetricsListeners, RefusedAndTimedOutConnectionsOfBothListeners) {
  // Only 127.0.0.2 is served; 127.0.0.1 is refused on both listeners.
  ServerProcess server({.args = {"--http", "127.0.0.1:0", "--allow", "127.0.0.2", "--request-timeout", "1"}});
  START_SERVER(server);
  EXPECT_EQ(exchange(server.port(), request_line({"LIST_SERVERS"})).reply, "");
  EXPECT_EQ(http_get(server.http_port(), "/metrics").status, 0);  // closed unanswered
  // An HTTP connection that sends no request is closed when its time is up.
  const int silent = connect_loopback(server.http_port(), "127.0.0.2");
  ASSERT_GE(silent, 0);
  const timeval bound{10, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // closed after its second
  close(silent);
  EXPECT_EQ(exchange(server.port(), request_line({"LIST_SERVERS"}), 10000, "127.0.0.2").reply, "OK\nEND\n");

  const MetricsDocument doc = scrape(server, "127.0.0.2");
  EXPECT_EQ(line(doc, "hwroster_connections_refused_total"), 1);
  EXPECT_EQ(doc.value("hwroster_connections_refused_total", {{"listener", "http"}}), 1);
  EXPECT_EQ(doc.value("hwroster_connections_timed_out_total", {{"listener", "http"}}), 1);
  EXPECT_EQ(line(doc, "hwroster_connections_accepted_total"), 1);
  EXPECT_EQ(requests(doc, "LIST_SERVERS", "ok"), 1);

  // HEAD gives the header fields alone; a parameter is refused.
  const HttpReply head = http_get(server.http_port(), "/metrics", "HEAD", "127.0.0.2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http_get(server.http_port(), "/metrics?x=1", "GET", "127.0.0.2").status, 400);
}

}  // namespace
