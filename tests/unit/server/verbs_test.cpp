// The verbs on a real database of each backend (SQLite in memory, a new
// PostgreSQL database), request bytes in and reply bytes out: outcomes that
// need the database, upsert matching, byte exactness.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "hwrosterd/hwrosterd.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

// Each test starts with an empty inventory on the backend given by the test parameter. ask()
// returns the raw reply, for exact bytes and errors; rows() expects an OK reply and splits it;
// part_id() reduces a one-row reply to the id that shows which part was matched. open_new() can be
// called again within a test to start ids from 1.
class Verbs : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    open_new();
  }

  // A new, empty inventory.
  void open_new() {
    // Closes the old inventory before db_ is handed over again below, so no open inventory is left
    // on a database that may be replaced.
    inv_.reset();
    std::string error;
    inv_ = open_local_inventory(GetParam(), db_, error);
    ASSERT_TRUE(inv_) << error;
  }

  std::string ask(const Strings& fields) { return inv_->request(request_line(fields)); }

  // The rows of an OK reply, each split into its fields.
  std::vector<Strings> rows(const Strings& fields) {
    std::string reply = ask(fields);
    std::vector<Strings> out;
    Strings lines = split(reply, '\n');
    // An ERR reply fails these checks but does not stop the helper: with a single line the loop
    // below has nothing to read and the result is empty.
    EXPECT_GE(lines.size(), 2u) << reply;
    EXPECT_EQ(lines.front(), "OK") << reply;
    EXPECT_EQ(lines.back(), "END") << reply;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      // split() drops an empty last field; the server sends every field.
      Strings f = split(lines[i], '\x01');
      // For 1\x01web01\x01h\x01\x01 split() gives four fields, the last one empty; the fifth, an
      // empty description, is put back here.
      if (!lines[i].empty() && lines[i].back() == '\x01') f.push_back("");
      out.push_back(f);
    }
    return out;
  }

  // The id of the part row an ADD_PART or UPSERT_PART answered with.
  std::string part_id(const Strings& fields) {
    std::vector<Strings> r = rows(fields);
    // "?" can equal no id, so an error reply or an unexpected number of rows fails the caller's
    // comparison without an index past the end.
    return r.size() == 1 && r[0].size() >= 2 ? r[0][1] : "?";
  }

  std::unique_ptr<PgDatabase> db_;
  std::unique_ptr<LocalInventory> inv_;
};

TEST_P(Verbs, RepliesAsSent) {
  // A script, not a set of separate cases: each step works on what the earlier ones left. Names
  // compare by case, so WEB01 is accepted beside web01 as server 2, and "psu " with a trailing
  // space is not psu. The refused add leaves no server 3, which the steps on id 3 rely on. An
  // empty type in LIST_PARTS means no filter, where an unknown type is an error.
  const std::pair<Strings, std::string> steps[] = {
      {{"LIST_SERVERS"}, "OK\nEND\n"},
      {{"ADD_SERVER", "web01", "h", "", ""}, "OK\n1\x01web01\x01h\x01\x01\nEND\n"},
      {{"ADD_SERVER", "WEB01", "h", "l", "d"}, "OK\n2\x01WEB01\x01h\x01l\x01" "d\nEND\n"},
      {{"ADD_SERVER", "web01", "x", "y", "z"}, "ERR a server named 'web01' already exists\n"},
      {{"EDIT_SERVER", "1", "name", "web01"}, "OK\nEND\n"},  // its own name again
      {{"EDIT_SERVER", "1", "description", ""}, "OK\nEND\n"},
      {{"EDIT_SERVER", "3", "hostname", "x"}, "ERR no such server: 3\n"},
      {{"EDIT_SERVER", "2", "name", "web01"}, "ERR a server named 'web01' already exists\n"},
      {{"ADD_PART_TYPE", "disk", "again"}, "ERR a part type named 'disk' already exists\n"},
      {{"ADD_PART_TYPE", "psu", ""}, "OK\n8\x01psu\x01\nEND\n"},
      {{"EDIT_PART_TYPE", "8", "name", "gpu"}, "ERR a part type named 'gpu' already exists\n"},
      {{"EDIT_PART_TYPE", "99", "description", "x"}, "ERR no such part type: 99\n"},
      {{"REMOVE_PART_TYPE", "99"}, "ERR no such part type: 99\n"},
      {{"ADD_PART", "psu ", "1"}, "ERR no such part type: psu \n"},
      {{"ADD_PART", "psu", "3"}, "ERR no such server: 3\n"},
      {{"UPSERT_PART", "psu", "3", "serial", "P1"}, "ERR no such server: 3\n"},
      {{"EDIT_PART", "1", "a", "b"}, "ERR no such part: 1\n"},
      {{"REMOVE_PART", "1"}, "ERR no such part: 1\n"},
      {{"GET_PART", "9223372036854775807"}, "ERR no such part: 9223372036854775807\n"},
      {{"LIST_PARTS", "2", "nope"}, "ERR no such part type: nope\n"},
      {{"LIST_PARTS", "3"}, "ERR no such server: 3\n"},
      {{"LIST_PARTS", "2", ""}, "OK\nEND\n"},
      {{"REMOVE_SERVER", "2"}, "OK\nEND\n"},
      {{"REMOVE_SERVER", "2"}, "ERR no such server: 2\n"},
      {{"LIST_SERVERS"}, "OK\n1\x01web01\x01h\x01\x01\nEND\n"},
  };
  for (const auto& [fields, reply] : steps) EXPECT_EQ(ask(fields), reply) << fields[0];
  // Carriage return and line feed end the line; what follows is not read.
  EXPECT_EQ(inv_->request("LIST_PART_TYPES\r\nGARBAGE"), ask({"LIST_PART_TYPES"}));
}

