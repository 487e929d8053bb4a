/*
 * Parses a metrics page line by line into a document of types, help texts and samples, and stops
 * at the first violation. Comment lines register a family; each sample line is then split,
 * assigned to its family using the types seen so far, and checked for order, grouping and
 * duplicates. Histograms are checked last, over the whole document, because their buckets, sum and
 * count arrive as separate samples.
 */
#include "support/exposition.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

namespace {

// Digits are refused only in first place, and the colon is allowed only where the caller says so,
// which is for metric names.
bool name_char(char c, bool first, bool colon) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return alpha || (!first && c >= '0' && c <= '9');
}

// A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or label name ([a-zA-Z_][a-zA-Z0-9_]*)
// at the start of text; its length, 0 when there is none.
size_t name_length(std::string_view text, bool metric) {
  size_t n = 0;
  while (n < text.size() && name_char(text[n], n == 0, metric)) ++n;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one, such as a
    // stray continuation byte or 0xc0. For example 0xe2 0x82 0xac gives 3, and the two bytes after
    // the lead must each have 10 as their top bits.
    size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

bool parse_value(std::string_view text, double& value) {
  if (text == "+Inf") value = HUGE_VAL;
  else if (text == "-Inf") value = -HUGE_VAL;
  else if (text == "NaN") value = NAN;
  else {
    // strtod needs a terminated string, which a view into the page is not.
    const std::string s(text);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    // The whole text must be used up: "1.5x" stops at x and is refused. Empty text needs its own
    // test, since there end already points at the terminator.
    if (s.empty() || *end != '\0') return false;
  }
  return true;
}

// The family a sample name belongs to, given the families typed so far.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string_view s = suffix;
    // The name must be longer than the suffix, so the base is never empty.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto t = types.find(base);
      // The suffix is cut only if the base is typed to have it: x_count belongs to x when x is a
      // histogram or summary, but a gauge named x_count stays its own family. A summary has no
      // _bucket samples.
      if (t != types.end() && (t->second == "histogram" || (t->second == "summary" && s != "_bucket")))
        return base;
    }
  }
  return name;
}

// Always returns false; parse_metrics drops that with a comma operator and returns nullopt, so one
// statement both sets the error and leaves.
bool fail(std::string& error, size_t line, const std::string& why) {
  error = "line " + std::to_string(line) + ": " + why;
  return false;
}

// Reads name{labels} value [timestamp].
bool parse_sample(std::string_view line, MetricSample& s, std::string& why) {
  // The view is eaten from the front, so each step sees only what is left. For x_bucket{le="0.5"}
  // 3 that is the name, then the label le with value 0.5, then the blank and the value 3.
  const size_t n = name_length(line, true);
  if (n == 0) return why = "no metric name", false;
  s.name = std::string(line.substr(0, n));
  line.remove_prefix(n);
  if (!line.empty() && line[0] == '{') {
    line.remove_prefix(1);
    while (!line.empty() && line[0] != '}') {
      const size_t ln = name_length(line, false);
      if (ln == 0) return why = "bad label name", false;
      const std::string label(line.substr(0, ln));
      line.remove_prefix(ln);
      if (line.size() < 2 || line[0] != '=' || line[1] != '"') return why = "label without =\"", false;
      line.remove_prefix(2);
      std::string value;
      bool closed = false;
      // Reads up to the closing quote, undoing escapes on the way. An escaped quote is consumed
      // together with its backslash and so does not end the value.
      while (!line.empty()) {
        const char c = line[0];
        line.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\n') return why = "line feed in a label value", false;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (line.empty()) return why = "backslash at the end", false;
        const char e = line[0];
        line.remove_prefix(1);
        if (e == '\\') value += '\\';
        else if (e == '"') value += '"';
        else if (e == 'n') value += '\n';
        else return why = std::string("unknown escape \\") + e, false;
      }
      if (!closed) return why = "label value not closed", false;
      if (!valid_utf8(value)) return why = "label value not UTF-8", false;
      if (!s.labels.emplace(label, value).second) return why = "label " + label + " twice", false;
      // After a comma the loop condition looks again, so a comma right before the closing brace is
      // accepted.
      if (!line.empty() && line[0] == ',') line.remove_prefix(1);
      else if (line.empty() || line[0] != '}') return why = "labels not separated by ,", false;
    }
    // The loop also ends when the text runs out, so the closing brace has to be confirmed before
    // it is removed.
    if (line.empty()) return why = "labels not closed", false;
    line.remove_prefix(1);
  }
  if (line.empty() || line[0] != ' ') return why = "no blank before the value", false;
  line.remove_prefix(1);
  // Only one blank is taken off, so a second one leaves empty text before it and fails as a bad
  // value. Without a timestamp, blank is npos and the value is the whole rest.
  const size_t blank = line.find(' ');
  if (!parse_value(line.substr(0, blank), s.value)) return why = "bad value", false;
  if (blank != std::string_view::npos) {
    double ts = 0;
    // The timestamp is only checked for being a number; it is not kept in the sample.
    if (!parse_value(line.substr(blank + 1), ts)) return why = "bad timestamp", false;
  }
  return true;
}

