// Rendering of reply rows: one layout per verb family, byte for byte.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "client/client.h"
#include "client/render.h"

namespace {

// Fields a layout needs; a row with fewer is written in the short form.
constexpr size_t kMinimumFields[] = {5, 3, 5, 0, 9};  // by Layout

// Bit n is set when some list key is n bytes long.
constexpr uint64_t list_key_lengths() {
  uint64_t bits = 0;
  for (std::string_view k : kListFields) bits |= uint64_t{1} << k.size();
  return bits;
}

bool is_list_field(std::string_view key) {
  // Most keys differ from every list key in length: only those that do not
  // are compared.
  if (key.size() >= 64 || ((list_key_lengths() >> key.size()) & 1) == 0) return false;
  for (std::string_view k : kListFields)
    if (k.size() == key.size() && k[0] == key[0] && k == key) return true;
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as the C locale has it.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number at the start of text as strtoll reads it in base 10: white
// space, an optional sign, digits up to the first other byte. False when
// there are no digits or the value does not fit a long long.
bool leading_ll(std::string_view text, long long& value) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || !is_digit(text[i])) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  // Eighteen digits cannot overflow; only longer numbers are checked.
  const size_t unchecked_end = std::min(text.size(), i + 18);
  for (; i < unchecked_end && is_digit(text[i]); ++i)
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return true;
}

// Years 1000 to 9999: every time in them is written with a four-digit year,
// and is converted here without gmtime and strftime.
constexpr long long kFastFirst = -30610224000;  // 1000-01-01 00:00:00 UTC
constexpr long long kFastLast = 253402300799;   // 9999-12-31 23:59:59 UTC

