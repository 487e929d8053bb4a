#include "discovery/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using discovery_detail::json_array_objects;
using discovery_detail::json_bare;
using discovery_detail::json_str;
using discovery_detail::scan_objects;

namespace {

struct StrCase {
  const char* text;
  const char* key;
  std::string value;
};

using Objects = std::vector<std::string>;

}  // namespace

TEST(JsonStr, FindsStringAndBareValues) {
  const StrCase cases[] = {
      {"", "a", ""},
      {R"({"b":"x"})", "a", ""},
      {R"({"a":"x"})", "a", "x"},
      {R"({"a": "x"})", "a", "x"},
      {R"({"a":42})", "a", "42"},
      {R"({"a": -1,"b":2})", "a", "-1"},
      {R"({"a":true})", "a", "true"},
      {"{\"a\":\t\n 7}", "a", "7"},
      {R"({"a":1.5e3]})", "a", "1.5e3"},
      {R"({"a":[1,2]})", "a", "[1"},  // an array value is cut at its first comma
      {R"({"a":})", "a", ""},
      {R"({"a":)", "a", ""},
      {"{\"a\":   ", "a", ""},
      {R"({"a":"Größe"})", "a", "Größe"},
      // A longer key ending in the searched one never matches.
      {R"({"ifname":"eth0"})", "name", ""},
      {R"({"ifname":"eth0","name":"x"})", "name", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_str(c.text, c.key), c.value) << c.text;
}

TEST(JsonStr, NullAndEveryNTokenGiveEmptyText) {
  for (const char* text : {R"({"a":null})", R"({"a": null,"b":1})", "{\"a\":\n  null}",
                           R"({"a":nope})", R"({"a":n})"}) {
    EXPECT_EQ(json_str(text, "a"), "") << text;
  }
}

TEST(JsonStr, OccurrenceAndPhaseOrder) {
  const StrCase cases[] = {
      // The first occurrence decides, even inside a nested object.
      {R"({"c":{"a":"inner"},"a":"outer"})", "a", "inner"},
      {R"({"c":{"a":1},"a":2})", "a", "1"},
      // A string value anywhere beats an earlier bare value.
      {R"({"a":1,"b":{"a":"s"}})", "a", "s"},
      // The no-blank form is searched over the whole text before the blank form.
      {R"({"a": "b-form","x":{"a":"a-form"}})", "a", "a-form"},
      // Other spacing before a string value is not found...
      {R"({"a":  "x"})", "a", ""},
      {"{\"a\":\t\"x\"}", "a", ""},
      {"{\"a\":\n\"x\"}", "a", ""},
      // ...unless a string form exists elsewhere.
      {R"({"a":  "x", "b":{"a":"y"}})", "a", "y"},
      // A bare search that meets a string moves on to the blank form.
      {"{\"a\":\t\"x\", \"a\": 5}", "a", "5"},
      // A string pattern at the very end gives empty text, though the other
      // form matches earlier.
      {R"({"a": "b"} "a":")", "a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_str(c.text, c.key), c.value) << c.text;
}

TEST(JsonStr, DecodesEscapes) {
  const StrCase cases[] = {
      {R"({"a":"x\"y"})", "a", "x\"y"},
      {R"({"a":"p\\"})", "a", "p\\"},
      {R"({"a":"p\\","b":"q"})", "a", "p\\"},
      {R"({"a":"l1\nl2\tz"})", "a", "l1\nl2\tz"},
      {R"({"a":"\/dev\/sda"})", "a", "/dev/sda"},
      {R"({"a":"\u00e9"})", "a", "u00e9"},
      {R"({"a":"abc\)", "a", "abc"},
      {R"({"a":"unterminated)", "a", "unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_str(c.text, c.key), c.value) << c.text;
}

TEST(JsonBare, NeverReturnsAStringValue) {
  EXPECT_EQ(json_bare(R"({"dynamic":true})", "dynamic"), "true");
  EXPECT_EQ(json_bare(R"({"dynamic": true})", "dynamic"), "true");
  EXPECT_EQ(json_bare(R"({"dynamic":"true"})", "dynamic"), "");
  EXPECT_EQ(json_bare(R"({"dynamic": "true"})", "dynamic"), "");
  EXPECT_EQ(json_bare(R"({"dynamic":null})", "dynamic"), "");
}

TEST(JsonArrayObjects, CollectsTopLevelObjectsOfTheArray) {
  const struct {
    const char* text;
    Objects objects;
  } cases[] = {
      {"", {}},
      {R"({"c":[{"x":1}]})", {}},
      {R"({"b":[]})", {}},
      {R"({"b":[{"x":1}, { "y" : {"z":[2,3]} }]})", {R"({"x":1})", R"({ "y" : {"z":[2,3]} })"}},
      {R"({"b": [{"x":1}]})", {R"({"x":1})"}},
      {R"({"b" : [{"x":1}]})", {}},
      // Elements that are not objects are skipped.
      {R"({"b":[1,"s",null,{"x":1}]})", {R"({"x":1})"}},
      // A value that is not an array: the next array anywhere is used.
      {R"({"b":5,"c":[{"x":1}]})", {R"({"x":1})"}},
      {R"({"b":5})", {}},
      // Brackets, braces and escaped quotes inside strings change nothing.
      {R"({"b":[{"s":"]}{["},{"t":"a\"}"}]})", {R"({"s":"]}{["})", R"({"t":"a\"}"})"}},
      // A string ending in an escaped backslash is closed by the next quote.
      {R"({"b":[{"s":"a\\"},{"t":1}]})", {R"({"s":"a\\"})", R"({"t":1})"}},
      {R"({"b":[{"s":"\\\\"},{"t":"\\\""},{"u":1}]})",
       {R"({"s":"\\\\"})", R"({"t":"\\\""})", R"({"u":1})"}},
      // An array nested at depth 0 ends the scan at its own bracket.
      {R"({"b":[[{"x":1}],{"y":2}]})", {R"({"x":1})"}},
      // An unbalanced closing brace: no later object.
      {R"({"b":[}, {"x":1}]})", {}},
      {R"({"b":[{"x":1}}, {"y":2}]})", {R"({"x":1})"}},
      // ...except an object nested one level down, which starts at depth 0.
      {R"({"b":[}, {"y":{"z":2}}, {"w":3}]})", {R"({"z":2})"}},
      // A missing closing bracket scans to the end; an unfinished object is dropped.
      {R"({"b":[{"x":1},{"y":2})", {R"({"x":1})", R"({"y":2})"}},
      {R"({"b":[{"x":1},{"y":)", {R"({"x":1})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_array_objects(c.text, "b"), c.objects) << c.text;
}

TEST(ScanObjects, WholeDocumentIgnoresClosingBrackets) {
  EXPECT_EQ(scan_objects(R"([{"a":1},{"b":[2]}] [{"c":3}])", 0, false),
            (Objects{R"({"a":1})", R"({"b":[2]})", R"({"c":3})"}));
  EXPECT_EQ(scan_objects(R"([{"a":1}] [{"c":3}])", 1, true), (Objects{R"({"a":1})"}));
  EXPECT_EQ(scan_objects("", 0, false), Objects{});
}
