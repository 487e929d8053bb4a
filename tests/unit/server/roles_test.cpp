// Who may do what once clients present certificates: the decision as a
// table over the caller, the verb and what the verb would change.
#include "server/roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const Caller kAgent{Role::kAgent, "web01", ""};
const Caller kAdmin{Role::kAdmin, "ops", ""};
const Caller kEveryone{};

Target server_part(int64_t part, int64_t server, std::string_view hostname) {
  return {.id = part, .server_id = server, .hostname = hostname, .hostname_taken = false};
}
Target new_server(std::string_view hostname, bool taken) {
  return {.id = 0, .server_id = 0, .hostname = hostname, .hostname_taken = taken};
}
Target named(int64_t id) { return {.id = id, .server_id = 0, .hostname = {}, .hostname_taken = false}; }

TEST(Roles, RoleOfAnIdentity) {
  const std::vector<std::string> admins = {"ops", "alice"};
  EXPECT_EQ(role_of("", admins), Role::kEveryone);
  EXPECT_EQ(role_of("alice", admins), Role::kAdmin);
  EXPECT_EQ(role_of("Alice", admins), Role::kAgent);  // names are compared byte for byte
  EXPECT_EQ(role_of("web01", admins), Role::kAgent);
  EXPECT_EQ(role_of("web01", std::vector<std::string>{}), Role::kAgent);
}

TEST(Roles, DecisionTable) {
  struct Case {
    Caller caller;
    Verb verb;
    Target target;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      // An agent writes the parts of the server whose hostname it is.
      {kAgent, Verb::kUpsertPart, server_part(0, 1, "web01"), ""},
      {kAgent, Verb::kAddPart, server_part(0, 1, "web01"), ""},
      {kAgent, Verb::kEditPart, server_part(7, 1, "web01"), ""},
      {kAgent, Verb::kRemovePart, server_part(7, 1, "web01"), ""},
      {kAgent, Verb::kUpsertPart, server_part(0, 2, "db01"),
       "permission denied: web01 may not UPSERT_PART on server 2 (hostname 'db01')"},
      {kAgent, Verb::kAddPart, server_part(0, 2, "WEB01"),
       "permission denied: web01 may not ADD_PART on server 2 (hostname 'WEB01')"},
      {kAgent, Verb::kEditPart, server_part(9, 2, "db01"),
       "permission denied: web01 may not EDIT_PART 9, a part of server 2 (hostname 'db01')"},
      {kAgent, Verb::kRemovePart, server_part(9, 2, "web01.example.com"),
       "permission denied: web01 may not REMOVE_PART 9, a part of server 2 (hostname "
       "'web01.example.com')"},
      {kAgent, Verb::kSyncMachine, server_part(0, 1, "web01"), ""},
      {kAgent, Verb::kSyncMachine, server_part(0, 2, "db01"),
       "permission denied: web01 may not SYNC_MACHINE on server 2 (hostname 'db01')"},
      {kAgent, Verb::kUpsertPart, server_part(0, 3, "\x01web01"),
       "permission denied: web01 may not UPSERT_PART on server 3 (hostname '\\x01web01')"},
      // It registers its own server, once.
      {kAgent, Verb::kAddServer, new_server("web01", false), ""},
      {kAgent, Verb::kAddServer, new_server("web01", true),
       "permission denied: web01 may not ADD_SERVER 'web01': a server has that hostname"},
      {kAgent, Verb::kAddServer, new_server("db01", false),
       "permission denied: web01 may not ADD_SERVER with hostname 'db01' (only its own)"},
      // Servers and part types are the admins'.
      {kAgent, Verb::kEditServer, named(1),
       "permission denied: web01 may not EDIT_SERVER server 1 (admins only)"},
      {kAgent, Verb::kRemoveServer, named(1),
       "permission denied: web01 may not REMOVE_SERVER server 1 (admins only)"},
      {kAgent, Verb::kAddPartType, named(0),
       "permission denied: web01 may not ADD_PART_TYPE (admins only)"},
      {kAgent, Verb::kEditPartType, named(4),
       "permission denied: web01 may not EDIT_PART_TYPE part type 4 (admins only)"},
      {kAgent, Verb::kRemovePartType, named(4),
       "permission denied: web01 may not REMOVE_PART_TYPE part type 4 (admins only)"},
      // Reads are everyone's.
      {kAgent, Verb::kListServers, named(0), ""},
      {kAgent, Verb::kListPartTypes, named(0), ""},
      {kAgent, Verb::kListParts, named(2), ""},
      {kAgent, Verb::kGetPart, named(9), ""},
      {kAgent, Verb::kListChanges, named(0), ""},
      // Admins, and everyone without client certificates, do everything.
      {kAdmin, Verb::kRemoveServer, named(1), ""},
      {kAdmin, Verb::kUpsertPart, server_part(0, 2, "db01"), ""},
      {kAdmin, Verb::kAddServer, new_server("db01", true), ""},
      {kAdmin, Verb::kRemovePartType, named(4), ""},
      {kEveryone, Verb::kRemoveServer, named(1), ""},
      {kEveryone, Verb::kEditPart, server_part(9, 2, "db01"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(verb_name(c.verb)) + " by " + c.caller.identity);
    EXPECT_EQ(refusal(c.caller, c.verb, c.target), c.refusal);
  }
}

TEST(Roles, EveryWriteOfAnAgentIsDecided) {
  // A verb that writes and is not a part write or ADD_SERVER is the
  // admins' alone: no verb slips through with an empty target.
  for (size_t v = 0; v < kVerbCount; ++v) {
    const auto verb = static_cast<Verb>(v);
    const std::string r = refusal(kAgent, verb, named(1));
    EXPECT_EQ(r.empty(), !writes(verb)) << verb_name(verb) << ": " << r;
  }
}

}  // namespace
