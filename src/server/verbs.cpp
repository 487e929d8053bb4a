/*
 * Turns one request line into a reply by way of a transaction on the store. prepare splits the
 * line, looks the verb up in kVerbs and checks field counts, ids and key/value pairs without
 * touching the store. execute relies on those checks when it indexes the fields, so it may run
 * only on a command that prepare accepted. It checks the rights of an agent, reads and writes
 * through Tx, records each change in a History on the same transaction and appends rows to the
 * reply. A refusal replaces the whole reply with an ERR one and returns false. RequestJob ties
 * this to the clock: one time is taken per run and shared by the rows and the history.
 */
#include "server/verbs.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "server/history.h"
#include "server/protocol.h"
#include "server/sync.h"
#include "server/roles.h"

namespace {

// What the field after the verb names, for the ids it holds.
enum class IdOf { kNone, kServer, kPartType, kPart };

// The grammar of one verb, checked by prepare before any code of the verb runs. id_field counts
// from the field after the verb, so the id is at fields[1 + id_field]: for ADD_PART, id_field 1
// means fields[2].
struct VerbRule {
  std::string_view name;
  Verb verb;
  size_t min_fields;  // after the verb
  size_t max_fields;  // kPairs: then key/value pairs
  IdOf id_of;
  size_t id_field;    // index of the id among the fields after the verb
  bool writes;
  std::string_view usage;
};

// As max_fields it means no upper limit. That the rest comes in pairs is checked later, by
// collect_pairs or prepare_sync.
constexpr size_t kPairs = static_cast<size_t>(-1);

// The rows stand in the order of the Verb enum, since rule_of uses the enum value as index.
// LIST_CHANGES takes a server id but has kNone: 0 is allowed there and means every server, so
// prepare_list_changes parses it itself.
constexpr VerbRule kVerbs[] = {
    {"ADD_SERVER", Verb::kAddServer, 4, 4, IdOf::kNone, 0, true,
     "ADD_SERVER name hostname location description"},
    {"LIST_SERVERS", Verb::kListServers, 0, 0, IdOf::kNone, 0, false, "LIST_SERVERS"},
    {"EDIT_SERVER", Verb::kEditServer, 3, 3, IdOf::kServer, 0, true, "EDIT_SERVER id field value"},
    {"REMOVE_SERVER", Verb::kRemoveServer, 1, 1, IdOf::kServer, 0, true, "REMOVE_SERVER id"},
    {"ADD_PART_TYPE", Verb::kAddPartType, 2, 2, IdOf::kNone, 0, true,
     "ADD_PART_TYPE name description"},
    {"LIST_PART_TYPES", Verb::kListPartTypes, 0, 0, IdOf::kNone, 0, false, "LIST_PART_TYPES"},
    {"EDIT_PART_TYPE", Verb::kEditPartType, 3, 3, IdOf::kPartType, 0, true,
     "EDIT_PART_TYPE id field value"},
    {"REMOVE_PART_TYPE", Verb::kRemovePartType, 1, 1, IdOf::kPartType, 0, true,
     "REMOVE_PART_TYPE id"},
    {"ADD_PART", Verb::kAddPart, 2, kPairs, IdOf::kServer, 1, true,
     "ADD_PART type server_id [key value]..."},
    {"UPSERT_PART", Verb::kUpsertPart, 2, kPairs, IdOf::kServer, 1, true,
     "UPSERT_PART type server_id [key value]..."},
    {"EDIT_PART", Verb::kEditPart, 1, kPairs, IdOf::kPart, 0, true,
     "EDIT_PART part_id [key value]..."},
    {"REMOVE_PART", Verb::kRemovePart, 1, 1, IdOf::kPart, 0, true, "REMOVE_PART part_id"},
    {"LIST_PARTS", Verb::kListParts, 1, 2, IdOf::kServer, 0, false, "LIST_PARTS server_id [type]"},
    {"GET_PART", Verb::kGetPart, 1, 1, IdOf::kPart, 0, false, "GET_PART part_id"},
    {"SYNC_MACHINE", Verb::kSyncMachine, 3, kPairs, IdOf::kServer, 0, true,
     "SYNC_MACHINE server_id types count [type pair_count [key value]...]..."},
    {"LIST_CHANGES", Verb::kListChanges, 3, 3, IdOf::kNone, 0, false,
     "LIST_CHANGES server_id since limit"},
};

// The position of a name here becomes cmd.column, which is cast to ServerColumn and also indexes
// kServerColumnNames. All three must keep the same order, or an edit would change or record
// another column.
constexpr std::string_view kServerColumns[] = {"name", "hostname", "location", "description"};
constexpr std::string_view kPartTypeColumns[] = {"name", "description"};

// Serial travels among the key/value pairs of a request but is stored in a column of its own. So
// it is taken out before fields are encoded, and looked up apart.
constexpr std::string_view kSerial = "serial";

// Compares names exactly, with case. The result points into the static table, or is null for an
// unknown verb.
const VerbRule* find_verb(std::string_view name) {
  for (const VerbRule& v : kVerbs)
    if (v.name == name) return &v;
  return nullptr;
}

// True when row i holds the verb whose enum value is i, for every row. Evaluated at compile time,
// so a row in the wrong place stops the build.
constexpr bool verbs_in_enum_order() {
  for (size_t i = 0; i < std::size(kVerbs); ++i)
    if (static_cast<size_t>(kVerbs[i].verb) != i) return false;
  return true;
}
static_assert(verbs_in_enum_order(), "kVerbs is indexed by Verb");

// The order check alone would pass a table whose last rows are left out; comparing the sizes
// catches that.
static_assert(std::size(kVerbs) == kVerbCount);

const VerbRule& rule_of(Verb verb) { return kVerbs[static_cast<size_t>(verb)]; }

// The default stands for kPart. prepare does not ask for the label of kNone, as it parses no id
// for such verbs.
std::string_view id_label(IdOf of) {
  switch (of) {
    case IdOf::kServer: return "server id";
    case IdOf::kPartType: return "part type id";
    default: return "part id";
  }
}

// The index of a column name, or -1 when it is not one. The array is taken by reference so that
// its length is known from its type.
template <size_t N>
int column_of(const std::string_view (&columns)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

// Lists the allowed names from the same table that column_of searched, so the two cannot disagree.
// For a part type: unknown field 'x' (allowed: name, description).
template <size_t N>
std::string unknown_field(std::string_view name, const std::string_view (&columns)[N]) {
  std::string msg = "unknown field '" + shown(name) + "' (allowed: ";
  for (size_t i = 0; i < N; ++i) {
    if (i) msg += ", ";
    msg += columns[i];
  }
  return msg + ")";
}

// Key/value fields [first, last) to ascending keys, the last value of a
// repeated key kept.
bool collect_pairs(const std::vector<std::string_view>& fields, size_t first, size_t last,
                   std::vector<FieldPair>& pairs, std::string& error) {
  pairs.clear();
  // Comes before the loop, which reads fields[i + 1] for each key. An odd count also means at
  // least one field, so fields[last - 1] exists.
  if ((last - first) % 2 != 0) {
    error = "odd number of key/value fields (key '" + shown(fields[last - 1]) + "' has no value)";
    return false;
  }
  pairs.reserve((last - first) / 2);
  for (size_t i = first; i < last; i += 2) {
    if (fields[i].empty()) {
      error = "empty key (with value '" + shown(fields[i + 1]) + "')";
      return false;
    }
    pairs.emplace_back(fields[i], fields[i + 1]);
  }
  // Compares keys only. With the stable sort, equal keys thus stay in request order, which the
  // step that keeps the last of them depends on.
  auto by_key = [](const FieldPair& a, const FieldPair& b) { return a.first < b.first; };
  // rosterctl sends keys in ascending order: then there is nothing to sort.
  if (!std::is_sorted(pairs.begin(), pairs.end(), by_key))
    std::stable_sort(pairs.begin(), pairs.end(), by_key);
  // Of a run of equal keys keep the last, which came last in the request.
  auto out = pairs.begin();
  // Packs the kept pairs to the front in place; out never runs ahead of it. For example a=1 b=2
  // a=3 sorts to a=1 a=3 b=2; a=1 is skipped because the next key is the same, which leaves a=3
  // b=2.
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (std::next(it) != pairs.end() && std::next(it)->first == it->first) continue;
    *out++ = *it;
  }
  pairs.erase(out, pairs.end());
  return true;
}

// The natural key column of a part: its value when given, else "".
std::string_view natural_key_of(std::string_view type_name, const std::vector<FieldPair>& pairs) {
  // Which field is the natural key depends on the type's name alone. A type without one, a key
  // that is absent and a value that is_given refuses all end as "", so callers have one case for
  // no key. The result is a view, so callers that store it make a string of it.
  std::string_view field = natural_key_field(type_name);
  if (field.empty()) return {};
  std::string_view v = find_field(pairs, field).value_or(std::string_view());
  return is_given(v) ? v : std::string_view();
}

// The request's pairs without serial, which has its own column.
std::vector<FieldPair> without_serial(const std::vector<FieldPair>& pairs) {
  // Dropping an entry leaves the others in order, so the result is still ascending, as merged
  // needs.
  std::vector<FieldPair> out;
  out.reserve(pairs.size());
  for (const FieldPair& p : pairs)
    if (p.first != kSerial) out.push_back(p);
  return out;
}

// Stored fields with the given ones set (both ascending, given win).
std::vector<FieldPair> merged(const std::vector<FieldPair>& stored,
                              const std::vector<FieldPair>& given) {
  // Walks both lists once, which works only because both are ascending with no repeated key.
  // Stored a=1 c=3 with given b=2 c=4 becomes a=1 b=2 c=4. A stored key that is not given stays,
  // so a request cannot drop a key this way; it can only set it to an empty value.
  std::vector<FieldPair> out;
  out.reserve(stored.size() + given.size());
  auto s = stored.begin();
  auto g = given.begin();
  while (s != stored.end() || g != given.end()) {
    if (g == given.end() || (s != stored.end() && s->first < g->first)) {
      out.push_back(*s++);
    } else {
      // The stored pair with the same key is stepped over first, or the key would appear twice.
      if (s != stored.end() && s->first == g->first) ++s;
      out.push_back(*g++);
    }
  }
  return out;
}

// begin_ok and end_ok frame the rows of a successful reply. Both append, so rows go between the
// two calls.
void begin_ok(std::string& out) { out += kOkLine; }
void end_ok(std::string& out) { out += kEndLine; }

// The reply of a change that answers no rows.
bool done(std::string& out) {
  begin_ok(out);
  end_ok(out);
  return true;
}

// Assigns rather than appends, so an OK line or rows already in out are dropped. It returns false
// so that a caller can refuse with a single return statement.
bool fail(std::string& out, const std::string& message) {
  out = err_reply(message);
  return false;
}

bool no_such_server(std::string& out, int64_t id) {
  return fail(out, "no such server: " + std::to_string(id));
}
bool no_such_part_type(std::string& out, int64_t id) {
  return fail(out, "no such part type: " + std::to_string(id));
}
bool no_such_part_type(std::string& out, std::string_view name) {
  return fail(out, "no such part type: " + shown(name));
}
bool no_such_part(std::string& out, int64_t id) {
  return fail(out, "no such part: " + std::to_string(id));
}
bool server_name_taken(std::string& out, std::string_view name) {
  return fail(out, "a server named '" + shown(name) + "' already exists");
}
bool part_type_name_taken(std::string& out, std::string_view name) {
  return fail(out, "a part type named '" + shown(name) + "' already exists");
}

// A write by an agent is checked here, inside its transaction, after the
// server it changes is held for write: its hostname cannot change before
// the commit. False with the ERR reply set when the caller may not.
bool permitted(const Command& cmd, const Target& target, std::string& out) {
  // refusal answers with the reason, and an empty reason means the caller may go on.
  std::string why = refusal(cmd.caller, cmd.verb, target);
  if (why.empty()) return true;
  return fail(out, why);
}

bool agent(const Command& cmd) { return cmd.caller.role == Role::kAgent; }

// The part verbs of an agent: the server's hostname decides.
bool permitted_on_server(const Command& cmd, Tx& tx, int64_t part_id, int64_t server_id,
                         std::string& out) {
  // Other callers are let through without the read of the server row. The hostname is copied to a
  // local string because the row is only at hand inside the callback, while Target needs it
  // afterwards.
  if (!agent(cmd)) return true;
  std::string hostname;
  tx.get_server(server_id, [&hostname](const ServerRow& row) { hostname = row.hostname; });
  return permitted(
      cmd, {.id = part_id, .server_id = server_id, .hostname = hostname, .hostname_taken = false}, out);
}

// Sets the given pairs on a stored part (serial to its column) and
// recomputes its natural key, with the new updated time. Returns whether
// serial or natural key changed (see Tx::update_part).
bool merge_into(PartRecord& part, const std::vector<FieldPair>& pairs, int64_t now) {
  // Decodes what is stored, lays the given pairs over it and takes the natural key from the
  // result. A request that does not mention the natural key field therefore keeps the stored key.
  std::vector<FieldPair> stored;
  decode_fields(part.fields, stored);
  std::vector<FieldPair> fields = merged(stored, without_serial(pairs));
  // Absent and empty differ here: without a serial among the pairs the stored one stays, while a
  // serial given as "" replaces it with "".
  const std::optional<std::string_view> given = find_field(pairs, kSerial);
  std::string serial = given ? std::string(*given) : part.serial;
  std::string key(natural_key_of(part.type_name, fields));
  // Must be worked out before the assignments below, which overwrite the old serial and natural
  // key.
  const bool placed = serial != part.serial || key != part.natural_key;
  part.fields = encode_fields(fields);
  part.serial = std::move(serial);
  part.natural_key = std::move(key);
  part.updated = now;
  return placed;
}

// merge_into and the write, and its change in the history when a value
// changed.
void apply_update(Tx& tx, History& history, PartRecord& part, const std::vector<FieldPair>& pairs,
                  int64_t now) {
  // Copies taken first, since merge_into overwrites the part. The row is written even when no
  // value differs, because the updated time moves; the history gets an entry only when
  // part_changes finds something to tell.
  const std::string old_serial = part.serial, old_fields = part.fields;
  tx.update_part(part, merge_into(part, pairs, now));
  const std::string detail = part_changes(old_serial, old_fields, part.serial, part.fields);
  if (!detail.empty()) history.part(kChanged, part, detail);
}

// A new part of a server, inserted and recorded.
void add_part(Tx& tx, History& history, PartRecord& part) {
  // The insert comes first because it gives the part its id: new_part leaves the id unset, and
  // add_or_upsert reads it once this returns.
  tx.insert_part(part);
  history.part(kAdded, part, whole_part(part.serial, part.fields, true));
}

// A new part from a request's pairs.
PartRecord new_part(int64_t server_id, int64_t type_id, std::string_view type,
                    const std::vector<FieldPair>& pairs, int64_t now) {
  // A serial that is not given is stored as "". type_name is set along with type_id because the
  // reply row shows the name. The id stays unset until the part is inserted.
  PartRecord part;
  std::vector<FieldPair> fields = without_serial(pairs);
  part.server_id = server_id;
  part.type_id = type_id;
  part.type_name = std::string(type);
  part.serial = std::string(find_field(pairs, kSerial).value_or(std::string_view()));
  part.natural_key = std::string(natural_key_of(type, fields));
  part.fields = encode_fields(fields);
  part.updated = now;
  return part;
}

// ADD_PART and UPSERT_PART: the part type and the server must exist.
// part_id: the part updated or added.
bool add_or_upsert(const Command& cmd, Tx& tx, History& history, int64_t now, std::string& out,
                   int64_t& part_id) {
  // Looks up type and server together. When both are missing, the reply names the type.
  const Tx::PartTarget target = tx.part_target(cmd.type, cmd.id);
  if (!target.type_id) return no_such_part_type(out, cmd.type);
  if (!target.server_exists) return no_such_server(out, cmd.id);
  if (!permitted_on_server(cmd, tx, 0, cmd.id, out)) return false;

  // Built for an upsert too: its serial, natural key and encoded fields are what upsert_plan
  // searches by. When a stored part is found this record is dropped, and the request's pairs are
  // merged into the found one, so that keys not given survive.
  PartRecord part = new_part(cmd.id, *target.type_id, cmd.type, cmd.pairs, now);
  if (cmd.verb == Verb::kUpsertPart) {
    PartRecord found;
    // The steps run from the strongest match to the weakest and the first hit ends the search. No
    // hit in any step falls through to the insert below.
    for (const Lookup& lookup : upsert_plan(cmd.type, part.serial, part.natural_key, part.fields)) {
      if (!tx.find_part(cmd.id, *target.type_id, lookup, found)) continue;
      // Needed before apply_update, since merge_into finds the natural key field by the type's
      // name.
      found.type_name = std::string(cmd.type);
      apply_update(tx, history, found, cmd.pairs, now);
      part_id = found.id;
      begin_ok(out);
      append_part_row(out, view_of(found));
      end_ok(out);
      return true;
    }
  }
  // ADD_PART comes straight here without a search, so adding the same part twice stores two parts.
  add_part(tx, history, part);
  part_id = part.id;
  begin_ok(out);
  append_part_row(out, view_of(part));
  end_ok(out);
  return true;
}

// The column names again, as std::array for whole_row. Their order must be that of kServerColumns,
// since cmd.column indexes both.
constexpr std::array<std::string_view, 4> kServerColumnNames = {"name", "hostname", "location",
                                                                "description"};
constexpr std::array<std::string_view, 2> kPartTypeColumnNames = {"name", "description"};

// A server's columns before a change to it, its row locked first; false
// when there is no such server.
bool server_before_change(Tx& tx, int64_t id, std::array<std::string, 4>& old) {
  // The order of the two calls matters: the lock is taken first, so the values read after it still
  // hold when the change is written. The columns are copied into strings because the row is only
  // at hand inside the callback.
  return tx.server_exists(id, true) && tx.get_server(id, [&old](const ServerRow& row) {
    old = {std::string(row.name), std::string(row.hostname), std::string(row.location),
           std::string(row.description)};
  });
}

bool edit_server(const Command& cmd, Tx& tx, History& history, std::string& out) {
  std::array<std::string, 4> old;
  if (!server_before_change(tx, cmd.id, old)) return no_such_server(out, cmd.id);
  const std::string& before = old[static_cast<size_t>(cmd.column)];
  // Setting a column to the value it has is answered with OK, but writes nothing and leaves no
  // entry in the history.
  if (before == cmd.value) return done(out);
  switch (tx.update_server(cmd.id, static_cast<ServerColumn>(cmd.column), cmd.value)) {
    case Change::kMissing: return no_such_server(out, cmd.id);
    case Change::kNameTaken: return server_name_taken(out, cmd.value);
    case Change::kDone: break;
  }
  std::string detail;
  append_change(detail, kServerColumnNames[static_cast<size_t>(cmd.column)], before, cmd.value);
  history.server(kChanged, cmd.id, detail);
  return done(out);
}

// A server goes with its parts; each part's removal is recorded, then the
// server's.
bool remove_server(const Command& cmd, Tx& tx, History& history, std::string& out) {
  std::array<std::string, 4> old;
  if (!server_before_change(tx, cmd.id, old)) return no_such_server(out, cmd.id);
  // Read before the delete, after which the parts could no longer be listed. The entries are
  // written only once the delete has succeeded.
  std::vector<PartRecord> parts;
  tx.server_parts(cmd.id, [&parts](PartRecord&& p) { parts.push_back(std::move(p)); });
  if (!tx.delete_server(cmd.id)) return no_such_server(out, cmd.id);
  for (const PartRecord& p : parts) history.part(kRemoved, p, whole_part(p.serial, p.fields, false));
  history.server(kRemoved, cmd.id,
                 whole_row(kServerColumnNames, {old[0], old[1], old[2], old[3]}, false));
  return done(out);
}

bool edit_part_type(const Command& cmd, Tx& tx, History& history, std::string& out) {
  std::optional<Tx::PartTypeRecord> old = tx.get_part_type(cmd.id);
  if (!old) return no_such_part_type(out, cmd.id);
  auto column = static_cast<PartTypeColumn>(cmd.column);
  // Refers into old, which holds the type as it was before the update, so it still gives the old
  // value for the history below.
  const std::string& before = column == PartTypeColumn::kName ? old->name : old->description;
  if (before == cmd.value) return done(out);
  switch (tx.update_part_type(cmd.id, column, cmd.value)) {
    case Change::kMissing: return no_such_part_type(out, cmd.id);
    case Change::kNameTaken: return part_type_name_taken(out, cmd.value);
    case Change::kDone: break;
  }
  // A new name can mean another natural key for every part of the type.
  if (column == PartTypeColumn::kName &&
      natural_key_field(old->name) != natural_key_field(cmd.value)) {
    // The new keys are gathered during the scan and written after it, so no update runs inside the
    // callback of parts_of_type. Each key is made a string because pairs is decoded anew for every
    // part.
    std::vector<std::pair<int64_t, std::string>> keys;
    std::vector<FieldPair> pairs;
    tx.parts_of_type(cmd.id, [&](int64_t id, std::string_view fields) {
      decode_fields(fields, pairs);
      keys.emplace_back(id, std::string(natural_key_of(cmd.value, pairs)));
    });
    for (const auto& [id, key] : keys) tx.set_natural_key(id, key);
  }
  std::string detail;
  append_change(detail, kPartTypeColumnNames[static_cast<size_t>(cmd.column)], before, cmd.value);
  // A renamed type is recorded under its new name; the old one is in the detail. A change of
  // description is recorded under the name the type already has.
  history.part_type(kChanged, column == PartTypeColumn::kName ? cmd.value : old->name, detail);
  return done(out);
}

bool remove_part_type(const Command& cmd, Tx& tx, History& history, std::string& out) {
  std::optional<Tx::PartTypeRecord> old = tx.get_part_type(cmd.id);
  if (!old) return no_such_part_type(out, cmd.id);
  // A type with parts is not removed, and the reply says how many stand in the way, as in "in use
  // by 1 part" or "in use by 3 parts".
  int64_t used = tx.count_parts_of_type(cmd.id);
  if (used > 0) {
    return fail(out, "part type '" + shown(old->name) + "' is in use by " + std::to_string(used) +
                         (used == 1 ? " part" : " parts"));
  }
  if (!tx.delete_part_type(cmd.id)) return no_such_part_type(out, cmd.id);
  history.part_type(kRemoved, old->name, whole_row(kPartTypeColumnNames, {old->name, old->description}, false));
  return done(out);
}

// How often a sync reads again because a part it may take lay on a server
// it had not locked yet.
constexpr int kSyncLockRounds = 16;

// Only kDone fills stored. sync_machine turns each of the other two into an ERR reply before it
// has written anything.
enum class SyncRead { kDone, kNoServer, kKeptMoving };

// The stored parts a sync matches against, in stored: the server's own of
// the covered types and those of other servers with a serial it may take.
// Locks the servers whose parts it will change (see Tx::lock_servers). A
// part found on a server not yet locked may move before the lock is taken:
// the reads repeat until every server holding a part to take is locked
// (kKeptMoving after kSyncLockRounds rounds). Without may_take no part of
// another server is looked at.

SyncRead read_for_sync(Tx& tx, int64_t server_id, const std::vector<int64_t>& covered,
                       const std::vector<ReportedPart>& reported, bool may_take,
                       std::vector<PartRecord>& stored) {
  // Grows from round to round and is never cut back, so each round locks every server seen so far,
  // even one whose part has since moved away.
  std::vector<int64_t> others;
  std::vector<PartRecord> mine;
  for (int round = 0; round < kSyncLockRounds; ++round) {
    const Tx::ServerLocks locks = tx.lock_servers(server_id, others);
    if (!locks.exists) return SyncRead::kNoServer;
    // The own parts are read once and kept for later rounds. Only when lock_servers reports the
    // locks as retaken are they read again, since what was read under the earlier locks may no
    // longer hold.
    if (round == 0 || locks.retaken) {
      mine.clear();
      tx.server_parts(server_id, [&](PartRecord&& p) {
        if (std::find(covered.begin(), covered.end(), p.type_id) != covered.end())
          mine.push_back(std::move(p));
      });
    }
    // Starts empty in every round: what was found while a server was still unlocked is thrown away
    // and read again under the lock.
    std::vector<PartRecord> elsewhere;
    bool unlocked = false;
    // Only serials that matched none of the server's own parts are looked for elsewhere. For an
    // agent the list is empty, so the first round already ends the search.
    const auto wanted = may_take ? serials_elsewhere(server_id, reported, mine)
                                 : std::vector<std::pair<int64_t, std::string_view>>();
    for (const auto& [type_id, serial] : wanted) {
      tx.parts_with_serial(type_id, serial, [&](PartRecord&& p) {
        // The server's own parts are in mine already; adding them here would put the same part
        // into stored twice.
        if (p.server_id == server_id) return;
        // Say a wanted serial is found on server 7 in round 0. Server 7 joins others and the round
        // is given up; round 1 locks it as well and reads again. If the serial now turns up only
        // on servers in others, the read is done.
        if (std::find(others.begin(), others.end(), p.server_id) == others.end()) {
          others.push_back(p.server_id);
          unlocked = true;
        }
        elsewhere.push_back(std::move(p));
      });
    }
    if (unlocked) continue;
    // mine is moved away only on this last path, because a round that repeats may still need it.
    stored = std::move(mine);
    stored.insert(stored.end(), std::make_move_iterator(elsewhere.begin()),
                  std::make_move_iterator(elsewhere.end()));
    return SyncRead::kDone;
  }
  return SyncRead::kKeptMoving;
}

// Whether pairs would leave a stored part as it is: its serial, when they
// give one, and every key they give already stored with that value. stored
// is scratch room for its decoded fields.
bool leaves_unchanged(const PartRecord& part, const std::vector<FieldPair>& pairs,
                      std::vector<FieldPair>& stored) {
  // Keys the request leaves out do not count: a part stored with a=1 b=2 is unchanged by a=1
  // alone. That agrees with merged, which would keep b=2.
  decode_fields(part.fields, stored);
  // Both lists are ascending, so s only moves forward and one pass is enough. Serial is skipped in
  // the walk because it is not among the stored fields.
  auto s = stored.begin();
  for (const FieldPair& p : pairs) {
    if (p.first == kSerial) {
      if (p.second != part.serial) return false;
      continue;
    }
    while (s != stored.end() && s->first < p.first) ++s;
    if (s == stored.end() || s->first != p.first || s->second != p.second) return false;
  }
  return true;
}

// SYNC_MACHINE: the whole machine's parts of the covered types, matched,
// written and recorded; the stored parts of those types that no reported
// part is are retired. An agent syncs its own server, and takes no part
// from another one (that would change the other server's parts): a part
// it reports that lies elsewhere is a new part of its own.
bool sync_machine(const Command& cmd, Tx& tx, History& history, int64_t now, std::string& out) {
  // Types are read before any server is locked, as by every writer.
  std::vector<int64_t> covered;
  for (std::string_view name : cmd.covered) {
    std::optional<int64_t> id = tx.part_type_id(name);
    if (!id) return no_such_part_type(out, name);
    covered.push_back(*id);
  }
  // reported holds views of these strings, so they must not move. The reserve below prevents that:
  // a vector that grows moves its strings, and the text of a short one lies inside the string
  // itself.
  std::vector<std::string> encoded;  // each part's fields without serial
  encoded.reserve(cmd.parts.size());
  std::vector<ReportedPart> reported;
  reported.reserve(cmd.parts.size());
  for (const SyncPart& p : cmd.parts) {
    const std::vector<FieldPair> fields = without_serial(p.pairs);
    encoded.push_back(encode_fields(fields));
    // covered has the ids in the order of cmd.covered, so the position of the name gives the id.
    // The find always succeeds, because prepare_sync refuses a part whose type is not covered.
    const size_t type_index = static_cast<size_t>(
        std::find(cmd.covered.begin(), cmd.covered.end(), p.type) - cmd.covered.begin());
    reported.push_back({covered[type_index], p.type,
                        find_field(p.pairs, kSerial).value_or(std::string_view()),
                        natural_key_of(p.type, fields), encoded.back()});
  }
  std::vector<PartRecord> stored;
  switch (read_for_sync(tx, cmd.id, covered, reported, !agent(cmd), stored)) {
    case SyncRead::kNoServer: return no_such_server(out, cmd.id);
    case SyncRead::kKeptMoving:
      return fail(out, "parts kept moving between servers while the sync read them; nothing "
                       "changed, try again");
    case SyncRead::kDone: break;
  }
  // The server is locked: its hostname holds until the commit.
  if (!permitted_on_server(cmd, tx, 0, cmd.id, out)) return false;
  // The plan speaks in indexes into stored, so from here on stored may change in its elements but
  // not in its order or size.
  const SyncPlan plan = plan_sync(cmd.id, reported, stored);

  // Each reported part adds to exactly one of added, updated, unchanged, moved and revived, so
  // those five sum to the number of reported parts. retired counts stored parts that were not
  // reported.
  int64_t added = 0, updated = 0, unchanged = 0, moved = 0, retired = 0, revived = 0;
  // Kept apart from out because the line with the counts goes before the rows, and the counts are
  // known only after the loops.
  std::string rows;
  std::vector<FieldPair> scratch;
  for (size_t i = 0; i < cmd.parts.size(); ++i) {
    const SyncPart& sp = cmd.parts[i];
    if (plan.match[i] < 0) {
      PartRecord part = new_part(cmd.id, reported[i].type_id, sp.type, sp.pairs, now);
      add_part(tx, history, part);
      ++added;
      append_part_row(rows, view_of(part));
      continue;
    }
    PartRecord& part = stored[static_cast<size_t>(plan.match[i])];
    // The usual case, a part found again as it was: only its time moves.
    if (part.server_id == cmd.id && part.retired == 0 && leaves_unchanged(part, sp.pairs, scratch)) {
      // A second sync within the same second finds the time already set and saves the write.
      // Neither serial nor natural key changed, hence the false.
      if (part.updated != now) {
        part.updated = now;
        tx.update_part(part, false);
      }
      ++unchanged;
      append_part_row(rows, view_of(part));
      continue;
    }
    // The old state is copied before merge_into and the assignments below overwrite it; history,
    // counts and the decision to write all compare against it.
    const std::string old_serial = part.serial, old_fields = part.fields;
    const int64_t from = part.server_id, was_retired = part.retired, was_updated = part.updated;
    bool placed = merge_into(part, sp.pairs, now);
    part.server_id = cmd.id;
    part.retired = 0;
    // merge_into sees only serial and natural key. A change of server, or a return from
    // retirement, changes where the part belongs just as much, so it is added here.
    placed = placed || from != cmd.id || was_retired != 0;
    const std::string detail = part_changes(old_serial, old_fields, part.serial, part.fields);
    if (placed || !detail.empty() || was_updated != now) tx.update_part(part, placed);
    // The part already carries its new server, so the old one is passed to the history separately.
    if (from != cmd.id) {
      std::string move;
      append_change(move, "server_id", std::to_string(from), std::to_string(cmd.id));
      history.part(kMoved, part, move, from);
    }
    if (was_retired != 0) history.part(kRevived, part);
    if (!detail.empty()) history.part(kChanged, part, detail);
    // A part can get up to three history entries but is counted once, with moved before revived
    // before updated. A retired part of server 3 that is reported on server 5 with a new value is
    // recorded as moved, revived and changed, and counted as moved.
    ++(from != cmd.id ? moved : was_retired != 0 ? revived : !detail.empty() ? updated : unchanged);
    append_part_row(rows, view_of(part));
  }
  // Only the retired time is set; updated keeps the time it had. These parts get no row in the
  // reply, just their number in the counts.
  for (size_t i : plan.retire) {
    PartRecord& part = stored[i];
    part.retired = now;
    tx.update_part(part, true);
    history.part(kRetired, part);
    ++retired;
  }
  begin_ok(out);
  out += "sync";
  // The order here is the order in the reply, where each name is followed by its number as a field
  // of its own, starting with added.
  const std::pair<std::string_view, int64_t> counts[] = {
      {"added", added},   {"updated", updated}, {"unchanged", unchanged},
      {"moved", moved},   {"retired", retired}, {"revived", revived}};
  for (const auto& [name, n] : counts) {
    out += kFieldSep;
    out += name;
    out += kFieldSep;
    append_number(out, n);
  }
  out += '\n';
  out += rows;
  end_ok(out);
  return true;
}

// The server is not checked for existence, so an id without changes gives an empty list and no
// error.
bool list_changes(const Command& cmd, Tx& tx, std::string& out) {
  begin_ok(out);
  ChangeQuery q;
  q.server_id = cmd.id;
  q.after = cmd.since;
  q.limit = cmd.limit;
  tx.list_changes(q, [&out](const ChangeRow& row) { append_change_row(out, row); });
  end_ok(out);
  return true;
}

// The covered types and the parts of a SYNC_MACHINE request.
bool prepare_sync(Command& cmd, std::string& error) {
  // The server id in f[1] is parsed by prepare already. Take the fields SYNC_MACHINE, 5,
  // "disk,cpu", 1, disk, 1, serial, A: the first part starts at field 4, its single pair at field
  // 6, and reading ends at 8, the number of fields.
  const std::vector<std::string_view>& f = cmd.fields;
  std::string_view types = f[2];
  // Runs at least once, so an empty list is refused as an empty name, and so are "disk,,cpu" and a
  // comma at the end.
  for (size_t start = 0;;) {
    const size_t comma = types.find(',', start);
    std::string_view name = types.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                               : comma - start);
    if (name.empty()) {
      error = "empty part type name among the covered types '" + shown(types) + "'";
      return false;
    }
    // With each name covered once, a part's type has one position in cmd.covered, by which
    // sync_machine finds its id.
    if (std::find(cmd.covered.begin(), cmd.covered.end(), name) != cmd.covered.end()) {
      error = "part type '" + shown(name) + "' is covered twice";
      return false;
    }
    cmd.covered.push_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  int64_t count = 0;
  // The count is only what the request claims. The reserve below is bounded by half the number of
  // fields, so a huge count in a short request takes little memory before the loop refuses it.
  if (!parse_number(f[3], INT64_MAX, count)) {
    error = "invalid part count '" + shown(f[3]) + "' (expected a decimal number)";
    return false;
  }
  // The index of the next field not yet read. It moves on by two plus the pair fields for each
  // part.
  size_t at = 4;
  // Each part takes two fields at least.
  cmd.parts.reserve(static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(f.size() / 2))));
  for (int64_t n = 1; n <= count; ++n) {
    const std::string where = "part " + std::to_string(n);
    // Guards the reads of f[at] and f[at + 1] below, and keeps the subtraction for left from
    // wrapping.
    if (at + 2 > f.size()) {
      error = where + ": missing (the part count is " + std::to_string(count) + ")";
      return false;
    }
    SyncPart part;
    part.type = f[at];
    if (std::find(cmd.covered.begin(), cmd.covered.end(), part.type) == cmd.covered.end()) {
      error = where + ": type '" + shown(part.type) + "' is not among the covered types";
      return false;
    }
    int64_t pairs = 0;
    // The limit of half the range lets pairs * 2 be computed without overflow, both in the
    // comparison and in the message.
    if (!parse_number(f[at + 1], INT64_MAX / 2, pairs)) {
      error = where + ": invalid pair count '" + shown(f[at + 1]) + "' (expected a decimal number)";
      return false;
    }
    const size_t first = at + 2;
    const size_t left = f.size() - first;
    if (static_cast<uint64_t>(pairs) * 2 > left) {
      error = where + ": pair count " + std::to_string(pairs) + " needs " +
              std::to_string(pairs * 2) + " fields, " + std::to_string(left) + " follow";
      return false;
    }
    at = first + static_cast<size_t>(pairs) * 2;
    // The range always has an even length here, so of collect_pairs' two errors only the empty key
    // can occur. The part's number is put in front of it, as in "part 3: empty key (with value
    // 'x')".
    if (!collect_pairs(f, first, at, part.pairs, error)) {
      error = where + ": " + error;
      return false;
    }
    cmd.parts.push_back(std::move(part));
  }
  // Fields left over mean that the count and the parts disagree. The request is refused rather
  // than synced without them, since parts not read would count as not reported and be retired.
  if (at != f.size()) {
    const size_t extra = f.size() - at;
    error = std::to_string(extra) + (extra == 1 ? " field" : " fields") +
            " after the last part (the part count is " + std::to_string(count) + ")";
    return false;
  }
  return true;
}

