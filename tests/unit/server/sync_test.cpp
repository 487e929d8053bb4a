// The identity of parts across a whole-machine sync, over parts in memory:
// placeholder serials, and the matching of reported to stored parts in the
// shapes real machines report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/sync.h"

namespace {

// The server being synced, and some other server whose parts the plan may also see.
constexpr int64_t kHere = 1, kThere = 2;

// Type ids as a new database has them.
int64_t type_id(std::string_view type) {
  // Ids count from 1 in the order of the built-in list, so the entry at index 0 has id 1.
  for (size_t i = 0; i < kBuiltinPartTypes.size(); ++i)
    if (kBuiltinPartTypes[i].first == type) return static_cast<int64_t>(i + 1);
  // Any two types outside the list would share this id, so a case should use no more than one of
  // them; psu is the one used here.
  return 8;  // a user's type
}

// A part in the database, cut down to what the matching looks at. The defaults at the end let a
// row stop after the key.
struct Stored {
  int64_t id;
  int64_t server;
  std::string type, serial, key;
  bool retired = false;
  std::string fields = {};
};

struct Reported {
  std::string type, serial, key;
  std::string fields = {};
};

// The stored parts as records, and the reported ones as the plan sees them.
std::vector<PartRecord> records(const std::vector<Stored>& stored) {
  std::vector<PartRecord> out;
  for (const Stored& s : stored) {
    PartRecord p;
    p.id = s.id;
    p.server_id = s.server;
    p.type_id = type_id(s.type);
    p.type_name = s.type;
    p.serial = s.serial;
    p.natural_key = s.key;
    p.fields = s.fields;
    // A record holds a number here, with 0 for a part that is present. Which other number it is
    // does not matter to these cases.
    p.retired = s.retired ? 1000 : 0;
    out.push_back(p);
  }
  return out;
}

// The results hold views into the strings of the argument, so the caller has to keep that vector
// alive and unchanged while using them.
std::vector<ReportedPart> reports(const std::vector<Reported>& reported) {
  std::vector<ReportedPart> out;
  for (const Reported& r : reported)
    out.push_back({type_id(r.type), r.type, r.serial, r.key, r.fields});
  return out;
}

// What a case expects, in ids and not in positions, so that a row can be read without counting
// through the stored parts.
struct Outcome {
  std::vector<int64_t> ids;      // per reported part: the stored id taken, 0 for new
  std::vector<int64_t> retired;  // ids retired
  bool operator==(const Outcome&) const = default;
};

// Lets the test framework print both outcomes as ids when a case fails, in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "ids";
  for (int64_t id : o.ids) os << " " << id;
  os << "; retired";
  for (int64_t id : o.retired) os << " " << id;
  return os;
}

// Runs plan_sync for kHere and turns its result into ids. The plan refers to stored parts by their
// index in recs, so the same vector must serve for the call and for the translation.
Outcome plan(const std::vector<Stored>& stored, const std::vector<Reported>& reported) {
  const std::vector<PartRecord> recs = records(stored);
  const SyncPlan p = plan_sync(kHere, reports(reported), recs);
  Outcome o;
  // A negative match means a new part, shown as 0. That cannot be mistaken for a stored part as
  // long as the cases number theirs from 1.
  for (int64_t m : p.match) o.ids.push_back(m < 0 ? 0 : recs[static_cast<size_t>(m)].id);
  for (size_t i : p.retire) o.retired.push_back(recs[i].id);
  return o;
}

TEST(PlaceholderSerials, FillersAndRunsOfOneDigitAreNoSerial) {
  // Blanks around the text, its case and a leading 0x do not matter. What remains is a filler if
  // it is empty, nothing but zeros or Fs, nothing but punctuation, or one of the known phrases.
  for (const char* s : {"0", "00000000", "0x00000000", "0X0000", "0x", "FFFFFFFF", "0xffff", "f",
                        "--", "..", "  --  ", "", " ", "\t\n", "-/-", "Not Specified", "not specified",
                        "  Unknown\t", "NONE", "N/A", "Not Available", "To Be Filled By O.E.M.",
                        "Default string", "SerNum", "Serial Number", "System Serial Number",
                        "0123456789", "123456789"})
    EXPECT_TRUE(is_placeholder_serial(s)) << s;
  // Near misses: a single other digit makes 00000001 a serial, 0A and F0 mix two digits, and a
  // phrase must match as a whole, so None1 and Unknown Serial count as real.
  for (const char* s : {"S1", "0x1F", "00000001", "0A", "F0", "1234567890", "-1",
                        "None1", "Unknown Serial", "ZX5F0A", "0x0 1"})
    EXPECT_FALSE(is_placeholder_serial(s)) << s;
}

