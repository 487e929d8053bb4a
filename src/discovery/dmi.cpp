// dmidecode output parser and size conversion.
#include "discovery/dmi.h"

#include <cstring>

#include "discovery/internal.h"

namespace discovery_detail {

namespace {

constexpr char kHandlePrefix[] = "Handle";
constexpr char kFieldSeparator[] = ": ";

// Sizes of 2^64 MB and more cannot be held and mean nothing.
constexpr double kSizeLimit = 18446744073709551616.0;

class RecordBuilder {
 public:
  explicit RecordBuilder(std::vector<DmiRecord>& out) : out_(out) {}
  void set(std::string key, std::string value) { current_[std::move(key)] = std::move(value); }
  // Blank and handle lines end a structure; runs of them make no records.
  void close() {
    if (!current_.empty()) out_.push_back(std::move(current_));
    current_.clear();
  }

 private:
  std::vector<DmiRecord>& out_;
  DmiRecord current_;
};

void parse_line(std::string line, RecordBuilder& records) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line.compare(0, std::strlen(kHandlePrefix), kHandlePrefix) == 0) {
    records.close();
    return;
  }
  if (line[0] == '#') return;
  if (line[0] == '\t') {
    std::string body = line.substr(1);
    const size_t sep = body.find(kFieldSeparator);
    if (sep != std::string::npos) {
      // The key is kept as printed: a doubly indented line keeps its tab.
      records.set(body.substr(0, sep), trim_end(body.substr(sep + 2)));
      return;
    }
    line = std::move(body);  // a list heading or a list item
  }
  line = trim_end(std::move(line));
  if (!line.empty()) records.set(kDmiTypeKey, std::move(line));
}

}  // namespace

std::vector<DmiRecord> parse_dmi_text(const std::string& text) {
  std::vector<DmiRecord> out;
  if (text.empty()) return out;
  RecordBuilder records(out);
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    parse_line(text.substr(begin, end - begin), records);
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

std::vector<Discovery::DmiRecord> Discovery::parse_dmi(const std::string& type) {
  return discovery_detail::parse_dmi_text(run_cmd("dmidecode -t " + type + " 2>/dev/null"));
}