void two_digits(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// "%Y-%m-%d" of a day count in the fast range: the proleptic Gregorian date
// (400-year eras of 146,097 days, years starting in March so that the leap
// day ends them).
void format_date(long long days, char* buf) {
  const long long z = days + 719468;  // days since 0000-03-01
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year = static_cast<unsigned>(era * 400 + yoe + (month <= 2 ? 1 : 0));
  two_digits(buf, year / 100);
  two_digits(buf + 2, year % 100);
  buf[4] = '-';
  two_digits(buf + 5, month);
  buf[7] = '-';
  two_digits(buf + 8, day);
}

// "%Y-%m-%d %H:%M UTC" of secs in the fast range. Rows come in runs of the
// same day, so the date of the last day is kept.
size_t format_fast(long long secs, char* buf) {
  long long days = secs / 86400;
  long long rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  thread_local long long last_day = LLONG_MIN;
  thread_local char last_date[10];
  if (days != last_day) {
    format_date(days, last_date);
    last_day = days;
  }
  std::memcpy(buf, last_date, 10);
  const auto minutes = static_cast<unsigned>(rest / 60);
  buf[10] = ' ';
  two_digits(buf + 11, minutes / 60);
  buf[13] = ':';
  two_digits(buf + 14, minutes % 60);
  std::memcpy(buf + 16, " UTC", 4);
  return 20;
}

// The updated column: seconds since the epoch shown as UTC, "unknown" for an
// unset value, and the raw text when it is not a representable number.
// Outside the fast range gmtime and strftime decide, as they always have.
std::string_view render_updated(std::string_view field, char (&buf)[32]) {
  if (field.empty() || field == "0") return "unknown";
  long long secs = 0;
  if (!leading_ll(field, secs)) return field;
  if (secs >= kFastFirst && secs <= kFastLast) return {buf, format_fast(secs, buf)};
  const auto t = static_cast<time_t>(secs);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return field;
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  if (n == 0) return field;
  return {buf, n};
}

// The items of a list value joined by ", ", as split on 0x02 gives them.
template <class Out>
void put_list(std::string_view value, Out& out) {
  Pieces items(value, '\x02', out.readable_end());
  std::string_view item;
  for (bool first = true; items.next(item); first = false) {
    if (!first) out.put(", ");
    out.field(item);
  }
}

// The fields of a row already split, read in turn like Pieces.
class FieldList {
 public:
  explicit FieldList(const std::vector<std::string>& fields) : fields_(fields) {}
  bool next(std::string_view& field) {
    if (i_ == fields_.size()) return false;
    field = fields_[i_++];
    return true;
  }

 private:
  const std::vector<std::string>& fields_;
  size_t i_ = 0;
};

// A literal text, written as a copy of a size known when compiling, or a
// field of the row.
template <class Out, size_t N>
void put_piece(Out& out, const char (&text)[N]) {
  out.put(std::string_view(text, N - 1));
}
template <class Out>
void put_piece(Out& out, std::string_view field) {
  out.field(field);
}
template <class Out, class... Parts>
void put_all(Out& out, const Parts&... parts) {
  (put_piece(out, parts), ...);
}

// A row is read field by field and never held as a list: a row of millions
// of empty fields costs no memory beyond the reply.
template <class Fields, class Out>
[[gnu::always_inline]] inline void render_fields(Layout layout, Fields& fields, Out& out) {
  std::string_view f[5];
  const size_t minimum = kMinimumFields[static_cast<int>(layout)];
  size_t n = 0;
  while (n < minimum && fields.next(f[n])) ++n;
  if (n < minimum) {
    // Too short for its layout: every field followed by one blank.
    for (size_t i = 0; i < n; ++i) {
      out.field(f[i]);
      out.put(' ');
    }
    out.put('\n');
    return;
  }
  switch (layout) {
    case Layout::kServer:
      put_all(out, "[", f[0], "] ", f[1], "  (", f[2], ")  loc: ", f[3], "\n      ", f[4], "\n");
      return;
    case Layout::kPartType:
      put_all(out, "[", f[0], "] ", f[1], "  \u2014  ", f[2], "\n");
      return;
    case Layout::kPart: {
      put_all(out, "[", f[1], "] ", f[0], "  server:#", f[2], "  serial: ");
      if (f[3].empty() || f[3] == "NULL")
        out.put("(none)");
      else
        out.field(f[3]);
      out.put("  updated: ");
      char buf[32];
      out.put(render_updated(f[4], buf));  // a view of buf, of f[4] or of a literal
      out.put('\n');
      // Key and value pairs; a last key without a value is not shown.
      std::string_view key, value;
      while (fields.next(key) && fields.next(value)) {
        out.put("  ");
        out.field(key);
        out.put(": ");
        if (is_list_field(key))
          put_list(value, out);
        else
          out.field(value);
        out.put('\n');
      }
      return;
    }
    case Layout::kChange:
      return;  // render_change
    case Layout::kPlain: {
      std::string_view field;
      for (bool first = true; fields.next(field); first = false) {
        if (!first) out.put("  ");
        out.field(field);
      }
      out.put('\n');
      return;
    }
  }
}

// A change row (change, id, time, server, part, type, kind, verb, peer, then
// key, old, new for each key) on one line: "#ID TIME [PART] TYPE KIND  key:
// old → new; ...  (VERB from PEER)". A server's event names the server in
// the brackets, a part type's says so before the type's name; an addition
// shows each new value, a removal each old one.
template <class Fields, class Out>
void render_change(Fields& fields, Out& out) {
  std::string_view f[9];
  size_t n = 0;
  while (n < 9 && fields.next(f[n])) ++n;
  if (n < 9) {
    for (size_t i = 0; i < n; ++i) {
      out.field(f[i]);
      out.put(' ');
    }
    out.put('\n');
    return;
  }
  put_all(out, "#", f[1], " ");
  long long secs = 0;
  char buf[32];
  size_t dated = 0;
  if (leading_ll(f[2], secs)) {
    const auto t = static_cast<time_t>(secs);
    struct tm tm {};
    if (gmtime_r(&t, &tm) != nullptr) dated = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  }
  if (dated != 0)
    out.put(std::string_view(buf, dated));
  else
    out.field(f[2]);
  if (f[4] != "0")
    put_all(out, " [", f[4], "] ", f[5]);
  else if (f[3] != "0")
    put_all(out, " [server ", f[3], "]");
  else
    put_all(out, " [part type] ", f[5]);
  put_all(out, " ", f[6]);
  const bool added = f[6] == "added", removed = f[6] == "removed";
  std::string_view key, from, to;
  for (bool first = true; fields.next(key) && fields.next(from); first = false) {
    // The row's last field, a new value, is gone when it is empty (a
    // separator at the very end adds no piece): an empty view where it
    // would be, as fields are read from the reply's buffer.
    if (!fields.next(to)) to = from.substr(from.size());
    put_all(out, first ? "  " : "; ", key, ": ");
    if (added) {
      out.field(to);
    } else if (removed) {
      out.field(from);
    } else {
      put_all(out, from, " \u2192 ", to);
    }
  }
  put_all(out, "  (", f[7], " from ", f[8], ")\n");
}

// Output used by value like UncheckedOutput, each piece checked.
struct CheckedOutput {
  Output* out;
  void put(std::string_view text) { out->put(text); }
  void put(char c) { out->put(c); }
  void field(std::string_view text) { out->put(text); }
  const char* readable_end() const { return nullptr; }
};

// Renders through working copies of the fields and the output: the output
// is written through char pointers, which may alias any object reached by
// reference, so every write would make the compiler reload the cursors;
// locals it keeps in registers.
template <class Fields, class Out>
void render(Layout layout, const Fields& fields, Out& out) {
  Fields local_fields = fields;
  Out local_out = out;
  if (layout == Layout::kChange)
    render_change(local_fields, local_out);
  else
    render_fields(layout, local_fields, local_out);
  out = local_out;
}

}  // namespace

