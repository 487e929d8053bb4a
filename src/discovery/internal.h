// Pure helpers of the discovery module, shared by its steps and exposed to
// its tests. Not part of the module's public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace discovery_detail {

// Output kept by run_cmd stops growing once it is longer than this.
constexpr size_t kCaptureThreshold = 16777215;

// Blank, tab, newline, vertical tab, form feed, carriage return.
bool is_space(char c);
std::string trim(const std::string& text);
// Value of the decimal digits at the very start (0 if none), saturating.
uint64_t leading_uint(const std::string& text);

}  // namespace discovery_detail
