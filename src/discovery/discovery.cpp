#include "discovery/discovery.h"

#include "discovery/internal.h"

// Placeholder steps until each is implemented.
std::vector<DiscoveredPart> Discovery::discover(const std::string&) { return {}; }
std::vector<DiscoveredPart> Discovery::discover_all() { return {}; }
