/*
 * Turns the text of listen addresses and networks into binary form and socket addresses back into
 * text, and decides whether a peer lies in a network. For matching, peers go through peer_bytes,
 * which brings IPv4-mapped IPv6 down to IPv4; parse_network does the same to mapped networks, so
 * that both sides are compared in one form. The endpoint and network parsers return nullopt and
 * set error on bad input.
 */
#include "net/net.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// At most five digits, so that "000080" is refused.
bool parse_port(std::string_view text, uint16_t& port) {
  int value = 0;
  if (text.size() > 5 || !parse_bounded(text, 0, 65535, value)) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The peer's address as a family and 16 bytes; IPv4-mapped IPv6 addresses
// become IPv4.
bool peer_bytes(const sockaddr* sa, int& family, std::array<uint8_t, 16>& bytes) {
  bytes.fill(0);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    family = AF_INET;
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (std::memcmp(&in6->sin6_addr, kMappedPrefix, 12) == 0) {
      family = AF_INET;
      std::memcpy(bytes.data(), reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, 4);
    } else {
      family = AF_INET6;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    }
    return true;
  }
  return false;
}

// Compares the whole bytes of the prefix first, then the bits left over. For prefix 20 that is two
// bytes and the top four bits of the third, under mask 0xf0. Prefix 0 compares nothing and matches
// every address.
bool prefix_matches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                    int prefix) {
  int full = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = prefix % 8;
  // Also keeps prefix 128 from reading byte 16, one past the end.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[static_cast<size_t>(full)] & mask) == (b[static_cast<size_t>(full)] & mask);
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text, std::string& error) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    // For [::1]:9876 close is 4: the host is the 3 characters from 1, the port starts at 6.
    size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      error = quoted(text) + " is not ADDR:PORT (an IPv6 address is written [::1]:9876)";
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon, so that a bare ::1:9876 leaves a colon in the host and gets the message
    // about brackets.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = quoted(text) + " is not ADDR:PORT (for example 127.0.0.1:9876)";
      return std::nullopt;
    }
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      error = quoted(text) + ": write an IPv6 address in brackets, e.g. [::1]:9876";
      return std::nullopt;
    }
  }
  uint16_t port = 0;
  // Port 0 is accepted: bind then picks a free port, which socket_address reports.
  if (!parse_port(port_text, port)) {
    error = quoted(text) + ": the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  Endpoint ep;
  if (v6) {
    // sockaddr_storage is large and aligned enough for either family, and Endpoint zeroes it, so
    // the fields not set here stay 0.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
      error = quoted(text) + ": " + quoted(host) + " is not a numeric IPv6 address";
      return std::nullopt;
    }
    ep.len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ep.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // An empty host, as in :9876, fails here too; every IPv4 interface has to be written 0.0.0.0.
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
      error = quoted(text) + ": " + quoted(host) +
              " is not a numeric IPv4 address (names are not resolved)";
      return std::nullopt;
    }
    ep.len = sizeof(sockaddr_in);
  }
  return ep;
}

// Reads the address as it stands: a mapped peer stays IPv6 in brackets here, while address_text
// shows it as IPv4.
std::string endpoint_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    std::string out(buf);
    out += ':';
    out += std::to_string(ntohs(in->sin_port));
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string out = "[";
    out += buf;
    out += "]:";
    out += std::to_string(ntohs(in6->sin6_port));
    return out;
  }
  return "(unknown address family)";
}

std::string address_text(const sockaddr* sa) {
  int family = 0;
  std::array<uint8_t, 16> bytes;
  if (!peer_bytes(sa, family, bytes)) return "(unknown address family)";
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_loopback(const sockaddr* sa) {
  int family = 0;
  std::array<uint8_t, 16> bytes;
  if (!peer_bytes(sa, family, bytes)) return false;
  if (family == AF_INET) return bytes[0] == 127;
  static const std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

bool Network::contains(const sockaddr* peer) const {
  int peer_family = 0;
  std::array<uint8_t, 16> peer_addr;
  if (!peer_bytes(peer, peer_family, peer_addr)) return false;
  return peer_family == family && prefix_matches(peer_addr, bytes, prefix);
}

std::optional<Network> parse_network(std::string_view text, std::string& error) {
  size_t slash = text.find('/');
  std::string host(text.substr(0, slash));
  Network net;
  int max_prefix = 32;
  if (inet_pton(AF_INET, host.c_str(), net.bytes.data()) == 1) {
    net.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), net.bytes.data()) == 1) {
    net.family = AF_INET6;
    max_prefix = 128;
  } else {
    error = quoted(text) + " is not a network (for example 10.0.0.0/8, 2001:db8::/32 or "
            "127.0.0.1; names are not resolved)";
    return std::nullopt;
  }
  net.prefix = max_prefix;
  if (slash != std::string_view::npos &&
      !parse_bounded(text.substr(slash + 1), 0, max_prefix, net.prefix)) {
    error = quoted(text) + ": the prefix length must be a number from 0 to " +
            std::to_string(max_prefix);
    return std::nullopt;
  }
  // An IPv4-mapped network is the IPv4 network: mapped peers are compared as
  // IPv4 addresses.
  if (net.family == AF_INET6 && net.prefix >= 96 &&
      std::memcmp(net.bytes.data(), kMappedPrefix, 12) == 0) {
    std::memmove(net.bytes.data(), net.bytes.data() + 12, 4);
    std::memset(net.bytes.data() + 4, 0, 12);
    net.family = AF_INET;
    net.prefix -= 96;
  }
  for (int bit = net.prefix; bit < 128; ++bit)
    net.bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return net;
}

// An empty list allows nobody here; peer_allowed gives it the meaning of every peer before
// calling.
bool networks_allow(const std::vector<Network>& networks, const sockaddr* peer) {
  for (const Network& n : networks)
    if (n.contains(peer)) return true;
  return false;
}

// Refuses signs, blanks and empty text. Nine digits reach at most 999999999, which fits an int, so
// the sum cannot overflow. out is written only on success.
bool parse_bounded(std::string_view text, int lo, int hi, int& out) {
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}
