// The log line of a message: level word first, one line whatever the
// message holds.
#include "log/log.h"

#include <gtest/gtest.h>

namespace {

TEST(LogText, LevelWordFirstAndControlBytesEscaped) {
  const struct {
    LogLevel level;
    std::string message;
    std::string line;
  } cases[] = {
      {LogLevel::kInfo, "stopped", "info: stopped\n"},
      {LogLevel::kWarning, "refused", "warning: refused\n"},
      {LogLevel::kError, "storage error: x", "error: storage error: x\n"},
      {LogLevel::kError, "first\nDETAIL: second\r\n", "error: first\\x0aDETAIL: second\\x0d\\x0a\n"},
      {LogLevel::kInfo, std::string("tab\tnul\0del\x7f", 12), "info: tab\\x09nul\\x00del\\x7f\n"},
      {LogLevel::kInfo, "caf\xc3\xa9", "info: caf\xc3\xa9\n"},  // UTF-8 stays
      {LogLevel::kInfo, "", "info: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.level, c.message), c.line) << c.message;
}

}  // namespace
