/*
 * Checks how processors, their sockets and their caches are read from three sources: dmidecode
 * text, a CPU folder laid out as the kernel's, and /proc/cpuinfo text. Small builders make each
 * input, the function under test turns it into parts, and fields_of reduces these to field maps
 * that are compared whole, so an unexpected extra field fails as well. The cache tests differ in
 * that add_cpu_caches fills in parts that exist already, matching them to packages by position.
 * They work on a temporary folder, so results do not depend on the machine's own processors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "discovery/cpu.h"
#include "support/part_fields.h"

using discovery_detail::add_cpu_caches;
using discovery_detail::cpu_slots_from;
using discovery_detail::cpus_from_cpuinfo;
using discovery_detail::cpus_from_dmi;
using discovery_detail::parse_dmi_text;

namespace {

// The callers pass the field lines without a final newline; the two added here end the last line
// and leave the blank line between records, so several results can be joined into one dump.
std::string processor(const std::string& fields) {
  return "Handle 0x0004, DMI type 4, 48 bytes\nProcessor Information\n" + fields + "\n\n";
}

// Runs both steps, text to records and records to parts, so a failure can come from either.
std::vector<Fields> cpus(const std::string& dump) {
  return fields_of(cpus_from_dmi(parse_dmi_text(dump)), "cpu");
}

}  // namespace

// Speeds in MHz are divided by 1000 and written with three decimals, so 2100 MHz gives "2.100",
// while the external clock stays in MHz. The indented line below Flags must not disturb the fields
// after it. The serial is a placeholder and yields no field, and neither the ID nor the status
// appears in the result.
TEST(CpusFromDmi, FullRecord) {
  EXPECT_EQ(cpus("SMBIOS 3.0 present.\n\n" +
                 processor("\tSocket Designation: CPU1\n\tType: Central Processor\n"
                           "\tFlags:\n\t\tFPU (Floating-point unit on-chip)\n"
                           "\tManufacturer: Intel(R) Corporation\n"
                           "\tVersion: Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz\n"
                           "\tVoltage: 1.6 V\n\tExternal Clock: 100 MHz\n\tMax Speed: 3700 MHz\n"
                           "\tCurrent Speed: 2100 MHz\n\tStatus: Populated, Enabled\n"
                           "\tUpgrade: Socket LGA2011-3\n\tCore Count: 8\n\tThread Count: 16\n"
                           "\tID: F1 06 04 00 FF FB EB BF\n\tSerial Number: Not Specified")),
            (std::vector<Fields>{{{"name", "Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz"},
                                  {"manufacturer", "Intel(R) Corporation"},
                                  {"speed_ghz", "2.100"},
                                  {"cores", "8"},
                                  {"threads", "16"},
                                  {"socket_designation", "CPU1"},
                                  {"max_speed_ghz", "3.700"},
                                  {"bus_speed_mhz", "100"},
                                  {"voltage_v", "1.6"},
                                  {"socket_type", "Socket LGA2011-3"}}}));
}

// Only E and F count. A is unpopulated, B has another type, C has no status, and D fails because
// the match on "Populated" minds case. E shows that a missing type is accepted and that a
// processor disabled by the BIOS is still fitted.
TEST(CpusFromDmi, WhichRecordsArePopulatedProcessors) {
  EXPECT_EQ(cpus(processor("\tStatus: Unpopulated\n\tType: Central Processor\n\tVersion: A") +
                 processor("\tStatus: Populated, Idle\n\tType: Math Processor\n\tVersion: B") +
                 processor("\tType: Central Processor\n\tVersion: C") +
                 processor("\tStatus: populated\n\tVersion: D") +
                 processor("\tStatus: Populated, Disabled By BIOS\n\tVersion: E") +
                 processor("\tStatus: Populated, Enabled\n\tType: Central Processor\n\tVersion: F")),
            (std::vector<Fields>{{{"name", "E"}}, {{"name", "F"}}}));
}

// The rule is to leave out a value that is a placeholder or has no usable number, but core and
// thread counts are copied unread. 1.15 is stored in binary slightly below its decimal value, so
// one decimal gives "1.1" and not "1.2". The huge speed is capped at 18446744073709551615, and a
// thousandth of that lies nearest to the double 18446744073709552.
TEST(CpusFromDmi, FieldRules) {
  const struct {
    const char* name;
    std::string fields;  // besides the populated status
    Fields expected;
  } cases[] = {
      {"placeholders", "\tVersion: Not Specified\n\tManufacturer: Not Specified\n"
                       "\tSocket Designation: Not Specified\n\tUpgrade: Other", {}},
      {"Upgrade Unknown", "\tUpgrade: Unknown", {}},
      {"Manufacturer Unknown is kept", "\tManufacturer: Unknown", {{"manufacturer", "Unknown"}}},
      {"speeds without numbers", "\tCurrent Speed: Unknown\n\tMax Speed: 0 MHz\n\tExternal Clock: Unknown", {}},
      {"counts copied as text", "\tCore Count: 0\n\tThread Count: x", {{"cores", "0"}, {"threads", "x"}}},
      {"voltage list gives the first", "\tVoltage: 3.3 V 2.9 V", {{"voltage_v", "3.3"}}},
      {"voltage rounded to one decimal", "\tVoltage: 1.15V", {{"voltage_v", "1.1"}}},
      {"voltage Unknown", "\tVoltage: Unknown", {}},
      {"voltage of only V", "\tVoltage: V V", {}},
      {"voltage out of range", "\tVoltage: 1e999 V", {}},
      {"huge speed", "\tCurrent Speed: 99999999999999999999999 MHz", {{"speed_ghz", "18446744073709552.000"}}},
  };
  // Each case expects exactly one part, so where expected is empty the processor must still be
  // reported, just without fields.
  for (const auto& c : cases) {
    EXPECT_EQ(cpus(processor("\tStatus: Populated, Enabled\n" + c.fields)),
              std::vector<Fields>{c.expected})
        << c.name;
  }
}

// Unlike the processor list, an unpopulated socket is kept here; CPU4 drops out for its type and
// CPU5 for a status that is neither populated nor unpopulated. A missing Upgrade gives "unknown"
// in lower case, while a reported "Unknown" or "Other" is copied. The installed processor is the
// text "NULL" for full and empty sockets alike.
TEST(CpuSlotsFromDmi, PopulatedAndEmptySocketsInOrder) {
  const auto parts = fields_of(
      cpu_slots_from(parse_dmi_text(
          "SMBIOS 2.7 present.\n\n" +
          processor("\tSocket Designation: CPU1\n\tType: Central Processor\n"
                    "\tStatus: Populated, Enabled\n\tUpgrade: Socket LGA1366") +
          processor("\tSocket Designation: CPU2\n\tType: Central Processor\n"
                    "\tStatus: Unpopulated\n\tUpgrade: Other") +
          processor("\tSocket Designation: Not Specified\n\tStatus: Populated, Enabled") +
          processor("\tSocket Designation: CPU4\n\tType: Other\n\tStatus: Unpopulated") +
          processor("\tSocket Designation: CPU5\n\tStatus: Unknown") +
          processor("\tSocket Designation: CPU6\n\tUpgrade: Unknown\n\tStatus: Unpopulated"))),
      "cpu_slot");
  EXPECT_EQ(parts, (std::vector<Fields>{
                       {{"socket_designation", "CPU1"}, {"form_factor", "Socket LGA1366"}, {"installed_cpu_id", "NULL"}},
                       {{"socket_designation", "CPU2"}, {"form_factor", "Other"}, {"installed_cpu_id", "NULL"}},
                       {{"form_factor", "unknown"}, {"installed_cpu_id", "NULL"}},
                       {{"socket_designation", "CPU6"}, {"form_factor", "Unknown"}, {"installed_cpu_id", "NULL"}},
                   }));
}

namespace {

// A scratch copy of the kernel's CPU folder.
class CpuTree {
 public:
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer of its own, and
  // root_ is taken from it only afterwards. On failure the test program stops, since without a
  // folder no later step means anything.
  CpuTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cpu-tree-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  // The object owns its folder and removes it with everything inside, so it must outlive each call
  // that reads from root().
  ~CpuTree() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }
  // The path is appended to the root as it is and must start with a slash. Missing parent folders
  // are made first because ofstream creates only the file; writing the same path again replaces
  // the content.
  void file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << content;
  }
  void package(int cpu, const std::string& id) {
    file("/cpu" + std::to_string(cpu) + "/topology/physical_package_id", id);
  }
  // An empty type or size means that the file is not written, which lets a test show its absence.
  // The level file is written even for empty text, because an absent level file has a meaning of
  // its own: it ends the scan of the indexes.
  void cache(int cpu, int index, const std::string& level, const std::string& type,
             const std::string& size) {
    const std::string dir = "/cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index);
    file(dir + "/level", level);
    if (!type.empty()) file(dir + "/type", type);
    if (!size.empty()) file(dir + "/size", size);
  }

 private:
  std::string root_;
};

// Starts from parts without fields, so whatever comes back was added from the tree. The position
// of a part is its package number.
std::vector<Fields> with_caches(size_t count, const std::string& root) {
  std::vector<DiscoveredPart> parts(count, DiscoveredPart{"cpu", {}});
  add_cpu_caches(parts, root);
  return fields_of(parts, "cpu");
}

}  // namespace

// CPUs 0 to 7 form package 0 and CPUs 8 to 15 package 1, so the caches are read from CPU 0 and CPU
// 8. The instruction cache is not added to level 1, which leaves 32 and not 64. Units are turned
// into KB in either case of letter: 8M is 8 * 1024 = 8192 and 2m is 2048.
TEST(CpuCaches, SumsLevelsOfTheFirstCpuOfEachPackage) {
  CpuTree t;
  for (int cpu = 0; cpu < 16; ++cpu) t.package(cpu, cpu < 8 ? "0\n" : "1\n");
  t.cache(0, 0, "1\n", "Data\n", "32K\n");
  t.cache(0, 1, "1\n", "Instruction\n", "32K\n");
  t.cache(0, 2, "2\n", "Unified\n", "1024K\n");
  t.cache(0, 3, "3\n", "Unified\n", "8M\n");
  t.cache(1, 0, "1\n", "Data\n", "999K\n");  // CPU 1 is package 0 again: not read
  t.cache(8, 0, "1\n", "Unified\n", "48K\n");
  t.cache(8, 1, "2\n", "Unified\n", "2m\n");
  t.cache(8, 2, "3\n", "Unified\n", "16384\n");  // no unit: KB
  EXPECT_EQ(with_caches(3, t.root()),
            (std::vector<Fields>{{{"cache_l1_kb", "32"}, {"cache_l2_kb", "1024"}, {"cache_l3_kb", "8192"}},
                                 {{"cache_l1_kb", "48"}, {"cache_l2_kb", "2048"}, {"cache_l3_kb", "16384"}},
                                 {}}));  // package 2 unknown: CPU 2 has no cache files
}

// No package files exist, so the position of the part serves as the CPU number. The contents have
// no final newline, which shows that one is not needed.
TEST(CpuCaches, WithoutTopologyPartIReadsCpuI) {
  CpuTree t;
  t.cache(0, 0, "2", "Unified", "256K");
  t.cache(1, 0, "2", "Unified", "512K");
  EXPECT_EQ(with_caches(2, t.root()),
            (std::vector<Fields>{{{"cache_l2_kb", "256"}}, {{"cache_l2_kb", "512"}}}));
}

TEST(CpuCaches, TopologyScanStopsAtTheFirstMissingCpu) {
  CpuTree t;
  t.package(0, "0");
  t.package(2, "1");  // after a gap: never read, so package 1 falls back to CPU 1
  t.package(3, "junk");
  t.cache(1, 0, "3", "Unified", "4M");
  t.cache(2, 0, "3", "Unified", "6M");
  // 4096 is the 4M of CPU 1. Had the scan gone on past the gap, package 1 would have led to CPU 2
  // and its 6M, which is 6144.
  EXPECT_EQ(with_caches(2, t.root())[1], (Fields{{"cache_l3_kb", "4096"}}));
}

// Level 1 adds up to 32 + 16 = 48. At level 2 the entries of zero size and without digits add
// nothing, which leaves the 100. The 8M at index 8 would show as cache_l3_kb if the scan went too
// far.
TEST(CpuCaches, EntryRules) {
  CpuTree t;
  t.cache(0, 0, "1", "Data", "32K");
  t.cache(0, 1, "1", "Unified", "16K");     // level 1 unified counts
  t.cache(0, 2, "2", "Data", "0K");         // zero size: skipped
  t.cache(0, 3, "2", "", "x12K");           // no digits: skipped
  t.cache(0, 4, "2", "", "100");            // no type file: still counted
  t.cache(0, 5, "4", "Unified", "64M");     // level 4: nowhere
  t.cache(0, 6, "", "Unified", "1M");       // level unreadable: 0, nowhere
  t.file("/cpu0/cache/index7/type", "Unified");  // no level file: the loop ends here
  t.cache(0, 8, "3", "Unified", "8M");      // beyond the eight indexes
  EXPECT_EQ(with_caches(1, t.root()), (std::vector<Fields>{{{"cache_l1_kb", "48"}, {"cache_l2_kb", "100"}}}));

  // A fresh tree, because the first one has index 1 and could not show a gap.
  CpuTree gap;
  gap.cache(0, 0, "1", "Data", "32K");
  gap.cache(0, 2, "3", "Unified", "8M");  // index 1 missing: never reached
  EXPECT_EQ(with_caches(1, gap.root()), (std::vector<Fields>{{{"cache_l1_kb", "32"}}}));
}

namespace {

// One /proc/cpuinfo block in the kernel's layout.
std::string cpuinfo_block(int processor, int package, const std::string& name,
                          const std::string& mhz) {
  // The blank line at the end separates joined blocks. The vendor, the cache size and the two
  // counts are the same in every block, so tests vary just the CPU number, package, name and
  // clock.
  return "processor\t: " + std::to_string(processor) +
         "\nvendor_id\t: GenuineIntel\nmodel name\t: " + name + "\ncpu MHz\t\t: " + mhz +
         "\ncache size\t: 30720 KB\nphysical id\t: " + std::to_string(package) +
         "\nsiblings\t: 24\ncore id\t\t: 0\ncpu cores\t: 12\nflags\t\t: fpu vme\n\n";
}

std::vector<Fields> fallback(const std::string& text) {
  return fields_of(cpus_from_cpuinfo(text), "cpu");
}

}  // namespace

// 2499.998 MHz is 2.499998 GHz and rounds to "2.500". Threads come from siblings, cores from cpu
// cores, and the one cache size is taken as level 3. The socket name is the package number plus
// one.
TEST(CpusFromCpuinfo, OneBlockGivesACompleteProcessor) {
  EXPECT_EQ(fallback(cpuinfo_block(0, 0, "Intel(R) Xeon(R) CPU E5-2680 v3 @ 2.50GHz", "2499.998")),
            (std::vector<Fields>{{{"name", "Intel(R) Xeon(R) CPU E5-2680 v3 @ 2.50GHz"},
                                  {"speed_ghz", "2.500"},
                                  {"cores", "12"},
                                  {"threads", "24"},
                                  {"cache_l3_kb", "30720"},
                                  {"manufacturer", "Intel"},
                                  {"socket_designation", "Proc 1"}}}));
}

TEST(CpusFromCpuinfo, EachBlockBelongsToItsOwnPackage) {
  // Packages interleaved, package 1 listed first; the first value of a key
  // wins within a package.
  const auto parts = fallback(cpuinfo_block(0, 1, "AMD EPYC 7302 16-Core Processor", "1500.000") +
                              cpuinfo_block(1, 0, "Other Name", "0") +
                              cpuinfo_block(2, 1, "Later Name", "3000.000") +
                              cpuinfo_block(3, 0, "Another", "1.0"));
  // Checked before the indexing below, because reading parts[0] or parts[1] of a shorter result
  // would be undefined.
  ASSERT_EQ(parts.size(), 2u);
  // Parts come in order of package number, not of appearance, so package 0 is first although its
  // block was second.
  EXPECT_EQ(parts[0].at("socket_designation"), "Proc 1");
  EXPECT_EQ(parts[0].at("name"), "Other Name");
  // A clock of 0 is a value like others here: it is kept as "0.000" and the later 1.0 does not
  // replace it.
  EXPECT_EQ(parts[0].at("speed_ghz"), "0.000");
  // The block does say GenuineIntel as vendor_id, so this shows that the manufacturer is taken
  // from the model name alone.
  EXPECT_EQ(parts[0].count("manufacturer"), 0u);
  EXPECT_EQ(parts[1].at("socket_designation"), "Proc 2");
  EXPECT_EQ(parts[1].at("name"), "AMD EPYC 7302 16-Core Processor");
  EXPECT_EQ(parts[1].at("speed_ghz"), "1.500");
  EXPECT_EQ(parts[1].at("manufacturer"), "AMD");
}

// Within one block the later of two equal keys wins, the opposite of the rule between blocks of a
// package. Lines are cut at the first colon, so "second : x" stays whole. Package 2147483647 plus
// one needs more than 32 signed bits. 4294967297 is 2^32 + 1, so its low 32 bits are 1. A clock
// without a number and a cache size of 0 give no field, yet the package is still reported.
TEST(CpusFromCpuinfo, BlockRules) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Fields> expected;
  } cases[] = {
      {"empty text", "", {}},
      {"no physical id anywhere", "processor\t: 0\nmodel name\t: X\n\nprocessor\t: 1\nmodel name\t: X\n", {}},
      {"negative and unreadable ids are dropped",
       "physical id\t: -1\nmodel name\t: A\n\nphysical id\t: x\nmodel name\t: B\n\n"
       "physical id\t: 99999999999\nmodel name\t: C\n",
       {}},
      {"block without id next to one with id",
       "model name\t: A\n\nphysical id : 3\ncpu MHz : fast\ncache size : 0 KB\n",
       {{{"socket_designation", "Proc 4"}}}},
      {"later duplicate in a block wins, lines without colon skipped",
       "physical id: 0\nmodel name: first\nno colon here\nmodel name: second : x\n",
       {{{"name", "second : x"}, {"socket_designation", "Proc 1"}}}},
      {"manufacturer test ignores case and prefers intel",
       "physical id: 0\nmodel name: GenuINTEL amd\n",
       {{{"name", "GenuINTEL amd"}, {"manufacturer", "Intel"}, {"socket_designation", "Proc 1"}}}},
      {"largest package number", "physical id: 2147483647\n",
       {{{"socket_designation", "Proc 2147483648"}}}},
      {"empty values kept", "physical id: 0\nmodel name:\ncpu cores:\n",
       {{{"name", ""}, {"cores", ""}, {"socket_designation", "Proc 1"}}}},
      {"cache narrowed to 32 bits", "physical id: 0\ncache size: 4294967297 KB\n",
       {{{"cache_l3_kb", "1"}, {"socket_designation", "Proc 1"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback(c.text), c.expected) << c.name;
}
