// The null server of the server benchmarks: the transport floor of one
// request per connection. It accepts, reads up to the first line feed,
// answers "OK\nEND\n" and closes, with nothing else in the way.
//   bench_null_server PORT_FILE
// One thread runs an edge-triggered epoll loop over a listening socket on a
// free loopback port. Like hwrosterd's event loop it reads a new connection
// at once (the request usually arrives with it) and waits in epoll only when
// it has not. The port is written to PORT_FILE once it listens. Runs until
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kReply[] = "OK\nEND\n";

// A listening socket on a free loopback port; -1 when it failed.
int listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Reads what has arrived; true once the line feed was seen (then answers
// and closes), false while more must come (or the connection is gone).
bool serve(int fd, char* buf, size_t size) {
  while (true) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) {
      if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
        ssize_t w = ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        (void)w;  // a peer that left gets nothing
        ::close(fd);
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ::close(fd);  // closed before the line feed, or failed
    return true;
  }
}

void loop(int listen_fd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  std::vector<char> buf(65536);
  epoll_event events[256];
  while (true) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd != listen_fd) {
        serve(fd, buf.data(), buf.size());  // close() takes it out of the set
        continue;
      }
      while (true) {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        if (!serve(c, buf.data(), buf.size())) {
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLET;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT_FILE\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int fd = listen_loopback();
  if (fd < 0) {
    std::perror("listen");
    return 1;
  }
  const uint16_t port = port_of(fd);
  std::thread(loop, fd).detach();
  const std::string port_file = argv[1];
  {
    std::ofstream(port_file + ".tmp", std::ios::trunc) << port << "\n";
  }
  if (std::rename((port_file + ".tmp").c_str(), port_file.c_str()) != 0) return 1;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
