/*
 * Opens listening sockets, names the address a socket is bound to, and checks peers against the
 * networks allowed to connect, logging those it refuses.
 */
#include "net/net.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

int listen_socket(const Endpoint& at, const std::string& at_text, std::string& error) {
  int fd = ::socket(at.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot listen on " + at_text + ": " + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a restarted server bind again while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, at.sa(), at.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Built before close, which may change errno.
    error = "cannot listen on " + at_text + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string socket_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  return endpoint_text(reinterpret_cast<sockaddr*>(&addr));
}

bool peer_allowed(const std::vector<Network>& allow, const sockaddr* peer, const char* what) {
  // networks_allow is false for an empty list, so that case is tested first.
  if (allow.empty() || networks_allow(allow, peer)) return true;
  log_line(LogLevel::kWarning, "refused %sconnection from %s: outside every --allow network", what,
           endpoint_text(peer).c_str());
  return false;
}
