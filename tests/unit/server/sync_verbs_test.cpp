// SYNC_MACHINE and the history on a real database of each backend (SQLite
// in memory, a new PostgreSQL database), request bytes in and reply bytes
// out: refusals that change nothing, the reply and its counts, retired and
// moved parts beside the other verbs, and every kind of change with its row.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "hwrosterd/hwrosterd.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;
using Part = SyncParts::value_type;

// Each test gets an inventory of its own on the backend named by the test parameter. SetUp leaves
// two servers in it, and the tests use their ids 1 and 2 as literals. Requests go through ask() as
// bytes; sync() and changes() build on it and reduce replies to values that can be compared whole.
class Sync : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base SetUp only returns from the base, so it is checked here before a database
    // is opened.
    if (IsSkipped()) return;
    std::string error;
    inv_ = open_local_inventory(GetParam(), db_, error);
    ASSERT_TRUE(inv_) << error;
    // Taken before the first request, since changes() expects no change to be older than this, the
    // two ADD_SERVER rows included.
    start_ = static_cast<int64_t>(std::time(nullptr));
    // The order fixes the ids: web01 is server 1, web02 server 2. These requests are also changes
    // 1 and 2 of the history.
    ASSERT_EQ(reply_rows(ask({"ADD_SERVER", "web01", "h1", "rack 1", ""})).size(), 1u);
    ASSERT_EQ(reply_rows(ask({"ADD_SERVER", "web02", "h2", "rack 2", ""})).size(), 1u);
  }

  std::string ask(const Strings& fields) { return inv_->request(request_line(fields)); }
  std::vector<Strings> rows(const Strings& fields) { return reply_rows(ask(fields)); }

  // The counts row of a sync's reply as "added 1 updated 0 ..."; the part
  // rows' ids in part_ids.
  std::string sync(const std::string& server, const std::string& types,
                   const std::vector<Part>& parts, Strings* part_ids = nullptr) {
    const std::string reply = ask(sync_request(server, types, parts));
    std::vector<Strings> r = reply_rows(reply);
    // A counts row has 13 fields: "sync" and six name and value pairs. Any other reply, such as an
    // ERR line, is returned whole, so the caller's comparison fails with the server's own words in
    // the message.
    if (r.empty() || r[0].size() != 13 || r[0][0] != "sync") return reply;
    std::string counts;
    for (size_t i = 1; i < 13; ++i) counts += (i > 1 ? " " : "") + r[0][i];
    // One row follows for each reported part. Retired parts were not reported and get none: an
    // empty report that retires one disk answers with the counts row alone.
    EXPECT_EQ(r.size(), parts.size() + 1) << reply;
    // Ids are appended in the order the parts were reported. The vector is not emptied first, so a
    // caller that uses it again must clear it.
    if (part_ids)
      for (size_t i = 1; i < r.size(); ++i) part_ids->push_back(r[i][1]);
    return counts;
  }

  // Each change since `since` as its fields after "change", the time
  // checked and replaced with T.
  std::vector<Strings> changes(const std::string& server, const std::string& since = "0") {
    std::vector<Strings> out;
    // Read after the changes were made, so it bounds their times from above. Times are whole
    // seconds, which is why both bounds are inclusive.
    const int64_t end = static_cast<int64_t>(std::time(nullptr));
    for (Strings row : rows({"LIST_CHANGES", server, since, "10000"})) {
      EXPECT_EQ(row[0], "change");
      const int64_t t = std::stoll(row[2]);
      EXPECT_TRUE(t >= start_ && t <= end) << t;
      // Dropping "change" shifts every field down by one: the id is now row[0] and the time
      // row[1]. Rows read straight from LIST_CHANGES have the id at 1 and the time at 2.
      row.erase(row.begin());
      row[1] = "T";
      out.push_back(row);
    }
    return out;
  }
  std::string last_change_id() {
    // Rows come in ascending id order, so the last one has the newest id. With no changes the
    // answer is "0", which is also a valid since.
    std::vector<Strings> all = rows({"LIST_CHANGES", "0", "0", "10000"});
    return all.empty() ? "0" : all.back()[1];
  }

  // Declared before inv_ because members are destroyed in reverse order: the inventory goes first,
  // then the database under it.
  std::unique_ptr<PgDatabase> db_;
  std::unique_ptr<LocalInventory> inv_;
  int64_t start_ = 0;
};

