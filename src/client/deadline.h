// The time-out of an exchange: one deadline on the monotonic clock that
// every step (name resolution, connection, sending, reading the whole
// reply) waits against, so that the exchange as a whole is bounded rather
// than each step. Without one, every step waits as long as it takes.
// Private to the client module.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>

class Deadline {
 public:
  Deadline() = default;  // none
  // seconds from now; 0 or less: none.
  explicit Deadline(int seconds);

  bool none() const { return at_ms_ < 0; }
  // What is left, as poll() takes it: -1 without a deadline, 0 once passed.
  int left_ms() const;

 private:
  int64_t at_ms_ = -1;
};

// Waits until fd is ready for events (POLLIN, POLLOUT); false when the
// deadline passed first. Returns at once without a deadline.
bool wait_ready(int fd, short events, const Deadline& deadline);

// The system resolver's signature.
using Resolver = int (*)(const char* host, const char* service, const addrinfo* hints,
                         addrinfo** found);

enum class Resolved { kFound, kFailed, kTimedOut };

// Resolves host and port for stream sockets of any family, *found to be
// released with freeaddrinfo. With a deadline the resolver runs on a thread
// of its own, which is left behind (to release what it finds) when the
// deadline passes first; a numeric host is read at once.
Resolved resolve(const std::string& host, const std::string& port, const Deadline& deadline,
                 addrinfo** found, Resolver resolver = getaddrinfo);
