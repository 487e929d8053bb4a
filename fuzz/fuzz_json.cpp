// The JSON text scanners over arbitrary text and keys, and the readers of
// lsblk and ip JSON built on them. The first byte gives the key length (low
// four bits) and the object scan's stop rule (high bit); the key follows,
// then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "discovery/internal.h"
#include "discovery/disks.h"
#include "discovery/json_scan.h"
#include "discovery/nics.h"

namespace {

// Every object returned is a balanced-looking copy of a piece of the text.
void check_objects(const std::vector<std::string>& objects, const std::string& text) {
  for (const std::string& o : objects) {
    check(o.size() >= 2 && o.front() == '{' && o.back() == '}');
    check(text.find(o) != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace discovery_detail;
  if (size == 0) return 0;
  const size_t key_len = std::min<size_t>(data[0] & 0x0f, size - 1);
  const std::string key(reinterpret_cast<const char*>(data) + 1, key_len);
  const std::string text(reinterpret_cast<const char*>(data) + 1 + key_len, size - 1 - key_len);

  const std::string bare = json_bare(text, key);
  check(bare.size() <= text.size() && text.find(bare) != std::string::npos);
  for (char c : bare) check(c != ',' && c != ']' && c != '}' && !is_space(c));
  // A value is never longer than the text it was copied or decoded from.
  check(json_str(text, key).size() <= text.size());

  check_objects(json_array_objects(text, key), text);
  const size_t from = key_len % (text.size() + 1);
  check_objects(scan_objects(text, from, (data[0] & 0x80) != 0), text);

  size_to_gb(text);
  for (const DiscoveredPart& disk : parse_lsblk(text)) check(disk.type == "disk");
  for (const Link& link : parse_links(text)) check(!link.name.empty());
  parse_addresses(text);
  return 0;
}