TEST_P(Sync, RefusedRequestsSayWhyAndChangeNothing) {
  ASSERT_EQ(sync("1", "disk", {{"disk", {"serial", "S1", "device_name", "sda"}}}), "added 1 updated 0 unchanged 0 moved 0 retired 0 revived 0");
  const std::string before = last_change_id();
  const std::string parts = ask({"LIST_PARTS", "1"});
  // Each pair is a request and its exact reply. The large pair counts mark the edge of the number
  // range: 9999999999999999999 is above 9223372036854775807 and is refused as a number, while
  // 4611686018427387903 parses, and its double, 9223372036854775806, still fits, so the reply can
  // name the fields needed without overflow.
  const std::pair<Strings, std::string> refused[] = {
      {{"SYNC_MACHINE", "1", "disk"},
       "ERR usage: SYNC_MACHINE server_id types count [type pair_count [key value]...]...\n"},
      {{"SYNC_MACHINE", "0", "disk", "0"},
       "ERR invalid server id '0' (expected a decimal number from 1 to 9223372036854775807)\n"},
      {{"SYNC_MACHINE", "1", "", "0"}, "ERR empty part type name among the covered types ''\n"},
      {{"SYNC_MACHINE", "1", "disk,,nic", "0"},
       "ERR empty part type name among the covered types 'disk,,nic'\n"},
      {{"SYNC_MACHINE", "1", "disk,nic,disk", "0"}, "ERR part type 'disk' is covered twice\n"},
      {{"SYNC_MACHINE", "1", "disk", "-1"},
       "ERR invalid part count '-1' (expected a decimal number)\n"},
      {{"SYNC_MACHINE", "1", "disk", "2", "disk", "0"},
       "ERR part 2: missing (the part count is 2)\n"},
      {{"SYNC_MACHINE", "1", "disk", "1", "psu", "0"},
       "ERR part 1: type 'psu' is not among the covered types\n"},
      {{"SYNC_MACHINE", "1", "disk", "99999999999999999999"},
       "ERR invalid part count '99999999999999999999' (expected a decimal number)\n"},
      {{"SYNC_MACHINE", "1", "disk", "1", "disk", "two"},
       "ERR part 1: invalid pair count 'two' (expected a decimal number)\n"},
      {{"SYNC_MACHINE", "1", "disk", "1", "disk", "9999999999999999999"},
       "ERR part 1: invalid pair count '9999999999999999999' (expected a decimal number)\n"},
      {{"SYNC_MACHINE", "1", "disk", "1", "disk", "4611686018427387903"},
       "ERR part 1: pair count 4611686018427387903 needs 9223372036854775806 fields, 0 follow\n"},
      {{"SYNC_MACHINE", "1", "disk", "1", "disk", "2", "serial", "S2"},
       "ERR part 1: pair count 2 needs 4 fields, 2 follow\n"},
      {{"SYNC_MACHINE", "1", "disk", "1", "disk", "1", "", "v"},
       "ERR part 1: empty key (with value 'v')\n"},
      {{"SYNC_MACHINE", "1", "disk", "0", "disk"},
       "ERR 1 field after the last part (the part count is 0)\n"},
      // A good part first, a bad one last: nothing of either.
      {sync_request("1", "disk,nic", {{"disk", {"serial", "S2"}}, {"gpu", {}}}),
       "ERR part 2: type 'gpu' is not among the covered types\n"},
      {sync_request("1", "disk,psu", {{"disk", {"serial", "S2"}}}), "ERR no such part type: psu\n"},
      {sync_request("9", "disk", {{"disk", {"serial", "S2"}}}), "ERR no such server: 9\n"},
      {{"LIST_CHANGES", "1", "0"}, "ERR usage: LIST_CHANGES server_id since limit\n"},
      {{"LIST_CHANGES", "x", "0", "1"},
       "ERR invalid server id 'x' (expected 0 for every server, or a decimal number from 1 to "
       "9223372036854775807)\n"},
      {{"LIST_CHANGES", "1", "-1", "1"},
       "ERR invalid since '-1' (expected 0, or the id of a change)\n"},
      {{"LIST_CHANGES", "1", "0", "0"},
       "ERR invalid limit '0' (expected a decimal number from 1 to 10000)\n"},
      {{"LIST_CHANGES", "1", "0", "10001"},
       "ERR invalid limit '10001' (expected a decimal number from 1 to 10000)\n"},
  };
  for (const auto& [fields, err] : refused) EXPECT_EQ(ask(fields), err) << fields.size();
  EXPECT_EQ(ask({"LIST_PARTS", "1"}), parts);
  EXPECT_EQ(last_change_id(), before);
}

