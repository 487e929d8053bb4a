/*
 * Decides whether a caller may run a verb, returning an empty string to allow it: callers other
 * than agents and verbs that write nothing pass at once, while an agent's writes are judged by
 * verb and by whether the target's hostname equals its identity.
 */
#include "server/roles.h"

#include "store/store.h"

namespace {

std::string of_server(const Target& t) {
  return "server " + std::to_string(t.server_id) + " (hostname '" + shown(t.hostname) + "')";
}

}  // namespace

std::string refusal(const Caller& caller, Verb verb, const Target& target) {
  if (caller.role != Role::kAgent || !writes(verb)) return "";
  const bool own = target.hostname == caller.identity;
  std::string denied = "permission denied: " + shown(caller.identity) + " may not " +
                       std::string(verb_name(verb)) + " ";
  switch (verb) {
    case Verb::kAddPart:
    case Verb::kUpsertPart:
    case Verb::kSyncMachine:
      if (own) return "";
      return denied + "on " + of_server(target);
    case Verb::kEditPart:
    case Verb::kRemovePart:
      if (own) return "";
      return denied + std::to_string(target.id) + ", a part of " + of_server(target);
    case Verb::kAddServer:
      if (own && !target.hostname_taken) return "";
      if (own) return denied + "'" + shown(target.hostname) + "': a server has that hostname";
      return denied + "with hostname '" + shown(target.hostname) + "' (only its own)";
    // own is not consulted here: an agent is refused even for its own server.
    case Verb::kEditServer:
    case Verb::kRemoveServer:
      return denied + "server " + std::to_string(target.id) + " (admins only)";
    case Verb::kEditPartType:
    case Verb::kRemovePartType:
      return denied + "part type " + std::to_string(target.id) + " (admins only)";
    // A write verb without a case above is denied to agents, so a new one stays closed until it
    // gets its own case.
    default:
      return denied + "(admins only)";
  }
}
