/*
 * Hands jobs from the threads that push them to the threads that pop them, and runs a single job
 * in a transaction of its own.
 */
#include "server/job_runner.h"

#include <cstdio>
#include <exception>
#include <utility>

void JobQueue::push(std::unique_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool JobQueue::pop(std::vector<std::unique_ptr<Job>>& out, bool all) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  // The wait ends with an empty queue only when it is closed; jobs queued before that are still
  // handed out.
  if (jobs_.empty()) return false;
  do {
    out.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
  } while (all && !jobs_.empty());
  return true;
}

void JobQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void log_storage_error(std::string_view what) {
  std::fprintf(stderr, "storage error: %.*s\n", static_cast<int>(what.size()), what.data());
}

void run_alone(TxSession& session, Job& job) {
  try {
    session.begin(job.writes());
    if (job.run(session.tx())) session.commit();
    else session.rollback();
  } catch (const StoreUnavailable& e) {
    session.rollback();
    job.unavailable(e.what());
  } catch (const std::exception& e) {
    log_storage_error(e.what());
    session.rollback();
    job.fail(e.what());
  }
  // Reached after commit, rollback and both kinds of failure, so that finish never precedes the
  // transaction's end.
  job.finish();
}
