/*
 * Converts decimal text to 64-bit integers and back, and prepares text for messages by writing
 * control bytes as \xNN. The parsers accept digits alone, so a sign or a space fails, and they
 * write their result only on success. invalid_id quotes the rejected text through shown, which
 * also cuts it at 64 bytes.
 */
#include "store/store.h"

#include <charconv>

namespace {

constexpr size_t kShownBytes = 64;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_escaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

bool parse_id(std::string_view text, int64_t& id) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // With digit 7 the limit is 922337203685477580, so 9223372036854775807 passes; with 8 it is
    // one less, and the text is refused before the multiplication.
    if (value > (INT64_MAX - digit) / 10) return false;  // never wrapped
    value = value * 10 + digit;
  }
  if (value == 0) return false;
  id = value;
  return true;
}

bool parse_number(std::string_view text, int64_t max, int64_t& value) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (v > (max - digit) / 10) return false;  // never past max
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

std::string invalid_id(std::string_view label, std::string_view text) {
  return "invalid " + std::string(label) + " '" + shown(text) +
         "' (expected a decimal number from 1 to " + std::to_string(INT64_MAX) + ")";
}

std::string shown(std::string_view value) {
  std::string out;
  size_t n = value.size() < kShownBytes ? value.size() : kShownBytes;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // Escaping bytes from 0x80 keeps the output ASCII even where the cut splits a UTF-8 character.
    if (is_control(c) || c >= 0x80) append_escaped(out, c);
    else out += value[i];
  }
  if (value.size() > kShownBytes) out += "...";
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) append_escaped(out, c);
    else out += ch;
  }
  return out;
}

void append_number(std::string& out, int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}
