// Disk discovery on fake machines: the lsblk command lines it runs, the
// fallback for lsblk without the MOUNTPOINTS column, the warning, and
// output beyond the capture threshold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_machine.h"
#include "support/lsblk_json.h"
#include "support/step_runner.h"

namespace {

using Strings = std::vector<std::string>;

// The listing in the first test is keyed on "-J -o " plus this text, and the two call lines below
// repeat it, so a change of columns must be made in all of them.
const char kColumns[] = "NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS";
// Logged calls read as the tool name followed by each argument in its own brackets, so the
// comparison also shows that the columns went over as one argument.
const char kLsblkCall[] =
    "lsblk [-J] [-o] [NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINTS]";
const char kOldLsblkCall[] =
    "lsblk [-J] [-o] [NAME,SIZE,TYPE,ROTA,SERIAL,MODEL,VENDOR,TRAN,LOG-SEC,PHY-SEC,MOUNTPOINT]";
const char kWarning[] = "warning: lsblk returned no data\n";
// run_cmd keeps reading until its output is longer than this.
constexpr size_t kCaptureThreshold = 16777215;

// lsblk as util-linux before 2.37 behaves: MOUNTPOINTS is an unknown column
// and spoils the whole command line.
std::string old_lsblk_body(const std::string& listing_path) {
  // The shell joins the arguments in $* and picks the first pattern that fits. The second pattern
  // has no trailing star, so it fits only when MOUNTPOINT ends the command line. Arguments that
  // fit neither pattern print nothing and exit 0.
  return "case \"$*\" in\n"
         "  *MOUNTPOINTS*) echo 'lsblk: unknown column: MOUNTPOINTS' >&2; exit 1 ;;\n"
         "  *MOUNTPOINT) cat " + sh_quote(listing_path) + " ;;\n"
         "esac";
}

// A workstation: one NVMe system disk, a SATA SSD, a loop device, a USB
// stick and an optical drive.
std::string workstation_lsblk() {
  // Serial, model, vendor, tran and mounts are given as JSON text with their own quotes, while
  // name, size and type are plain text. The padding inside the vendor strings is deliberate input
  // for the manufacturer check. Device order matters, because the test looks at the third disk by
  // index.
  return lsblk_json({
      {.name = "loop0", .size = "4K", .type = "loop", .mounts = "\"/snap/bare/5\""},
      {.name = "sda", .size = "1.8T", .type = "disk", .serial = "\"S3YKNX0M812345\"",
       .model = "\"Samsung SSD 860 QVO 2TB\"", .vendor = "\"ATA     \"", .tran = "\"sata\"",
       .children = {{.name = "sda1", .size = "1.8T", .type = "part", .mounts = "\"/data\""}}},
      {.name = "sdb", .size = "28.7G", .type = "disk", .rota = "true",
       .serial = "\"0401396f6c2e\"", .model = "\"Cruzer Blade\"", .vendor = "\"SanDisk \"",
       .tran = "\"usb\"", .children = {{.name = "sdb1", .size = "28.7G", .type = "part"}}},
      {.name = "sr0", .size = "1024M", .type = "rom", .rota = "true",
       .model = "\"DVD+-RW GU90N\"", .vendor = "\"HL-DT-ST\"", .tran = "\"sata\""},
      {.name = "nvme0n1", .size = "931.5G", .type = "disk", .serial = "\"S5GXNF0R123456\"",
       .model = "\"Samsung SSD 970 EVO Plus 1TB\"", .tran = "\"nvme\"",
       .children = {{.name = "nvme0n1p1", .size = "512M", .type = "part",
                     .mounts = "\"/boot/efi\""},
                    {.name = "nvme0n1p2", .size = "931G", .type = "part", .mounts = "\"/\""}}},
  });
}

}  // namespace

