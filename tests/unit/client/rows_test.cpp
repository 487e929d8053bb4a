// Row layouts by verb, byte for byte.
#include <gtest/gtest.h>

#include "client/client.h"

namespace {

// A row already split into fields, so these cases test the layout apart from the splitting of
// replies.
struct RowCase {
  const char* verb;
  std::vector<std::string> fields;
  const char* expected;
};

// Starts from an empty string on each call, so a result holds exactly one rendered row and can be
// compared whole.
std::string render(const std::string& verb, const std::vector<std::string>& fields) {
  std::string out;
  print_row(verb, fields, out);
  return out;
}

// A layout needs a minimum of fields: five for a server, three for a part type. Extra fields are
// ignored, while a shorter row falls back to its fields with a space after each, as in "3 a h l ".
// Verbs without a layout join the fields with two spaces and leave none at the end, so an empty
// middle field shows as four spaces between a and c.
TEST(PrintRow, LayoutsByVerb) {
  const RowCase cases[] = {
      {"LIST_SERVERS", {"3", "alpha", "alpha-host", "rack 4", "first server"},
       "[3] alpha  (alpha-host)  loc: rack 4\n      first server\n"},
      {"ADD_SERVER", {"3", "a", "h", "l", "d", "sixth"}, "[3] a  (h)  loc: l\n      d\n"},
      {"LIST_SERVERS", {"3", "a", "h", "l"}, "3 a h l \n"},
      {"LIST_PART_TYPES", {"2", "gpu", "Graphics card"}, "[2] gpu  \u2014  Graphics card\n"},
      {"ADD_PART_TYPE", {"2", "gpu", "x", "extra"}, "[2] gpu  \u2014  x\n"},
      {"ADD_PART_TYPE", {"2", "gpu"}, "2 gpu \n"},
      {"EDIT_SERVER", {"a", "b"}, "a  b\n"},
      {"REMOVE_PART", {"only"}, "only\n"},
      {"SOMETHING_ELSE", {"a", "", "c"}, "a    c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.verb, c.fields), c.expected) << c.verb;
}

TEST(PrintRow, EmptyRowIsAnEmptyLineUnderEveryVerb) {
  for (const char* verb : {"LIST_SERVERS", "LIST_PART_TYPES", "GET_PART", "EDIT_PART", "X"})
    EXPECT_EQ(render(verb, {}), "\n") << verb;
}

// The fields arrive as type, id, server, serial and time, but the id is printed first. An empty
// serial and the exact text "NULL" become "(none)", while "null" is kept. An empty time and "0"
// become "unknown"; 86400 is one day and gives 1970-01-02. With four fields the layout does not
// apply.
TEST(PrintRow, PartLayoutFirstLine) {
  const RowCase cases[] = {
      {"GET_PART", {"nic", "17", "3", "NULL", "0"},
       "[17] nic  server:#3  serial: (none)  updated: unknown\n"},
      {"LIST_PARTS", {"disk", "5", "1", "", ""},
       "[5] disk  server:#1  serial: (none)  updated: unknown\n"},
      {"LIST_PARTS", {"disk", "5", "1", "null", "86400"},
       "[5] disk  server:#1  serial: null  updated: 1970-01-02 00:00 UTC\n"},
      {"ADD_PART", {"cpu", "9", "2", "S1", "1700000000"},
       "[9] cpu  server:#2  serial: S1  updated: 2023-11-14 22:13 UTC\n"},
      // strtoll rules: leading blanks and sign, text after the digits ignored.
      {"UPSERT_PART", {"cpu", "9", "2", "S1", " +60s"},
       "[9] cpu  server:#2  serial: S1  updated: 1970-01-01 00:01 UTC\n"},
      {"UPSERT_PART", {"cpu", "9", "2", "S1", "-60"},
       "[9] cpu  server:#2  serial: S1  updated: 1969-12-31 23:59 UTC\n"},
      // Not a number, or out of range: shown as received.
      {"GET_PART", {"cpu", "9", "2", "S1", "yesterday"},
       "[9] cpu  server:#2  serial: S1  updated: yesterday\n"},
      {"GET_PART", {"cpu", "9", "2", "S1", "99999999999999999999"},
       "[9] cpu  server:#2  serial: S1  updated: 99999999999999999999\n"},
      {"GET_PART", {"cpu", "9", "2", "S1", "9223372036854775807"},
       "[9] cpu  server:#2  serial: S1  updated: 9223372036854775807\n"},
      {"GET_PART", {"cpu", "9", "2", "S1"}, "cpu 9 2 S1 \n"},
  };
  // The failure message shows the time field, index 4, where there is one. The four-field row
  // gives 4 % 4 = 0 and shows its first field instead of reading past the end.
  for (const auto& c : cases) EXPECT_EQ(render(c.verb, c.fields), c.expected) << c.fields[4 % c.fields.size()];
}

TEST(PrintRow, PartKeyLinesAndLists) {
  const std::vector<std::string> head = {"nic", "17", "3", "NULL", "0"};
  // Renders the common head plus the given key and value pairs, and returns just the lines below
  // the head. The cut at 54 holds only while head renders to that length, so a change to head or
  // to the first line's layout must change the number too.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> f = head;
    f.insert(f.end(), tail.begin(), tail.end());
    return render("GET_PART", f).substr(54);  // skip the first line
  };
  // Checks the length that the lambda cuts at: "[17] nic  server:#3  serial: (none)  updated:
  // unknown" has 53 characters and the newline is the 54th.
  EXPECT_EQ(render("GET_PART", head).size(), 54u);
  EXPECT_EQ(with({"mac_address", "aa:bb", "ip_addresses", "10.0.0.1/24\x02" "fe80::1/64"}),
            "  mac_address: aa:bb\n  ip_addresses: 10.0.0.1/24, fe80::1/64\n");
  // A key without a value after it is left out, without harm to the pairs before it.
  EXPECT_EQ(with({"mac_address", "aa:bb", "dangling"}), "  mac_address: aa:bb\n");
  // model is not a list key, so its \x02 byte goes out unchanged instead of becoming ", ".
  EXPECT_EQ(with({"model", "a\x02" "b"}), "  model: a\x02" "b\n");
  EXPECT_EQ(with({"partition_ids", "p1"}), "  partition_ids: p1\n");
  // List values follow the rule of split: a trailing empty item is dropped, while the leading one
  // in the vm_server_ids case below stays and leaves ", 4".
  EXPECT_EQ(with({"partition_sizes_gb", "1\x02" "2\x02"}), "  partition_sizes_gb: 1, 2\n");
  EXPECT_EQ(with({"vm_hostnames", ""}), "  vm_hostnames: \n");
  EXPECT_EQ(with({"display_outputs", "HDMI-A-1\x02" "DP-1"}), "  display_outputs: HDMI-A-1, DP-1\n");
  EXPECT_EQ(with({"vm_server_ids", "\x02" "4"}), "  vm_server_ids: , 4\n");
}

TEST(ListFields, NamesEveryListValuedKey) {
  // The comparison covers order as well as content, so a list key that is added, removed or moved
  // must be changed here too.
  const std::vector<std::string_view> keys(kListFields.begin(), kListFields.end());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"ip_addresses", "partition_ids",
                                                 "partition_sizes_gb", "vm_hostnames",
                                                 "vm_server_ids", "display_outputs"}));
}

}  // namespace

