// Discovered parts as plain field maps, for comparing step results whole.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "discovery/discovery.h"

using Fields = std::map<std::string, std::string>;

// The field maps of parts, in order; every part must have the given type.
inline std::vector<Fields> fields_of(const std::vector<DiscoveredPart>& parts, const char* type) {
  std::vector<Fields> out;
  for (const auto& p : parts) {
    EXPECT_EQ(p.type, type);
    out.push_back(p.fields);
  }
  return out;
}