TEST_P(Sync, TheReplyCountsEachReportedPartOnceAndListsItsRow) {
  // Both modules report the same serial, 00000000, so only the locator tells them apart; matching
  // on serial alone would fold them into one part.
  const std::vector<Part> machine = {
      {"memory_stick", {"locator", "DIMM_A1", "serial", "00000000", "size_mb", "8192"}},
      {"memory_stick", {"locator", "DIMM_A2", "serial", "00000000", "size_mb", "8192"}},
      {"disk", {"device_name", "sda", "serial", "WD-1"}},
  };
  const std::string reply = ask(sync_request("1", "memory_stick,disk", machine));
  const std::vector<Strings> r = reply_rows(reply);
  ASSERT_EQ(r.size(), 4u) << reply;
  // The time cannot be known beforehand, so it is taken from the first part row. Expecting it in
  // all three requires one sync to stamp its parts alike.
  const std::string t = r[1][4];
  // The literals are split after \x01 because a hex escape takes in every hex digit that follows:
  // "\x01added" would read a, d, d, e, d as part of the number. In the part rows the serial has
  // its own column and is not repeated among the key and value fields.
  EXPECT_EQ(reply, "OK\nsync\x01" "added\x01" "3\x01updated\x01" "0\x01unchanged\x01" "0\x01moved\x01"
                   "0\x01retired\x01" "0\x01revived\x01" "0\n"
                   "memory_stick\x01" "1\x01" "1\x01" "00000000\x01" + t + "\x01locator\x01" "DIMM_A1\x01size_mb\x01" "8192\n"
                   "memory_stick\x01" "2\x01" "1\x01" "00000000\x01" + t + "\x01locator\x01" "DIMM_A2\x01size_mb\x01" "8192\n"
                   "disk\x01" "3\x01" "1\x01WD-1\x01" + t + "\x01" "device_name\x01sda\nEND\n");
  // Unchanged; then one module grows, the disk is renamed and the other
  // module is pulled.
  Strings ids;
  EXPECT_EQ(sync("1", "memory_stick,disk", machine, &ids),
            "added 0 updated 0 unchanged 3 moved 0 retired 0 revived 0");
  EXPECT_EQ(ids, (Strings{"1", "2", "3"}));
  ids.clear();
  // The disk is listed first here, and the ids follow the report: 3, then 1. It is matched by its
  // serial although sda became sdb. DIMM_A2 is covered but not reported, which retires it.
  EXPECT_EQ(sync("1", "memory_stick,disk",
                 {{"disk", {"device_name", "sdb", "serial", "WD-1"}},
                  {"memory_stick", {"locator", "DIMM_A1", "serial", "00000000", "size_mb", "16384"}}},
                 &ids),
            "added 0 updated 2 unchanged 0 moved 0 retired 1 revived 0");
  EXPECT_EQ(ids, (Strings{"3", "1"}));
  // The module is back in its slot: revived, with its id.
  ids.clear();
  EXPECT_EQ(sync("1", "memory_stick,disk", machine, &ids),
            "added 0 updated 2 unchanged 0 moved 0 retired 0 revived 1");
  EXPECT_EQ(ids, (Strings{"1", "2", "3"}));
  // Nothing reported of a covered type retires all of it.
  EXPECT_EQ(sync("1", "disk", {}), "added 0 updated 0 unchanged 0 moved 0 retired 1 revived 0");
}

