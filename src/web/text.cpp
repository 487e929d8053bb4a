/*
 * Turns arbitrary bytes into escaped text for HTML, JSON and metric labels, and takes query
 * strings apart. The three writers share one scanner, escape_utf8: a table built at compile time
 * tells it where a plain run ends, utf8_sequence judges the bytes from 0x80, and a callback writes
 * the escape. They append to the caller's string, so a page can be built up piece by piece. In the
 * other direction parse_query cuts at the separators first and only then has percent_decode work
 * on each piece.
 */
#include "web/text.h"

#include <ctime>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789ABCDEF";

// Plain char may be signed, in which case 0xE2 would be negative and fail every range test on lead
// bytes.
unsigned char byte_at(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool continuation(std::string_view text, size_t i, unsigned char lo = 0x80,
                  unsigned char hi = 0xBF) {
  // A sequence cut short by the end of the text fails here, so callers need no length check of
  // their own.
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

// Which bytes end a run of plain text: those that special() names, and
// every byte from 0x80 (the start or middle of a UTF-8 sequence).
struct StopBytes {
  bool stop[256] = {};
};

template <class Special>
constexpr StopBytes stop_bytes(Special special) {
  StopBytes t;
  // Bytes from 0x80 stop a run in every format, even one that escapes none of them; otherwise
  // ill-formed UTF-8 would be copied through unchecked.
  for (unsigned c = 0; c < 256; ++c) t.stop[c] = c >= 0x80 || special(c);
  return t;
}

// Appends bytes to out: runs of plain bytes as they are, escape(c) for each
// ASCII byte that stops a run, and U+FFFD for each byte outside well-formed
// UTF-8. With line_ends, U+2028 and U+2029 (which end a line in JavaScript
// source) go to escape() as well.
template <class Escape>
void escape_utf8(std::string& out, std::string_view bytes, const StopBytes& stops, bool line_ends,
                 Escape escape) {
  const char* const b = bytes.data();
  const size_t n = bytes.size();
  // Bytes from run up to i are scanned but not yet written. Each branch that replaces something
  // first appends that stretch, then moves run past the replaced bytes. For "a<b" in HTML, "a" is
  // written at i = 1, then the escape, and "b" by the append after the loop.
  size_t run = 0;
  size_t i = 0;
  while (true) {
    while (i < n && !stops.stop[static_cast<unsigned char>(b[i])]) ++i;
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out.append(b + run, i - run);
      escape(c);
      run = ++i;
      continue;
    }
    const size_t len = utf8_sequence(bytes.substr(i));
    // Only one byte is skipped, so the next is judged afresh: "\xE2\x82" at the end of the text
    // gives two U+FFFD.
    if (len == 0) {
      out.append(b + run, i - run);
      out += kReplacement;
      run = ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the two line ends. The length of 3 is what allows reading at i + 1
    // and i + 2.
    if (line_ends && len == 3 && c == 0xE2 && byte_at(bytes, i + 1) == 0x80 &&
        (byte_at(bytes, i + 2) == 0xA8 || byte_at(bytes, i + 2) == 0xA9)) {
      out.append(b + run, i - run);
      escape(byte_at(bytes, i + 2) == 0xA8 ? 0x2028u : 0x2029u);
      run = i += len;
      continue;
    }
    // A well-formed sequence simply stays part of the run and is copied with it later.
    i += len;
  }
  out.append(b + run, n - run);
}

constexpr StopBytes kHtmlStops = stop_bytes([](unsigned c) {
  return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || (c < 0x20 && c != '\t') ||
         c == 0x7F;
});
constexpr StopBytes kJsonStops = stop_bytes([](unsigned c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7F;
});
constexpr StopBytes kLabelStops = stop_bytes([](unsigned c) {
  return c == '"' || c == '\\' || c == '\n';
});

std::string utc(int64_t seconds, const char* format) {
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  char buf[64];
  // gmtime_r fails when the year does not fit, and strftime gives 0 when the buffer is too small;
  // both fall back to the bare number of seconds.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return n == 0 ? std::to_string(seconds) : std::string(buf, n);
}

}  // namespace

size_t utf8_sequence(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char c = byte_at(text, 0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return continuation(text, 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0 needs A0 up) and no surrogates (ED up to 9F).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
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
  escape_utf8(out, bytes, kHtmlStops, false, [&out](unsigned c) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // What is left here are the control bytes in kHtmlStops, line feed and carriage return among
      // them; tab is not a stop and passes unchanged.
      default: out += kReplacement; break;
    }
  });
}

std::string html(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_html(out, bytes);
  return out;
}

void append_json(std::string& out, std::string_view bytes) {
  out += '"';
  escape_utf8(out, bytes, kJsonStops, true, [&out](unsigned c) {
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
        // Writes four digits from the highest down: '<' is 0x3C and gives 003C, and the line
        // separator gives 2028.
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    }
  });
  out += '"';
}

void append_label(std::string& out, std::string_view bytes) {
  escape_utf8(out, bytes, kLabelStops, false, [&out](unsigned c) {
    out += '\\';
    out += c == '\n' ? 'n' : static_cast<char>(c);
  });
}

bool percent_decode(std::string_view text, std::string& out) {
  // On failure out keeps what was decoded up to the bad escape, so it is usable only after true.
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // The bounds test turns a cut-off escape such as "%4" into -1, the same as a wrong digit.
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The step of 2 skips the digits, and the loop adds
      // the one for the percent sign.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes from 0x80 as well.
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

bool parse_query(std::string_view query, std::vector<QueryParam>& params, std::string& error) {
  params.clear();
  // Splitting comes before decoding so that an escaped separator stays in its value: "q=a%26b" is
  // one pair with the value "a&b".
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first equals sign splits, so "q=a=b" has the value "a=b".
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
