/*
 * Runs dmidecode text through the parser and on into the builders of memory sticks and memory
 * slots, then compares the resulting fields. A stick needs an installed size, whereas a slot needs
 * a locator and exists with or without a module. Both take their locator text by the same rule,
 * which adds the bank locator when several devices share a locator, so a module and its slot can
 * be paired. Since the real parser is used, a change to its line rules can fail these tests too.
 */
#include <gtest/gtest.h>

#include "discovery/memory.h"
#include "support/part_fields.h"

using discovery_detail::memory_slots_from;
using discovery_detail::memory_sticks_from;
using discovery_detail::parse_dmi_text;

namespace {

// One type-17 structure made of the given field lines.
std::string device(const std::string& fields) {
  // The field lines come without a final line break; the one added here ends the last of them. No
  // blank line follows, so when devices are strung together it is the next Handle line that closes
  // the record.
  return "Handle 0x0040, DMI type 17, 40 bytes\nMemory Device\n" + fields + "\n";
}

// Whole field sets are compared, so a field that should have been left out fails the test as
// surely as a wrong value.
std::vector<Fields> sticks(const std::string& dump) {
  return fields_of(memory_sticks_from(parse_dmi_text(dump)), "memory_stick");
}

}  // namespace

// Bandwidth is speed times width in bytes: 2400 * (64 / 8) = 19200. It uses Data Width, not the 72
// bits of Total Width. The word CHANNEL in the bank locator is what sets channel_config to dual,
// and the preamble record adds no stick because it has no Size.
TEST(MemorySticks, FullModule) {
  EXPECT_EQ(sticks("SMBIOS 3.2 present.\n\n" +
                   device("\tSize: 16 GB\n\tSerial Number: 1A2B3C4D\n\tSpeed: 2400 MT/s\n"
                          "\tManufacturer: Samsung\n\tBank Locator: P0 CHANNEL A\n"
                          "\tType: DDR4\n\tForm Factor: DIMM\n\tLocator: DIMM_A1\n"
                          "\tPart Number: M393A2K40BB1-CRC    \n\tRank: 2\n"
                          "\tData Width: 64 bits\n\tTotal Width: 72 bits")),
            (std::vector<Fields>{{{"serial", "1A2B3C4D"},
                                  {"size_mb", "16384"},
                                  {"speed_mhz", "2400"},
                                  {"manufacturer", "Samsung"},
                                  {"channel_config", "dual"},
                                  {"other_info", "DDR4 DIMM"},
                                  {"memory_type", "DDR4"},
                                  {"form_factor", "DIMM"},
                                  {"locator", "DIMM_A1"},
                                  {"part_number", "M393A2K40BB1-CRC"},
                                  {"rank", "2"},
                                  {"data_width_bits", "64"},
                                  {"bandwidth_mbps", "19200"}}}));
}

// Besides the placeholder texts this covers a missing Size line and a size that only becomes 0 by
// rounding: 512 kB is less than one megabyte, so such a flash chip is not taken for a module.
TEST(MemorySticks, RecordsWithoutAnInstalledSizeGiveNoStick) {
  EXPECT_EQ(sticks("SMBIOS 2.8 present.\n\n" + device("\tSize: No Module Installed") +
                   device("\tSize: Unknown") + device("\tSize: ") + device("\tLocator: X") +
                   device("\tSize: 512 kB\n\tType: Flash") + device("\tSize: 0 MB")),
            std::vector<Fields>{});
}