// Only the three entries of type disk become parts, in listing order; loop0 and sr0 are left out.
TEST(DiskDiscovery, RunsTheExactLsblkLineAndReportsTheDisks) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  m.tool_cases("lsblk", {{std::string("-J -o ") + kColumns, workstation_lsblk()}});
  StepResult r = run_step(m, "disk");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  // One call only: a first attempt that yields data must not be followed by the MOUNTPOINT one.
  EXPECT_EQ(m.calls(), Strings{kLsblkCall});
  EXPECT_EQ(field_of_each(r.parts, "device_name"), (Strings{"sda", "sdb", "nvme0n1"}));
  // Stops the test before parts[2] is read from a shorter vector.
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[2].type, "disk");
  // The whole map is compared, so an extra field fails as well. Sizes are cut to whole gigabytes:
  // 931.5G gives 931 and 512M gives 0. Lists are joined with byte 2, and the literal is split
  // after \x02 because the digits of 931 would otherwise join the hex escape.
  EXPECT_EQ(r.parts[2].fields, (std::map<std::string, std::string>{
                                   {"age_years", "-1"},
                                   {"connection_speed_mbps", "3500"},
                                   {"connection_type", "nvme"},
                                   {"device_name", "nvme0n1"},
                                   {"disk_size_gb", "931"},
                                   {"disk_speed_mbps", "0"},
                                   {"disk_type", "nvme"},
                                   {"model", "Samsung SSD 970 EVO Plus 1TB"},
                                   {"partition_ids", "nvme0n1p1\x02nvme0n1p2"},
                                   {"partition_sizes_gb", "0\x02" "931"},
                                   {"serial", "S5GXNF0R123456"},
                                   {"vm_hostnames", ""},
                                   {"vm_server_ids", ""},
                               }));
  // The USB stick has rota true and is expected as hdd.
  EXPECT_EQ(field_of_each(r.parts, "disk_type"), (Strings{"ssd", "hdd", "nvme"}));
  EXPECT_EQ(field_of_each(r.parts, "manufacturer"), (Strings{"ATA", "SanDisk", "<none>"}));
}

TEST(DiskDiscovery, FallsBackToTheSingleMountColumnOfOlderLsblk) {
  REQUIRE_FAKE_MACHINE();
  FakeMachine m;
  // In this older form the numbers and flags are strings and mountpoint is a single value. The
  // rota of "0" must still count as not rotating, or sda would not come out as ssd.
  const std::string listing = R"({
   "blockdevices": [
      {"name": "sda", "size": "223.6G", "type": "disk", "rota": "0", "serial": "BTWA61230ABC240AGN", "model": "INTEL SSDSC2BB240G6", "vendor": "ATA     ", "tran": "sata", "log-sec": "512", "phy-sec": "4096", "mountpoint": null,
         "children": [
            {"name": "sda1", "size": "1G", "type": "part", "rota": "0", "serial": null, "model": null, "vendor": null, "tran": null, "log-sec": "512", "phy-sec": "4096", "mountpoint": "/boot"},
            {"name": "sda2", "size": "222.6G", "type": "part", "rota": "0", "serial": null, "model": null, "vendor": null, "tran": null, "log-sec": "512", "phy-sec": "4096", "mountpoint": null}
         ]
      }
   ]
})";
  // The tool body prints this same path, so the two arguments must stay equal.
  m.file("/var/lib/old-lsblk.json", listing);
  m.tool("lsblk", old_lsblk_body("/var/lib/old-lsblk.json"));
  StepResult r = run_step(m, "disk");
  // The failed first attempt writes its own message to standard error; neither that nor the
  // warning may show once the second attempt succeeds.
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(m.calls(), (Strings{kLsblkCall, kOldLsblkCall}));
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].fields.at("device_name"), "sda");
  EXPECT_EQ(r.parts[0].fields.at("disk_type"), "ssd");
  EXPECT_EQ(r.parts[0].fields.at("partition_ids"), "sda1\x02sda2");
  // 222.6G is cut to 222, not rounded up to 223.
  EXPECT_EQ(r.parts[0].fields.at("partition_sizes_gb"), "1\x02" "222");
}