void Output::flush() {
  if (cur_ == begin_) return;
  (*sink_)(std::string_view(begin_, static_cast<size_t>(cur_ - begin_)));
  cur_ = begin_;
}

void Output::put_long(std::string_view text) {
  if (text.size() >= static_cast<size_t>(end_ - begin_) / 2) {
    flush();
    (*sink_)(text);
    return;
  }
  const auto room = static_cast<size_t>(end_ - cur_);
  std::memcpy(cur_, text.data(), room);
  cur_ = end_;
  flush();
  text.remove_prefix(room);
  std::memcpy(cur_, text.data(), text.size());
  cur_ += text.size();
}

char* Output::room(size_t n) {
  if (n <= static_cast<size_t>(end_ - cur_)) return cur_;
  if (n > static_cast<size_t>(end_ - begin_)) return nullptr;
  flush();
  return cur_;
}

Layout layout_for(std::string_view verb) {
  if (verb == "LIST_SERVERS" || verb == "ADD_SERVER") return Layout::kServer;
  if (verb == "LIST_PART_TYPES" || verb == "ADD_PART_TYPE") return Layout::kPartType;
  if (verb == "LIST_PARTS" || verb == "ADD_PART" || verb == "UPSERT_PART" || verb == "GET_PART")
    return Layout::kPart;
  if (verb == "LIST_CHANGES") return Layout::kChange;
  return Layout::kPlain;
}

void render_row(Layout layout, std::string_view line, const char* readable_end, Output& out) {
  Pieces fields(line, '\x01', readable_end);
  // A row's rendering is at most three times as long as its line plus the
  // fixed texts (a field adds at most 3 bytes of labels, a list separator
  // one, the first line of a part at most 100), so a row that fits in the
  // room left is written without a check per piece.
  if (line.size() < (1 << 20)) {
    const size_t bound = 3 * line.size() + 128 + UncheckedOutput::kSpare;
    if (char* at = out.room(bound)) {
      UncheckedOutput direct{at, readable_end};
      render(layout, fields, direct);
      out.wrote_to(direct.cur);
      return;
    }
  }
  CheckedOutput checked{&out};
  render(layout, fields, checked);
}

void print_row(const std::string& verb, const std::vector<std::string>& fields,
               std::string& out) {
  const OutputSink append = [&out](std::string_view text) { out.append(text); };
  char buf[1024];
  Output rendered(buf, sizeof buf, append);
  CheckedOutput checked{&rendered};
  render(layout_for(verb), FieldList(fields), checked);
  rendered.flush();
}
