// The server's counters for monitoring: kept on the hot path with relaxed
// atomics (an increment, no lock), read at scrape time. The listeners and
// the store count their own events here; the web view reads them into the
// text it serves at /metrics. Uses nothing of the project.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations of whole numbers (nanoseconds, counts) in buckets of fixed
// upper bounds, kept per bucket so that an observation is one increment;
// the cumulative counts are made when read.
class Histogram {
 public:
  // bounds: ascending, of static storage.
  explicit Histogram(std::span<const uint64_t> bounds);
  void observe(uint64_t value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (= count)
    uint64_t sum = 0;
  };
  Snapshot snapshot() const;
  std::span<const uint64_t> bounds() const { return bounds_; }

 private:
  std::span<const uint64_t> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bound, then +Inf
  std::atomic<uint64_t> sum_{0};
};

// How a request of the line protocol ended, once its reply went out (or
// not in time).
enum class Outcome { kOk, kErr, kRefused, kTimedOut };
constexpr size_t kOutcomes = 4;
// The label values of the outcomes.
extern const std::string_view kOutcomeNames[kOutcomes];

// The requests of the line protocol by verb and outcome, and the time each
// verb took from its request line to its reply.
class RequestMetrics {
 public:
  // verbs: the names of the verbs by index; requests that name none are
  // counted under "other".
  explicit RequestMetrics(std::vector<std::string> verbs);
  // verb: an index into verbs, or -1; latency_ns: the time to the reply
  // (not kept for "other").
  void record(int verb, Outcome outcome, int64_t latency_ns);

  const std::vector<std::string>& verbs() const { return verbs_; }
  uint64_t count(int verb, Outcome outcome) const;
  const Histogram& latency(size_t verb) const { return slots_[verb]->latency; }

 private:
  // One cache line (or more) per verb: different threads never write one
  // line.
  struct alignas(64) Slot {
    Slot();
    Counter outcomes[kOutcomes];
    Histogram latency;
  };
  Slot& slot(int verb) { return *slots_[verb < 0 ? verbs_.size() : static_cast<size_t>(verb)]; }
  std::vector<std::string> verbs_;
  std::vector<std::unique_ptr<Slot>> slots_;  // per verb, then "other"
};

// The connections of one listener.
struct alignas(64) ConnectionMetrics {
  Gauge open;
  Counter accepted;   // taken in, past the --allow check
  Counter refused;    // closed unanswered: outside every --allow network
  Counter timed_out;  // closed or answered for want of time (--request-timeout)
};

struct BuildInfo {
  std::string version;
  std::string commit;  // empty without one
};

class Metrics {
 public:
  Metrics(std::vector<std::string> verbs, BuildInfo build);

  RequestMetrics requests;
  ConnectionMetrics line, http;
  // Writes committed by one transaction.
  Histogram commit_group_writes;

  const BuildInfo& build() const { return build_; }
  double start_time() const { return start_time_; }  // seconds since 1970

 private:
  BuildInfo build_;
  double start_time_;
};
