// The event loop: one thread does every socket operation (accept, reads
// into per-connection buffers, time-outs, reply writes, close), so idle and
// slow connections never hold a worker. Complete request lines go to a
// handler; replies come back from any thread through post_reply().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/net.h"

// Names the connection a reply belongs to.
struct Ticket {
  int fd = -1;
  uint32_t generation = 0;
};

class Listener {
 public:
  // Handles one request line (without line feed and trailing carriage
  // return) from peer (its address). Returns true with reply set to answer
  // at once, or false when the reply will come through post_reply(ticket).
  using Handler = std::function<bool(std::string&& line, std::string_view peer, Ticket ticket,
                                     std::string& reply)>;

  // Binds and listens. On failure error says why, naming the address.
  static std::unique_ptr<Listener> open(const Endpoint& at, const std::string& at_text,
                                        const ListenerSettings& settings, std::string& error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address with its real port, e.g. "127.0.0.1:40123".
  std::string address() const;

  // Serves until a signal arrives on signal_fd (a signalfd); then stops
  // accepting, closes the connections whose request is not complete, writes
  // the replies of the requests in flight and returns.
  void run(const Handler& handler, int signal_fd);

  // Thread-safe.
  void post_reply(Ticket ticket, std::string&& reply);

 private:
  struct Conn;
  Listener(int listen_fd, int epoll_fd, int event_fd, const ListenerSettings& settings);

  void accept_all(int64_t now);
  void read_request(int fd, int64_t now);
  void dispatch(int fd);
  void start_reply(int fd, std::string&& reply, bool drain_after, int64_t now);
  void write_reply(int fd, int64_t now);
  void drain(int fd);
  void close_conn(int fd);
  void arm(int fd, uint32_t events);
  void take_replies(int64_t now);
  void sweep(int64_t now);
  void begin_stop(int signal_fd);
  void pause_accepting();
  void resume_accepting(int64_t now);
  int wait_ms(int64_t now) const;

  int listen_fd_, epoll_fd_, event_fd_;
  ListenerSettings settings_;
  const Handler* handler_ = nullptr;
  std::vector<Conn> conns_;  // by file descriptor
  std::unique_ptr<char[]> scratch_;
  int open_ = 0;
  bool accepting_ = false;
  bool stopping_ = false;
  int64_t accept_resume_at_ = 0;  // after running out of file descriptors
  int64_t next_sweep_ = 0;

  std::mutex replies_mu_;
  std::vector<std::pair<Ticket, std::string>> replies_;
  bool wake_pending_ = false;
};
