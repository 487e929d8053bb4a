// Text helpers shared by the discovery steps.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "discovery/internal.h"

namespace discovery_detail {

// Cleans text and reads numbers for the discovery steps. The character tests compare plain ASCII
// values, so they ignore the locale and take negative chars without trouble. The number readers
// use the longest valid prefix and ignore what follows, so units can stay in the text. They differ
// on failure: leading_uint gives 0, while leading_int and leading_double give nullopt.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Skips neither white space nor a sign: "3200 MT/s" gives 3200, but " 12" and "+12" give 0.
uint64_t leading_uint(const std::string& text) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Saturate instead of wrapping: no caller can use a wrapped value.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string text) {
  for (char& c : text) c = lower_ascii(c);
  return text;
}

std::string trim_end(std::string text) {
  while (!text.empty() && is_space(text.back())) text.pop_back();
  return text;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_space(const std::string& text, size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

size_t skip_digits(const std::string& text, size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

}  // namespace

std::optional<int> leading_int(const std::string& text) {
  size_t i = skip_space(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t end = skip_digits(text, i);
  if (end == i) return std::nullopt;
  int64_t value = 0;
  for (; i < end; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked at each digit, so the 64-bit value cannot overflow. The limit is one above the int
    // maximum to let 2147483648 through for a minus sign; without one, the later test rejects it.
    if (value > int64_t{std::numeric_limits<int>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<double> leading_double(const std::string& text) {
  // The prefix is cut out first so that strtod cannot read hex, inf or nan.
  const size_t start = skip_space(text, 0);
  size_t i = start;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t int_begin = i;
  i = skip_digits(text, i);
  size_t digits = i - int_begin;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_begin = i + 1;
    const size_t frac_end = skip_digits(text, frac_begin);
    digits += frac_end - frac_begin;
    // A point needs a digit on at least one side: "5." and ".5" are numbers, "." is not.
    if (digits > 0) i = frac_end;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    const size_t exp_end = skip_digits(text, e);
    // An exponent without digits is left out, so "2e+" reads as 2.
    if (exp_end > e) i = exp_end;
  }
  const std::string number = text.substr(start, i - start);
  // strtod does not clear errno on success, so an old ERANGE would look like a failure here.
  errno = 0;
  const double value = std::strtod(number.c_str(), nullptr);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

std::string fixed(double value, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace discovery_detail
