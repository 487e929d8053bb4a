/*
 * Hands jobs from the threads that push them to the threads that run them, under one mutex and
 * condition variable. Consumers block in pop_all or pop_one until there is work or the queue is
 * closed. run_alone gives a single job its own transaction.
 */
#include "store/job_queue.h"

#include <exception>
#include <utility>

#include "log/log.h"
#include "metrics/metrics.h"

void JobQueue::push(std::unique_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool JobQueue::wait_for_job(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  // Jobs still queued at close are handed out first; false means closed and empty.
  return !jobs_.empty();
}

bool JobQueue::pop_all(std::vector<std::unique_ptr<Job>>& out) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!wait_for_job(lock)) return false;
  // Appends, so jobs already in out stay.
  for (std::unique_ptr<Job>& job : jobs_) out.push_back(std::move(job));
  jobs_.clear();
  return true;
}

std::unique_ptr<Job> JobQueue::pop_one() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!wait_for_job(lock)) return nullptr;
  std::unique_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void log_storage_error(std::string_view what) {
  // A string_view need not end in a null byte, hence the explicit length.
  log_line(LogLevel::kError, "storage error: %.*s", static_cast<int>(what.size()), what.data());
}

void run_alone(TxSession& session, Job& job, Histogram* commits) {
  try {
    const bool writes = job.writes();
    session.begin(writes);
    if (job.run(session.tx())) {
      session.commit();
      if (writes && commits) commits->observe(1);
    } else {
      session.rollback();
    }
  } catch (const StoreUnavailable& e) {
    session.rollback();
    job.unavailable(e.what());
  } catch (const std::exception& e) {
    log_storage_error(e.what());
    session.rollback();
    job.fail(e.what());
  }
  // Reached after commit or rollback, so the job finishes once its outcome is settled.
  job.finish();
}
