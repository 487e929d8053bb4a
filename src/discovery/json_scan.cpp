// JSON text scanning for the disk and network steps: pattern searches over
// the whole text, not a parser.
#include "discovery/json_scan.h"

#include "discovery/internal.h"

namespace discovery_detail {

namespace {

std::string quoted_key(const std::string& key) { return "\"" + key + "\""; }

// Copies a string value starting at pos up to the first unescaped double
// quote or the end of the text, decoding the escapes lsblk and ip write.
std::string copy_string(const std::string& text, size_t pos) {
  std::string out;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) break;  // a lone backslash at the very end
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: out += text[i]; break;  // \\, \", \/ and \u (digits follow as text)
    }
  }
  return out;
}

bool ends_bare_token(char c) { return c == ',' || c == ']' || c == '}' || is_space(c); }

}  // namespace

std::string json_bare(const std::string& text, const std::string& key) {
  const std::string patterns[] = {quoted_key(key) + ":", quoted_key(key) + ": "};
  for (const std::string& pattern : patterns) {
    size_t pos = text.find(pattern);
    if (pos == std::string::npos) continue;
    pos += pattern.size();
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos == text.size() || text[pos] == '"') continue;
    if (text[pos] == 'n') return {};  // null, and any other n-token
    size_t end = pos;
    while (end < text.size() && !ends_bare_token(text[end])) ++end;
    return text.substr(pos, end - pos);
  }
  return {};
}

std::string json_str(const std::string& text, const std::string& key) {
  // A string value anywhere wins over an earlier bare one: both string
  // forms are searched over the whole text before any bare value.
  const std::string patterns[] = {quoted_key(key) + ":\"", quoted_key(key) + ": \""};
  for (const std::string& pattern : patterns) {
    size_t pos = text.find(pattern);
    if (pos == std::string::npos) continue;
    return copy_string(text, pos + pattern.size());
  }
  return json_bare(text, key);
}

std::vector<std::string> json_array_objects(const std::string& text, const std::string& key) {
  // "key": followed by a blank also starts with "key":, so one search
  // covers both spellings.
  size_t pos = text.find(quoted_key(key) + ":");
  if (pos == std::string::npos) return {};
  size_t bracket = text.find('[', pos);
  if (bracket == std::string::npos) return {};
  return scan_objects(text, bracket + 1, true);
}

std::vector<std::string> scan_objects(const std::string& text, size_t from, bool stop_at_bracket) {
  std::vector<std::string> objects;
  long depth = 0;
  size_t start = std::string::npos;
  bool in_string = false, escaped = false;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0 && start != std::string::npos) {
        objects.push_back(text.substr(start, i - start + 1));
        start = std::string::npos;
      }
    } else if (c == ']' && depth == 0 && stop_at_bracket) {
      break;
    }
  }
  return objects;
}

}  // namespace discovery_detail
