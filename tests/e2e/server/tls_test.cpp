// hwrosterd over TLS with client certificates, and rosterctl's TLS: real
// certificates made by hwroster-ca in a scratch folder, the real binaries on
// loopback. Every refused connection changes nothing and the server goes on
// serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_machine.h"
#include "support/sample_machine.h"
#include "support/server_process.h"
#include "support/site_ca.h"
#include "support/test_server.h"
#include "support/tls_client.h"

namespace {

using Strings = std::vector<std::string>;

Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The authority, the server's certificate (named for 127.0.0.1 and
// localhost), an admin and two machines.
class TlsSite {
 public:
  TlsSite() {
    ok_ = ca_.ok() && ca_.server("localhost", {"127.0.0.1"}) && ca_.issue("admin") &&
          ca_.issue("web01") && ca_.issue("db01");
  }
  bool ok() const { return ok_; }
  std::string why() const { return ca_.why(); }
  SiteCa& ca() { return ca_; }

  ServerOptions server(Backend backend, Strings extra = {}) {
    return {.backend = backend, .args = ca_.server_args("localhost") + Strings{"--admin", "admin"} + extra};
  }
  // rosterctl as name.
  RunResult as(const ServerProcess& server, const std::string& name, const Strings& args) {
    return server.rosterctl(ca_.client_args(name) + args);
  }

