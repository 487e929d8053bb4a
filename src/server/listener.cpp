#include "server/listener.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/protocol.h"

namespace {

constexpr size_t kReadChunk = 65536;
constexpr int kSweepMs = 100;           // time-outs are checked this often
constexpr int kDrainMs = 1000;          // input discarded after an early answer
constexpr size_t kDrainBytes = 4 << 20; // at most this much of it
constexpr int kAcceptPauseMs = 100;     // after running out of descriptors
constexpr int kAcceptBatch = 256;
constexpr size_t kKeptBufferBytes = 65536;  // larger buffers are freed on close

void release_buffer(std::string& s) {
  if (s.capacity() > kKeptBufferBytes) std::string().swap(s);
  else s.clear();
}

}  // namespace

struct Listener::Conn {
  enum State : uint8_t { kFree, kReading, kWorking, kWriting, kDraining };
  State state = kFree;
  bool registered = false;   // in the epoll set (armed one-shot or not)
  bool drain_after = false;  // the peer may still be sending: drain before close
  uint32_t generation = 0;
  int64_t deadline = 0;      // of the current state
  size_t done = 0;           // reply bytes sent, or input bytes drained
  std::string in, out;
  std::string peer;          // the client's address
};

Listener::Listener(int listen_fd, int epoll_fd, int event_fd, const ListenerSettings& settings)
    : listen_fd_(listen_fd),
      epoll_fd_(epoll_fd),
      event_fd_(event_fd),
      settings_(settings),
      scratch_(new char[kReadChunk]) {}

Listener::~Listener() {
  for (size_t fd = 0; fd < conns_.size(); ++fd)
    if (conns_[fd].state != Conn::kFree) ::close(static_cast<int>(fd));
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(event_fd_);
}

std::unique_ptr<Listener> Listener::open(const Endpoint& at, const std::string& at_text,
                                         const ListenerSettings& settings, std::string& error) {
  int fd = listen_socket(at, at_text, error);
  if (fd < 0) return nullptr;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep < 0 || ev < 0) {
    error = std::string("cannot start the event loop: ") + std::strerror(errno);
    if (ep >= 0) ::close(ep);
    if (ev >= 0) ::close(ev);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Listener>(new Listener(fd, ep, ev, settings));
}

std::string Listener::address() const { return socket_address(listen_fd_); }

void Listener::post_reply(Ticket ticket, std::string&& reply) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(replies_mu_);
    replies_.emplace_back(ticket, std::move(reply));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t n = ::write(event_fd_, &one, sizeof one);
    (void)n;  // the counter cannot overflow at one write per wake-up
  }
}

void Listener::run(const Handler& handler, int signal_fd) {
  handler_ = &handler;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = signal_fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd, &ev);
  ev.data.fd = event_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
  resume_accepting(monotonic_ms());

  epoll_event events[256];
  while (!(stopping_ && open_ == 0)) {
    int n = epoll_wait(epoll_fd_, events, 256, wait_ms(monotonic_ms()));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "epoll_wait: %s\n", std::strerror(errno));
      break;
    }
    int64_t now = monotonic_ms();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd_ && listen_fd_ >= 0) {
        accept_all(now);
      } else if (fd == event_fd_) {
        take_replies(now);
      } else if (fd == signal_fd) {
        begin_stop(signal_fd);
      } else if (static_cast<size_t>(fd) < conns_.size()) {
        // The state decides what an event means; a stale one for a
        // descriptor already reused does no harm.
        switch (conns_[static_cast<size_t>(fd)].state) {
          case Conn::kReading: read_request(fd, now); break;
          case Conn::kWriting: write_reply(fd, now); break;
          case Conn::kDraining: drain(fd); break;
          default: break;
        }
      }
    }
    if (now >= next_sweep_) sweep(now);
    if (!accepting_) resume_accepting(now);
  }
  handler_ = nullptr;
}

int Listener::wait_ms(int64_t now) const {
  int64_t until = -1;
  if (open_ > 0) until = next_sweep_;
  if (!accepting_ && !stopping_ && open_ < settings_.max_connections &&
      (until < 0 || accept_resume_at_ < until))
    until = accept_resume_at_;
  if (until < 0) return -1;
  return until <= now ? 0 : static_cast<int>(until - now);
}

void Listener::accept_all(int64_t now) {
  for (int i = 0; i < kAcceptBatch && accepting_; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::fprintf(stderr, "accept: %s; pausing for %d ms\n", std::strerror(errno),
                     kAcceptPauseMs);
        accept_resume_at_ = now + kAcceptPauseMs;
        pause_accepting();
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or nothing this loop can do about it
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
    if (!peer_allowed(settings_.allow, sa, "")) {
      ::close(fd);
      continue;
    }
    if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 64);
    Conn& c = conns_[static_cast<size_t>(fd)];
    c.state = Conn::kReading;
    c.registered = false;
    c.drain_after = false;
    ++c.generation;
    c.deadline = now + settings_.request_timeout_ms;
    c.peer = address_text(sa);
    if (++open_ == 1) next_sweep_ = now + kSweepMs;
    if (open_ >= settings_.max_connections) pause_accepting();
    // The request has often arrived with the connection: read it now and
    // spare the event loop a round.
    read_request(fd, now);
  }
}

