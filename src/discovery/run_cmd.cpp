// The shell runner every discovery step reads tool output through.
//
// The command runs as "sh -c COMMAND" with its standard output on a pipe,
// the way popen("r") starts it, but the child is made with vfork: glibc's
// popen goes through posix_spawn, whose child resets the disposition of
// every signal with one system call each (about 130 per command). Over a
// full discovery that costs more than all of the program's own work.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "discovery/discovery.h"
#include "discovery/internal.h"

namespace {

constexpr char kShell[] = "/bin/sh";

// The reading end of one command's output and the command's process; both
// are released (closed, then waited for) when it goes away.
class ShellPipe {
 public:
  explicit ShellPipe(const std::string& command);
  ~ShellPipe();
  ShellPipe(const ShellPipe&) = delete;
  ShellPipe& operator=(const ShellPipe&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_ = nullptr;
  pid_t pid_ = -1;
};

ShellPipe::ShellPipe(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const char* const argv[] = {"sh", "-c", command.c_str(), nullptr};
  const pid_t pid = vfork();
  if (pid == 0) {
    // The child runs on the parent's memory until exec: system calls only.
    if (fds[1] == STDOUT_FILENO)
      fcntl(fds[1], F_SETFD, 0);
    else
      dup2(fds[1], STDOUT_FILENO);
    execve(kShell, const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  file_ = fdopen(fds[0], "r");
  if (file_ == nullptr) close(fds[0]);
}

ShellPipe::~ShellPipe() {
  if (file_ != nullptr) std::fclose(file_);
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

std::string Discovery::run_cmd(const std::string& command) {
  ShellPipe pipe(command);
  if (pipe.get() == nullptr) return {};
  std::string out;
  char buf[4096];
  while (out.size() <= discovery_detail::kCaptureThreshold &&
         std::fgets(buf, sizeof buf, pipe.get())) {
    out += buf;
  }
  return discovery_detail::trim_end(std::move(out));
}
