/*
 * Builds the detail text of changes and inserts the change rows. A detail is a flat run of key,
 * old value and new value, joined by kFieldSep; part_changes and whole_part make it from a part's
 * serial and encoded fields. The inserts go through record, on the request's own transaction, so
 * that a change is kept or dropped with the write it describes.
 */
#include "server/history.h"

#include <vector>

namespace {

constexpr std::string_view kSerialKey = "serial";

// A part's keys and values in ascending key order, its serial among them
// when it has one.
std::vector<FieldPair> keys_of(std::string_view serial, std::string_view fields) {
  std::vector<FieldPair> pairs;
  decode_fields(fields, pairs);
  if (!serial.empty()) {
    // Put in its place, not at the end: part_changes needs both lists in key order.
    auto at = field_position(pairs, kSerialKey);
    pairs.emplace(at, kSerialKey, serial);
  }
  return pairs;
}

}  // namespace

void append_change(std::string& detail, std::string_view key, std::string_view from,
                   std::string_view to) {
  // Only between changes; an empty value still gets its separators, so each change is three items.
  if (!detail.empty()) detail += kFieldSep;
  detail += key;
  detail += kFieldSep;
  detail += from;
  detail += kFieldSep;
  detail += to;
}

std::string part_changes(std::string_view old_serial, std::string_view old_fields,
                         std::string_view new_serial, std::string_view new_fields) {
  if (old_serial == new_serial && old_fields == new_fields) return {};
  const std::vector<FieldPair> before = keys_of(old_serial, old_fields);
  const std::vector<FieldPair> after = keys_of(new_serial, new_fields);
  std::string detail;
  auto b = before.begin();
  auto a = after.begin();
  // Merges the two sorted lists. From a=1, c=3 to a=2, b=5 it writes a with 1 and 2, then b with
  // an empty old value and 5, then c with 3 and an empty new value.
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      append_change(detail, b->first, b->second, {});
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      append_change(detail, a->first, {}, a->second);
      ++a;
    } else {
      if (a->second != b->second) append_change(detail, a->first, b->second, a->second);
      ++a;
      ++b;
    }
  }
  return detail;
}

std::string whole_part(std::string_view serial, std::string_view fields, bool added) {
  std::string detail;
  for (const FieldPair& p : keys_of(serial, fields))
    append_change(detail, p.first, added ? std::string_view() : p.second,
                  added ? p.second : std::string_view());
  return detail;
}

void History::part(std::string_view kind, const PartRecord& part, std::string_view detail,
                   int64_t from_server) {
  ChangeRow c;
  c.server_id = part.server_id;
  c.part_id = part.id;
  c.from_server = from_server;
  c.type = part.type_name;
  c.kind = kind;
  c.detail = detail;
  record(c);
}

void History::server(std::string_view kind, int64_t server_id, std::string_view detail) {
  ChangeRow c;
  c.server_id = server_id;
  c.kind = kind;
  c.detail = detail;
  record(c);
}

void History::part_type(std::string_view kind, std::string_view name, std::string_view detail) {
  ChangeRow c;
  c.kind = kind;
  c.type = name;
  c.detail = detail;
  record(c);
}

void History::record(ChangeRow& change) {
  // Taken from the context, not the clock, so that the changes of one request share one time.
  change.time = context_.now;
  change.verb = context_.verb;
  change.peer = context_.peer;
  tx_.insert_change(change);
}