TEST(DiskDiscovery, WarnsOnceWhenLsblkGivesNothing) {
  REQUIRE_FAKE_MACHINE();
  const struct {
    const char* what;
    const char* body;  // empty: no lsblk at all
    // With no lsblk installed nothing can log a call, so the first case expects an empty list.
    Strings calls;
  } cases[] = {
      {"missing", "", {}},
      {"failing", "echo 'lsblk: unknown column' >&2; exit 1", {kLsblkCall, kOldLsblkCall}},
      {"blank output", "printf ' \\n\\t\\n'", {kLsblkCall, kOldLsblkCall}},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    if (*c.body) m.tool("lsblk", c.body);
    StepResult r = run_step(m, "disk");
    EXPECT_EQ(r.run.status, 0) << c.what;
    // Comparing the complete text proves that two fruitless attempts still give a single warning.
    // Output of nothing but white space counts as no data even though the tool exits 0.
    EXPECT_EQ(r.run.err, kWarning) << c.what;
    EXPECT_TRUE(r.parts.empty()) << c.what;
    EXPECT_EQ(m.calls(), c.calls) << c.what;
  }
}

TEST(DiskDiscovery, OutputBeyondTheCaptureThresholdLosesOnlyTheCutDisks) {
  REQUIRE_FAKE_MACHINE();
  // Two disks, then enough loop devices to bring the listing close to the
  // threshold, one disk that still ends before it, one that straddles it
  // and one after it.
  auto disk = [](const std::string& name) {
    return lsblk_device_json({.name = name, .size = "10.9T", .type = "disk", .rota = "true",
                              .serial = "\"ZR1" + name + "\"", .tran = "\"sas\"",
                              .children = {{.name = name + "1", .size = "10.9T", .type = "part"},
                                           {.name = name + "2", .size = "1G", .type = "part"}}},
                             kLsblkDeviceIndent);
  };
  const std::string loop = lsblk_device_json(
      {.name = "loop99999", .size = "55.7M", .type = "loop", .mounts = "\"/snap/core18/2812\""},
      kLsblkDeviceIndent);
  // Measured with a four-letter name, so the shorter sdy takes less room than this.
  const size_t disk_size = disk("sdzz").size() + 1;
  // When the filling loop ends, the room left is at most one loop device, one disk and a byte.
  // Once sdy has used its share, little more than a loop device's length remains, so a disk over
  // 200 bytes longer must cross the threshold.
  ASSERT_GT(disk_size, loop.size() + 200) << "the straddling disk must cross the threshold";
  std::string listing = std::string(kLsblkHead) + kLsblkDeviceIndent + disk("sda") +
                        kLsblkSeparator + disk("sdb");
  // Adds a loop device only while a full disk would still fit behind it, which keeps room for sdy.
  while (listing.size() + 1 + loop.size() + disk_size < kCaptureThreshold) {
    listing += kLsblkSeparator + loop;
  }
  listing += kLsblkSeparator + disk("sdy");
  const size_t cut_start = listing.size();
  listing += kLsblkSeparator + disk("sdcut");
  ASSERT_LT(cut_start, kCaptureThreshold);
  // A cut up to 200 bytes past the threshold therefore still falls inside sdcut.
  ASSERT_GT(listing.size(), kCaptureThreshold + 200);
  listing += kLsblkSeparator + disk("sdz") + kLsblkTail;

  FakeMachine m;
  m.tool_output("lsblk", listing);
  StepResult r = run_step(m, "disk");
  EXPECT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  // The cut disk is dropped whole instead of being reported with some of its fields, and sdz
  // behind it is lost too.
  EXPECT_EQ(field_of_each(r.parts, "device_name"), (Strings{"sda", "sdb", "sdy"}));
  EXPECT_EQ(field_of_each(r.parts, "partition_ids"),
            (Strings{"sda1\x02sda2", "sdb1\x02sdb2", "sdy1\x02sdy2"}));
}
