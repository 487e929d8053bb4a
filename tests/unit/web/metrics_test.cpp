// The metrics' text as the exposition format has it, with the counters as
// recorded (the figures each backend reads: web_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "support/exposition.h"
#include "web/render.h"
#include "web/web.h"

namespace {

// The document must parse.
MetricsDocument parsed(const std::string& text) {
  std::string error;
  std::optional<MetricsDocument> doc = parse_metrics(text, error);
  EXPECT_TRUE(doc) << error << "\n" << text;
  return doc ? *doc : MetricsDocument();
}

TEST(MetricsReader, RefusesWhatTheFormatForbids) {
  const std::string head = "# HELP a_total A.\n# TYPE a_total counter\n";
  const std::string hist = "# HELP h H.\n# TYPE h histogram\n";
  const std::pair<std::string, std::string> bad[] = {
      {"a_total 1\n", "a sample before its HELP and TYPE"},
      {"# HELP a A.\n# TYPE a counter\na 1\n", "does not end in _total"},
      {head + "a_total 1", "no line feed"},
      {head + "a_total{x=\"\\t\"} 1\n", "unknown escape"},
      {head + "a_total{x=\"a\nb\"} 1\n", "label value not closed"},
      {head + "a_total{x=\"\xff\"} 1\n", "not UTF-8"},
      {head + "a_total{1x=\"a\"} 1\n", "bad label name"},
      {head + "a_total one\n", "bad value"},
      {head + "a_total 1\na_total 2\n", "the same series twice"},
      {head + "a_total 1\n# HELP b B.\n# TYPE b gauge\nb 1\na_total{x=\"y\"} 1\n", "not in one group"},
      {head + "# TYPE a_total counter\na_total 1\n", "a second TYPE"},
      {"# HELP 9a x\n", "bad name"},
      {"# HELP g G.\n# TYPE g meter\n", "unknown type"},
      {hist + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n", "not cumulative"},
      {hist + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "no +Inf bucket"},
      {hist + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n", "not the count"},
      {hist + "h_bucket{le=\"+Inf\"} 2\nh_count 2\n", "no _sum"},
  };
  for (const auto& [text, why] : bad) {
    std::string error;
    EXPECT_FALSE(parse_metrics(text, error)) << text;
    EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
  }
  std::string error;
  std::optional<MetricsDocument> good = parse_metrics(
      head + "a_total{x=\"q\\\"\\\\\\n\"} 3 1700000000000\n" + hist +
          "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.7\nh_count 2\n",
      error);
  ASSERT_TRUE(good) << error;
  EXPECT_EQ(good->value("a_total", {{"x", "q\"\\\n"}}), 3);
  EXPECT_EQ(good->value("h_count"), 2);
}

TEST(MetricsText, CountersAsRecordedAndFiguresUnlessTheReadFailed) {
  Metrics m({"ADD_SERVER", "LIST_SERVERS"}, BuildInfo{"9.8.7", "gabc1234"});
  m.requests.record(0, Outcome::kOk, 700000);      // 0.7 ms
  m.requests.record(0, Outcome::kOk, 3000000000);  // 3 s
  m.requests.record(1, Outcome::kErr, 1);
  m.requests.record(-1, Outcome::kRefused, 0);
  m.line.accepted.add(4);
  m.line.open.add(2);
  m.http.refused.add();
  m.line.timed_out.add();
  m.commit_group_writes.observe(3);
  m.commit_group_writes.observe(1);
  WebData data;
  data.types = {{5, "disk"}, {9, "a\"b\\c\nd\xff"}};
  data.type_parts = {12, 1};
  data.server_count = 3;
  data.database_bytes = 4096;
  const WebResponse r = render_metrics(m, data);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const MetricsDocument doc = parsed(r.body);
  const auto requests = [&doc](const char* verb, const char* outcome) {
    return doc.value("hwroster_requests_total", {{"verb", verb}, {"outcome", outcome}});
  };
  EXPECT_EQ(requests("ADD_SERVER", "ok"), 2);
  EXPECT_EQ(requests("ADD_SERVER", "timed_out"), 0);
  EXPECT_EQ(requests("LIST_SERVERS", "err"), 1);
  EXPECT_EQ(requests("other", "refused"), 1);
  EXPECT_EQ(doc.value("hwroster_request_duration_seconds_bucket", {{"verb", "ADD_SERVER"}, {"le", "0.001"}}), 1);
  EXPECT_EQ(doc.value("hwroster_request_duration_seconds_bucket", {{"verb", "ADD_SERVER"}, {"le", "10"}}), 2);
  EXPECT_EQ(doc.value("hwroster_request_duration_seconds_sum", {{"verb", "ADD_SERVER"}}), 3.0007);
  EXPECT_EQ(doc.value("hwroster_request_duration_seconds_count", {{"verb", "LIST_SERVERS"}}), 1);
  EXPECT_FALSE(doc.value("hwroster_request_duration_seconds_count", {{"verb", "other"}}));
  EXPECT_EQ(doc.value("hwroster_commit_group_writes_count"), 2);
  EXPECT_EQ(doc.value("hwroster_commit_group_writes_sum"), 4);
  EXPECT_EQ(doc.value("hwroster_commit_group_writes_bucket", {{"le", "2"}}), 1);
  EXPECT_EQ(doc.value("hwroster_connections_accepted_total", {{"listener", "line"}}), 4);
  EXPECT_EQ(doc.value("hwroster_connections_open", {{"listener", "line"}}), 2);
  EXPECT_EQ(doc.value("hwroster_connections_refused_total", {{"listener", "http"}}), 1);
  EXPECT_EQ(doc.value("hwroster_connections_timed_out_total", {{"listener", "line"}}), 1);
  EXPECT_EQ(doc.value("hwroster_servers"), 3);
  EXPECT_EQ(doc.value("hwroster_database_size_bytes"), 4096);
  EXPECT_EQ(doc.value("hwroster_parts", {{"type_id", "5"}, {"type", "disk"}}), 12);
  // Escaped as the format says; the byte outside UTF-8 as U+FFFD.
  EXPECT_EQ(doc.value("hwroster_parts", {{"type_id", "9"}, {"type", "a\"b\\c\nd\xef\xbf\xbd"}}), 1);
  EXPECT_NE(r.body.find("type=\"a\\\"b\\\\c\\nd\xef\xbf\xbd\""), std::string::npos) << r.body;
  EXPECT_EQ(doc.value("hwroster_build_info", {{"version", "9.8.7"}, {"commit", "gabc1234"}}), 1);
  EXPECT_GT(doc.value("process_start_time_seconds").value_or(0), 1.6e9);
  EXPECT_EQ(doc.types.at("hwroster_requests_total"), "counter");
  EXPECT_EQ(doc.types.at("hwroster_request_duration_seconds"), "histogram");
  EXPECT_EQ(doc.types.at("hwroster_parts"), "gauge");

  data.failure = "storage unavailable: connection refused";
  const MetricsDocument without = parsed(render_metrics(m, data).body);
  EXPECT_FALSE(without.value("hwroster_servers"));
  EXPECT_FALSE(without.value("hwroster_database_size_bytes"));
  EXPECT_EQ(without.value("hwroster_connections_accepted_total", {{"listener", "line"}}), 4);
}

}  // namespace
