// key=value arguments of the part commands.
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "main/cli.h"

// Validates and merges every argument before it touches the request, so a malformed one late in
// the list leaves nothing half appended.
bool parse_kv_args(int argc, char** argv, int start,
                   std::vector<std::string>& request) {
  std::vector<std::pair<std::string, std::string>> pairs;  // first-seen order
  std::map<std::string, size_t> position;
  for (int i = start; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only the first '=' splits: a=b=c gives key a and value b=c, and a= gives an empty value.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "error: expected key=value, got: %s\n", argv[i]);
      return false;
    }
    std::string key = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    // A repeat keeps the index of its first occurrence, so x=1 y=2 x=3 yields x, then y, with 1
    // and 3 joined under x.
    auto [it, inserted] = position.emplace(key, pairs.size());
    if (inserted) {
      pairs.emplace_back(std::move(key), std::move(value));
    } else {
      // A repeated key makes a list value.
      std::string& joined = pairs[it->second].second;
      joined += '\x02';
      joined += value;
    }
  }
  for (auto& [key, value] : pairs) {
    request.push_back(std::move(key));
    request.push_back(std::move(value));
  }
  return true;
}
