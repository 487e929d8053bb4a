// PostgreSQL URIs in --db: which select the backend, the secrets split out
// of them, messages scrubbed of those secrets, arguments hidden from ps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/postgres/target.h"

namespace {

TEST(PgTarget, SchemesSelectTheBackend) {
  for (const char* db : {"postgresql://h/db", "postgres://h", "postgresql:///db?host=/run/pg"})
    EXPECT_TRUE(is_postgres_uri(db)) << db;
  for (const char* db : {"hwroster.db", "/var/lib/hwroster/hwroster.db", "postgresql:/h",
                         "POSTGRESQL://h/db", "./postgresql://h", ":memory:", ""})
    EXPECT_FALSE(is_postgres_uri(db)) << db;
}

TEST(PgTarget, SecretsComeOutOfTheUri) {
  struct Case {
    const char* uri;
    const char* rest;
    const char* password;
    const char* sslpassword;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"postgresql://u:secret@h:5432/db", "postgresql://u@h:5432/db", "secret", "", {"secret", "secret"}},
      {"postgres://u:p%40ss%2F@h/db", "postgres://u@h/db", "p@ss/", "", {"p%40ss%2F", "p@ss/"}},
      {"postgresql://u:pa:ss@h", "postgresql://u@h", "pa:ss", "", {"pa:ss", "pa:ss"}},
      {"postgresql://u:@h/db", "postgresql://u@h/db", "", "", {}},
      {"postgresql://u@h/db?password=pw&sslmode=require", "postgresql://u@h/db?sslmode=require",
       "pw", "", {"pw", "pw"}},
      {"postgresql://h/db?sslmode=require&password=pw", "postgresql://h/db?sslmode=require", "pw",
       "", {"pw", "pw"}},
      {"postgresql://h/db?password=pw", "postgresql://h/db", "pw", "", {"pw", "pw"}},
      {"postgresql://h/db?sslpassword=k&pass%77ord=p%26w&x=1", "postgresql://h/db?x=1", "p&w", "k",
       {"k", "k", "p%26w", "p&w"}},
      {"postgresql://u:a@h/db?password=b", "postgresql://u@h/db", "b", "", {"a", "a", "b", "b"}},
      // Not userinfo: the '@' comes after the first '/'.
      {"postgresql://h:1/d?host=a@b", "postgresql://h:1/d?host=a@b", "", "", {}},
      {"postgresql:///db?host=/tmp/x&port=5433", "postgresql:///db?host=/tmp/x&port=5433", "", "", {}},
      // A malformed escape is libpq's to refuse; both spellings are secret.
      {"postgresql://u:p%zz@h", "postgresql://u@h", "p%zz", "", {"p%zz", "p%zz"}},
  };
  for (const Case& c : cases) {
    PgTarget t = parse_pg_target(c.uri);
    EXPECT_EQ(t.uri, c.rest) << c.uri;
    EXPECT_EQ(t.password, c.password) << c.uri;
    EXPECT_EQ(t.sslpassword, c.sslpassword) << c.uri;
    EXPECT_EQ(t.secrets, c.secrets) << c.uri;
  }
}

TEST(PgTarget, MessagesAreOneLineWithoutSecrets) {
  const PgTarget t = parse_pg_target("postgresql://hw:s%3Dcr3t@db.example.com/inv");
  const std::pair<std::string, std::string> cases[] = {
      {"connection to server at \"db.example.com\" (192.0.2.7), port 5432 failed: Connection "
       "refused\n\tIs the server running on that host and accepting TCP/IP connections?\n",
       "connection to server at \"db.example.com\" (192.0.2.7), port 5432 failed: Connection "
       "refused; Is the server running on that host and accepting TCP/IP connections?"},
      {"invalid percent-encoded token: \"s%3Dcr3t\"\n", "invalid percent-encoded token: \"***\""},
      {"password s=cr3t rejected, s=cr3t again", "password *** rejected, *** again"},
      {"FATAL:  password authentication failed for user \"hw\"\n",
       "FATAL:  password authentication failed for user \"hw\""},
      {"", ""},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(scrubbed(message, t), expected);
}

TEST(PgTarget, ArgumentsAreHiddenInPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://u:secret@h/db", "postgresql://u:******@h/db"},
      {"--db=postgres://u:pw@h/db?sslpassword=key&password=x",
       "--db=postgres://u:**@h/db?sslpassword=***&password=*"},
      {"/var/lib/hwroster/hwroster.db", "/var/lib/hwroster/hwroster.db"},
      {"--listen=127.0.0.1:9876", "--listen=127.0.0.1:9876"},
      {"postgresql://h/db", "postgresql://h/db"},
  };
  for (const auto& [arg, expected] : cases) {
    std::string copy = arg;
    hide_uri_secrets(copy.data());
    EXPECT_EQ(copy, expected);
  }
}

}  // namespace
