/*
 * One background thread accepts connections and serves them one after another, so a held or slow
 * reply delays the next connection. The test's thread sets replies and reads the recorded requests
 * while that thread runs, with mu_ guarding what they share. A pipe wakes the thread when the
 * server is destroyed.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// Upper bound of every wait, so a faulty client cannot hang a test.
constexpr int kWaitMs = 10000;

// nanosleep writes the remaining time back into ts, so an interrupted sleep resumes instead of
// starting over. 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the test
// process. A partial send continues from the first unsent byte.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The thread starts last because serve() polls the listener and the pipe at once.
TestServer::TestServer() {
  listen_fd_ = loopback_listener(port_);
  if (listen_fd_ < 0 || pipe(wake_) != 0) std::abort();
  script_.push_back(Reply{"OK\nEND\n"});
  thread_ = std::thread([this] { serve(); });
}

// The byte is never read, so it stays visible to whichever poll looks at the pipe next.
// Descriptors are closed only after the join, when the thread no longer uses them.
TestServer::~TestServer() {
  if (write(wake_[1], "x", 1) < 0) {
  }
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TestServer::script(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(replies);
  next_ = 0;
  handler_ = nullptr;
}

void TestServer::handler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int TestServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void TestServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so stopping wins over a connection that is waiting.
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
  }
}

void TestServer::serve_one(int fd) {
  size_t index;
  Reply peek;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The slot is reserved before reading, so a connection that sends nothing still appears as an
    // empty request.
    index = requests_.size();
    requests_.emplace_back();
    ++connections_;
    if (!handler_) {
      // With replies A and B, connections get A, B, B and so on.
      peek = script_.empty() ? Reply{} : script_[std::min(next_, script_.size() - 1)];
      ++next_;
    }
  }
  std::string request;
  bool use_handler = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    use_handler = static_cast<bool>(handler_);
  }
  if (use_handler || peek.read_request) {
    char buf[65536];
    // Ends at a line feed, a close, an error or 10 s of silence, and the reply is still sent. Each
    // piece is published at once, so a test can see a partial request.
    while (request.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu_);
      requests_[index] = request;
    }
  }
  Reply reply = peek;
  if (!use_handler && reply.never_answer) {
    // POLLRDHUP reports the client's close without reading, so unread request bytes do not end the
    // wait.
    pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
    while (poll(p, 2, kWaitMs) < 0 && errno == EINTR) {
    }
    close(fd);
    return;
  }
  if (use_handler) {
    Handler h;
    {
      // The handler is copied under the lock but called outside it, so it can call requests() or
      // script() without deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      h = handler_;
    }
    reply = h(request);
  }
  // 10 bytes with chunk 4 go out as 4, 4 and 2, with a pause before the second and third.
  const size_t step = reply.chunk ? reply.chunk : reply.bytes.size();
  for (size_t off = 0; off < reply.bytes.size(); off += step) {
    if (off > 0 && reply.chunk_delay_ms) sleep_ms(reply.chunk_delay_ms);
    size_t n = std::min(step, reply.bytes.size() - off);
    if (!send_all(fd, reply.bytes.data() + off, n)) break;
  }
  if (reply.repeat_count > 0 && !reply.repeat.empty()) {
    // Whole copies batched into blocks of about 64 KiB per send.
    const size_t per_block = std::max<size_t>(1, 65536 / reply.repeat.size());
    std::string block;
    for (size_t i = 0; i < per_block; ++i) block += reply.repeat;
    // A 100-byte repeat gives 655 copies per block, so a count of 1000 is sent as 655 and then
    // 345.
    for (size_t left = reply.repeat_count; left > 0;) {
      const size_t copies = std::min(left, per_block);
      if (!send_all(fd, block.data(), copies * reply.repeat.size())) break;
      left -= copies;
    }
  }
  if (!reply.tail.empty()) send_all(fd, reply.tail.data(), reply.tail.size());
  if (reply.hold_ms) sleep_ms(reply.hold_ms);
  if (reply.reset) {
    // A zero linger time makes close() send RST rather than an orderly end.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  close(fd);
}

// The zeroed address asks for port 0, so the kernel picks one and getsockname reads it back. On
// failure port is left unchanged.
int loopback_listener(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

uint16_t unused_port() {
  uint16_t port = 0;
  int fd = loopback_listener(port);
  if (fd >= 0) close(fd);
  return port;
}

std::string request_line(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\x01" : "") + fields[i];
  return line + "\n";
}
