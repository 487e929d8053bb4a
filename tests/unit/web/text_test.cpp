// Stored bytes into HTML and JSON, and the pieces of request targets.
#include "web/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(WebText, Utf8SequencesAndWhatIsNotOne) {
  const struct {
    std::string bytes;
    size_t length;
  } cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},                // é
      {"\xE2\x82\xAC", 3},            // €
      {"\xF0\x9F\x98\x80", 4},        // an emoji
      {"\xF4\x8F\xBF\xBF", 4},        // U+10FFFF
      {"\x80", 0},                    // a continuation byte alone
      {"\xC0\xAF", 0},                // overlong /
      {"\xC1\xBF", 0},
      {"\xE0\x80\xAF", 0},            // overlong, three bytes
      {"\xED\xA0\x80", 0},            // a surrogate
      {"\xF0\x80\x80\xAF", 0},        // overlong, four bytes
      {"\xF4\x90\x80\x80", 0},        // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xC3", 0},                    // cut short
      {"\xE2\x82", 0},
      {"\xC3" "a", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_sequence(c.bytes), c.length) << testing::PrintToString(c.bytes);
}

TEST(WebText, HtmlEscapesMarkupAndReplacesWhatIsNotText) {
  const struct {
    std::string bytes;
    std::string html;
  } cases[] = {
      {"plain text 1.2", "plain text 1.2"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"a & b 'c'", "a &amp; b &#39;c&#39;"},
      {"&amp;", "&amp;amp;"},
      {"javascript:alert(1)", "javascript:alert(1)"},  // inert as text
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"x\xFFy", "x" + kFffd + "y"},
      {"\xC3", kFffd},
      {"\xE2\x82", kFffd + kFffd},          // each stray byte its own U+FFFD
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"tab\there", "tab\there"},
      {std::string("nul\0x", 5), "nul" + kFffd + "x"},
      {"line\nfeed\r\x1b[31m\x7f", "line" + kFffd + "feed" + kFffd + kFffd + "[31m" + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(html(c.bytes), c.html) << testing::PrintToString(c.bytes);
}

TEST(WebText, JsonStringsStayValidAndInert) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"DIMM A1", "\"DIMM A1\""},
      {"quote \" back \\ slash /", "\"quote \\\" back \\\\ slash /\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
      {"</script><b>&", "\"\\u003C/script\\u003E\\u003Cb\\u003E\\u0026\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF\xFE", "\"" + kFffd + kFffd + "\""},
      {"a\x02" "b", "\"a\\u0002b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json(out, c.bytes);
    EXPECT_EQ(out, c.json) << testing::PrintToString(c.bytes);
  }
}

TEST(WebText, QueriesDecodeAsFormsSendThem) {
  std::vector<QueryParam> params;
  std::string error;
  ASSERT_TRUE(parse_query("q=a+b%20c%2B&&sort=-name&flag&x=%00%ff", params, error)) << error;
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0], QueryParam("q", "a b c+"));
  EXPECT_EQ(params[1], QueryParam("sort", "-name"));
  EXPECT_EQ(params[2], QueryParam("flag", ""));
  EXPECT_EQ(params[3], QueryParam("x", std::string("\0\xff", 2)));
  EXPECT_TRUE(parse_query("", params, error));
  EXPECT_TRUE(params.empty());
  for (const char* bad : {"q=%", "q=%4", "q=%zz", "%g1=x"}) {
    EXPECT_FALSE(parse_query(bad, params, error)) << bad;
    EXPECT_EQ(error, "malformed percent escape in the query");
  }
  EXPECT_EQ(percent_encode(std::string("a b/c?d&e=f\xC3\xA9~._-", 17)),
            "a%20b%2Fc%3Fd%26e%3Df%C3%A9~._-");
  std::string back;
  ASSERT_TRUE(percent_decode(percent_encode("any \x01 byte\xFF"), back));
  EXPECT_EQ(back, "any \x01 byte\xFF");
}

TEST(WebText, TimesInUtc) {
  EXPECT_EQ(utc_minutes(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(utc_minutes(1714566896), "2024-05-01 12:34 UTC");
  EXPECT_EQ(utc_iso(1714566896), "2024-05-01T12:34:56Z");
}

}  // namespace
