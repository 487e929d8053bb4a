// The real binary in a hostile environment: an output pipe closed early,
// standard descriptors closed at start, a tool flooding NUL bytes, a caller's
// locale, an output that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/lsblk_json.h"
#include "support/sample_server.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

const char kUpsertRow[] = "OK\n17\x01" "disk\x01" "3\x01S1\x01" "0\nEND\n";
const char kWriteError[] = "error: cannot write to standard output: No space left on device\n";

// lsblk listing of count disks sd0, sd1, ...
std::string many_disks(size_t count) {
  std::vector<BlockDev> disks;
  for (size_t i = 0; i < count; ++i)
    disks.push_back({.name = "sd" + std::to_string(i), .size = "1T", .type = "disk",
                     .serial = "\"S" + std::to_string(i) + "\""});
  return lsblk_json(disks);
}

// Runs before exec: descriptor fd replaced by /dev/full.
std::function<bool(std::string&)> onto_dev_full(int fd) {
  return [fd](std::string& error) {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, fd) < 0) {
      error = "cannot open /dev/full";
      return false;
    }
    close(full);
    return true;
  };
}

// Runs before exec: the given descriptors closed.
std::function<bool(std::string&)> closing(std::vector<int> fds) {
  return [fds](std::string&) {
    for (int fd : fds) close(fd);
    return true;
  };
}

TEST(HostileEnvironment, AClosedOutputPipeStopsNoSubmission) {
  REQUIRE_FAKE_MACHINE();
  // discover 3 | head -1 with 300 disks and a server answering each upsert
  // with a row; the same with the warnings (standard error) into the pipe.
  for (const char* redirect : {"", " 2>&1"}) {
    FakeMachine m;
    m.tool_output("lsblk", many_disks(300));
    TestServer server;
    server.script({{kUpsertRow}});
    const std::string status = m.host_path("/status");
    const std::string script = "{ " + sh_quote(rosterctl_path()) + " --port " +
                               server.port_text() + " discover 3" + redirect + "; echo $? >" +
                               sh_quote(status) + "; } | head -n 1";
    const RunResult r = m.run_program({"/bin/sh", "-c", script});
    EXPECT_FALSE(r.timed_out) << redirect;
    EXPECT_EQ(read_file(status), "0\n") << redirect;
    EXPECT_EQ(server.connections(), 300) << redirect;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << redirect << ": " << r.out;
  }
}

TEST(HostileEnvironment, ClosedStandardDescriptorsAreNotReused) {
  // With 2 closed, the socket would take it and the connect report would
  // be written into the socket.
  const std::string dead = std::to_string(unused_port());
  for (const std::vector<int>& fds : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
    RunOptions options;
    options.before_exec = closing(fds);
    const RunResult r = run_rosterctl({"--port", dead, "list-servers"}, options);
    EXPECT_EQ(r.status, 1) << fds.size();
  }
}

TEST(HostileEnvironment, AClosedErrorOutputStopsNoSubmission) {
  REQUIRE_FAKE_MACHINE();
  // One connection reset among 300: its report must not end the run.
  FakeMachine m;
  m.tool_output("lsblk", many_disks(300));
  TestServer server;
  server.script({{"OK\n1\x01" "a\n", 0, 0, true}, {"OK\nEND\n"}});
  RunOptions options;
  options.before_exec = closing({2});
  const RunResult r = m.run({"--port", server.port_text(), "discover", "3", "--type", "disk"},
                            options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 300 parts, submitted 299 to server\n");
  EXPECT_EQ(server.connections(), 300);
}

TEST(HostileEnvironment, ANulFloodEndsAtTheCaptureCap) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  m.tool("lsblk", "exec cat /dev/zero");
  RunOptions options;
  options.timeout_ms = 30000;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = m.run({"discover-only", "--type", "disk"}, options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fakehost\n");
  // Both lsblk command lines were read up to the cap; neither hit the time limit.
  EXPECT_EQ(r.err, "warning: lsblk returned no data\n");
}

TEST(HostileEnvironment, ToolsRunInTheCLocale) {
  REQUIRE_FAKE_MACHINE();
  // lsblk writes sizes with the locale's decimal comma.
  const std::string dot = lsblk_json({{.name = "sda", .size = "931.5G", .type = "disk"}});
  std::string comma = dot;
  comma.replace(comma.find("931.5G"), 6, "931,5G");
  const Strings locales[] = {
      {"LANG=de_DE.UTF-8", "LC_ALL"},
      {"LC_ALL=de_DE.UTF-8"},
      {"LC_NUMERIC=de_DE.UTF-8", "LC_ALL"},
  };
  for (const Strings& env : locales) {
    FakeMachine m;
    m.file("/run/dot.json", dot);
    m.file("/run/comma.json", comma);
    m.tool("lsblk", "if [ \"$LC_ALL\" = C ]; then cat " + sh_quote(m.host_path("/run/dot.json")) +
                        "; else cat " + sh_quote(m.host_path("/run/comma.json")) + "; fi");
    RunOptions options;
    options.env = env;
    const RunResult r = m.run({"discover", "3", "--dry-run", "--type", "disk"}, options);
    EXPECT_EQ(r.status, 0) << env[0];
    EXPECT_NE(r.out.find("  disk_size_gb: 931\n"), std::string::npos) << env[0] << "\n" << r.out;
    // The command line itself is unchanged.
    EXPECT_EQ(m.calls(), Strings{"lsblk [-J] [-o] "
                                 "[NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,"
                                 "MOUNTPOINTS]"})
        << env[0];
  }
}

TEST(HostileEnvironment, AnOutputThatCannotBeWrittenFailsAfterTheWork) {
  REQUIRE_FAKE_MACHINE();
  TestServer server;
  server.script({{kUpsertRow}});
  const std::string port = server.port_text();
  struct Case {
    Strings args;
    int connections;  // upserts sent despite the failing output
  };
  const Case cases[] = {
      {{"--port", port, "list-parts", "3"}, 1},
      {{"discover-only"}, 0},
      {{"discover", "3", "--dry-run"}, 0},
      {{"--port", port, "discover", "3"}, 10},
      {{"--help"}, 0},
  };
  int sent = 0;
  for (const Case& c : cases) {
    FakeMachine m;
    install_sample_server(m);
    RunOptions options;
    options.before_exec = onto_dev_full(1);
    const RunResult r = m.run(c.args, options);
    EXPECT_EQ(r.status, 1) << c.args[0];
    // The error is the last line, and the only one.
    const size_t n = sizeof kWriteError - 1;
    EXPECT_TRUE(r.err.size() >= n && r.err.compare(r.err.size() - n, n, kWriteError) == 0)
        << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("error: "), r.err.size() - n) << c.args[0] << ": " << r.err;
    sent += c.connections;
    EXPECT_EQ(server.connections(), sent) << c.args[0];
  }
}

}  // namespace