TEST_P(Verbs, FieldBytesComeBackUnchanged) {
  // The length 3 is given because the literal holds a NUL, where a plain conversion would stop.
  // The string has bytes that are not valid UTF-8 and a carriage return in mid line, but neither
  // \x01 nor a line feed, which separate fields and end rows.
  const std::string odd = std::string("a\0b", 3) + "\x02\r\xff\xc3\xa9 \t";
  ask({"ADD_SERVER", odd, odd, odd, odd});
  EXPECT_EQ(rows({"LIST_SERVERS"}), (std::vector<Strings>{{"1", odd, odd, odd, odd}}));
  std::vector<Strings> part = rows({"ADD_PART", "disk", "1", "serial", odd, odd, odd, "z", ""});
  ASSERT_EQ(part.size(), 1u);
  // The time is compared with itself, as it cannot be foreseen. The serial has left the pairs for
  // its own column, and z is kept with its empty value.
  EXPECT_EQ(part[0], (Strings{"disk", "1", "1", odd, part[0][4], odd, odd, "z", ""}));
  EXPECT_EQ(rows({"GET_PART", "1"}), part);
  EXPECT_EQ(rows({"LIST_PARTS", "1", "disk"}), part);
}

// Names, serials and natural keys are looked up and kept unique however
// long they are (a request may hold a megabyte; these do not compress).
TEST_P(Verbs, LongNamesSerialsAndKeysWorkLikeShortOnes) {
  // A fixed seed gives the same letters on every run.
  std::mt19937 rng(11);
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + rng() % 26);
  // Differs from big only after 200000 equal characters, so a lookup on a shortened name would
  // take the two for one.
  const std::string other = big + "2";
  const std::string taken = "ERR a server named '" + big.substr(0, 64) + "...' already exists\n";
  EXPECT_EQ(rows({"ADD_SERVER", big, "h", "l", "d"}).size(), 1u);
  EXPECT_EQ(ask({"ADD_SERVER", big, "x", "y", "z"}), taken);
  EXPECT_EQ(rows({"ADD_SERVER", other, "h", "l", "d"}).size(), 1u);
  EXPECT_EQ(ask({"EDIT_SERVER", "2", "name", big}), taken);
  EXPECT_EQ(rows({"ADD_PART_TYPE", big, "long"}).size(), 1u);
  EXPECT_EQ(ask({"ADD_PART_TYPE", big, "again"}).substr(0, 23), "ERR a part type named '");
  EXPECT_EQ(part_id({"UPSERT_PART", "disk", "1", "serial", big, "device_name", other}), "1");
  EXPECT_EQ(part_id({"UPSERT_PART", "disk", "1", "serial", big, "device_name", "sda"}), "1");
  // Part 1 had this device name until the upsert above renamed it to sda, so nothing matches and
  // part 2 is made.
  EXPECT_EQ(part_id({"UPSERT_PART", "disk", "1", "device_name", other}), "2");
  EXPECT_EQ(part_id({"UPSERT_PART", "memory_stick", "1", "locator", big}), "3");
  EXPECT_EQ(part_id({"UPSERT_PART", "memory_stick", "1", "locator", big, "serial", other}), "3");
  // A type of this name has no natural key and no serial is given, so the match is on all fields:
  // the first upsert makes part 4 and the second finds it.
  EXPECT_EQ(part_id({"UPSERT_PART", big, "1", "model", other}), "4");
  EXPECT_EQ(part_id({"UPSERT_PART", big, "1", "model", other}), "4");
}

