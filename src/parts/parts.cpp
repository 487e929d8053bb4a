// The summary of a part as the discover-only tree shows it.
#include "parts/parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr char kDot[] = "  ·  ";

// A part's fields as sorted pairs (keys ascending, each once).
using Fields = std::vector<FieldView>;

// A field's value, or empty text when it is absent, empty or "NULL".
std::string kv_get(const Fields& fields, std::string_view key) {
  // Treating all three cases as empty text lets the renderers decide with a single empty() test
  // whether to show a piece.
  const std::optional<std::string_view> value = find_field(fields, key);
  if (!value || *value == "NULL") return {};
  return std::string(*value);
}

// A list value with ", " between its items.
std::string ls_join(const std::string& value) {
  // Empty items are kept: a, 0x02, 0x02, b becomes "a, , b".
  std::string out;
  for (char c : value) {
    if (c == '\x02') out += ", ";
    else out += c;
  }
  return out;
}

// The whole text as an unsigned decimal (strtoull rules); nothing when it
// does not start with a number or the number does not fit.
std::optional<unsigned long long> unsigned_number(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  // An unmoved end means no digits were read. Text after the number is ignored, so "16x" gives 16.
  if (end == begin || errno == ERANGE) return std::nullopt;
  return value;
}

// A megabyte count as "N MB" up to 1023, else whole gigabytes.
std::string mb_size(const std::string& text) {
  const std::optional<unsigned long long> mb = unsigned_number(text);
  if (!mb) return text;  // not a number: shown as is
  if (*mb <= 1023) return std::to_string(*mb) + " MB";
  // Integer division drops the remainder: 1024 gives "1 GB", 1536 also "1 GB", and 16384 "16 GB".
  return std::to_string(*mb / 1024) + " GB";
}

// A parsed number is printed afresh, which drops leading zeros or trailing text; text that does
// not parse is shown unchanged.
std::string bandwidth(const std::string& text) {
  const std::optional<unsigned long long> mbps = unsigned_number(text);
  return "  ≈ " + (mbps ? std::to_string(*mbps) : text) + " MB/s";
}

// Rounds to one decimal, so "931.51" becomes "931.5 GB". Text without a leading number makes
// strtod return 0 and shows as "0.0 GB".
std::string gb_float(const std::string& text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GB", std::strtod(text.c_str(), nullptr));
  return buf;
}

// Builds the title from identity, clock and core counts, then adds at most two detail lines: one
// for socket and electrical data, one for caches. Each is left out when it has no fields to show.
PartSummary render_cpu(const Fields& f) {
  PartSummary r;
  const std::string socket = kv_get(f, "socket_designation");
  const std::string name = kv_get(f, "name");
  const std::string speed = kv_get(f, "speed_ghz");
  const std::string cores = kv_get(f, "cores");
  const std::string threads = kv_get(f, "threads");
  if (!socket.empty()) r.title += "[" + socket + "]  ";
  r.title += name.empty() ? "(unknown)" : name;
  // A name that carries its clock ("... @ 2.40GHz") is not given another.
  if (!speed.empty() && name.find('@') == std::string::npos) r.title += "  @  " + speed + " GHz";
  // One known count is enough to show the pair: 8 cores without a thread count reads "8 cores / ?
  // threads".
  if (!cores.empty() || !threads.empty()) {
    r.title += kDot + (cores.empty() ? "?" : cores) + " cores / " +
               (threads.empty() ? "?" : threads) + " threads";
  }

  std::string hardware;
  // The separator goes in only before a second or later item, so any of the four may be absent
  // without leaving a stray dot.
  auto item = [&hardware](const std::string& text) {
    if (!hardware.empty()) hardware += kDot;
    hardware += text;
  };
  const std::string socket_type = kv_get(f, "socket_type");
  const std::string max_speed = kv_get(f, "max_speed_ghz");
  const std::string bus = kv_get(f, "bus_speed_mhz");
  const std::string voltage = kv_get(f, "voltage_v");
  if (!socket_type.empty()) item("Socket: " + socket_type);
  // The zero checks here and below compare text, not numbers: each field has its own spelling of
  // zero that hides it.
  if (!max_speed.empty() && max_speed != "0.000000") item("Max: " + max_speed + " GHz");
  if (!bus.empty() && bus != "0") item("Bus: " + bus + " MHz");
  if (!voltage.empty() && voltage != "0.0") item("Voltage: " + voltage + " V");
  if (!hardware.empty()) r.details.push_back(hardware);

  static constexpr std::pair<const char*, const char*> kCaches[] = {
      {"cache_l1_kb", "  L1 "}, {"cache_l2_kb", "  L2 "}, {"cache_l3_kb", "  L3 "}};
  // Records that a cache field was present, even as "0". Zero sizes are not listed, so three zeros
  // give a bare "Cache:" line, while three absent fields give no line.
  bool any = false;
  std::string cache = "Cache:";
  for (const auto& [key, label] : kCaches) {
    const std::string kb = kv_get(f, key);
    if (kb.empty()) continue;
    any = true;
    if (kb != "0") cache += label + kb + " KB";
  }
  if (any) r.details.push_back(cache);
  return r;
}