bool prepare_list_changes(Command& cmd, std::string& error) {
  const std::vector<std::string_view>& f = cmd.fields;
  if (!parse_number(f[1], INT64_MAX, cmd.id)) {
    error = "invalid server id '" + shown(f[1]) + "' (expected 0 for every server, or a decimal "
            "number from 1 to " + std::to_string(INT64_MAX) + ")";
    return false;
  }
  if (!parse_number(f[2], INT64_MAX, cmd.since)) {
    error = "invalid since '" + shown(f[2]) + "' (expected 0, or the id of a change)";
    return false;
  }
  // parse_number lets 0 through, as the two fields above need, so a limit of 0 is refused
  // separately.
  if (!parse_number(f[3], kMaxChangesListed, cmd.limit) || cmd.limit == 0) {
    error = "invalid limit '" + shown(f[3]) + "' (expected a decimal number from 1 to " +
            std::to_string(kMaxChangesListed) + ")";
    return false;
  }
  return true;
}

}  // namespace

// Says which lookups, in which order, find the stored part an upsert means. It only builds the
// list; the caller runs the steps and stops at the first hit. A plan has one or two steps.
UpsertPlan upsert_plan(std::string_view type_name, std::string_view serial, std::string_view key,
                       std::string_view fields) {
  const bool has_serial = is_given(serial);
  // A key counts only when the type has a natural key field; otherwise the part is matched by
  // serial or by its fields.
  const bool has_key = is_given(key) && !natural_key_field(type_name).empty();
  UpsertPlan plan;
  auto add = [&plan](Lookup::Kind kind, std::string_view k, std::string_view s,
                     std::string_view f) { plan.steps[plan.size++] = Lookup{kind, k, s, f}; };
  // With nothing to identify the part, its encoded fields are all there is to look it up by.
  if (!has_serial && !has_key) {
    add(Lookup::kNeither, {}, {}, fields);
  } else if (!has_serial) {
    add(Lookup::kKey, key, {}, {});
  } else if (!has_key) {
    add(Lookup::kSerial, {}, serial, {});
  } else if (type_name == "disk") {
    // Disks are known by serial; names move between disks at boot.
    add(Lookup::kSerial, {}, serial, {});
    // Reached when no disk with this serial is found: a disk stored under the key without a serial
    // is taken to be this one. When sda was stored without a serial and is now given with S1, the
    // stored disk is updated and gets S1.
    add(Lookup::kKeyNoSerial, key, {}, {});
  } else {
    // The other types with a natural key are known by position; a part in
    // that position with another serial is a replaced one and stays.
    add(Lookup::kKeyAndSerial, key, serial, {});
    // With serial A stored at a position and B given, neither step finds it and a new part is
    // added. A part stored there without a serial is found by this step and takes B.
    add(Lookup::kKeyNoSerial, key, {}, {});
  }
  return plan;
}

