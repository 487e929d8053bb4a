// run_cmd against real shell commands.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

TEST(RunCmd, CapturesStandardOutputOnlyAndLeavesNoChildBehind) {
  EXPECT_EQ(Discovery::run_cmd("echo gone >&2; echo kept"), "kept");
  // The shell has been waited for: this process has no child left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCmd, WorksWhenThisProcessHasNoStandardOutput) {
  // A new pipe takes the lowest free descriptors: with only 1 closed its
  // reading end lands on 1, with 0 and 1 closed its writing end does. Either
  // way the shell must see the writing end as its standard output.
  for (const bool close_stdin : {false, true}) {
    std::fflush(stdout);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_in = dup(STDIN_FILENO);
    ASSERT_GE(saved_out, 0);
    ASSERT_GE(saved_in, 0);
    close(STDOUT_FILENO);
    if (close_stdin) close(STDIN_FILENO);
    const std::string out = Discovery::run_cmd("echo through");
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_in, STDIN_FILENO);
    close(saved_out);
    close(saved_in);
    EXPECT_EQ(out, "through") << (close_stdin ? "0 and 1 closed" : "1 closed");
  }
}

TEST(RunCmd, AToolThatNeverStopsIsCutOffAtTheThreshold) {
  // Once reading stops, closing the pipe ends the writer, so this returns.
  const std::string line(99, 'y');
  const std::string out = Discovery::run_cmd("yes " + line);
  EXPECT_GT(out.size(), discovery_detail::kCaptureThreshold);
  EXPECT_LE(out.size(), discovery_detail::kCaptureThreshold + 4095);
}

TEST(RunCmd, KeepsEachPieceUpToItsFirstNulByte) {
  // A piece is one line (or 4095 bytes); what follows a NUL in it is lost.
  EXPECT_EQ(Discovery::run_cmd("printf 'ab\\000cd\\nef\\n\\000\\nx'"), "ab" "ef\nx");
  // A NUL opening a 5000-byte line loses its first 4095 bytes only.
  EXPECT_EQ(Discovery::run_cmd("printf '\\000'; head -c 4999 /dev/zero | tr '\\0' z; printf k"),
            std::string(905, 'z') + "k");
}

TEST(RunCmd, TheCaptureCapCountsNulBytes) {
  // NUL bytes add nothing to the text but count towards the cap: reading
  // stops within them, before the line after them.
  const size_t flood = discovery_detail::kCaptureThreshold + 10000;
  EXPECT_EQ(Discovery::run_cmd("head -c " + std::to_string(flood) + " /dev/zero; echo; echo after"),
            "");
}

TEST(RunCmd, CommandsRunInTheCLocaleOnly) {
  // The child gets LC_ALL=C; this process and the rest of the child's
  // environment keep theirs.
  const char* const names[] = {"LC_ALL", "LANG"};
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* name : names)
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
  ASSERT_EQ(setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
  ASSERT_EQ(setenv("LANG", "fr_FR.UTF-8", 1), 0);
  EXPECT_EQ(Discovery::run_cmd("printf '%s|%s' \"$LC_ALL\" \"$LANG\"; env | grep -c '^LC_ALL='"),
            "C|fr_FR.UTF-81");
  EXPECT_STREQ(std::getenv("LC_ALL"), "de_DE.UTF-8");
  unsetenv("LC_ALL");
  EXPECT_EQ(Discovery::run_cmd("printf '%s' \"$LC_ALL\""), "C");
  for (const char* name : names) unsetenv(name);
  for (const auto& [name, value] : saved) setenv(name, value.c_str(), 1);
}