TEST_P(Verbs, UpdatesSetGivenKeysKeepTheOthersAndTouchTheTime) {
  ask({"ADD_SERVER", "s", "h", "l", "d"});
  const time_t before = time(nullptr);
  std::vector<Strings> added = rows({"ADD_PART", "memory_stick", "1", "locator", "A1", "size_mb",
                                     "8192", "speed_mhz", "2666", "serial", "S1"});
  ASSERT_EQ(added.size(), 1u);
  // Fields come back sorted by key whatever order they were sent in, with the serial in its own
  // column before the time.
  EXPECT_EQ(added[0], (Strings{"memory_stick", "1", "1", "S1", added[0][4], "locator", "A1",
                               "size_mb", "8192", "speed_mhz", "2666"}));
  const long long t = std::stoll(added[0][4]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, time(nullptr));

  // Locator and serial both agree, so this updates part 1: size_mb is replaced, rank is added and
  // speed_mhz, not given, stays 2666.
  EXPECT_EQ(part_id({"UPSERT_PART", "memory_stick", "1", "locator", "A1", "serial", "S1",
                     "size_mb", "16384", "rank", "2"}),
            "1");
  EXPECT_EQ(ask({"EDIT_PART", "1", "manufacturer", "Acme", "serial", "S2"}), "OK\nEND\n");
  std::vector<Strings> got = rows({"GET_PART", "1"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Strings{"memory_stick", "1", "1", "S2", got[0][4], "locator", "A1",
                             "manufacturer", "Acme", "rank", "2", "size_mb", "16384",
                             "speed_mhz", "2666"}));
  // Not strictly greater, since times are whole seconds and the edit can fall in the same one.
  EXPECT_GE(std::stoll(got[0][4]), t);
  // An edit that changes the natural key moves the part: the old locator no
  // longer finds it.
  ask({"EDIT_PART", "1", "locator", "B1"});
  EXPECT_EQ(part_id({"UPSERT_PART", "memory_stick", "1", "locator", "B1"}), "1");
  EXPECT_EQ(part_id({"UPSERT_PART", "memory_stick", "1", "locator", "A1"}), "2");
}

// Each case: parts added in order (ids from 1), then upserts and the id each
// one must land on (a new id when nothing matches).
struct MatchCase {
  const char* name;
  std::vector<Strings> added;  // type, then key/value fields; on server 1 unless "@2" first
  // Request fields without verb and server, and the expected id. Each upsert runs on what the one
  // before left behind.
  std::vector<std::pair<Strings, std::string>> upserts;
};