 private:
  SiteCa ca_;
  bool ok_ = false;
};

#define MAKE_SITE(site) \
  TlsSite site;         \
  ASSERT_TRUE((site).ok()) << (site).why()

// The servers of the inventory, as the admin lists them.
std::string servers(TlsSite& site, const ServerProcess& server) {
  RunResult r = site.as(server, "admin", {"list-servers"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Waits (at most 10 s) for text in the server's log.
bool log_shows(const ServerProcess& server, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (server.log().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// Whether text has a line that starts with start and holds middle and,
// after it, end.
bool has_line(const std::string& text, const std::string& start, const std::string& middle,
              const std::string& end) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    const size_t m = line.find(middle);
    if (line.rfind(start, 0) == 0 && m != std::string::npos && line.find(end, m) != std::string::npos)
      return true;
  }
  return false;
}

class TlsServer : public BackendTest {};
class Tls : public testing::Test {};

// Clients whose certificate the server must refuse, each trying to add a
// server under the admin's name: nothing is stored, the refusal is logged
// with the peer and the reason, and the client says why in one line.
TEST_F(Tls, RefusesClientsWithoutAGoodCertificate) {
  MAKE_SITE(site);
  SiteCa other;  // another site's authority
  ASSERT_TRUE(other.ok() && other.issue("admin")) << other.why();
  SiteCa& ca = site.ca();
  ASSERT_TRUE(ca.issue_dated("old", "20200101000000Z", "20210101000000Z")) << ca.why();
  ASSERT_TRUE(ca.issue_dated("future", "20900101000000Z", "20910101000000Z")) << ca.why();
  ASSERT_TRUE(ca.issue("gone") && ca.keep("gone") && ca.revoke("gone")) << ca.why();
  ServerProcess server(site.server(Backend::kSqlite));
  START_SERVER(server);

  struct Case {
    std::string what;
    Strings client;
    std::string client_error, logged;
  };
  const Case cases[] = {
      {"no certificate", {"--tls-ca", ca.ca()}, "certificate required", "no client certificate"},
      {"another authority's",
       {"--tls-ca", ca.ca(), "--cert", other.cert("admin"), "--key", other.key("admin")},
       "unknown ca", "issuer is unknown"},
      {"expired",
       {"--tls-ca", ca.ca(), "--cert", ca.cert("old"), "--key", ca.key("old")},
       "certificate expired", "expired"},
      {"not yet valid",
       {"--tls-ca", ca.ca(), "--cert", ca.cert("future"), "--key", ca.key("future")},
       "certificate expired", "not yet valid"},
      {"revoked",
       {"--tls-ca", ca.ca(), "--cert", ca.cert("gone-kept"), "--key", ca.key("gone-kept")},
       "certificate revoked", "revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged_before = server.log().size();
    RunResult r = server.rosterctl(c.client + Strings{"add-server", "x-" + c.what, "h", "l", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.client_error), std::string::npos) << r.err;
    ASSERT_TRUE(log_shows(server, c.logged)) << server.log();
    const std::string log = server.log().substr(logged_before);
    EXPECT_TRUE(has_line(log, "warning: refused connection from 127.0.0.1:", ": TLS handshake failed: ",
                         c.logged))
        << log;
  }
  EXPECT_EQ(servers(site, server), "(none)\n");
}

// The files at start: a key others may read is a warning; a file that
// cannot be read or used stops the start with one line that names it.
TEST_F(Tls, FilesAtStart) {
  MAKE_SITE(site);
  SiteCa& ca = site.ca();
  ASSERT_EQ(chmod(ca.key("localhost").c_str(), 0640), 0);
  ServerProcess open_key({.args = {"--tls-cert", ca.cert("localhost"), "--tls-key", ca.key("localhost")}});
  START_SERVER(open_key);
  EXPECT_NE(open_key.log().find("warning: the key file " + ca.key("localhost") +
                                " may be read by group or others (mode 0640)"),
            std::string::npos)
      << open_key.log();
  EXPECT_EQ(open_key.stop(), 0);

  const std::pair<Strings, std::string> refused[] = {
      {{"--tls-cert", ca.dir() + "/missing.crt", "--tls-key", ca.key("localhost")},
       "error: cannot read the certificate " + ca.dir() + "/missing.crt\n"},
      {{"--tls-cert", ca.cert("localhost"), "--tls-key", ca.key("admin")},
       "error: the certificate " + ca.cert("localhost") + " and key " + ca.key("admin") + ": "},
      {{"--tls-cert", ca.cert("localhost"), "--tls-key", ca.key("localhost"), "--tls-client-ca",
        ca.crl()},
       "error: the client authority " + ca.crl() + ": "},
  };
  for (const auto& [args, error] : refused) {
    ServerProcess server({.args = args});
    EXPECT_FALSE(server.start());
    EXPECT_NE(server.log().find(error), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("listening"), std::string::npos);
  }
}

// The client checks the server: its certificate must name the host the
// client was given, and come from the authority the client trusts.
TEST_F(Tls, ClientRefusesAServerCertificateForAnotherName) {
  MAKE_SITE(site);
  SiteCa& ca = site.ca();
  ASSERT_TRUE(ca.server("elsewhere.example", {"192.0.2.7"})) << ca.why();
  ServerProcess server({.args = {"--tls-cert", ca.cert("elsewhere.example"), "--tls-key",
                                 ca.key("elsewhere.example")}});
  START_SERVER(server);
  RunResult ip = server.rosterctl({"--tls-ca", ca.ca(), "add-server", "a", "h", "l", ""});
  EXPECT_EQ(ip.status, 1);
  EXPECT_EQ(ip.err,
            "error: TLS handshake with 127.0.0.1 failed: certificate verify failed (IP address "
            "mismatch)\n");
  RunResult name = server.rosterctl({"--host", "localhost", "--tls-ca", ca.ca(), "list-servers"});
  EXPECT_EQ(name.status, 1);
  EXPECT_NE(name.err.find("hostname mismatch"), std::string::npos) << name.err;
  // Against the system's authorities the site's own is unknown.
  RunResult system = server.rosterctl({"--tls", "list-servers"});
  EXPECT_EQ(system.status, 1);
  EXPECT_NE(system.err.find("unable to get local issuer certificate"), std::string::npos)
      << system.err;

  // Named by its DNS entry, a server is accepted under that name.
  ServerProcess named({.args = {"--tls-cert", ca.cert("localhost"), "--tls-key", ca.key("localhost")}});
  START_SERVER(named);
  RunResult ok = named.rosterctl({"--host", "localhost", "--tls-ca", ca.ca(), "add-server", "a", "h",
                                  "l", "d"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(named.rosterctl({"--tls-ca", ca.ca(), "list-servers"}).out.substr(0, 4), "[1] ");
  EXPECT_EQ(server.stop(), 0);
}

// Plain TCP to the TLS port gets nothing (not even an alert) and stores
// nothing; TLS to a plain port fails in the client; both servers serve on.
TEST_F(Tls, PlainAndTlsOnTheWrongPort) {
  MAKE_SITE(site);
  ServerProcess tls_server(site.server(Backend::kSqlite));
  START_SERVER(tls_server);
  Exchange plain = exchange(tls_server.port(), request_line({"ADD_SERVER", "p", "h", "l", ""}));
  EXPECT_TRUE(plain.connected);
  EXPECT_FALSE(plain.timed_out);
  EXPECT_EQ(plain.reply, "");
  EXPECT_TRUE(log_shows(tls_server, "TLS handshake failed: An unexpected TLS packet")) << tls_server.log();
  EXPECT_EQ(servers(site, tls_server), "(none)\n");

  ServerProcess plain_server;
  START_SERVER(plain_server);
  RunResult r = plain_server.rosterctl(site.ca().client_args("admin") +
                                       Strings{"add-server", "t", "h", "l", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: TLS handshake with 127.0.0.1 failed: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  RunResult list = plain_server.rosterctl({"list-servers"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "(none)\n");
}

// Half-open handshakes: a thousand connections that never start one, and
// slow ones that stopped half-way through their first record, hold no
// worker: a good request is answered meanwhile. Each is closed at
// --request-timeout.
TEST_F(Tls, IdleAndSlowHandshakesAreClosedAtTheRequestTimeout) {
  MAKE_SITE(site);
  ServerProcess server(site.server(Backend::kSqlite, {"--request-timeout", "2",
                                                      "--max-connections", "1100"}));
  START_SERVER(server);
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0) << i;
    if (i % 10 == 0) {
      const char record_start[] = {0x16, 0x03, 0x01, 0x00};  // a handshake record, cut short
      ASSERT_EQ(send(fd, record_start, sizeof record_start, MSG_NOSIGNAL), 4);
    }
    fds.push_back(fd);
  }
  RunResult r = site.as(server, "admin", {"add-server", "busy", "h", "l", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  // Every one is closed by the server, with nothing sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t closed = 0;
  for (int fd : fds) {
    char b;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (recv(fd, &b, 1, 0) <= 0) ++closed;
      break;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, fds.size());
  EXPECT_TRUE(log_shows(server, "no TLS handshake within 2 s"));
  EXPECT_NE(servers(site, server).find("busy"), std::string::npos);
}

// SIGHUP loads the files again: a machine revoked meanwhile is cut off
// (its connection made before the reload still gets its answer), the
// others go on; a reload that fails keeps what is in use.
TEST_P(TlsServer, ReloadWithANewRevocationListCutsOffOneMachine) {
  MAKE_SITE(site);
  SiteCa& ca = site.ca();
  ASSERT_TRUE(ca.keep("db01")) << ca.why();
  ServerProcess server(site.server(GetParam()));
  START_SERVER(server);
  ASSERT_EQ(site.as(server, "admin", {"add-server", "db01", "db01", "l", ""}).status, 0);
  ASSERT_EQ(site.as(server, "db01", {"list-servers"}).status, 0);

  // A connection of db01 in flight across the reload: handshake done,
  // request not yet sent (rosterctl reads its request from nowhere else,
  // so the test's own TLS client holds it open).
  TlsTestClient in_flight;
  ASSERT_TRUE(in_flight.connect(server.port(), ca.ca(), ca.cert("db01-kept"), ca.key("db01-kept")))
      << in_flight.error();

  ASSERT_TRUE(ca.revoke("db01")) << ca.why();
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(log_shows(server, "info: loaded the TLS files again")) << server.log();

  std::string reply;
  ASSERT_TRUE(in_flight.exchange(request_line({"LIST_SERVERS"}), reply)) << in_flight.error();
  EXPECT_TRUE(in_flight.ended_cleanly());
  EXPECT_EQ(reply.substr(0, 3), "OK\n");
  RunResult cut = server.rosterctl(ca.client_args("db01-kept") + Strings{"list-servers"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("certificate revoked"), std::string::npos) << cut.err;
  EXPECT_EQ(site.as(server, "web01", {"list-servers"}).status, 0);

  // A broken revocation list: the reload fails, says why, and the one in
  // use stays.
  { std::ofstream(ca.crl()) << "not a revocation list\n"; }
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(log_shows(server, "keeping the ones in use: the revocation list " + ca.crl()))
      << server.log();
  EXPECT_EQ(site.as(server, "web01", {"list-servers"}).status, 0);
  EXPECT_EQ(server.rosterctl(ca.client_args("db01-kept") + Strings{"list-servers"}).status, 1);
  EXPECT_EQ(server.stop(), 0);
}

// The roles, as the issue lists them: a machine writes its own server's
// parts and no other's, cannot remove servers or types, registers itself
// once; an admin does everything; a certificate named after no server
// reads.
TEST_P(TlsServer, RolesDecideWhatEachCertificateMayChange) {
  MAKE_SITE(site);
  ASSERT_TRUE(site.ca().issue("web02") && site.ca().issue("reader")) << site.ca().why();
  ServerProcess server(site.server(GetParam()));
  START_SERVER(server);
  ASSERT_EQ(site.as(server, "admin", {"add-server", "web", "web01", "l", "d"}).status, 0);  // 1
  ASSERT_EQ(site.as(server, "admin", {"add-server", "db", "db01", "l", "d"}).status, 0);    // 2
  ASSERT_EQ(site.as(server, "admin", {"add-part", "disk", "1", "serial=W1"}).status, 0);   // part 1
  ASSERT_EQ(site.as(server, "admin", {"add-part", "disk", "2", "serial=D1"}).status, 0);   // part 2

  struct Case {
    std::string who;
    Strings command;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"web01", {"upsert-part", "disk", "1", "serial=W2", "device_name=sdb"}, ""},
      {"web01", {"add-part", "nic", "1", "name=eth0"}, ""},
      {"web01", {"edit-part", "1", "disk_size_gb=960"}, ""},
      {"web01", {"upsert-part", "disk", "2", "serial=X"},
       "server error: permission denied: web01 may not UPSERT_PART on server 2 (hostname 'db01')"},
      {"web01", {"add-part", "disk", "2", "serial=X"},
       "server error: permission denied: web01 may not ADD_PART on server 2 (hostname 'db01')"},
      {"web01", {"edit-part", "2", "serial=X"},
       "server error: permission denied: web01 may not EDIT_PART 2, a part of server 2 (hostname "
       "'db01')"},
      {"web01", {"remove-part", "2"},
       "server error: permission denied: web01 may not REMOVE_PART 2, a part of server 2 (hostname "
       "'db01')"},
      {"web01", {"remove-server", "2"},
       "server error: permission denied: web01 may not REMOVE_SERVER server 2 (admins only)"},
      {"web01", {"edit-server", "1", "hostname", "db01"},
       "server error: permission denied: web01 may not EDIT_SERVER server 1 (admins only)"},
      {"web01", {"add-part-type", "psu", "power"},
       "server error: permission denied: web01 may not ADD_PART_TYPE (admins only)"},
      {"web01", {"remove-part-type", "1"},
       "server error: permission denied: web01 may not REMOVE_PART_TYPE part type 1 (admins only)"},
      {"web01", {"add-server", "again", "web01", "l", ""},
       "server error: permission denied: web01 may not ADD_SERVER 'web01': a server has that "
       "hostname"},
      {"web01", {"add-server", "other", "web03", "l", ""},
       "server error: permission denied: web01 may not ADD_SERVER with hostname 'web03' (only its "
       "own)"},
      {"web02", {"add-server", "web02", "web02", "rack 2", "new machine"}, ""},  // server 3
      {"web02", {"add-server", "web02-again", "web02", "l", ""},
       "server error: permission denied: web02 may not ADD_SERVER 'web02': a server has that "
       "hostname"},
      {"web02", {"upsert-part", "disk", "3", "serial=N1"}, ""},
      {"reader", {"list-servers"}, ""},
      {"reader", {"list-parts", "2"}, ""},
      {"reader", {"get-part", "2"}, ""},
      {"reader", {"list-part-types"}, ""},
      {"reader", {"upsert-part", "disk", "1", "serial=R"},
       "server error: permission denied: reader may not UPSERT_PART on server 1 (hostname 'web01')"},
      {"admin", {"edit-part", "2", "disk_size_gb=1"}, ""},
      {"admin", {"add-part-type", "psu", "power"}, ""},
      {"admin", {"edit-server", "2", "location", "rack 9"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.command[0]);
    RunResult r = site.as(server, c.who, c.command);
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.error.empty() ? "" : c.error + "\n");
  }
  // What the refusals would have changed is as it was.
  RunResult db = site.as(server, "admin", {"list-parts", "2"});
  EXPECT_NE(db.out.find("serial: D1"), std::string::npos) << db.out;
  EXPECT_EQ(db.out.find("serial: X"), std::string::npos) << db.out;
  RunResult all = site.as(server, "admin", {"list-servers"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '['), 3) << all.out;
  EXPECT_EQ(all.out.find("again"), std::string::npos) << all.out;
  // The admin may remove what the machines may not.
  EXPECT_EQ(site.as(server, "admin", {"remove-part", "2"}).status, 0);
  EXPECT_EQ(site.as(server, "admin", {"remove-server", "2"}).status, 0);
}

// A machine syncs its own server and no other; it takes no part stored on
// another server (the admin may): the part it reports is added as its own,
// the other server's stays. Every certificate reads the history.
TEST_P(TlsServer, AgentsSyncTheirOwnServerAndTakeNoPartOfAnother) {
  MAKE_SITE(site);
  ASSERT_TRUE(site.ca().issue("reader")) << site.ca().why();
  ServerProcess server(site.server(GetParam()));
  START_SERVER(server);
  ASSERT_EQ(site.as(server, "admin", {"add-server", "web", "web01", "l", "d"}).status, 0);  // 1
  ASSERT_EQ(site.as(server, "admin", {"add-server", "db", "db01", "l", "d"}).status, 0);    // 2
  ASSERT_EQ(site.as(server, "admin", {"add-part", "disk", "2", "serial=D1"}).status, 0);   // part 1
  ASSERT_EQ(site.as(server, "admin", {"add-part", "disk", "1", "serial=W1"}).status, 0);   // part 2
  SiteCa& ca = site.ca();
  auto ask = [&](const std::string& who, const std::vector<std::string>& fields) {
    TlsTestClient c;
    std::string reply;
    EXPECT_TRUE(c.connect(server.port(), ca.ca(), ca.cert(who), ca.key(who))) << c.error();
    EXPECT_TRUE(c.exchange(request_line(fields), reply)) << c.error();
    return reply;
  };
  const SyncParts both = {{"disk", {"serial", "W1"}}, {"disk", {"serial", "D1"}}};

  EXPECT_EQ(ask("web01", sync_request("2", "disk", {})),
            "ERR permission denied: web01 may not SYNC_MACHINE on server 2 (hostname 'db01')\n");
  EXPECT_EQ(ask("reader", sync_request("1", "disk", {})),
            "ERR permission denied: reader may not SYNC_MACHINE on server 1 (hostname 'web01')\n");
  std::vector<std::vector<std::string>> r = reply_rows(ask("web01", sync_request("1", "disk", both)));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (std::vector<std::string>{"sync", "added", "1", "updated", "0", "unchanged", "1",
                                            "moved", "0", "retired", "0", "revived", "0"}));
  EXPECT_EQ(r[1][1], "2");
  EXPECT_EQ(r[2][1], "3");  // a part of its own, not db01's
  RunResult db = site.as(server, "admin", {"list-parts", "2"});
  EXPECT_NE(db.out.find("[1]"), std::string::npos) << db.out;
  EXPECT_NE(db.out.find("serial: D1"), std::string::npos) << db.out;

  // While web01 has a part of its own with that serial, a sync matches it
  // (this server's part first); once it is removed, the admin's sync takes
  // db01's disk.
  EXPECT_EQ(site.as(server, "admin", {"remove-part", "3"}).status, 0);
  r = reply_rows(ask("admin", sync_request("1", "disk", both)));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2][1], "1") << "moved from db01";
  EXPECT_EQ(r[0][8], "1");
  EXPECT_EQ(site.as(server, "admin", {"list-parts", "2"}).out, "(none)\n");

  r = reply_rows(ask("reader", {"LIST_CHANGES", "1", "0", "100"}));
  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.back()[6], "moved");
}

// discover over TLS on a fake machine: every part recorded, one full
// handshake for the run and the rest resumed (the server counts them).
TEST_P(TlsServer, DiscoverResumesTheFirstSession) {
  REQUIRE_FAKE_MACHINE();
  MAKE_SITE(site);
  ASSERT_TRUE(site.ca().issue("rack4-node12")) << site.ca().why();
  ServerProcess server(site.server(GetParam()));
  START_SERVER(server);
  ASSERT_EQ(site.as(server, "admin", {"add-server", "node", "rack4-node12", "rack 4", ""}).status, 0);
  FakeMachine m;
  install_sample_machine(m);
  RunResult r = m.run(Strings{"--port", server.port_text()} + site.ca().client_args("rack4-node12") +
                      Strings{"discover", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Discovered 14 parts, submitted 14 to server"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.stop(), 0);
  // The admin's one connection and the run's 14: two full handshakes.
  EXPECT_NE(server.log().find("info: TLS: 15 handshakes, 13 of them resumed sessions"), std::string::npos)
      << server.log();
}

INSTANTIATE_FOR_BACKENDS(TlsServer);

}  // namespace
