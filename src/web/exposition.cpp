// /metrics: the server's counters and the inventory's figures in the text
// exposition format, version 0.0.4: for each metric a HELP and a TYPE line,
// then its samples, one a line.
#include <charconv>

#include "metrics/metrics.h"
#include "web/render.h"
#include "web/text.h"

namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// to_chars ignores the locale, so a double keeps its "." whatever the process has set. 32 bytes
// hold any 64-bit integer (at most 20 characters) and the shortest form of a double that reads
// back the same (at most 24), so the result's error code is not looked at.
template <typename T>
std::string number(T value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Builds the document by appending to one string. The caller keeps the order the format needs:
// metric() once for a name, then all samples of that name before the next metric(). take() moves
// the text out, so it comes last.
class Exposition {
 public:
  // The HELP and TYPE lines of a metric; help holds no backslash or line
  // feed.
  void metric(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // Writes one line such as name{verb="x",outcome="ok"} 3, with the labels in the order given and
  // no braces when there are none. Only label values are escaped; name, label names and value go
  // out as they are.
  void sample(std::string_view name, const Labels& labels, std::string_view value) {
    out_.append(name);
    if (!labels.empty()) {
      out_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        out_.append(i ? "," : "").append(labels[i].first).append("=\"");
        append_label(out_, labels[i].second);
        out_ += '"';
      }
      out_ += '}';
    }
    out_.append(" ").append(value).append("\n");
  }
  // A histogram's cumulative buckets, sum and count; scale turns its unit
  // into the metric's (nanoseconds into seconds).
  void histogram(std::string_view name, Labels labels, const Histogram& h, double scale) {
    // All lines below come from this one snapshot, so requests that finish meanwhile cannot change
    // the figures between two lines.
    const Histogram::Snapshot s = h.snapshot();
    const std::string bucket = std::string(name) + "_bucket";
    // labels is this call's own copy; its last place is kept for "le" and rewritten for each
    // bucket.
    labels.emplace_back("le", "");
    for (size_t i = 0; i < s.cumulative.size(); ++i) {
      // There is one more bucket than there are bounds: with 3 bounds, i = 0 to 2 print a scaled
      // bound and i = 3 prints "+Inf".
      labels.back().second =
          i < h.bounds().size() ? number(static_cast<double>(h.bounds()[i]) * scale) : "+Inf";
      sample(bucket, labels, number(s.cumulative[i]));
    }
    // The sum and the count carry the caller's labels only, so "le" has to go before they are
    // written.
    labels.pop_back();
    sample(std::string(name) + "_sum", labels, number(static_cast<double>(s.sum) * scale));
    // The buckets are cumulative, so the last one counts every observation and the count always
    // equals the "+Inf" bucket.
    sample(std::string(name) + "_count", labels, number(s.cumulative.back()));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void requests(Exposition& x, const RequestMetrics& r) {
  const std::vector<std::string>& verbs = r.verbs();
  x.metric("hwroster_requests_total", "counter",
           "Requests of the line protocol by verb (other: a line that names none) and outcome "
           "(ok, err, refused: failed its checks before it ran, timed_out).");
  // Runs one step past the verbs for the lines that name none: with 3 verbs, v = 0 to 2 are named
  // and v = 3 is written as "other" and read with index -1. That is why v is a signed int.
  for (int v = 0; v <= static_cast<int>(verbs.size()); ++v) {
    const bool named = v < static_cast<int>(verbs.size());
    const std::string verb = named ? verbs[static_cast<size_t>(v)] : "other";
    for (size_t o = 0; o < kOutcomes; ++o)
      x.sample("hwroster_requests_total",
               {{"verb", verb}, {"outcome", std::string(kOutcomeNames[o])}},
               number(r.count(named ? v : -1, static_cast<Outcome>(o))));
  }
  x.metric("hwroster_request_duration_seconds", "histogram",
           "Time from the end of a request line to its reply, by verb.");
  // Durations are kept for named verbs only, so there is no "other" here. The factor 1e-9 turns
  // nanoseconds into the seconds the metric's name promises.
  for (size_t v = 0; v < verbs.size(); ++v)
    x.histogram("hwroster_request_duration_seconds", {{"verb", verbs[v]}}, r.latency(v), 1e-9);
}

void connections(Exposition& x, const Metrics& m) {
  // Pointers into m, so the gauge and each counter below loop over the same two listeners and
  // label them alike.
  const std::pair<const char*, const ConnectionMetrics*> listeners[] = {{"line", &m.line},
                                                                        {"http", &m.http}};
  x.metric("hwroster_connections_open", "gauge", "Connections open now, by listener.");
  for (const auto& [name, c] : listeners)
    x.sample("hwroster_connections_open", {{"listener", name}}, number(c->open.value()));
  // Each entry pairs a metric with the member that counts it; another counter of ConnectionMetrics
  // needs just one more entry.
  const struct {
    const char* name;
    const char* help;
    Counter ConnectionMetrics::*counter;
  } kCounters[] = {
      {"hwroster_connections_accepted_total",
       "Connections taken in past the --allow check, by listener.", &ConnectionMetrics::accepted},
      {"hwroster_connections_refused_total",
       "Connections from peers outside every --allow network, closed unanswered, by listener.",
       &ConnectionMetrics::refused},
      {"hwroster_connections_timed_out_total",
       "Connections that did not send their request or take their reply within "
       "--request-timeout, by listener.",
       &ConnectionMetrics::timed_out},
  };
  // Metrics outside, listeners inside: the samples of one metric must stand together under its
  // HELP and TYPE lines.
  for (const auto& c : kCounters) {
    x.metric(c.name, "counter", c.help);
    for (const auto& [name, listener] : listeners)
      x.sample(c.name, {{"listener", name}}, number((listener->*c.counter).value()));
  }
}

void inventory(Exposition& x, const WebData& data) {
  x.metric("hwroster_database_size_bytes", "gauge",
           "Size of the database: on SQLite its file and its write-ahead log, on PostgreSQL "
           "pg_database_size.");
  x.sample("hwroster_database_size_bytes", {}, number(data.database_bytes));
  x.metric("hwroster_servers", "gauge", "Servers in the inventory.");
  x.sample("hwroster_servers", {}, number(data.server_count));
  x.metric("hwroster_parts", "gauge", "Parts in the inventory, by part type.");
  // types and type_parts run in parallel, one count for each type; the second test keeps the loop
  // inside the shorter of the two.
  for (size_t i = 0; i < data.types.size() && i < data.type_parts.size(); ++i)
    x.sample("hwroster_parts",
             {{"type_id", number(data.types[i].first)}, {"type", data.types[i].second}},
             number(data.type_parts[i]));
}

}  // namespace

WebResponse render_metrics(const Metrics& m, const WebData& data) {
  Exposition x;
  requests(x, m.requests);
  x.metric("hwroster_commit_group_writes", "histogram",
           "Writes committed together by one transaction: the writer's group commit on SQLite; "
           "on PostgreSQL every write commits alone, a group of one.");
  // The values are numbers of writes, not times, so the scale is 1.
  x.histogram("hwroster_commit_group_writes", {}, m.commit_group_writes, 1.0);
  connections(x, m);
  // A failed read of the database leaves its figures out; the counters stay.
  if (data.failure.empty()) inventory(x, data);
  x.metric("process_start_time_seconds", "gauge",
           "Start time of the process since 1970, in seconds.");
  x.sample("process_start_time_seconds", {}, number(m.start_time()));
  x.metric("hwroster_build_info", "gauge", "The version and the commit of this build; always 1.");
  x.sample("hwroster_build_info", {{"version", m.build().version}, {"commit", m.build().commit}},
           "1");
  return web_answer(200, kMetricsType, x.take());
}
