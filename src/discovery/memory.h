// Memory modules and memory slots from dmidecode records.
#pragma once

#include <string>
#include <vector>

#include "discovery/dmi.h"

namespace discovery_detail {

// The locator of each type-17 record, in order, shared by the stick and the
// slot step so that a module and its slot carry the same one: the record's
// Locator, or Locator + " (" + Bank Locator + ")" when that Locator is on
// more than one record and this record's Bank Locator is not empty, "Not
// Specified" or "Unknown". Empty for a record without a Locator.
std::vector<std::string> device_locators(const std::vector<DmiRecord>& devices);

// One memory_stick part per type-17 record describing an installed module.
std::vector<DiscoveredPart> memory_sticks_from(const std::vector<DmiRecord>& devices);

// One memory_slot part per type-17 record with a locator; the size share
// comes from the largest type-16 array.
std::vector<DiscoveredPart> memory_slots_from(const std::vector<DmiRecord>& devices,
                                              const std::vector<DmiRecord>& arrays);

}  // namespace discovery_detail
