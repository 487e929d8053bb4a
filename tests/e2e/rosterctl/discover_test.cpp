// discover: option handling, the dry-run listing and the UPSERT_PART
// requests as the inventory server receives them.
#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_machine.h"
#include "support/sample_server.h"
#include "support/test_server.h"
#include "support/warnings.h"

namespace {

using Calls = std::vector<std::string>;
using Strings = std::vector<std::string>;

// Puts --port and the test server's port ahead of the command word, so args holds what follows
// discover, starting with the server id.
Strings args_with_port(const TestServer& server, const Strings& args) {
  Strings argv = {"--port", server.port_text(), "discover"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Fields come in alphabetical order, and the serial stands both in the header and among them. The
// bandwidth is speed times width in bytes: 2933 * 64 / 8 = 23464. This stays an array because the
// test takes its length with sizeof, which on a pointer would give the pointer's size.
const char kStickA1Listing[] =
    "[dry-run] type: memory_stick  serial: 12345678\n"
    "  bandwidth_mbps: 23464\n"
    "  data_width_bits: 64\n"
    "  form_factor: DIMM\n"
    "  locator: A1\n"
    "  manufacturer: 00AD00B300AD\n"
    "  memory_type: DDR4\n"
    "  other_info: DDR4 DIMM\n"
    "  part_number: HMA84GR7CJR4N-WM\n"
    "  rank: 2\n"
    "  serial: 12345678\n"
    "  size_mb: 32768\n"
    "  speed_mhz: 2933\n";

}  // namespace

// Needs no fake machine or server: without a server id the command stops at the usage text.
TEST(Discover, CommandWordAloneIsAUsageError) {
  const RunResult r = run_rosterctl({"discover"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: discover <server_id> [--type <type>] [--dry-run] [--sync]\n");
}

TEST(Discover, OptionErrorsRunNoDiscoveryAndSendNothing) {
  REQUIRE_FAKE_MACHINE();
  // Each list starts with a valid server id, so the error falls on a word after it. There is no
  // short form -t, and a stray word after complete options is refused too.
  const std::pair<Strings, const char*> cases[] = {
      {{"3", "--type"}, "--type"},
      {{"3", "--verbose"}, "--verbose"},
      {{"3", "--dry-run", "--type", "cpu", "extra"}, "extra"},
      {{"3", "-t", "cpu"}, "-t"},
  };
  for (const auto& [args, bad] : cases) {
    // A new server and machine for each case, so the zero counts below speak for that case alone.
    TestServer server;
    FakeMachine m;
    install_sample_server(m);
    const RunResult r = m.run(args_with_port(server, args));
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, std::string("error: unknown discover option: ") + bad + "\n");
    EXPECT_EQ(m.calls(), Calls{}) << bad;
    EXPECT_EQ(server.connections(), 0) << bad;
  }
}

TEST(Discover, DryRunListsEveryFieldAndContactsNobody) {
  REQUIRE_FAKE_MACHINE();
  TestServer server;
  FakeMachine m;
  install_sample_server(m);
  // Later --type wins; --dry-run may repeat.
  const RunResult slots = m.run(args_with_port(
      server, {"3", "--type", "cpu", "--dry-run", "--type", "memory_slot", "--dry-run"}));
  EXPECT_EQ(slots.status, 0);
  std::string expected;
  // Locators ending in 1 have a speed limit; for A2 and B2 the whole line is absent, not printed
  // empty. 131072 MB is 128 GB.
  for (const char* locator : {"A1", "A2", "B1", "B2"}) {
    const bool fast = locator[1] == '1';
    expected += std::string("[dry-run] type: memory_slot\n") +
                "  allowed_size_mb: 131072\n" + (fast ? "  allowed_speed_mhz: 2666\n" : "") +
                "  installed_stick_id: NULL\n" + "  locator: " + locator + "\n";
  }
  EXPECT_EQ(slots.out, expected + "Discovered 4 parts\n");
  EXPECT_EQ(slots.err, "");

  const RunResult sticks = m.run(args_with_port(server, {"3", "--dry-run", "--type", "memory_stick"}));
  EXPECT_EQ(sticks.status, 0);
  EXPECT_EQ(sticks.out.substr(0, sizeof kStickA1Listing - 1), kStickA1Listing);
  EXPECT_NE(sticks.out.find("[dry-run] type: memory_stick  serial: 87654321\n"), std::string::npos);
  // The summary line is 19 characters long with its newline, so this compares the very end of the
  // output.
  EXPECT_EQ(sticks.out.substr(sticks.out.size() - 19), "Discovered 2 parts\n");
  // Both runs above were given this server's port, so zero covers them together.
  EXPECT_EQ(server.connections(), 0);
}

// The three sticks have the serial NULL, an empty serial and no serial line. None puts a serial in
// the header, but the field list still tells them apart: NULL, empty, and no field at all.
TEST(Discover, DryRunHeaderShowsOnlyARealSerial) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  m.tool_cases("dmidecode",
               {{"-t 17", std::string(kSampleDmiPreamble) +
                              "Handle 1\nMemory Device\n\tSize: 4 GB\n\tSerial Number: NULL\n\n"
                              "Handle 2\nMemory Device\n\tSize: 4 GB\n\tSerial Number: \n\n"
                              "Handle 3\nMemory Device\n\tSize: 4 GB\n"}});
  const RunResult r = m.run({"discover", "7", "--dry-run", "--type", "memory_stick"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[dry-run] type: memory_stick\n  serial: NULL\n  size_mb: 4096\n"
            "[dry-run] type: memory_stick\n  serial: \n  size_mb: 4096\n"
            "[dry-run] type: memory_stick\n  size_mb: 4096\n"
            "Discovered 3 parts\n");
}

TEST(Discover, SendsOneRequestPerPartInDiscoveryOrder) {
  REQUIRE_FAKE_MACHINE();
  TestServer server;
  FakeMachine m;
  install_sample_server(m);
  const RunResult r = m.run(args_with_port(server, {"3"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 10 parts, submitted 10 to server\n");
  expect_only_device_warnings(r.err);
  const Strings requests = server.requests();
  // Stops the test here on a wrong count, since the indexes below go up to 9.
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0],
            request_line({"UPSERT_PART", "memory_stick", "3", "bandwidth_mbps", "23464",
                          "data_width_bits", "64", "form_factor", "DIMM", "locator", "A1",
                          "manufacturer", "00AD00B300AD", "memory_type", "DDR4",
                          "other_info", "DDR4 DIMM", "part_number", "HMA84GR7CJR4N-WM",
                          "rank", "2", "serial", "12345678", "size_mb", "32768",
                          "speed_mhz", "2933"}));
  // Sticks take indexes 0 and 1 and memory slots 2 to 5, so index 3 is slot A2. It has no speed
  // limit, and the request leaves that key out.
  EXPECT_EQ(requests[3],
            request_line({"UPSERT_PART", "memory_slot", "3", "allowed_size_mb", "131072",
                          "installed_stick_id", "NULL", "locator", "A2"}));
  EXPECT_EQ(requests[6],
            request_line({"UPSERT_PART", "cpu", "3", "bus_speed_mhz", "100", "cache_l1_kb",
                          "32", "cache_l2_kb", "1024", "cache_l3_kb", "28160", "cores", "20",
                          "manufacturer", "Intel(R) Corporation", "max_speed_ghz", "4.000",
                          "name", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz",
                          "socket_designation", "CPU1", "socket_type", "Socket LGA3647-1",
                          "speed_ghz", "2.100", "threads", "40", "voltage_v", "1.6"}));
  EXPECT_EQ(requests[9],
            request_line({"UPSERT_PART", "cpu_slot", "3", "form_factor", "Socket LGA3647-1",
                          "installed_cpu_id", "NULL", "socket_designation", "CPU2"}));
  const char* const types[] = {"memory_stick", "memory_stick", "memory_slot", "memory_slot",
                               "memory_slot",  "memory_slot",  "cpu",         "cpu",
                               "cpu_slot",     "cpu_slot"};
  // The prefix is the 11 characters of UPSERT_PART and a separator (12), the type, then separator,
  // 3, separator (3): 26 characters for memory_slot. The literal is split before the 3 because
  // \x013 would be read as one hex escape.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(requests[i].substr(0, 12 + std::strlen(types[i]) + 3),
              std::string("UPSERT_PART\x01") + types[i] + "\x01" "3\x01")
        << i;
  }
}

TEST(Discover, FailedPartsAreReportedAndTheRestStillSent) {
  REQUIRE_FAKE_MACHINE();
  TestServer server;
  // The last scripted reply repeats: the first slot gets OK and the other three get the error. One
  // recorded part is enough for exit status 0.
  server.script({{"OK\nEND\n"}, {"ERR part refused\n"}});
  FakeMachine m;
  install_sample_server(m);
  const RunResult r = m.run(args_with_port(server, {"12", "--type", "memory_slot"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 4 parts, submitted 1 to server\n");
  EXPECT_EQ(r.err, "server error: part refused\nserver error: part refused\nserver error: part refused\n");
  EXPECT_EQ(server.connections(), 4);
}

TEST(Discover, ARunThatRecordsNothingFails) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  install_sample_server(m);
  // Server down: every part fails with its own report; the summary is the
  // usual one, the exit status says that nothing was recorded.
  const std::string port = std::to_string(unused_port());
  RunResult r = m.run({"--port", port, "discover", "3", "--type", "cpu_slot"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Discovered 2 parts, submitted 0 to server\n");
  // Each part makes its own attempt and prints both lines, so two parts give the pair twice.
  const std::string failure =
      "connect: Connection refused\nerror: could not reach server at 127.0.0.1:" + port + "\n";
  EXPECT_EQ(r.err, failure + failure);

  // A server id the server does not know: every part refused.
  TestServer server;
  // One scripted reply answers both requests; the two connections show that the first refusal did
  // not end the run.
  server.script({{"ERR no such server\n"}});
  r = m.run(args_with_port(server, {"99", "--type", "cpu_slot"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Discovered 2 parts, submitted 0 to server\n");
  EXPECT_EQ(r.err, "server error: no such server\nserver error: no such server\n");
  EXPECT_EQ(server.connections(), 2);

  // A dry run records nothing by design.
  r = m.run({"--port", port, "discover", "3", "--type", "cpu_slot", "--dry-run"});
  // The port still has no listener, but a dry run does not connect, so nothing fails.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 19), "Discovered 2 parts\n");
}

// The first word after discover is taken as the server id whatever it looks like. This run
// therefore sends real requests, and the last one is checked for --dry-run in the id position.
TEST(Discover, DryRunWordAloneIsTheServerId) {
  REQUIRE_FAKE_MACHINE();
  TestServer server;
  FakeMachine m;
  install_sample_server(m);
  const RunResult r = m.run(args_with_port(server, {"--dry-run"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Discovered 10 parts, submitted 10 to server\n");
  ASSERT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(server.requests()[9],
            request_line({"UPSERT_PART", "cpu_slot", "--dry-run", "form_factor",
                          "Socket LGA3647-1", "installed_cpu_id", "NULL", "socket_designation",
                          "CPU2"}));
}

// The first name differs from memory_stick by its capital letter alone. Finding no parts leaves
// the exit status at 0, unlike a run that finds parts and records none.
TEST(Discover, UnknownTypeDiscoversNothing) {
  REQUIRE_FAKE_MACHINE();
  TestServer server;
  FakeMachine m;
  install_sample_server(m);
  const RunResult sent = m.run(args_with_port(server, {"3", "--type", "Memory_stick"}));
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out, "Discovered 0 parts, submitted 0 to server\n");
  EXPECT_EQ(sent.err, "discover: unknown type 'Memory_stick'\n");
  const RunResult dry = m.run(args_with_port(server, {"3", "--dry-run", "--type", "x"}));
  EXPECT_EQ(dry.out, "Discovered 0 parts\n");
  EXPECT_EQ(dry.err, "discover: unknown type 'x'\n");
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(m.calls(), Calls{});
}