// Width is divided by 8 before it is multiplied by the speed: 72 bits give 9 * 3200 = 28800, but 4
// bits give 0 * 3200 = 0, where multiplying first would give 1600. Placeholders are treated field
// by field, so one shared filter would break rows: Unknown is kept as a manufacturer but dropped
// as a serial. Rank 4294967298 is 2^32 + 2 and keeps only the 2, while a width that narrows to 0
// yields neither width nor bandwidth.
TEST(MemorySticks, FieldRules) {
  const struct {
    const char* name;
    std::string fields;  // besides "Size: 8192 MB"
    Fields expected;     // besides size_mb 8192
  } cases[] = {
      {"speed without number is 0 and gives no bandwidth",
       "\tSpeed: Unknown\n\tData Width: 64 bits", {{"speed_mhz", "0"}, {"data_width_bits", "64"}}},
      {"72-bit width", "\tSpeed: 3200 MT/s\n\tData Width: 72 bits",
       {{"speed_mhz", "3200"}, {"data_width_bits", "72"}, {"bandwidth_mbps", "28800"}}},
      {"width below a byte gives bandwidth 0", "\tSpeed: 3200 MT/s\n\tData Width: 4 bits",
       {{"speed_mhz", "3200"}, {"data_width_bits", "4"}, {"bandwidth_mbps", "0"}}},
      {"no width, no bandwidth", "\tSpeed: 3200 MT/s", {{"speed_mhz", "3200"}}},
      {"width without number", "\tSpeed: 1600 MHz\n\tData Width: Unknown", {{"speed_mhz", "1600"}}},
      {"bank locator without channel", "\tBank Locator: BANK 0", {}},
      {"channel in any case", "\tBank Locator: ChAnNeL B", {{"channel_config", "dual"}}},
      {"unknown type leaves form factor alone", "\tType: Unknown\n\tForm Factor: DIMM",
       {{"other_info", "DIMM"}, {"form_factor", "DIMM"}}},
      {"Not Specified stays in other_info only", "\tType: Not Specified\n\tForm Factor: Unknown",
       {{"other_info", "Not Specified"}}},
      {"serial placeholders", "\tSerial Number: Not Specified", {}},
      {"serial Unknown", "\tSerial Number: Unknown", {}},
      {"empty serial is kept", "\tSerial Number: ", {{"serial", ""}}},
      {"manufacturer Unknown is kept, Not Specified dropped", "\tManufacturer: Unknown",
       {{"manufacturer", "Unknown"}}},
      {"manufacturer Not Specified", "\tManufacturer: Not Specified", {}},
      {"blank part number", "\tPart Number:      ", {}},
      {"part number placeholder", "\tPart Number: Unknown", {}},
      {"part number Not Specified", "\tPart Number: Not Specified", {}},
      {"empty locator", "\tLocator: ", {}},
      {"rank without number", "\tRank: Unknown", {}},
      {"rank narrowed to 32 bits", "\tRank: 4294967298", {{"rank", "2"}}},
      {"width 2^32 narrows to 0", "\tSpeed: 100\n\tData Width: 4294967296 bits", {{"speed_mhz", "100"}}},
  };
  for (const auto& c : cases) {
    // Works on a copy, as the table is const. The size is added here because a device without one
    // would give no stick and leave the row nothing to check.
    Fields expected = c.expected;
    expected["size_mb"] = "8192";
    EXPECT_EQ(sticks(device("\tSize: 8192 MB\n" + c.fields)), std::vector<Fields>{expected}) << c.name;
  }
}

// Two modules with the same serial number stay two sticks, in the order of the dump and not sorted
// by locator or size.
TEST(MemorySticks, KeepsOrderAndDuplicates) {
  const auto parts = sticks(device("\tSize: 2048 kB\n\tSerial Number: S\n\tLocator: B") +
                            device("\tSize: 1 TB\n\tSerial Number: S\n\tLocator: A"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].at("size_mb"), "2");
  EXPECT_EQ(parts[0].at("locator"), "B");
  EXPECT_EQ(parts[1].at("size_mb"), "1048576");
  EXPECT_EQ(parts[1].at("locator"), "A");
}

namespace {

// Devices and arrays are two separate dumps, each parsed on its own, so array records never count
// among the devices that share the capacity.
std::vector<Fields> slots(const std::string& devices, const std::string& arrays) {
  return fields_of(memory_slots_from(parse_dmi_text(devices), parse_dmi_text(arrays)),
                   "memory_slot");
}

// The closing blank line ends the record, which lets several arrays be joined by plain
// concatenation.
std::string array(const std::string& capacity) {
  return "Handle 0x0030, DMI type 16, 23 bytes\nPhysical Memory Array\n"
         "\tLocation: System Board Or Motherboard\n\tMaximum Capacity: " + capacity + "\n\n";
}

}  // namespace

