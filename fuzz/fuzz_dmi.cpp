// dmidecode text through the record parser, the size conversion and the
// memory and processor steps that read the records; /proc/cpuinfo text
// through the processor fallback.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "discovery/cpu.h"
#include "discovery/dmi.h"
#include "discovery/internal.h"
#include "discovery/memory.h"

namespace {

bool ends_in_space(const std::string& text) {
  return !text.empty() && discovery_detail::is_space(text.back());
}

void check_parts(const std::vector<DiscoveredPart>& parts) {
  for (const DiscoveredPart& p : parts) check(!p.type.empty());
}

// The locators of parts, sorted.
std::vector<std::string> sorted_locators(const std::vector<DiscoveredPart>& parts) {
  std::vector<std::string> out;
  for (const DiscoveredPart& p : parts) {
    if (auto it = p.fields.find("locator"); it != p.fields.end()) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace discovery_detail;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::vector<DmiRecord> records = parse_dmi_text(text);
  static const std::string type_field = std::string("\t") + kDmiTypeKey + ": ";
  for (const DmiRecord& record : records) {
    check(!record.empty());
    for (const auto& [key, value] : record) {
      // Lines are cut at line feeds and values lose their trailing blanks.
      check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
      check(!ends_in_space(value));
      // A key is what precedes the first separator of its line.
      check(key.find(": ") == std::string::npos);
      // Title and list lines set the type key only to text; a field line
      // named like it ("\t__type__: ") sets it like any other field.
      if (key == kDmiTypeKey && value.empty()) check(text.find(type_field) != std::string::npos);
      dmi_size_to_mb(value);
    }
  }
  dmi_size_to_mb(text);

  const std::vector<DiscoveredPart> sticks = memory_sticks_from(records);
  const std::vector<DiscoveredPart> slots = memory_slots_from(records, records);
  check_parts(sticks);
  check_parts(slots);
  // A module and its slot carry one locator.
  const std::vector<std::string> stick_locators = sorted_locators(sticks);
  const std::vector<std::string> slot_locators = sorted_locators(slots);
  check(std::includes(slot_locators.begin(), slot_locators.end(), stick_locators.begin(),
                      stick_locators.end()));
  check_parts(cpus_from_dmi(records));
  check_parts(cpu_slots_from(records));
  check_parts(cpus_from_cpuinfo(text));
  return 0;
}
