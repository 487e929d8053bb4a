// Disk discovery from lsblk's JSON listing: the pure part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace discovery_detail {

// lsblk's human-readable size in whole gigabytes (truncated): units T, G, M,
// K, P and E in steps of 1024 from G, any case, blanks allowed before the
// unit; no unit or another one means a byte count in decimal gigabytes.
// Text without a number, or a number out of range, gives 0.
uint64_t size_to_gb(const std::string& text);

// One "disk" part per top-level block device of type disk, in lsblk order,
// with partitions from its children and serials shared by two disks told
// apart by their names.
std::vector<DiscoveredPart> parse_lsblk(const std::string& json);

}  // namespace discovery_detail
