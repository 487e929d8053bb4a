/*
 * Checks the text tree that render_tree draws from a host name and a list of discovered parts.
 * Some tests compare whole trees, which pins the section order, the counts, the glyphs and the
 * indentation. The others go through title_of and details_of, which render a lone part under the
 * host "h" and cut out its title line or the lines below it, so that a table row states just the
 * text under test. Both helpers rely on the layout of host line, section line, title line and then
 * details.
 */
#include <gtest/gtest.h>

#include "main/tree.h"

using Parts = std::vector<DiscoveredPart>;
using Fields = std::map<std::string, std::string>;

namespace {

// The title line of a lone part of the given type.
std::string title_of(const std::string& type, const Fields& fields) {
  const std::string tree = render_tree("h", {{type, fields}});
  const std::string lead = "h\n└── ";
  // Starting past lead skips the newline after the host, so this finds the end of the section
  // line. The branch glyph found from there on is the part's own and not the section's.
  const size_t line2 = tree.find('\n', lead.size());
  const size_t title = tree.find("└── ", line2) + std::string("└── ").size();
  return tree.substr(title, tree.find('\n', title) - title);
}

// The lines after the title line, without the common indentation.
std::vector<std::string> details_of(const std::string& type, const Fields& fields) {
  const std::string tree = render_tree("h", {{type, fields}});
  std::vector<std::string> lines;
  size_t pos = 0;
  // Steps over the host, section and title lines. Each ends in a newline, so pos lands on the
  // first detail line, or on the end of the text if the part has none.
  for (int skip = 0; skip < 3; ++skip) pos = tree.find('\n', pos) + 1;
  // Four blanks stand below the last section, and ten more set the details in from the glyph of
  // the title.
  const std::string indent(14, ' ');
  while (pos < tree.size()) {
    const size_t end = tree.find('\n', pos);
    std::string line = tree.substr(pos, end - pos);
    EXPECT_EQ(line.substr(0, indent.size()), indent);
    lines.push_back(line.substr(indent.size()));
    pos = end + 1;
  }
  return lines;
}

}  // namespace

TEST(Tree, ExampleMachine) {
  // The sticks are given before the CPU but drawn after it, so the order comes from the type and
  // not from the input. The CPU's speed_ghz is left out because its name already has an @, and the
  // stick's serial and other_info do not reach the tree.
  const Parts parts = {
      {"memory_stick", {{"locator", "DIMM_A1"}, {"size_mb", "16384"}, {"memory_type", "DDR4"},
                        {"form_factor", "DIMM"}, {"rank", "2"}, {"data_width_bits", "64"},
                        {"speed_mhz", "2400"}, {"bandwidth_mbps", "19200"},
                        {"manufacturer", "ExampleMem"}, {"part_number", "EM4-16G"},
                        {"serial", "not shown"}, {"other_info", "DDR4 DIMM"}}},
      {"memory_stick", {{"locator", "DIMM_B1"}, {"size_mb", "16384"}, {"memory_type", "DDR4"},
                        {"form_factor", "DIMM"}, {"rank", "2"}, {"data_width_bits", "64"},
                        {"speed_mhz", "2400"}, {"bandwidth_mbps", "19200"},
                        {"manufacturer", "ExampleMem"}, {"part_number", "EM4-16G"}}},
      {"cpu", {{"socket_designation", "CPU1"}, {"name", "Example CPU 8C @ 2.40GHz"},
               {"speed_ghz", "2.400"}, {"cores", "8"}, {"threads", "16"},
               {"socket_type", "LGA1151"}, {"max_speed_ghz", "4.000"}, {"bus_speed_mhz", "100"},
               {"voltage_v", "1.2"}, {"cache_l1_kb", "512"}, {"cache_l2_kb", "2048"},
               {"cache_l3_kb", "16384"}}},
      {"disk", {{"device_name", "sda"}, {"disk_size_gb", "931"}, {"disk_type", "hdd"},
                {"model", "EXAMPLE-HDD-1T"}, {"serial", "X1234"}}},
  };
  EXPECT_EQ(render_tree("node07", parts),
            "node07\n"
            "├── CPUs (1)\n"
            "│   └── [CPU1]  Example CPU 8C @ 2.40GHz  ·  8 cores / 16 threads\n"
            "│             Socket: LGA1151  ·  Max: 4.000 GHz  ·  Bus: 100 MHz  ·  Voltage: 1.2 V\n"
            "│             Cache:  L1 512 KB  L2 2048 KB  L3 16384 KB\n"
            "├── Memory Sticks (2)\n"
            "│   ├── [DIMM_A1]  16 GB  DDR4  DIMM  Rank 2  64-bit  @ 2400 MHz  ≈ 19200 MB/s  ExampleMem  EM4-16G\n"
            "│   └── [DIMM_B1]  16 GB  DDR4  DIMM  Rank 2  64-bit  @ 2400 MHz  ≈ 19200 MB/s  ExampleMem  EM4-16G\n"
            "└── Disks (1)\n"
            "    └── sda  931.0 GB  (hdd)  EXAMPLE-HDD-1T  s/n: X1234\n");
}

