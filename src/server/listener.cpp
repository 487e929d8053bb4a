#include "server/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "log/log.h"
#include "server/protocol.h"
#include "tls/tls.h"

namespace {

constexpr size_t kReadChunk = 65536;
constexpr int kSweepMs = 100;           // time-outs are checked this often
constexpr int kDrainMs = 1000;          // input discarded after an early answer
constexpr size_t kDrainBytes = 4 << 20; // at most this much of it
constexpr int kAcceptPauseMs = 100;     // after running out of descriptors
constexpr int kAcceptBatch = 256;
constexpr size_t kKeptBufferBytes = 65536;  // larger buffers are freed on close
// Threads for the steps of TLS handshakes: a full handshake's key exchange
// and signatures cost more CPU than the rest of a connection, and the loop
// alone would make them one after another. A step never waits (the socket
// does not block), so these threads never hold an idle connection.
constexpr unsigned kMaxHandshakeThreads = 8;

// clear() keeps the capacity for the next connection on this descriptor; swapping with an empty
// string gives a large block back.
void release_buffer(std::string& s) {
  if (s.capacity() > kKeptBufferBytes) std::string().swap(s);
  else s.clear();
}

// A peer's address, kept with its connection for the log.
union PeerAddress {
  sockaddr sa;
  sockaddr_in in;
  sockaddr_in6 in6;
};

// A reply the server made: ok or err by its status line.
Outcome outcome_of(std::string_view reply) {
  return reply.starts_with(kOkLine) ? Outcome::kOk : Outcome::kErr;
}

// "-" for an id a request does not have.
std::string id_text(int64_t id) { return id > 0 ? std::to_string(id) : "-"; }

}  // namespace

struct Listener::Conn {
  // kShaking: a handshake step is on a handshake thread, which owns the
  // session meanwhile; nothing else touches the connection until it is back.
  enum State : uint8_t { kFree, kHandshaking, kShaking, kReading, kWorking, kWriting, kDraining };
  State state = kFree;
  bool registered = false;   // in the epoll set (armed one-shot or not)
  bool drain_after = false;  // the peer may still be sending: drain before close
  bool ended = false;        // TLS: the end of the session is sent
  bool noting = false;       // a reply is going out whose request is not noted yet
  Outcome outcome = Outcome::kOk;  // of that reply
  uint32_t generation = 0;
  int64_t deadline = 0;      // of the current state; the handshake counts as reading
  size_t done = 0;           // reply bytes sent, or input bytes drained
  int64_t started_ns = 0;    // the request line was complete
  int64_t ready_ns = 0;      // its reply was ready
  RequestNote note;
  PeerAddress peer{};
  std::string in, out;
  std::unique_ptr<TlsSession> tls;
  std::string identity;      // the client certificate's common name
};

Listener::Listener(int listen_fd, int epoll_fd, int event_fd, const LineSettings& settings,
                   const TlsContext* tls)
    : listen_fd_(listen_fd),
      epoll_fd_(epoll_fd),
      event_fd_(event_fd),
      settings_(settings),
      tls_(tls),
      scratch_(new char[kReadChunk]) {}

// Owns all three descriptors; listen_fd_ is -1 when begin_stop() has already closed it.
Listener::~Listener() {
  for (size_t fd = 0; fd < conns_.size(); ++fd)
    if (conns_[fd].state != Conn::kFree) ::close(static_cast<int>(fd));
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(event_fd_);
}

std::unique_ptr<Listener> Listener::open(const Endpoint& at, const std::string& at_text,
                                         const LineSettings& settings, const TlsContext* tls,
                                         std::string& error) {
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
  return std::unique_ptr<Listener>(new Listener(fd, ep, ev, settings, tls));
}

std::string Listener::address() const { return socket_address(listen_fd_); }

void Listener::post_reply(Ticket ticket, std::string&& reply, const RequestNote& note) {
  {
    std::lock_guard<std::mutex> lock(replies_mu_);
    replies_.push_back(Posted{ticket, std::move(reply), note});
    if (wake_pending_) return;
    wake_pending_ = true;
  }
  wake_loop();
}

