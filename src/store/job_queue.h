// What every backend's threads share: the queue that hands jobs to them, and
// the run of one job in a transaction of its own with its errors turned into
// the job's reply. Private to the store module.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "store/store.h"

// Jobs waiting for a backend thread.
class JobQueue {
 public:
  void push(std::unique_ptr<Job> job);
  // Waits for work and takes every waiting job; false once closed and empty.
  bool pop_all(std::vector<std::unique_ptr<Job>>& out);
  // Waits for work and takes one job; null once closed and empty.
  std::unique_ptr<Job> pop_one();
  void close();

 private:
  // Waits until a job waits or the queue is closed; false when there is no
  // job (closed and empty).
  bool wait_for_job(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool closed_ = false;
};

// A connection's transaction control around its data primitives.
class TxSession {
 public:
  virtual ~TxSession() = default;
  // write: the transaction will change data (a backend may lock for it).
  virtual void begin(bool write) = 0;
  virtual void commit() = 0;
  // Undoes what is left of a transaction; a failure here leaves nothing to do.
  virtual void rollback() noexcept = 0;
  virtual Tx& tx() = 0;
};

// "error: storage error: " + what in the log.
void log_storage_error(std::string_view what);

// Runs job in a transaction of its own: begin, run, then commit, or roll
// back when the job says its changes must be undone. An exception undoes
// the transaction and becomes the job's reply (StoreUnavailable through
// unavailable(), anything else through fail()). A committed write is
// counted in commits (when given) as a group of one, before finish(), which
// is called last.
void run_alone(TxSession& session, Job& job, Histogram* commits = nullptr);
