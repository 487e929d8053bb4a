// The real binary on fake machines whose tools misbehave: no output, binary
// garbage, JSON cut off in the middle, ten megabytes of output, values that
// would break the request framing. Discovery must never crash or hang, must
// say only what the steps say, and must keep whatever is still readable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/lsblk_json.h"
#include "support/sample_server.h"
#include "support/test_server.h"
#include "support/warnings.h"

namespace {

using Lines = std::vector<std::string>;

// Every tool a full discovery starts through the shell, except the shell
// utilities the fake tools themselves need.
const char* const kTools[] = {"dmidecode", "lsblk", "ip", "lspci", "nvidia-smi"};

const char kNoDataWarnings[] =
    "warning: dmidecode returned no Memory Device data (may need root)\n"
    "warning: dmidecode returned no Memory Device data (may need root)\n"
    "warning: dmidecode returned no Processor data (may need root)\n"
    "warning: dmidecode returned no Processor data (may need root)\n"
    "warning: lsblk returned no data\n"
    "warning: ip -j link show failed\n";

// Every tool, and /proc/cpuinfo, gives the same bytes.
void every_tool_prints(FakeMachine& m, const std::string& bytes) {
  for (const char* t : kTools) m.tool_output(t, bytes);
  m.file("/proc/cpuinfo", bytes);
}

// All 256 byte values, with line feeds and tabs sprinkled in so that line
// and field rules get exercised, repeated to the given size.
std::string garbage(size_t size) {
  std::string block;
  for (int i = 0; i < 256; ++i) {
    block += static_cast<char>(i);
    if (i % 7 == 0) block += '\n';
    if (i % 11 == 0) block += "\t: ";
    if (i % 13 == 0) block += "{\"name\": \"";
  }
  std::string out;
  while (out.size() < size) out += block;
  out.resize(size);
  return out;
}

void expect_sane_run(const RunResult& r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(non_warning_lines(r.err), Lines{}) << r.err;
}

TEST(HostileTools, NoOutputGivesTheWarningsAndAnEmptyTree) {
  REQUIRE_FAKE_MACHINE();
  // Printing nothing, failing, or failing with complaints the step discards.
  for (const char* body : {"exit 0", "exit 1", "kill -9 $$"}) {
    FakeMachine m;
    for (const char* t : kTools) m.tool(t, body);
    m.file("/proc/cpuinfo", "");
    RunResult r = m.run({"discover-only"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << body;
    EXPECT_EQ(r.out, "fakehost\n") << body;
    EXPECT_EQ(r.err, kNoDataWarnings) << body;

    r = m.run({"discover", "3", "--dry-run"});
    EXPECT_EQ(r.status, 0) << body;
    EXPECT_EQ(r.out, "Discovered 0 parts\n") << body;
    EXPECT_EQ(r.err, kNoDataWarnings) << body;
  }
}

TEST(HostileTools, BinaryGarbageIsSurvived) {
  REQUIRE_FAKE_MACHINE();
  for (size_t size : {size_t{1}, size_t{300}, size_t{64} << 10}) {
    FakeMachine m;
    every_tool_prints(m, garbage(size));
    RunResult r = m.run({"discover-only"});
    expect_sane_run(r);
    EXPECT_EQ(r.out.rfind("fakehost\n", 0), 0u) << size;

    r = m.run({"discover", "3", "--dry-run"});
    expect_sane_run(r);
    const size_t last = r.out.rfind("Discovered ");
    ASSERT_NE(last, std::string::npos) << size;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST(HostileTools, TenMegabytesOfOutputAreReadWhole) {
  REQUIRE_FAKE_MACHINE();
  {
    // Garbage from every tool at once.
    FakeMachine m;
    every_tool_prints(m, garbage(10u << 20));
    RunOptions options;
    options.timeout_ms = 120000;
    expect_sane_run(m.run({"discover", "3", "--dry-run"}, options));
  }
  {
    // Ten megabytes of memory devices: every one of them is found.
    FakeMachine m;
    std::string dump = kSampleDmiPreamble;
    const std::string device = kSampleDmiType17;
    size_t copies = 0;
    while (dump.size() < (10u << 20)) {
      dump += device;
      ++copies;
    }
    m.tool_output("dmidecode", dump);
    RunOptions options;
    options.timeout_ms = 120000;
    RunResult r = m.run({"discover", "3", "--dry-run", "--type", "memory_stick"}, options);
    expect_sane_run(r);
    // The sample has two installed modules among its four devices.
    size_t sticks = 0;
    for (size_t p = r.out.find("[dry-run] type: memory_stick"); p != std::string::npos;
         p = r.out.find("[dry-run] type: memory_stick", p + 1))
      ++sticks;
    EXPECT_EQ(sticks, 2 * copies);
    EXPECT_NE(r.out.find("Discovered " + std::to_string(2 * copies) + " parts\n"),
              std::string::npos);
  }
}

TEST(HostileTools, JsonCutOffKeepsTheCompletedObjects) {
  REQUIRE_FAKE_MACHINE();
  const std::string listing = lsblk_json({
      {.name = "sda", .size = "931.5G", .type = "disk", .serial = "\"S1\""},
      {.name = "sdb", .size = "1.8T", .type = "disk", .serial = "\"S2\""},
      {.name = "sdc", .size = "3.6T", .type = "disk", .serial = "\"S3\""},
  });
  // Cut inside the third device, inside a string of it, and right after
  // the opening brace of the array.
  const size_t third = listing.find("\"sdc\"");
  ASSERT_NE(third, std::string::npos);
  const std::pair<size_t, Lines> cuts[] = {
      {third + 10, {"sda", "sdb"}},
      {third + 2, {"sda", "sdb"}},
      {listing.find('[') + 1, {}},
      {listing.size() - 8, {"sda", "sdb", "sdc"}},  // only the closing brackets lost
  };
  for (const auto& [cut, disks] : cuts) {
    FakeMachine m;
    m.tool_output("lsblk", listing.substr(0, cut));
    m.tool_output("ip", "[{\"ifindex\":1,\"ifname\":\"eth0\",\"address\":\"aa");
    RunResult r = m.run({"discover", "3", "--dry-run", "--type", "disk"});
    expect_sane_run(r);
    Lines found;
    for (const char* name : {"sda", "sdb", "sdc"})
      if (r.out.find("device_name: " + std::string(name) + "\n") != std::string::npos)
        found.push_back(name);
    EXPECT_EQ(found, disks) << cut;
    EXPECT_NE(r.out.find("Discovered " + std::to_string(disks.size()) + " parts\n"),
              std::string::npos);

    r = m.run({"discover-only", "--type", "nic"});
    expect_sane_run(r);
  }
}

TEST(HostileTools, ValuesThatWouldBreakTheFramingAreNotSent) {
  REQUIRE_FAKE_MACHINE();
  // A serial decoded from a JSON escape holds a line feed; the other disk
  // is submitted, this one is refused before any connection.
  FakeMachine m;
  m.tool_output("lsblk", lsblk_json({
                             {.name = "sda", .size = "1T", .type = "disk", .serial = "\"A\\nB\""},
                             {.name = "sdb", .size = "1T", .type = "disk", .serial = "\"C\""},
                         }));
  TestServer server;
  RunResult r = m.run({"--port", server.port_text(), "discover", "3", "--type", "disk"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 2 parts, submitted 1 to server\n");
  const Lines errors = non_warning_lines(r.err);
  ASSERT_EQ(errors.size(), 1u) << r.err;
  EXPECT_EQ(errors[0].rfind("error: ", 0), 0u) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("sdb"), std::string::npos);
}

}  // namespace