void Listener::wake_loop() {
  uint64_t one = 1;
  ssize_t n = ::write(event_fd_, &one, sizeof one);
  (void)n;  // the counter cannot overflow at one write per wake-up
}

void Listener::run_handshakes() {
  for (;;) {
    std::pair<Ticket, TlsSession*> step;
    {
      std::unique_lock<std::mutex> lock(shake_mu_);
      shake_cv_.wait(lock, [this] { return shake_stop_ || !shake_queue_.empty(); });
      if (shake_queue_.empty()) return;
      step = shake_queue_.front();
      shake_queue_.pop_front();
    }
    const int outcome = static_cast<int>(step.second->handshake());
    {
      std::lock_guard<std::mutex> lock(replies_mu_);
      shaken_.emplace_back(step.first, outcome);
      if (wake_pending_) continue;
      wake_pending_ = true;
    }
    wake_loop();
  }
}

void Listener::run(const Handler& handler, int signal_fd, const std::function<void()>& on_hangup,
                   const std::function<void()>& stopping) {
  handler_ = &handler;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = signal_fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd, &ev);
  ev.data.fd = event_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
  resume_accepting(monotonic_ms());
  if (tls_ != nullptr) {
    const unsigned n = std::max(1u, std::min(kMaxHandshakeThreads, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) shakers_.emplace_back([this] { run_handshakes(); });
  }

  epoll_event events[256];
  while (!(stopping_ && open_ == 0)) {
    int n = epoll_wait(epoll_fd_, events, 256, wait_ms(monotonic_ms()));
    if (n < 0 && errno != EINTR) {
      log_line(LogLevel::kError, "epoll_wait: %s", std::strerror(errno));
      break;
    }
    int64_t now = monotonic_ms();
    ready_handshakes_ = 0;
    for (int i = 0; i < n; ++i) {
      const auto fd = static_cast<size_t>(events[i].data.fd);
      if (fd < conns_.size() && conns_[fd].state == Conn::kHandshaking) ++ready_handshakes_;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd_ && listen_fd_ >= 0) {
        accept_all(now);
      } else if (fd == event_fd_) {
        take_replies(now);
      } else if (fd == signal_fd) {
        on_signal(signal_fd, on_hangup, stopping);
      } else if (static_cast<size_t>(fd) < conns_.size()) {
        // The state decides what an event means; a stale one for a
        // descriptor already reused does no harm.
        switch (conns_[static_cast<size_t>(fd)].state) {
          case Conn::kHandshaking: handshake(fd, now); break;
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
  {
    std::lock_guard<std::mutex> lock(shake_mu_);
    shake_stop_ = true;
  }
  shake_cv_.notify_all();
  for (std::thread& t : shakers_) t.join();
  shakers_.clear();
  if (tls_ != nullptr)
    log_line(LogLevel::kInfo, "TLS: %lld handshakes, %lld of them resumed sessions", handshakes_,
             resumed_);
}

// Milliseconds until the next timed task, or -1 to sleep until an event. With connections open,
// next_sweep_ at 1100 and now at 1040 it gives 60. A server at its connection limit needs no timer
// to resume accepting, since a slot is freed only inside the loop, which then resumes by itself.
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
        log_line(LogLevel::kWarning, "accept: %s; pausing for %d ms", std::strerror(errno),
                 kAcceptPauseMs);
        accept_resume_at_ = now + kAcceptPauseMs;
        pause_accepting();
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or nothing this loop can do about it
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
    if (!peer_allowed(settings_.allow, sa, "")) {
      // Counted first: a peer that sees the close finds it counted.
      if (settings_.metrics) settings_.metrics->line.refused.add();
      ::close(fd);
      continue;
    }
    if (settings_.metrics) {
      settings_.metrics->line.accepted.add();
      settings_.metrics->line.open.add(1);
    }
    if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 64);
    Conn& c = conns_[static_cast<size_t>(fd)];
    c.state = Conn::kReading;
    c.registered = false;
    c.drain_after = false;
    c.ended = false;
    c.noting = false;
    c.note = RequestNote();
    std::memcpy(&c.peer, &peer, std::min<size_t>(len, sizeof c.peer));
    ++c.generation;
    c.deadline = now + settings_.request_timeout_ms;
    if (++open_ == 1) next_sweep_ = now + kSweepMs;
    if (open_ >= settings_.max_connections) pause_accepting();
    if (tls_ != nullptr) {
      ++ready_handshakes_;
      // The handshake, the ticket, the reply and the end of the session are
      // small writes in a row: held back until the client acknowledges the
      // one before (which it delays), each would wait tens of milliseconds.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string error;
      c.tls = TlsSession::start(*tls_, fd, error);
      if (!c.tls) {
        log_refusal(fd, "cannot start TLS: " + error);
        close_conn(fd);
        continue;
      }
      c.state = Conn::kHandshaking;
      handshake(fd, now);
      continue;
    }
    // The request has often arrived with the connection: read it now and
    // spare the event loop a round.
    read_request(fd, now);
  }
}

