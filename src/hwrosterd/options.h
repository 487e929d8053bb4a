// hwrosterd's command line: flags to settings. Pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

constexpr int kMaxRequestTimeout = 86400;
constexpr int kMaxMaxConnections = 1000000;
constexpr int kDefaultDbConnections = 16;
constexpr int kMaxDbConnections = 1000;
constexpr int kDefaultHistoryDays = 400;
constexpr int kMaxHistoryDays = 1000000;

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
  int history_days = kDefaultHistoryDays;      // 0: keep every change
  bool log_writes = false;
  // TLS: the server's certificate and key (both or neither), the authority
  // every client's certificate must chain to and its revocation list.
  std::string tls_cert, tls_key, tls_client_ca, tls_crl;
  std::vector<std::string> admins;  // identities that may do everything
  bool help = false;
  bool version = false;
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
