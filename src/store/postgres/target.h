// A PostgreSQL connection URI as hwrosterd takes it in --db, split into
// what libpq gets, what logs and messages may show, and the secrets that
// neither may hold.
// Pure functions over text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

struct PgTarget {
  // The URI without its password and sslpassword (the userinfo's
  // ":password" and those query parameters): what libpq parses and what
  // logs and messages show.
  std::string uri;
  std::string password;     // decoded; empty when the URI has none
  std::string sslpassword;  // decoded; empty when the URI has none
  // Every spelling of a secret that libpq or the URI may echo (as written,
  // and decoded), for scrubbed().
  std::vector<std::string> secrets;
};

// Splits the secrets out of a URI for which is_postgres_uri holds. The
// rest is left as written for libpq to parse and judge.
PgTarget parse_pg_target(std::string_view uri);

// message on one line (libpq's line breaks and tabs become "; " and
// spaces, trailing ones dropped) with every secret of target written
// "***".
std::string scrubbed(std::string_view message, const PgTarget& target);
