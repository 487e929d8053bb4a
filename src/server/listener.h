// The event loop: one thread does every socket operation (accept, reads
// into per-connection buffers, time-outs, reply writes, close), so idle and
// slow connections never hold a worker. With TLS, each step of a handshake
// (its key exchange and signatures are the costly part of a connection)
// runs on one of a few handshake threads: the socket never blocks, so a
// step ends at once when the client has sent nothing more, and the
// connection comes back to the loop to wait. Complete request lines go to a
// handler; replies come back from any thread through post_reply().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "net/net.h"
#include "server/server.h"
#include "server/verbs.h"

class TlsContext;
class TlsSession;

// Names the connection a reply belongs to.
struct Ticket {
  int fd = -1;
  uint32_t generation = 0;
};

// What the listener logs and counts of a request when its reply has gone
// out.
struct RequestNote {
  int verb = -1;  // a Verb, or -1 when the line names none
  Touched touched;
};

class Listener {
 public:
  // Handles one request line (without line feed and trailing carriage
  // return) from a client with that identity (its certificate's common
  // name; empty without client certificates) at peer (its address),
  // filling in note what is known of it. Returns true with reply set when
  // the request is refused without running (it failed its checks), or
  // false when the reply will come through post_reply(ticket).
  using Handler = std::function<bool(std::string&& line, const std::string& identity,
                                     std::string_view peer, Ticket ticket, std::string& reply,
                                     RequestNote& note)>;

  // Binds and listens; with tls (which must outlive the listener) every
  // connection speaks TLS, its handshake made in the event loop like any
  // other read or write. On failure error says why, naming the address.
  static std::unique_ptr<Listener> open(const Endpoint& at, const std::string& at_text,
                                        const LineSettings& settings, const TlsContext* tls,
                                        std::string& error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address with its real port, e.g. "127.0.0.1:40123".
  std::string address() const;

  // Serves until SIGTERM or SIGINT arrives on signal_fd (a signalfd); then
  // calls stopping (when given), stops accepting, closes the connections
  // whose request is not complete, writes the replies of the requests in
  // flight and returns. SIGHUP calls on_hangup, on this thread, and serves
  // on.
  void run(const Handler& handler, int signal_fd, const std::function<void()>& on_hangup,
           const std::function<void()>& stopping);

  // Thread-safe. note: what is known of the request now that it ran.
  void post_reply(Ticket ticket, std::string&& reply, const RequestNote& note);

 private:
  struct Conn;
  struct Posted {
    Ticket ticket;
    std::string reply;
    RequestNote note;
  };
  Listener(int listen_fd, int epoll_fd, int event_fd, const LineSettings& settings,
           const TlsContext* tls);

  void accept_all(int64_t now);
  // A step of a connection's handshake goes to the handshake threads; its
  // outcome comes back through the event descriptor.
  void handshake(int fd, int64_t now);
  void handshake_done(int fd, int outcome, int64_t now);
  void run_handshakes();
  void log_refusal(int fd, const std::string& why);
  // recv and send through the connection's TLS session, when it has one.
  // io_read: > 0 bytes read, 0 the peer ended, -1 wait (armed), -2 failed.
  ssize_t io_read(int fd, char* buffer, size_t size);
  ssize_t io_write(int fd, const char* data, size_t size);
  void read_request(int fd, int64_t now);
  void dispatch(int fd);
  void start_reply(int fd, std::string&& reply, Outcome outcome, bool drain_after, int64_t now);
  void write_reply(int fd, int64_t now);
  void note_request(int fd, Outcome outcome);
  bool timing() const { return settings_.log_writes || settings_.metrics != nullptr; }
  void drain(int fd);
  void close_conn(int fd);
  void arm(int fd, uint32_t events);
  void take_replies(int64_t now);
  void sweep(int64_t now);
  void on_signal(int signal_fd, const std::function<void()>& on_hangup,
                 const std::function<void()>& stopping);
  void begin_stop(int signo);
  void pause_accepting();
  void resume_accepting(int64_t now);
  int wait_ms(int64_t now) const;

  int listen_fd_, epoll_fd_, event_fd_;
  LineSettings settings_;
  const TlsContext* tls_;
  const Handler* handler_ = nullptr;
  std::vector<Conn> conns_;  // by file descriptor
  std::unique_ptr<char[]> scratch_;
  int open_ = 0;
  bool accepting_ = false;
  bool stopping_ = false;
  int64_t accept_resume_at_ = 0;  // after running out of file descriptors
  int64_t next_sweep_ = 0;
  long long handshakes_ = 0, resumed_ = 0;  // completed TLS handshakes

  std::mutex replies_mu_;
  std::vector<Posted> replies_;
  std::vector<std::pair<Ticket, int>> shaken_;  // handshake steps done, their outcome
  bool wake_pending_ = false;
  void wake_loop();

  // TLS: handshake steps waiting for a thread, and the threads.
  std::mutex shake_mu_;
  std::condition_variable shake_cv_;
  std::deque<std::pair<Ticket, TlsSession*>> shake_queue_;
  bool shake_stop_ = false;
  std::vector<std::thread> shakers_;
  int shaking_ = 0;  // connections whose step is on a handshake thread (loop only)
  int ready_handshakes_ = 0;  // handshake steps found ready in this round of the loop
};