TEST(Tree, SectionOrderGlyphsAndDetailPrefixes) {
  // Types are mixed to show that sections have a fixed order while parts inside one keep the order
  // they were given in, S1 before S2 and G1 before G2. G1 has a sibling below it, so its detail
  // line carries the vertical bar; G2 is the last and gets blanks.
  const Parts parts = {
      {"gpu", {{"model", "G1"}}},
      {"nic", {{"name", "eth0"}}},
      {"gpu", {{"model", "G2"}, {"display_outputs", "HDMI-A-1"}}},
      {"cpu_slot", {{"socket_designation", "S1"}}},
      {"memory_slot", {{"locator", "A1"}}},
      {"cpu_slot", {{"socket_designation", "S2"}}},
  };
  EXPECT_EQ(render_tree("box", parts),
            "box\n"
            "├── CPU Slots (2)\n"
            "│   ├── [S1]\n"
            "│   └── [S2]\n"
            "├── Memory Slots (1)\n"
            "│   └── [A1]\n"
            "├── NICs (1)\n"
            "│   └── eth0\n"
            "└── GPUs (2)\n"
            "    ├── G1\n"
            "    │         Outputs: (none)\n"
            "    └── G2\n"
            "              Outputs: HDMI-A-1\n");
}

TEST(Tree, NothingFoundGivesTheHostLineAlone) {
  EXPECT_EQ(render_tree("", {}), "\n");
  EXPECT_EQ(render_tree("solo", {}), "solo\n");
}

TEST(Tree, OneSectionUsesTheLastGlyphAndFourBlanks) {
  EXPECT_EQ(render_tree("h", {{"memory_stick", {{"size_mb", "8192"}}},
                              {"memory_stick", {{"locator", "A1"}}}}),
            "h\n└── Memory Sticks (2)\n    ├── 8 GB\n    └── [A1]\n");
}