TEST_P(Sync, RetiredPartsBesideTheOtherVerbs) {
  // Ids are given in report order: modules 1 and 2, nic 3. The gpu added next is 4, so the first
  // new part after that is 5.
  ASSERT_EQ(sync("1", "memory_stick,nic",
                 {{"memory_stick", {"locator", "A1", "serial", "S1"}},
                  {"memory_stick", {"locator", "A2", "serial", "S2"}},
                  {"nic", {"name", "eno1"}}}),
            "added 3 updated 0 unchanged 0 moved 0 retired 0 revived 0");
  ASSERT_EQ(ask({"ADD_PART", "gpu", "1", "serial", "0000:01:00.0"}).substr(0, 3), "OK\n");
  // An operator's own key survives discovery.
  ASSERT_EQ(ask({"EDIT_PART", "1", "asset_tag", "INV-0042"}), "OK\nEND\n");
  // Only modules covered: the nic and the gpu stay; S2 is retired.
  ASSERT_EQ(sync("1", "memory_stick", {{"memory_stick", {"locator", "A1", "serial", "S1", "size_mb", "8192"}}}),
            "added 0 updated 1 unchanged 0 moved 0 retired 1 revived 0");
  std::vector<Strings> listed = rows({"LIST_PARTS", "1"});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0][1], "1");
  EXPECT_EQ(part_field(listed[0], "asset_tag"), "INV-0042");
  EXPECT_EQ(part_field(listed[0], "size_mb"), "8192");
  EXPECT_EQ(listed[1][0], "nic");
  EXPECT_EQ(listed[2][0], "gpu");
  EXPECT_EQ(rows({"LIST_PARTS", "1", "memory_stick"}).size(), 1u);
  // A retired part is still answered by id, with its fields.
  std::vector<Strings> retired = rows({"GET_PART", "2"});
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(part_field(retired[0], "locator"), "A2");
  // UPSERT_PART never revives: a new part at the retired one's place.
  std::vector<Strings> upserted = rows({"UPSERT_PART", "memory_stick", "1", "locator", "A2", "serial", "S2"});
  ASSERT_EQ(upserted.size(), 1u);
  // Part 2 has the same locator and serial but is retired, so the upsert passes it over and takes
  // the next free id.
  EXPECT_EQ(upserted[0][1], "5");
  EXPECT_EQ(rows({"LIST_PARTS", "1", "memory_stick"}).size(), 2u);
  // REMOVE_PART removes a retired part for good.
  EXPECT_EQ(ask({"REMOVE_PART", "2"}), "OK\nEND\n");
  EXPECT_EQ(ask({"GET_PART", "2"}), "ERR no such part: 2\n");
  // The next sync takes the upserted part, the retired one being gone.
  EXPECT_EQ(sync("1", "memory_stick", {{"memory_stick", {"locator", "A1", "serial", "S1"}},
                                       {"memory_stick", {"locator", "A2", "serial", "S2"}}}),
            "added 0 updated 0 unchanged 2 moved 0 retired 0 revived 0");
}