// The configured speed comes first and Speed is the fallback. A configured speed of 0 counts as
// absent, so A4 takes 2133, and when neither line holds a number, as in A5, the field is left out
// instead of being set to 0.
TEST(MemorySlots, SpeedRulesAndEmptySlots) {
  EXPECT_EQ(slots(device("\tSize: No Module Installed\n\tLocator: A1\n\tSpeed: Unknown") +
                      device("\tLocator: A2\n\tConfigured Memory Speed: 2400 MT/s\n\tSpeed: 2666 MT/s") +
                      device("\tLocator: A3\n\tConfigured Memory Speed: Unknown\n\tSpeed: 2666 MT/s") +
                      device("\tLocator: A4\n\tConfigured Memory Speed: 0 MT/s\n\tSpeed: 2133") +
                      device("\tLocator: A5\n\tConfigured Memory Speed: Unknown\n\tSpeed: Unknown"),
                  ""),
            (std::vector<Fields>{
                {{"locator", "A1"}, {"installed_stick_id", "NULL"}},
                {{"locator", "A2"}, {"allowed_speed_mhz", "2400"}, {"installed_stick_id", "NULL"}},
                {{"locator", "A3"}, {"allowed_speed_mhz", "2666"}, {"installed_stick_id", "NULL"}},
                {{"locator", "A4"}, {"allowed_speed_mhz", "2133"}, {"installed_stick_id", "NULL"}},
                {{"locator", "A5"}, {"installed_stick_id", "NULL"}}}));
}

TEST(MemorySlots, SizeShareCountsRealStructuresOnly) {
  // Preamble record plus eight structures: the share is 1/8, not 1/9. A
  // structure without a locator makes no slot but still takes its share.
  std::string devices = "# dmidecode 3.3\nSMBIOS 3.0 present.\n\n";
  for (int i = 1; i <= 7; ++i) devices += device("\tLocator: S" + std::to_string(i));
  // The eighth structure has no locator, so seven slots come out while the capacity is still
  // divided by eight.
  devices += device("\tSize: No Module Installed");
  // Capacities are not added up: only the 256 GB count, and 262144 / 8 = 32768, where the sum of
  // both arrays would give 49152. The array with an unknown capacity must not reset the figure to
  // 0.
  const auto parts = slots(devices, array("128 GB") + array("256 GB") + array("Unknown"));
  ASSERT_EQ(parts.size(), 7u);
  for (const auto& f : parts) EXPECT_EQ(f.at("allowed_size_mb"), "32768") << f.at("locator");
}

TEST(MemorySlots, NoUsableCapacityGivesNoSize) {
  EXPECT_EQ(slots(device("\tLocator: S1"), ""),
            (std::vector<Fields>{{{"locator", "S1"}, {"installed_stick_id", "NULL"}}}));
  // One array has a capacity without a number and the other has no capacity line. Both leave the
  // total at 0, and then allowed_size_mb is absent, not 0.
  EXPECT_EQ(slots(device("\tLocator: S1"), array("Unknown") + "Handle 1\n\tLocation: X\n"),
            (std::vector<Fields>{{{"locator", "S1"}, {"installed_stick_id", "NULL"}}}));
  // Remainder dropped: 3 GB over two structures.
  EXPECT_EQ(slots(device("\tLocator: S1") + device("\tLocator: S2"), array("3 GB"))[1],
            (Fields{{"locator", "S2"}, {"allowed_size_mb", "1536"}, {"installed_stick_id", "NULL"}}));
  // 1024 / 3 = 341.33, and the fraction is cut off, so the shares together can be less than the
  // whole.
  EXPECT_EQ(slots(device("\tLocator: S1") + device("\tLocator: S2") + device("\tLocator: S3"),
                  array("1 GB"))[0].at("allowed_size_mb"),
            "341");
}

namespace {

// One type-17 structure per entry: its Locator and Bank Locator lines, each
// left out when null.
struct Slot {
  // Null and empty text differ: null leaves the line out, while "" writes the key with an empty
  // value.
  const char* locator;
  const char* bank;
};
std::string devices_of(const std::vector<Slot>& list) {
  // The preamble becomes a record of its own, which is why the expected lists below start with an
  // empty locator.
  std::string text = "SMBIOS 3.3.0 present.\n\n";
  for (const Slot& s : list) {
    std::string fields = "\tSize: No Module Installed";
    // The line break goes in front of each added line because device() supplies the last one; a
    // break at the end would leave a blank line that closes the record early.
    if (s.locator != nullptr) fields += std::string("\n\tLocator: ") + s.locator;
    if (s.bank != nullptr) fields += std::string("\n\tBank Locator: ") + s.bank;
    text += device(fields);
  }
  return text;
}

}  // namespace