namespace {

// The history's change rows: a part's event with its keys, a server's and
// a part type's; an addition's new values, a removal's old ones; a row
// whose last value (empty) the split dropped; a row too short.
TEST(PrintRow, ChangeRows) {
  // Nine fields come first, then key, old value and new value in threes. A part id other than 0
  // puts that id in the brackets; with 0 the row is a server's if its server id is set, else a
  // part type's. Unlike in a part row, time 0 is printed as a date. The dropped last value of
  // description counts as empty, which leaves three spaces before the bracket.
  const RowCase cases[] = {
      {"LIST_CHANGES",
       {"change", "12", "1700000000", "3", "7", "disk", "changed", "SYNC_MACHINE", "10.0.0.5",
        "device_name", "sda", "sdb", "serial", "S1", "S2"},
       "#12 2023-11-14 22:13:20 UTC [7] disk changed  device_name: sda \u2192 sdb; serial: S1 "
       "\u2192 S2  (SYNC_MACHINE from 10.0.0.5)\n"},
      {"LIST_CHANGES",
       {"change", "13", "1700000000", "4", "7", "disk", "moved", "SYNC_MACHINE", "::1",
        "server_id", "3", "4"},
       "#13 2023-11-14 22:13:20 UTC [7] disk moved  server_id: 3 \u2192 4  (SYNC_MACHINE from ::1)\n"},
      {"LIST_CHANGES",
       {"change", "14", "1700000000", "4", "7", "disk", "retired", "SYNC_MACHINE", "::1"},
       "#14 2023-11-14 22:13:20 UTC [7] disk retired  (SYNC_MACHINE from ::1)\n"},
      {"LIST_CHANGES",
       {"change", "1", "0", "1", "0", "", "added", "ADD_SERVER", "local", "name", "", "web01",
        "description", ""},
       "#1 1970-01-01 00:00:00 UTC [server 1] added  name: web01; description:   (ADD_SERVER from "
       "local)\n"},
      {"LIST_CHANGES",
       {"change", "2", "x", "0", "0", "psu", "removed", "REMOVE_PART_TYPE", "local", "name", "psu"},
       "#2 x [part type] psu removed  name: psu  (REMOVE_PART_TYPE from local)\n"},
      {"LIST_CHANGES", {"change", "3", "0"}, "change 3 0 \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.verb, c.fields), c.expected) << c.fields[1];
}

// The first row is the word sync followed by pairs of name and count, and fills n without being
// printed. The row after it has the five fields of a part and gets the part layout.
TEST(SyncReply, CountsFromTheFirstRowAndPartRowsAsUpserts) {
  std::string out, err;
  SyncCounts n;
  EXPECT_EQ(interpret_sync_reply("OK\nsync\x01" "added\x01" "1\x01updated\x01" "2\x01unchanged\x01"
                                 "3\x01moved\x01" "4\x01retired\x01" "5\x01revived\x01" "6\r\n"
                                 "disk\x01" "7\x01" "1\x01S1\x01" "0\nEND\n",
                                 out, err, n),
            0);
  EXPECT_EQ(out, "[7] disk  server:#1  serial: S1  updated: unknown\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::vector<long long>({n.added, n.updated, n.unchanged, n.moved, n.retired, n.revived}),
            std::vector<long long>({1, 2, 3, 4, 5, 6}));
  // Three ways to lack the counts: no row, END at once, and a count that is not a number. Both
  // strings are cleared each time so that text from an earlier case can neither pass nor fail a
  // later one.
  for (const char* bad : {"OK\n", "OK\nEND\n", "OK\nsync\x01" "added\x01x\nEND\n"}) {
    out.clear();
    err.clear();
    EXPECT_EQ(interpret_sync_reply(bad, out, err, n), 1) << bad;
    // rfind with position 0 tests for a prefix, so what follows the opening bracket is left
    // unchecked.
    EXPECT_EQ(err.rfind("error: unexpected response: OK without the sync counts (", 0), 0u) << err;
    EXPECT_EQ(out, "");
  }
  err.clear();
  EXPECT_EQ(interpret_sync_reply("ERR no such server: 9\n", out, err, n), 1);
  EXPECT_EQ(err, "server error: no such server: 9\n");
}

}  // namespace
