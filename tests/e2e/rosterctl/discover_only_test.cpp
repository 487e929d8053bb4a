// discover-only on fake machines: options, grouping and the tree as printed.
#include <gtest/gtest.h>

#include "support/fake_machine.h"
#include "support/sample_server.h"
#include "support/warnings.h"

namespace {

using Calls = std::vector<std::string>;

// The memory slots are the last group, so it hangs from └── and its slots are indented by spaces
// with no │ in front. A2 and B2 have no speed limit, and their lines end after the size.
const std::string kSampleTree =
    std::string("fakehost\n") + kSampleTreeFirstSections +
    "└── Memory Slots (4)\n"
    "    ├── [A1]  up to 128 GB  @ 2666 MHz\n"
    "    ├── [A2]  up to 128 GB\n"
    "    ├── [B1]  up to 128 GB  @ 2666 MHz\n"
    "    └── [B2]  up to 128 GB\n";

// Compared as a whole list, so order and repeats count. Sticks and slots each run type 17, and the
// slots add type 16; processors and processor slots each run type 4.
const Calls kFullDiscoveryCalls = {"dmidecode [-t] [17]", "dmidecode [-t] [17]",
                                   "dmidecode [-t] [16]", "dmidecode [-t] [4]",
                                   "dmidecode [-t] [4]"};

}  // namespace

TEST(DiscoverOnly, SampleServerTree) {
  REQUIRE_FAKE_MACHINE();
  // An empty --type value means no filter, so both argument lists must give the same tree and the
  // same calls.
  for (const auto& args : {std::vector<std::string>{"discover-only"},
                           std::vector<std::string>{"discover-only", "--type", ""}}) {
    FakeMachine m;
    install_sample_server(m);
    const RunResult r = m.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSampleTree);
    expect_only_device_warnings(r.err);
    EXPECT_EQ(m.calls(), kFullDiscoveryCalls);
  }
}

// The cpu_slot filter replaces disk instead of adding to it: one group is printed, and the single
// type 4 call shows that no memory step ran.
TEST(DiscoverOnly, TypeFilterRunsOneStepAndTheLastOneCounts) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  install_sample_server(m);
  const RunResult r = m.run({"discover-only", "--type", "disk", "--type", "cpu_slot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fakehost\n└── CPU Slots (2)\n    ├── [CPU1]\n    └── [CPU2]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(m.calls(), Calls{"dmidecode [-t] [4]"});
}

TEST(DiscoverOnly, EveryPartTypeNameIsAccepted) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  install_sample_server(m);
  for (const char* type : {"memory_stick", "memory_slot", "cpu", "cpu_slot", "disk", "nic", "gpu"}) {
    const RunResult r = m.run({"discover-only", "--type", type});
    EXPECT_EQ(r.status, 0) << type;
    EXPECT_EQ(r.err.find("unknown type"), std::string::npos) << type << ": " << r.err;
  }
}

TEST(DiscoverOnly, OptionErrorsRunNoDiscovery) {
  REQUIRE_FAKE_MACHINE();
  // Each case pairs the arguments with the word the error must name. A --type with no value after
  // it is reported as --type itself, even when an earlier --type was complete.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--type"}, "--type"},
      {{"disk"}, "disk"},
      {{"--type", "cpu", "--verbose"}, "--verbose"},
      {{"--type", "cpu", "--type"}, "--type"},
  };
  for (const auto& [args, bad] : cases) {
    FakeMachine m;
    install_sample_server(m);
    std::vector<std::string> argv = {"discover-only"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = m.run(argv);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, std::string("error: unknown discover-only option: ") + bad + "\n");
    EXPECT_EQ(m.calls(), Calls{}) << bad;
  }
}

// Type names match exactly: no other case, no shortened name, no plural. The exit status stays 0.
TEST(DiscoverOnly, UnknownTypeGivesTheHostLineAlone) {
  REQUIRE_FAKE_MACHINE();
  for (const char* type : {"CPU", "memory", "gpus"}) {
    FakeMachine m;
    install_sample_server(m);
    m.hostname("node07");
    const RunResult r = m.run({"discover-only", "--type", type});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "node07\n");
    EXPECT_EQ(r.err, std::string("discover: unknown type '") + type + "'\n");
    EXPECT_EQ(m.calls(), Calls{});
  }
}

