/*
 * Counts request outcomes and latencies by verb, and sorts values into histograms with fixed upper
 * bounds. The histograms use relaxed atomics, so threads can record at once, but a snapshot taken
 * meanwhile may hold a sum that does not match its counts.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <chrono>

namespace {

// Request latency, in nanoseconds: 0.5 ms to 10 s.
constexpr uint64_t kLatencyBoundsNs[] = {
    500000,     1000000,    2500000,    5000000,    10000000,    25000000,    50000000,
    100000000,  250000000,  500000000,  1000000000, 2500000000,  5000000000,  10000000000,
};
// Writes per commit.
constexpr uint64_t kGroupBounds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};

}  // namespace

const std::string_view kOutcomeNames[kOutcomes] = {"ok", "err", "refused", "timed_out"};

Histogram::Histogram(std::span<const uint64_t> bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // One bucket more than there are bounds, for values above the last.
  for (size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(uint64_t value) {
  // Needs ascending bounds, which are inclusive: with kGroupBounds, 4 lands in bucket 2 and 5 in
  // bucket 3.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  counts_[static_cast<size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Each entry includes those before it: counts of 2, 0, 3 become 2, 2, 5.
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

RequestMetrics::Slot::Slot() : latency(kLatencyBoundsNs) {}

RequestMetrics::RequestMetrics(std::vector<std::string> verbs) : verbs_(std::move(verbs)) {
  // The additional last slot is the one count reads for a negative verb.
  for (size_t i = 0; i <= verbs_.size(); ++i) slots_.push_back(std::make_unique<Slot>());
}

void RequestMetrics::record(int verb, Outcome outcome, int64_t latency_ns) {
  Slot& s = slot(verb);
  s.outcomes[static_cast<size_t>(outcome)].add();
  // A negative latency counts as 0; the cast alone would make it enormous.
  if (verb >= 0) s.latency.observe(latency_ns > 0 ? static_cast<uint64_t>(latency_ns) : 0);
}

uint64_t RequestMetrics::count(int verb, Outcome outcome) const {
  return slots_[verb < 0 ? verbs_.size() : static_cast<size_t>(verb)]
      ->outcomes[static_cast<size_t>(outcome)]
      .value();
}

Metrics::Metrics(std::vector<std::string> verbs, BuildInfo build)
    : requests(std::move(verbs)),
      commit_group_writes(kGroupBounds),
      build_(std::move(build)),
      start_time_(std::chrono::duration<double>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) {}
