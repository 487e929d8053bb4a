#include <gtest/gtest.h>

#include "discovery/internal.h"

using discovery_detail::leading_uint;
using discovery_detail::trim;

TEST(Trim, StripsTheSixWhiteSpaceCharactersAtBothEndsOnly) {
  EXPECT_EQ(trim("\t a b \n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\v\f\rx\r"), "x");
}

TEST(LeadingUint, ReadsTheDigitRunAtTheStart) {
  // Without a digit at the very start the result is 0, even after a blank or a sign. Values past
  // UINT64_MAX stay at UINT64_MAX, from 18446744073709551616 on.
  const std::pair<const char*, uint64_t> cases[] = {
      {"3200 MT/s", 3200}, {"007", 7}, {"16", 16}, {"x16", 0}, {" 16", 0}, {"", 0},
      {"-5", 0}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX}, {"99999999999999999999999", UINT64_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(leading_uint(text), value) << text;
}
