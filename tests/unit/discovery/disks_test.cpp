#include "discovery/disks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/lsblk_json.h"
#include "support/step_runner.h"

using discovery_detail::parse_lsblk;
using discovery_detail::size_to_gb;

namespace {

using Fields = std::map<std::string, std::string>;

// The fields every disk has, with the given ones added or replaced.
Fields disk_fields(const Fields& extra) {
  // These four values are expected for every disk whatever the listing says, so tests name just
  // the fields that their input decides.
  Fields f = {{"age_years", "-1"}, {"disk_speed_mbps", "0"}, {"vm_hostnames", ""},
              {"vm_server_ids", ""}};
  // Assignment by key replaces a default where the test gives the same key, which insert would not
  // do.
  for (const auto& [k, v] : extra) f[k] = v;
  return f;
}

// The mount point carries its own quotes because it goes into the listing as JSON text; this also
// lets other tests pass null without quotes.
BlockDev lvm(const std::string& name, const std::string& size) {
  return {.name = name, .size = size, .type = "lvm", .mounts = "\"/srv\""};
}

}  // namespace

// Units step by 1024 and the result is cut, not rounded: 1.8T is 1843.2 and gives 1843, 512M gives
// 0. A number without a unit is bytes and is divided by 1000000000, so 500107862016 gives 500. The
// unit may follow a blank or a tab, in either case of letter, but a leading blank or sign gives 0.
// At the upper edge 17179869184E is exactly 2^64 and gives 0, while one E less is 2^64 - 2^30 and
// still fits.
TEST(SizeToGb, ConvertsLsblkSizes) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"931.5G", 931}, {"1.8T", 1843}, {"3.6T", 3686}, {"1024M", 1}, {"512M", 0},
      {"1.5 t", 1536}, {"1.5\tG", 1}, {"100g", 100}, {"0.5T", 512}, {"2097152K", 2},
      {"4096K", 0}, {"500107862016", 500}, {"999999999", 0}, {"0B", 0}, {"3.5TB", 3584},
      {"1.1P", 1153433}, {"2e", 2147483648}, {"1.2.3G", 1}, {"5.G", 5}, {".5T", 512},
      {"", 0}, {"abc", 0}, {" 5G", 0}, {"-5G", 0}, {".", 0}, {"..G", 0},
      // Beyond a double's range, or beyond 64 bits after the unit.
      {"99999999999E", 0}, {"17179869184E", 0}, {"17179869183E", 18446744072635809792u},
  };
  for (const auto& [text, gb] : cases) EXPECT_EQ(size_to_gb(text), gb) << text;
  // 400 digits exceed the largest double, about 1.8e308, before the unit is even applied; the
  // result must be 0 and not a converted infinity.
  EXPECT_EQ(size_to_gb(std::string(400, '9') + "G"), 0u);
}

