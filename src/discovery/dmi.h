// dmidecode text: the record parser, size conversion and field lookup
// shared by the memory and processor steps.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace discovery_detail {

using DmiRecord = Discovery::DmiRecord;

// Reserved key for lines without a key and value: title and list lines.
inline constexpr char kDmiTypeKey[] = "__type__";

// Cuts dmidecode output into records: one per structure, plus one for the
// message lines before the first structure when there are any.
std::vector<DmiRecord> parse_dmi_text(const std::string& text);

// Megabytes of a size such as "16 GB", "8192 MB" or "2048 kB"; 0 when the
// text holds no size (empty, "No Module ...", no leading digit, too large).
uint64_t dmi_size_to_mb(const std::string& text);

// The value of key in record, or null when the key is absent.
const std::string* dmi_field(const DmiRecord& record, const std::string& key);

// The value of key unless it is absent or one of the placeholders.
const std::string* dmi_value_except(const DmiRecord& record, const std::string& key,
                                    std::initializer_list<const char*> placeholders);

}  // namespace discovery_detail
