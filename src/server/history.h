// The history of the inventory: every write that changes something records
// it in the same transaction, one change per event, with the time, the
// verb and the peer's address. Private to the server module.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"

// The events.
constexpr std::string_view kAdded = "added";
constexpr std::string_view kChanged = "changed";
constexpr std::string_view kMoved = "moved";
constexpr std::string_view kRetired = "retired";
constexpr std::string_view kRevived = "revived";
constexpr std::string_view kRemoved = "removed";

// One key's change appended to a detail: key, old value, new value.
void append_change(std::string& detail, std::string_view key, std::string_view from,
                   std::string_view to);

// The keys of a part (its serial, when it has one, among its fields) whose
// values differ between two states of it: old and new serial, old and new
// encoded fields. A key that only one state has counts with an empty value
// in the other.
std::string part_changes(std::string_view old_serial, std::string_view old_fields,
                         std::string_view new_serial, std::string_view new_fields);

// Every key of a part, as added (empty old values) or as removed (empty new
// ones).
std::string whole_part(std::string_view serial, std::string_view fields, bool added);

// Every column of a server or part type, by name, as added (empty old
// values) or as removed (empty new ones).
template <size_t N>
std::string whole_row(const std::array<std::string_view, N>& names,
                      const std::array<std::string_view, N>& values, bool added) {
  std::string detail;
  for (size_t i = 0; i < N; ++i)
    append_change(detail, names[i], added ? std::string_view() : values[i],
                  added ? values[i] : std::string_view());
  return detail;
}

// Where and when a request runs, for its changes.
struct RequestContext {
  int64_t now = 0;        // seconds since 1970 UTC
  std::string_view verb;  // the request's
  std::string_view peer;  // the client's address
};

// Records the changes of one request.
class History {
 public:
  History(Tx& tx, const RequestContext& context) : tx_(tx), context_(context) {}

  void part(std::string_view kind, const PartRecord& part, std::string_view detail = {},
            int64_t from_server = 0);
  void server(std::string_view kind, int64_t server_id, std::string_view detail);
  // name: the part type's (after a rename, the new one), in the change's
  // type column, so that each event says which type it is of.
  void part_type(std::string_view kind, std::string_view name, std::string_view detail);

 private:
  void record(ChangeRow& change);
  Tx& tx_;
  const RequestContext& context_;
};