// The loop device and the optical drive are listed at top level but are no disks and must vanish.
// RAID and LVM devices below a disk or a partition must neither appear as parts nor count as
// partitions.
TEST(ParseLsblk, StorageServerGivesOnlyTopLevelDisksWithTheirPartitions) {
  const std::string json = lsblk_json({
      {.name = "loop0", .size = "63.9M", .type = "loop", .mounts = "\"/snap/core20/2105\""},
      {.name = "sda", .size = "894.3G", .type = "disk", .serial = "\"S4EMNX0R123456\"",
       .model = "\"Samsung SSD 860 PRO 1TB\"", .vendor = "\"ATA     \"", .tran = "\"sata\"",
       .children = {{.name = "sda1", .size = "512M", .type = "part", .mounts = "\"/boot/efi\""},
                    {.name = "sda2", .size = "1G", .type = "part", .mounts = "\"/boot\""},
                    {.name = "sda3", .size = "892.8G", .type = "part",
                     .children = {lvm("vg0-root", "100G"), lvm("vg0-srv", "792.8G")}}}},
      {.name = "sdb", .size = "3.6T", .type = "disk", .rota = "true",
       .serial = "\"ZC1A2B3C\"", .model = "\"ST4000NM0295    \"", .vendor = "\"SEAGATE \"",
       .tran = "\"sas\"",
       .children = {{.name = "md0", .size = "3.6T", .type = "raid1", .rota = "true"}}},
      {.name = "sdc", .size = "3.6T", .type = "disk", .rota = "true",
       .serial = "\"ZC1A2B3D\"", .model = "\"ST4000NM0295    \"", .vendor = "\"SEAGATE \"",
       .tran = "\"sas\"",
       .children = {{.name = "md0", .size = "3.6T", .type = "raid1", .rota = "true"}}},
      {.name = "sr0", .size = "1024M", .type = "rom", .rota = "true", .tran = "\"sata\""},
      {.name = "nvme0n1", .size = "1.8T", .type = "disk", .serial = "\"S6B0NL0T901234\"",
       .model = "\"Samsung SSD 980 PRO 2TB\"", .tran = "\"nvme\"",
       .children = {{.name = "nvme0n1p1", .size = "1.8T", .type = "part"}}},
      {.name = "sdd", .size = "57.3G", .type = "disk", .rota = "true",
       .serial = "\"4C530001230517115243\"", .model = "\"Ultra Fit\"", .vendor = "\"SanDisk \"",
       .tran = "\"usb\"", .children = {{.name = "sdd1", .size = "57.3G", .type = "part"}}},
  });
  const auto disks = parse_lsblk(json);
  EXPECT_EQ(field_of_each(disks, "device_name"),
            (std::vector<std::string>{"sda", "sdb", "sdc", "nvme0n1", "sdd"}));
  for (const auto& d : disks) EXPECT_EQ(d.type, "disk");
  // Stops the test here if the count is off, because the checks below index into the list.
  ASSERT_EQ(disks.size(), 5u);
  // sda3 is listed as a partition, but the two volumes inside it are not. The sizes stand in the
  // order of the ids, with 512M cut to 0. Some literals are split after \x02 because the digit
  // that follows would otherwise be read as part of the escape.
  EXPECT_EQ(disks[0].fields, disk_fields({{"device_name", "sda"},
                                          {"serial", "S4EMNX0R123456"},
                                          {"model", "Samsung SSD 860 PRO 1TB"},
                                          {"manufacturer", "ATA"},
                                          {"disk_type", "ssd"},
                                          {"connection_type", "sata"},
                                          {"connection_speed_mbps", "600"},
                                          {"disk_size_gb", "894"},
                                          {"partition_ids", "sda1\x02sda2\x02sda3"},
                                          {"partition_sizes_gb", "0\x02" "1\x02" "892"}}));
  // The child md0 is no partition, so both partition fields are absent and not empty. The blanks
  // that pad the model and the vendor are trimmed.
  EXPECT_EQ(disks[1].fields, disk_fields({{"device_name", "sdb"},
                                          {"serial", "ZC1A2B3C"},
                                          {"model", "ST4000NM0295"},
                                          {"manufacturer", "SEAGATE"},
                                          {"disk_type", "hdd"},
                                          {"connection_type", "sas"},
                                          {"connection_speed_mbps", "1200"},
                                          {"disk_size_gb", "3686"}}));
  // The listing gives this disk no vendor, so there is no manufacturer field, although the model
  // names one.
  EXPECT_EQ(disks[3].fields, disk_fields({{"device_name", "nvme0n1"},
                                          {"serial", "S6B0NL0T901234"},
                                          {"model", "Samsung SSD 980 PRO 2TB"},
                                          {"disk_type", "nvme"},
                                          {"connection_type", "nvme"},
                                          {"connection_speed_mbps", "3500"},
                                          {"disk_size_gb", "1843"},
                                          {"partition_ids", "nvme0n1p1"},
                                          {"partition_sizes_gb", "1843"}}));
  // The speed follows from the transport alone: sdb and sdc share 1200 for sas, and the usb stick
  // gets 480.
  EXPECT_EQ(field_of_each(disks, "connection_speed_mbps"),
            (std::vector<std::string>{"600", "1200", "1200", "3500", "480"}));
}

