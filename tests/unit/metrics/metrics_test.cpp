// The counters: buckets by upper bound, cumulative when read, and no
// increment lost between threads.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// In ascending order. A snapshot has one more entry than there are bounds, for values above the
// last one.
constexpr uint64_t kBounds[] = {1, 2, 4};

TEST(Histogram, AValueGoesToTheFirstBoundNotBelowItAndCountsAreCumulative) {
  Histogram h(kBounds);
  // 0 and 1 land in the first bucket, 2 in the second, 3 and 4 in the third, 5 and 100 beyond the
  // last bound. That is 2, 1, 2, 2, which adds up to the running totals 2, 3, 5, 7.
  for (uint64_t v : {0, 1, 2, 3, 4, 5, 100}) h.observe(v);
  const Histogram::Snapshot s = h.snapshot();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 3, 5, 7}));  // le 1, 2, 4, +Inf
  EXPECT_EQ(s.sum, 115u);
  EXPECT_EQ(Histogram(kBounds).snapshot().cumulative, (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(RequestMetrics, VerbsOutcomesAndOtherAreKeptApart) {
  RequestMetrics r({"A", "B"});
  r.record(0, Outcome::kOk, 1000);
  r.record(0, Outcome::kOk, 2000000);
  r.record(1, Outcome::kErr, 10);
  // The index -1 stands for requests that belong to none of the named verbs.
  r.record(-1, Outcome::kTimedOut, 0);
  r.record(-1, Outcome::kRefused, 0);
  EXPECT_EQ(r.count(0, Outcome::kOk), 2u);
  EXPECT_EQ(r.count(0, Outcome::kErr), 0u);
  EXPECT_EQ(r.count(1, Outcome::kErr), 1u);
  EXPECT_EQ(r.count(-1, Outcome::kTimedOut), 1u);
  EXPECT_EQ(r.count(-1, Outcome::kRefused), 1u);
  EXPECT_EQ(r.latency(0).snapshot().cumulative.back(), 2u);
  EXPECT_EQ(r.latency(0).snapshot().sum, 2001000u);
  // The one request of this verb ended in kErr, so failures are timed too.
  EXPECT_EQ(r.latency(1).snapshot().cumulative.back(), 1u);
}

TEST(RequestMetrics, ThreadsCountingAtOnceLoseNoIncrement) {
  RequestMetrics r({"A"});
  Histogram groups(kBounds);
  constexpr int kThreads = 8, kEach = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, &groups, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads count under the verb and odd ones under -1, so four threads contend for
        // each counter.
        r.record(t % 2 == 0 ? 0 : -1, Outcome::kOk, 1);
        groups.observe(static_cast<uint64_t>(i % 5));
      }
    });
  }
  // The exact totals below hold only once all threads are done.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(r.count(0, Outcome::kOk) + r.count(-1, Outcome::kOk), uint64_t{kThreads} * kEach);
  EXPECT_EQ(r.count(0, Outcome::kOk), uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(r.latency(0).snapshot().sum, uint64_t{kThreads / 2} * kEach);
  EXPECT_EQ(groups.snapshot().cumulative.back(), uint64_t{kThreads} * kEach);
  // kEach must stay a multiple of 5 so that i % 5 runs through whole rounds: 20000 rounds of 10 in
  // each of 8 threads make 1600000.
  EXPECT_EQ(groups.snapshot().sum, uint64_t{kThreads} * (kEach / 5) * (0 + 1 + 2 + 3 + 4));
}

}  // namespace