TEST_P(Sync, ADiskMovedBetweenMachinesKeepsItsIdWhicheverSyncsFirst) {
  const Part disk_a = {"disk", {"device_name", "sdb", "serial", "WD-7"}};
  const Part disk_b = {"disk", {"device_name", "sdc", "serial", "WD-7"}};
  const Part boot = {"disk", {"device_name", "sda", "serial", "BOOT-1"}};
  const Part boot2 = {"disk", {"device_name", "sda", "serial", "BOOT-2"}};
  Strings ids;
  ASSERT_EQ(sync("1", "disk", {boot, disk_a}, &ids), "added 2 updated 0 unchanged 0 moved 0 retired 0 revived 0");
  const std::string moving = ids[1];
  ASSERT_EQ(sync("2", "disk", {boot2}), "added 1 updated 0 unchanged 0 moved 0 retired 0 revived 0");
  // The new machine first: the disk moves; the old one then has nothing to retire.
  ids.clear();
  // The disk's name changes from sdb to sdc as well, yet it is counted as moved only. Two disks
  // reported give one unchanged and one moved, so the counts add up to the report.
  EXPECT_EQ(sync("2", "disk", {boot2, disk_b}, &ids), "added 0 updated 0 unchanged 1 moved 1 retired 0 revived 0");
  EXPECT_EQ(ids[1], moving);
  EXPECT_EQ(sync("1", "disk", {boot}), "added 0 updated 0 unchanged 1 moved 0 retired 0 revived 0");
  // Back again, the old machine first: retired there, then taken and revived.
  EXPECT_EQ(sync("2", "disk", {boot2}), "added 0 updated 0 unchanged 1 moved 0 retired 1 revived 0");
  ids.clear();
  // The disk was retired on server 2 a step earlier, so this sync both moves and revives it. Moved
  // takes precedence in the counts, and revived stays 0.
  EXPECT_EQ(sync("1", "disk", {boot, disk_a}, &ids), "added 0 updated 0 unchanged 1 moved 1 retired 0 revived 0");
  EXPECT_EQ(ids[1], moving);
  for (const std::string server : {"1", "2"}) {
    size_t disks = 0;
    // Column 3 of a part row is the serial. A leftover row on server 2 would mean the disk was
    // copied, not moved.
    for (const Strings& r : rows({"LIST_PARTS", server})) disks += r[3] == "WD-7";
    EXPECT_EQ(disks, server == "1" ? 1u : 0u) << server;
  }
  // A graphics adapter at the same PCI address elsewhere is another adapter.
  ASSERT_EQ(sync("1", "gpu", {{"gpu", {"serial", "0000:01:00.0"}}}), "added 1 updated 0 unchanged 0 moved 0 retired 0 revived 0");
  // The same serial on server 2 adds a part here, where a disk's serial would have moved the one
  // from server 1.
  EXPECT_EQ(sync("2", "gpu", {{"gpu", {"serial", "0000:01:00.0"}}}), "added 1 updated 0 unchanged 0 moved 0 retired 0 revived 0");
}

