// rosterctl discover --sync of a fake machine into the real hwrosterd: the
// whole machine in one request, a second run unchanged, a broken or missing
// tool retiring nothing of its types, a pulled disk retired, the dry run,
// and the history command over what it recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "support/fake_machine.h"
#include "support/lsblk_json.h"
#include "support/sample_machine.h"
#include "support/sample_server.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

// The number of the server's listed parts of a type.
size_t listed(const ServerProcess& server, const std::string& type) {
  // Always asks about server 1, the one SetUp adds. An empty type lists the parts of all types.
  return reply_rows(exchange(server.port(), request_line({"LIST_PARTS", "1", type})).reply).size();
}

// Gives each test a running server that knows one machine, with id 1 and no parts yet, and a fake
// machine whose tools print the sample hardware. Tests then change single tools and sync again.
class DiscoverSync : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so without this check the
    // server would be started for a test that is already skipped.
    if (IsSkipped()) return;
    REQUIRE_FAKE_MACHINE();
    server_ = std::make_unique<ServerProcess>(ServerOptions{.backend = GetParam()});
    START_SERVER(*server_);
    // The first server added gets id 1, which sync and listed rely on. It is also the first entry
    // in the history, ahead of all the parts.
    ASSERT_EQ(server_->rosterctl({"add-server", "node12", "h", "rack 4", "fake"}).status, 0);
    install_sample_machine(m_);
  }
  // Runs discover through the fake machine so that it finds the fake tools; the port is therefore
  // passed by hand. Extra options such as --type disk go at the end.
  RunResult sync(Strings more = {}) {
    Strings args = {"--port", server_->port_text(), "discover", "1", "--sync"};
    args.insert(args.end(), more.begin(), more.end());
    return m_.run(args);
  }

  std::unique_ptr<ServerProcess> server_;
  FakeMachine m_;
};

// All 14 part ids in the form summary_and_ids gives them, with a space after the last. The disks
// are 11 and 12; the two parts that come from neither lsblk nor dmidecode are 13 and 14.
const char kAll[] = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 ";

TEST_P(DiscoverSync, TheWholeMachineInOneRequestAndAgainUnchanged) {
  RunResult first = sync();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(summary_and_ids(first.out),
            std::string("Discovered 14 parts, synced to server: 14 added, 0 updated, 0 unchanged, "
                        "0 moved, 0 retired, 0 revived / ") + kAll);
  EXPECT_NE(first.out.find("[1] memory_stick  server:#1  serial: 12345678  updated: "),
            std::string::npos) << first.out;
  // No type may be left out here, or the counts of later tests would start from an incomplete
  // machine.
  EXPECT_EQ(first.err.find("not syncing"), std::string::npos) << first.err;
  // Nothing changed in between, so each part must be matched to its stored row. A part that failed
  // to match would show up as added, with a new id.
  RunResult second = sync();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(summary_and_ids(second.out),
            std::string("Discovered 14 parts, synced to server: 0 added, 0 updated, 14 unchanged, "
                        "0 moved, 0 retired, 0 revived / ") + kAll);
}

TEST_P(DiscoverSync, ABrokenOrMissingToolRetiresNothingOfItsTypes) {
  ASSERT_EQ(sync().status, 0);
  // lsblk fails, then is gone; dmidecode runs without root (its header
  // only); the other types are synced all the same.
  m_.tool("lsblk", "exit 1");
  RunResult failed = sync();
  EXPECT_EQ(failed.status, 0) << failed.err;
  // One failing source is a warning, not an error: the exit status stays 0 because the other types
  // were synced.
  EXPECT_NE(failed.err.find("warning: not syncing disk: lsblk failed (exit status 1)\n"),
            std::string::npos) << failed.err;
  // 14 parts less the 2 disks leaves 12. The disks count as unknown rather than gone, hence 0
  // retired.
  EXPECT_EQ(summary_and_ids(failed.out),
            "Discovered 12 parts, synced to server: 0 added, 0 updated, 12 unchanged, 0 moved, "
            "0 retired, 0 revived / 1 2 3 4 5 6 7 8 9 10 13 14 ");
  m_.remove_tool("lsblk");
  m_.tool_output("dmidecode", std::string(kSampleDmiPreamble) +
                                  "/sys/firmware/dmi/tables/smbios_entry_point: Permission denied\n");
  RunResult unprivileged = sync();
  EXPECT_EQ(unprivileged.status, 0) << unprivileged.err;
  // These four types share dmidecode as their source, so its one failure must be reported for each
  // of them.
  for (const char* type : {"memory_stick", "memory_slot", "cpu", "cpu_slot"})
    EXPECT_NE(unprivileged.err.find(std::string("warning: not syncing ") + type +
                                    ": dmidecode printed no structures (may need root)\n"),
              std::string::npos) << unprivileged.err;
  EXPECT_NE(unprivileged.err.find("warning: not syncing disk: lsblk not found\n"), std::string::npos)
      << unprivileged.err;
  // Without the 2 disks and the 10 parts read from dmidecode, only 13 and 14 are left to sync.
  EXPECT_EQ(summary_and_ids(unprivileged.out),
            "Discovered 2 parts, synced to server: 0 added, 0 updated, 2 unchanged, 0 moved, "
            "0 retired, 0 revived / 13 14 ");
  // Asks the server itself instead of relying on the summary: all 12 parts of the uncovered types
  // are still listed.
  for (const auto& [type, n] : std::vector<std::pair<std::string, size_t>>{
           {"memory_stick", 2}, {"memory_slot", 4}, {"cpu", 2}, {"cpu_slot", 2}, {"disk", 2}})
    EXPECT_EQ(listed(*server_, type), n) << type;
  // dmidecode failing outright: the same.
  m_.tool("dmidecode", "exit 2");
  // With the filter, dmidecode is the only source wanted. As it fails, no type is left to cover,
  // and the run ends with status 1 instead of syncing an empty set.
  RunResult dmi_failed = sync({"--type", "cpu"});
  EXPECT_EQ(dmi_failed.status, 1);
  EXPECT_EQ(dmi_failed.err, "warning: dmidecode returned no Processor data (may need root)\n"
                            "warning: not syncing cpu: dmidecode failed (exit status 2)\n"
                            "error: no part type to sync: the sources of none worked\n");
  EXPECT_EQ(dmi_failed.out, "Discovered 0 parts, not synced\n");
  EXPECT_EQ(listed(*server_, "cpu"), 2u);
}