// Values are appended as they stand, with no escaping, so they must not contain the field
// separator or a line end.
void append_server_row(std::string& out, const ServerRow& row) {
  append_number(out, row.id);
  for (std::string_view v : {row.name, row.hostname, row.location, row.description}) {
    out += kFieldSep;
    out += v;
  }
  out += '\n';
}

void append_part_type_row(std::string& out, const PartTypeRow& row) {
  append_number(out, row.id);
  out += kFieldSep;
  out += row.name;
  out += kFieldSep;
  out += row.description;
  out += '\n';
}

// The fields are stored in their encoded form and go out unchanged after a single separator.
// Without fields that separator is left out too, so the row does not end in an empty field.
void append_part_row(std::string& out, const PartView& part) {
  out += part.type_name;
  out += kFieldSep;
  append_number(out, part.id);
  out += kFieldSep;
  append_number(out, part.server_id);
  out += kFieldSep;
  out += part.serial;
  out += kFieldSep;
  append_number(out, part.updated);
  if (!part.fields.empty()) {
    out += kFieldSep;
    out += part.fields;
  }
  out += '\n';
}

std::string_view verb_name(Verb verb) { return rule_of(verb).name; }
bool writes(Verb verb) { return rule_of(verb).writes; }

// The leading :: is needed: inside the member, plain writes would name this member function and
// not the free one.
bool RequestJob::writes() const { return ::writes(command.verb); }

