// Processors and processor sockets from dmidecode records, the kernel's
// cache files and /proc/cpuinfo.
#pragma once

#include <string>
#include <vector>

#include "discovery/dmi.h"

namespace discovery_detail {

// Where the kernel lists logical CPUs, their topology and caches.
inline constexpr char kSysCpuRoot[] = "/sys/devices/system/cpu";

// One cpu part per populated type-4 processor record.
std::vector<DiscoveredPart> cpus_from_dmi(const std::vector<DmiRecord>& records);

// Adds the level 1 (data and unified), 2 and 3 cache sizes to each part,
// read from the cache files under cpu_root of the first logical CPU of
// package i for part i (or of CPU i when package i is not listed).
void add_cpu_caches(std::vector<DiscoveredPart>& parts, const std::string& cpu_root);

// One cpu part per physical package of /proc/cpuinfo text, in ascending
// package number.
std::vector<DiscoveredPart> cpus_from_cpuinfo(const std::string& text);

// One cpu_slot part per processor record, populated or empty.
std::vector<DiscoveredPart> cpu_slots_from(const std::vector<DmiRecord>& records);

}  // namespace discovery_detail
