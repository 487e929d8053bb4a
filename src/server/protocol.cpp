/*
 * Cuts received bytes into a request line and its fields, as views into the caller's buffer that
 * must not outlive it, and builds error replies.
 */
#include "server/protocol.h"

#include <algorithm>

std::string_view request_line(std::string_view received) {
  // Without a line feed, find gives npos and substr keeps all the bytes.
  std::string_view line = received.substr(0, received.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  // A whole machine's sync holds hundreds of fields: room for them at once.
  fields.reserve(static_cast<size_t>(std::count(line.begin(), line.end(), kFieldSep)) + 1);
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
  // Escaped before the closing line feed is added, which must stay raw.
  out += one_line(message);
  out += '\n';
  return out;
}
