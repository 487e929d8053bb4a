// What hwrosterd's two listeners share, below both: numeric listen
// addresses and the --allow networks (pure functions over text and socket
// addresses), listening sockets and the peer check, the limits a listener
// keeps, and the monotonic clock their time-outs run on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A numeric IPv4 or IPv6 address and a port.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// "127.0.0.1:9876" or "[::1]:9876"; names are not resolved. On failure
// error says why.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string& error);

// The address and port written the way parse_endpoint reads them.
std::string endpoint_text(const sockaddr* sa);
// The address alone, an IPv4-mapped IPv6 address as IPv4 ("10.0.0.5",
// "2001:db8::7").
std::string address_text(const sockaddr* sa);

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool is_loopback(const sockaddr* sa);

// An IPv4 or IPv6 network; IPv4-mapped IPv6 peers match IPv4 networks.
struct Network {
  int family = AF_INET;         // AF_INET: the first 4 bytes count
  std::array<uint8_t, 16> bytes{};  // host bits cleared
  int prefix = 0;

  bool contains(const sockaddr* peer) const;
  bool operator==(const Network&) const = default;
};

// "10.0.0.0/8", "2001:db8::/32", or a single address ("127.0.0.1", "::1").
// Host bits below the prefix are ignored.
std::optional<Network> parse_network(std::string_view text, std::string& error);

// True when peer lies in at least one of the networks.
bool networks_allow(const std::vector<Network>& networks, const sockaddr* peer);

// A whole decimal number from lo to hi, digits only (at most nine).
bool parse_bounded(std::string_view text, int lo, int hi, int& out);

// text in single quotes, for the messages about an option's value.
std::string quoted(std::string_view text);

constexpr int kDefaultRequestTimeout = 10;   // seconds
constexpr int kDefaultMaxConnections = 1024;

// The limits and peers of one listener.
struct ListenerSettings {
  int request_timeout_ms = kDefaultRequestTimeout * 1000;
  int max_connections = kDefaultMaxConnections;
  std::vector<Network> allow;  // empty: every peer
};

// A non-blocking socket bound to at and listening; -1 with error naming the
// address on failure.
int listen_socket(const Endpoint& at, const std::string& at_text, std::string& error);
// The address a socket is bound to, with its real port.
std::string socket_address(int fd);

// Whether allow (empty: every peer) lets peer in; a refusal is logged with
// the peer's address, what naming the listener ("" or "http ").
bool peer_allowed(const std::vector<Network>& allow, const sockaddr* peer, const char* what);

// Milliseconds of the monotonic clock, for deadlines and time-outs.
inline int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Nanoseconds of the same clock, for the time a request takes.
inline int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
