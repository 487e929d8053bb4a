// Telling the service manager how the server is doing: the readiness
// protocol's datagram ("READY=1", "STOPPING=1") to the AF_UNIX socket that
// $NOTIFY_SOCKET names, a path or, after '@', an abstract name. Private to
// the hwrosterd module.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

// The socket address that text names; false when it names none: empty,
// neither an absolute path nor '@' and a name, or too long.
bool notify_address(std::string_view text, sockaddr_un& addr, socklen_t& len);

// Sends state when $NOTIFY_SOCKET is set (nothing otherwise); a failure is
// logged as a warning and changes nothing else.
void notify_service(std::string_view state);
