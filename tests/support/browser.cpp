/*
 * Finds a Chromium binary and runs it headless as a child process, one process for each page or
 * screenshot. Both public page calls go through run(), which adds the fixed switches and a fresh
 * profile folder. Setting up a client certificate leaves a home folder and a policy folder behind,
 * and later runs see these through HOME and a private bind mount. That setup therefore has to come
 * before the page load that needs it.
 */
#include "support/browser.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Milliseconds: a run gets at most one minute.
constexpr int kRunMs = 60000;

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string Browser::find(std::string& why) {
  // An empty variable counts as unset. One that names an unusable file is an error and does not
  // fall back to PATH, so a wrong setting is noticed.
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
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      // An empty PATH entry means the current folder. Folders are the outer loop, so
      // chromium-browser in an earlier folder wins over chromium in a later one.
      if (executable(candidate)) return candidate;
    }
  }
  why = "no chromium on PATH (Debian package chromium, or set ROSTERCTL_CHROMIUM)";
  return "";
}

Browser::Browser() {
  std::string why;
  // The reason is dropped here and binary_ stays empty when nothing is found; tests use
  // REQUIRE_CHROMIUM first to skip or fail with it.
  binary_ = find(why);
}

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
  // home_ is set only by use_client_certificate(); without it the browser runs with no changed
  // HOME and no mounts.
  if (!home_.empty()) {
    options.env = {"HOME=" + home_};
    const std::string policy = policy_;
    options.before_exec = [policy](std::string& error) {
      // The order matters: first a mount namespace of its own, then every mount made private so
      // that nothing propagates back to the host, and only then the policy folder bound over
      // /etc/chromium.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(policy.c_str(), "/etc/chromium", nullptr, MS_BIND, nullptr) != 0) {
        error = std::string("mount namespace for the policy: ") + std::strerror(errno);
        return false;
      }
      return true;
    };
  }
  return run_process(argv, options);
}

bool Browser::use_client_certificate(const std::string& ca, const std::string& p12,
                                     const std::string& password, std::string& why) {
  if (geteuid() != 0) {
    why = "the browser's policy needs a mount namespace, which needs root";
    return false;
  }
  struct stat st {};
  // A bind mount needs an existing mount point, and a folder can only be mounted over a folder.
  if (::stat("/etc/chromium", &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "no /etc/chromium to hold the browser's policy";
    return false;
  }
  for (const char* tool : {"/usr/bin/certutil", "/usr/bin/pk12util"}) {
    if (access(tool, X_OK) != 0) {
      why = std::string(tool) + " is missing (Debian package libnss3-tools)";
      return false;
    }
  }
  home_ = profiles_.path() + "/home";
  const std::string db = home_ + "/.pki/nssdb";
  std::filesystem::create_directories(db);
  const std::string nss = "sql:" + db;
  // The steps build on each other: create the database without a password, add the authority as
  // trusted to issue server certificates (C in the first trust field), then import the client's
  // certificate and key. The first failure ends the setup.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/certutil", "-N", "-d", nss, "--empty-password"},
           {"/usr/bin/certutil", "-A", "-d", nss, "-n", "site authority", "-t", "C,,", "-i", ca},
           {"/usr/bin/pk12util", "-i", p12, "-d", nss, "-W", password}}) {
    RunResult r = run_process(argv);
    if (r.status != 0) {
      why = argv[0] + ": " + r.err + r.out;
      return false;
    }
  }
  // The folder that stands for /etc/chromium: what is there, and the policy
  // that picks the first matching certificate without asking.
  policy_ = profiles_.path() + "/etc-chromium";
  std::filesystem::create_directories(policy_ + "/policies/managed");
  // The mount hides the real folder, so its regular files are copied. Subfolders are not, which
  // leaves the machine's own policies out.
  for (const auto& entry : std::filesystem::directory_iterator("/etc/chromium"))
    if (entry.is_regular_file())
      std::filesystem::copy_file(entry.path(), policy_ + "/" + entry.path().filename().string());
  // Each list entry is itself JSON inside a string, hence the escaped quotes. The empty filter
  // accepts any client certificate. The temporary stream closes at the end of the statement, so
  // the file is complete before a browser starts.
  std::ofstream(policy_ + "/policies/managed/client-certificate.json")
      << R"({"AutoSelectCertificateForUrls": ["{\"pattern\":\"https://127.0.0.1:*\",\"filter\":{}}"]})"
      << "\n";
  return true;
}

// Chromium prints the DOM to standard output, so the page is in the result's out.
RunResult Browser::dump_dom(const std::string& url) { return run({"--dump-dom", url}); }

RunResult Browser::screenshot(const std::string& url, const std::string& png, int width,
                              int height) {
  return run({"--screenshot=" + png,
              "--window-size=" + std::to_string(width) + "," + std::to_string(height), url});
}
