// Pure helpers of the discovery module, shared by its steps and exposed to
// its tests. Not part of the module's public interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace discovery_detail {

// run_cmd stops reading a command's output once it has read more than this
// many bytes.
constexpr size_t kCaptureThreshold = 16777215;
// A command still running this long after its start is stopped.
constexpr std::chrono::seconds kCommandTimeLimit{60};

// Blank, tab, newline, vertical tab, form feed, carriage return.
bool is_space(char c);
std::string trim(const std::string& text);
// The first word (at most 31 characters) of a file; false when it cannot be
// opened. An empty or blank file, or one whose read fails, gives an empty
// word.
bool read_word(const std::string& path, std::string& word);
// Value of the decimal digits at the very start (0 if none), saturating.
uint64_t leading_uint(const std::string& text);
// text with A-Z turned into a-z.
char lower_ascii(char c);
std::string lower_ascii(std::string text);
// text without its trailing white space.
std::string trim_end(std::string text);

// A signed decimal int at the start (after white space and an optional
// sign); nothing when there is no digit or the number does not fit.
std::optional<int> leading_int(const std::string& text);
// The longest decimal floating-point prefix (after white space: sign,
// digits, point, digits, exponent; no hex, no inf or nan); nothing when
// there is none or it is out of the range of a double.
std::optional<double> leading_double(const std::string& text);
// value in fixed notation with the given number of decimals, at most 31
// characters.
std::string fixed(double value, int decimals);

}  // namespace discovery_detail
