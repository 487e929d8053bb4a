// The server's side of the line protocol: request framing and splitting,
// ERR lines, and the pure pieces of the verbs (ids, natural keys, the
// upsert plan, the stored field form, reply rows, request checks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/verbs.h"
#include "server/protocol.h"

namespace {

using Views = std::vector<std::string_view>;

TEST(ServerProtocol, RequestLineIsTheBytesBeforeTheFirstLineFeed) {
  // The input still has its line feed. At most one carriage return right before it is dropped, and
  // whatever follows the first line feed is ignored.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"LIST_SERVERS\n", "LIST_SERVERS"},
      {"LIST_SERVERS\r\n", "LIST_SERVERS"},
      {"A\r\r\n", "A\r"},  // one carriage return only
      {"A\rB\n", "A\rB"},
      {"A\nB\n", "A"},
      {"\n", ""},
      {"\r\n", ""},
  };
  for (const auto& [received, line] : cases) EXPECT_EQ(request_line(received), line) << received;
}

TEST(ServerProtocol, SplitKeepsEveryPiece) {
  // There is one more piece than there are separators, so a separator at either end yields an
  // empty piece there. The byte \x02 does not split. The literals are broken after \x01 where a
  // hex digit follows, since the compiler would otherwise read that digit as part of the escape.
  const std::pair<std::string_view, Views> cases[] = {
      {"", {""}},
      {"A", {"A"}},
      {"EDIT_SERVER\x01" "5\x01location\x01", {"EDIT_SERVER", "5", "location", ""}},
      {"\x01" "a", {"", "a"}},
      {"a\x01\x01" "b", {"a", "", "b"}},
      {"\x01", {"", ""}},
      {"a\x02" "b\x01" "c", {"a\x02" "b", "c"}},
  };
  // Shared by all the cases without being cleared, so split_fields has to replace what the
  // previous line left in it.
  std::vector<std::string_view> fields;
  for (const auto& [line, expected] : cases) {
    split_fields(line, fields);
    EXPECT_EQ(fields, expected) << line;
  }
}

TEST(ServerProtocol, ErrLinesNeverBreak) {
  EXPECT_EQ(err_reply("no such server: 7"), "ERR no such server: 7\n");
  // A raw line feed inside the message would end the reply early and make the client read the rest
  // as another line.
  EXPECT_EQ(err_reply("a\nb\rc\x01" "d\x7f"), "ERR a\\x0ab\\x0dc\\x01d\\x7f\n");
  EXPECT_EQ(shown("web01"), "web01");
  // Bytes above ASCII are escaped one at a time, so the two bytes of the u with umlaut become two
  // escapes.
  EXPECT_EQ(shown("M\xc3\xbcller\x02"), "M\\xc3\\xbcller\\x02");
  // Cut to 64 characters, with the dots added on top of them.
  EXPECT_EQ(shown(std::string(70, 'x')), std::string(64, 'x') + "...");
}

TEST(ServerProtocol, IdsAreDecimalFromOneToInt64Max) {
  const std::pair<std::string_view, int64_t> good[] = {
      {"1", 1}, {"42", 42}, {"007", 7}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, value] : good) {
    int64_t id = 0;
    EXPECT_TRUE(parse_id(text, id)) << text;
    EXPECT_EQ(id, value) << text;
  }
  // 9223372036854775808 is one more than the largest id. 18446744073709551617 is 2^64 + 1, which
  // would wrap round to the valid id 1 if the overflow went unnoticed.
  for (std::string_view bad : {"", "0", "00", "-1", "+1", " 1", "1 ", "1a", "0x10", "1e3",
                               "9223372036854775808", "18446744073709551617",
                               "99999999999999999999999"}) {
    // A value other than 0 shows that a failed parse leaves the output alone and does not reset
    // it.
    int64_t id = 5;
    EXPECT_FALSE(parse_id(bad, id)) << bad;
    EXPECT_EQ(id, 5) << bad;
  }
}

TEST(ServerProtocol, NaturalKeyPerTypeName) {
  // Types without a natural key, unknown ones among them, give an empty field name. Type names are
  // matched with their case, so "Disk" is unknown.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"memory_stick", "locator"},
      {"memory_slot", "locator"},
      {"cpu", "socket_designation"},
      {"cpu_slot", "socket_designation"},
      {"disk", "device_name"},
      {"nic", "name"},
      {"gpu", ""},
      {"psu", ""},
      {"Disk", ""},
  };
  for (const auto& [type, field] : cases) EXPECT_EQ(natural_key_field(type), field) << type;
  EXPECT_TRUE(is_given("S1"));
  EXPECT_TRUE(is_given("null"));
  EXPECT_FALSE(is_given(""));
  EXPECT_FALSE(is_given("NULL"));
}

