#include "server/verbs.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "server/protocol.h"
#include "server/roles.h"

namespace {

// What the field after the verb names, for the ids it holds.
enum class IdOf { kNone, kServer, kPartType, kPart };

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

constexpr size_t kPairs = static_cast<size_t>(-1);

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
};

constexpr std::string_view kServerColumns[] = {"name", "hostname", "location", "description"};
constexpr std::string_view kPartTypeColumns[] = {"name", "description"};

constexpr std::string_view kSerial = "serial";

const VerbRule* find_verb(std::string_view name) {
  for (const VerbRule& v : kVerbs)
    if (v.name == name) return &v;
  return nullptr;
}

constexpr bool verbs_in_enum_order() {
  for (size_t i = 0; i < std::size(kVerbs); ++i)
    if (static_cast<size_t>(kVerbs[i].verb) != i) return false;
  return true;
}
static_assert(verbs_in_enum_order(), "kVerbs is indexed by Verb");

static_assert(std::size(kVerbs) == kVerbCount);

const VerbRule& rule_of(Verb verb) { return kVerbs[static_cast<size_t>(verb)]; }

std::string_view id_label(IdOf of) {
  switch (of) {
    case IdOf::kServer: return "server id";
    case IdOf::kPartType: return "part type id";
    default: return "part id";
  }
}

template <size_t N>
int column_of(const std::string_view (&columns)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

template <size_t N>
std::string unknown_field(std::string_view name, const std::string_view (&columns)[N]) {
  std::string msg = "unknown field '" + shown(name) + "' (allowed: ";
  for (size_t i = 0; i < N; ++i) {
    if (i) msg += ", ";
    msg += columns[i];
  }
  return msg + ")";
}

// Key/value fields to ascending keys, the last value of a repeated key kept.
bool collect_pairs(const std::vector<std::string_view>& fields, size_t first,
                   std::vector<FieldPair>& pairs, std::string& error) {
  pairs.clear();
  if ((fields.size() - first) % 2 != 0) {
    error = "odd number of key/value fields (key '" + shown(fields.back()) + "' has no value)";
    return false;
  }
  pairs.reserve((fields.size() - first) / 2);
  for (size_t i = first; i < fields.size(); i += 2) {
    if (fields[i].empty()) {
      error = "empty key (with value '" + shown(fields[i + 1]) + "')";
      return false;
    }
    pairs.emplace_back(fields[i], fields[i + 1]);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const FieldPair& a, const FieldPair& b) { return a.first < b.first; });
  // Of a run of equal keys keep the last, which came last in the request.
  auto out = pairs.begin();
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (std::next(it) != pairs.end() && std::next(it)->first == it->first) continue;
    *out++ = *it;
  }
  pairs.erase(out, pairs.end());
  return true;
}

// The natural key column of a part: its value when given, else "".
std::string_view natural_key_of(std::string_view type_name, const std::vector<FieldPair>& pairs) {
  std::string_view field = natural_key_field(type_name);
  if (field.empty()) return {};
  std::string_view v = find_field(pairs, field).value_or(std::string_view());
  return is_given(v) ? v : std::string_view();
}

// The request's pairs without serial, which has its own column.
std::vector<FieldPair> without_serial(const std::vector<FieldPair>& pairs) {
  std::vector<FieldPair> out;
  out.reserve(pairs.size());
  for (const FieldPair& p : pairs)
    if (p.first != kSerial) out.push_back(p);
  return out;
}

// Stored fields with the given ones set (both ascending, given win).
std::vector<FieldPair> merged(const std::vector<FieldPair>& stored,
                              const std::vector<FieldPair>& given) {
  std::vector<FieldPair> out;
  out.reserve(stored.size() + given.size());
  auto s = stored.begin();
  auto g = given.begin();
  while (s != stored.end() || g != given.end()) {
    if (g == given.end() || (s != stored.end() && s->first < g->first)) {
      out.push_back(*s++);
    } else {
      if (s != stored.end() && s->first == g->first) ++s;
      out.push_back(*g++);
    }
  }
  return out;
}

void begin_ok(std::string& out) { out += kOkLine; }
void end_ok(std::string& out) { out += kEndLine; }

// The reply of a change that answers no rows.
bool done(std::string& out) {
  begin_ok(out);
  end_ok(out);
  return true;
}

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
  std::string why = refusal(cmd.caller, cmd.verb, target);
  if (why.empty()) return true;
  return fail(out, why);
}

bool agent(const Command& cmd) { return cmd.caller.role == Role::kAgent; }

// The part verbs of an agent: the server's hostname decides.
bool permitted_on_server(const Command& cmd, Tx& tx, int64_t part_id, int64_t server_id,
                         std::string& out) {
  if (!agent(cmd)) return true;
  std::string hostname;
  tx.get_server(server_id, [&hostname](const ServerRow& row) { hostname = row.hostname; });
  return permitted(
      cmd, {.id = part_id, .server_id = server_id, .hostname = hostname, .hostname_taken = false}, out);
}