void Listener::handshake(int fd, int64_t now) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  if (shaking_ == 0 && ready_handshakes_ <= 1) {
    // No other handshake is under way or ready: the step is made here,
    // sparing a lone client (a discover run, one connection after another)
    // the hand-overs; under load the threads take them side by side.
    handshake_done(fd, static_cast<int>(c.tls->handshake()), now);
    return;
  }
  ++shaking_;
  c.state = Conn::kShaking;
  {
    std::lock_guard<std::mutex> lock(shake_mu_);
    shake_queue_.emplace_back(Ticket{fd, c.generation}, c.tls.get());
  }
  shake_cv_.notify_one();
}

void Listener::handshake_done(int fd, int outcome, int64_t now) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  if (c.state == Conn::kShaking) --shaking_;
  c.state = Conn::kHandshaking;
  if (stopping_) {
    close_conn(fd);
    return;
  }
  switch (static_cast<TlsSession::Io>(outcome)) {
    case TlsSession::Io::kDone:
      ++handshakes_;
      if (c.tls->resumed()) ++resumed_;
      c.identity = c.tls->identity();
      c.state = Conn::kReading;
      read_request(fd, now);
      return;
    case TlsSession::Io::kWantRead: arm(fd, EPOLLIN); return;
    case TlsSession::Io::kWantWrite: arm(fd, EPOLLOUT); return;
    default:
      log_refusal(fd, "TLS handshake failed: " + c.tls->error());
      // Closing now could reset the connection before the client reads
      // the alert that says why: drain a while first, as after an early
      // answer.
      ::shutdown(fd, SHUT_WR);
      c.state = Conn::kDraining;
      c.done = 0;
      c.deadline = now + kDrainMs;
      drain(fd);
      return;
  }
}

// A connection that fails TLS is logged with its peer; nothing of it is
// read.
void Listener::log_refusal(int fd, const std::string& why) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const std::string who = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0
                              ? endpoint_text(reinterpret_cast<const sockaddr*>(&peer))
                              : "a peer gone";
  log_line(LogLevel::kWarning, "refused connection from %s: %s", who.c_str(), why.c_str());
}

ssize_t Listener::io_read(int fd, char* buffer, size_t size) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  if (c.tls) {
    size_t got = 0;
    switch (c.tls->recv(buffer, size, got)) {
      case TlsSession::Io::kDone: return static_cast<ssize_t>(got);
      case TlsSession::Io::kClosed: return 0;
      case TlsSession::Io::kWantRead: arm(fd, EPOLLIN); return -1;
      case TlsSession::Io::kWantWrite: arm(fd, EPOLLOUT); return -1;
      default: return -2;
    }
  }
  while (true) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      arm(fd, EPOLLIN);
      return -1;
    }
    return -2;
  }
}

