/*
 * Hands literal dmidecode text to the parser and compares the complete list of records, so an
 * extra or reordered record fails just as a wrong value does. In a record the title line is kept
 * under the key __type__, next to the pairs read from the indented lines. The second half checks
 * how a size text becomes whole megabytes, with 0 as the answer when there is no usable size.
 */
#include <gtest/gtest.h>

#include "discovery/dmi.h"

using discovery_detail::dmi_size_to_mb;
using discovery_detail::DmiRecord;
using discovery_detail::parse_dmi_text;
using Records = std::vector<DmiRecord>;

TEST(ParseDmi, UsualLayoutGivesPreambleRecordThenOneRecordPerStructure) {
  const std::string text =
      "# dmidecode 3.4\n"
      "Getting SMBIOS data from sysfs.\n"
      "SMBIOS 3.3.0 present.\n"
      "\n"
      "Handle 0x0040, DMI type 17, 92 bytes\n"
      "Memory Device\n"
      "\tSize: 16 GB\n"
      "\tLocator: DIMM_A1\n"
      "\n"
      "Handle 0x0041, DMI type 17, 92 bytes\n"
      "Memory Device\n"
      "\tSize: No Module Installed\n";
  // The preamble holds two title lines in a row, and the later one replaces "Getting SMBIOS data
  // from sysfs." The Handle lines add nothing to a record, they only separate. Code that counts
  // structures must therefore allow for the extra record in front.
  EXPECT_EQ(parse_dmi_text(text),
            (Records{{{"__type__", "SMBIOS 3.3.0 present."}},
                     {{"__type__", "Memory Device"}, {"Size", "16 GB"}, {"Locator", "DIMM_A1"}},
                     {{"__type__", "Memory Device"}, {"Size", "No Module Installed"}}}));
}

// A tab-indented line is split at its first colon plus blank; without that separator the text
// after one tab becomes the title. Trailing blanks, the carriage return included, must go after
// the split: cutting them first would turn "Serial Number: " into a title instead of a key with an
// empty value.
TEST(ParseDmi, LineRules) {
  const struct {
    const char* name;
    // Many rows stop without a line break or blank line, so the end of the text has to close the
    // last record as well.
    std::string text;
    Records expected;
  } cases[] = {
      {"empty output", "", {}},
      {"comments only", "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.", {}},
      {"CR LF lines", "Handle 1\r\nMemory Device\r\n\tSize: 8 GB\r\n\r\nHandle 2\r\n\tSize: 4 GB\r\n",
       {{{"__type__", "Memory Device"}, {"Size", "8 GB"}}, {{"Size", "4 GB"}}}},
      {"value empty after separator", "\tSerial Number: ", {{{"Serial Number", ""}}}},
      {"value keeps blanks after separator, loses trailing ones", "\tPart Number:   M3 \t ",
       {{{"Part Number", "  M3"}}}},
      {"list heading without blank after colon", "Processor Information\n\tFlags:",
       {{{"__type__", "Flags:"}}}},
      {"list item keeps its second tab", "\tFlags:\n\t\tFPU (Floating-point unit on-chip)",
       {{{"__type__", "\tFPU (Floating-point unit on-chip)"}}}},
      {"doubly indented pair keeps the tab in its key", "\t\tSpeed: 3200 MT/s",
       {{{"\tSpeed", "3200 MT/s"}}}},
      {"split at the first separator", "\tVersion: CPU: Model: X", {{{"Version", "CPU: Model: X"}}}},
      {"later duplicate wins", "\tSize: 1 GB\n\tSize: 2 GB", {{{"Size", "2 GB"}}}},
      {"later duplicate wins among other keys", "\tB: 1\n\tA: 1\n\tB: 2\n\tC: 1\n\tB: 3\n\tA: 2",
       {{{"A", "2"}, {"B", "3"}, {"C", "1"}}}},
      {"the type key takes the last title, list or pair line",
       "Title\n\t__type__: pair\n\tFlags:\n\t\tFPU\n\t\tVME\n\tZ: 1",
       {{{"Z", "1"}, {"__type__", "\tVME"}}}},
      {"a pair line can set the type key last", "Title\n\t__type__: pair",
       {{{"__type__", "pair"}}}},
      {"a pair line named like the type key may leave it empty", "Title\n\t__type__: ",
       {{{"__type__", ""}}}},
      {"Handle closes without a blank line", "Handle 1\n\tA: 1\nHandle 2\n\tA: 2",
       {{{"A", "1"}}, {{"A", "2"}}}},
      {"runs of closing lines make no empty records", "\n\nHandle 1\n\nHandle 2\n\n\tA: 1\n\n",
       {{{"A", "1"}}}},
      {"five letters of Handle are a title", "Handl", {{{"__type__", "Handl"}}}},
      {"Handle needs only its six letters", "Handles\n\tA: 1\nHandle", {{{"A", "1"}}}},
      {"blank-only line is ignored and does not close", "\tA: 1\n   \n\tB: 2",
       {{{"A", "1"}, {"B", "2"}}}},
      {"tab-only line does not close either", "\tA: 1\n\t\n\tB: 2", {{{"A", "1"}, {"B", "2"}}}},
      {"comment inside a structure", "\tA: 1\n# note\n\tB: 2", {{{"A", "1"}, {"B", "2"}}}},
      {"last title line wins", "Title one  \nTitle two\t", {{{"__type__", "Title two"}}}},
      {"colon without blank is no separator", "\tFlags:none", {{{"__type__", "Flags:none"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dmi_text(c.text), c.expected) << c.name;
}

// The number must start at the first character, is scaled by its unit, and loses its fraction
// last: 1.2 * 1024 = 1228.8 gives 1228. At the upper end 17592186044416 is 2^44, and times 2^20
// megabytes per TB that is 2^64, one more than 64 bits hold; one TB less still fits.
TEST(DmiSizeToMb, UnitsAndPlaceholders) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"16 GB", 16384},
      {"8192 MB", 8192},
      {"2 TB", 2ull * 1024 * 1024},
      {"1.5 GB", 1536},
      {"16GB", 16384},
      {"0.5 MB", 0},
      {"1.2.3 GB", 1228},  // 1.2 GB: the number is the longest prefix
      {".5 GB", 512},
      {"4096", 4096},      // no unit: megabytes
      {"2048 kB", 2},
      {"2048 KB", 2},
      {"512 kB", 0},
      {"3072 kB", 3},
      {"16 gB", 16},       // units are case-sensitive
      {"No Module Installed", 0},
      {"8 GB No Module", 0},
      {"Unknown", 0},
      {"", 0},
      {" 16 GB", 0},
      {"...", 0},
      {". GB", 0},
      {"99999999999999999999 MB", 0},  // beyond 64 bits: no meaningful size
      {"17592186044416 TB", 0},  // exactly 2^64 MB
      {"17592186044415 TB", 18446744073708503040ull},
  };
  for (const auto& [text, mb] : cases) EXPECT_EQ(dmi_size_to_mb(text), mb) << text;
  // 400 digits exceed even the largest double, about 1.8e308, so the number overflows during
  // conversion and not just when narrowed to 64 bits.
  EXPECT_EQ(dmi_size_to_mb(std::string(400, '9') + " GB"), 0u);
}