// Sets the given pairs on a stored part (serial to its column), recomputes
// its natural key and writes it back with the new updated time.
void apply_update(Tx& tx, PartRecord& part, const std::vector<FieldPair>& pairs, int64_t now) {
  std::vector<FieldPair> stored;
  decode_fields(part.fields, stored);
  std::vector<FieldPair> fields = merged(stored, without_serial(pairs));
  const std::optional<std::string_view> given = find_field(pairs, kSerial);
  std::string serial = given ? std::string(*given) : part.serial;
  std::string key(natural_key_of(part.type_name, fields));
  const bool identity_changed = serial != part.serial || key != part.natural_key;
  part.fields = encode_fields(fields);
  part.serial = std::move(serial);
  part.natural_key = std::move(key);
  part.updated = now;
  tx.update_part(part, identity_changed);
}

// ADD_PART and UPSERT_PART: the part type and the server must exist.
// part_id: the part updated or added.
bool add_or_upsert(const Command& cmd, Tx& tx, int64_t now, std::string& out, int64_t& part_id) {
  const Tx::PartTarget target = tx.part_target(cmd.type, cmd.id);
  if (!target.type_id) return no_such_part_type(out, cmd.type);
  if (!target.server_exists) return no_such_server(out, cmd.id);
  if (!permitted_on_server(cmd, tx, 0, cmd.id, out)) return false;
  const std::optional<int64_t>& type_id = target.type_id;

  std::vector<FieldPair> fields = without_serial(cmd.pairs);
  std::string encoded = encode_fields(fields);
  std::string_view serial = find_field(cmd.pairs, kSerial).value_or(std::string_view());
  std::string_view key = natural_key_of(cmd.type, fields);

  PartRecord part;
  if (cmd.verb == Verb::kUpsertPart) {
    for (const Lookup& lookup : upsert_plan(cmd.type, serial, key, encoded)) {
      if (!tx.find_part(cmd.id, *type_id, lookup, part)) continue;
      part.type_name = std::string(cmd.type);
      apply_update(tx, part, cmd.pairs, now);
      part_id = part.id;
      begin_ok(out);
      append_part_row(out, view_of(part));
      end_ok(out);
      return true;
    }
  }
  part.server_id = cmd.id;
  part.type_id = *type_id;
  part.type_name = std::string(cmd.type);
  part.serial = std::string(serial);
  part.natural_key = std::string(key);
  part.fields = std::move(encoded);
  part.updated = now;
  tx.insert_part(part);
  part_id = part.id;
  begin_ok(out);
  append_part_row(out, view_of(part));
  end_ok(out);
  return true;
}

bool edit_part_type(const Command& cmd, Tx& tx, std::string& out) {
  std::optional<std::string> old_name = tx.part_type_name(cmd.id);
  if (!old_name) return no_such_part_type(out, cmd.id);
  auto column = static_cast<PartTypeColumn>(cmd.column);
  switch (tx.update_part_type(cmd.id, column, cmd.value)) {
    case Change::kMissing: return no_such_part_type(out, cmd.id);
    case Change::kNameTaken: return part_type_name_taken(out, cmd.value);
    case Change::kDone: break;
  }
  // A new name can mean another natural key for every part of the type.
  if (column == PartTypeColumn::kName &&
      natural_key_field(*old_name) != natural_key_field(cmd.value)) {
    std::vector<std::pair<int64_t, std::string>> keys;
    std::vector<FieldPair> pairs;
    tx.parts_of_type(cmd.id, [&](int64_t id, std::string_view fields) {
      decode_fields(fields, pairs);
      keys.emplace_back(id, std::string(natural_key_of(cmd.value, pairs)));
    });
    for (const auto& [id, key] : keys) tx.set_natural_key(id, key);
  }
  return done(out);
}

}  // namespace

UpsertPlan upsert_plan(std::string_view type_name, std::string_view serial, std::string_view key,
                       std::string_view fields) {
  const bool has_serial = is_given(serial);
  const bool has_key = is_given(key) && !natural_key_field(type_name).empty();
  UpsertPlan plan;
  auto add = [&plan](Lookup::Kind kind, std::string_view k, std::string_view s,
                     std::string_view f) { plan.steps[plan.size++] = Lookup{kind, k, s, f}; };
  if (!has_serial && !has_key) {
    add(Lookup::kNeither, {}, {}, fields);
  } else if (!has_serial) {
    add(Lookup::kKey, key, {}, {});
  } else if (!has_key) {
    add(Lookup::kSerial, {}, serial, {});
  } else if (type_name == "disk") {
    // Disks are known by serial; names move between disks at boot.
    add(Lookup::kSerial, {}, serial, {});
    add(Lookup::kKeyNoSerial, key, {}, {});
  } else {
    // The other types with a natural key are known by position; a part in
    // that position with another serial is a replaced one and stays.
    add(Lookup::kKeyAndSerial, key, serial, {});
    add(Lookup::kKeyNoSerial, key, {}, {});
  }
  return plan;
}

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

