/*
 * Turns the argument list into a Settings value in one pass, then checks the options against each
 * other. The loop splits each argument into name and value and stores the value through a branch
 * of its own or through one of two tables that map option names to Settings members. The first
 * problem ends parsing with a message in error and ok still false. Rules that involve several
 * options wait until the loop is done, so the order of options on the command line does not matter
 * to them.
 */
#include "hwrosterd/options.h"

#include <utility>

// The defaults and limits are spelled out as plain text, so a change to a constant such as
// kDefaultDbConnections (16) or kDefaultHistoryDays (400) has to be repeated here. The extern
// declaration in options.h gives this const array external linkage; without it the name would be
// local to this file.
const char kHwrosterdHelp[] =
    R"(Usage: hwrosterd [--db PATH|URI] [--listen ADDR:PORT] [--http ADDR:PORT]
                 [--allow CIDR]... [--request-timeout SECONDS]
                 [--max-connections N] [--db-connections N] [--history-days N]
                 [--log-writes] [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE
                 [--tls-crl FILE] [--admin NAME]...]] [--help] [--version]

The hwroster inventory server. It keeps servers, part types and hardware
parts in a SQLite database or in PostgreSQL and answers rosterctl, one
request per TCP connection. It writes "listening on ADDR:PORT" to standard
output once it is ready (then "http listening on ADDR:PORT" with --http);
log lines go to standard error, one per event, each beginning with its
level: "info: ", "warning: " or "error: ". SIGTERM or SIGINT stops it after
the requests in flight are answered; SIGHUP loads the TLS files again.

Options (each that takes a value also written --name=VALUE):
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
  --http ADDR:PORT           Also serve a read-only web view of the inventory,
                             its JSON API and the server's metrics
                             (/metrics) over HTTP on this address, written
                             like --listen and under the same --allow rule;
                             the metrics are counted only then.
                             Default: none (no web view)
  --allow CIDR               Serve only peers in this network, e.g.
                             10.0.0.0/8, 2001:db8::/32 or 127.0.0.1; give it
                             once per network. Peers outside every network
                             are closed unanswered and logged. Required when
                             an ADDR is not a loopback address, unless
                             --tls-client-ca authenticates every client.
                             Default: none (a loopback listener serves
                             every peer)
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
  --log-writes               Log a line for every write request: its verb,
                             server and part ids, outcome, the time it took
                             and the peer. Default: off
  --tls-cert FILE            The server's certificate (PEM, its chain may
                             follow): the line protocol then speaks TLS only
                             (1.2 at least, 1.3 preferred) and --http serves
                             HTTPS with the same certificate.
                             Default: none (plain TCP and HTTP)
  --tls-key FILE             The certificate's private key (PEM), readable
                             by the server alone (a warning otherwise).
                             Default: none
  --tls-client-ca FILE       Every client must present a certificate that
                             this authority (PEM) signed, within its dates
                             and not revoked; its subject's common name is
                             the client's identity. An identity not named by
                             --admin may read everything and change the
                             parts of the server whose hostname it is (and
                             add that server once). Needs --tls-cert.
                             Default: none (no client certificates, no
                             roles)
  --tls-crl FILE             The authority's revocation list (PEM).
                             Default: none
  --admin NAME               An identity that may do everything; give it
                             once per name. Needs --tls-client-ca.
                             Default: none
  --help, -h                 Print this help and exit.
  --version                  Print the version (and the commit built) and
                             exit.

A request longer than 1048576 bytes is refused; so is an HTTP request head
larger than 32768 bytes or a request target longer than 4096.
)";

