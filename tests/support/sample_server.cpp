/*
 * Canned dmidecode text and kernel files for a fake server with two processors, put on a
 * FakeMachine by install_sample_server. Each dmidecode answer is the preamble joined to the
 * structures of one type. The topology and cache files are made in loops over the logical CPUs.
 * The expected tree lines are written out by hand from the same values, so a change to the
 * hardware text or the cache sizes needs the matching change in the tree.
 */
#include "support/sample_server.h"

// Kept apart from the structures so that each answer starts with it exactly once, even where a
// test joins the structures of several types. The blank line at its end separates it from the
// first handle.
const char kSampleDmiPreamble[] =
    "# dmidecode 3.4\n"
    "Getting SMBIOS data from sysfs.\n"
    "SMBIOS 3.2.0 present.\n"
    "\n";

// Slots A1 and B1 are filled, A2 and B2 are empty, which shows only in "No Module Installed". The
// entries differ on purpose in which lines they have: B2 lacks widths, manufacturer and rank
// altogether, where A2 has them as "Unknown" or "Not Specified". The part numbers end in four
// spaces that the expected tree does not show. Speed and Configured Memory Speed differ, and the
// tree uses the first: 2933 MT/s times 8 bytes (64 data bits) gives its 23464 MB/s.
const char kSampleDmiType17[] =
    "Handle 0x1100, DMI type 17, 84 bytes\n"
    "Memory Device\n"
    "\tArray Handle: 0x1000\n"
    "\tError Information Handle: Not Provided\n"
    "\tTotal Width: 72 bits\n"
    "\tData Width: 64 bits\n"
    "\tSize: 32 GB\n"
    "\tForm Factor: DIMM\n"
    "\tSet: None\n"
    "\tLocator: A1\n"
    "\tBank Locator: Not Specified\n"
    "\tType: DDR4\n"
    "\tType Detail: Synchronous Registered (Buffered)\n"
    "\tSpeed: 2933 MT/s\n"
    "\tManufacturer: 00AD00B300AD\n"
    "\tSerial Number: 12345678\n"
    "\tAsset Tag: 01193461\n"
    "\tPart Number: HMA84GR7CJR4N-WM    \n"
    "\tRank: 2\n"
    "\tConfigured Memory Speed: 2666 MT/s\n"
    "\n"
    "Handle 0x1101, DMI type 17, 84 bytes\n"
    "Memory Device\n"
    "\tArray Handle: 0x1000\n"
    "\tTotal Width: Unknown\n"
    "\tData Width: Unknown\n"
    "\tSize: No Module Installed\n"
    "\tForm Factor: DIMM\n"
    "\tLocator: A2\n"
    "\tBank Locator: Not Specified\n"
    "\tType: Unknown\n"
    "\tSpeed: Unknown\n"
    "\tManufacturer: Not Specified\n"
    "\tSerial Number: Not Specified\n"
    "\tPart Number: Not Specified\n"
    "\tRank: Unknown\n"
    "\tConfigured Memory Speed: Unknown\n"
    "\n"
    "Handle 0x1102, DMI type 17, 84 bytes\n"
    "Memory Device\n"
    "\tArray Handle: 0x1000\n"
    "\tTotal Width: 72 bits\n"
    "\tData Width: 64 bits\n"
    "\tSize: 32 GB\n"
    "\tForm Factor: DIMM\n"
    "\tLocator: B1\n"
    "\tBank Locator: Not Specified\n"
    "\tType: DDR4\n"
    "\tSpeed: 2933 MT/s\n"
    "\tManufacturer: 00AD00B300AD\n"
    "\tSerial Number: 87654321\n"
    "\tPart Number: HMA84GR7CJR4N-WM    \n"
    "\tRank: 2\n"
    "\tConfigured Memory Speed: 2666 MT/s\n"
    "\n"
    "Handle 0x1103, DMI type 17, 84 bytes\n"
    "Memory Device\n"
    "\tArray Handle: 0x1000\n"
    "\tSize: No Module Installed\n"
    "\tForm Factor: DIMM\n"
    "\tLocator: B2\n"
    "\tType: Unknown\n"
    "\tSpeed: Unknown\n"
    "\n";

// The handle 0x1000 is the Array Handle named by the four type 17 structures, and Number Of
// Devices matches their count, so adding a slot means changing both texts.
const char kSampleDmiType16[] =
    "Handle 0x1000, DMI type 16, 23 bytes\n"
    "Physical Memory Array\n"
    "\tLocation: System Board Or Motherboard\n"
    "\tUse: System Memory\n"
    "\tError Correction Type: Multi-bit ECC\n"
    "\tMaximum Capacity: 512 GB\n"
    "\tError Information Handle: Not Provided\n"
    "\tNumber Of Devices: 4\n"
    "\n";

