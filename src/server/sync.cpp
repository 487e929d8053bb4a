#include "server/sync.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "server/verbs.h"

namespace {

// Filler serials of firmware tables and tools, in lower case.
constexpr std::string_view kFillerSerials[] = {
    "not specified", "not available", "unknown",      "none",
    "n/a",           "to be filled by o.e.m.",        "default string",
    "sernum",        "serial number", "system serial number",
    "0123456789",    "123456789",
};

// The types whose parts stay in their machine: a gpu's serial is its PCI
// address, a nic is known by its name, slots and sockets are the board's.
constexpr std::string_view kFixedTypes[] = {"gpu", "nic", "memory_slot", "cpu_slot"};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Whether a stored part passes one lookup of the upsert's plan, as the
// backends' lookups decide it.
bool passes(const Lookup& lookup, const PartRecord& p) {
  switch (lookup.kind) {
    case Lookup::kKeyAndSerial: return p.natural_key == lookup.key && p.serial == lookup.serial;
    case Lookup::kKeyNoSerial: return p.natural_key == lookup.key && !is_given(p.serial);
    case Lookup::kSerial: return p.serial == lookup.serial;
    case Lookup::kKey: return p.natural_key == lookup.key;
    case Lookup::kNeither:
      return p.natural_key.empty() && !is_given(p.serial) && p.fields == lookup.fields;
  }
  return false;
}

using Bucket = std::vector<size_t>;  // indexes into stored, ascending id
using Index = std::map<std::pair<int64_t, std::string_view>, Bucket>;

// The stored parts by type and serial (every server), and this server's by
// type and natural key and, for those with neither key nor serial, by
// fields.
class Matcher {
 public:
  Matcher(int64_t server_id, const std::vector<PartRecord>& stored)
      : server_(server_id), stored_(stored), claimed_(stored.size(), false) {
    std::vector<size_t> order(stored.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return stored[a].id < stored[b].id; });
    for (size_t i : order) {
      const PartRecord& p = stored[i];
      by_serial_[{p.type_id, p.serial}].push_back(i);
      if (p.server_id != server_id) continue;
      by_key_[{p.type_id, p.natural_key}].push_back(i);
      if (p.natural_key.empty()) by_fields_[{p.type_id, p.fields}].push_back(i);
    }
  }

  // Steps 1 and 2: the part with this serial on this server (mine) or on
  // another one; -1 when none is left.
  int64_t by_serial(const ReportedPart& r, bool mine) {
    return claim_first(find(by_serial_, r.type_id, r.serial), [&](const PartRecord& p) {
      return (p.server_id == server_) == mine;
    });
  }

  // Step 3: the upsert's plan among this server's present parts, then its
  // retired ones.
  int64_t by_plan(const ReportedPart& r) {
    const UpsertPlan plan = upsert_plan(r.type, r.serial, r.key, r.fields);
    for (const bool retired : {false, true}) {
      for (const Lookup& lookup : plan) {
        const Bucket* bucket = lookup.kind == Lookup::kSerial  ? find(by_serial_, r.type_id, r.serial)
                               : lookup.kind == Lookup::kNeither ? find(by_fields_, r.type_id, r.fields)
                                                               : find(by_key_, r.type_id, lookup.key);
        if (bucket == nullptr) continue;
        for (size_t i : *bucket) {
          const PartRecord& p = stored_[i];
          if (claimed_[i] || p.server_id != server_ || (p.retired != 0) != retired ||
              !passes(lookup, p))
            continue;
          claimed_[i] = true;
          return static_cast<int64_t>(i);
        }
      }
    }
    return -1;
  }

  bool claimed(size_t i) const { return claimed_[i]; }

 private:
  static const Bucket* find(const Index& index, int64_t type_id, std::string_view value) {
    auto it = index.find({type_id, value});
    return it == index.end() ? nullptr : &it->second;
  }

  // The first unclaimed present part of bucket that ok accepts, else the
  // first retired one; claimed.
  template <typename Accept>
  int64_t claim_first(const Bucket* bucket, Accept ok) {
    if (bucket == nullptr) return -1;
    for (const bool retired : {false, true}) {
      for (size_t i : *bucket) {
        if (claimed_[i] || (stored_[i].retired != 0) != retired || !ok(stored_[i])) continue;
        claimed_[i] = true;
        return static_cast<int64_t>(i);
      }
    }
    return -1;
  }

  int64_t server_;
  const std::vector<PartRecord>& stored_;
  std::vector<bool> claimed_;
  Index by_serial_, by_key_, by_fields_;
};

}  // namespace

bool is_placeholder_serial(std::string_view serial) {
  while (!serial.empty() && is_blank(serial.front())) serial.remove_prefix(1);
  while (!serial.empty() && is_blank(serial.back())) serial.remove_suffix(1);
  std::string text;
  for (char c : serial) text += lower(c);
  if (std::find(std::begin(kFillerSerials), std::end(kFillerSerials), text) !=
      std::end(kFillerSerials))
    return true;
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_punct)) return true;
  std::string_view digits = text;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  for (char only : {'0', 'f'})
    if (std::all_of(digits.begin(), digits.end(), [only](char c) { return c == only; }))
      return !text.empty();
  return false;
}

bool is_movable_type(std::string_view type) {
  return std::find(std::begin(kFixedTypes), std::end(kFixedTypes), type) == std::end(kFixedTypes);
}

std::vector<bool> trustworthy_serials(const std::vector<ReportedPart>& reported) {
  std::map<std::pair<int64_t, std::string_view>, size_t> uses;
  for (const ReportedPart& r : reported) ++uses[{r.type_id, r.serial}];
  std::vector<bool> out;
  out.reserve(reported.size());
  for (const ReportedPart& r : reported)
    out.push_back(is_given(r.serial) && !is_placeholder_serial(r.serial) &&
                  uses[{r.type_id, r.serial}] == 1);
  return out;
}

SyncPlan plan_sync(int64_t server_id, const std::vector<ReportedPart>& reported,
                   const std::vector<PartRecord>& stored) {
  const std::vector<bool> trusted = trustworthy_serials(reported);
  Matcher m(server_id, stored);
  SyncPlan plan;
  plan.match.reserve(reported.size());
  for (size_t i = 0; i < reported.size(); ++i) {
    const ReportedPart& r = reported[i];
    int64_t at = -1;
    if (trusted[i]) {
      at = m.by_serial(r, true);
      if (at < 0 && is_movable_type(r.type)) at = m.by_serial(r, false);
    }
    if (at < 0) at = m.by_plan(r);
    plan.match.push_back(at);
  }
  for (size_t i = 0; i < stored.size(); ++i)
    if (!m.claimed(i) && stored[i].server_id == server_id && stored[i].retired == 0)
      plan.retire.push_back(i);
  return plan;
}

std::vector<std::pair<int64_t, std::string_view>> serials_elsewhere(
    int64_t server_id, const std::vector<ReportedPart>& reported,
    const std::vector<PartRecord>& own) {
  const std::vector<bool> trusted = trustworthy_serials(reported);
  Matcher m(server_id, own);
  std::vector<std::pair<int64_t, std::string_view>> out;
  for (size_t i = 0; i < reported.size(); ++i) {
    const ReportedPart& r = reported[i];
    if (trusted[i] && m.by_serial(r, true) < 0 && is_movable_type(r.type))
      out.emplace_back(r.type_id, r.serial);
  }
  return out;
}