TEST_P(Sync, EveryChangeIsRecordedWithItsRow) {
  ASSERT_EQ(sync("1", "disk,memory_stick",
                 {{"disk", {"device_name", "sda", "serial", "WD-1", "size_gb", "500"}},
                  {"memory_stick", {"locator", "A1", "serial", "00000000"}}}),
            "added 2 updated 0 unchanged 0 moved 0 retired 0 revived 0");
  // Nothing but updated: nothing recorded.
  const std::string quiet = last_change_id();
  ASSERT_EQ(sync("1", "disk,memory_stick", {{"disk", {"device_name", "sda", "serial", "WD-1", "size_gb", "500"}},
                                           {"memory_stick", {"locator", "A1", "serial", "00000000"}}}),
            "added 0 updated 0 unchanged 2 moved 0 retired 0 revived 0");
  ASSERT_EQ(rows({"UPSERT_PART", "disk", "1", "serial", "WD-1", "size_gb", "500"}).size(), 1u);
  EXPECT_EQ(last_change_id(), quiet);

  ASSERT_EQ(sync("1", "disk,memory_stick", {{"disk", {"device_name", "sdb", "serial", "WD-1", "size_gb", "500"}}}),
            "added 0 updated 1 unchanged 0 moved 0 retired 1 revived 0");
  ASSERT_EQ(sync("2", "disk", {{"disk", {"device_name", "sdc", "serial", "WD-1", "size_gb", "500"}}}),
            "added 0 updated 0 unchanged 0 moved 1 retired 0 revived 0");
  ASSERT_EQ(sync("1", "memory_stick", {{"memory_stick", {"locator", "A1", "serial", "00000000"}}}),
            "added 0 updated 0 unchanged 0 moved 0 retired 0 revived 1");
  ASSERT_EQ(ask({"EDIT_PART", "2", "asset_tag", "T-9"}), "OK\nEND\n");
  ASSERT_EQ(ask({"REMOVE_PART", "2"}), "OK\nEND\n");
  ASSERT_EQ(ask({"EDIT_SERVER", "1", "location", "rack 9"}), "OK\nEND\n");
  ASSERT_EQ(ask({"EDIT_SERVER", "1", "location", "rack 9"}), "OK\nEND\n");  // no change
  // A new inventory gives the first added type the id 8, which the next two requests use.
  ASSERT_EQ(ask({"ADD_PART_TYPE", "psu", "Power supply"}).substr(0, 3), "OK\n");
  ASSERT_EQ(ask({"EDIT_PART_TYPE", "8", "name", "power"}), "OK\nEND\n");
  ASSERT_EQ(ask({"REMOVE_PART_TYPE", "8"}), "OK\nEND\n");
  ASSERT_EQ(ask({"ADD_PART", "gpu", "2", "serial", "0000:01:00.0", "model", "X"}).substr(0, 3), "OK\n");
  // Removing a server also removes its parts: changes 17 and 18 are the disk and the gpu, in id
  // order, and 19 is the server itself, last.
  ASSERT_EQ(ask({"REMOVE_SERVER", "2"}), "OK\nEND\n");

  const std::string S = "SYNC_MACHINE", L = "local";
  // Fields as changes() returns them: id, T, server, part, type, action, verb, "local", then key,
  // old value and new value for each field. Row 5 reads device_name from sda to sdb. Added items
  // have empty old values and removed ones empty new values; retired and revived rows have no
  // fields. A server's row has part 0, and a type's row has both server and part 0.
  const std::vector<Strings> all = {
      {"1", "T", "1", "0", "", "added", "ADD_SERVER", L, "name", "", "web01", "hostname", "", "h1", "location", "", "rack 1", "description", "", ""},
      {"2", "T", "2", "0", "", "added", "ADD_SERVER", L, "name", "", "web02", "hostname", "", "h2", "location", "", "rack 2", "description", "", ""},
      {"3", "T", "1", "1", "disk", "added", S, L, "device_name", "", "sda", "serial", "", "WD-1", "size_gb", "", "500"},
      {"4", "T", "1", "2", "memory_stick", "added", S, L, "locator", "", "A1", "serial", "", "00000000"},
      {"5", "T", "1", "1", "disk", "changed", S, L, "device_name", "sda", "sdb"},
      {"6", "T", "1", "2", "memory_stick", "retired", S, L},
      {"7", "T", "2", "1", "disk", "moved", S, L, "server_id", "1", "2"},
      {"8", "T", "2", "1", "disk", "changed", S, L, "device_name", "sdb", "sdc"},
      {"9", "T", "1", "2", "memory_stick", "revived", S, L},
      {"10", "T", "1", "2", "memory_stick", "changed", "EDIT_PART", L, "asset_tag", "", "T-9"},
      {"11", "T", "1", "2", "memory_stick", "removed", "REMOVE_PART", L, "asset_tag", "T-9", "", "locator", "A1", "", "serial", "00000000", ""},
      {"12", "T", "1", "0", "", "changed", "EDIT_SERVER", L, "location", "rack 1", "rack 9"},
      {"13", "T", "0", "0", "psu", "added", "ADD_PART_TYPE", L, "name", "", "psu", "description", "", "Power supply"},
      {"14", "T", "0", "0", "power", "changed", "EDIT_PART_TYPE", L, "name", "psu", "power"},
      {"15", "T", "0", "0", "power", "removed", "REMOVE_PART_TYPE", L, "name", "power", "", "description", "Power supply", ""},
      {"16", "T", "2", "3", "gpu", "added", "ADD_PART", L, "model", "", "X", "serial", "", "0000:01:00.0"},
      {"17", "T", "2", "1", "disk", "removed", "REMOVE_SERVER", L, "device_name", "sdc", "", "serial", "WD-1", "", "size_gb", "500", ""},
      {"18", "T", "2", "3", "gpu", "removed", "REMOVE_SERVER", L, "model", "X", "", "serial", "0000:01:00.0", ""},
      {"19", "T", "2", "0", "", "removed", "REMOVE_SERVER", L, "name", "web02", "", "hostname", "h2", "", "location", "rack 2", "", "description", "", ""},
  };
  EXPECT_EQ(changes("0"), all);
  // A server's changes include a part moved away from it; a removed
  // server's stay listed.
  std::vector<Strings> of_1, of_2;
  // Change 7 is filed under server 2 but moved the disk from server 1, so it belongs to both
  // lists. Change 8, the new name on server 2, is not server 1's.
  for (const Strings& c : all) {
    if (c[2] == "1" || c[0] == "7") of_1.push_back(c);
    if (c[2] == "2") of_2.push_back(c);
  }
  EXPECT_EQ(changes("1"), of_1);
  EXPECT_EQ(changes("2"), of_2);
  // Paging: ids above since, at most limit.
  std::vector<Strings> page = rows({"LIST_CHANGES", "0", "5", "3"});
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0][1], "6");
  EXPECT_EQ(page[2][1], "8");
  EXPECT_EQ(rows({"LIST_CHANGES", "1", "12", "10"}).size(), 0u);
  // For server 1 the changes above 6 are 7, 9, 10 and on: 8 is skipped and does not count towards
  // the limit of 2, so the second row is 9.
  EXPECT_EQ(rows({"LIST_CHANGES", "1", "6", "2"})[1][1], "9");
}