void Listener::read_request(int fd, int64_t now) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  while (true) {
    size_t room = kMaxRequestBytes + 1 - c.in.size();
    ssize_t n = ::recv(fd, scratch_.get(), room < kReadChunk ? room : kReadChunk, 0);
    if (n > 0) {
      const char* data = scratch_.get();
      auto got = static_cast<size_t>(n);
      const void* lf = std::memchr(data, '\n', got);
      if (lf != nullptr) {
        size_t before = static_cast<size_t>(static_cast<const char*>(lf) - data);
        if (c.in.size() + before > kMaxRequestBytes) break;
        c.in.append(data, before);
        dispatch(fd);
        return;
      }
      c.in.append(data, got);
      if (c.in.size() > kMaxRequestBytes) break;
      continue;
    }
    if (n == 0) {
      // Closed before the end of the line: nothing to do, nothing to say.
      close_conn(fd);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      arm(fd, EPOLLIN);
      return;
    }
    close_conn(fd);
    return;
  }
  release_buffer(c.in);
  start_reply(fd,
              err_reply("request too long (limit " + std::to_string(kMaxRequestBytes) + " bytes)"),
              true, now);
}

void Listener::dispatch(int fd) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  c.state = Conn::kWorking;
  if (!c.in.empty() && c.in.back() == '\r') c.in.pop_back();
  std::string line = std::move(c.in);
  c.in = std::string();
  std::string reply;
  if ((*handler_)(std::move(line), c.peer, Ticket{fd, c.generation}, reply))
    start_reply(fd, std::move(reply), false, monotonic_ms());
}

void Listener::start_reply(int fd, std::string&& reply, bool drain_after, int64_t now) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  c.state = Conn::kWriting;
  c.out = std::move(reply);
  c.done = 0;
  c.drain_after = drain_after;
  c.deadline = now + settings_.request_timeout_ms;
  write_reply(fd, now);
}

void Listener::write_reply(int fd, int64_t now) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  while (c.done < c.out.size()) {
    ssize_t n = ::send(fd, c.out.data() + c.done, c.out.size() - c.done, MSG_NOSIGNAL);
    if (n > 0) {
      c.done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(fd, EPOLLOUT);
      return;
    }
    close_conn(fd);
    return;
  }
  if (!c.drain_after) {
    close_conn(fd);
    return;
  }
  // Closing with unread input would reset the connection and could destroy
  // the reply before the peer reads it: end our side, discard what still
  // comes for a short while, then close.
  ::shutdown(fd, SHUT_WR);
  release_buffer(c.out);
  c.state = Conn::kDraining;
  c.done = 0;
  c.deadline = now + kDrainMs;
  drain(fd);
}

void Listener::drain(int fd) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  while (c.done < kDrainBytes) {
    ssize_t n = ::recv(fd, scratch_.get(), kReadChunk, 0);
    if (n > 0) {
      c.done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(fd, EPOLLIN);
      return;
    }
    break;  // the peer closed, or the connection failed
  }
  close_conn(fd);
}

void Listener::close_conn(int fd) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  ::close(fd);
  c.state = Conn::kFree;
  release_buffer(c.in);
  release_buffer(c.out);
  --open_;
}

void Listener::arm(int fd, uint32_t events) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.fd = fd;
  epoll_ctl(epoll_fd_, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  c.registered = true;
}

void Listener::take_replies(int64_t now) {
  uint64_t count = 0;
  ssize_t n = ::read(event_fd_, &count, sizeof count);
  (void)n;  // EAGAIN: a wake-up already consumed; the queue decides
  std::vector<std::pair<Ticket, std::string>> replies;
  {
    std::lock_guard<std::mutex> lock(replies_mu_);
    replies.swap(replies_);
    wake_pending_ = false;
  }
  for (auto& [ticket, reply] : replies) {
    auto fd = static_cast<size_t>(ticket.fd);
    if (fd < conns_.size() && conns_[fd].generation == ticket.generation &&
        conns_[fd].state == Conn::kWorking)
      start_reply(ticket.fd, std::move(reply), false, now);
  }
}

void Listener::sweep(int64_t now) {
  next_sweep_ = now + kSweepMs;
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn& c = conns_[i];
    if (c.state == Conn::kFree || c.state == Conn::kWorking || now < c.deadline) continue;
    int fd = static_cast<int>(i);
    if (c.state == Conn::kReading) {
      release_buffer(c.in);
      start_reply(fd, err_reply("request timed out"), true, now);
    } else {
      close_conn(fd);  // a reply not taken in time, or the drain is over
    }
  }
}

void Listener::begin_stop(int signal_fd) {
  signalfd_siginfo info{};
  ssize_t n = ::read(signal_fd, &info, sizeof info);
  if (stopping_) return;
  std::fprintf(stderr, "stopping on %s: answering the requests in flight\n",
               n == sizeof info ? strsignal(static_cast<int>(info.ssi_signo)) : "a signal");
  stopping_ = true;
  pause_accepting();
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn::State s = conns_[i].state;
    if (s == Conn::kReading || s == Conn::kDraining) close_conn(static_cast<int>(i));
  }
}

void Listener::pause_accepting() {
  if (!accepting_) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  accepting_ = false;
}

void Listener::resume_accepting(int64_t now) {
  if (accepting_ || stopping_ || open_ >= settings_.max_connections || now < accept_resume_at_)
    return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  accepting_ = true;
}
