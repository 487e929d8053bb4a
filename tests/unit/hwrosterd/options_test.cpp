// hwrosterd's flags, listen addresses and --allow networks.
#include "hwrosterd/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// A peer address from numeric text (IPv4 or IPv6).
sockaddr_storage peer(const std::string& text) {
  // Both pointers view the same zeroed storage, so port and scope stay 0 and only the family and
  // address are filled in.
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first; text that inet_pton refuses as AF_INET is then read as IPv6, which covers
  // mapped forms such as ::ffff:10.1.2.3.
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else {
    // An ASSERT cannot be used here, because it returns without a value and this function must
    // return one.
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    in6->sin6_family = AF_INET6;
  }
  return ss;
}

// The result points into the argument. Passing a temporary, as in sa(peer(text)), works only
// because the temporary lives until the end of the full expression; the pointer must not be
// stored.
const sockaddr* sa(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

TEST(ServerOptions, DefaultsAndEveryOption) {
  // With no arguments the parse succeeds, and the settings checked below are the defaults.
  OptionsResult d = parse_options({});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.settings.db, "hwroster.db");
  EXPECT_EQ(endpoint_text(d.settings.listen.sa()), "127.0.0.1:9876");
  EXPECT_EQ(d.settings.request_timeout, 10);
  EXPECT_EQ(d.settings.max_connections, 1024);
  EXPECT_TRUE(d.settings.allow.empty());
  EXPECT_FALSE(d.settings.http);
  EXPECT_FALSE(d.settings.log_writes);
  EXPECT_FALSE(d.settings.help);
  EXPECT_EQ(d.settings.history_days, 400);
  // Both ends of the accepted range, 0 and 1000000, are tried here; the values one step outside
  // are in the table of refused flags.
  for (const auto& [text, days] : {std::pair{"0", 0}, {"1", 1}, {"1000000", 1000000}}) {
    OptionsResult h = parse_options({"--history-days", text});
    ASSERT_TRUE(h.ok) << h.error;
    EXPECT_EQ(h.settings.history_days, days) << text;
  }

  // Mixes "--flag value" with "--flag=value", as both forms must work for the same option.
  // Repeating --db replaces the earlier value, while repeating --allow adds to the list.
  OptionsResult r = parse_options({"--db", "a.db", "--db=/var/lib/x.db", "--listen=[::1]:0",
                                   "--allow", "10.0.0.0/8", "--allow=::1", "--request-timeout",
                                   "3", "--max-connections=5", "--http", "127.0.0.1:80",
                                   "--http=[::1]:8080", "--log-writes"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.settings.log_writes);
  // Checked with ASSERT because http is unset by default and is dereferenced next.
  ASSERT_TRUE(r.settings.http);
  EXPECT_EQ(endpoint_text(r.settings.http->sa()), "[::1]:8080");
  EXPECT_EQ(r.settings.http_text, "[::1]:8080");
  EXPECT_EQ(r.settings.db, "/var/lib/x.db");  // the last value wins
  EXPECT_EQ(endpoint_text(r.settings.listen.sa()), "[::1]:0");
  EXPECT_EQ(r.settings.allow.size(), 2u);
  EXPECT_EQ(r.settings.request_timeout, 3);
  EXPECT_EQ(r.settings.max_connections, 5);

  for (const char* help : {"--help", "-h"}) {
    // Help ends the parse: the unknown --bogus after it is not reported, though --db before it was
    // already accepted.
    OptionsResult h = parse_options({"--db", "x", help, "--bogus"});
    EXPECT_TRUE(h.ok && h.settings.help) << help;
  }
}

TEST(ServerOptions, BadFlagsAndValuesSayWhy) {
  // The messages are compared in full, so changing their wording means changing this table.
  // Numbers are read strictly: "+80" and "000080" are refused as ports although a lenient reader
  // would make 80 of both, and "1.5" is not cut to 1. Range checks are tried just outside the
  // limit, as with port 65536 and prefix lengths 33 and 129. The limit for a prefix follows the
  // family of the address before it.
  const std::pair<Strings, std::string> cases[] = {
      {{"--port", "1"}, "unknown option '--port' (see hwrosterd --help)"},
      {{"extra"}, "unexpected argument 'extra' (see hwrosterd --help)"},
      {{"--db"}, "option --db needs a value"},
      {{"--log-writes=yes"}, "option --log-writes takes no value"},
      {{"--db="}, "--db needs a file path or a postgresql:// URI"},
      {{"--listen", "localhost:9876"},
       "--listen 'localhost:9876': 'localhost' is not a numeric IPv4 address (names are not "
       "resolved)"},
      {{"--listen", "::1:9876"}, "--listen '::1:9876': write an IPv6 address in brackets, e.g. "
                                 "[::1]:9876"},
      {{"--listen", "127.0.0.1"}, "--listen '127.0.0.1' is not ADDR:PORT (for example "
                                  "127.0.0.1:9876)"},
      {{"--listen", "127.0.0.1:65536"},
       "--listen '127.0.0.1:65536': the port must be a number from 0 to 65535"},
      {{"--http", "localhost:80"},
       "--http 'localhost:80': 'localhost' is not a numeric IPv4 address (names are not "
       "resolved)"},
      {{"--http"}, "option --http needs a value"},
      {{"--listen", "127.0.0.1:+80"},
       "--listen '127.0.0.1:+80': the port must be a number from 0 to 65535"},
      {{"--listen", "[::1]"}, "--listen '[::1]' is not ADDR:PORT (an IPv6 address is written "
                              "[::1]:9876)"},
      {{"--listen", "[fe80::1%eth0]:1"},
       "--listen '[fe80::1%eth0]:1': 'fe80::1%eth0' is not a numeric IPv6 address"},
      {{"--allow", "10.0.0.0/33"},
       "--allow '10.0.0.0/33': the prefix length must be a number from 0 to 32"},
      {{"--allow", "2001:db8::/129"},
       "--allow '2001:db8::/129': the prefix length must be a number from 0 to 128"},
      {{"--allow", "10.0.0.0/"},
       "--allow '10.0.0.0/': the prefix length must be a number from 0 to 32"},
      {{"--allow", "intranet"},
       "--allow 'intranet' is not a network (for example 10.0.0.0/8, 2001:db8::/32 or "
       "127.0.0.1; names are not resolved)"},
      {{"--request-timeout", "0"},
       "--request-timeout '0': expected a whole number of seconds from 1 to 86400"},
      {{"--request-timeout", "1.5"},
       "--request-timeout '1.5': expected a whole number of seconds from 1 to 86400"},
      {{"--max-connections", "1000001"},
       "--max-connections '1000001': expected a whole number from 1 to 1000000"},
      {{"--max-connections", "-1"},
       "--max-connections '-1': expected a whole number from 1 to 1000000"},
      {{"--db-connections", "1001"},
       "--db-connections '1001': expected a whole number from 1 to 1000"},
      {{"--history-days", "-1"},
       "--history-days '-1': expected a whole number of days from 0 (keep every change) to "
       "1000000"},
      {{"--history-days", "1000001"},
       "--history-days '1000001': expected a whole number of days from 0 (keep every change) "
       "to 1000000"},
      {{"--history-days"}, "option --history-days needs a value"},
      {{"--listen", "127.0.0.1:000080"},
       "--listen '127.0.0.1:000080': the port must be a number from 0 to 65535"},
  };
  for (const auto& [args, error] : cases) {
    OptionsResult r = parse_options(args);
    EXPECT_FALSE(r.ok) << args[0];
    EXPECT_EQ(r.error, error);
  }
}

TEST(ServerOptions, TlsFilesGoTogether) {
  const Strings tls = {"--tls-cert", "s.crt", "--tls-key", "s.key"};
  // Takes its argument by value and puts the certificate and key in front, so each row states only
  // the flags it is about. It refers to tls, which must outlive it.
  auto with = [&tls](Strings more) {
    more.insert(more.begin(), tls.begin(), tls.end());
    return more;
  };
  // Each flag depends on another: the key and certificate on one another, the client CA on both,
  // and the revocation list and admin names on the client CA. Rows using with() already have the
  // certificate pair, so the error must come from the next missing link.
  const std::pair<Strings, std::string> refused[] = {
      {{"--tls-cert", "s.crt"}, "--tls-cert and --tls-key go together: give both or neither"},
      {{"--tls-key", "s.key"}, "--tls-cert and --tls-key go together: give both or neither"},
      {{"--tls-cert="}, "--tls-cert needs a file"},
      {{"--tls-client-ca", "ca.crt"},
       "--tls-client-ca needs --tls-cert and --tls-key (client certificates come over TLS)"},
      {with({"--tls-crl", "crl.pem"}),
       "--tls-crl needs --tls-client-ca (it lists revoked client certificates)"},
      {with({"--admin", "ops"}),
       "--admin needs --tls-client-ca (identities come from client certificates)"},
      {with({"--tls-client-ca", "ca.crt", "--admin="}),
       "--admin needs a name (a client certificate's common name)"},
  };
  for (const auto& [args, error] : refused) {
    OptionsResult r = parse_options(args);
    EXPECT_FALSE(r.ok) << args[0];
    EXPECT_EQ(r.error, error);
  }
  // Two --admin flags both count, in the order given, unlike --db where the last one wins.
  OptionsResult r = parse_options(with({"--tls-client-ca", "ca.crt", "--tls-crl=crl.pem",
                                        "--admin", "ops", "--admin", "alice"}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.settings.tls_cert, "s.crt");
  EXPECT_EQ(r.settings.tls_key, "s.key");
  EXPECT_EQ(r.settings.tls_client_ca, "ca.crt");
  EXPECT_EQ(r.settings.tls_crl, "crl.pem");
  EXPECT_EQ(r.settings.admins, (Strings{"ops", "alice"}));
  // With client certificates, requests are authenticated: a listener on
  // any address needs no --allow (which still narrows the peers).
  EXPECT_TRUE(parse_options(with({"--tls-client-ca", "ca.crt", "--listen", "0.0.0.0:9876",
                                  "--http", "[::]:8443"}))
                  .ok);
  // A server certificate alone authenticates the server, not the clients.
  EXPECT_FALSE(parse_options(with({"--listen", "0.0.0.0:9876"})).ok);
}

TEST(ServerOptions, NonLoopbackListenerNeedsAllow) {
  // The tail of the message is the same for both listeners; the tests put the flag and the address
  // in front of it.
  const std::string why =
      " is not a loopback address and requests carry no authentication: name the networks "
      "to serve with --allow CIDR (e.g. --allow 10.0.0.0/8), or authenticate clients with "
      "--tls-client-ca";
  for (const char* addr : {"0.0.0.0:9876", "10.1.2.3:1", "[::]:9876", "[2001:db8::1]:1"}) {
    OptionsResult r = parse_options({"--listen", addr});
    EXPECT_FALSE(r.ok) << addr;
    EXPECT_EQ(r.error, std::string("--listen ") + addr + why);
    // Any --allow satisfies the rule, even an IPv4 network for an IPv6 listener: the families are
    // not matched against each other.
    EXPECT_TRUE(parse_options({"--listen", addr, "--allow", "10.0.0.0/8"}).ok) << addr;
  }
  for (const char* addr : {"127.0.0.1:1", "127.9.9.9:1", "[::1]:1", "[::ffff:127.0.0.1]:1"})
    EXPECT_TRUE(parse_options({"--listen", addr}).ok) << addr;
  // The web view's listener is under the same rule.
  OptionsResult http = parse_options({"--http", "0.0.0.0:8080"});
  // The listen address keeps its loopback default here, so the refusal can come only from --http.
  EXPECT_FALSE(http.ok);
  EXPECT_EQ(http.error, "--http 0.0.0.0:8080" + why);
  EXPECT_TRUE(parse_options({"--http", "0.0.0.0:8080", "--allow", "10.0.0.0/8"}).ok);
  EXPECT_TRUE(parse_options({"--http", "[::1]:8080"}).ok);
}

TEST(ServerOptions, EndpointsReadBackAsWritten) {
  // The texts include the lowest and highest port, 0 and 65535, and IPv6 addresses, whose brackets
  // must be put back.
  for (const char* text : {"127.0.0.1:9876", "0.0.0.0:0", "[::1]:65535", "[2001:db8::7]:80"}) {
    std::string error;
    auto ep = parse_endpoint(text, error);
    // Stops the test on a failed parse, since ep is dereferenced on the next line.
    ASSERT_TRUE(ep) << text << ": " << error;
    EXPECT_EQ(endpoint_text(ep->sa()), text);
  }
}

TEST(ServerOptions, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true},  {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"0.0.0.0", false},    {"::", false},  {"::ffff:10.0.0.1", false},
      {"::2", false},      {"128.0.0.1", false},
  };
  for (const auto& [addr, loopback] : cases) EXPECT_EQ(is_loopback(sa(peer(addr))), loopback) << addr;
}

