// The identity of a machine's parts across a whole-machine sync: which
// stored part each reported part is, which stored parts are gone. Pure
// functions over parts held in memory; the verb reads them and writes the
// outcome. Private to the server module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

// A part of a sync request as the matching sees it; views into the request.
struct ReportedPart {
  int64_t type_id = 0;
  std::string_view type;    // its type's name
  std::string_view serial;  // as reported; "" when not given
  std::string_view key;     // its natural key; "" when none
  std::string_view fields;  // encoded (see encode_fields), serial left out
};

// Serials that firmware and tools report for parts without one: only the
// digit 0 or only the letter F (with or without 0x), only punctuation, only
// white space, or one of the filler texts (compared without case, white
// space trimmed).
bool is_placeholder_serial(std::string_view serial);

// Types whose serial names the physical part, so that it may move to
// another machine: disk, memory_stick, cpu and every type a user added.
bool is_movable_type(std::string_view type);

// Whether each reported part's serial is trustworthy: given, not a
// placeholder, and no other reported part of its type has it.
std::vector<bool> trustworthy_serials(const std::vector<ReportedPart>& reported);

// What a sync does. match[i]: the index into stored of the part that
// reported part i is, or -1 for a new part; retire: indexes into stored of
// this server's present parts that no reported part claimed.
struct SyncPlan {
  std::vector<int64_t> match;
  std::vector<size_t> retire;
};

// Matches the reported parts, in request order, each stored part claimed at
// most once, among stored parts of the same type:
//   1. this server's part with the same trustworthy serial, present or
//      retired;
//   2. for a movable type, another server's part with that serial, present
//      or retired;
//   3. the upsert's matching plan among this server's present parts, then
//      among its retired ones;
//   4. else a new part.
// Among several candidates a present part comes before a retired one, then
// the lowest id. stored: this server's parts of the covered types (present
// and retired) and the parts of other servers found for serials_elsewhere,
// in any order.
SyncPlan plan_sync(int64_t server_id, const std::vector<ReportedPart>& reported,
                   const std::vector<PartRecord>& stored);

// The type and serial of each reported part that step 2 may take from
// another server: of a movable type, with a trustworthy serial, and not
// matched by step 1 among own (this server's stored parts).
std::vector<std::pair<int64_t, std::string_view>> serials_elsewhere(
    int64_t server_id, const std::vector<ReportedPart>& reported,
    const std::vector<PartRecord>& own);