// A disk is an ssd if rota is false or 0, quoted or not. Other values, among them null, "False"
// and "00", make it an hdd. The nvme transport overrides this even with rota true. Transports are
// matched without regard to case but stored as spelled. A null or empty one becomes "unknown", and
// one without a known speed, such as fc, keeps its name with speed 0.
TEST(ParseLsblk, TechnologyAndTransport) {
  const struct {
    std::string rota, tran, disk_type, connection_type, speed;
  } cases[] = {
      {"false", "\"sata\"", "ssd", "sata", "600"},
      {"true", "\"sata\"", "hdd", "sata", "600"},
      {"\"0\"", "\"sata\"", "ssd", "sata", "600"},
      {"\"1\"", "\"sata\"", "hdd", "sata", "600"},
      {"0", "\"sas\"", "ssd", "sas", "1200"},
      {"\"false\"", "\"usb\"", "ssd", "usb", "480"},
      {"\"False\"", "\"usb\"", "hdd", "usb", "480"},
      {"\"00\"", "\"usb\"", "hdd", "usb", "480"},
      {"null", "\"sata\"", "hdd", "sata", "600"},
      {"true", "\"NVMe\"", "nvme", "NVMe", "3500"},
      {"false", "\"SATA\"", "ssd", "SATA", "600"},
      {"false", "null", "ssd", "unknown", "0"},
      {"true", "null", "hdd", "unknown", "0"},
      {"true", "\"fc\"", "hdd", "fc", "0"},
      {"false", "\"\"", "ssd", "unknown", "0"},
  };
  for (const auto& c : cases) {
    auto disks = parse_lsblk(
        lsblk_json({{.name = "sda", .size = "1T", .type = "disk", .rota = c.rota, .tran = c.tran}}));
    // at() and the index below need exactly one disk, so a wrong count ends the test here.
    ASSERT_EQ(disks.size(), 1u);
    const auto& f = disks[0].fields;
    EXPECT_EQ(f.at("disk_type"), c.disk_type) << c.rota << " " << c.tran;
    EXPECT_EQ(f.at("connection_type"), c.connection_type) << c.tran;
    EXPECT_EQ(f.at("connection_speed_mbps"), c.speed) << c.tran;
  }
}

TEST(ParseLsblk, OlderStringFormWithSingleMountColumn) {
  // Written by hand because the form differs: rota is a quoted digit, mountpoint is a single value
  // instead of a list, and sector sizes are strings. The partition's null fields and its own rota
  // must not leak into the disk above it.
  const std::string json = R"({
   "blockdevices": [
      {"name": "sda", "size": "931.5G", "type": "disk", "rota": "1", "serial": "WD-WCC4E1234567", "model": "WDC WD10EZEX-08WN4A0", "vendor": "ATA     ", "tran": "sata", "log-sec": "512", "phy-sec": "4096", "mountpoint": null,
         "children": [
            {"name": "sda1", "size": "931.5G", "type": "part", "rota": "1", "serial": null, "model": null, "vendor": null, "tran": null, "log-sec": "512", "phy-sec": "4096", "mountpoint": "/data"}
         ]
      },
      {"name": "sdb", "size": "223.6G", "type": "disk", "rota": "0", "serial": "S3Z1NB0K123456", "model": "Samsung SSD 860 EVO 250GB", "vendor": "ATA     ", "tran": "sata", "log-sec": "512", "phy-sec": "512", "mountpoint": null}
   ]
})";
  const auto disks = parse_lsblk(json);
  ASSERT_EQ(disks.size(), 2u);
  // The same fields as from the newer form, so code that uses the parts need not know which form
  // was read. The sector sizes leave no trace in the result.
  EXPECT_EQ(disks[0].fields, disk_fields({{"device_name", "sda"},
                                          {"serial", "WD-WCC4E1234567"},
                                          {"model", "WDC WD10EZEX-08WN4A0"},
                                          {"manufacturer", "ATA"},
                                          {"disk_type", "hdd"},
                                          {"connection_type", "sata"},
                                          {"connection_speed_mbps", "600"},
                                          {"disk_size_gb", "931"},
                                          {"partition_ids", "sda1"},
                                          {"partition_sizes_gb", "931"}}));
  EXPECT_EQ(disks[1].fields.at("disk_type"), "ssd");
}

