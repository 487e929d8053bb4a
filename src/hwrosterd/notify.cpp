/*
 * Turns the text of $NOTIFY_SOCKET into a socket address and sends one state string there as a
 * single datagram, on a socket opened and closed within the call.
 */
#include "hwrosterd/notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

bool notify_address(std::string_view text, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  const bool abstract = !text.empty() && text[0] == '@';
  // A lone "/" or "@" is refused too, as it names no socket.
  if (text.size() < 2 || (!abstract && text[0] != '/')) return false;
  // A path keeps room for its terminating NUL; an abstract name has none,
  // its leading NUL taking the place of '@'.
  if (text.size() > sizeof addr.sun_path - (abstract ? 0 : 1)) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  if (abstract) addr.sun_path[0] = '\0';
  // The length covers the family field, the name and, for a path, its NUL. With a two-byte family,
  // "/run/n" gives 2 + 6 + 1 = 9 and "@ab" gives 2 + 3 = 5.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return true;
}

void notify_service(std::string_view state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return;
  const auto said = [&](const char* why) {
    log_line(LogLevel::kWarning, "cannot tell the service manager %.*s at NOTIFY_SOCKET %s: %s",
             static_cast<int>(state.size()), state.data(), target, why);
  };
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!notify_address(target, addr, len)) {
    said("not an absolute path or an @ abstract name");
    return;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    said(std::strerror(errno));
    return;
  }
  if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               len) < 0)
    said(std::strerror(errno));
  ::close(fd);
}
