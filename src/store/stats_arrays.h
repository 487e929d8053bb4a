// What both backends' counts of the server list share: the arrays that
// hold one value of a kind per server id, kArrayServers ids a row (a kind:
// a part type's id for its count, 0 for the count of every part,
// kNewestKind for the newest updated time), and the page of an order read
// from one. Private to the store module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

constexpr int64_t kArrayServers = 64;
constexpr int64_t kNewestKind = -1;

// A row's values, little-endian, four bytes a count and eight a time;
// missing ones are 0.
std::vector<int64_t> decode_values(int64_t kind, std::string_view data);
std::string encode_values(int64_t kind, const std::vector<int64_t>& values);
int64_t value_at(int64_t kind, std::string_view data, size_t slot);

// A kind's value in a server's counts.
int64_t value_of(const ServerCounts& counts, int64_t kind);

// The ids from offset on in the order of the values of (value, id) pairs,
// ascending or descending, ties in ascending id; at most limit of them.
// Only the page is sorted; servers is reordered.
std::vector<int64_t> page_of(std::vector<std::pair<int64_t, int64_t>>& servers, bool descending,
                             int64_t offset, int64_t limit);
