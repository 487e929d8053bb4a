/*
 * Turns raw bytes into text for HTML, JSON and URLs, parses query strings and formats times in
 * UTC. append_html and append_json both run on scan_utf8, which hands over plain bytes in whole
 * runs and calls back for the rest, so they differ just in what they escape and how. utf8_sequence
 * decides what counts as well formed. parse_query splits first and then decodes through
 * percent_decode, whose output may be any bytes; malformed UTF-8 is replaced later, when the HTML
 * or JSON writer meets it.
 */
#include "server/web_text.h"

#include <ctime>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789ABCDEF";

// Plain char may be signed, which would make bytes from 0x80 up negative and break the range
// checks.
unsigned char byte_at(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// An index past the end gives false, so a sequence cut off by the end of the text is malformed and
// nothing beyond it is read.
bool continuation(std::string_view text, size_t i, unsigned char lo = 0x80,
                  unsigned char hi = 0xBF) {
  if (i >= text.size()) return false;
  const unsigned char c = byte_at(text, i);
  return c >= lo && c <= hi;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls plain(run) for each run of bytes that need no escape by the rules
// of special(c), escape(c) for each ASCII byte that does, and bad() for
// each byte outside well-formed UTF-8. Multi-byte sequences are plain.
template <class Special, class Plain, class Escape, class Bad>
void scan_utf8(std::string_view bytes, Special special, Plain plain, Escape escape, Bad bad) {
  // Bytes from run up to i are plain but not yet passed on; each special case flushes them first
  // to keep the output in order.
  size_t run = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = byte_at(bytes, i);
    if (c < 0x80) {
      if (!special(c)) {
        ++i;
        continue;
      }
      plain(bytes.substr(run, i - run));
      escape(c);
      run = ++i;
      continue;
    }
    const size_t n = utf8_sequence(bytes.substr(i));
    if (n == 0) {
      plain(bytes.substr(run, i - run));
      bad();
      // Skips one byte, not the whole broken sequence, so a good character after it survives: E2
      // 82 41 gives two bad() calls and then a plain A.
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (n == 3 && c == 0xE2 && byte_at(bytes, i + 1) == 0x80 &&
        (byte_at(bytes, i + 2) == 0xA8 || byte_at(bytes, i + 2) == 0xA9) && special(0x2028)) {
      plain(bytes.substr(run, i - run));
      // escape gets the code point here, not a byte, and special(0x2028) answers for both
      // separators. append_html declines it, so there they stay plain.
      escape(byte_at(bytes, i + 2) == 0xA8 ? 0x2028 : 0x2029);
      run = i += n;
      continue;
    }
    i += n;
  }
  plain(bytes.substr(run));
}

std::string utc(int64_t seconds, const char* format) {
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  char buf[64];
  // A year that does not fit struct tm makes gmtime_r fail; the bare number is shown instead.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return n == 0 ? std::to_string(seconds) : std::string(buf, n);
}

}  // namespace

// Length of the well-formed sequence at the start of text, or 0 when text is empty or starts with
// a malformed one.
size_t utf8_sequence(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char c = byte_at(text, 0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return continuation(text, 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0 needs A0 up) and no surrogates (ED up to 9F).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    // ED A0 80, a surrogate, gives 0 because A0 is above the limit of 9F.
    return continuation(text, 1, lo, hi) && continuation(text, 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // From U+10000 (F0 needs 90 up) to U+10FFFF (F4 up to 8F).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return continuation(text, 1, lo, hi) && continuation(text, 2) && continuation(text, 3) ? 4
                                                                                             : 0;
  }
  return 0;
}

void append_html(std::string& out, std::string_view bytes) {
  scan_utf8(
      bytes,
      [](unsigned c) {
        // Both quote characters are escaped so the result also fits in a quoted attribute. Control
        // characters other than tab, line feeds included, become U+FFFD.
        return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' ||
               (c < 0x20 && c != '\t') || c == 0x7F;
      },
      [&out](std::string_view run) { out += run; },
      [&out](unsigned c) {
        switch (c) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          case '"': out += "&quot;"; break;
          case '\'': out += "&#39;"; break;
          default: out += kReplacement; break;
        }
      },
      [&out] { out += kReplacement; });
}

std::string html(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_html(out, bytes);
  return out;
}

// Appends a complete JSON string with its quotes. Escaping <, > and & as well keeps a closing
// script tag from appearing when the JSON is embedded in a page.
void append_json(std::string& out, std::string_view bytes) {
  out += '"';
  scan_utf8(
      bytes,
      [](unsigned c) {
        return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
               c == 0x7F || c == 0x2028;
      },
      [&out](std::string_view run) { out += run; },
      [&out](unsigned c) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default:
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        }
      },
      [&out] { out += kReplacement; });
  out += '"';
}

// Reads + as a space, as form encoding does. On false, out holds what was decoded before the bad
// escape.
bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // A missing digit counts as a bad one, so "%4" at the end fails.
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the last of them.
      i += 2;
    }
  }
  return true;
}

// A space becomes %20 and a plus sign %2B, so percent_decode gives back the original bytes.
std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Repeated names are kept in request order. On failure params still holds the pairs before the bad
// one.
bool parse_query(std::string_view query, std::vector<QueryParam>& params, std::string& error) {
  params.clear();
  while (!query.empty()) {
    // Splitting comes before decoding, so an encoded %26 stays inside its value. "a=1&&b" gives a
    // with "1" and b with an empty value.
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // The first = divides name from value: "a=b=c" is a with "b=c".
    const size_t eq = piece.find('=');
    QueryParam p;
    if (!percent_decode(piece.substr(0, eq), p.first) ||
        (eq != std::string_view::npos && !percent_decode(piece.substr(eq + 1), p.second))) {
      error = "malformed percent escape in the query";
      return false;
    }
    params.push_back(std::move(p));
  }
  return true;
}

std::string utc_minutes(int64_t seconds) { return utc(seconds, "%Y-%m-%d %H:%M UTC"); }
std::string utc_iso(int64_t seconds) { return utc(seconds, "%Y-%m-%dT%H:%M:%SZ"); }
