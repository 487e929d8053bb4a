// run_cmd against real shell commands.
#include <gtest/gtest.h>

#include "discovery/discovery.h"
#include "discovery/internal.h"

TEST(RunCmd, RemovesTrailingWhiteSpaceOnly) {
  EXPECT_EQ(Discovery::run_cmd("printf 'a\\n\\n  \\n'"), "a");
  EXPECT_EQ(Discovery::run_cmd("printf '  x  \\n'"), "  x");
  EXPECT_EQ(Discovery::run_cmd("true"), "");
  EXPECT_EQ(Discovery::run_cmd("no-such-tool-here 2>/dev/null"), "");
  EXPECT_EQ(Discovery::run_cmd("printf 'x'; exit 3"), "x");
}

TEST(RunCmd, StopsReadingOnceTheThresholdIsPassed) {
  // Lines of 99 characters and a newline: reading stops after the first
  // append that makes the text longer than the threshold.
  const size_t lines = discovery_detail::kCaptureThreshold / 100 + 1;
  std::string out = Discovery::run_cmd(
      "yes 012345678901234567890123456789012345678901234567890123456789012345678901234567890"
      "123456789012345678 | head -n " + std::to_string(lines + 1000));
  EXPECT_EQ(out.size(), lines * 100 - 1);
}

TEST(RunCmd, LongLinesAreReadInPiecesAndKeptWhole) {
  std::string out = Discovery::run_cmd("head -c 10000 /dev/zero | tr '\\0' 'z'");
  EXPECT_EQ(out, std::string(10000, 'z'));
}
