/*
 * Bounds a whole exchange by one instant on the monotonic clock, fixed when the Deadline is built.
 * Every wait asks afresh what is left of it: wait_ready passes that to poll, resolve to a
 * condition variable. Since the resolver call has no time-out here, resolve runs it on a detached
 * thread and shares a mutex-guarded Lookup with it.
 */
#include "client/deadline.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

addrinfo stream_hints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// One lookup on a thread of its own, shared with the thread that waits for
// it; whichever lets go last frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;  // the waiter gave up: the thread frees the result
  int rc = 0;
  addrinfo* found = nullptr;
};

}  // namespace

Deadline::Deadline(int seconds) {
  // With 5 seconds at clock 12000 the deadline is 17000, so left_ms at 16400 gives 600. Otherwise
  // at_ms_ stays -1, which none() tests.
  if (seconds > 0) at_ms_ = now_ms() + seconds * 1000LL;
}

int Deadline::left_ms() const {
  if (none()) return -1;
  const int64_t left = at_ms_ - now_ms();
  // Clamped to 0 because poll takes a negative time-out as no limit.
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool wait_ready(int fd, short events, const Deadline& deadline) {
  if (deadline.none()) return true;
  for (;;) {
    pollfd p{fd, events, 0};
    // Measured again on each turn, so a signal that interrupts poll does not restart the full
    // wait.
    const int left = deadline.left_ms();
    if (left == 0) return false;
    const int rc = poll(&p, 1, left);
    if (rc > 0) return true;  // ready, or an error the next call reports
    if (rc < 0 && errno != EINTR) return true;
  }
}

Resolved resolve(const std::string& host, const std::string& port, const Deadline& deadline,
                 addrinfo** found, Resolver resolver) {
  *found = nullptr;
  addrinfo hints = stream_hints(0);
  if (deadline.none())
    return resolver(host.c_str(), port.c_str(), &hints, found) == 0 && *found != nullptr
               ? Resolved::kFound
               : Resolved::kFailed;
  // An address given as numbers needs no lookup and cannot block.
  const addrinfo numeric = stream_hints(AI_NUMERICHOST);
  if (resolver(host.c_str(), port.c_str(), &numeric, found) == 0 && *found != nullptr)
    return Resolved::kFound;
  if (*found != nullptr) freeaddrinfo(*found);
  *found = nullptr;

  auto lookup = std::make_shared<Lookup>();
  // Captures are copies because the thread may outlive this call and its arguments.
  std::thread([lookup, host, port, hints, resolver] {
    addrinfo* result = nullptr;
    const int rc = resolver(host.c_str(), port.c_str(), &hints, &result);
    // Locked only after the resolver returns; holding it during the lookup would keep the waiter
    // from timing out.
    std::lock_guard<std::mutex> lock(lookup->mu);
    if (lookup->abandoned) {
      if (result != nullptr) freeaddrinfo(result);
    } else {
      lookup->rc = rc;
      lookup->found = result;
    }
    lookup->done = true;
    lookup->done_cv.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mu);
  // The predicate also covers a result stored before the wait begins, and spurious wake-ups.
  const bool in_time = lookup->done_cv.wait_for(
      lock, std::chrono::milliseconds(deadline.left_ms()), [&lookup] { return lookup->done; });
  if (!in_time) {
    // Set with the mutex held, so exactly one side ends up owning the address list.
    lookup->abandoned = true;
    return Resolved::kTimedOut;
  }
  *found = lookup->found;
  if (lookup->rc == 0 && *found != nullptr) return Resolved::kFound;
  if (*found != nullptr) freeaddrinfo(*found);
  *found = nullptr;
  return Resolved::kFailed;
}