ssize_t Listener::io_write(int fd, const char* data, size_t size) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  if (c.tls) {
    size_t sent = 0;
    switch (c.tls->send(data, size, sent)) {
      case TlsSession::Io::kDone: return static_cast<ssize_t>(sent);
      case TlsSession::Io::kWantRead: arm(fd, EPOLLIN); return -1;
      case TlsSession::Io::kWantWrite: arm(fd, EPOLLOUT); return -1;
      default: return -2;
    }
  }
  while (true) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      arm(fd, EPOLLOUT);
      return -1;
    }
    return -2;
  }
}

void Listener::read_request(int fd, int64_t now) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  while (true) {
    size_t room = kMaxRequestBytes + 1 - c.in.size();
    ssize_t n = io_read(fd, scratch_.get(), room < kReadChunk ? room : kReadChunk);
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
    // Closed before the end of the line (nothing to do, nothing to say),
    // or failed; -1: waiting, armed.
    if (n != -1) close_conn(fd);
    return;
  }
  release_buffer(c.in);
  if (timing()) c.started_ns = monotonic_ns();
  start_reply(fd,
              err_reply("request too long (limit " + std::to_string(kMaxRequestBytes) + " bytes)"),
              Outcome::kRefused, true, now);
}

void Listener::dispatch(int fd) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  c.state = Conn::kWorking;
  if (!c.in.empty() && c.in.back() == '\r') c.in.pop_back();
  std::string line = std::move(c.in);
  c.in = std::string();
  std::string reply;
  if (timing()) c.started_ns = monotonic_ns();
  if ((*handler_)(std::move(line), c.identity, address_text(&c.peer.sa),
                  Ticket{fd, c.generation}, reply, c.note))
    start_reply(fd, std::move(reply), Outcome::kRefused, false, monotonic_ms());
}

void Listener::start_reply(int fd, std::string&& reply, Outcome outcome, bool drain_after,
                           int64_t now) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  if (timing()) c.ready_ns = monotonic_ns();
  c.noting = true;
  c.outcome = outcome;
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
    ssize_t n = io_write(fd, c.out.data() + c.done, c.out.size() - c.done);
    if (n > 0) {
      c.done += static_cast<size_t>(n);
      continue;
    }
    if (n != -1) {
      note_request(fd, c.outcome);  // answered; the peer went away meanwhile
      close_conn(fd);
    }
    return;  // -1: waiting, armed
  }
  note_request(fd, c.outcome);
  if (c.tls && !c.ended) {
    // The client reads to the end of the session: say it has ended.
    switch (c.tls->bye()) {
      case TlsSession::Io::kWantRead: arm(fd, EPOLLIN); return;
      case TlsSession::Io::kWantWrite: arm(fd, EPOLLOUT); return;
      default: c.ended = true; break;
    }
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

// Bounded twice: by kDrainBytes here, and by the deadline that sweep() checks, so a peer that
// keeps sending cannot hold the slot.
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

void Listener::note_request(int fd, Outcome outcome) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  if (!c.noting) return;
  c.noting = false;
  const RequestNote& note = c.note;
  const int64_t took_ns = c.ready_ns - c.started_ns;
  if (settings_.metrics) settings_.metrics->requests.record(note.verb, outcome, took_ns);
  if (!settings_.log_writes || note.verb < 0 || !writes(static_cast<Verb>(note.verb))) return;
  const std::string_view verb = verb_name(static_cast<Verb>(note.verb));
  log_line(LogLevel::kInfo, "write verb=%.*s server=%s part=%s outcome=%s time_ms=%.2f peer=%s",
           static_cast<int>(verb.size()), verb.data(), id_text(note.touched.server).c_str(),
           id_text(note.touched.part).c_str(), kOutcomeNames[static_cast<size_t>(outcome)].data(),
           static_cast<double>(took_ns) / 1e6, endpoint_text(&c.peer.sa).c_str());
}