// Thousands of changes over two servers with disks moving between them,
// listed by server in pages and by part: exactly the changes the full list
// holds for each, in order (a backend may keep the keys of older changes
// apart from the newest ones).
TEST_P(Sync, ListingsByServerAndPartHoldExactlyTheirChanges) {
  SyncParts slots;
  for (int i = 0; i < 400; ++i) slots.push_back({"memory_slot", {"locator", "S" + std::to_string(i)}});
  for (int round = 0; round < 4; ++round) {
    for (const std::string server : {"1", "2"}) {
      SyncParts parts = slots;
      // A new value in every round gives each slot a change each time: 400 slots, 2 servers and 4
      // rounds make 3200 rows. Only the copy is altered, so a slot never carries two round keys.
      for (auto& [type, pairs] : parts) pairs.insert(pairs.end(), {"round", std::to_string(round)});
      // The disk goes to whichever machine syncs, and is retired by the other.
      parts.push_back({"disk", {"serial", "WD-1", "device_name", "sd" + server}});
      // The counts row, 400 slots and the disk. The disk comes after 400 slots in the first
      // report, which gives it the id 401 used below.
      ASSERT_EQ(reply_rows(ask(sync_request(server, "memory_slot,disk", parts))).size(), 402u);
    }
  }
  const std::vector<Strings> all = rows({"LIST_CHANGES", "0", "0", "10000"});
  ASSERT_GT(all.size(), 3000u);
  for (const std::string server : {"1", "2"}) {
    std::vector<Strings> expected, listed;
    // Rows are straight from the server here, so fields are one further on than in changes(): 3 is
    // the server, 6 the action and, in a moved row, 10 the old server.
    for (const Strings& c : all)
      if (c[3] == server || (c[6] == "moved" && c[10] == server)) expected.push_back(c);
    std::string since = "0";
    for (;;) {
      std::vector<Strings> page = rows({"LIST_CHANGES", server, since, "700"});
      listed.insert(listed.end(), page.begin(), page.end());
      // A short page is the last. A full one leads to another request, which may come back empty;
      // that also ends the loop, so back() is not called on an empty page.
      if (page.size() < 700) break;
      since = page.back()[1];
    }
    EXPECT_EQ(listed, expected) << server;
  }
  // The disk's own changes, newest first, as its part page has them.
  std::vector<std::string> disk_ids;
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)[4] == "401") disk_ids.push_back((*it)[1]);
  // The disk is added once, then moved and renamed by each of the seven syncs after that: 1 + 7 *
  // 2 = 15 rows.
  ASSERT_GT(disk_ids.size(), 10u);
  const WebResponse part = inv_->web("GET", "/api/parts/401");
  std::vector<std::string> shown;
  // Picks the ids out of the JSON by text: {"id": is 6 characters long, so the number runs from at
  // + 6 to the next comma, and {"id":401, gives 401.
  for (size_t at = part.body.find("{\"id\":"); at != std::string::npos;
       at = part.body.find("{\"id\":", at + 1))
    shown.push_back(part.body.substr(at + 6, part.body.find(',', at) - at - 6));
  shown.erase(shown.begin());  // the part's own id
  EXPECT_EQ(shown, disk_ids);
}

// Supplies the backends GetParam() returns, so each TEST_P above runs once on each of them.
INSTANTIATE_FOR_BACKENDS(Sync);

}  // namespace