TEST(ServerOptions, NetworksContainTheirPeers) {
  struct Case {
    const char* network;
    const char* peer;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // host bits ignored
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"127.0.0.1", "127.0.0.1", true},  // a single address
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4-mapped peers are IPv4
      {"::/0", "::ffff:10.1.2.3", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // and so are mapped networks
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto net = parse_network(c.network, error);
    // net is dereferenced below, so a network that fails to parse must end the test here.
    ASSERT_TRUE(net) << c.network << ": " << error;
    EXPECT_EQ(net->contains(sa(peer(c.peer))), c.in) << c.network << " " << c.peer;
  }
  std::string error;
  // The results are dereferenced without a check; both texts are also rows of the table above,
  // where parsing them is asserted.
  std::vector<Network> allow = {*parse_network("10.0.0.0/8", error),
                                *parse_network("2001:db8::/32", error)};
  // A match with any network is enough: this peer is outside the first and inside the second.
  EXPECT_TRUE(networks_allow(allow, sa(peer("2001:db8::5"))));
  EXPECT_TRUE(networks_allow(allow, sa(peer("10.0.0.5"))));
  EXPECT_FALSE(networks_allow(allow, sa(peer("127.0.0.1"))));
  // An empty list matches no peer. The default settings have an empty allow list, so a caller must
  // not take this answer to mean that no limit was set.
  EXPECT_FALSE(networks_allow({}, sa(peer("10.0.0.5"))));
}

}  // namespace