namespace {

// The options that take a whole number from 1 up: the setting each sets,
// its largest value and what its number counts, for the error message.
struct NumberOption {
  // Includes the leading dashes, as it is compared with the name the user typed.
  std::string_view name;
  // A pointer to member, so that one branch of parse_options can set any of these through s.*.
  int Settings::*setting;
  // Inclusive; the lower bound is 1 for every entry.
  int max;
  // The error message continues it with " from 1 to " and max.
  std::string_view expected;
};

// run_hwrosterd multiplies the timeout by 1000 in int arithmetic: its largest value, 86400, gives
// 86400000, which fits in 32 bits. A much higher limit could overflow there.
constexpr NumberOption kNumberOptions[] = {
    {"--request-timeout", &Settings::request_timeout, kMaxRequestTimeout,
     "a whole number of seconds"},
    {"--max-connections", &Settings::max_connections, kMaxMaxConnections, "a whole number"},
    {"--db-connections", &Settings::db_connections, kMaxDbConnections, "a whole number"},
};

// The options that name a file, and the setting each sets.
constexpr std::pair<std::string_view, std::string Settings::*> kFileOptions[] = {
    {"--tls-cert", &Settings::tls_cert},
    {"--tls-key", &Settings::tls_key},
    {"--tls-client-ca", &Settings::tls_client_ca},
    {"--tls-crl", &Settings::tls_crl},
};

// Returns a null member pointer for a name not in the table; parse_options uses that both to
// recognise options and to choose the branch.
std::string Settings::*file_option(std::string_view name) {
  for (const auto& [option, setting] : kFileOptions)
    if (option == name) return setting;
  return nullptr;
}

// The pointer refers to the static table, so it stays valid; null means that the name takes no
// number from this table.
const NumberOption* number_option(std::string_view name) {
  for (const NumberOption& o : kNumberOptions)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

// Callers must look at ok before settings: after an error, settings holds whatever was read up to
// that point.
OptionsResult parse_options(const std::vector<std::string>& args) {
  OptionsResult r;
  Settings& s = r.settings;
  std::string error;
  // Parses the default text so that listen and listen_text agree even without --listen. The result
  // is dereferenced unchecked, so the default in options.h must remain a valid endpoint.
  s.listen = *parse_endpoint(s.listen_text, error);
  for (size_t i = 0; i < args.size(); ++i) {
    // A view into args, which does not change during the loop; name below points into the same
    // string.
    std::string_view arg = args[i];
    // Returns at once, so whatever follows is not looked at and the checks after the loop are
    // skipped: "--help --bogus" succeeds, while "--bogus --help" fails on its first argument.
    if (arg == "--help" || arg == "-h") {
      s.help = true;
      r.ok = true;
      return r;
    }
    if (arg == "--version") {
      s.version = true;
      r.ok = true;
      return r;
    }
    // Stray words and single-dash options other than -h end here.
    if (arg.substr(0, 2) != "--") {
      r.error = "unexpected argument " + quoted(arg) + " (see hwrosterd --help)";
      return r;
    }
    std::string_view name = arg;
    std::string value;
    bool has_value = false;
    // Splits at the first '=' only, so a value may contain more of them: "--admin=a=b" gives the
    // name "--admin" and the value "a=b".
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
      // Kept apart from value because "--db=" has a value that is empty; it must be refused as
      // such and not take the next argument instead.
      has_value = true;
    }
    // Handled before a value is fetched, or the flag would swallow the argument after it.
    if (name == "--log-writes") {
      if (has_value) {
        r.error = "option --log-writes takes no value";
        return r;
      }
      s.log_writes = true;
      continue;
    }
    const NumberOption* number = number_option(name);
    std::string Settings::*file = file_option(name);
    // Each name accepted here needs a branch in the chain below; one without a branch would have
    // its value read and then silently dropped.
    const bool known = name == "--db" || name == "--listen" || name == "--http" ||
                       name == "--allow" || name == "--admin" || name == "--history-days" ||
                       file != nullptr || number != nullptr;
    if (!known) {
      r.error = "unknown option " + quoted(name) + " (see hwrosterd --help)";
      return r;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        r.error = "option " + std::string(name) + " needs a value";
        return r;
      }
      // The next argument is taken whatever it looks like: in "--db --help" the database is named
      // "--help". Advancing i keeps the loop from reading it again as an option.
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
        // The parsed address and its text are set together; error and log messages show the text
        // as the user typed it.
        s.listen = *ep;
        s.listen_text = value;
      } else {
        // Giving http a value is what turns the web view on in run_hwrosterd.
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
      // Not in kNumberOptions because 0 is allowed here, while the entries of that table start at
      // 1.
      if (!parse_bounded(value, 0, kMaxHistoryDays, s.history_days)) {
        r.error = "--history-days " + quoted(value) + ": expected a whole number of days from 0 "
                  "(keep every change) to " + std::to_string(kMaxHistoryDays);
        return r;
      }
    } else if (file != nullptr) {
      // With empty names refused, an empty string in the settings can only mean that the option
      // was not given; the checks after the loop depend on this.
      if (value.empty()) {
        r.error = std::string(name) + " needs a file";
        return r;
      }
      s.*file = value;
    } else if (name == "--admin") {
      if (value.empty()) {
        r.error = "--admin needs a name (a client certificate's common name)";
        return r;
      }
      // Adds to the list, as --allow does, where other options replace the earlier value.
      s.admins.push_back(value);
    } else if (number != nullptr) {
      // -> binds tighter than .*, so this is s.*(number->setting). For "--request-timeout 0" the
      // message ends "expected a whole number of seconds from 1 to 86400".
      if (!parse_bounded(value, 1, number->max, s.*number->setting)) {
        r.error = std::string(name) + " " + quoted(value) + ": expected " +
                  std::string(number->expected) + " from 1 to " + std::to_string(number->max);
        return r;
      }
    }
  }
  // The two differ only when exactly one of them was given.
  if (s.tls_cert.empty() != s.tls_key.empty()) {
    r.error = "--tls-cert and --tls-key go together: give both or neither";
    return r;
  }
  // Testing the certificate is enough, since the check above has already tied the key to it.
  if (!s.tls_client_ca.empty() && s.tls_cert.empty()) {
    r.error = "--tls-client-ca needs --tls-cert and --tls-key (client certificates come over TLS)";
    return r;
  }
  if (!s.tls_crl.empty() && s.tls_client_ca.empty()) {
    r.error = "--tls-crl needs --tls-client-ca (it lists revoked client certificates)";
    return r;
  }
  // Together with the checks above, --admin and --tls-crl thus both require the authority, the
  // certificate and the key.
  if (!s.admins.empty() && s.tls_client_ca.empty()) {
    r.error = "--admin needs --tls-client-ca (identities come from client certificates)";
    return r;
  }
  // With client certificates every request is authenticated; --allow then
  // only narrows the peers.
  auto exposed = [&s](const Endpoint& at) {
    return s.allow.empty() && s.tls_client_ca.empty() && !is_loopback(at.sa());
  };
  // Kept in a variable because the message needs it again: when both addresses are exposed, it
  // names --listen.
  const bool listen_exposed = exposed(s.listen);
  if (listen_exposed || (s.http && exposed(*s.http))) {
    r.error = (listen_exposed ? "--listen " + s.listen_text : "--http " + s.http_text) +
              " is not a loopback address and requests carry no authentication: "
              "name the networks to serve with --allow CIDR (e.g. --allow 10.0.0.0/8), "
              "or authenticate clients with --tls-client-ca";
    return r;
  }
  // Apart from --help and --version, the only place that sets ok, reached once every check has
  // passed.
  r.ok = true;
  return r;
}
