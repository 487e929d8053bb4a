/*
 * Starts child programs and collects their output, exit status and peak memory. run_process()
 * makes three pipes, forks, and lets exec_child() wire them up in the child, while the parent
 * serves all three from one poll loop until both outputs close or the time is up. It then reaps
 * the child and turns its end into a RunResult, whose status stays -1 if the pipes or the fork
 * fail.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace {

// Maps each name to its whole entry, so a later override replaces an earlier one. With "LC_ALL=C"
// and "HOME", LC_ALL is set and HOME is dropped.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : overrides) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      vars.erase(entry);
    } else {
      vars[entry.substr(0, eq)] = entry;
    }
  }
  std::vector<std::string> out;
  for (auto& [key, entry] : vars) out.push_back(entry);
  return out;
}

}  // namespace

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void exec_child(int in, int out, int err, char* const argv[], char* const envp[],
                const std::function<bool(std::string& error)>& before_exec) {
  // The copies made by dup2() lack the close-on-exec flag and survive execve(), while the pipe
  // descriptors themselves close there. Doing this first sends errors from before_exec to the new
  // standard error.
  if (in >= 0) dup2(in, 0);
  if (out >= 0) dup2(out, 1);
  if (err >= 0) dup2(err, 2);
  if (before_exec) {
    std::string error;
    if (!before_exec(error)) {
      error += "\n";
      if (write(2, error.data(), error.size()) < 0) _exit(125);
      _exit(125);
    }
  }
  // There is no PATH search here, so argv[0] must be a path.
  execve(argv[0], argv, envp);
  std::string error = std::string("exec ") + argv[0] + ": " + std::strerror(errno) + "\n";
  if (write(2, error.data(), error.size()) < 0) _exit(127);
  _exit(127);
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;

  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> envp, args;
  // These pointers refer into env and argv_copy, which must stay unchanged until the child has
  // called execve().
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0)
    exec_child(in_pipe[0], out_pipe[1], err_pipe[1], args.data(), envp.data(), options.before_exec);
  // The parent must drop the child's ends, or its reads would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // Feed standard input and drain both outputs without blocking on either.
  int in_fd = in_pipe[1];
  // A blocking write to a child that reads slowly would stop the draining of its outputs, and both
  // sides could wait forever.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // One deadline covers the whole run, so steady output does not extend it.
  const long long deadline = now_ms() + options.timeout_ms;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    long long left = deadline - now_ms();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int r = poll(fds, n, static_cast<int>(left));
    // After EINTR r is negative, the loop below is skipped, and the next round computes the time
    // left afresh.
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n && r > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.stdin_text.data() + in_off,
                          options.stdin_text.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // Any other write error counts the input as sent, so the pipe is closed and reading goes
        // on.
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = options.stdin_text.size();
        if (in_off == options.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  int wstatus = 0;
  rusage usage{};
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kb = usage.ru_maxrss;
  // A child killed at the time limit by SIGKILL, signal 9, gets 137.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

std::string rosterctl_path() {
  const char* over = std::getenv("ROSTERCTL_TEST_BIN");
  return over && *over ? over : ROSTERCTL_BIN;
}

RunResult run_rosterctl(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {rosterctl_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

bool require_all_tests() {
  const char* v = std::getenv("ROSTERCTL_REQUIRE_ALL");
  // Unset, empty and "0" mean false; other values mean true.
  return v && *v && std::strcmp(v, "0") != 0;
}
