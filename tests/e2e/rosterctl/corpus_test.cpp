// Every real machine of the dmidecode corpus through the dry run of each
// dmidecode-backed type and through the tree summary, synced twice into
// hwrosterd, and a few machines checked by hand against their dumps as
// golden outputs.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/client.h"
#include "support/corpus.h"
#include "support/fake_machine.h"
#include "support/server_process.h"
#include "support/test_server.h"
#include "support/warnings.h"

namespace {

constexpr int kShards = 16;  // run in parallel by ctest -j, each well within its time limit

const char* const kDmiTypes[] = {"memory_stick", "memory_slot", "cpu", "cpu_slot"};

// Section titles of the tree, by type.
const std::map<std::string, std::string> kTitles = {{"memory_stick", "Memory Sticks"},
                                                    {"memory_slot", "Memory Slots"},
                                                    {"cpu", "CPUs"},
                                                    {"cpu_slot", "CPU Slots"}};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The locator values of a dry-run listing, in order.
std::vector<std::string> locators_in(const std::string& listing) {
  std::vector<std::string> out;
  const std::string key = "\n  locator: ";
  for (size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1)) {
    const size_t begin = at + key.size();
    out.push_back(listing.substr(begin, listing.find('\n', begin) - begin));
  }
  return out;
}

class CorpusShard : public ::testing::TestWithParam<int> {};

// Two syncs of machine name (dumped on m) as server id: every type whose
// sources worked stored with as many parts as found by type, the same ids
// the second time, nothing changed by it.
void expect_synced_twice(const ServerProcess& server, FakeMachine& m, const std::string& name,
                         const std::string& id, std::map<std::string, size_t> found) {
  ASSERT_EQ(reply_rows(exchange(server.port(), request_line({"ADD_SERVER", name, "h", "l", "d"})).reply).size(), 1u);
  std::vector<std::string> ids[2];
  for (int run = 0; run < 2; ++run) {
    const RunResult r = m.run({"--port", server.port_text(), "discover", id, "--sync"});
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_EQ(non_warning_lines(r.err), std::vector<std::string>{}) << name;
    for (const std::string& line : split(r.out, '\n'))
      if (!line.empty() && line[0] == '[') ids[run].push_back(line.substr(1, line.find(']') - 1));
    if (run == 0) {
      // The types not synced say so; nothing of them is stored.
      for (auto it = found.begin(); it != found.end();) {
        const bool skipped = r.err.find("warning: not syncing " + it->first + ": ") != std::string::npos;
        it = skipped || it->second == 0 ? found.erase(it) : std::next(it);
      }
    } else {
      EXPECT_NE(r.out.find(" synced to server: 0 added, 0 updated, " + std::to_string(ids[1].size()) +
                           " unchanged, 0 moved, 0 retired, 0 revived\n"),
                std::string::npos) << name << "\n" << r.out;
    }
  }
  EXPECT_EQ(ids[1], ids[0]) << name;
  std::map<std::string, size_t> stored;
  for (const std::vector<std::string>& row :
       reply_rows(exchange(server.port(), request_line({"LIST_PARTS", id})).reply))
    ++stored[row[0]];
  EXPECT_EQ(stored, found) << name;
}

}  // namespace