// Equal serials are resolved in pairs. sdb matches sda, and both get their device name added; sdc
// then finds no plain "S" left and keeps its own, so the third of three stays bare. The text
// "null" counts as no serial. Serials keep their outer blanks, while model and vendor are trimmed
// of blanks, tabs and newlines and left out if nothing remains.
TEST(ParseLsblk, SerialsAndIdentity) {
  const std::string json = lsblk_json({
      {.name = "sda", .size = "1T", .type = "disk", .serial = "\"S\""},
      {.name = "sdb", .size = "1T", .type = "disk", .serial = "\"S\""},
      {.name = "sdc", .size = "1T", .type = "disk", .serial = "\"S\""},
      {.name = "sdd", .size = "1T", .type = "disk", .serial = "\"null\"", .model = "\"   \"",
       .vendor = "\"  \""},
      {.name = "sde", .size = "1T", .type = "disk", .serial = "\" T1 \"",
       .model = "\" M \"", .vendor = "\"\\tV\\n\""},
  });
  const auto disks = parse_lsblk(json);
  EXPECT_EQ(field_of_each(disks, "serial"),
            (std::vector<std::string>{"S:sda", "S:sdb", "S", "<none>", " T1 "}));
  EXPECT_EQ(field_of_each(disks, "model"),
            (std::vector<std::string>{"<none>", "<none>", "<none>", "<none>", "M"}));
  EXPECT_EQ(field_of_each(disks, "manufacturer"),
            (std::vector<std::string>{"<none>", "<none>", "<none>", "<none>", "V"}));
}

