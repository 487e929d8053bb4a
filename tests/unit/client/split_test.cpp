/*
 * Pins how split cuts text at a separator byte: leading and inner empty pieces stay, one trailing
 * empty piece goes, so "a\x01\x01" gives "a" and "".
 */
#include <gtest/gtest.h>

#include "client/client.h"

namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> pieces;
};

TEST(Split, KeepsInnerEmptiesAndDropsOnlyATrailingEmpty) {
  const SplitCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\x01", {"a"}},
      {"a\x01\x01", {"a", ""}},
      {"\x01", {""}},
      {"\x01" "b", {"", "b"}},
      {"a\x01\x01" "b", {"a", "", "b"}},
      {"a\x01" "b\x01" "c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, '\x01'), c.pieces) << "text: " << c.text;
  }
}

}  // namespace
