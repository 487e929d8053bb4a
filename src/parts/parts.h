// What both programs know about a hardware part: the discovery part types
// in the order of the discover-only tree with their section titles, the
// keys whose values are lists, and the summary line a part is shown with.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct PartSection {
  std::string_view type;
  std::string_view title;
};

// Sections are shown in this order, whatever the order of discovery.
inline constexpr PartSection kPartSections[] = {
    {"cpu", "CPUs"},          {"cpu_slot", "CPU Slots"}, {"memory_stick", "Memory Sticks"},
    {"memory_slot", "Memory Slots"}, {"disk", "Disks"},  {"nic", "NICs"},
    {"gpu", "GPUs"},
};

// The section of a discovery part type; nullptr for any other type.
constexpr const PartSection* section_of(std::string_view type) {
  for (const PartSection& s : kPartSections)
    if (s.type == type) return &s;
  return nullptr;
}

// Field keys whose values are lists (items separated by 0x02).
inline constexpr std::array<std::string_view, 6> kListFields = {
    "ip_addresses", "partition_ids",  "partition_sizes_gb",
    "vm_hostnames", "vm_server_ids",  "display_outputs",
};

using PartFields = std::map<std::string, std::string>;

struct PartSummary {
  std::string title;                 // the part's line, without trailing blanks
  std::vector<std::string> details;  // lines below it (processors, graphics adapters)
};

// A field as a key and its value.
using FieldView = std::pair<std::string_view, std::string_view>;

// Where key is, or would go, among fields sorted by key.
std::vector<FieldView>::const_iterator field_position(const std::vector<FieldView>& fields,
                                                      std::string_view key);
// The value of key among fields sorted by key (each once); nothing when
// absent.
std::optional<std::string_view> find_field(const std::vector<FieldView>& fields,
                                           std::string_view key);

// The summary of a part of one of the types of kPartSections, from its
// fields as discovery has them, or as sorted pairs (keys ascending, each
// once).
PartSummary summarize_part(std::string_view type, const PartFields& fields);
PartSummary summarize_part(std::string_view type, const std::vector<FieldView>& fields);
