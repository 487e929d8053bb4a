#include "hwrosterd/options.h"

const char kHwrosterdHelp[] =
    R"(Usage: hwrosterd [--db PATH|URI] [--listen ADDR:PORT] [--http ADDR:PORT]
                 [--allow CIDR]... [--request-timeout SECONDS]
                 [--max-connections N] [--db-connections N]
                 [--history-days N] [--help]

The hwroster inventory server. It keeps servers, part types and hardware
parts in a SQLite database or in PostgreSQL and answers rosterctl, one
request per TCP connection. It writes "listening on ADDR:PORT" to standard
output once it is ready (then "http listening on ADDR:PORT" with --http);
log lines go to standard error. SIGTERM or SIGINT stops it after the
requests in flight are answered.

Options (each also written --name=VALUE):
  --db PATH|URI              The SQLite database file, created with its
                             schema when absent; or a PostgreSQL database
                             as a URI postgresql://[USER@]HOST[:PORT]/NAME
                             (or postgres://...), its tables created at the
                             first start; several servers may share one.
                             Default: hwroster.db (in the working directory)
  --listen ADDR:PORT         Numeric address and port to listen on (names are
                             not resolved); an IPv6 address is written in
                             brackets, [::1]:9876; port 0 picks a free port.
                             Default: 127.0.0.1:9876
  --http ADDR:PORT           Also serve a read-only web view of the inventory
                             and its JSON API over HTTP on this address,
                             written like --listen and under the same
                             --allow rule. Default: none (no web view)
  --allow CIDR               Serve only peers in this network, e.g.
                             10.0.0.0/8, 2001:db8::/32 or 127.0.0.1; give it
                             once per network. Peers outside every network
                             are closed unanswered and logged. Required when
                             an ADDR is not a loopback address: requests
                             carry no authentication. Default: none (a
                             loopback listener serves every peer)
  --request-timeout SECONDS  Time a client has from connecting to the end of
                             its request line (HTTP: its request head), and
                             again to read its reply. Default: 10
  --max-connections N        Connections open at once on each listener;
                             further ones wait in the listen backlog.
                             Default: 1024
  --db-connections N         PostgreSQL: connections to the database, each
                             serving one request at a time (SQLite: not
                             used). Default: 16
  --history-days N           Keep the history of changes for N days: older
                             changes are deleted in the background, at start
                             and every hour; 0 keeps them all. Default: 400
  --help, -h                 Print this help and exit.

A request longer than 1048576 bytes is refused; so is an HTTP request head
larger than 32768 bytes or a request target longer than 4096.
)";

namespace {

// The options that take a whole number from 1 up: the setting each sets,
// its largest value and what its number counts, for the error message.
struct NumberOption {
  std::string_view name;
  int Settings::*setting;
  int max;
  std::string_view expected;
};

constexpr NumberOption kNumberOptions[] = {
    {"--request-timeout", &Settings::request_timeout, kMaxRequestTimeout,
     "a whole number of seconds"},
    {"--max-connections", &Settings::max_connections, kMaxMaxConnections, "a whole number"},
    {"--db-connections", &Settings::db_connections, kMaxDbConnections, "a whole number"},
};

const NumberOption* number_option(std::string_view name) {
  for (const NumberOption& o : kNumberOptions)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

OptionsResult parse_options(const std::vector<std::string>& args) {
  OptionsResult r;
  Settings& s = r.settings;
  std::string error;
  s.listen = *parse_endpoint(s.listen_text, error);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      s.help = true;
      r.ok = true;
      return r;
    }
    if (arg.substr(0, 2) != "--") {
      r.error = "unexpected argument " + quoted(arg) + " (see hwrosterd --help)";
      return r;
    }
    std::string_view name = arg;
    std::string value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
      has_value = true;
    }
    const NumberOption* number = number_option(name);
    const bool known = name == "--db" || name == "--listen" || name == "--http" ||
                       name == "--allow" || name == "--history-days" || number != nullptr;
    if (!known) {
      r.error = "unknown option " + quoted(name) + " (see hwrosterd --help)";
      return r;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        r.error = "option " + std::string(name) + " needs a value";
        return r;
      }
      value = args[++i];
    }
    if (name == "--db") {
      if (value.empty()) {
        r.error = "--db needs a file path or a postgresql:// URI";
        return r;
      }
      s.db = value;
    } else if (name == "--listen" || name == "--http") {
      auto ep = parse_endpoint(value, error);
      if (!ep) {
        r.error = std::string(name) + " " + error;
        return r;
      }
      if (name == "--listen") {
        s.listen = *ep;
        s.listen_text = value;
      } else {
        s.http = *ep;
        s.http_text = value;
      }
    } else if (name == "--allow") {
      auto net = parse_network(value, error);
      if (!net) {
        r.error = "--allow " + error;
        return r;
      }
      s.allow.push_back(*net);
    } else if (name == "--history-days") {
      if (!parse_bounded(value, 0, kMaxHistoryDays, s.history_days)) {
        r.error = "--history-days " + quoted(value) + ": expected a whole number of days from 0 "
                  "(keep every change) to " + std::to_string(kMaxHistoryDays);
        return r;
      }
    } else if (number != nullptr) {
      if (!parse_bounded(value, 1, number->max, s.*number->setting)) {
        r.error = std::string(name) + " " + quoted(value) + ": expected " +
                  std::string(number->expected) + " from 1 to " + std::to_string(number->max);
        return r;
      }
    }
  }
  auto exposed = [&s](const Endpoint& at) { return s.allow.empty() && !is_loopback(at.sa()); };
  const bool listen_exposed = exposed(s.listen);
  if (listen_exposed || (s.http && exposed(*s.http))) {
    r.error = (listen_exposed ? "--listen " + s.listen_text : "--http " + s.http_text) +
              " is not a loopback address and requests carry no authentication: "
              "name the networks to serve with --allow CIDR (e.g. --allow 10.0.0.0/8)";
    return r;
  }
  r.ok = true;
  return r;
}
