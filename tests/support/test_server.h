// A scripted inventory server on 127.0.0.1 with an ephemeral port, for
// end-to-end client tests. It records the exact bytes of every request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestServer {
 public:
  struct Reply {
    std::string bytes;      // sent after the request line has arrived
    size_t chunk = 0;       // send in pieces of this size (0: all at once)
    int chunk_delay_ms = 0; // pause between pieces
    bool reset = false;     // after the bytes, abort the connection (RST)
    bool read_request = true;  // false: reply without reading anything
    int hold_ms = 0;        // keep the connection open this long before closing
    // Send nothing at all: keep the connection until the client closes it
    // (or the server stops; at most 10 s).
    bool never_answer = false;
    // Large replies without holding them: after bytes, repeat is sent
    // repeat_count times, then tail (chunk does not apply to these).
    std::string repeat{};
    size_t repeat_count = 0;
    std::string tail{};
  };
  using Handler = std::function<Reply(const std::string& request)>;

  // Every connection gets "OK\nEND\n" until a script or handler is set.
  TestServer();
  ~TestServer();  // stops the server; waits at most a few seconds

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  // Replies for successive connections; once used up, the last one repeats.
  void script(std::vector<Reply> replies);
  // Computes each reply from the request bytes received.
  void handler(Handler h);

  // Bytes received on each connection so far, in connection order: up to
  // and including the first line feed, or all until the peer closed.
  std::vector<std::string> requests() const;
  int connections() const;

 private:
  void serve();
  void serve_one(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Reply> script_;
  size_t next_ = 0;
  Handler handler_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// A socket listening on 127.0.0.1 at a port the kernel picks, stored in
// port; -1 on failure.
int loopback_listener(uint16_t& port);

// A loopback port that nothing listens on (bound, then released).
uint16_t unused_port();

// The request line the server receives for these fields: joined by 0x01,
// then a line feed.
std::string request_line(const std::vector<std::string>& fields);