TEST(ParseLsblk, SerialRuleAroundNamelessAndRenamedDisks) {
  // A nameless disk gets no device_name and keeps its serial, but later
  // disks still match it. sdf keeps X (sdd and sde were renamed) and pairs
  // with sdg; sdh's own "X:sdd" matches the renamed sdd.
  const std::string json = lsblk_json({
      {.name = "", .size = "1T", .type = "disk", .serial = "\"S\""},
      {.name = "sdb", .size = "1T", .type = "disk", .serial = "\"S\""},
      {.name = "sdc", .size = "1T", .type = "disk", .serial = "\"S\""},
      {.name = "sdd", .size = "1T", .type = "disk", .serial = "\"X\""},
      {.name = "sde", .size = "1T", .type = "disk", .serial = "\"X\""},
      {.name = "sdf", .size = "1T", .type = "disk", .serial = "\"X\""},
      {.name = "sdg", .size = "1T", .type = "disk", .serial = "\"X\""},
      {.name = "sdh", .size = "1T", .type = "disk", .serial = "\"X:sdd\""},
  });
  const auto disks = parse_lsblk(json);
  EXPECT_EQ(field_of_each(disks, "device_name"),
            (std::vector<std::string>{"<none>", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh"}));
  // The nameless disk cannot be renamed and stays "S", which is why both sdb and sdc match it in
  // turn. When sdh arrives with "X:sdd", the renamed sdd holds that same text, so both get a
  // suffix again: "X:sdd:sdd" and "X:sdd:sdh". The comparison thus uses the current serial of an
  // earlier disk, not the one it was listed with.
  EXPECT_EQ(field_of_each(disks, "serial"),
            (std::vector<std::string>{"S", "S:sdb", "S:sdc", "X:sdd:sdd", "X:sde", "X:sdf",
                                      "X:sdg", "X:sdd:sdh"}));
}

// sda has children but none of type part. On sdb the multipath device between the two partitions
// is skipped without breaking the order, and the partition nested inside sdb2 is left out because
// just the first level below a disk is read.
TEST(ParseLsblk, PartitionsComeOnlyFromDirectPartChildren) {
  const std::string json = lsblk_json({
      {.name = "sda", .size = "1T", .type = "disk",
       .children = {{.name = "sda_crypt", .size = "1T", .type = "crypt"},
                    lvm("vg-data", "1T")}},
      {.name = "sdb", .size = "1T", .type = "disk",
       .children = {{.name = "sdb1", .size = "200M", .type = "part"},
                    {.name = "mpatha", .size = "1T", .type = "mpath"},
                    {.name = "sdb2", .size = "999.8G", .type = "part",
                     .children = {{.name = "sdb2p1", .size = "5G", .type = "part"}}}}},
  });
  const auto disks = parse_lsblk(json);
  ASSERT_EQ(disks.size(), 2u);
  // Absence is what is tested: an empty text would mean that the field was written after all.
  EXPECT_EQ(disks[0].fields.count("partition_ids"), 0u);
  EXPECT_EQ(disks[0].fields.count("partition_sizes_gb"), 0u);
  EXPECT_EQ(disks[1].fields.at("partition_ids"), "sdb1\x02sdb2");
  EXPECT_EQ(disks[1].fields.at("partition_sizes_gb"), "0\x02" "999");
}

TEST(ParseLsblk, EmptyMalformedAndTruncatedListings) {
  // Empty output, a plain error message and an empty device list give an empty result, not a
  // failure, so a caller cannot tell them apart by the list alone.
  EXPECT_TRUE(parse_lsblk("").empty());
  EXPECT_TRUE(parse_lsblk("lsblk: unknown column: MOUNTPOINTS").empty());
  EXPECT_TRUE(parse_lsblk(R"({"blockdevices": []})").empty());
  // A nameless disk is kept without a device_name.
  auto nameless = parse_lsblk(lsblk_json({{.name = "", .size = "8G", .type = "disk"}}));
  ASSERT_EQ(nameless.size(), 1u);
  EXPECT_EQ(nameless[0].fields.count("device_name"), 0u);
  EXPECT_EQ(nameless[0].fields.at("disk_size_gb"), "8");
  // Output cut inside the third disk: the two before it stay.
  std::string full = lsblk_json({{.name = "sda", .size = "1T", .type = "disk"},
                                 {.name = "sdb", .size = "1T", .type = "disk"},
                                 {.name = "sdc", .size = "1T", .type = "disk"}});
  // find gives the opening quote of "sdc"; ten characters from there keep the quoted name, which
  // takes five, and five more. The third object has thus begun and shown its name but has no
  // closing brace, and it must not be returned half read.
  std::string cut = full.substr(0, full.find("\"sdc\"") + 10);
  EXPECT_EQ(field_of_each(parse_lsblk(cut), "device_name"),
            (std::vector<std::string>{"sda", "sdb"}));
  // A model ending in a backslash does not hide the disks after it.
  std::string odd = lsblk_json({{.name = "sda", .size = "1T", .type = "disk",
                                 .model = R"("USB DISK\\")", .tran = "\"usb\""},
                                {.name = "sdb", .size = "2T", .type = "disk"}});
  // In the JSON text the model ends in an escaped backslash and then the closing quote. A reader
  // that looked just one character back would take that quote as escaped and run on into sdb.
  // Decoded, the model has a single backslash, which the literal below spells as two.
  auto after_odd = parse_lsblk(odd);
  EXPECT_EQ(field_of_each(after_odd, "device_name"), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_EQ(field_of_each(after_odd, "model"), (std::vector<std::string>{"USB DISK\\", "<none>"}));
}
