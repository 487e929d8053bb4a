// The discovery driver: one step by type name, or every step in order.
#include "discovery/discovery.h"

#include <cstdio>
#include <iterator>

namespace {

using Step = std::vector<DiscoveredPart> (Discovery::*)();

struct NamedStep {
  const char* type;
  Step step;
};

// The order of this table is the order of a full discovery.
constexpr NamedStep kSteps[] = {
    {"memory_stick", &Discovery::discover_memory_sticks},
    {"memory_slot", &Discovery::discover_memory_slots},
    {"cpu", &Discovery::discover_cpus},
    {"cpu_slot", &Discovery::discover_cpu_slots},
    {"disk", &Discovery::discover_disks},
    {"nic", &Discovery::discover_nics},
    {"gpu", &Discovery::discover_gpus},
};

}  // namespace

std::vector<DiscoveredPart> Discovery::discover(const std::string& type) {
  for (const NamedStep& s : kSteps) {
    if (type == s.type) return (this->*s.step)();
  }
  std::fprintf(stderr, "discover: unknown type '%s'\n", type.c_str());
  return {};
}

std::vector<DiscoveredPart> Discovery::discover_all() {
  std::vector<DiscoveredPart> all;
  for (const NamedStep& s : kSteps) {
    std::vector<DiscoveredPart> parts = (this->*s.step)();
    all.insert(all.end(), std::make_move_iterator(parts.begin()),
               std::make_move_iterator(parts.end()));
  }
  return all;
}
