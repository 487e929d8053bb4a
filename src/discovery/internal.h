// Pure helpers of the discovery module, exposed for its tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace discovery_detail {

std::string trim(const std::string& text);
uint64_t leading_uint(const std::string& text);

}  // namespace discovery_detail