bool RequestJob::writes() const { return ::writes(command.verb); }

bool RequestJob::run(Tx& tx) {
  reply.clear();
  return execute(command, tx, static_cast<int64_t>(std::time(nullptr)), reply, touched);
}

void RequestJob::fail(std::string_view reason) {
  reply = err_reply("storage error: " + std::string(reason));
}

void RequestJob::unavailable(std::string_view reason) {
  reply = err_reply("storage unavailable: " + std::string(reason));
}

bool prepare(Command& cmd, std::string& error) {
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
  cmd.named = true;
  cmd.verb = rule->verb;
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
      if (cmd.column == static_cast<int>(PartTypeColumn::kName) && cmd.value.empty()) {
        error = "empty part type name";
        return false;
      }
      break;
    case Verb::kAddPart:
    case Verb::kUpsertPart:
      cmd.type = f[1];
      return collect_pairs(f, 3, cmd.pairs, error);
    case Verb::kEditPart:
      return collect_pairs(f, 2, cmd.pairs, error);
    case Verb::kListParts:
      if (n == 2) cmd.type = f[2];
      break;
    default:
      break;
  }
  return true;
}

bool execute(const Command& cmd, Tx& tx, int64_t now, std::string& out, Touched& touched) {
  const std::vector<std::string_view>& f = cmd.fields;
  touched = Touched();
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
      break;  // checked below, where the target is known
    default:
      if (agent(cmd) && !permitted(cmd, {.id = cmd.id, .server_id = 0, .hostname = {}, .hostname_taken = false}, out))
        return false;
  }
  switch (cmd.verb) {
    case Verb::kAddServer: {
      if (agent(cmd)) {
        // A machine registers itself, once: the hostname is its identity
        // and no server has it yet.
        const bool own = f[2] == cmd.caller.identity;
        const Target t{.id = 0, .server_id = 0, .hostname = f[2],
                       .hostname_taken = own && tx.hostname_in_use(f[2])};
        if (!permitted(cmd, t, out)) return false;
      }
      std::optional<int64_t> id = tx.insert_server({f[1], f[2], f[3], f[4]});
      if (!id) return server_name_taken(out, f[1]);
      touched.server = *id;
      begin_ok(out);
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
      switch (tx.update_server(cmd.id, static_cast<ServerColumn>(cmd.column), cmd.value)) {
        case Change::kMissing: return no_such_server(out, cmd.id);
        case Change::kNameTaken: return server_name_taken(out, cmd.value);
        case Change::kDone: break;
      }
      return done(out);
    case Verb::kRemoveServer:
      if (!tx.delete_server(cmd.id)) return no_such_server(out, cmd.id);
      return done(out);
    case Verb::kAddPartType: {
      std::optional<int64_t> id = tx.insert_part_type(f[1], f[2]);
      if (!id) return part_type_name_taken(out, f[1]);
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
      return edit_part_type(cmd, tx, out);
    case Verb::kRemovePartType: {
      std::optional<std::string> name = tx.part_type_name(cmd.id);
      if (!name) return no_such_part_type(out, cmd.id);
      int64_t used = tx.count_parts_of_type(cmd.id);
      if (used > 0) {
        return fail(out, "part type '" + shown(*name) + "' is in use by " + std::to_string(used) +
                             (used == 1 ? " part" : " parts"));
      }
      if (!tx.delete_part_type(cmd.id)) return no_such_part_type(out, cmd.id);
      return done(out);
    }
    case Verb::kAddPart:
    case Verb::kUpsertPart:
      return add_or_upsert(cmd, tx, now, out, touched.part);
    case Verb::kEditPart: {
      PartRecord part;
      if (!tx.get_part(cmd.id, part)) return no_such_part(out, cmd.id);
      touched.server = part.server_id;
      if (!tx.server_exists(part.server_id, true)) return no_such_part(out, cmd.id);
      if (!permitted_on_server(cmd, tx, cmd.id, part.server_id, out)) return false;
      apply_update(tx, part, cmd.pairs, now);
      return done(out);
    }
    case Verb::kRemovePart:
      if (agent(cmd)) {
        PartRecord part;
        if (!tx.get_part(cmd.id, part) || !tx.server_exists(part.server_id, true))
          return no_such_part(out, cmd.id);
        if (!permitted_on_server(cmd, tx, cmd.id, part.server_id, out)) return false;
      }
      if (!tx.delete_part(cmd.id)) return no_such_part(out, cmd.id);
      return done(out);
    case Verb::kListParts: {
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
  }
  return fail(out, "unknown verb");
}
