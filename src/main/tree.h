// The discovery tree summary: host name, one section per part type, one
// line per part, detail lines for processors and graphics adapters.
#pragma once

#include <string>
#include <vector>

#include "discovery/discovery.h"

// The whole tree as printed, every line ending in a newline.
std::string render_tree(const std::string& host, const std::vector<DiscoveredPart>& parts);
