// The shell runner every discovery step reads tool output through.
//
// The command runs as "sh -c COMMAND" with its standard output on a pipe,
// the way popen("r") starts it, but the child is made with vfork: glibc's
// popen goes through posix_spawn, whose child resets the disposition of
// every signal with one system call each (about 130 per command). Over a
// full discovery that costs more than all of the program's own work.
//
// Tools hang on devices in a bad state, and one hanging tool must not cost
// the whole inventory of the machine: every command has a time limit. It
// runs in a process group of its own, so that the shell and everything it
// started can be stopped together, and this process is a subreaper, so that
// what they leave behind is reaped here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "discovery/discovery.h"
#include "discovery/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kShell[] = "/bin/sh";
// Tools print numbers and sort names the C locale's way only in it.
constexpr char kLocale[] = "LC_ALL=C";
// Between SIGTERM and SIGKILL, and after SIGKILL before giving up on a
// process that cannot die (one stuck in the kernel).
constexpr auto kGrace = std::chrono::seconds(2);
// How often the rest of a process group is looked at while it is waited for.
constexpr int kGroupPollMs = 10;
// The largest piece a line reader with a 4096-byte buffer returns.
constexpr size_t kPiece = 4095;

// The process group of the command running now, for the signal handler.
volatile sig_atomic_t g_running_group = 0;

// A signal that ends this process (an interrupt at the terminal, a service
// stop) ends the running command too: in its own process group, it no
// longer gets the terminal's signals.
extern "C" void pass_on_and_end(int sig) {
  const pid_t group = g_running_group;
  if (group > 0) kill(-group, sig);
  raise(sig);  // the handler is reset (SA_RESETHAND): this ends the process
}

// Once per process: the subreaper role and the handlers above, for the
// signals whose default action ends the process and that are not ignored.
void prepare_process() {
  static const bool prepared = [] {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction handler {};
      handler.sa_handler = pass_on_and_end;
      handler.sa_flags = SA_RESETHAND | SA_RESTART;
      sigemptyset(&handler.sa_mask);
      sigaction(sig, &handler, nullptr);
    }
    return true;
  }();
  (void)prepared;
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<decltype(left.count())>(left.count(), 0));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Collects output the way a line reader with a 4096-byte buffer would: in
// pieces of one line or 4095 bytes, each kept up to its first NUL byte. The
// cap counts every byte read, so a flood of NUL bytes ends like any other.
class Capture {
 public:
  // Takes the next bytes read; false once the cap is passed and nothing
  // more is wanted.
  bool take(const char* data, size_t size) {
    while (size > 0) {
      size_t len = std::min(size, kPiece - piece_);
      if (const void* nl = std::memchr(data, '\n', len))
        len = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      if (!cut_) {
        const void* nul = std::memchr(data, '\0', len);
        text_.append(data, nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : len);
        cut_ = nul != nullptr;
      }
      read_ += len;
      piece_ += len;
      data += len;
      size -= len;
      if (piece_ == kPiece || data[-1] == '\n') {
        piece_ = 0;
        cut_ = false;
        if (read_ > discovery_detail::kCaptureThreshold) return false;
      }
    }
    return true;
  }
  std::string text() { return discovery_detail::trim_end(std::move(text_)); }

 private:
  std::string text_;
  size_t read_ = 0;   // every byte taken
  size_t piece_ = 0;  // bytes of the current piece
  bool cut_ = false;  // the current piece had a NUL: the rest of it is dropped
};

// The caller's environment with LC_ALL=C in place of any LC_ALL.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(kLocale));
  env.push_back(nullptr);
  return env;
}

// Starts the command with its output on a pipe; returns the shell's pid
// (also its process group) and the reading end, or -1.
pid_t start(const std::string& command, Fd& output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const char* const argv[] = {"sh", "-c", command.c_str(), nullptr};
  std::vector<char*> env = child_environment();
  const pid_t pid = vfork();
  if (pid == 0) {
    // The child runs on the parent's memory until exec: system calls only.
    setpgid(0, 0);
    if (fds[1] == STDOUT_FILENO)
      fcntl(fds[1], F_SETFD, 0);
    else
      dup2(fds[1], STDOUT_FILENO);
    execve(kShell, const_cast<char* const*>(argv), env.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  g_running_group = pid;
  output.reset(fds[0]);
  return pid;
}

// Reads the output into capture until its end, the cap, or the deadline
// (false).
bool read_output(int fd, Capture& capture, Clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0) return true;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !capture.take(buf, static_cast<size_t>(n))) return true;
  }
}

// Waits for the shell until the deadline; true once it has been reaped,
// with its wait status in status (0 when it could not be had).
bool wait_for_shell(pid_t pid, Clock::time_point deadline, int& status) {
  Fd exited;
  for (;;) {
    status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    // A pidfd becomes readable when the process ends; without one (Linux
    // before 5.3) look again shortly.
    if (exited.get() < 0) exited.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    pollfd p{exited.get(), POLLIN, 0};
    if (exited.get() >= 0)
      poll(&p, 1, ms_until(deadline));
    else
      poll(nullptr, 0, std::min(kGroupPollMs, ms_until(deadline)));
  }
}

// Reaps what is left of the process group until none of it exists (true)
// or the deadline passes.
bool reap_group(pid_t group, Clock::time_point deadline) {
  for (;;) {
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() >= deadline) return false;
    poll(nullptr, 0, std::min(kGroupPollMs, ms_until(deadline)));
  }
}

// The whole group: SIGTERM (with SIGCONT, so that a stopped process gets
// it), SIGKILL for whatever is left after the grace period.
void stop_group(pid_t group) {
  kill(-group, SIGTERM);
  kill(-group, SIGCONT);
  if (reap_group(group, Clock::now() + kGrace)) return;
  kill(-group, SIGKILL);
  reap_group(group, Clock::now() + kGrace);
}

}  // namespace

namespace discovery_detail {

ToolRun run_tool(const std::string& command) {
  prepare_process();
  ToolRun run;
  const Clock::time_point deadline = Clock::now() + kCommandTimeLimit;
  Fd output;
  const pid_t pid = start(command, output);
  if (pid < 0) return run;
  run.started = true;
  Capture capture;
  bool finished = read_output(output.get(), capture, deadline);
  // Past the cap the writer meets a closed pipe and ends.
  output.reset();
  // The command is over once its shell and everything it started are.
  int status = 0;
  finished = finished && wait_for_shell(pid, deadline, status) && reap_group(pid, deadline);
  if (!finished) {
    stop_group(pid);
    run.stopped = true;
    std::fprintf(stderr, "warning: command did not finish within %lld s and was stopped: %s\n",
                 static_cast<long long>(kCommandTimeLimit.count()), command.c_str());
  } else if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  g_running_group = 0;
  run.output = capture.text();
  return run;
}

std::string tool_failure(const std::string& tool, const ToolRun& run) {
  if (!run.started) return tool + " could not be started";
  if (run.stopped)
    return tool + " was stopped after " + std::to_string(kCommandTimeLimit.count()) + " s";
  if (run.signal != 0) return tool + " was ended by signal " + std::to_string(run.signal);
  // The shell's status for a command it cannot find.
  if (run.exit_status == 127) return tool + " not found";
  if (run.exit_status != 0) return tool + " failed (exit status " + std::to_string(run.exit_status) + ")";
  return {};
}

void note_source(SourceCheck* check, const std::string& failure) {
  if (check == nullptr) return;
  check->worked = failure.empty();
  check->reason = failure;
}

}  // namespace discovery_detail

std::string Discovery::run_cmd(const std::string& command) {
  return discovery_detail::run_tool(command).output;
}