// The detail is the last column and is left out with its separator when empty, so a row has either
// nine or ten fields, counting the word change.
void append_change_row(std::string& out, const ChangeRow& c) {
  out += "change";
  for (int64_t n : {c.id, c.time, c.server_id, c.part_id}) {
    out += kFieldSep;
    append_number(out, n);
  }
  for (std::string_view v : {c.type, c.kind, c.verb, c.peer}) {
    out += kFieldSep;
    out += v;
  }
  if (!c.detail.empty()) {
    out += kFieldSep;
    out += c.detail;
  }
  out += '\n';
}

// execute appends to the reply, so anything left from an earlier run must go first. The clock is
// read once, so all rows and history entries of a run carry the same time.
bool RequestJob::run(Tx& tx) {
  reply.clear();
  return execute(command, tx, static_cast<int64_t>(std::time(nullptr)), reply, touched);
}

// Replaces whatever run had put into the reply, so a failure of the store is not answered with
// rows.
void RequestJob::fail(std::string_view reason) {
  reply = err_reply("storage error: " + std::string(reason));
}

void RequestJob::unavailable(std::string_view reason) {
  reply = err_reply("storage unavailable: " + std::string(reason));
}

bool prepare(Command& cmd, std::string& error) {
  // The fields are views, as are the names, values and pairs taken from them, so cmd.line must
  // stay alive and unchanged as long as the command is used.
  split_fields(cmd.line, cmd.fields);
  const std::vector<std::string_view>& f = cmd.fields;
  if (f.size() == 1 && f[0].empty()) {
    error = "empty request";
    return false;
  }
  const VerbRule* rule = find_verb(f[0]);
  if (rule == nullptr) {
    error = f[0].empty() ? "empty verb" : "unknown verb: " + shown(f[0]);
    return false;
  }
  // Set as soon as the verb is known, before the remaining checks, so a command refused further
  // down still tells which verb it was.
  cmd.named = true;
  cmd.verb = rule->verb;
  // The verb itself is not counted. The minimum checked here is what lets the code below, and
  // execute, index the fields without looking at their number again.
  const size_t n = f.size() - 1;
  if (n < rule->min_fields || (rule->max_fields != kPairs && n > rule->max_fields)) {
    error = "usage: " + std::string(rule->usage);
    return false;
  }
  if (rule->id_of != IdOf::kNone) {
    std::string_view text = f[1 + rule->id_field];
    if (!parse_id(text, cmd.id)) {
      error = invalid_id(id_label(rule->id_of), text);
      return false;
    }
  }
  switch (cmd.verb) {
    case Verb::kEditServer:
      cmd.column = column_of(kServerColumns, f[2]);
      if (cmd.column < 0) {
        error = unknown_field(f[2], kServerColumns);
        return false;
      }
      cmd.value = f[3];
      break;
    case Verb::kAddPartType:
      if (f[1].empty()) {
        error = "empty part type name";
        return false;
      }
      break;
    case Verb::kEditPartType:
      cmd.column = column_of(kPartTypeColumns, f[2]);
      if (cmd.column < 0) {
        error = unknown_field(f[2], kPartTypeColumns);
        return false;
      }
      cmd.value = f[3];
      // Only the name must not be empty; a description may be cleared.
      if (cmd.column == static_cast<int>(PartTypeColumn::kName) && cmd.value.empty()) {
        error = "empty part type name";
        return false;
      }
      break;
    case Verb::kAddPart:
    case Verb::kUpsertPart:
      cmd.type = f[1];
      // The pairs start after the verb, the type and the server id. EDIT_PART has only the part id
      // in front, so its pairs start one field earlier.
      return collect_pairs(f, 3, f.size(), cmd.pairs, error);
    case Verb::kEditPart:
      return collect_pairs(f, 2, f.size(), cmd.pairs, error);
    case Verb::kSyncMachine:
      return prepare_sync(cmd, error);
    case Verb::kListChanges:
      return prepare_list_changes(cmd, error);
    case Verb::kListParts:
      // The type is optional. Left out or given as "", it stays empty, which execute reads as no
      // filter.
      if (n == 2) cmd.type = f[2];
      break;
    default:
      break;
  }
  return true;
}

