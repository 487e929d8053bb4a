// The verbs of the inventory: field counts and usage lines, every check,
// the upsert matching plan and the reply rows, over the storage interface.
// Private to the server module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parts/parts.h"
#include "store/store.h"

enum class Verb {
  kAddServer,
  kListServers,
  kEditServer,
  kRemoveServer,
  kAddPartType,
  kListPartTypes,
  kEditPartType,
  kRemovePartType,
  kAddPart,
  kUpsertPart,
  kEditPart,
  kRemovePart,
  kListParts,
  kGetPart,
  kSyncMachine,
  kListChanges,
};
constexpr size_t kVerbCount = static_cast<size_t>(Verb::kListChanges) + 1;

// A part of a SYNC_MACHINE request.
struct SyncPart {
  std::string_view type;
  std::vector<FieldPair> pairs;  // as Command::pairs
};

// Who sends a request: with client certificates, its role and identity.
enum class Role {
  kEveryone,  // no client certificates: every peer may do everything
  kAdmin,     // an --admin name: everything
  kAgent,     // any other good certificate: reads, and its own server's parts
};

struct Caller {
  Role role = Role::kEveryone;
  std::string identity;  // the certificate's common name (kAdmin, kAgent)
  std::string peer;      // its address, as the history records it
};

// The verb's name on the wire, and whether it changes the inventory.
std::string_view verb_name(Verb verb);
bool writes(Verb verb);

// A request that passed every check that needs no database. The views point
// into line, so a Command is filled in where it stays and never copied.
struct Command {
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string line;  // the request line, without line feed and carriage return
  std::vector<std::string_view> fields;
  bool named = false;  // the first field is a verb, which verb holds
  Verb verb = Verb::kListServers;
  int64_t id = 0;          // the server, part type or part the verb names (LIST_CHANGES: 0 for all)
  std::string_view type;   // part type name: ADD_PART, UPSERT_PART, LIST_PARTS
  int column = 0;          // EDIT_SERVER, EDIT_PART_TYPE: a ServerColumn or PartTypeColumn
  std::string_view value;  // EDIT_SERVER, EDIT_PART_TYPE
  // ADD_PART, UPSERT_PART, EDIT_PART: ascending keys, each once (the last
  // value of a repeated key), "serial" included.
  std::vector<FieldPair> pairs;
  // SYNC_MACHINE: the covered types, and the parts in request order.
  std::vector<std::string_view> covered;
  std::vector<SyncPart> parts;
  // LIST_CHANGES: changes with ids above since, at most limit of them.
  int64_t since = 0;
  int64_t limit = 0;
  Caller caller;
};

// The most changes one LIST_CHANGES answers.
constexpr int64_t kMaxChangesListed = 10000;

// Splits and checks cmd.line. On failure returns false and error holds the
// message of the ERR line (without "ERR ").
bool prepare(Command& cmd, std::string& error);

// The server and the part a request named or made, for its log line; 0
// where it has none or they are not known.
struct Touched {
  int64_t server = 0;
  int64_t part = 0;
};

// Runs a prepared command in a transaction at time now (seconds since 1970)
// and appends the whole reply to out. Returns false when the reply is an ERR
// line and whatever the command changed must be undone. touched: what the
// request names, and the ids it made or found. The history records the
// caller's address with each change.
bool execute(const Command& cmd, Tx& tx, int64_t now, std::string& out, Touched& touched);

// A request as a Store job: runs its command and keeps the reply; finish()
// (where the reply goes) is left to the caller's subclass.
class RequestJob : public Job {
 public:
  Command command;
  std::string reply;
  Touched touched;

  bool writes() const override;
  bool run(Tx& tx) override;
  void fail(std::string_view reason) override;
  void unavailable(std::string_view reason) override;
};

// The matching plan of an upsert: the lookups to run in order within its
// server and type; the first that finds a part wins. serial and key are the
// request's values ("" when absent), fields its encoded other fields.
struct UpsertPlan {
  std::array<Lookup, 2> steps;
  size_t size = 0;
  const Lookup* begin() const { return steps.data(); }
  const Lookup* end() const { return steps.data() + size; }
};
UpsertPlan upsert_plan(std::string_view type_name, std::string_view serial,
                       std::string_view key, std::string_view fields);

// Reply rows, each ending in a line feed.
void append_server_row(std::string& out, const ServerRow& row);
void append_part_type_row(std::string& out, const PartTypeRow& row);
void append_part_row(std::string& out, const PartView& part);
void append_change_row(std::string& out, const ChangeRow& change);