TEST(DiscoverOnly, WithoutDmiDataEveryDmidecodeStepWarns) {
  REQUIRE_FAKE_MACHINE();
  // Missing tool, and a tool that prints only its version comment.
  for (bool present : {false, true}) {
    FakeMachine m;
    if (present) m.tool_output("dmidecode", "# dmidecode 3.4\n");
    const RunResult r = m.run({"discover-only"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fakehost\n");
    // Memory sticks, memory slots, processors and processor slots warn in that order. Other
    // warnings may follow, so just this prefix is compared; the - 1 drops the array's closing NUL.
    const char warnings[] =
        "warning: dmidecode returned no Memory Device data (may need root)\n"
        "warning: dmidecode returned no Memory Device data (may need root)\n"
        "warning: dmidecode returned no Processor data (may need root)\n"
        "warning: dmidecode returned no Processor data (may need root)\n";
    EXPECT_EQ(r.err.substr(0, sizeof warnings - 1), warnings);
    // No second dmidecode run for slots once type 17 gave nothing.
    if (present) {
      EXPECT_EQ(m.calls(), (Calls{"dmidecode [-t] [17]", "dmidecode [-t] [17]",
                                  "dmidecode [-t] [4]", "dmidecode [-t] [4]"}));
    }
  }
}

TEST(DiscoverOnly, ProcessorsFromCpuinfoWhenNoSocketIsPopulated) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  // The one processor entry is an unpopulated socket, so dmidecode answers but yields no
  // processor, and the cpu step turns to /proc/cpuinfo.
  m.tool_cases("dmidecode",
               {{"-t 4", std::string(kSampleDmiPreamble) +
                             "Handle 0x0401, DMI type 4, 48 bytes\nProcessor Information\n"
                             "\tSocket Designation: CPU2\n\tType: Central Processor\n"
                             "\tStatus: Unpopulated\n\tUpgrade: Other\n"}});
  std::string cpuinfo;
  // Physical id is p % 2: entries 0 and 2 belong to package 0, entries 1 and 3 to package 1. Four
  // entries therefore make two processors of 2 threads each.
  for (int p = 0; p < 4; ++p) {
    cpuinfo += "processor\t: " + std::to_string(p) +
               "\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7282 16-Core Processor\n"
               "cpu MHz\t\t: 1496.781\ncache size\t: 512 KB\nphysical id\t: " +
               std::to_string(p % 2) + "\nsiblings\t: 2\ncpu cores\t: 1\n\n";
  }
  m.file("/proc/cpuinfo", cpuinfo);
  // Cache files exist but the fallback does not read them.
  m.file("/sys/devices/system/cpu/cpu0/cache/index0/level", "1\n");
  m.file("/sys/devices/system/cpu/cpu0/cache/index0/type", "Data\n");
  m.file("/sys/devices/system/cpu/cpu0/cache/index0/size", "32K\n");
  const RunResult r = m.run({"discover-only", "--type", "cpu"});
  EXPECT_EQ(r.status, 0);
  // Package ids start at 0 but the labels at 1. 1496.781 MHz is rounded to 1.497 GHz, and the
  // cache size line is shown as L3.
  EXPECT_EQ(r.out,
            "fakehost\n"
            "└── CPUs (2)\n"
            "    ├── [Proc 1]  AMD EPYC 7282 16-Core Processor  @  1.497 GHz  ·  1 cores / 2 threads\n"
            "    │         Cache:  L3 512 KB\n"
            "    └── [Proc 2]  AMD EPYC 7282 16-Core Processor  @  1.497 GHz  ·  1 cores / 2 threads\n"
            "              Cache:  L3 512 KB\n");
  EXPECT_EQ(r.err, "");
}
