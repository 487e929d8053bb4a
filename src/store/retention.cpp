// The history's retention: old changes deleted in small write jobs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "store/store.h"

struct HistoryRetention::State {
  Store& store;
  const int64_t keep_seconds;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool job_done = false;
  int64_t deleted = 0;  // by the last job; -1 when it failed
  std::thread thread;

  State(Store& s, int days) : store(s), keep_seconds(int64_t{days} * 86400) {}

  // One batch as a write job; waits for it.
  int64_t delete_batch(int64_t before);
  void run();
};

namespace {

// Between two batches of one pass: other writes go first.
constexpr auto kBatchPause = std::chrono::milliseconds(20);

class RetentionJob final : public Job {
 public:
  RetentionJob(HistoryRetention::State& state, int64_t before) : state_(state), before_(before) {}
  bool writes() const override { return true; }
  bool run(Tx& tx) override {
    deleted_ = tx.delete_changes_before(before_, kRetentionBatch);
    return true;
  }
  void fail(std::string_view) override { deleted_ = -1; }
  void finish() override {
    std::lock_guard<std::mutex> lock(state_.mu);
    state_.deleted = deleted_;
    state_.job_done = true;
    state_.cv.notify_all();
  }

 private:
  HistoryRetention::State& state_;
  int64_t before_;
  int64_t deleted_ = 0;
};

}  // namespace

int64_t HistoryRetention::State::delete_batch(int64_t before) {
  {
    std::lock_guard<std::mutex> lock(mu);
    job_done = false;
  }
  store.submit(std::make_unique<RetentionJob>(*this, before));
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [this] { return job_done; });
  return deleted;
}

void HistoryRetention::State::run() {
  for (;;) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) - keep_seconds;
    int64_t total = 0;
    for (;;) {
      const int64_t n = delete_batch(before);
      if (n > 0) total += n;
      std::unique_lock<std::mutex> lock(mu);
      if (stopping || n < kRetentionBatch) break;
      cv.wait_for(lock, kBatchPause, [this] { return stopping; });
      if (stopping) break;
    }
    if (total > 0) {
      const long long days = keep_seconds / 86400;
      std::fprintf(stderr, "history: deleted %lld %s older than %lld %s\n",
                   static_cast<long long>(total), total == 1 ? "change" : "changes", days,
                   days == 1 ? "day" : "days");
    }
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(kRetentionPassSeconds), [this] { return stopping; }))
      return;
  }
}

HistoryRetention::HistoryRetention(Store& store, int days) : state_(std::make_unique<State>(store, days)) {
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

HistoryRetention::~HistoryRetention() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}