PartSummary render_cpu_slot(const Fields& f) {
  PartSummary r;
  if (const std::string v = kv_get(f, "socket_designation"); !v.empty()) r.title += "[" + v + "]";
  if (const std::string v = kv_get(f, "name"); !v.empty()) r.title += "  " + v;
  return r;
}

// Each optional piece brings its own spacing, so a missing field leaves no gap in the middle of
// the line. Size 16384 and speed 3200 alone give "16 GB  @ 3200 MHz".
PartSummary render_memory_stick(const Fields& f) {
  PartSummary r;
  // For these fields "0" counts as absent. The size does not pass through here, so a size of 0 is
  // shown as "0 MB".
  auto nonzero = [&f](const char* key) {
    std::string v = kv_get(f, key);
    return v == "0" ? std::string() : v;
  };
  if (const std::string v = kv_get(f, "locator"); !v.empty()) r.title += "[" + v + "]  ";
  if (const std::string v = kv_get(f, "size_mb"); !v.empty()) r.title += mb_size(v);
  if (const std::string v = kv_get(f, "memory_type"); !v.empty()) r.title += "  " + v;
  if (const std::string v = kv_get(f, "form_factor"); !v.empty()) r.title += "  " + v;
  if (const std::string v = nonzero("rank"); !v.empty()) r.title += "  Rank " + v;
  if (const std::string v = nonzero("data_width_bits"); !v.empty()) r.title += "  " + v + "-bit";
  if (const std::string v = nonzero("speed_mhz"); !v.empty()) r.title += "  @ " + v + " MHz";
  if (const std::string v = nonzero("bandwidth_mbps"); !v.empty()) r.title += bandwidth(v);
  if (const std::string v = kv_get(f, "manufacturer"); !v.empty()) r.title += "  " + v;
  if (const std::string v = kv_get(f, "part_number"); !v.empty()) r.title += "  " + v;
  return r;
}

// Shows the limits of the slot rather than an installed module: an allowed size of 32768 reads "up
// to 32 GB".
PartSummary render_memory_slot(const Fields& f) {
  PartSummary r;
  if (const std::string v = kv_get(f, "locator"); !v.empty()) r.title += "[" + v + "]";
  if (const std::string v = kv_get(f, "allowed_size_mb"); !v.empty())
    r.title += "  up to " + mb_size(v);
  if (const std::string v = kv_get(f, "allowed_speed_mhz"); !v.empty())
    r.title += "  @ " + v + " MHz";
  return r;
}

// Name sda, size 931.51 and type ssd give "sda  931.5 GB  (ssd)". The blanks after the name remain
// if nothing follows, until summary() trims them.
PartSummary render_disk(const Fields& f) {
  PartSummary r;
  if (const std::string v = kv_get(f, "device_name"); !v.empty()) r.title += v + "  ";
  if (const std::string v = kv_get(f, "disk_size_gb"); !v.empty()) r.title += gb_float(v);
  if (const std::string v = kv_get(f, "disk_type"); !v.empty()) r.title += "  (" + v + ")";
  if (const std::string v = kv_get(f, "model"); !v.empty()) r.title += "  " + v;
  if (const std::string v = kv_get(f, "serial"); !v.empty()) r.title += "  s/n: " + v;
  return r;
}