TEST_P(Verbs, UpsertMatching) {
  // For a disk the serial decides: S1 reported as sdb is still part 1, and the name counts only
  // where no other serial contradicts it. A module needs locator and serial to agree, unless the
  // request or the part has no serial, or the request gives a serial alone; the text NULL counts
  // as none. With neither key, all fields must be equal. An id one above the parts made so far
  // means a new part: after two adds, 3.
  const MatchCase cases[] = {
      {"placeholder serials in two slots stay two parts",
       {{"memory_stick", "locator", "A1", "serial", "00000000"},
        {"memory_stick", "locator", "A2", "serial", "00000000"}},
       {{{"memory_stick", "locator", "A2", "serial", "00000000", "size_mb", "1"}, "2"},
        {{"memory_stick", "locator", "A1", "serial", "00000000", "size_mb", "1"}, "1"}}},
      {"a replaced module is a new part; the old one stays",
       {{"memory_stick", "locator", "A1", "serial", "S1"}},
       {{{"memory_stick", "locator", "A1", "serial", "S2"}, "2"},
        {{"memory_stick", "locator", "A1", "serial", "S1"}, "1"}}},
      {"a position without serial takes the first serial reported",
       {{"memory_stick", "locator", "A1"}, {"cpu", "socket_designation", "P0", "serial", "NULL"}},
       {{{"memory_stick", "locator", "A1", "serial", "S1"}, "1"},
        {{"cpu", "socket_designation", "P0", "serial", "C1"}, "2"}}},
      {"a natural key alone finds the part whatever its serial",
       {{"memory_slot", "locator", "A1", "serial", "S1"}, {"nic", "name", "eth0", "serial", "X"}},
       {{{"memory_slot", "locator", "A1"}, "1"}, {{"nic", "name", "eth0", "serial", "NULL"}, "2"}}},
      {"a serial alone finds the part with that serial",
       {{"memory_stick", "locator", "A1", "serial", "S1"}, {"memory_stick", "serial", "S2"}},
       {{{"memory_stick", "serial", "S1"}, "1"},
        {{"memory_stick", "locator", "NULL", "serial", "S2"}, "2"}}},
      {"disks that swap names keep their ids",
       {{"disk", "device_name", "sda", "serial", "S1"}, {"disk", "device_name", "sdb", "serial", "S2"}},
       {{{"disk", "device_name", "sdb", "serial", "S1"}, "1"},
        {{"disk", "device_name", "sda", "serial", "S2"}, "2"},
        {{"disk", "device_name", "sdb"}, "1"}}},
      {"a disk with another serial under a known name is another disk",
       {{"disk", "device_name", "sda", "serial", "S1"}},
       {{{"disk", "device_name", "sda", "serial", "S2"}, "2"}}},
      {"a disk known by name alone takes its serial",
       {{"disk", "device_name", "sda"}},
       {{{"disk", "device_name", "sda", "serial", "S1"}, "1"}, {{"disk", "serial", "S1"}, "1"}}},
      {"graphics adapters and user types match on serial only",
       {{"gpu", "serial", "0000:af:00.0", "model", "A100"}, {"psu", "serial", "P1", "name", "x"}},
       {{{"gpu", "serial", "0000:af:00.0", "model", "other"}, "1"},
        {{"gpu", "serial", "0000:3b:00.0", "model", "A100"}, "3"},
        {{"psu", "serial", "P1"}, "2"},
        {{"psu", "name", "x"}, "4"}}},
      {"parts with neither key match when every other field is the same",
       {{"gpu", "model", "A100", "vram_mb", "40960"}, {"nic", "mac_address", "aa"}},
       {{{"gpu", "vram_mb", "40960", "model", "A100", "serial", "NULL"}, "1"},
        {{"gpu", "model", "A100"}, "3"},
        {{"nic", "mac_address", "aa", "name", ""}, "4"},
        {{"nic", "mac_address", "aa"}, "2"}}},
      {"of several matches the lowest id",
       {{"disk", "device_name", "sda"}, {"disk", "device_name", "sda"},
        {"memory_stick", "serial", "0000"}, {"memory_stick", "serial", "0000"}},
       {{{"disk", "device_name", "sda"}, "1"}, {{"memory_stick", "serial", "0000"}, "3"}}},
      {"of parts with no serial in one position the lowest id, however no serial is spelled",
       {{"memory_stick", "locator", "A1", "serial", "NULL"}, {"memory_stick", "locator", "A1"},
        {"cpu", "socket_designation", "P0"}, {"cpu", "socket_designation", "P0", "serial", "NULL"}},
       {{{"memory_stick", "locator", "A1", "serial", "S1"}, "1"},
        {{"cpu", "socket_designation", "P0", "serial", "C1"}, "3"}}},
      {"of parts with neither key the lowest id, however no serial is spelled",
       {{"gpu", "model", "A100", "serial", "NULL"}, {"gpu", "model", "A100"},
        {"nic", "mac_address", "aa"}, {"nic", "mac_address", "aa", "serial", "NULL"}},
       {{{"gpu", "model", "A100"}, "1"}, {{"nic", "mac_address", "aa"}, "3"}}},
      {"matching stays within the server and the type",
       {{"@2", "disk", "device_name", "sda", "serial", "S1"},
        {"memory_slot", "locator", "A1"}},
       {{{"disk", "device_name", "sda", "serial", "S1"}, "3"},
        {{"memory_stick", "locator", "A1"}, "4"}}},
  };
  for (const MatchCase& c : cases) {
    // Ids count from 1 in a new inventory, and the expected ids depend on that.
    open_new();
    ask({"ADD_SERVER", "one", "h", "l", "d"});
    ask({"ADD_SERVER", "two", "h", "l", "d"});
    ask({"ADD_PART_TYPE", "psu", "Power supply"});
    for (Strings fields : c.added) {
      std::string server = "1";
      if (fields[0] == "@2") {
        server = "2";
        fields.erase(fields.begin());
      }
      // The server goes in before the verb, while begin() + 1 is still the place after the type:
      // disk, device_name, sda becomes disk, 1, device_name, sda, and then ADD_PART goes in front.
      fields.insert(fields.begin() + 1, server);
      fields.insert(fields.begin(), "ADD_PART");
      // A failed add would shift the ids of the parts after it, so it ends the test.
      ASSERT_NE(part_id(fields), "?") << c.name;
    }
    for (const auto& [fields_in, id] : c.upserts) {
      Strings fields = fields_in;
      fields.insert(fields.begin() + 1, "1");
      fields.insert(fields.begin(), "UPSERT_PART");
      EXPECT_EQ(part_id(fields), id) << c.name << ": " << fields_in[0] << " " << fields_in[1]
                                     << " " << fields_in[2];
    }
  }
}

