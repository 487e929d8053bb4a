// The history's retention: old changes deleted in small write jobs.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.h"
#include "store/store.h"

struct HistoryRetention::State {
  Store& store;
  const int64_t keep_seconds;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool job_done = false;
  int64_t answer = 0;  // the last job's
  std::thread thread;

  State(Store& s, int days) : store(s), keep_seconds(int64_t{days} * 86400) {}

  // Runs step as a job (a write job when writes) and waits for its answer:
  // step's, or -1 when the job failed.
  int64_t ask(bool writes, std::function<int64_t(Tx&)> step);
  void run();
};

namespace {

// Between two batches of one pass: other writes go first.
constexpr auto kBatchPause = std::chrono::milliseconds(20);

class RetentionJob final : public Job {
 public:
  RetentionJob(HistoryRetention::State& state, bool writes, std::function<int64_t(Tx&)> step)
      : state_(state), writes_(writes), step_(std::move(step)) {}
  bool writes() const override { return writes_; }
  bool run(Tx& tx) override {
    answer_ = step_(tx);
    return true;
  }
  void fail(std::string_view) override { answer_ = -1; }
  void finish() override {
    std::lock_guard<std::mutex> lock(state_.mu);
    state_.answer = answer_;
    state_.job_done = true;
    state_.cv.notify_all();
  }

 private:
  HistoryRetention::State& state_;
  const bool writes_;
  std::function<int64_t(Tx&)> step_;
  int64_t answer_ = -1;
};

// The time of the oldest change (the one deletion starts with), -1 when
// there is none.
int64_t oldest_change(Tx& tx) {
  ChangeQuery q;
  q.limit = 1;
  int64_t time = -1;
  tx.list_changes(q, [&time](const ChangeRow& c) { time = c.time; });
  return time;
}

}  // namespace

int64_t HistoryRetention::State::ask(bool writes, std::function<int64_t(Tx&)> step) {
  {
    std::lock_guard<std::mutex> lock(mu);
    job_done = false;
  }
  store.submit(std::make_unique<RetentionJob>(*this, writes, std::move(step)));
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [this] { return job_done; });
  return answer;
}

void HistoryRetention::State::run() {
  for (;;) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) - keep_seconds;
    int64_t total = 0;
    // A pass with nothing to delete takes no write.
    const int64_t oldest = ask(false, oldest_change);
    for (bool old = oldest >= 0 && oldest < before; old;) {
      const int64_t n =
          ask(true, [before](Tx& tx) { return tx.delete_changes_before(before, kRetentionBatch); });
      if (n > 0) total += n;
      std::unique_lock<std::mutex> lock(mu);
      if (stopping || n < kRetentionBatch) break;
      cv.wait_for(lock, kBatchPause, [this] { return stopping; });
      if (stopping) break;
    }
    if (total > 0) {
      const long long days = keep_seconds / 86400;
      log_line(LogLevel::kInfo, "history: deleted %lld %s older than %lld %s",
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
