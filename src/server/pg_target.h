// A PostgreSQL connection URI as hwrosterd takes it in --db: which texts
// select the PostgreSQL backend, and the URI split into what libpq gets,
// what logs and messages may show, and the secrets that neither may hold.
// Pure functions over text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// "postgresql://..." or "postgres://...": the PostgreSQL backend; anything
// else is a SQLite database path.
bool is_postgres_uri(std::string_view db);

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

// Overwrites the password and sslpassword of a URI argument in place with
// '*' (so that ps shows no secret once the server has read its arguments);
// other arguments are left alone.
void hide_uri_secrets(char* arg);
