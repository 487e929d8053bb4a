/*
 * Checks the text parsers used to find graphics cards, on literal command output and paths, so no
 * real card is needed. An lspci line is split into fields, and lines of a display class become
 * adapters with slot, vendor and device. A slot is then the text that card_matches looks for in a
 * resolved device path, while a card name such as card0 picks its connectors from a directory
 * listing. Memory size comes separately from nvidia-smi output.
 */
#include "discovery/gpus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pci_listings.h"

using discovery_detail::card_connectors;
using discovery_detail::card_matches;
using discovery_detail::ConnectorEntry;
using discovery_detail::nvidia_vram_mb;
using discovery_detail::parse_display_adapters;
using discovery_detail::split_lspci_mm;

namespace {

using Strings = std::vector<std::string>;

// The workstation with a carriage return, an empty line and a display
// controller of another vendor after it.
const std::string kListing = std::string(kWorkstationLspciMm) +
                             "05:00.0 \"Audio device\" \"X\" \"Y\"\r\n"
                             "\n"
                             "04:00.0 \"Display controller\" \"Advanced Micro Devices, Inc. "
                             "[AMD/ATI]\" \"Navi 21\" -rc1\r\n";

}  // namespace

// Blanks and tabs separate fields, but a quoted field also ends at its closing quote, so "x"y
// yields two fields without a blank between them. A quote inside a bare field is plain text, which
// is why the escaped-quote row leaves b with a quote behind it. An empty quoted field must be
// kept, or the positions of later fields would shift.
TEST(SplitLspciMm, QuotedAndBareFields) {
  const std::pair<const char*, Strings> cases[] = {
      {R"(00:02.0 "VGA compatible controller" "Intel Corporation" "UHD Graphics 630" -r02)",
       {"00:02.0", "VGA compatible controller", "Intel Corporation", "UHD Graphics 630", "-r02"}},
      {"  a\t\"b c\"  \"\" d  ", {"a", "b c", "", "d"}},
      {R"("no end)", {"no end"}},
      {R"("a\"b")", {"a\\", "b\""}},  // no escape character: the backslash is text
      {R"("x"y "z")", {"x", "y", "z"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(split_lspci_mm(line), fields) << line;
}

TEST(ParseDisplayAdapters, KeepsTheThreeDisplayClassesInOrder) {
  const auto adapters = parse_display_adapters(kListing);
  // Stops the test on a wrong count, because the indexing below would otherwise read past the end.
  // The audio device and the empty line in the listing must not add to the three.
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].slot, "00:02.0");
  EXPECT_EQ(adapters[0].vendor, "Intel Corporation");
  EXPECT_EQ(adapters[0].device, "AlderLake-S GT1");
  EXPECT_EQ(adapters[1].slot, "01:00.0");
  EXPECT_EQ(adapters[1].device_class, "3D controller");
  EXPECT_EQ(adapters[1].vendor, "NVIDIA Corporation");
  EXPECT_EQ(adapters[1].device, "GA102GL [RTX A6000]");
  // This adapter follows the empty line and ends in a carriage return, so neither may stop or
  // spoil the parsing.
  EXPECT_EQ(adapters[2].slot, "04:00.0");
  EXPECT_EQ(adapters[2].vendor, "Advanced Micro Devices, Inc. [AMD/ATI]");
  // Fewer than four fields, or a class named elsewhere on the line: skipped.
  EXPECT_TRUE(parse_display_adapters("00:02.0 \"VGA compatible controller\" \"Intel\"\n"
                                     "00:03.0 \"Audio\" \"VGA compatible controller\" \"x\"\n")
                  .empty());
  // The class only has to contain the name.
  EXPECT_EQ(parse_display_adapters("0000:65:00.0 \"VGA compatible controller [0300]\" \"ASPEED "
                                   "Technology, Inc.\" \"ASPEED Graphics Family\"")
                .size(),
            1u);
  EXPECT_TRUE(parse_display_adapters("").empty());
}