TEST_P(DiscoverSync, APulledDiskIsRetiredAndTheTypeFilterNarrowsTheSync) {
  ASSERT_EQ(sync().status, 0);
  // This time lsblk succeeds and reports only the first disk. That makes the missing one really
  // gone, unlike in the test above where the tool failed.
  m_.tool_cases("lsblk", {{kSampleLsblkArgs, lsblk_json({sample_disks("sda", "sdb")[0]})}});
  RunResult pulled = sync({"--type", "disk"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  // Only the disk type is covered, so the other 12 parts are neither counted nor retired although
  // the request does not mention them.
  EXPECT_EQ(summary_and_ids(pulled.out),
            "Discovered 1 parts, synced to server: 0 added, 0 updated, 1 unchanged, 0 moved, "
            "1 retired, 0 revived / 11 ");
  EXPECT_EQ(listed(*server_, "disk"), 1u);
  // A retired part is no longer listed: 14 less 1 is 13.
  EXPECT_EQ(listed(*server_, ""), 13u);
  // Back in: the same id again.
  m_.tool_cases("lsblk", {{kSampleLsblkArgs, lsblk_json(sample_disks("sda", "sdb"))}});
  RunResult back = sync();
  // The 13 parts that stayed are unchanged and the returning disk is revived. The id list ends up
  // complete again, so it got 12 back and not a new 15.
  EXPECT_EQ(summary_and_ids(back.out),
            std::string("Discovered 14 parts, synced to server: 0 added, 0 updated, 13 unchanged, "
                        "0 moved, 0 retired, 1 revived / ") + kAll);
}

TEST_P(DiscoverSync, TheDryRunShowsTheRequestAndTouchesNothing) {
  // Takes away the source of the gpu type. The first dry run asks only for cpu_slot and is not
  // affected; the second covers every type and must leave gpu out.
  m_.remove_tool("lspci");
  // A port where nothing listens: the dry run contacts nobody.
  RunResult dry = m_.run({"--port", "1", "discover", "1", "--sync", "--dry-run", "--type", "cpu_slot"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "[dry-run] sync covers: cpu_slot\n"
            "[dry-run] type: cpu_slot\n  form_factor: Socket LGA3647-1\n  installed_cpu_id: NULL\n"
            "  socket_designation: CPU1\n"
            "[dry-run] type: cpu_slot\n  form_factor: Socket LGA3647-1\n  installed_cpu_id: NULL\n"
            "  socket_designation: CPU2\n"
            "Discovered 2 parts\n");
  RunResult all = m_.run({"--port", "1", "discover", "1", "--dry-run", "--sync"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out.substr(0, all.out.find('\n')),
            "[dry-run] sync covers: memory_stick, memory_slot, cpu, cpu_slot, disk, nic");
  EXPECT_NE(all.err.find("warning: not syncing gpu: lspci not found\n"), std::string::npos) << all.err;
  EXPECT_EQ(all.out.find("type: gpu"), std::string::npos);
  // The search starts at the second to last character to step over the final line feed, and so
  // finds the start of the last line. 14 parts without the gpu make 13.
  EXPECT_EQ(all.out.substr(all.out.rfind('\n', all.out.size() - 2) + 1), "Discovered 13 parts\n");
  // Neither dry run may have stored a part on the real server.
  EXPECT_EQ(listed(*server_, ""), 0u);
}

TEST_P(DiscoverSync, AnUnknownServerIsAFailedSync) {
  RunResult r = m_.run({"--port", server_->port_text(), "discover", "99", "--sync"});
  // Discovery itself worked and found 14 parts; the refusal by the server alone makes the run
  // fail.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("server error: no such server: 99\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "Discovered 14 parts, not synced\n");
}

// history's lines with each time checked to be one and shown as T.
std::string without_times(const std::string& out) {
  std::string result;
  size_t pos = 0;
  // The bracket that opens the changed item is part of the search text, so a bare " UTC" inside a
  // value is not taken for a time.
  for (size_t at; (at = out.find(" UTC [", pos)) != std::string::npos;) {
    const size_t start = at - 19;  // "YYYY-MM-DD HH:MM:SS"
    // Spot checks two separators: the dash after the year at index 4 and the colon before the
    // seconds at index 16.
    EXPECT_EQ(out[start + 4], '-') << out.substr(start, 23);
    EXPECT_EQ(out[start + 16], ':') << out.substr(start, 23);
    result += out.substr(pos, start - pos) + "T";
    // Skips " UTC" but keeps the space and the bracket, which gives "#1 T [server 1]".
    pos = at + 4;
  }
  return result + out.substr(pos);
}

TEST_P(DiscoverSync, TheHistoryCommandListsEveryChangeOldestFirst) {
  ASSERT_EQ(sync().status, 0);
  m_.tool_cases("lsblk", {{kSampleLsblkArgs, lsblk_json({sample_disks("sda", "sdb")[0]})}});
  ASSERT_EQ(sync({"--type", "disk"}).status, 0);
  ASSERT_EQ(server_->rosterctl({"edit-server", "1", "location", "rack 9"}).status, 0);
  RunResult all = server_->rosterctl({"history", "1"});
  EXPECT_EQ(all.status, 0) << all.err;
  const Strings lines = split(without_times(all.out), '\n');
  // The server's addition, 14 parts added, 1 disk retired and 1 edit make 17 changes. This check
  // must stop the test, since fixed lines are read below.
  ASSERT_EQ(lines.size(), 17u) << all.out;
  EXPECT_EQ(lines[0], "#1 T [server 1] added  name: node12; hostname: h; location: rack 4; "
                      "description: fake  (ADD_SERVER from 127.0.0.1)");
  // Change 1 is the server, so part 12 is change 13, found at index 12 of the lines.
  EXPECT_EQ(lines[12], "#13 T [12] disk added  age_years: -1; connection_speed_mbps: 1200; "
                       "connection_type: sas; device_name: sdb; disk_size_gb: 7475; "
                       "disk_speed_mbps: 0; disk_type: hdd; model: HUH721008AL5200; "
                       "serial: 7HK2LRJN; vm_hostnames: ; vm_server_ids:   "
                       "(SYNC_MACHINE from 127.0.0.1)");
  EXPECT_EQ(lines[15], "#16 T [12] disk retired  (SYNC_MACHINE from 127.0.0.1)");
  EXPECT_EQ(lines[16], "#17 T [server 1] changed  location: rack 4 \u2192 rack 9  "
                       "(EDIT_SERVER from 127.0.0.1)");
  // The id given to --since is itself left out: after 15 and with a limit of 1, only change 16 is
  // shown.
  RunResult some = server_->rosterctl({"history", "1", "--since", "15", "--limit", "1"});
  EXPECT_EQ(without_times(some.out), lines[15] + "\n");
  // Id 0 belongs to no server added here, yet the list starts with change 17, made to server 1.
  EXPECT_EQ(server_->rosterctl({"history", "0", "--since", "16"}).out.find("#17 "), 0u);
  // An id without any changes gives an empty list, not an error.
  EXPECT_EQ(server_->rosterctl({"history", "5"}).out, "(none)\n");
  RunResult bad = server_->rosterctl({"history", "1", "--limit", "0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: bad history option: --limit 0 (--since takes a change id, --limit "
                     "a number from 1)\n");
  EXPECT_EQ(server_->rosterctl({"history"}).err, "usage: history <server_id> [--since ID] [--limit N]\n");
}

// More changes than one request lists: history asks again from the last.
TEST(DiscoverSyncHistory, ManyChangesComeInPages) {
  ServerProcess server;
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  SyncParts slots;
  // Each slot has its own locator, so that the server keeps 10001 separate parts.
  for (int i = 0; i < 10001; ++i) slots.push_back({"memory_slot", {"locator", "S" + std::to_string(i)}});
  ASSERT_EQ(reply_rows(exchange(server.port(), request_line(sync_request("1", "memory_slot", slots))).reply).size(), 10002u);
  RunResult r = server.rosterctl({"history", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Strings lines = split(r.out, '\n');
  // One added server and 10001 slots. The exact count together with the last id shows that no
  // change is lost or repeated where one page ends and the next begins.
  ASSERT_EQ(lines.size(), 10002u);
  EXPECT_EQ(lines.back().substr(0, 7), "#10002 ");
  EXPECT_EQ(split(server.rosterctl({"history", "1", "--limit", "10001"}).out, '\n').size(), 10001u);
}

INSTANTIATE_FOR_BACKENDS(DiscoverSync);

}  // namespace
