/*
 * Runs an external Chromium once per page request. The constructor looks the binary up through
 * find and drops the reason, so with none installed binary_ stays empty; REQUIRE_CHROMIUM calls
 * find itself to report why. dump_dom and screenshot add only their own switches and hand over to
 * run, which supplies the common ones and the time limit.
 */
#include "support/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

constexpr int kRunMs = 60000;

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string Browser::find(std::string& why) {
  // A set but unusable override ends the search instead of falling back to PATH, so a mistyped
  // path is reported; an empty value counts as unset.
  if (const char* set = std::getenv("ROSTERCTL_CHROMIUM"); set && *set) {
    if (executable(set)) return set;
    why = std::string("ROSTERCTL_CHROMIUM=") + set + " is not an executable file";
    return "";
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      // An empty PATH entry means the current directory: "/usr/bin::/bin" also tries ./chromium.
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (executable(candidate)) return candidate;
    }
  }
  why = "no chromium on PATH (Debian package chromium, or set ROSTERCTL_CHROMIUM)";
  return "";
}

Browser::Browser() {
  std::string why;
  binary_ = find(why);
}

// runs_ grows before use, so successive profiles are folders 1, 2, 3 under profiles_.
RunResult Browser::run(const std::vector<std::string>& args) {
  // A new empty profile each time, and nothing that talks to other hosts.
  std::vector<std::string> argv = {
      binary_, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-dev-shm-usage", "--hide-scrollbars",
      "--user-data-dir=" + profiles_.path() + "/" + std::to_string(++runs_)};
  // The sandbox needs user namespaces that root does not get.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout_ms = kRunMs;
  return run_process(argv, options);
}

RunResult Browser::dump_dom(const std::string& url) { return run({"--dump-dom", url}); }

RunResult Browser::screenshot(const std::string& url, const std::string& png, int width,
                              int height) {
  return run({"--screenshot=" + png,
              "--window-size=" + std::to_string(width) + "," + std::to_string(height), url});
}
