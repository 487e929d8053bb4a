// The terms of the SQLite search index: what a row holds and what a search
// asks for, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite/search.h"

namespace {

using Strings = std::vector<std::string>;

TEST(SearchTerms, EveryByteStartsATermOfThreeWithinItsValue) {
  const struct {
    std::vector<std::string_view> values;
    std::string terms;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"a"}, "610101"},
      {{"ab"}, "616201 620101"},
      {{"abcd"}, "616263 626364 636401 640101"},
      // Values never share a term: "b" then "c" is not "bc".
      {{"ab", "c"}, "616201 620101 630101"},
      {{"", "x", ""}, "780101"},
      // Bytes as they are: not UTF-8, NUL, capitals, the characters of
      // queries.
      {{std::string_view("\xff\x00\xc3", 3)}, "ff00c3 00c301 c30101"},
      {{"A%_\""}, "41255f 255f22 5f2201 220101"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (std::string_view v : c.values) shown += "[" + std::string(v) + "]";
    EXPECT_EQ(search_terms(c.values), c.terms) << shown;
  }
}

TEST(SearchTerms, QueriesAskForPrefixesOrSpreadTrigrams) {
  const struct {
    std::string text;
    Strings terms;
  } cases[] = {
      {"", {}},
      {"a", {}},  // looked for row by row
      // Shorter than a term: every row whose terms begin with it.
      {"\xc3\xa9", {"\"c3a9\"*"}},
      {"%_", {"\"255f\"*"}},
      {"abc", {"\"616263\""}},
      {"abcd", {"\"616263\"", "\"626364\""}},
      // Each distinct three bytes once.
      {"aaaa", {"\"616161\""}},
      {"ab\"c", {"\"616222\"", "\"622263\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_query_terms(c.text), c.terms) << c.text;

  // A long text: at most kMaxQueryTerms, its first and last three bytes
  // among them.
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  const Strings terms = search_query_terms(text);
  ASSERT_EQ(terms.size(), kMaxQueryTerms);
  EXPECT_EQ(terms.front(), "\"303132\"");
  EXPECT_EQ(terms.back(), "\"78797a\"");

  EXPECT_EQ(all_of({"\"616263\"", "\"626364\""}), "\"616263\" AND \"626364\"");
  EXPECT_EQ(all_of({"\"6162\"*"}), "\"6162\"*");
}

}  // namespace