// A locator gets its bank in parentheses only if another record has the same text and its own bank
// is usable. This does not promise unique results: two records with A and P0 both become "A (P0)".
// A bank of blanks reaches the rule as empty text, since the parser drops trailing blanks. Empty
// locators must not count as repeats of each other, or Y and Z would turn up as locators of their
// own.
TEST(MemoryLocators, RepeatedLocatorTakesItsBankLocator) {
  const struct {
    const char* name;
    std::vector<Slot> slots;
    std::vector<std::string> expected;  // one per record, the preamble's first
  } cases[] = {
      {"repeated, told apart by the bank",
       {{"DIMM 0", "CHANNEL A"}, {"DIMM 0", "CHANNEL B"}},
       {"", "DIMM 0 (CHANNEL A)", "DIMM 0 (CHANNEL B)"}},
      {"a locator that occurs once keeps its text despite a bank",
       {{"DIMM 0", "CHANNEL A"}, {"DIMM 1", "CHANNEL A"}},
       {"", "DIMM 0", "DIMM 1"}},
      {"placeholder, empty and missing banks leave a repeated locator alone",
       {{"A", "Not Specified"}, {"A", "Unknown"}, {"A", ""}, {"A", "   "}, {"A", nullptr}},
       {"", "A", "A", "A", "A", "A"}},
      {"each record is judged by its own bank",
       {{"A", "BANK 0"}, {"A", "Not Specified"}, {"B", "BANK 1"}},
       {"", "A (BANK 0)", "A", "B"}},
      {"the same bank twice stays the same", {{"A", "P0"}, {"A", "P0"}}, {"", "A (P0)", "A (P0)"}},
      {"placeholders are compared exactly", {{"A", "not specified"}, {"A", "UNKNOWN"}},
       {"", "A (not specified)", "A (UNKNOWN)"}},
      {"locators are compared exactly", {{"DIMM0", "X"}, {"DIMM 0", "Y"}, {"dimm0", "Z"}},
       {"", "DIMM0", "DIMM 0", "dimm0"}},
      {"records without a locator have none and repeat nothing",
       {{nullptr, "X"}, {"", "Y"}, {"", "Z"}, {"A", "W"}},
       {"", "", "", "", "A"}},
  };
  // Results are compared by position, so a record without a locator still has to yield an empty
  // entry; skipping it would shift all later ones.
  for (const auto& c : cases)
    EXPECT_EQ(discovery_detail::device_locators(parse_dmi_text(devices_of(c.slots))), c.expected)
        << c.name;
}

// Repeats have to be counted over all devices, not just those with a module. Among the two modules
// DIMM 0 occurs once, so counting only them would name the stick "DIMM 0" while its slot is "DIMM
// 0 (CHANNEL B)", and the two texts would no longer agree.
TEST(MemoryLocators, ModuleAndItsSlotKeepOneLocator) {
  // The module's Locator repeats only on an empty slot, which still counts.
  const std::string dump = device("\tSize: No Module Installed\n\tLocator: DIMM 0\n\tBank Locator: CHANNEL A") +
                           device("\tSize: 8 GB\n\tLocator: DIMM 0\n\tBank Locator: CHANNEL B") +
                           device("\tSize: 8 GB\n\tLocator: DIMM 1\n\tBank Locator: CHANNEL B");
  const auto stick_parts = sticks(dump);
  ASSERT_EQ(stick_parts.size(), 2u);
  // The first stick comes from the second device, so its locator must be taken by the record's
  // place in the dump and not by the stick's own index, which would give CHANNEL A.
  EXPECT_EQ(stick_parts[0].at("locator"), "DIMM 0 (CHANNEL B)");
  EXPECT_EQ(stick_parts[1].at("locator"), "DIMM 1");
  std::vector<std::string> slot_locators;
  for (const Fields& f : slots(dump, "")) slot_locators.push_back(f.at("locator"));
  // The empty slot stays in the list, and DIMM 1 keeps its plain text although it has a bank,
  // because no other device shares its locator.
  EXPECT_EQ(slot_locators, (std::vector<std::string>{"DIMM 0 (CHANNEL A)", "DIMM 0 (CHANNEL B)", "DIMM 1"}));
}
