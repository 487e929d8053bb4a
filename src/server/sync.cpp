#include "server/sync.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <tuple>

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

// Stored parts by type and a value (serial, natural key or fields), in id
// order within each: one sorted array, found by binary search.
class Index {
 public:
  struct Entry {
    int64_t type_id;
    std::string_view value;
    int64_t id;
    size_t index;  // into stored
  };
  void add(int64_t type_id, std::string_view value, int64_t id, size_t index) {
    entries_.push_back({type_id, value, id, index});
  }
  void sort() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.type_id, a.value, a.id) < std::tie(b.type_id, b.value, b.id);
    });
  }
  // The entries of type_id and value, ascending id.
  std::pair<const Entry*, const Entry*> find(int64_t type_id, std::string_view value) const {
    auto r = std::equal_range(entries_.data(), entries_.data() + entries_.size(),
                              Entry{type_id, value, 0, 0}, [](const Entry& a, const Entry& b) {
                                return std::tie(a.type_id, a.value) < std::tie(b.type_id, b.value);
                              });
    return {r.first, r.second};
  }

 private:
  std::vector<Entry> entries_;
};

// The stored parts by type and serial (every server), and this server's by
// type and natural key and, for those without a natural key, by fields.
class Matcher {
 public:
  Matcher(int64_t server_id, const std::vector<PartRecord>& stored)
      : server_(server_id), stored_(stored), claimed_(stored.size(), false) {
    for (size_t i = 0; i < stored.size(); ++i) {
      const PartRecord& p = stored[i];
      by_serial_.add(p.type_id, p.serial, p.id, i);
      if (p.server_id != server_id) continue;
      by_key_.add(p.type_id, p.natural_key, p.id, i);
      if (p.natural_key.empty()) by_fields_.add(p.type_id, p.fields, p.id, i);
    }
    by_serial_.sort();
    by_key_.sort();
    by_fields_.sort();
  }

  // Steps 1 and 2: the part with this serial on this server (mine) or on
  // another one; -1 when none is left.
  int64_t by_serial(const ReportedPart& r, bool mine) {
    return claim_first(by_serial_.find(r.type_id, r.serial), [&](const PartRecord& p) {
      return (p.server_id == server_) == mine;
    });
  }

  // Step 3: the upsert's plan among this server's present parts, then its
  // retired ones.
  int64_t by_plan(const ReportedPart& r) {
    const UpsertPlan plan = upsert_plan(r.type, r.serial, r.key, r.fields);
    for (const bool retired : {false, true}) {
      for (const Lookup& lookup : plan) {
        const auto [first, last] = lookup.kind == Lookup::kSerial  ? by_serial_.find(r.type_id, r.serial)
                                   : lookup.kind == Lookup::kNeither ? by_fields_.find(r.type_id, r.fields)
                                                                   : by_key_.find(r.type_id, lookup.key);
        for (const Index::Entry* e = first; e != last; ++e) {
          const PartRecord& p = stored_[e->index];
          if (claimed_[e->index] || p.server_id != server_ || (p.retired != 0) != retired ||
              !passes(lookup, p))
            continue;
          claimed_[e->index] = true;
          return static_cast<int64_t>(e->index);
        }
      }
    }
    return -1;
  }

  bool claimed(size_t i) const { return claimed_[i]; }

 private:
  // The first unclaimed present part of the entries that ok accepts, else
  // the first retired one; claimed.
  template <typename Accept>
  int64_t claim_first(std::pair<const Index::Entry*, const Index::Entry*> range, Accept ok) {
    for (const bool retired : {false, true}) {
      for (const Index::Entry* e = range.first; e != range.second; ++e) {
        const size_t i = e->index;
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
  if (serial.empty()) return true;  // white space alone names nothing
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
  // The reported parts by type and serial: a run of two or more is shared.
  std::vector<size_t> order(reported.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [&](size_t i) { return std::tie(reported[i].type_id, reported[i].serial); };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<bool> out(reported.size(), false);
  for (size_t at = 0; at < order.size();) {
    size_t end = at + 1;
    while (end < order.size() && key(order[end]) == key(order[at])) ++end;
    const ReportedPart& r = reported[order[at]];
    if (end == at + 1) out[order[at]] = is_given(r.serial) && !is_placeholder_serial(r.serial);
    at = end;
  }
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
  // A trustworthy serial is one part's alone in the request, so step 1
  // finds it whenever this server has a part of its type with it.
  std::vector<std::pair<int64_t, std::string_view>> mine;
  mine.reserve(own.size());
  for (const PartRecord& p : own)
    if (p.server_id == server_id) mine.emplace_back(p.type_id, p.serial);
  std::sort(mine.begin(), mine.end());
  const std::vector<bool> trusted = trustworthy_serials(reported);
  std::vector<std::pair<int64_t, std::string_view>> out;
  for (size_t i = 0; i < reported.size(); ++i) {
    const ReportedPart& r = reported[i];
    const std::pair<int64_t, std::string_view> serial{r.type_id, r.serial};
    if (trusted[i] && is_movable_type(r.type) &&
        !std::binary_search(mine.begin(), mine.end(), serial))
      out.push_back(serial);
  }
  return out;
}