// Both arguments must be string literals, since they are joined to the text by literal
// concatenation. The last line is the blank one that ends a structure, so that two uses can follow
// each other directly. The lines under Flags have two tabs, one level deeper than the ordinary
// fields.
#define SAMPLE_PROCESSOR(handle, socket)                         \
  "Handle " handle ", DMI type 4, 48 bytes\n"                    \
  "Processor Information\n"                                      \
  "\tSocket Designation: " socket "\n"                           \
  "\tType: Central Processor\n"                                  \
  "\tFamily: Xeon\n"                                             \
  "\tManufacturer: Intel(R) Corporation\n"                       \
  "\tID: 54 06 05 00 FF FB EB BF\n"                              \
  "\tFlags:\n"                                                   \
  "\t\tFPU (Floating-point unit on-chip)\n"                       \
  "\t\tVME (Virtual mode extension)\n"                            \
  "\tVersion: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n"        \
  "\tVoltage: 1.6 V\n"                                           \
  "\tExternal Clock: 100 MHz\n"                                  \
  "\tMax Speed: 4000 MHz\n"                                      \
  "\tCurrent Speed: 2100 MHz\n"                                  \
  "\tStatus: Populated, Enabled\n"                               \
  "\tUpgrade: Socket LGA3647-1\n"                                \
  "\tSerial Number: Not Specified\n"                             \
  "\tCore Count: 20\n"                                           \
  "\tCore Enabled: 20\n"                                         \
  "\tThread Count: 40\n"                                         \
  "\n"

// Two processors that differ only in handle and socket designation; differences in the tree beyond
// the socket name come from the cache files.
const char kSampleDmiType4[] = SAMPLE_PROCESSOR("0x0400", "CPU1") SAMPLE_PROCESSOR("0x0401", "CPU2");

#undef SAMPLE_PROCESSOR

// The L3 sizes differ so that a mix-up of the packages shows: CPU1 has 28160K, CPU2 has 27M, which
// is 27 * 1024 = 27648 KB. L1 is 32 KB, the size of one of the two level 1 caches, not their sum
// of 64. The last section starts with the branch sign for a middle entry, so these lines match
// only when another section comes after them.
const char kSampleTreeFirstSections[] =
    "├── CPUs (2)\n"
    "│   ├── [CPU1]  Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz  ·  20 cores / 40 threads\n"
    "│   │         Socket: Socket LGA3647-1  ·  Max: 4.000 GHz  ·  Bus: 100 MHz  ·  Voltage: 1.6 V\n"
    "│   │         Cache:  L1 32 KB  L2 1024 KB  L3 28160 KB\n"
    "│   └── [CPU2]  Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz  ·  20 cores / 40 threads\n"
    "│             Socket: Socket LGA3647-1  ·  Max: 4.000 GHz  ·  Bus: 100 MHz  ·  Voltage: 1.6 V\n"
    "│             Cache:  L1 32 KB  L2 1024 KB  L3 27648 KB\n"
    "├── CPU Slots (2)\n"
    "│   ├── [CPU1]\n"
    "│   └── [CPU2]\n"
    "├── Memory Sticks (2)\n"
    "│   ├── [A1]  32 GB  DDR4  DIMM  Rank 2  64-bit  @ 2933 MHz  ≈ 23464 MB/s  00AD00B300AD  HMA84GR7CJR4N-WM\n"
    "│   └── [B1]  32 GB  DDR4  DIMM  Rank 2  64-bit  @ 2933 MHz  ≈ 23464 MB/s  00AD00B300AD  HMA84GR7CJR4N-WM\n";

void install_sample_server(FakeMachine& m) {
  // A std::string, because two char arrays cannot be added with +.
  const std::string pre = kSampleDmiPreamble;
  m.tool_cases("dmidecode", {{"-t 17", pre + kSampleDmiType17},
                             {"-t 16", pre + kSampleDmiType16},
                             {"-t 4", pre + kSampleDmiType4}});
  // Logical CPUs 0 and 1 in package 0, 2 and 3 in package 1.
  const std::string cpu = "/sys/devices/system/cpu/cpu";
  // Just four logical CPUs, although the type 4 text gives 40 threads per processor. The counts in
  // the expected tree are those of dmidecode, so these files serve to tell the packages apart.
  for (int n = 0; n < 4; ++n) {
    m.file(cpu + std::to_string(n) + "/topology/physical_package_id", n < 2 ? "0\n" : "1\n");
  }
  // CPUs 0 and 2 are the first of their packages. CPUs 1 and 3 get a topology file but no cache
  // files.
  for (int n : {0, 2}) {
    const std::string cache = cpu + std::to_string(n) + "/cache/index";
    // Level, type and size of index0 to index3. The data and instruction caches share level 1, so
    // the level alone does not identify an entry. The 27M of package 1 covers the M suffix beside
    // K.
    const char* const entries[][3] = {
        {"1", "Data", "32K"}, {"1", "Instruction", "32K"}, {"2", "Unified", "1024K"},
        {"3", "Unified", n == 0 ? "28160K" : "27M"}};
    for (int j = 0; j < 4; ++j) {
      // The line feed is there because the kernel ends these sysfs values with one.
      m.file(cache + std::to_string(j) + "/level", std::string(entries[j][0]) + "\n");
      m.file(cache + std::to_string(j) + "/type", std::string(entries[j][1]) + "\n");
      m.file(cache + std::to_string(j) + "/size", std::string(entries[j][2]) + "\n");
    }
  }
}
