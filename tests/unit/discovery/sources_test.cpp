// Whether a tool's run counts as a working source of its part types: the
// verdict on how it ended, and dmidecode's output holding structures of its
// own.
#include <gtest/gtest.h>

#include "discovery/internal.h"

using discovery_detail::dmi_failure;
using discovery_detail::has_dmi_structures;
using discovery_detail::tool_failure;
using discovery_detail::ToolRun;

TEST(Sources, HowARunEndedDecides) {
  const struct {
    ToolRun run;
    const char* failure;
  } cases[] = {
      {{"out", true, false, 0, 0}, ""},
      {{"", true, false, 0, 0}, ""},  // worked, found nothing
      {{"", false, false, -1, 0}, "lsblk could not be started"},
      {{"", true, false, 127, 0}, "lsblk not found"},
      {{"partial", true, false, 1, 0}, "lsblk failed (exit status 1)"},
      {{"", true, false, 126, 0}, "lsblk failed (exit status 126)"},
      {{"", true, false, -1, 9}, "lsblk was ended by signal 9"},
      {{"partial", true, true, -1, 0}, "lsblk was stopped after 60 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_failure("lsblk", c.run), c.failure) << c.failure;
}

TEST(Sources, DmidecodeMustPrintStructuresOfItsOwn) {
  const std::string preamble = "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.3.0 present.\n\n";
  EXPECT_TRUE(has_dmi_structures(preamble + "Handle 0x0040, DMI type 17, 92 bytes\nMemory Device\n"));
  EXPECT_TRUE(has_dmi_structures("Handle 0x0001, DMI type 4, 48 bytes"));
  // Without root: the header and a message.
  EXPECT_FALSE(has_dmi_structures("# dmidecode 3.4\n/sys/firmware/dmi/tables/smbios_entry_point: "
                                  "Permission denied\nScanning /dev/mem for entry point.\n"));
  EXPECT_FALSE(has_dmi_structures(""));
  EXPECT_FALSE(has_dmi_structures("\tHandle in a field\n"));
  EXPECT_EQ(dmi_failure({preamble, true, false, 0, 0}), "dmidecode printed no structures (may need root)");
  EXPECT_EQ(dmi_failure({preamble + "Handle 0x1, DMI type 4\n", true, false, 1, 0}),
            "dmidecode failed (exit status 1)");
  EXPECT_EQ(dmi_failure({preamble + "Handle 0x1, DMI type 4\n", true, false, 0, 0}), "");
}
