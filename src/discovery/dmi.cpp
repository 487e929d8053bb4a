// dmidecode output parser and size conversion.
#include "discovery/dmi.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <string_view>

#include "discovery/internal.h"

namespace discovery_detail {

namespace {

constexpr char kHandlePrefix[] = "Handle";
constexpr char kFieldSeparator[] = ": ";

// Sizes of 2^64 MB and more cannot be held and mean nothing.
constexpr double kSizeLimit = 18446744073709551616.0;

// Byte-wise order, as the record keeps it, deciding on the first byte
// where it can: keys of one structure mostly differ there.
bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// Collects one structure's fields as views of the text and builds its record
// when the structure ends, sorted once, with one copy of each key and value.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::vector<DmiRecord>& out) : out_(out) {}

  // A later value of the same key replaces the earlier one. Title and list
  // lines all set the type key (a flags list has dozens), so only the last
  // of them is kept.
  void set(std::string_view key, std::string_view value) {
    if (key == kDmiTypeKey) {
      type_ = value;
      has_type_ = true;
      return;
    }
    fields_.push_back({key, value, fields_.size()});
  }

  // Blank and handle lines end a structure; runs of them make no records.
  void close() {
    if (has_type_) fields_.push_back({kDmiTypeKey, type_, fields_.size()});
    has_type_ = false;
    if (fields_.empty()) return;
    std::sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) {
      if (key_less(a.key, b.key)) return true;
      if (key_less(b.key, a.key)) return false;
      return a.order < b.order;
    });
    std::vector<DmiRecord::value_type> pairs;
    pairs.reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      // Of equal keys the one set last wins.
      if (i + 1 < fields_.size() && fields_[i + 1].key == fields_[i].key) continue;
      pairs.emplace_back(std::piecewise_construct, std::forward_as_tuple(fields_[i].key),
                         std::forward_as_tuple(fields_[i].value));
    }
    DmiRecord record = DmiRecord::from_sorted(std::move(pairs));
    out_.push_back(std::move(record));
    fields_.clear();
  }

 private:
  struct Field {
    std::string_view key, value;
    size_t order;
  };
  std::vector<DmiRecord>& out_;
  std::vector<Field> fields_;
  std::string_view type_;
  bool has_type_ = false;
};

std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lines are looked at in place; only keys and values are copied.
void parse_line(std::string_view line, RecordBuilder& records) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.substr(0, std::strlen(kHandlePrefix)) == kHandlePrefix) {
    records.close();
    return;
  }
  if (line[0] == '#') return;
  if (line[0] == '\t') {
    line.remove_prefix(1);
    const size_t sep = line.find(kFieldSeparator);
    if (sep != std::string_view::npos) {
      // The key is kept as printed: a doubly indented line keeps its tab.
      records.set(line.substr(0, sep), without_trailing_space(line.substr(sep + 2)));
      return;
    }
    // Otherwise a list heading or a list item.
  }
  line = without_trailing_space(line);
  if (!line.empty()) records.set(kDmiTypeKey, line);
}

}  // namespace

std::vector<DmiRecord> parse_dmi_text(const std::string& text) {
  std::vector<DmiRecord> out;
  if (text.empty()) return out;
  // A structure takes a few hundred bytes of text: reserving for that avoids
  // moving the records while the list grows.
  out.reserve(text.size() / 256 + 1);
  RecordBuilder records(out);
  const std::string_view all(text);
  size_t begin = 0;
  while (begin <= all.size()) {
    size_t end = all.find('\n', begin);
    if (end == std::string_view::npos) end = all.size();
    parse_line(all.substr(begin, end - begin), records);
    begin = end + 1;
  }
  records.close();
  return out;
}

uint64_t dmi_size_to_mb(const std::string& text) {
  if (text.empty() || text.find("No Module") != std::string::npos) return 0;
  size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;
  if (run == 0) return 0;
  const std::optional<double> number = leading_double(text.substr(0, run));
  if (!number) return 0;  // points only
  double mb = *number;
  const std::string unit = trim(text.substr(run));
  if (!unit.empty()) {
    if (unit[0] == 'G') mb *= 1024;
    else if (unit[0] == 'T') mb *= 1024.0 * 1024.0;
    else if (unit[0] == 'k' || unit[0] == 'K') mb /= 1024;
  }
  if (!(mb < kSizeLimit)) return 0;
  return static_cast<uint64_t>(mb);
}

const std::string* dmi_field(const DmiRecord& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &it->second;
}

const std::string* dmi_value_except(const DmiRecord& record, const std::string& key,
                                    std::initializer_list<const char*> placeholders) {
  const std::string* value = dmi_field(record, key);
  if (value == nullptr) return nullptr;
  for (const char* p : placeholders)
    if (*value == p) return nullptr;
  return value;
}

}  // namespace discovery_detail

DmiRecord::DmiRecord(std::initializer_list<value_type> pairs) {
  for (const value_type& p : pairs) (*this)[p.first] = p.second;
}

DmiRecord DmiRecord::from_sorted(std::vector<value_type> pairs) {
  DmiRecord record;
  record.pairs_ = std::move(pairs);
  return record;
}

namespace {

bool key_before(const DmiRecord::value_type& pair, std::string_view key) {
  return std::string_view(pair.first) < key;
}

}  // namespace

DmiRecord::const_iterator DmiRecord::find(std::string_view key) const {
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key, key_before);
  return it != pairs_.end() && it->first == key ? it : pairs_.end();
}

std::string& DmiRecord::operator[](std::string_view key) {
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key, key_before);
  if (it == pairs_.end() || it->first != key) it = pairs_.emplace(it, std::string(key), std::string());
  return it->second;
}

namespace discovery_detail {

std::vector<DmiRecord> dmi_records(const std::string& type, ToolRun& run) {
  run = run_tool("dmidecode -t " + type + " 2>/dev/null");
  return parse_dmi_text(run.output);
}

bool has_dmi_structures(const std::string& output) {
  for (size_t at = 0; at < output.size();) {
    if (output.compare(at, std::strlen(kHandlePrefix), kHandlePrefix) == 0) return true;
    const size_t lf = output.find('\n', at);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return false;
}

std::string dmi_failure(const ToolRun& run) {
  std::string failure = tool_failure("dmidecode", run);
  if (failure.empty() && !has_dmi_structures(run.output))
    failure = "dmidecode printed no structures (may need root)";
  return failure;
}

}  // namespace discovery_detail

std::vector<Discovery::DmiRecord> Discovery::parse_dmi(const std::string& type) {
  discovery_detail::ToolRun run;
  return discovery_detail::dmi_records(type, run);
}
