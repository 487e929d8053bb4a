// Who may do what, once clients present certificates: the role of a
// caller and the decision on one request, a pure function over the
// caller, the verb and what the verb would change. Private to the server
// module; the verbs ask it inside the transaction of the write it guards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/verbs.h"

// The role of a client with this identity (empty: no client
// certificates) among the --admin names.
template <typename Names>
Role role_of(std::string_view identity, const Names& admins) {
  if (identity.empty()) return Role::kEveryone;
  for (const auto& name : admins)
    if (name == identity) return Role::kAdmin;
  return Role::kAgent;
}

// What a write would change, as far as the decision needs it.
struct Target {
  int64_t id = 0;         // the server, part type or part the verb names
  int64_t server_id = 0;  // the server whose parts change (part verbs)
  // The part verbs: the hostname of that server. ADD_SERVER: the hostname
  // of the new server.
  std::string_view hostname;
  bool hostname_taken = false;  // ADD_SERVER: a server has that hostname
};

// Whether the caller may run verb on target: an empty text when it may,
// else the message of its ERR line ("permission denied: NAME may not ...").
std::string refusal(const Caller& caller, Verb verb, const Target& target);
