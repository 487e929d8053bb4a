// hwrosterd tells the service manager when it is ready and when it stops:
// READY=1 once both listeners accept connections, STOPPING=1 on SIGTERM or
// SIGINT, as datagrams to $NOTIFY_SOCKET (here a socket of the test's own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/test_server.h"

extern char** environ;

namespace {

constexpr int kWaitMs = 10000;

// A datagram socket bound to an address of the test's: a path in dir, or an
// abstract name; env is the NOTIFY_SOCKET that names it.
struct NotifySocket {
  int fd = -1;
  std::string env;
  NotifySocket(const std::string& dir, bool abstract) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = abstract ? "@hwrosterd-test-" + std::to_string(getpid()) : dir + "/notify";
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (abstract) addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) env = "NOTIFY_SOCKET=" + name;
  }
  ~NotifySocket() { close(fd); }
  // The next datagram, or "" when none came within the wait.
  std::string next() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) return "";
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  bool quiet() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
};

// hwrosterd with a web view on a new database in dir, NOTIFY_SOCKET from
// env, its standard output in a pipe and its log in dir.
struct Server {
  pid_t pid = -1;
  int out = -1;
  Server(const std::string& dir, const std::string& env) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {hwrosterd_path(), "--db", dir + "/inventory.db", "--listen",
                                     "127.0.0.1:0", "--http", "127.0.0.1:0"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> keep = {env};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) envp.push_back(*e);
    envp.push_back(keep[0].data());
    envp.push_back(nullptr);
    const int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    pid = fork();
    if (pid == 0) exec_child(open("/dev/null", O_RDONLY), p[1], log, args.data(), envp.data(), {});
    close(p[1]);
    close(log);
    out = p[0];
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }
  // What standard output holds now, without waiting.
  std::string output_so_far() const {
    std::string text;
    char buf[512];
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  // SIGTERM or SIGINT, then the exit status (bounded).
  int stop(int signal_number) {
    kill(pid, signal_number);
    int status = -1;
    for (long long end = now_ms() + kWaitMs; now_ms() < end; usleep(10000)) {
      int ws = 0;
      if (waitpid(pid, &ws, WNOHANG) == pid) {
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        pid = -1;
        break;
      }
    }
    return status;
  }
};

// The port of the line of output that starts with prefix; 0 when none.
uint16_t port_after(const std::string& output, const std::string& prefix) {
  const size_t at = output.find(prefix);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(output.c_str() + at + prefix.size()));
}

TEST(ServerNotify, ReadyOnceBothListenersAcceptThenStoppingOnTheSignal) {
  for (const bool abstract : {false, true}) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
      TempDir dir;
      NotifySocket notify(dir.path(), abstract);
      ASSERT_FALSE(notify.env.empty()) << strerror(errno);
      Server server(dir.path(), notify.env);
      ASSERT_GT(server.pid, 0);
      // Nothing is read from the server before READY=1: when it comes, both
      // listeners must already accept connections.
      ASSERT_EQ(notify.next(), "READY=1") << read_file(dir.path() + "/log");
      const std::string output = server.output_so_far();
      const uint16_t line = port_after(output, "listening on 127.0.0.1:");  // the first line
      const uint16_t http = port_after(output, "http listening on 127.0.0.1:");
      ASSERT_NE(line, 0) << output;
      ASSERT_NE(http, 0) << output;
      EXPECT_EQ(::exchange(line, request_line({"LIST_SERVERS"})).reply, "OK\nEND\n");
      EXPECT_EQ(http_get(http, "/metrics").status, 200);
      EXPECT_TRUE(notify.quiet()) << "a second message while serving";

      EXPECT_EQ(server.stop(signal_number), 0) << read_file(dir.path() + "/log");
      EXPECT_EQ(notify.next(), "STOPPING=1");
      EXPECT_TRUE(notify.quiet());
    }
  }
}

TEST(ServerNotify, AnUnreachableNotifySocketIsAWarningOnly) {
  TempDir dir;
  Server server(dir.path(), "NOTIFY_SOCKET=" + dir.path() + "/nobody-listens");
  ASSERT_GT(server.pid, 0);
  std::string output;
  for (long long end = now_ms() + kWaitMs; now_ms() < end && output.find("http listening") == std::string::npos;
       usleep(10000))
    output += server.output_so_far();
  const uint16_t line = port_after(output, "listening on 127.0.0.1:");
  ASSERT_NE(line, 0) << output;
  EXPECT_EQ(::exchange(line, request_line({"LIST_SERVERS"})).reply, "OK\nEND\n");
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::string log = read_file(dir.path() + "/log");
  EXPECT_NE(log.find("warning: cannot tell the service manager READY=1 at NOTIFY_SOCKET " +
                     dir.path() + "/nobody-listens: No such file or directory\n"),
            std::string::npos)
      << log;
}

}  // namespace