TEST(TrustworthySerials, APlaceholderOrASerialTwoPartsShareIsNotTrusted) {
  // Both disks that share WD-1 lose their trust, not just the second, because nothing tells which
  // of them is the real owner. The stick with the same text keeps its trust.
  const std::vector<Reported> parts = {
      {"disk", "WD-1", "sda"},
      {"disk", "WD-1", "sdb"},           // cloned: twice among the disks
      {"memory_stick", "WD-1", "A1"},    // the same text in another type counts apart
      {"memory_stick", "00000000", "A2"},
      {"memory_stick", "NULL", "A3"},
      {"memory_stick", "", "A4"},
      {"memory_stick", "S7", "A5"},
  };
  const std::vector<ReportedPart> r = reports(parts);  // views into parts
  EXPECT_EQ(trustworthy_serials(r), (std::vector<bool>{false, false, true, false, false, false, true}));
}

// A trusted serial outweighs the position: when S1 and S2 trade slots, the first report carries S2
// and takes id 2, giving 2, 1. A different trusted serial in the same slot is another part, so S9
// at DIMM_A1 is new and S1 is retired. Without a trusted serial, parts pair up in id order at
// their position, so three reports against four alike take 1, 2, 3 and leave 4 to be retired.
TEST(SyncPlan, IdentityCasesOfRealMachines) {
  const struct {
    const char* what;
    // May include parts of kThere. Those can move here by a trusted serial, whether present or
    // retired, but not by a placeholder, and a gpu does not move at all because its serial is the
    // PCI address. A part of kThere that finds no match is left alone and does not show up as
    // retired.
    std::vector<Stored> stored;
    std::vector<Reported> reported;
    // The ids follow the order of the reports. A stored part that was retired before and stays
    // unmatched is not listed again, as in the case where ids 1 and 2 share WD-1 and the present
    // one, 2, is taken.
    Outcome expected;
  } cases[] = {
      {"placeholder serials repeated in two slots stay two parts",
       {{1, kHere, "memory_stick", "0x00000000", "DIMM_A1"},
        {2, kHere, "memory_stick", "0x00000000", "DIMM_A2"}},
       {{"memory_stick", "0x00000000", "DIMM_A1"}, {"memory_stick", "0x00000000", "DIMM_A2"}},
       {{1, 2}, {}}},
      {"the same, on the first sync: two new parts",
       {},
       {{"memory_stick", "0x00000000", "DIMM_A1"}, {"memory_stick", "0x00000000", "DIMM_A2"}},
       {{0, 0}, {}}},
      {"eight soldered modules at one locator with anonymized serials: each keeps its part",
       {{1, kHere, "memory_stick", "--", "Motherboard"}, {2, kHere, "memory_stick", "--", "Motherboard"},
        {3, kHere, "memory_stick", "--", "Motherboard"}, {4, kHere, "memory_stick", "--", "Motherboard"}},
       {{"memory_stick", "--", "Motherboard"}, {"memory_stick", "--", "Motherboard"},
        {"memory_stick", "--", "Motherboard"}, {"memory_stick", "--", "Motherboard"}},
       {{1, 2, 3, 4}, {}}},
      {"one of four soldered modules gone: the last id is retired",
       {{1, kHere, "memory_stick", "--", "Motherboard"}, {2, kHere, "memory_stick", "--", "Motherboard"},
        {3, kHere, "memory_stick", "--", "Motherboard"}, {4, kHere, "memory_stick", "--", "Motherboard"}},
       {{"memory_stick", "--", "Motherboard"}, {"memory_stick", "--", "Motherboard"},
        {"memory_stick", "--", "Motherboard"}},
       {{1, 2, 3}, {4}}},
      {"two modules swapped between slots follow their serials",
       {{1, kHere, "memory_stick", "S1", "DIMM_A1"}, {2, kHere, "memory_stick", "S2", "DIMM_A2"}},
       {{"memory_stick", "S2", "DIMM_A1"}, {"memory_stick", "S1", "DIMM_A2"}},
       {{2, 1}, {}}},
      {"a module moved to an empty slot keeps its id",
       {{1, kHere, "memory_stick", "S1", "DIMM_A1"}, {2, kHere, "memory_stick", "S2", "DIMM_A2"}},
       {{"memory_stick", "S1", "DIMM_B1"}, {"memory_stick", "S2", "DIMM_A2"}},
       {{1, 2}, {}}},
      {"a module replaced by another: a new part, the old one retired",
       {{1, kHere, "memory_stick", "S1", "DIMM_A1"}},
       {{"memory_stick", "S9", "DIMM_A1"}},
       {{0}, {1}}},
      {"a disk renamed at boot keeps its id",
       {{1, kHere, "disk", "WD-1", "sda"}, {2, kHere, "disk", "WD-2", "sdb"}},
       {{"disk", "WD-2", "sda"}, {"disk", "WD-1", "sdb"}},
       {{2, 1}, {}}},
      {"a disk present on another machine moves here",
       {{1, kThere, "disk", "WD-1", "sda"}},
       {{"disk", "WD-1", "sdc"}},
       {{1}, {}}},
      {"a disk the other machine has retired moves here",
       {{1, kThere, "disk", "WD-1", "sda", true}},
       {{"disk", "WD-1", "sdc"}},
       {{1}, {}}},
      {"a pulled disk retired here and reinserted is revived",
       {{1, kHere, "disk", "WD-1", "sda", true}, {2, kHere, "disk", "WD-2", "sdb"}},
       {{"disk", "WD-2", "sdb"}, {"disk", "WD-1", "sda"}},
       {{2, 1}, {}}},
      {"a virtual disk without serial reinserted at its name is revived",
       {{1, kHere, "disk", "", "vda", true}},
       {{"disk", "", "vda"}},
       {{1}, {}}},
      {"a present part comes before a retired one with the same serial",
       {{1, kHere, "disk", "WD-1", "sda", true}, {2, kHere, "disk", "WD-1", "sda"}},
       {{"disk", "WD-1", "sda"}},
       {{2}, {}}},
      {"a graphics adapter's PCI address on another machine is not that adapter",
       {{1, kThere, "gpu", "0000:01:00.0", ""}},
       {{"gpu", "0000:01:00.0", ""}},
       {{0}, {}}},
      {"a placeholder serial on another machine is not that module",
       {{1, kThere, "memory_stick", "00000000", "DIMM_A1"}},
       {{"memory_stick", "00000000", "DIMM_A1"}},
       {{0}, {}}},
      {"cloned disks reporting one serial: matched by it, one each",
       {{1, kHere, "disk", "QM00001", "vda"}, {2, kHere, "disk", "QM00001", "vdb"}},
       {{"disk", "QM00001", "vda"}, {"disk", "QM00001", "vdb"}},
       {{1, 2}, {}}},
      {"a user's type moves by serial",
       {{1, kThere, "psu", "PSU-77", ""}},
       {{"psu", "PSU-77", ""}},
       {{1}, {}}},
      {"parts without key or serial match by their fields, the rest is retired",
       {{1, kHere, "psu", "", "", false, "watts\x01" "800"},
        {2, kHere, "psu", "", "", false, "watts\x01" "500"}},
       {{"psu", "", "", "watts\x01" "500"}},
       {{2}, {1}}},
      {"network interfaces by name; one gone",
       {{1, kHere, "nic", "", "eno1"}, {2, kHere, "nic", "", "eno2"}},
       {{"nic", "", "eno2"}},
       {{2}, {1}}},
      {"a retired part at the position comes after the present ones",
       {{1, kHere, "memory_slot", "", "DIMM_A1", true}, {2, kHere, "memory_slot", "", "DIMM_A1"}},
       {{"memory_slot", "", "DIMM_A1"}, {"memory_slot", "", "DIMM_A1"}},
       {{2, 1}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.stored, c.reported), c.expected) << c.what;
}

// These are the serials worth looking up on other servers before planning. WD-1 drops out because
// this server already has it, the dashes as a placeholder, and the gpu because its serial means
// something only inside one machine. WD-2 and CPU-9 remain, in the order they were reported.
TEST(SyncPlan, SerialsElsewhereAreTheTrustedOnesOfMovableTypesNotFoundHere) {
  const std::vector<Reported> reported = {
      {"disk", "WD-1", "sda"},          // here already
      {"disk", "WD-2", "sdb"},          // not here
      {"memory_stick", "--", "A1"},     // a placeholder
      {"gpu", "0000:01:00.0", ""},      // stays in its machine
      {"cpu", "CPU-9", "Proc 1"},
  };
  const std::vector<ReportedPart> r = reports(reported);
  const std::vector<PartRecord> own = records({{1, kHere, "disk", "WD-1", "sda"}});
  const auto found = serials_elsewhere(kHere, r, own);
  // Stops the test here on a wrong size, since the lines below index into the result.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], std::make_pair(type_id("disk"), std::string_view("WD-2")));
  EXPECT_EQ(found[1], std::make_pair(type_id("cpu"), std::string_view("CPU-9")));
}

}  // namespace