TEST_P(Verbs, RenamedTypeGetsTheNaturalKeyOfItsNewName) {
  ask({"ADD_SERVER", "s", "h", "l", "d"});
  ask({"ADD_PART", "disk", "1", "device_name", "sda"});
  ask({"ADD_PART_TYPE", "port", "Switch port"});
  // This is part 2, of type 8; the disk is part 1. The types disk and nic have the ids 5 and 6.
  ask({"ADD_PART", "port", "1", "name", "ge-0/0/1"});
  // disk (key device_name) becomes a type without a natural key: the part is
  // now matched on all its fields; port (none) becomes nic (key name).
  EXPECT_EQ(ask({"EDIT_PART_TYPE", "5", "name", "storage"}), "OK\nEND\n");
  // The name nic is refused while type 6 still holds it; removing that type, which has no parts
  // here, frees it.
  EXPECT_EQ(ask({"EDIT_PART_TYPE", "8", "name", "nic"}), "ERR a part type named 'nic' already exists\n");
  EXPECT_EQ(ask({"REMOVE_PART_TYPE", "6"}), "OK\nEND\n");
  EXPECT_EQ(ask({"EDIT_PART_TYPE", "8", "name", "nic"}), "OK\nEND\n");
  EXPECT_EQ(part_id({"UPSERT_PART", "storage", "1", "device_name", "sda"}), "1");
  // speed is not on the stored part, so a match on all fields would miss it; finding part 2 shows
  // that the name is now the key.
  EXPECT_EQ(part_id({"UPSERT_PART", "nic", "1", "name", "ge-0/0/1", "speed", "1000"}), "2");
  EXPECT_EQ(ask({"LIST_PARTS", "1", "disk"}), "ERR no such part type: disk\n");
  // Still two parts: neither upsert made a new one.
  EXPECT_EQ(rows({"LIST_PARTS", "1"}).size(), 2u);
}

// Gives the TEST_P bodies above their backends; each test runs once per backend.
INSTANTIATE_FOR_BACKENDS(Verbs);

}  // namespace