// The amount is read behind a comma at the end of the line, so commas or digits in the product
// name, as in 40GB, do not disturb it. A line with [N/A] or 0 MiB is passed over, and the first
// usable line wins, not the largest: 40960 is returned although 81920 follows.
TEST(NvidiaVramMb, FirstLineWithAMemoryValue) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"0, NVIDIA RTX A6000, 49140 MiB", 49140},
      {"0, NVIDIA A100-SXM4-40GB, [N/A]\n1, NVIDIA A100-SXM4-40GB, 40960 MiB\n"
       "2, NVIDIA A100-SXM4-40GB, 81920 MiB",
       40960},
      {"No devices were found\r\n0, Tesla T4, 0 MiB\r\n1, Tesla T4, 15360 MiB\r", 15360},
      {"0, Name, With, Commas, 8192 MiB", 8192},
      {"0, GPU,  \t 4096MiB", 4096},
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", 0},
      {"0, GPU, MiB 1024", 0},
      {"0, GPU, -1 MiB", 0},
      {"", 0},
  };
  for (const auto& [out, mb] : cases) EXPECT_EQ(nvidia_vram_mb(out), mb) << out;
}

// The slot may carry a PCI domain, yet 0001:01:00.0 also matches a path that has only 01:00.0. The
// slot "abcd:" is a domain with nothing after it; searching for that empty rest would match every
// path, so it has to be refused.
TEST(CardMatches, SlotWithOrWithoutDomain) {
  const struct {
    const char *resolved, *slot;
    bool match;
  } cases[] = {
      {"/sys/devices/pci0000:00/0000:00:02.0", "00:02.0", true},
      {"/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0", "01:00.0", true},
      {"/sys/devices/pci0000:00/0000:00:02.0", "01:00.0", false},
      {"/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0", "0000:01:00.0", true},
      {"/sys/devices/platform/simple-framebuffer.0/01:00.0", "0001:01:00.0", true},
      {"/sys/devices/pci0000:00/0000:00:02.0", "0001:01:00.0", false},
      {"/sys/devices/pci0000:00/0000:00:02.0", "abcd:", false},
      {"/sys/devices/platform/vkms", "00:02.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_matches(c.resolved, c.slot), c.match) << c.resolved << " " << c.slot;
  }
}

TEST(CardConnectors, OnlyThoseOfTheNamedCard) {
  const std::string ls =
      "card0\ncard0-DP-1\ncard0-HDMI-A-1\ncard1\ncard1-DP-2\ncard10\ncard10-HDMI-A-9\n"
      "card1-eDP-1\nrenderD128\nrenderD129\nversion";
  // Joins both members into one string, so that a result can be compared with a plain list and a
  // failure shows entry and name together.
  auto names = [](const std::vector<ConnectorEntry>& entries) {
    Strings out;
    for (const auto& e : entries) out.push_back(e.entry + "=" + e.name);
    return out;
  };
  EXPECT_EQ(names(card_connectors(ls, "card0")),
            (Strings{"card0-DP-1=DP-1", "card0-HDMI-A-1=HDMI-A-1"}));
  // The dash after the card name has to be part of the match, or card10-HDMI-A-9 would be counted
  // for card1. The eDP entry comes after the card10 lines, so the search may not stop at the first
  // entry that differs.
  EXPECT_EQ(names(card_connectors(ls, "card1")),
            (Strings{"card1-DP-2=DP-2", "card1-eDP-1=eDP-1"}));
  // Entries may be separated by blanks or tabs too. The bare card2 is no connector, but card2- is
  // one with an empty name.
  EXPECT_EQ(names(card_connectors("card2  card2-\tcard2-VGA-1", "card2")),
            (Strings{"card2-=", "card2-VGA-1=VGA-1"}));
  EXPECT_TRUE(card_connectors(ls, "card3").empty());
  EXPECT_TRUE(card_connectors("", "card0").empty());
}
