/*
 * Packs one value per slot into bytes, reads it back, and picks a page of ids from value and id
 * pairs. The bytes carry no width, so reading needs the kind used for writing. Nothing is kept
 * between calls.
 */
#include "store/stats_arrays.h"

#include <algorithm>

namespace {

size_t width(int64_t kind) { return kind == kNewestKind ? 8 : 4; }

}  // namespace

int64_t value_at(int64_t kind, std::string_view data, size_t slot) {
  const size_t w = width(kind);
  uint64_t v = 0;
  // A slot not wholly present reads as 0: at width 4, slot 2 of 10 bytes needs 12.
  if ((slot + 1) * w <= data.size())
    for (size_t b = w; b-- > 0;) v = v << 8 | static_cast<unsigned char>(data[slot * w + b]);
  return static_cast<int64_t>(v);
}

std::vector<int64_t> decode_values(int64_t kind, std::string_view data) {
  std::vector<int64_t> values(kArrayServers, 0);
  for (size_t i = 0; i < values.size(); ++i) values[i] = value_at(kind, data, i);
  return values;
}

std::string encode_values(int64_t kind, const std::vector<int64_t>& values) {
  const size_t w = width(kind);
  std::string data;
  data.reserve(values.size() * w);
  for (int64_t value : values) {
    // Higher bytes are dropped, so a four-byte count survives only within 0 to 2^32-1.
    auto v = static_cast<uint64_t>(value);
    for (size_t b = 0; b < w; ++b, v >>= 8) data += static_cast<char>(v & 0xff);
  }
  return data;
}

int64_t value_of(const ServerCounts& c, int64_t kind) {
  if (kind == kNewestKind) return c.newest;
  if (kind == 0) return c.parts;
  for (const auto& [type, n] : c.by_type)
    if (type == kind) return n;
  return 0;
}

std::vector<int64_t> page_of(std::vector<std::pair<int64_t, int64_t>>& servers, bool descending,
                             int64_t offset, int64_t limit) {
  auto before = [descending](const std::pair<int64_t, int64_t>& a,
                             const std::pair<int64_t, int64_t>& b) {
    if (a.first != b.first) return descending ? a.first > b.first : a.first < b.first;
    // Ties ignore the direction, so equal values keep one order across pages.
    return a.second < b.second;
  };
  std::vector<int64_t> ids;
  const auto n = static_cast<int64_t>(servers.size());
  if (offset >= n || limit <= 0) return ids;
  const int64_t end = std::min(n, offset + limit);
  // What comes before the page is found, not ordered.
  std::nth_element(servers.begin(), servers.begin() + offset, servers.end(), before);
  // Everything from offset on already belongs after the earlier elements: with 25 servers, offset
  // 20 and limit 10, just the last five get sorted.
  std::partial_sort(servers.begin() + offset, servers.begin() + end, servers.end(), before);
  for (int64_t i = offset; i < end; ++i) ids.push_back(servers[static_cast<size_t>(i)].second);
  return ids;
}
