/*
 * Checks the small text helpers: trimming, reading a number from the start of a string, and
 * printing one with a fixed count of decimals.
 */
#include <gtest/gtest.h>

#include <optional>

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
  // Too large a value saturates: one past UINT64_MAX still gives UINT64_MAX. Without a digit in
  // first place the result is 0, so " 16" is not skipped ahead to 16.
  const std::pair<const char*, uint64_t> cases[] = {
      {"3200 MT/s", 3200}, {"007", 7}, {"16", 16}, {"x16", 0}, {" 16", 0}, {"", 0},
      {"-5", 0}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX}, {"99999999999999999999999", UINT64_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(leading_uint(text), value) << text;
}

TEST(LeadingInt, SignedPrefixThatFitsAnInt) {
  using discovery_detail::leading_int;
  // Unlike leading_uint, this skips leading blanks, takes a sign and reports overflow as nullopt.
  // The minimum is written as a subtraction because 2147483648 does not fit an int literal.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0", 0}, {"  12abc", 12}, {"+7", 7}, {"-1", -1}, {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1}, {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt}, {"x1", std::nullopt}, {"-", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(leading_int(text), value) << text;
}

TEST(LeadingDouble, DecimalPrefixOnly) {
  using discovery_detail::leading_double;
  // An exponent without digits is left unread, so "1e" is 1.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.6", 1.6}, {" 3.3 V 2.9", 3.3}, {"-0.5x", -0.5}, {"2400.000", 2400.0}, {"5.", 5.0},
      {".25", 0.25}, {"1e3", 1000.0}, {"1e", 1.0}, {"7e+", 7.0}, {"1.2.3", 1.2},
      {"0x10", 0.0},  // hex is not read: the number is the leading 0
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"Unknown", std::nullopt},
      {".", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(leading_double(text), value) << text;
}

TEST(Fixed, StaysWithinThirtyOneCharacters) {
  using discovery_detail::fixed;
  EXPECT_EQ(fixed(2.1, 3), "2.100");
  // In full, 1e300 would take 301 digits before the point, so the text is cut.
  EXPECT_EQ(fixed(1e300, 1).size(), 31u);
}
