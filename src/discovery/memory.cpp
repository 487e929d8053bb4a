// Memory stick and memory slot discovery from dmidecode types 17 and 16.
#include "discovery/memory.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "discovery/internal.h"

namespace discovery_detail {

namespace {

// Turns dmidecode records into memory_stick and memory_slot parts. Both public steps fetch the
// type 17 records through memory_devices and hand the whole list to a builder; the slot step also
// reads type 16 for the capacity. Each builder calls device_locators before it drops any record,
// so entry i of the locators belongs to record i and a stick and its slot end up with the same
// text. Sticks are chosen by a usable size, slots by a locator. Nothing is kept between calls.
constexpr char kNotSpecified[] = "Not Specified";
constexpr char kUnknown[] = "Unknown";
constexpr char kNoModule[] = "No Module Installed";
constexpr char kNoDeviceWarning[] =
    "warning: dmidecode returned no Memory Device data (may need root)\n";

// A value that is missing or a placeholder leaves the key absent, so readers of the part never see
// the placeholder text.
void copy_if(const DmiRecord& record, const char* from, DiscoveredPart& part, const char* to,
             std::initializer_list<const char*> placeholders) {
  if (const std::string* v = dmi_value_except(record, from, placeholders)) part.fields[to] = *v;
}

// The leading number of a field narrowed to 32 bits; 0 when absent.
uint32_t narrow_number(const DmiRecord& record, const char* key) {
  const std::string* v = dmi_field(record, key);
  // The cast keeps the low 32 bits, so 4294967297 becomes 1. Text without a leading digit, such as
  // "Unknown", gives 0 like an absent field.
  return v == nullptr ? 0 : static_cast<uint32_t>(leading_uint(*v));
}

// Expects a size that the caller has already found to be above zero. Optional fields are left out
// when they have no usable value.
DiscoveredPart make_stick(const DmiRecord& record, uint64_t size_mb, std::string locator) {
  DiscoveredPart part{"memory_stick", {}};
  auto& f = part.fields;
  copy_if(record, "Serial Number", part, "serial", {kNotSpecified, kUnknown});
  f["size_mb"] = std::to_string(size_mb);
  // Declared outside the if because the bandwidth below needs the number again. A Speed of
  // "Unknown" is stored as speed_mhz "0" but gives no bandwidth.
  uint64_t speed = 0;
  if (const std::string* v = dmi_field(record, "Speed")) {
    speed = leading_uint(*v);
    f["speed_mhz"] = std::to_string(speed);
  }
  copy_if(record, "Manufacturer", part, "manufacturer", {kNotSpecified});
  if (const std::string* v = dmi_field(record, "Bank Locator")) {
    if (lower_ascii(*v).find("channel") != std::string::npos) f["channel_config"] = "dual";
  }
  // "Not Specified" is kept here on purpose: only "Unknown" is left out.
  std::string other;
  if (const std::string* v = dmi_value_except(record, "Type", {kUnknown})) other = *v;
  if (const std::string* v = dmi_value_except(record, "Form Factor", {kUnknown})) {
    // The space is added only after a Type, so "DDR4" and "DIMM" give "DDR4 DIMM" while a lone
    // form factor has no leading blank.
    if (!other.empty()) other += ' ';
    other += *v;
  }
  if (!other.empty()) f["other_info"] = other;
  if (!locator.empty()) f["locator"] = std::move(locator);
  copy_if(record, "Type", part, "memory_type", {kUnknown, kNotSpecified});
  copy_if(record, "Form Factor", part, "form_factor", {kUnknown, kNotSpecified});
  if (const std::string* v = dmi_field(record, "Part Number")) {
    // Trimmed before the tests, so a padded "Unknown" is dropped as well and a value of blanks
    // counts as empty.
    const std::string number = trim(*v);
    if (!number.empty() && number != kUnknown && number != kNotSpecified)
      f["part_number"] = number;
  }
  if (const uint32_t rank = narrow_number(record, "Rank"); rank != 0)
    f["rank"] = std::to_string(rank);
  // With a width of 64 and a speed of 3200 the bandwidth is 3200 * (64 / 8) = 25600. The division
  // comes first and drops any bits beyond a whole byte.
  if (const uint32_t width = narrow_number(record, "Data Width"); width != 0) {
    f["data_width_bits"] = std::to_string(width);
    // Speed is already the transfer rate, so bytes per transfer times
    // transfers per microsecond is the bandwidth in MB/s.
    if (f.count("speed_mhz") != 0 && speed != 0)
      f["bandwidth_mbps"] = std::to_string(speed * (uint64_t{width} / 8));
  }
  return part;
}

// The record's Locator, or null when it has none or an empty one.
const std::string* locator_of(const DmiRecord& record) {
  const std::string* v = dmi_field(record, "Locator");
  return v == nullptr || v->empty() ? nullptr : v;
}

}  // namespace

// Sorts all the locators once, then looks each one up to see whether it is repeated. The result
// has exactly one entry per record, which lets callers index both lists together.
std::vector<std::string> device_locators(const std::vector<DmiRecord>& devices) {
  // Empty slots count too: firmware repeats a Locator across channels
  // whether or not a module sits there, and the server tells parts apart by
  // it.
  std::vector<std::string_view> sorted;
  sorted.reserve(devices.size());
  for (const DmiRecord& record : devices) {
    // The views point into the strings of devices, so the records must not change while sorted is
    // in use.
    if (const std::string* locator = locator_of(record)) sorted.emplace_back(*locator);
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const DmiRecord& record : devices) {
    const std::string* locator = locator_of(record);
    if (locator == nullptr) {
      // An empty entry holds the place of a record without a locator; skipping it would shift all
      // later indexes.
      out.emplace_back();
      continue;
    }
    out.push_back(*locator);
    // The width of the range is the number of records with this locator. Two records "DIMM 1" with
    // banks "A" and "B" become "DIMM 1 (A)" and "DIMM 1 (B)"; a unique locator stays as it is.
    const auto same = std::equal_range(sorted.begin(), sorted.end(), std::string_view(*locator));
    if (same.second - same.first < 2) continue;
    const std::string* bank = dmi_value_except(record, "Bank Locator", {kNotSpecified, kUnknown});
    if (bank != nullptr && !bank->empty()) out.back() += " (" + *bank + ")";
  }
  return out;
}

std::vector<DiscoveredPart> memory_sticks_from(const std::vector<DmiRecord>& devices) {
  std::vector<std::string> locators = device_locators(devices);
  std::vector<DiscoveredPart> parts;
  for (size_t i = 0; i < devices.size(); ++i) {
    const DmiRecord& record = devices[i];
    const std::string* size = dmi_field(record, "Size");
    if (size == nullptr || size->empty() || *size == kNoModule) continue;
    const uint64_t mb = dmi_size_to_mb(*size);
    // A size that converts to 0 is treated like an empty slot.
    if (mb == 0) continue;
    parts.push_back(make_stick(record, mb, std::move(locators[i])));
  }
  return parts;
}

std::vector<DiscoveredPart> memory_slots_from(const std::vector<DmiRecord>& devices,
                                              const std::vector<DmiRecord>& arrays) {
  // The maximum over the arrays, not their sum. It stays 0 when no array gives a capacity, and
  // allowed_size_mb is then left out.
  uint64_t largest = 0;
  for (const DmiRecord& array : arrays) {
    if (const std::string* v = dmi_field(array, "Maximum Capacity"))
      largest = std::max(largest, dmi_size_to_mb(*v));
  }
  // The capacity is shared among the real structures only: the record made
  // of dmidecode's message lines holds nothing but a title.
  const auto structures = static_cast<uint64_t>(
      std::count_if(devices.begin(), devices.end(), [](const DmiRecord& r) {
        // One key besides the title is enough for a record to count, even if it has no locator and
        // yields no slot.
        return std::any_of(r.begin(), r.end(),
                           [](const auto& kv) { return kv.first != kDmiTypeKey; });
      }));
  std::vector<std::string> locators = device_locators(devices);
  std::vector<DiscoveredPart> parts;
  for (size_t i = 0; i < devices.size(); ++i) {
    const DmiRecord& record = devices[i];
    if (locators[i].empty()) continue;
    DiscoveredPart part{"memory_slot", {}};
    auto& f = part.fields;
    uint64_t speed = 0;
    if (const std::string* v = dmi_field(record, "Configured Memory Speed")) speed = leading_uint(*v);
    // Covers both a missing configured speed and one without a leading number; if Speed gives 0
    // too, the field is left out.
    if (speed == 0) {
      if (const std::string* v = dmi_field(record, "Speed")) speed = leading_uint(*v);
    }
    if (speed != 0) f["allowed_speed_mhz"] = std::to_string(speed);
    // An equal share, rounded down: 131072 MB over 4 structures gives 32768 for each slot.
    if (largest != 0 && structures != 0) f["allowed_size_mb"] = std::to_string(largest / structures);
    f["installed_stick_id"] = "NULL";
    f["locator"] = std::move(locators[i]);
    parts.push_back(std::move(part));
  }
  return parts;
}

namespace {

// Memory devices (type 17), the source of both memory types.
std::vector<DmiRecord> memory_devices(SourceCheck* check) {
  ToolRun run;
  std::vector<DmiRecord> devices = dmi_records("17", run);
  if (devices.empty()) std::fputs(kNoDeviceWarning, stderr);
  note_source(check, dmi_failure(run));
  return devices;
}

}  // namespace

std::vector<DiscoveredPart> memory_sticks(SourceCheck* check) {
  return memory_sticks_from(memory_devices(check));
}

std::vector<DiscoveredPart> memory_slots(SourceCheck* check) {
  auto devices = memory_devices(check);
  if (devices.empty()) return {};
  return memory_slots_from(devices, Discovery::parse_dmi("16"));
}

}  // namespace discovery_detail

std::vector<DiscoveredPart> Discovery::discover_memory_sticks() {
  return discovery_detail::memory_sticks(nullptr);
}

std::vector<DiscoveredPart> Discovery::discover_memory_slots() {
  return discovery_detail::memory_slots(nullptr);
}
