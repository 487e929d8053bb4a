// The plumbing of the load generators (bench_load, bench_web_load): a
// monotonic clock, one request over a fresh connection to 127.0.0.1, the
// client threads that send them, and the percentile of their latencies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

inline int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// No send or receive waits longer than this, or the run fails instead of
// hanging on a server that neither answers nor closes.
inline constexpr timeval kIoTimeout{30, 0};

// A socket connected to 127.0.0.1:port with the time-outs set; -1 with errno
// set when it failed.
inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// One request on a fresh connection; reply gets everything up to the close.
// False when a step failed, with error naming it ("recv: ...").
inline bool exchange(uint16_t port, std::string_view request, std::string& reply,
                     std::string& error) {
  reply.clear();
  auto failed = [&error](const char* step) {
    error = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  int fd = connect_loopback(port);
  if (fd < 0) return failed("connect");
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed("send");
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    failed("recv");
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// Starts CLIENTS threads; each makes its step with make_step(client) (which
// may send warm-up requests), then all start together and call step(i) for
// i = 0, 1, ... until MAX_REQUESTS were sent by all of them, TIME_LIMIT_NS
// have passed since the start, or a step returned false. Returns the seconds
// from the start to the end of the last thread.
// before_start() runs once all threads are ready, just before the start.
template <typename MakeStep, typename BeforeStart = void (*)()>
double run_clients_together(int clients, int64_t max_requests, int64_t time_limit_ns,
                            MakeStep make_step, BeforeStart before_start = [] {}) {
  std::atomic<int64_t> tickets{0};
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  int64_t start = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto step = make_step(c);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int64_t i = 0; !failed.load(std::memory_order_relaxed); ++i) {
        if (tickets.fetch_add(1) >= max_requests || now_ns() - start >= time_limit_ns) break;
        if (!step(i)) failed.store(true);
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  before_start();
  start = now_ns();
  go.store(true);
  for (auto& t : threads) t.join();
  return static_cast<double>(now_ns() - start) / 1e9;
}

// The part id of an upsert's reply "OK\n<type>\x01<id>\x01...\nEND\n"; 0
// when the reply is not one row.
inline int64_t part_id_of(const std::string& reply) {
  if (reply.size() < 8 || reply.compare(0, 3, "OK\n") != 0 ||
      reply.compare(reply.size() - 4, 4, "END\n") != 0)
    return 0;
  const size_t row_end = reply.find('\n', 3);
  if (row_end != reply.size() - 5) return 0;  // exactly one row
  const size_t a = reply.find('\x01', 3);
  if (a == std::string::npos || a > row_end) return 0;
  int64_t id = 0;
  for (size_t i = a + 1; i < row_end && reply[i] != '\x01'; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return 0;
    id = id * 10 + (reply[i] - '0');
  }
  return id;
}

// The value at rank round(p x (n - 1)) of v in ascending order (0 when v is
// empty): p 0 the least, 1 the largest. Reorders v.
template <typename T>
T percentile(std::vector<T>& v, double p) {
  if (v.empty()) return T{};
  auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace bench
