// hwrosterd's command line: flags to settings, numeric listen addresses and
// the --allow networks. Pure functions over text and socket addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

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

constexpr int kDefaultRequestTimeout = 10;   // seconds
constexpr int kDefaultMaxConnections = 1024;
constexpr int kMaxRequestTimeout = 86400;
constexpr int kMaxMaxConnections = 1000000;
constexpr int kDefaultDbConnections = 16;
constexpr int kMaxDbConnections = 1000;

struct Settings {
  std::string db = "hwroster.db";
  Endpoint listen;                 // 127.0.0.1:9876 unless given
  std::string listen_text = "127.0.0.1:9876";
  std::optional<Endpoint> http;    // the web view's listener, when given
  std::string http_text;
  std::vector<Network> allow;
  int request_timeout = kDefaultRequestTimeout;
  int max_connections = kDefaultMaxConnections;
  int db_connections = kDefaultDbConnections;  // PostgreSQL
  bool help = false;
};

struct OptionsResult {
  bool ok = false;
  Settings settings;
  std::string error;  // without the "error: " prefix
};

// Reads the arguments after the program name. "--name value" and
// "--name=value" are the same; later values of an option replace earlier
// ones, --allow adds one network each time.
OptionsResult parse_options(const std::vector<std::string>& args);

// The usage text printed by --help.
extern const char kHwrosterdHelp[];
