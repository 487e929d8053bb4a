// key=value arguments into request fields.
#include <gtest/gtest.h>

#include "main/cli.h"

namespace {

struct KvCase {
  std::vector<std::string> args;
  bool ok;
  // Keys and values in turn, as they should follow the two pieces already in the request. A
  // repeated key keeps its first place and joins its values with the byte \x02, so a=1 b=2 a=3
  // gives a with both 1 and 3, then b with 2.
  std::vector<std::string> appended;
};

TEST(ParseKvArgs, PairsRepeatedKeysAndErrors) {
  const KvCase cases[] = {
      {{}, true, {}},
      {{"serial=A", "serial=B"}, true, {"serial", "A\x02" "B"}},
      {{"a=1", "b=2", "a=3"}, true, {"a", "1\x02" "3", "b", "2"}},
      {{"name="}, true, {"name", ""}},
      {{"=x"}, true, {"", "x"}},
      {{"k=v=w"}, true, {"k", "v=w"}},
      {{"Serial=A", "serial=B"}, true, {"Serial", "A", "serial", "B"}},
      {{"a=", "a=", "a="}, true, {"a", "\x02\x02"}},
      {{"a=1", "oops", "b=2"}, false, {}},
      {{"--type"}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv_text = {"rosterctl", "edit-part", "7"};
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of argv_text, so that vector must be complete before this
    // loop; growing it later would leave them dangling.
    for (auto& a : argv_text) argv.push_back(a.data());
    std::vector<std::string> request = {"EDIT_PART", "7"};
    testing::internal::CaptureStderr();
    bool ok = parse_kv_args(static_cast<int>(argv.size()), argv.data(), 3, request);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    std::vector<std::string> expected = {"EDIT_PART", "7"};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    // Holds for the failing rows too: the good a=1 before the bad oops must leave nothing behind
    // in the request.
    EXPECT_EQ(request, expected);
    if (!c.ok) {
      // Failing rows must put the bad argument second, or alone, for this to pick it.
      const std::string& bad = c.args.size() > 1 ? c.args[1] : c.args[0];
      EXPECT_EQ(err, "error: expected key=value, got: " + bad + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