TEST(ServerProtocol, UpsertPlanByTypeAndWhatIsGiven) {
  using L = Lookup;
  // The lookups are compared in order, since a plan with two steps goes from the closer match to
  // the looser one. A stick with serial S1 at A1 is sought by both first, then as a part at A1
  // that has no serial yet. A disk is sought by its serial alone first, wherever it is attached,
  // and then by its name among disks without a serial.
  struct Case {
    std::string_view type, serial, key;
    std::vector<Lookup> plan;
  };
  // The stored fields appear in a lookup just where neither serial nor key is given, as there is
  // nothing else to compare.
  const std::string_view f = "k\x01v";
  const Case cases[] = {
      // Identity is the position.
      {"memory_stick", "", "A1", {{L::kKey, "A1", "", ""}}},
      {"memory_stick", "NULL", "A1", {{L::kKey, "A1", "", ""}}},
      {"memory_stick", "S1", "A1", {{L::kKeyAndSerial, "A1", "S1", ""}, {L::kKeyNoSerial, "A1", "", ""}}},
      {"memory_slot", "S1", "A1", {{L::kKeyAndSerial, "A1", "S1", ""}, {L::kKeyNoSerial, "A1", "", ""}}},
      {"cpu", "S1", "Proc 1", {{L::kKeyAndSerial, "Proc 1", "S1", ""}, {L::kKeyNoSerial, "Proc 1", "", ""}}},
      {"cpu_slot", "", "Proc 1", {{L::kKey, "Proc 1", "", ""}}},
      {"nic", "S1", "eth0", {{L::kKeyAndSerial, "eth0", "S1", ""}, {L::kKeyNoSerial, "eth0", "", ""}}},
      {"memory_stick", "S1", "", {{L::kSerial, "", "S1", ""}}},
      {"memory_stick", "", "", {{L::kNeither, "", "", f}}},
      // Identity is the serial.
      {"disk", "S1", "sda", {{L::kSerial, "", "S1", ""}, {L::kKeyNoSerial, "sda", "", ""}}},
      {"disk", "S1", "", {{L::kSerial, "", "S1", ""}}},
      {"disk", "", "sda", {{L::kKey, "sda", "", ""}}},
      {"disk", "NULL", "", {{L::kNeither, "", "", f}}},
      {"gpu", "0000:af:00.0", "", {{L::kSerial, "", "0000:af:00.0", ""}}},
      {"gpu", "", "", {{L::kNeither, "", "", f}}},
      {"psu", "P1", "", {{L::kSerial, "", "P1", ""}}},
      // A type without a natural key ignores one.
      {"psu", "P1", "x", {{L::kSerial, "", "P1", ""}}},
      {"psu", "", "x", {{L::kNeither, "", "", f}}},
  };
  for (const Case& c : cases) {
    UpsertPlan plan = upsert_plan(c.type, c.serial, c.key, f);
    // The plan is copied into a vector so that one comparison covers the number of steps, their
    // order and their contents.
    EXPECT_EQ(std::vector<Lookup>(plan.begin(), plan.end()), c.plan)
        << c.type << " serial '" << c.serial << "' key '" << c.key << "'";
  }
}

TEST(ServerProtocol, StoredFieldsRoundTrip) {
  // Empty values at the end are the delicate case: the encoded text then ends in a separator,
  // which must come back as an empty value and not be dropped. The empty list must come back
  // without a pair.
  const std::vector<std::vector<FieldPair>> cases = {
      {},
      {{"a", ""}},
      {{"a", "1"}, {"b", ""}},
      {{"ip_addresses", "10.0.0.1/24\x02" "fe80::1/64"}, {"k", "v\r\x7f"}},
      {{"x", ""}, {"y", ""}, {"z", "3"}},
  };
  for (const auto& pairs : cases) {
    const std::string encoded = encode_fields(pairs);
    std::vector<FieldPair> back;
    decode_fields(encoded, back);
    EXPECT_EQ(back, pairs) << encoded;
  }
  // The round trip would pass with any form that both functions agree on, so this pins the bytes
  // themselves.
  EXPECT_EQ(encode_fields({{"a", "1"}, {"b", ""}}), "a\x01" "1\x01" "b\x01");
}

TEST(ServerProtocol, ReplyRows) {
  std::string out;
  // The empty description still gets its separator, so the row keeps its number of columns.
  append_server_row(out, {3, "alpha", "alpha-host", "rack 4", ""});
  append_part_type_row(out, {2, "gpu", "Graphics card"});
  append_part_row(out, {"nic", 17, 3, "", 86400, "mac_address\x01" "aa:bb"});
  // The stored fields are appended as they are, because they already use the same separator. With
  // none stored the row ends right after the number, without a trailing separator, so a reader
  // does not see an empty key.
  append_part_row(out, {"psu", 18, 3, "P1", 0, ""});
  EXPECT_EQ(out,
            "3\x01" "alpha\x01" "alpha-host\x01rack 4\x01\n"
            "2\x01gpu\x01Graphics card\n"
            "nic\x01" "17\x01" "3\x01\x01" "86400\x01mac_address\x01" "aa:bb\n"
            "psu\x01" "18\x01" "3\x01P1\x01" "0\n");
}

