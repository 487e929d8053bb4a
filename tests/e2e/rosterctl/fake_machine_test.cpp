// The harness itself: a fake machine shows its own files and tools and
// nothing of the host's, and leaves the host untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_machine.h"

TEST(FakeMachine, ShowsOnlyItsOwnToolsFilesAndHostName) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  m.hostname("box1");
  m.file("/proc/cpuinfo", "processor\t: 0\n");
  m.file("/run/marker", "fake\n");
  m.dir("/sys/class/net");
  m.tool_cases("dmidecode", {{"-t 17", "seventeen\n"}, {"-t 4", "four\n"}});
  auto r = m.run_program({"/bin/sh", "-c",
                          "cat /proc/cpuinfo /run/marker; dmidecode -t 17; dmidecode -t 9; "
                          "ls /sys/class; cat /proc/sys/kernel/hostname; lspci || echo no-lspci"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "processor\t: 0\nfake\nseventeen\nnet\nbox1\nno-lspci\n");
  EXPECT_EQ(m.calls(), (std::vector<std::string>{"dmidecode [-t] [17]", "dmidecode [-t] [9]"}));
  EXPECT_NE(access("/run/marker", F_OK), 0) << "the fake tree leaked onto the host";
}