PartSummary render_nic(const Fields& f) {
  PartSummary r;
  const std::string model = kv_get(f, "model");
  if (const std::string v = kv_get(f, "name"); !v.empty()) r.title += v + "  ";
  // The manufacturer stands in only when there is no model; the two are never shown together.
  if (!model.empty()) {
    r.title += model + "  ";
  } else if (const std::string v = kv_get(f, "manufacturer"); !v.empty()) {
    r.title += v + "  ";
  }
  if (const std::string v = kv_get(f, "mac_address"); !v.empty()) r.title += v + "  ";
  // Addresses arrive as one 0x02-separated value and must be joined for display, or the control
  // byte would reach the output.
  if (const std::string v = kv_get(f, "ip_addresses"); !v.empty()) r.title += ls_join(v) + "  ";
  if (const std::string v = kv_get(f, "connection_speed_mbps"); !v.empty() && v != "0")
    r.title += v + " Mbps";
  return r;
}

PartSummary render_gpu(const Fields& f) {
  PartSummary r;
  if (const std::string v = kv_get(f, "manufacturer"); !v.empty()) r.title += v + "  ";
  if (const std::string v = kv_get(f, "model"); !v.empty()) r.title += v;
  if (const std::string v = kv_get(f, "serial"); !v.empty()) r.title += "  [" + v + "]";
  if (const std::string v = kv_get(f, "vram_mb"); !v.empty() && v != "0")
    r.title += "  " + v + " MB VRAM";
  const std::string outputs = kv_get(f, "display_outputs");
  // Added even without any outputs, so a graphics adapter has exactly one detail line, "Outputs:
  // (none)" at the least.
  r.details.push_back("Outputs: " + (outputs.empty() ? std::string("(none)") : ls_join(outputs)));
  return r;
}

// Any type not matched above the last line is rendered as a graphics adapter, so a new entry in
// kPartSections also needs a branch here.
PartSummary render_part(std::string_view type, const Fields& f) {
  if (type == "cpu") return render_cpu(f);
  if (type == "cpu_slot") return render_cpu_slot(f);
  if (type == "memory_stick") return render_memory_stick(f);
  if (type == "memory_slot") return render_memory_slot(f);
  if (type == "disk") return render_disk(f);
  if (type == "nic") return render_nic(f);
  return render_gpu(f);
}

// Both summarize_part overloads end here. Renderers may leave separator blanks at the end of a
// title, and trimming them once here keeps that rule out of each renderer; detail lines are not
// trimmed.
PartSummary summary(std::string_view type, const Fields& fields) {
  PartSummary r = render_part(type, fields);
  while (!r.title.empty() && r.title.back() == ' ') r.title.pop_back();
  return r;
}

}  // namespace

// Binary search for the first key not less than the given one; end() when every key is smaller.
// Among cores and name, model gives the position of name, where it would be inserted.
std::vector<FieldView>::const_iterator field_position(const std::vector<FieldView>& fields,
                                                      std::string_view key) {
  return std::lower_bound(fields.begin(), fields.end(), key,
                          [](const FieldView& f, std::string_view k) { return f.first < k; });
}

std::optional<std::string_view> find_field(const std::vector<FieldView>& fields,
                                           std::string_view key) {
  auto it = field_position(fields, key);
  // The position may be end() or belong to a larger key, so end() is ruled out before the key is
  // compared.
  if (it == fields.end() || it->first != key) return std::nullopt;
  return it->second;
}

// Views the map's strings instead of copying them. They outlive the call, and the returned summary
// owns its own text, so no view escapes.
PartSummary summarize_part(std::string_view type, const PartFields& fields) {
  // The map is in byte order of its keys already.
  Fields sorted;
  sorted.reserve(fields.size());
  for (const auto& [key, value] : fields) sorted.emplace_back(key, value);
  return summary(type, sorted);
}

// The order is not checked: with unsorted fields the binary search could miss a key that is
// present, and its piece would silently vanish from the summary.
PartSummary summarize_part(std::string_view type, const std::vector<FieldView>& fields) {
  return summary(type, fields);
}