TEST(ServerProtocol, RequestChecksNeedNoDatabase) {
  const std::string id_range = "(expected a decimal number from 1 to 9223372036854775807)";
  // A trailing separator counts as one more, empty argument, which is why LIST_SERVERS followed by
  // one is a usage error. Text from the request is quoted in its escaped form, so FO, a line feed
  // and O show up as FO\x0aO.
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "empty request"},
      {"\x01x", "empty verb"},
      {"FOO\x01" "1", "unknown verb: FOO"},
      {"list_servers", "unknown verb: list_servers"},
      {"FO\nO\x02", "unknown verb: FO\\x0aO\\x02"},
      {"LIST_SERVERS\x01", "usage: LIST_SERVERS"},
      {"LIST_PART_TYPES\x01x", "usage: LIST_PART_TYPES"},
      {"ADD_SERVER\x01" "a\x01" "b\x01" "c", "usage: ADD_SERVER name hostname location description"},
      {"ADD_SERVER\x01" "a\x01" "b\x01" "c\x01" "d\x01", "usage: ADD_SERVER name hostname location description"},
      {"EDIT_SERVER\x01" "1\x01name", "usage: EDIT_SERVER id field value"},
      {"REMOVE_SERVER", "usage: REMOVE_SERVER id"},
      {"ADD_PART_TYPE\x01psu", "usage: ADD_PART_TYPE name description"},
      {"EDIT_PART_TYPE\x01" "1\x01name\x01x\x01y", "usage: EDIT_PART_TYPE id field value"},
      {"REMOVE_PART_TYPE\x01" "1\x01", "usage: REMOVE_PART_TYPE id"},
      {"ADD_PART\x01" "disk", "usage: ADD_PART type server_id [key value]..."},
      {"UPSERT_PART\x01" "disk", "usage: UPSERT_PART type server_id [key value]..."},
      {"EDIT_PART", "usage: EDIT_PART part_id [key value]..."},
      {"REMOVE_PART\x01" "1\x01" "2", "usage: REMOVE_PART part_id"},
      {"LIST_PARTS", "usage: LIST_PARTS server_id [type]"},
      {"LIST_PARTS\x01" "1\x01" "disk\x01", "usage: LIST_PARTS server_id [type]"},
      {"GET_PART\x01", "invalid part id '' " + id_range},
      {"GET_PART\x01-1", "invalid part id '-1' " + id_range},
      {"REMOVE_SERVER\x01" "0", "invalid server id '0' " + id_range},
      {"EDIT_SERVER\x01 1\x01name\x01x", "invalid server id ' 1' " + id_range},
      {"LIST_PARTS\x01" "18446744073709551617", "invalid server id '18446744073709551617' " + id_range},
      {"ADD_PART\x01" "disk\x01" "x", "invalid server id 'x' " + id_range},
      {"REMOVE_PART_TYPE\x01" "1.0", "invalid part type id '1.0' " + id_range},
      {"EDIT_SERVER\x01" "1\x01Name\x01x",
       "unknown field 'Name' (allowed: name, hostname, location, description)"},
      {"EDIT_PART_TYPE\x01" "1\x01hostname\x01x", "unknown field 'hostname' (allowed: name, description)"},
      {"ADD_PART_TYPE\x01\x01" "desc", "empty part type name"},
      {"EDIT_PART_TYPE\x01" "1\x01name\x01", "empty part type name"},
      {"ADD_PART\x01" "disk\x01" "1\x01serial", "odd number of key/value fields (key 'serial' has no value)"},
      {"EDIT_PART\x01" "1\x01" "a\x01" "1\x01" "b", "odd number of key/value fields (key 'b' has no value)"},
      {"UPSERT_PART\x01" "disk\x01" "1\x01\x01" "v", "empty key (with value 'v')"},
  };
  for (const auto& [line, error] : cases) {
    // A new command for each line, so nothing parsed from one request can leak into the next.
    Command cmd;
    cmd.line = std::string(line);
    std::string why;
    EXPECT_FALSE(prepare(cmd, why)) << line;
    EXPECT_EQ(why, error) << line;
  }
}

TEST(ServerProtocol, RepeatedKeysKeepTheLastValueInKeyOrder) {
  Command cmd;
  // The key b comes three times, with 1, 3 and, from the separator at the very end, an empty
  // value. The last one wins even though it is empty.
  cmd.line = "ADD_PART\x01" "disk\x01" "1\x01" "b\x01" "1\x01" "a\x01" "2\x01" "b\x01" "3\x01"
             "B\x01" "4\x01\xc3\xa9\x01" "5\x01" "b\x01";
  std::string why;
  ASSERT_TRUE(prepare(cmd, why)) << why;
  // The order is that of unsigned bytes: B is 0x42, a is 0x61, b is 0x62, and the accented letter
  // starts with 0xc3. Comparing as signed chars would put the accented key first.
  const std::vector<FieldPair> expected = {{"B", "4"}, {"a", "2"}, {"b", ""}, {"\xc3\xa9", "5"}};
  EXPECT_EQ(cmd.pairs, expected);
  EXPECT_EQ(cmd.id, 1);
  EXPECT_EQ(cmd.type, "disk");
}

}  // namespace
