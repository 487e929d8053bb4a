// Memory modules and memory slots from dmidecode records.
#pragma once

#include <vector>

#include "discovery/dmi.h"

namespace discovery_detail {

// One memory_stick part per type-17 record describing an installed module.
std::vector<DiscoveredPart> memory_sticks_from(const std::vector<DmiRecord>& devices);

// One memory_slot part per type-17 record with a locator; the size share
// comes from the largest type-16 array.
std::vector<DiscoveredPart> memory_slots_from(const std::vector<DmiRecord>& devices,
                                              const std::vector<DmiRecord>& arrays);

}  // namespace discovery_detail
