// A client's identity from its certificate's common names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tls/tls.h"

namespace {

TEST(TlsIdentity, FromTheCommonNames) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> identity;
    std::string why;
  };
  const Case cases[] = {
      {{"web01"}, "web01", ""},
      {{"rack4-node12.example.com"}, "rack4-node12.example.com", ""},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9", ""},  // UTF-8 is bytes like any other
      {{std::string(64, 'a')}, std::string(64, 'a'), ""},
      {{}, std::nullopt, "the client certificate's subject has no common name"},
      {{"a", "b"}, std::nullopt, "the client certificate's subject has more than one common name"},
      {{""}, std::nullopt, "the client certificate's common name is empty or longer than 64 bytes"},
      {{std::string(65, 'a')}, std::nullopt,
       "the client certificate's common name is empty or longer than 64 bytes"},
      {{"web01\n"}, std::nullopt, "the client certificate's common name holds a control byte"},
      {{"web\x01" "01"}, std::nullopt, "the client certificate's common name holds a control byte"},
      {{std::string("web\0" "01", 6)}, std::nullopt,
       "the client certificate's common name holds a control byte"},
      {{"web\x7f"}, std::nullopt, "the client certificate's common name holds a control byte"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(identity_from_common_names(c.names, why), c.identity);
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
