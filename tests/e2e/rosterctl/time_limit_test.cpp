// Commands that never finish: each is stopped 60 s after its start with one
// warning, what it printed until then is used, the other steps still run,
// and nothing of it is left running or unreaped. Each case waits a minute:
// the build starts these tests first so that they overlap the rest.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "support/fake_machine.h"
#include "support/lsblk_json.h"
#include "support/sample_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLimitSeconds = 60;
constexpr double kBoundSeconds = 70;

const char kLsblkWarning[] =
    "warning: command did not finish within 60 s and was stopped: lsblk -J -o "
    "NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS 2>/dev/null\n";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Child {
  pid_t pid;
  bool ended;  // a zombie
};

// Children of this process. With this process a subreaper, whatever a run
// leaves behind (running, or ended and not reaped) is reparented here.
std::vector<Child> children() {
  std::vector<Child> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::string state, ppid;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> ppid;
    if (ppid == self) found.push_back({std::atoi(e->d_name), state == "Z"});
  }
  closedir(proc);
  return found;
}

// Kills and reaps what a run left behind; returns how many there were.
size_t reap_leftovers() {
  const std::vector<Child> left = children();
  for (const Child& c : left) kill(c.pid, SIGKILL);
  for (const Child& c : left) waitpid(c.pid, nullptr, 0);
  return left.size();
}

// Memory and processors from dmidecode, disks from lsblk, one graphics
// adapter from lspci: the disk step's tool is the one that misbehaves.
void install_machine(FakeMachine& m) {
  install_sample_server(m);
  m.tool_cases("lspci", {{"-mm", "03:00.0 \"VGA compatible controller\" \"ASPEED Technology, "
                                 "Inc.\" \"ASPEED Graphics Family\" -r52 \"Super Micro "
                                 "Computer Inc\" \"Device 097b\"\n"}});
}

const std::string& listing() {
  static const std::string text = lsblk_json({
      {.name = "sda", .size = "931.5G", .type = "disk", .serial = "\"S1\""},
      {.name = "sdb", .size = "1.8T", .type = "disk", .serial = "\"S2\""},
  });
  return text;
}

// Runs a full dry run with lsblk printing the listing and then doing
// hang_body; expects the run to end at the time limit with the output of a
// run whose lsblk ends at once, plus the warning.
void expect_stopped_at_the_limit(const std::string& hang_body) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  FakeMachine m;
  install_machine(m);
  const std::string data = m.host_path("/run/listing.json");
  m.file("/run/listing.json", listing());
  m.tool("lsblk", "cat " + sh_quote(data));
  const RunResult reference = m.run({"discover", "3", "--dry-run"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_NE(reference.out.find("device_name: sdb\n"), std::string::npos) << reference.out;
  ASSERT_NE(reference.out.find("[dry-run] type: gpu"), std::string::npos) << reference.out;
  // The network step, after the disk step, has no ip to run.
  ASSERT_EQ(reference.err, "warning: ip -j link show failed\n");

  m.tool("lsblk", "cat " + sh_quote(data) + "\n" + hang_body);
  RunOptions options;
  options.timeout_ms = 100000;
  const Clock::time_point start = Clock::now();
  const RunResult r = m.run({"discover", "3", "--dry-run"}, options);
  const double took = seconds_since(start);
  EXPECT_EQ(reap_leftovers(), 0u);

  EXPECT_FALSE(r.timed_out);
  EXPECT_GE(took, kLimitSeconds);
  EXPECT_LT(took, kBoundSeconds);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, reference.out);
  // The warning comes when the disk step ends, before the later steps'.
  EXPECT_EQ(r.err, kLsblkWarning + reference.err);
}

TEST(CommandTimeLimit, AToolThatSleepsForeverIsStopped) {
  REQUIRE_FAKE_MACHINE();
  expect_stopped_at_the_limit("sleep 100000");
}

TEST(CommandTimeLimit, AChildKeepingTheOutputOpenIsStopped) {
  REQUIRE_FAKE_MACHINE();
  // The tool ends at once; its child holds the pipe.
  expect_stopped_at_the_limit("sleep 100000 &");
}

TEST(CommandTimeLimit, AToolThatClosesItsOutputAndRunsOnIsStopped) {
  REQUIRE_FAKE_MACHINE();
  expect_stopped_at_the_limit("exec >&-\nsleep 100000");
}

TEST(CommandTimeLimit, AToolIgnoringTerminationIsKilled) {
  REQUIRE_FAKE_MACHINE();
  expect_stopped_at_the_limit("trap '' TERM\nsleep 100000");
}

TEST(CommandTimeLimit, AShellThatClosesItsOutputAndRunsOnIsStopped) {
  // The command line itself closes the output: the output ends at once,
  // the command does not. What it printed before is kept.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::internal::CaptureStderr();
  const Clock::time_point start = Clock::now();
  const std::string out = Discovery::run_cmd("echo kept; exec >&-; sleep 100000 & sleep 100000");
  const double took = seconds_since(start);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "kept");
  EXPECT_GE(took, kLimitSeconds);
  EXPECT_LT(took, kBoundSeconds);
  EXPECT_EQ(err,
            "warning: command did not finish within 60 s and was stopped: echo kept; exec >&-; "
            "sleep 100000 & sleep 100000\n");
  EXPECT_EQ(reap_leftovers(), 0u);
}

TEST(CommandSignals, AStoppedRunStopsItsCommandToo) {
  REQUIRE_FAKE_MACHINE();
  // The command has a process group of its own, out of reach of a signal
  // meant for the run (a service stop, an interrupt at the terminal).
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  FakeMachine m;
  m.tool("lsblk", "sleep 100000");
  const std::string script = sh_quote(rosterctl_path()) +
                             " discover-only --type disk & sleep 1; kill -TERM $!; wait $!; "
                             "echo $?";
  const Clock::time_point start = Clock::now();
  const RunResult r = m.run_program({"/bin/sh", "-c", script});
  const double took = seconds_since(start);
  EXPECT_EQ(r.out, "143\n");  // ended by the signal
  EXPECT_LT(took, 10);
  // The command's processes were reparented here when the run ended; they
  // end too, shortly.
  size_t running = 0;
  for (int i = 0; i < 200; ++i) {
    running = 0;
    for (const Child& c : children()) running += c.ended ? 0 : 1;
    if (running == 0) break;
    usleep(10000);
  }
  EXPECT_EQ(running, 0u);
  reap_leftovers();
}

}  // namespace
