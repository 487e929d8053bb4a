// The web view over HTTPS with the line protocol's certificate: under
// --tls-client-ca every request needs a client certificate from the same
// authority, checked like the line protocol's (revocation list and SIGHUP
// included); headless Chromium loads a page with one from a PKCS#12 bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/browser.h"
#include "support/server_process.h"
#include "support/site_ca.h"
#include "support/tls_client.h"

namespace {

using Strings = std::vector<std::string>;

// The fixture gives each test its own authority, an HTTPS server and one inventory entry for the
// replies to show.
class WebHttps : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok()) << ca_.why();
    // Everything is issued before the server starts. web01 is also kept here, because the
    // revocation test presents web01-kept after revoking web01.
    ASSERT_TRUE(ca_.server("localhost", {"127.0.0.1"}) && ca_.issue("admin") &&
                ca_.issue("web01") && ca_.keep("web01"))
        << ca_.why();
    Strings args = ca_.server_args("localhost");
    // Port 0 lets the system choose a free port, which http_port() then reports.
    args.insert(args.end(), {"--admin", "admin", "--http", "127.0.0.1:0"});
    server_ = std::make_unique<ServerProcess>(ServerOptions{.args = args});
    START_SERVER(*server_);
    Strings add = ca_.client_args("admin");
    add.insert(add.end(), {"add-server", "rack4-node12", "rack4-node12", "rack 4", "sample"});
    RunResult r = server_->rosterctl(add);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // GET target over HTTPS with name's certificate (none: "").
  std::string get(const std::string& name, const std::string& target) {
    TlsTestClient c;
    const std::string cert = name.empty() ? "" : ca_.cert(name), key = name.empty() ? "" : ca_.key(name);
    // EXPECT is used because ASSERT cannot leave a function that returns a value. A connection
    // without a certificate must succeed too, since the refusal is expected as an HTTP reply.
    EXPECT_TRUE(c.connect(server_->http_port(), ca_.ca(), cert, key)) << c.error();
    std::string reply;
    EXPECT_TRUE(c.exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                           reply))
        << c.error();
    return reply;
  }

  // Declared before server_, so it is destroyed after it: the server goes first, while the
  // authority it was started with still exists.
  SiteCa ca_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(WebHttps, EveryRequestNeedsAGoodClientCertificate) {
  const std::string ok = get("web01", "/api/servers");
  // rfind with position 0 matches only at the start of the reply, so this tests the status line.
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_NE(ok.find("\"hostname\":\"rack4-node12\""), std::string::npos) << ok;

  const std::string none = get("", "/api/servers");
  EXPECT_EQ(none.rfind("HTTP/1.1 403", 0), 0u) << none;
  EXPECT_NE(none.find("a client certificate from this site's authority is needed: no client "
                      "certificate"),
            std::string::npos)
      << none;
  // A refusal must not give away any of the inventory.
  EXPECT_EQ(none.find("rack4-node12"), std::string::npos) << none;

  // Revoked and reloaded: the web view refuses it too.
  ASSERT_TRUE(ca_.revoke("web01")) << ca_.why();
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  // kill() does not wait for the reload, so the log is polled up to 1000 times 10 ms apart, about
  // 10 s. If the line never comes, the checks below still run.
  for (int i = 0; i < 1000 && server_->log().find("loaded the TLS files again") == std::string::npos; ++i)
    usleep(10000);
  const std::string revoked = get("web01-kept", "/api/servers");
  EXPECT_EQ(revoked.rfind("HTTP/1.1 403", 0), 0u) << revoked;
  EXPECT_NE(revoked.find("revoked"), std::string::npos) << revoked;
  EXPECT_NE(server_->log().find("warning: refused http request from 127.0.0.1:"), std::string::npos)
      << server_->log();
}

TEST_F(WebHttps, BrowserWithAClientCertificateShowsTheInventory) {
  REQUIRE_CHROMIUM();
  ASSERT_TRUE(ca_.bundle("web01", "bundle-password")) << ca_.why();
  Browser browser;
  std::string why;
  if (!browser.use_client_certificate(ca_.ca(), ca_.dir() + "/web01.p12", "bundle-password", why)) {
    // FAIL returns from the test, so the skip is reached only when not every test is required.
    if (require_all_tests()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  RunResult r = browser.dump_dom("https://127.0.0.1:" + std::to_string(server_->http_port()) + "/");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("<title>Servers · hwroster</title>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rack4-node12"), std::string::npos) << r.out;
}

}  // namespace