bool execute(const Command& cmd, Tx& tx, int64_t now, std::string& out, Touched& touched) {
  const std::vector<std::string_view>& f = cmd.fields;
  // The time, verb and peer that go with every history entry of this command.
  const RequestContext context{now, rule_of(cmd.verb).name, cmd.caller.peer};
  History history(tx, context);
  touched = Touched();
  // Filled from the request before anything is looked up, so it is set even when the command then
  // fails. Verbs that add something put in the new id later.
  switch (rule_of(cmd.verb).id_of) {
    case IdOf::kServer: touched.server = cmd.id; break;
    case IdOf::kPart: touched.part = cmd.id; break;
    default: break;
  }
  switch (cmd.verb) {
    case Verb::kAddServer:
    case Verb::kAddPart:
    case Verb::kUpsertPart:
    case Verb::kEditPart:
    case Verb::kRemovePart:
    case Verb::kSyncMachine:
      break;  // checked below, where the target is known
    default:
      // For these verbs the rights are decided by the verb and the id alone, before the store is
      // read. The verbs listed above need a hostname, which is known only once their target is.
      if (agent(cmd) && !permitted(cmd, {.id = cmd.id, .server_id = 0, .hostname = {}, .hostname_taken = false}, out))
        return false;
  }
  switch (cmd.verb) {
    case Verb::kAddServer: {
      if (agent(cmd)) {
        // A machine registers itself, once: the hostname is its identity
        // and no server has it yet.
        const bool own = f[2] == cmd.caller.identity;
        // The store is asked about the hostname only when it is the caller's own; for any other,
        // hostname_taken stays false and the lookup is saved.
        const Target t{.id = 0, .server_id = 0, .hostname = f[2],
                       .hostname_taken = own && tx.hostname_in_use(f[2])};
        if (!permitted(cmd, t, out)) return false;
      }
      std::optional<int64_t> id = tx.insert_server({f[1], f[2], f[3], f[4]});
      if (!id) return server_name_taken(out, f[1]);
      touched.server = *id;
      history.server(kAdded, *id, whole_row(kServerColumnNames, {f[1], f[2], f[3], f[4]}, true));
      begin_ok(out);
      // The row is built from the request and the new id, without reading it back.
      append_server_row(out, {*id, f[1], f[2], f[3], f[4]});
      end_ok(out);
      return true;
    }
    case Verb::kListServers:
      begin_ok(out);
      tx.list_servers([&out](const ServerRow& row) { append_server_row(out, row); });
      end_ok(out);
      return true;
    case Verb::kEditServer:
      return edit_server(cmd, tx, history, out);
    case Verb::kRemoveServer:
      return remove_server(cmd, tx, history, out);
    case Verb::kAddPartType: {
      std::optional<int64_t> id = tx.insert_part_type(f[1], f[2]);
      if (!id) return part_type_name_taken(out, f[1]);
      history.part_type(kAdded, f[1], whole_row(kPartTypeColumnNames, {f[1], f[2]}, true));
      begin_ok(out);
      append_part_type_row(out, {*id, f[1], f[2]});
      end_ok(out);
      return true;
    }
    case Verb::kListPartTypes:
      begin_ok(out);
      tx.list_part_types([&out](const PartTypeRow& row) { append_part_type_row(out, row); });
      end_ok(out);
      return true;
    case Verb::kEditPartType:
      return edit_part_type(cmd, tx, history, out);
    case Verb::kRemovePartType:
      return remove_part_type(cmd, tx, history, out);
    case Verb::kAddPart:
    case Verb::kUpsertPart:
      return add_or_upsert(cmd, tx, history, now, out, touched.part);
    case Verb::kEditPart: {
      PartRecord part;
      if (!tx.get_part(cmd.id, part)) return no_such_part(out, cmd.id);
      touched.server = part.server_id;
      // The part has to be read first, since it tells which server to lock. A server that is gone
      // took its parts with it, so the answer is that there is no such part.
      if (!tx.server_exists(part.server_id, true)) return no_such_part(out, cmd.id);
      if (!permitted_on_server(cmd, tx, cmd.id, part.server_id, out)) return false;
      apply_update(tx, history, part, cmd.pairs, now);
      return done(out);
    }
    case Verb::kRemovePart: {
      PartRecord part;
      if (!tx.get_part(cmd.id, part)) return no_such_part(out, cmd.id);
      // The server is locked only for an agent, whose rights hang on its hostname. Other callers
      // go straight to the delete.
      if (agent(cmd)) {
        if (!tx.server_exists(part.server_id, true)) return no_such_part(out, cmd.id);
        if (!permitted_on_server(cmd, tx, cmd.id, part.server_id, out)) return false;
      }
      if (!tx.delete_part(cmd.id)) return no_such_part(out, cmd.id);
      // The record read before the delete supplies the values for the history.
      history.part(kRemoved, part, whole_part(part.serial, part.fields, false));
      return done(out);
    }
    case Verb::kListParts: {
      // Only reads, so the server is not locked. An unknown server or type is an error rather than
      // an empty list, and is found before the OK line is written.
      if (!tx.server_exists(cmd.id, false)) return no_such_server(out, cmd.id);
      std::optional<int64_t> type_id;
      if (!cmd.type.empty()) {
        type_id = tx.part_type_id(cmd.type);
        if (!type_id) return no_such_part_type(out, cmd.type);
      }
      begin_ok(out);
      tx.list_parts(cmd.id, type_id, [&out](const PartView& part) { append_part_row(out, part); });
      end_ok(out);
      return true;
    }
    case Verb::kGetPart: {
      PartRecord part;
      if (!tx.get_part(cmd.id, part)) return no_such_part(out, cmd.id);
      begin_ok(out);
      append_part_row(out, view_of(part));
      end_ok(out);
      return true;
    }
    case Verb::kSyncMachine:
      return sync_machine(cmd, tx, history, now, out);
    case Verb::kListChanges:
      return list_changes(cmd, tx, out);
  }
  // Every case above returns, so this is reached only with a value that is none of the verbs.
  return fail(out, "unknown verb");
}
