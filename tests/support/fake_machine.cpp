/*
 * Builds a throwaway machine in a temporary folder and runs programs inside it. The constructor
 * lays out a tool folder and a root tree. The methods then fill these with scripts, links and
 * files, and run_program() has the child bind the root tree over the real paths just before exec.
 * Fake tools append to one log, which calls() reads back. The content has to be in place before
 * run(), and available() tells beforehand whether the namespaces can be made.
 */
#include "support/fake_machine.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "discovery/devices.h"

namespace fs = std::filesystem;

namespace {

// Folders replaced by a fake tree, and the one file.
const char* const kFakedDirs[] = {"/sys/class", "/sys/devices", "/sys/devices/system/cpu", "/run",
                                  "/var/lib"};
// Bound as a single file, so the rest of /proc stays the real one.
const char kFakedCpuinfo[] = "/proc/cpuinfo";

// Real programs every fake machine offers (discovery and fake tools use them).
const char* const kRealTools[] = {"cat", "readlink", "ls", "head", "tail", "tr", "sed",
                                  "grep", "sleep", "true", "false", "basename", "dirname",
                                  "touch", "printf", "echo", "env", "wc", "od"};

// Creates missing parent folders and replaces old content. The mode is set once the stream is
// closed, so a script is complete before it becomes executable.
void write_file(const std::string& path, const std::string& content, bool executable) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  if (executable) chmod(path.c_str(), 0755);
}

// Reads errno, so it has to directly follow the failed call. It returns false so that a hook can
// end with "return fail_with(...)".
bool fail_with(std::string& error, const std::string& what) {
  error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::string sh_quote(const std::string& text) { return discovery_detail::shell_word(text); }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

FakeMachine::FakeMachine() {
  std::string tmpl = (fs::temp_directory_path() / "rosterctl-fake-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  base_ = tmpl;
  bin_ = base_ + "/bin";
  root_ = base_ + "/root";
  data_ = base_ + "/data";
  log_ = base_ + "/calls.log";
  fs::create_directories(bin_);
  fs::create_directories(data_);
  // Each folder must exist in the tree, empty or not, because run_program() uses it as a bind
  // source. /sys/devices/system/cpu is also a mount target inside the already bound /sys/devices.
  for (const char* d : kFakedDirs) fs::create_directories(root_ + d);
  write_file(root_ + kFakedCpuinfo, "", false);
  for (const char* t : kRealTools) link_real(t);
}

FakeMachine::~FakeMachine() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

bool FakeMachine::available(std::string& why) {
  if (geteuid() != 0) {
    why = "fake machine needs root for a private mount namespace (unshare -m); skipped";
    return false;
  }
  // Tried in a short-lived child, since unshare() here would move the test process itself into the
  // new namespaces.
  pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWNS | CLONE_NEWUTS) == 0 ? 0 : 1);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    why = "cannot create a private mount namespace here (unshare failed); skipped";
    return false;
  }
  return true;
}

std::string FakeMachine::host_path(const std::string& path) const { return root_ + path; }

void FakeMachine::tool(const std::string& name, const std::string& body) {
  std::string script = "#!/bin/sh\n";
  // The braces send the whole line through one append to the log. A tool ip called with -j link
  // leaves "ip [-j] [link]".
  script += "{ printf '%s' " + sh_quote(name) +
            "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> " +
            sh_quote(log_) + "\n";
  script += body;
  script += "\n";
  std::error_code ec;
  // The name may be a link made by link_real(). Without the removal, writing would follow the link
  // and truncate the host's real program.
  fs::remove(bin_ + "/" + name, ec);
  write_file(bin_ + "/" + name, script, true);
}

void FakeMachine::remove_tool(const std::string& name) {
  std::error_code ec;
  fs::remove(bin_ + "/" + name, ec);
}

// The text goes into a numbered data file that the script prints with cat, so no byte of it passes
// through shell quoting. The counter gives each call a fresh file, and an earlier output is not
// overwritten.
void FakeMachine::tool_output(const std::string& name, const std::string& text) {
  std::string path = data_ + "/out" + std::to_string(data_files_++);
  write_file(path, text, false);
  tool(name, "cat " + sh_quote(path));
}

void FakeMachine::tool_cases(const std::string& name,
                             const std::vector<std::pair<std::string, std::string>>& cases) {
  // "$*" joins the arguments with single spaces, so the key "-j link show" matches those three
  // arguments. Keys are quoted in the patterns, which makes * and ? in them match literally.
  std::string body = "case \"$*\" in\n";
  for (const auto& [args, text] : cases) {
    std::string path = data_ + "/out" + std::to_string(data_files_++);
    write_file(path, text, false);
    body += "  " + sh_quote(args) + ") cat " + sh_quote(path) + " ;;\n";
  }
  body += "esac";
  tool(name, body);
}

void FakeMachine::link_real(const std::string& name) {
  // The first folder with an executable of that name wins. When none has it, an existing entry in
  // bin_ stays as it was.
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string real = std::string(dir) + name;
    if (access(real.c_str(), X_OK) == 0) {
      std::error_code ec;
      fs::remove(bin_ + "/" + name, ec);
      fs::create_symlink(real, bin_ + "/" + name, ec);
      return;
    }
  }
}

void FakeMachine::file(const std::string& path, const std::string& content) {
  write_file(root_ + path, content, false);
}

void FakeMachine::dir(const std::string& path) { fs::create_directories(root_ + path); }

// The target is stored as given, without root_ in front. An absolute target under /sys/devices
// therefore resolves into the fake tree once that is mounted. Whatever stood at path is replaced.
void FakeMachine::symlink(const std::string& path, const std::string& target) {
  fs::create_directories(fs::path(root_ + path).parent_path());
  std::error_code ec;
  fs::remove(root_ + path, ec);
  fs::create_symlink(target, root_ + path);
}

RunResult FakeMachine::run(const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv = {rosterctl_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, std::move(options));
}

RunResult FakeMachine::run_program(const std::vector<std::string>& argv, RunOptions options) {
  // bin_ is the whole PATH, so a program that was neither faked nor linked is not found by name.
  options.env.push_back("PATH=" + bin_);
  const std::string root = root_;
  const std::string host = hostname_;
  auto user_hook = options.before_exec;
  // Captures copies of the root path and hostname, so the hook reads no members of this object
  // when it runs in the child.
  options.before_exec = [root, host, user_hook](std::string& error) {
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return fail_with(error, "unshare");
    // A new namespace may still share mount events with the host. Making / private first keeps the
    // binds below from spreading there.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fail_with(error, "make / private");
    // Follows the order of kFakedDirs: /sys/devices comes before the cpu folder inside it, as a
    // later bind of the parent would hide the child's.
    for (const char* d : kFakedDirs) {
      std::string from = root + d;
      if (mount(from.c_str(), d, nullptr, MS_BIND, nullptr) != 0)
        return fail_with(error, std::string("bind over ") + d);
    }
    std::string cpuinfo = root + kFakedCpuinfo;
    if (mount(cpuinfo.c_str(), kFakedCpuinfo, nullptr, MS_BIND, nullptr) != 0)
      return fail_with(error, "bind over /proc/cpuinfo");
    if (sethostname(host.data(), host.size()) != 0) return fail_with(error, "sethostname");
    // The caller's hook comes last because it may give up root, which the mounts and sethostname
    // need.
    return user_hook ? user_hook(error) : true;
  };
  return run_process(argv, options);
}

// No log file yet means no calls and an empty list. An argument holding a line break spreads its
// call over several entries.
std::vector<std::string> FakeMachine::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
