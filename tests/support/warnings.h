// Checks on what a discovery run wrote to standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The lines of err that are not discovery warnings: sanitizer reports,
// crash messages, errors.
inline std::vector<std::string> non_warning_lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(pos, end - pos);
    if (line.rfind("warning: ", 0) != 0) lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// A full discovery on a fake machine with dmidecode data but no device
// tools: the device steps may warn, nothing else may appear.
inline void expect_only_device_warnings(const std::string& err) {
  EXPECT_EQ(non_warning_lines(err), std::vector<std::string>{}) << err;
  EXPECT_EQ(err.find("dmidecode"), std::string::npos) << err;
}