// A field that is missing or "NULL" counts as not given. Sizes from 1024 MB on are divided by 1024
// without rounding up, so 1536 gives 1 GB, and text that is no number is shown as it is. Zeros are
// dropped for a stick but kept for a memory slot. Two leading blanks are the separator left over
// when the first column is missing.
TEST(Tree, TitleRules) {
  const struct {
    const char* type;
    Fields fields;
    const char* title;
  } cases[] = {
      {"memory_stick", {{"memory_type", "DDR4"}}, "  DDR4"},
      {"memory_stick", {{"locator", "A1"}, {"size_mb", "NULL"}, {"serial", "S"}}, "[A1]"},
      {"memory_stick", {{"size_mb", "512"}}, "512 MB"},
      {"memory_stick", {{"size_mb", "1023"}}, "1023 MB"},
      {"memory_stick", {{"size_mb", "1024"}}, "1 GB"},
      {"memory_stick", {{"size_mb", "1536"}}, "1 GB"},
      {"memory_stick", {{"size_mb", "abc"}}, "abc"},
      {"memory_stick", {{"size_mb", "18446744073709551615"}}, "18014398509481983 GB"},
      {"memory_stick",
       {{"rank", "0"}, {"data_width_bits", "0"}, {"speed_mhz", "0"}, {"bandwidth_mbps", "0"},
        {"manufacturer", ""}, {"part_number", "NULL"}},
       ""},
      {"memory_stick", {{"bandwidth_mbps", "18446744073709551615"}}, "  ≈ 18446744073709551615 MB/s"},
      {"memory_slot", {{"locator", "A1"}, {"allowed_size_mb", "0"}, {"allowed_speed_mhz", "0"}},
       "[A1]  up to 0 MB  @ 0 MHz"},
      {"memory_slot", {{"allowed_size_mb", "32768"}, {"installed_stick_id", "NULL"}}, "  up to 32 GB"},
      {"cpu", {}, "(unknown)"},
      {"cpu", {{"speed_ghz", "2.100"}}, "(unknown)  @  2.100 GHz"},
      {"cpu", {{"name", "X @ 3GHz"}, {"speed_ghz", "2.100"}}, "X @ 3GHz"},
      {"cpu", {{"socket_designation", "NULL"}, {"name", "X"}, {"threads", "4"}}, "X  ·  ? cores / 4 threads"},
      {"cpu", {{"socket_designation", "P1"}, {"cores", "2"}}, "[P1]  (unknown)  ·  2 cores / ? threads"},
      {"cpu_slot", {{"name", "N"}, {"form_factor", "Socket AM4"}, {"installed_cpu_id", "NULL"}}, "  N"},
      {"disk", {{"disk_size_gb", "931.51"}}, "931.5 GB"},
      {"disk", {{"device_name", "nvme0n1"}, {"disk_type", "nvme"}}, "nvme0n1    (nvme)"},
      {"disk", {{"serial", "S1"}, {"model", "M"}}, "  M  s/n: S1"},
      {"nic", {{"name", "eth0"}, {"manufacturer", "Acme"}, {"mac_address", "aa:bb"},
               {"ip_addresses", "10.0.0.2/24\x02" "fe80::1/64"}, {"connection_speed_mbps", "0"}},
       "eth0  Acme  aa:bb  10.0.0.2/24, fe80::1/64"},
      {"nic", {{"model", "I350"}, {"manufacturer", "Intel"}, {"connection_speed_mbps", "1000"}},
       "I350  1000 Mbps"},
      {"nic", {{"ip_addresses", "a\x02\x02" "b"}}, "a, , b"},
      {"gpu", {{"manufacturer", "NVIDIA"}, {"model", "T4"}, {"serial", "0000:3b:00.0"}, {"vram_mb", "15360"}},
       "NVIDIA  T4  [0000:3b:00.0]  15360 MB VRAM"},
      {"gpu", {{"manufacturer", "Matrox"}, {"vram_mb", "0"}}, "Matrox"},
  };
  // The title is streamed as well because several rows share a type, and the type alone would not
  // tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(title_of(c.type, c.fields), c.title) << c.type << " " << c.title;
}

TEST(Tree, DetailLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(details_of("cpu", {{"name", "X"}}), Lines{});
  // Zero caches are dropped one by one, but having been given they still bring out the label.
  EXPECT_EQ(details_of("cpu", {{"cache_l1_kb", "0"}, {"cache_l2_kb", "0"}, {"cache_l3_kb", "0"}}),
            Lines{"Cache:"});
  EXPECT_EQ(details_of("cpu", {{"cache_l2_kb", "NULL"}, {"cache_l3_kb", "8192"}}),
            Lines{"Cache:  L3 8192 KB"});
  // These spellings of zero are left out, and with nothing else to say the whole line goes. The
  // next check has "0.000", which is shown, so the spelling of the zero matters and not just its
  // value.
  EXPECT_EQ(details_of("cpu", {{"max_speed_ghz", "0.000000"}, {"bus_speed_mhz", "0"},
                               {"voltage_v", "0.0"}}),
            Lines{});
  EXPECT_EQ(details_of("cpu", {{"max_speed_ghz", "0.000"}, {"voltage_v", "1.1"}}),
            Lines{"Max: 0.000 GHz  ·  Voltage: 1.1 V"});
  // The cache has a line of its own below the one for socket, speeds and voltage.
  EXPECT_EQ(details_of("cpu", {{"bus_speed_mhz", "133"}, {"cache_l1_kb", "64"}}),
            (Lines{"Bus: 133 MHz", "Cache:  L1 64 KB"}));
  // The literal needs no break after \x02 because H is not a hex digit.
  EXPECT_EQ(details_of("gpu", {{"display_outputs", "DP-1\x02HDMI-A-1"}}),
            Lines{"Outputs: DP-1, HDMI-A-1"});
  // A GPU gets its outputs line even when no output is known, unlike the CPU lines above, which
  // disappear.
  EXPECT_EQ(details_of("gpu", {{"display_outputs", "NULL"}}), Lines{"Outputs: (none)"});
  EXPECT_EQ(details_of("memory_stick", {{"size_mb", "1"}}), Lines{});
}