// Each machine's dry runs and tree, then two syncs (discover --sync) into a
// server of the shard: per covered type exactly as many parts stored as the
// dry run found (per-part upserts stored fewer on machines whose firmware
// repeats a position, such as soldered modules all at one locator), and the
// second run finds the same parts with the same ids and changes nothing.
TEST_P(CorpusShard, EveryMachineRunsCleanly) {
  REQUIRE_FAKE_MACHINE();
  std::string dir;
  REQUIRE_CORPUS(dir);
  const std::vector<std::string> files = corpus_files(dir);
  ASSERT_FALSE(files.empty()) << dir;
  ServerProcess server;
  START_SERVER(server);
  FakeMachine m;
  int64_t server_id = 0;
  for (size_t i = static_cast<size_t>(GetParam()); i < files.size(); i += kShards) {
    const std::string& name = files[i];
    install_dump(m, split_dump(read_file(dir + "/" + name)));
    std::map<std::string, size_t> counts;
    std::map<std::string, std::vector<std::string>> locators;
    for (const char* type : kDmiTypes) {
      const RunResult r = m.run({"discover", "1", "--dry-run", "--type", type});
      const std::string what = name + " " + type;
      ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
      EXPECT_EQ(non_warning_lines(r.err), std::vector<std::string>{}) << what;
      const size_t parts = count_of(r.out, "[dry-run] type: ");
      EXPECT_EQ(parts, count_of(r.out, std::string("[dry-run] type: ") + type + "\n") +
                           count_of(r.out, std::string("[dry-run] type: ") + type + "  serial: "))
          << what;
      const std::string summary = "Discovered " + std::to_string(parts) + " parts\n";
      EXPECT_TRUE(r.out.size() >= summary.size() &&
                  r.out.compare(r.out.size() - summary.size(), summary.size(), summary) == 0)
          << what << "\n" << r.out;
      counts[type] = parts;
      locators[type] = locators_in(r.out);
    }
    // Each module's locator is its slot's.
    auto& sticks = locators["memory_stick"];
    auto& slots = locators["memory_slot"];
    std::sort(sticks.begin(), sticks.end());
    std::sort(slots.begin(), slots.end());
    EXPECT_TRUE(std::includes(slots.begin(), slots.end(), sticks.begin(), sticks.end())) << name;
    const RunResult tree = m.run({"discover-only"});
    ASSERT_EQ(tree.status, 0) << name << "\n" << tree.err;
    EXPECT_EQ(non_warning_lines(tree.err), std::vector<std::string>{}) << name;
    EXPECT_EQ(tree.out.rfind("fakehost\n", 0), 0u) << name;
    for (const auto& [type, n] : counts) {
      // The tree shows the same parts as the dry runs.
      const std::string header = kTitles.at(type) + " (" + std::to_string(n) + ")\n";
      EXPECT_EQ(count_of(tree.out, "── " + header), n == 0 ? 0u : 1u) << name << " " << header;
    }
    expect_synced_twice(server, m, name, std::to_string(++server_id), counts);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusShard, ::testing::Range(0, kShards));

namespace {

// Runs args on a fake machine whose dmidecode serves the named dump.
class CorpusMachine {
 public:
  explicit CorpusMachine(const std::string& dir, const std::string& name)
      : dump_(split_dump(read_file(dir + "/" + name))) {
    install_dump(m_, dump_);
  }
  RunResult run(const std::vector<std::string>& args) {
    RunResult r = m_.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // Standard output of the dry run of every dmidecode-backed type.
  std::string dry_runs() {
    std::string out;
    for (const char* type : kDmiTypes) out += run({"discover", "1", "--dry-run", "--type", type}).out;
    return out;
  }
  const DmiDump& dump() const { return dump_; }

 private:
  DmiDump dump_;
  FakeMachine m_;
};

#define GOLDEN_MACHINE(var, name)     \
  REQUIRE_FAKE_MACHINE();             \
  std::string dir_;                   \
  REQUIRE_CORPUS(dir_);               \
  CorpusMachine var(dir_, name)

}  // namespace

// Two populated sockets, half the slots empty; the empty slots' structures
// carry stray untitled asset-tag lines and blank-padded placeholders.
TEST(CorpusGolden, TwoSocketServerWithEmptySlots) {
  GOLDEN_MACHINE(m, "Server-004BE79FD7FC.txt");
  const RunResult r = m.run({"discover-only"});
  expect_only_device_warnings(r.err);
  EXPECT_EQ(r.out,
            "fakehost\n"
            "├── CPUs (2)\n"
            "│   ├── [CPU1]  Intel(R) Xeon(R) CPU           L5630  @ 2.13GHz  ·  4 cores / 8 threads\n"
            "│   │         Socket: Socket LGA1366  ·  Max: 3.600 GHz  ·  Bus: 5860 MHz  ·  Voltage: 1.2 V\n"
            "│   └── [CPU2]  Intel(R) Xeon(R) CPU           L5630  @ 2.13GHz  ·  4 cores / 8 threads\n"
            "│             Socket: Socket LGA1366  ·  Max: 3.600 GHz  ·  Bus: 5860 MHz  ·  Voltage: 1.2 V\n"
            "├── CPU Slots (2)\n"
            "│   ├── [CPU1]\n"
            "│   └── [CPU2]\n"
            "├── Memory Sticks (4)\n"
            "│   ├── [DIMM_A1]  4 GB  DDR3  DIMM  Rank 2  64-bit  @ 1066 MHz  ≈ 8528 MB/s  00AD00B380AD  HMT151R7BFR4C-G7\n"
            "│   ├── [DIMM_A2]  4 GB  DDR3  DIMM  Rank 2  64-bit  @ 1066 MHz  ≈ 8528 MB/s  00AD00B380AD  HMT151R7BFR4C-G7\n"
            "│   ├── [DIMM_B1]  4 GB  DDR3  DIMM  Rank 2  64-bit  @ 1066 MHz  ≈ 8528 MB/s  00AD00B380AD  HMT151R7BFR4C-G7\n"
            "│   └── [DIMM_B2]  4 GB  DDR3  DIMM  Rank 2  64-bit  @ 1066 MHz  ≈ 8528 MB/s  00AD00B380AD  HMT151R7BFR4C-G7\n"
            "└── Memory Slots (8)\n"
            "    ├── [DIMM_A1]  up to 16 GB  @ 1066 MHz\n"
            "    ├── [DIMM_A2]  up to 16 GB  @ 1066 MHz\n"
            "    ├── [DIMM_A3]  up to 16 GB\n"
            "    ├── [DIMM_A4]  up to 16 GB\n"
            "    ├── [DIMM_B1]  up to 16 GB  @ 1066 MHz\n"
            "    ├── [DIMM_B2]  up to 16 GB  @ 1066 MHz\n"
            "    ├── [DIMM_B3]  up to 16 GB\n"
            "    └── [DIMM_B4]  up to 16 GB\n");
}

// Two sockets, two arrays of 144 GB interleaved with their devices, six of
// twelve slots filled, and a 4096 kB BIOS flash device that counts as a
// 4 MB module.
TEST(CorpusGolden, TwoSocketServerWithFlashDevice) {
  GOLDEN_MACHINE(m, "Server-03637143A526.txt");
  const RunResult r = m.run({"discover-only"});
  expect_only_device_warnings(r.err);
  std::string sticks, slots;
  for (const char* board : {"P1", "P2"}) {
    for (const char* dimm : {"1B", "1A", "2B", "2A", "3B", "3A"}) {
      const std::string loc = std::string(board) + "_DIMM" + dimm;
      const bool filled = board[1] == '2';
      if (filled) {
        sticks += "│   ├── [" + loc +
                  "]  2 GB  DDR3  DIMM  64-bit  @ 1066 MHz  ≈ 8528 MB/s  Hyundai  HMT125R7AFP4C-H9\n";
      }
      // 144 GB shared by 13 structures: 11342 MB.
      slots += "    ├── [" + loc + "]  up to 11 GB" + (filled ? "  @ 1066 MHz" : "") + "\n";
    }
  }
  EXPECT_EQ(r.out,
            "fakehost\n"
            "├── CPUs (2)\n"
            "│   ├── [CPU 1]  Intel(R) Xeon(R) CPU           E5530  @ 2.40GHz  ·  4 cores / 8 threads\n"
            "│   │         Max: 2.400 GHz  ·  Bus: 133 MHz  ·  Voltage: 1.2 V\n"
            "│   └── [CPU 2]  Intel(R) Xeon(R) CPU           E5530  @ 2.40GHz  ·  4 cores / 8 threads\n"
            "│             Max: 2.400 GHz  ·  Bus: 133 MHz  ·  Voltage: 1.2 V\n"
            "├── CPU Slots (2)\n"
            "│   ├── [CPU 1]\n"
            "│   └── [CPU 2]\n"
            "├── Memory Sticks (7)\n" +
                sticks +
                "│   └── [BIOS]  4 MB  Flash  Other  8-bit  @ 33 MHz  ≈ 33 MB/s  MXIC  25L3205\n"
                "└── Memory Slots (13)\n" +
                slots + "    └── [BIOS]  up to 11 GB  @ 33 MHz\n");
}

TEST(CorpusGolden, Notebook) {
  GOLDEN_MACHINE(m, "Notebook-1A03080AAA80.txt");
  const RunResult r = m.run({"discover-only"});
  expect_only_device_warnings(r.err);
  EXPECT_EQ(r.out,
            "fakehost\n"
            "├── CPUs (1)\n"
            "│   └── [U3E1]  Intel(R) Core(TM) i5-5300U CPU @ 2.30GHz  ·  2 cores / 4 threads\n"
            "│             Socket: Socket BGA1168  ·  Max: 2.900 GHz  ·  Bus: 100 MHz  ·  Voltage: 1.0 V\n"
            "├── CPU Slots (1)\n"
            "│   └── [U3E1]\n"
            "├── Memory Sticks (2)\n"
            "│   ├── [ChannelA-DIMM0]  4 GB  DDR3  SODIMM  64-bit  @ 1600 MHz  ≈ 12800 MB/s  Hynix/Hyundai  HMT851S6AMR6R-PB\n"
            "│   └── [ChannelB-DIMM0]  4 GB  DDR3  SODIMM  64-bit  @ 1600 MHz  ≈ 12800 MB/s  Hynix/Hyundai  HMT851S6AMR6R-PB\n"
            "└── Memory Slots (2)\n"
            "    ├── [ChannelA-DIMM0]  up to 8 GB  @ 1600 MHz\n"
            "    └── [ChannelB-DIMM0]  up to 8 GB  @ 1600 MHz\n");
  std::string sticks;
  for (const char* channel : {"A", "B"}) {
    sticks += std::string("[dry-run] type: memory_stick  serial: --\n") +
              "  bandwidth_mbps: 12800\n  data_width_bits: 64\n  form_factor: SODIMM\n"
              "  locator: Channel" + channel + "-DIMM0\n"
              "  manufacturer: Hynix/Hyundai\n  memory_type: DDR3\n  other_info: DDR3 SODIMM\n"
              "  part_number: HMT851S6AMR6R-PB\n  serial: --\n  size_mb: 4096\n  speed_mhz: 1600\n";
  }
  EXPECT_EQ(m.dry_runs(),
            sticks +
                "Discovered 2 parts\n"
                "[dry-run] type: memory_slot\n  allowed_size_mb: 8192\n  allowed_speed_mhz: 1600\n"
                "  installed_stick_id: NULL\n  locator: ChannelA-DIMM0\n"
                "[dry-run] type: memory_slot\n  allowed_size_mb: 8192\n  allowed_speed_mhz: 1600\n"
                "  installed_stick_id: NULL\n  locator: ChannelB-DIMM0\n"
                "Discovered 2 parts\n"
                "[dry-run] type: cpu\n  bus_speed_mhz: 100\n  cores: 2\n"
                "  manufacturer: Intel(R) Corporation\n  max_speed_ghz: 2.900\n"
                "  name: Intel(R) Core(TM) i5-5300U CPU @ 2.30GHz\n  socket_designation: U3E1\n"
                "  socket_type: Socket BGA1168\n  speed_ghz: 2.300\n  threads: 4\n  voltage_v: 1.0\n"
                "Discovered 1 parts\n"
                "[dry-run] type: cpu_slot\n  form_factor: Socket BGA1168\n"
                "  installed_cpu_id: NULL\n  socket_designation: U3E1\n"
                "Discovered 1 parts\n");
}

// Empty slots ("No Module Installed"), speeds and voltage "Unknown", an
// "Other" upgrade, firmware filler names and blank-padded values.
TEST(CorpusGolden, PlaceholderValues) {
  GOLDEN_MACHINE(m, "Desktop-771FD581A0DE.txt");
  const RunResult r = m.run({"discover-only"});
  expect_only_device_warnings(r.err);
  EXPECT_EQ(r.out,
            "fakehost\n"
            "├── CPUs (1)\n"
            "│   └── [CPU 1]  Intel(R) Core(TM) i7 CPU         860  @ 2.80GHz  ·  4 cores / 8 threads\n"
            "│             Max: 2.800 GHz  ·  Bus: 133 MHz\n"
            "├── CPU Slots (1)\n"
            "│   └── [CPU 1]\n"
            "├── Memory Sticks (2)\n"
            "│   ├── [DIMM0]  4 GB  SDRAM  DIMM  64-bit  Manufacturer00  ModulePartNumber00\n"
            "│   └── [DIMM2]  4 GB  SDRAM  DIMM  64-bit  Manufacturer02  ModulePartNumber02\n"
            "└── Memory Slots (4)\n"
            "    ├── [DIMM0]  up to 1 GB\n"
            "    ├── [DIMM1]  up to 1 GB\n"
            "    ├── [DIMM2]  up to 1 GB\n"
            "    └── [DIMM3]  up to 1 GB\n");
  const std::string dry = m.dry_runs();
  EXPECT_EQ(dry.substr(0, dry.find("[dry-run] type: memory_stick", 1)),
            "[dry-run] type: memory_stick  serial: --\n"
            "  data_width_bits: 64\n  form_factor: DIMM\n  locator: DIMM0\n"
            "  manufacturer: Manufacturer00\n  memory_type: SDRAM\n  other_info: SDRAM DIMM\n"
            "  part_number: ModulePartNumber00\n  serial: --\n  size_mb: 4096\n  speed_mhz: 0\n");
  EXPECT_NE(dry.find("[dry-run] type: cpu\n  bus_speed_mhz: 133\n  cores: 4\n  manufacturer: Intel\n"
                     "  max_speed_ghz: 2.800\n  name: Intel(R) Core(TM) i7 CPU         860  @ 2.80GHz\n"
                     "  socket_designation: CPU 1\n  speed_ghz: 2.800\n  threads: 8\n"
                     "Discovered 1 parts\n"
                     "[dry-run] type: cpu_slot\n  form_factor: Other\n  installed_cpu_id: NULL\n"
                     "  socket_designation: CPU 1\nDiscovered 1 parts\n"),
            std::string::npos)
      << dry;
}

// The largest dump: eight processor boards of 24 slots, 96 of them filled.
// Its type-17 output alone is longer than 65535 + 4095 bytes, so a smaller
// capture would lose the last boards' modules.
TEST(CorpusGolden, LargestServerWith192Slots) {
  GOLDEN_MACHINE(m, "Server-777124CB43C9.txt");
  EXPECT_GT(m.dump().output_for("17").size(), 65535u + 4095u);
  const char* const boards[] = {"1/1/0", "1/1/1", "1/3/0", "1/3/1",
                                "1/5/0", "1/5/1", "1/7/0", "1/7/1"};
  // The same slot row on every board; "*" marks a filled slot.
  const char* const row[] = {"01A*", "02C*", "03E", "04E", "05C*", "06A*", "07B*", "08D",
                             "09F",  "10F",  "11D", "12B*", "13B*", "14D", "15F", "16F",
                             "17D",  "18B*", "19A*", "20C*", "21E", "22E", "23C*", "24A*"};
  std::string cpus, sockets, sticks, slots;
  for (const char* board : boards) {
    cpus += std::string("│   ├── [") + board +
            "]  Intel(R) Xeon(R) CPU E7-2890 v2 @ 2.80GHz  ·  15 cores / 30 threads\n"
            "│   │         Socket: Socket LGA775  ·  Max: 4.000 GHz  ·  Bus: 100 MHz  ·  Voltage: 1.6 V\n";
    sockets += std::string("│   ├── [") + board + "]\n";
    for (std::string slot : row) {
      const bool filled = slot.back() == '*';
      if (filled) slot.pop_back();
      const std::string loc = std::string(board) + "/" + slot;
      if (filled) {
        sticks += "│   ├── [" + loc +
                  "]  32 GB  SDRAM  DIMM  64-bit  @ 1867 MHz  ≈ 14936 MB/s  HP  HMT84GL7AMR4C-RD\n";
      }
      // Four arrays of 1536 GB: the largest shared by 192 structures.
      slots += "    ├── [" + loc + "]  up to 8 GB" + (filled ? "  @ 1867 MHz" : "") + "\n";
    }
  }
  // The last line of each section takes the closing glyph.
  auto close_last = [](std::string& section, const std::string& indent) {
    const size_t last = section.rfind(indent + "├── ");
    section.replace(last, indent.size() + std::string("├── ").size(), indent + "└── ");
  };
  close_last(sockets, "│   ");
  close_last(sticks, "│   ");
  close_last(slots, "    ");
  close_last(cpus, "│   ");
  const std::string last_detail = "│   │         Socket";
  cpus.replace(cpus.rfind(last_detail), last_detail.size(), "│             Socket");

  const RunResult r = m.run({"discover-only"});
  expect_only_device_warnings(r.err);
  EXPECT_EQ(r.out, "fakehost\n├── CPUs (8)\n" + cpus + "├── CPU Slots (8)\n" + sockets +
                       "├── Memory Sticks (96)\n" + sticks + "└── Memory Slots (192)\n" + slots);

  const std::string listing = m.run({"discover", "1", "--dry-run", "--type", "memory_stick"}).out;
  const std::string last_stick =
      "[dry-run] type: memory_stick  serial: --\n"
      "  bandwidth_mbps: 14936\n  data_width_bits: 64\n  form_factor: DIMM\n"
      "  locator: 1/7/1/24A\n  manufacturer: HP\n  memory_type: SDRAM\n  other_info: SDRAM DIMM\n"
      "  part_number: HMT84GL7AMR4C-RD\n  serial: --\n  size_mb: 32768\n  speed_mhz: 1867\n"
      "Discovered 96 parts\n";
  ASSERT_GE(listing.size(), last_stick.size());
  EXPECT_EQ(listing.substr(listing.size() - last_stick.size()), last_stick);
}

// Firmware that repeats a Locator across channels or sockets: the repeated
// ones take their Bank Locator, a module and its slot the same, while a
// Locator that occurs once, or whose Bank Locator is a placeholder, stays.
TEST(CorpusGolden, RepeatedLocatorsTakeTheirBankLocator) {
  REQUIRE_FAKE_MACHINE();
  std::string dir;
  REQUIRE_CORPUS(dir);
  using List = std::vector<std::string>;
  const struct {
    const char* file;
    List sticks, slots;
  } machines[] = {
      // "DIMM 0" and "DIMM 1" under channels A and B; one module, in DIMM 1 of B.
      {"Desktop-08E613C0596D.txt",
       {"DIMM 1 (P0 CHANNEL B)"},
       {"DIMM 0 (P0 CHANNEL A)", "DIMM 1 (P0 CHANNEL A)", "DIMM 0 (P0 CHANNEL B)",
        "DIMM 1 (P0 CHANNEL B)"}},
      // "DIMM 0" repeats with a module in channel A only; the empty "<BAD
      // INDEX>" slots repeat with that same text as their bank.
      {"Notebook-90717E5DC377.txt",
       {"DIMM 0 (CHANNEL A)"},
       {"DIMM 0 (CHANNEL A)", "<BAD INDEX> (<BAD INDEX>)", "DIMM 0 (CHANNEL B)",
        "<BAD INDEX> (<BAD INDEX>)"}},
      // Two modules under one Locator and one bank: still one locator; the
      // empty DIMM2 occurs once and keeps its plain Locator.
      {"Server-2114858A8611.txt",
       {"DIMM1 (SOCKET 0 CHANNEL 1 DIMM 1)", "DIMM1 (SOCKET 0 CHANNEL 1 DIMM 1)"},
       {"DIMM1 (SOCKET 0 CHANNEL 1 DIMM 1)", "DIMM1 (SOCKET 0 CHANNEL 1 DIMM 1)", "DIMM2"}},
      // Both modules are "System Board Memory" with the bank "Not Specified".
      {"Notebook-07F095B474BE.txt",
       {"System Board Memory", "System Board Memory"},
       {"System Board Memory", "System Board Memory"}},
  };
  for (const auto& machine : machines) {
    CorpusMachine m(dir, machine.file);
    EXPECT_EQ(locators_in(m.run({"discover", "1", "--dry-run", "--type", "memory_stick"}).out),
              machine.sticks)
        << machine.file;
    EXPECT_EQ(locators_in(m.run({"discover", "1", "--dry-run", "--type", "memory_slot"}).out),
              machine.slots)
        << machine.file;
  }
  // The tree shows the same locators (128 GB shared by four structures).
  CorpusMachine m(dir, "Desktop-08E613C0596D.txt");
  const std::string tree = m.run({"discover-only"}).out;
  const std::string memory =
      "├── Memory Sticks (1)\n"
      "│   └── [DIMM 1 (P0 CHANNEL B)]  16 GB  DDR4  DIMM  Rank 2  64-bit  @ 2400 MHz  ≈ 19200 MB/s  "
      "Unknown  R9S416G3206U2S\n"
      "└── Memory Slots (4)\n"
      "    ├── [DIMM 0 (P0 CHANNEL A)]  up to 32 GB\n"
      "    ├── [DIMM 1 (P0 CHANNEL A)]  up to 32 GB\n"
      "    ├── [DIMM 0 (P0 CHANNEL B)]  up to 32 GB\n"
      "    └── [DIMM 1 (P0 CHANNEL B)]  up to 32 GB  @ 2400 MHz\n";
  ASSERT_GE(tree.size(), memory.size()) << tree;
  EXPECT_EQ(tree.substr(tree.size() - memory.size()), memory) << tree;
}
