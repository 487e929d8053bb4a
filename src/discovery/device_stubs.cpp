// Temporary: disk, network and graphics steps find nothing until their
// real implementations land.
#include "discovery/discovery.h"

std::vector<DiscoveredPart> Discovery::discover_disks() { return {}; }
std::vector<DiscoveredPart> Discovery::discover_nics() { return {}; }
std::vector<DiscoveredPart> Discovery::discover_gpus() { return {}; }
