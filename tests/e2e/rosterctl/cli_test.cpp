// Entry rules: help, option-only command lines, unknown commands.
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

// Runs the real binary and takes its own --help output as the reference. One test pins the start,
// the end, one example and the white space of that text; the other compares every further way of
// reaching the help with it, together with exit status and standard error.
std::string help_text() { return run_rosterctl({"--help"}).out; }

TEST(Help, TextIsWellFormed) {
  const std::string help = help_text();
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help.rfind("NAME\n       rosterctl \u2014 hwroster client and hardware discovery agent\n", 0), 0u);
  const std::string tail = "AUTHOR\n       rosterctl is part of the hwroster project.\n";
  ASSERT_GE(help.size(), tail.size());
  EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
  EXPECT_NE(help.find("\n              rosterctl --host 10.0.0.1 add-server web01 web01.example.com \\\n"
                      "                \"rack 4\" \"Primary web server\"\n"),
            std::string::npos);
  EXPECT_EQ(help.find('\t'), std::string::npos);
  EXPECT_EQ(help.find(" \n"), std::string::npos) << "a line ends in a blank";
}

struct HelpCase {
  std::vector<std::string> args;
  int status;
  const char* err;
};

TEST(Help, PrintedInAllFourCasesWithTheirStatuses) {
  const std::string help = help_text();
  // Status 0 needs an explicit -h or --help; options without a command word print the same text
  // with status 1. An option lacking its value is taken as the command word, hence "unknown
  // command '--host'".
  const HelpCase cases[] = {
      {{}, 1, ""},
      {{"-h"}, 0, ""},
      {{"--port", "1", "--help"}, 0, ""},
      {{"--host", "x"}, 1, ""},
      {{"-p", "1", "-H", "x"}, 1, ""},
      {{"--host"}, 1, "error: unknown command '--host'\n\n"},
      {{"LIST-SERVERS"}, 1, "error: unknown command 'LIST-SERVERS'\n\n"},
      {{"--host", "x", "--port"}, 1, "error: unknown command '--port'\n\n"},
  };
  for (const auto& c : cases) {
    auto r = run_rosterctl(c.args);
    EXPECT_EQ(r.status, c.status);
    // EXPECT_TRUE keeps a mismatch from printing both whole texts.
    EXPECT_TRUE(r.out == help) << "help differs";
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