// Every histogram: per label set (without le) cumulative buckets ending in
// +Inf, which equals _count; a _sum.
bool check_histograms(const MetricsDocument& doc, std::string& error) {
  // sum and count are optional so that a missing sample can be told from one whose value is 0.
  struct Series {
    std::vector<std::pair<double, double>> buckets;  // le, count, in order
    std::optional<double> sum, count;
  };
  std::map<std::pair<std::string, MetricLabels>, Series> all;
  for (const MetricSample& s : doc.samples) {
    // at() cannot throw here, because parse_metrics has already refused samples whose family has
    // no type.
    if (doc.types.at(s.family) != "histogram") continue;
    MetricLabels rest = s.labels;
    // Without le, all buckets of one histogram series share a key with their _sum and _count,
    // which carry no le.
    rest.erase("le");
    Series& series = all[{s.family, rest}];
    if (s.name == s.family + "_bucket") {
      auto le = s.labels.find("le");
      double bound = 0;
      if (le == s.labels.end() || !parse_value(le->second, bound))
        return error = s.name + ": a bucket without a numeric le", false;
      series.buckets.emplace_back(bound, s.value);
    } else if (s.name == s.family + "_sum") {
      series.sum = s.value;
    } else if (s.name == s.family + "_count") {
      series.count = s.value;
    } else {
      return error = s.name + ": not a sample name of histogram " + s.family, false;
    }
  }
  // Example that passes: buckets 1, 5 and +Inf with counts 2, 3 and 3, and a _count of 3. With a
  // _count of 4 the last test below fails. Errors here name the family, as line numbers are no
  // longer known.
  for (const auto& [key, series] : all) {
    const std::string& name = key.first;
    if (series.buckets.empty() || series.buckets.back().first != HUGE_VAL)
      return error = name + ": no +Inf bucket last", false;
    for (size_t i = 1; i < series.buckets.size(); ++i) {
      // Bounds must strictly rise, so the same le twice is refused; counts may stay equal, since a
      // bucket can add nothing.
      if (series.buckets[i].first <= series.buckets[i - 1].first)
        return error = name + ": buckets not in ascending le", false;
      if (series.buckets[i].second < series.buckets[i - 1].second)
        return error = name + ": buckets not cumulative", false;
    }
    if (!series.sum || !series.count) return error = name + ": no _sum or _count", false;
    if (*series.count != series.buckets.back().second)
      return error = name + ": the +Inf bucket is not the count", false;
  }
  return true;
}

}  // namespace

std::optional<double> MetricsDocument::value(const std::string& name,
                                             const MetricLabels& labels) const {
  // The whole label map must match, so a sample with one label more than asked for is not found. A
  // parsed document holds no series twice, so the first match is the only one.
  for (const MetricSample& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

std::optional<MetricsDocument> parse_metrics(const std::string& text, std::string& error) {
  MetricsDocument doc;
  // Empty text passes and gives an empty document. For other text this check guarantees that the
  // search for a line end below always finds one.
  if (!text.empty() && text.back() != '\n') {
    error = "the last line has no line feed";
    return std::nullopt;
  }
  std::set<std::string> done;  // families whose samples are over
  std::set<std::pair<std::string, MetricLabels>> seen;
  std::string current;  // the family of the samples now
  size_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      for (const std::string_view kind : {"# HELP ", "# TYPE "}) {
        // Both prefixes are 7 characters long, so one comparison length serves both. Any other
        // comment matches neither and is skipped.
        if (line.substr(0, 7) != kind) continue;
        std::string_view rest = line.substr(7);
        const size_t n = name_length(rest, true);
        // The name must be followed by a blank or the end of the line, so a name with a forbidden
        // character in it is refused and not cut short.
        if (n == 0 || (rest.size() > n && rest[n] != ' '))
          return fail(error, number, "bad name after # HELP or # TYPE"), std::nullopt;
        const std::string name(rest.substr(0, n));
        const std::string_view body = rest.size() > n ? rest.substr(n + 1) : std::string_view();
        // current covers the family whose samples are being read now, done the ones before it.
        // HELP and TYPE may come in either order, but both must precede the first sample.
        if (done.count(name) != 0 || current == name)
          return fail(error, number, name + ": HELP or TYPE after its samples"), std::nullopt;
        auto& into = kind == "# HELP " ? doc.help : doc.types;
        // emplace keeps the first entry and reports the second; substr(2, 4) cuts HELP or TYPE out
        // of the prefix for the message.
        if (!into.emplace(name, std::string(body)).second)
          return fail(error, number, name + ": a second " + std::string(kind.substr(2, 4))), std::nullopt;
        if (kind == "# TYPE ") {
          static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram",
                                                            "summary", "untyped"};
          if (kTypes.count(body) == 0)
            return fail(error, number, name + ": unknown type " + std::string(body)), std::nullopt;
          if (body == "counter" && !name.ends_with("_total"))
            return fail(error, number, name + ": a counter whose name does not end in _total"),
                   std::nullopt;
        }
      }
      continue;  // other comments are allowed
    }
    MetricSample s;
    std::string why;
    if (!parse_sample(line, s, why)) return fail(error, number, why), std::nullopt;
    // This relies on the TYPE line having been read already: without it x_bucket would be taken
    // for a family of its own and refused just below.
    s.family = family_of(s.name, doc.types);
    if (doc.types.count(s.family) == 0 || doc.help.count(s.family) == 0)
      return fail(error, number, s.family + ": a sample before its HELP and TYPE"), std::nullopt;
    // A change of family closes the previous one for good. With samples of a, b and a again, a
    // enters done when b starts, so the third is refused.
    if (s.family != current) {
      if (done.count(s.family) != 0)
        return fail(error, number, s.family + ": samples not in one group"), std::nullopt;
      if (!current.empty()) done.insert(current);
      current = s.family;
    }
    // Name and labels make up the identity of a series; a different value or timestamp does not
    // make it a new one.
    if (!seen.emplace(s.name, s.labels).second)
      return fail(error, number, s.name + ": the same series twice"), std::nullopt;
    doc.samples.push_back(std::move(s));
  }
  if (!check_histograms(doc, error)) return std::nullopt;
  return doc;
}
