// dmidecode text through the record parser, the size conversion and the
// memory and processor steps that read the records; /proc/cpuinfo text
// through the processor fallback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/cpu.h"
#include "discovery/dmi.h"
#include "discovery/internal.h"
#include "discovery/memory.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool ends_in_space(const std::string& text) {
  return !text.empty() && discovery_detail::is_space(text.back());
}

void check_parts(const std::vector<DiscoveredPart>& parts) {
  for (const DiscoveredPart& p : parts) check(!p.type.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace discovery_detail;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::vector<DmiRecord> records = parse_dmi_text(text);
  for (const DmiRecord& record : records) {
    check(!record.empty());
    for (const auto& [key, value] : record) {
      // Lines are cut at line feeds and values lose their trailing blanks.
      check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
      check(!ends_in_space(value));
      if (key == kDmiTypeKey) check(!value.empty());
      dmi_size_to_mb(value);
    }
  }
  dmi_size_to_mb(text);

  check_parts(memory_sticks_from(records));
  check_parts(memory_slots_from(records, records));
  check_parts(cpus_from_dmi(records));
  check_parts(cpu_slots_from(records));
  check_parts(cpus_from_cpuinfo(text));
  return 0;
}