void Listener::close_conn(int fd) {
  Conn& c = conns_[static_cast<size_t>(fd)];
  if (settings_.metrics) settings_.metrics->line.open.add(-1);
  c.tls.reset();
  c.identity.clear();
  ::close(fd);
  c.state = Conn::kFree;
  release_buffer(c.in);
  release_buffer(c.out);
  --open_;
}

// One-shot: after an event the descriptor stays silent until armed again, so input arriving during
// kWorking does not wake the loop. ADD fails on a descriptor already in the set and MOD on one
// that is not, hence the registered flag.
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
  std::vector<Posted> replies;
  std::vector<std::pair<Ticket, int>> shaken;
  {
    std::lock_guard<std::mutex> lock(replies_mu_);
    replies.swap(replies_);
    shaken.swap(shaken_);
    wake_pending_ = false;
  }
  for (const auto& [ticket, outcome] : shaken) {
    auto fd = static_cast<size_t>(ticket.fd);
    // A connection on a handshake thread is closed by nothing else.
    if (fd < conns_.size() && conns_[fd].generation == ticket.generation &&
        conns_[fd].state == Conn::kShaking)
      handshake_done(ticket.fd, outcome, now);
  }
  for (Posted& p : replies) {
    auto fd = static_cast<size_t>(p.ticket.fd);
    if (fd < conns_.size() && conns_[fd].generation == p.ticket.generation &&
        conns_[fd].state == Conn::kWorking) {
      conns_[fd].note = p.note;
      const Outcome outcome = outcome_of(p.reply);
      start_reply(p.ticket.fd, std::move(p.reply), outcome, false, now);
    }
  }
}

void Listener::sweep(int64_t now) {
  next_sweep_ = now + kSweepMs;
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn& c = conns_[i];
    if (c.state == Conn::kFree || c.state == Conn::kWorking || c.state == Conn::kShaking ||
        now < c.deadline)
      continue;
    int fd = static_cast<int>(i);
    // A drain that is over is no time-out: the reply went out before it.
    if (settings_.metrics && c.state != Conn::kDraining) settings_.metrics->line.timed_out.add();
    if (c.state == Conn::kHandshaking) {
      log_refusal(fd, "no TLS handshake within " +
                          std::to_string(settings_.request_timeout_ms / 1000) + " s");
      close_conn(fd);
    } else if (c.state == Conn::kReading) {
      release_buffer(c.in);
      if (timing()) c.started_ns = monotonic_ns();
      start_reply(fd, err_reply("request timed out"), Outcome::kTimedOut, true, now);
    } else {
      note_request(fd, Outcome::kTimedOut);  // a reply not taken in time
      close_conn(fd);  // or the drain is over
    }
  }
}

void Listener::on_signal(int signal_fd, const std::function<void()>& on_hangup,
                         const std::function<void()>& stopping) {
  signalfd_siginfo info{};
  ssize_t n = ::read(signal_fd, &info, sizeof info);
  const int signo = n == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
  if (signo == SIGHUP) {
    if (on_hangup) on_hangup();
    return;
  }
  if (!stopping_ && stopping) stopping();
  begin_stop(signo);
}

void Listener::begin_stop(int signo) {
  if (stopping_) return;
  log_line(LogLevel::kInfo, "stopping on %s: answering the requests in flight",
           signo != 0 ? strsignal(signo) : "a signal");
  stopping_ = true;
  pause_accepting();
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn::State s = conns_[i].state;
    if (s == Conn::kHandshaking || s == Conn::kReading || s == Conn::kDraining)
      close_conn(static_cast<int>(i));
  }
}

void Listener::pause_accepting() {
  if (!accepting_) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  accepting_ = false;
}

void Listener::resume_accepting(int64_t now) {
  // Callers need not check anything first: the call does nothing while stopping, at the connection
  // limit or before a pause is over.
  if (accepting_ || stopping_ || open_ >= settings_.max_connections || now < accept_resume_at_)
    return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  accepting_ = true;
}
