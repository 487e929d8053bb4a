// Headless Chromium for the web view's tests: a page's DOM after loading
// (--dump-dom) and screenshots, each run with a new empty profile and
// without any traffic of the browser's own.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_process.h"  // TempDir

class Browser {
 public:
  Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The Chromium to run: $ROSTERCTL_CHROMIUM, else chromium or
  // chromium-browser on PATH; empty when there is none (why says so).
  static std::string find(std::string& why);

  // A scratch folder that goes with the browser (for screenshots).
  const std::string& folder() const { return profiles_.path(); }

  // From now on the browser trusts the authority ca (PEM) and presents the
  // client certificate of the PKCS#12 bundle p12 to every https://127.0.0.1
  // page that asks: an NSS database in a home folder of its own (certutil
  // and pk12util, Debian libnss3-tools) and the policy that picks the
  // certificate, in a mount namespace of the browser's own (root). False
  // with why set when that cannot be made here.
  bool use_client_certificate(const std::string& ca, const std::string& p12,
                              const std::string& password, std::string& why);

  // The serialised DOM of url once loaded (status 0 on success).
  RunResult dump_dom(const std::string& url);
  // A PNG of url at the given window size.
  RunResult screenshot(const std::string& url, const std::string& png, int width, int height);

 private:
  RunResult run(const std::vector<std::string>& args);

  std::string binary_;
  TempDir profiles_;  // a scratch folder for the profiles
  int runs_ = 0;
  std::string home_;    // with a client certificate: the home folder
  std::string policy_;  // and the folder mounted over /etc/chromium
};

// Skips the current test (or fails it under ROSTERCTL_REQUIRE_ALL) when no
// Chromium is installed.
#define REQUIRE_CHROMIUM()                           \
  do {                                               \
    std::string why_;                                \
    if (Browser::find(why_).empty()) {               \
      if (require_all_tests()) FAIL() << why_;       \
      GTEST_SKIP() << why_;                          \
    }                                                \
  } while (0)
