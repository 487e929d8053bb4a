/*
 * Cuts a request line and its fields out of received bytes as views into the caller's buffer,
 * which must outlive them, and builds reply text with control bytes escaped so that a value can't
 * break the line.
 */
#include "server/protocol.h"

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

std::string_view request_line(std::string_view received) {
  // Without a line feed, find gives npos and substr keeps all the bytes.
  std::string_view line = received.substr(0, received.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t start = 0;
  while (true) {
    size_t sep = line.find(kFieldSep, start);
    if (sep == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, sep - start));
    start = sep + 1;
  }
}

std::string err_reply(std::string_view message) {
  std::string out = "ERR ";
  out.reserve(message.size() + 5);
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) append_escaped(out, c);
    else out += ch;
  }
  out += '\n';
  return out;
}

std::string shown(std::string_view value) {
  std::string out;
  size_t n = value.size() < kShownBytes ? value.size() : kShownBytes;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // Escaping from 0x80 up means the cut after 64 bytes can't leave half a UTF-8 character in the
    // text.
    if (is_control(c) || c >= 0x80) append_escaped(out, c);
    else out += value[i];
  }
  if (value.size() > kShownBytes) out += "...";
  return out;
}

void append_number(std::string& out, int64_t n) {
  // The longest value, INT64_MIN, takes 20 characters, so to_chars can't run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}
