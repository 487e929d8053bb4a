// The real rosterctl against the real hwrosterd, for every inventory
// command: rows as rendered, "Done.", "(none)" and "server error: " lines.
// Runs against every storage backend.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_process.h"

namespace {

using Strings = std::vector<std::string>;

// One rosterctl call and what it must give: exit status, standard output with the update times
// already replaced by T, and standard error word for word. The loop at the end of the test runs
// the steps in table order against one server, so each step sees what the earlier ones left
// behind.
struct Step {
  Strings args;
  int status;
  std::string out;
  std::string err;
};

// Rendered update times depend on the clock: shown as T, and checked to lie
// between the start and the end of the test.
std::string without_times(const std::string& out, time_t from, time_t to, std::string& bad) {
  // Formats in UTC and down to the minute, the same layout as a rendered update time, so that the
  // two can be compared as plain strings.
  auto minute = [](time_t t) {
    char buf[32];
    tm parts{};
    gmtime_r(&t, &parts);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &parts);
    return std::string(buf);
  };
  // Both bounds lose their seconds, as the rendered times do. A part updated at 12:00:30 in a test
  // begun at 12:00:10 shows 12:00, which equals the lower bound and passes; a bound with seconds
  // would reject it.
  const std::string lo = minute(from), hi = minute(to);
  const std::string label = "updated: ";
  const size_t stamp = lo.size();  // "YYYY-MM-DD HH:MM"
  std::string result;
  size_t pos = 0;
  // Everything before pos is already in the result. Each round copies up to and including the next
  // label, then decides what to do with the text after it.
  for (size_t at; (at = out.find(label, pos)) != std::string::npos;) {
    at += label.size();
    result += out.substr(pos, at - pos);
    // Only a stamp of the expected length followed by " UTC" is replaced. Anything else stays in
    // the text, so the comparison with the expected output fails and shows it.
    if (out.compare(at + stamp, 4, " UTC") == 0) {
      std::string t = out.substr(at, stamp);
      // Comparing strings orders these correctly because the fields are zero-padded and run from
      // year to minute. Times out of range are collected in bad, as the T put in their place would
      // hide them.
      if (t < lo || t > hi) bad += t + " ";
      result += "T";
      // Skips the 16 characters of the stamp and the 4 of " UTC", so "updated: 2024-05-01 12:00
      // UTC" becomes "updated: T".
      pos = at + stamp + 4;
    } else {
      // Moves past the label only, which keeps the text after it and still lets the search go
      // forward.
      pos = at;
    }
  }
  // Copies the rest after the last label; output without a label comes back unchanged.
  return result + out.substr(pos);
}

class ServerCommands : public BackendTest {};

// A single test, not one per command, because the ids and the error texts depend on the whole
// sequence of additions, edits and removals.
TEST_P(ServerCommands, EveryCommandAsRendered) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  // Taken before the first command, so no part can have an earlier update time.
  const time_t from = time(nullptr);
  // Order matters when adding a row: ids are counted from the rows above. Failed additions use up
  // no id: the second web01 is refused and the last server still gets 3. An upsert that matches
  // keeps its id: disk S1 stays 1, so the memory stick is 3. That upsert also leaves
  // partition_ids, which it does not name, as they were.
  const Step steps[] = {
      {{"list-servers"}, 0, "(none)\n", ""},
      {{"add-server", "web01", "web01.example.com", "rack 4", "Primary web server"}, 0,
       "[1] web01  (web01.example.com)  loc: rack 4\n      Primary web server\n", ""},
      {{"add-server", "db01", "db01.example.com", "", "spare"}, 0,
       "[2] db01  (db01.example.com)  loc: \n      spare\n", ""},
      {{"add-server", "web01", "other", "x", "y"}, 1, "",
       "server error: a server named 'web01' already exists\n"},
      {{"edit-server", "1", "location", "rack 5"}, 0, "Done.\n", ""},
      {{"edit-server", "2", "name", "web01"}, 1, "",
       "server error: a server named 'web01' already exists\n"},
      {{"edit-server", "1", "colour", "red"}, 1, "",
       "server error: unknown field 'colour' (allowed: name, hostname, location, description)\n"},
      {{"edit-server", "9", "name", "x"}, 1, "", "server error: no such server: 9\n"},
      {{"list-servers"}, 0,
       "[1] web01  (web01.example.com)  loc: rack 5\n      Primary web server\n"
       "[2] db01  (db01.example.com)  loc: \n      spare\n",
       ""},
      {{"list-part-types"}, 0,
       "[1] memory_stick  —  A physical RAM module installed in a slot.\n"
       "[2] memory_slot  —  A DIMM slot on the motherboard.\n"
       "[3] cpu  —  A physical processor installed in a socket.\n"
       "[4] cpu_slot  —  A CPU socket on the motherboard.\n"
       "[5] disk  —  A storage device (HDD, SSD, NVMe, virtual disk).\n"
       "[6] nic  —  A physical network interface card.\n"
       "[7] gpu  —  A graphics adapter.\n",
       ""},
      {{"add-part-type", "psu", "Power supply"}, 0, "[8] psu  —  Power supply\n", ""},
      {{"add-part-type", "psu", "again"}, 1, "",
       "server error: a part type named 'psu' already exists\n"},
      {{"edit-part-type", "8", "description", "Power supply unit"}, 0, "Done.\n", ""},
      {{"edit-part-type", "8", "model", "x"}, 1, "",
       "server error: unknown field 'model' (allowed: name, description)\n"},
      {{"add-part", "disk", "1", "serial=S1", "device_name=sda", "partition_ids=sda1",
        "partition_ids=sda2"},
       0,
       "[1] disk  server:#1  serial: S1  updated: T\n  device_name: sda\n"
       "  partition_ids: sda1, sda2\n",
       ""},
      {{"add-part", "psu", "1", "watts=750"}, 0,
       "[2] psu  server:#1  serial: (none)  updated: T\n  watts: 750\n", ""},
      {{"add-part", "fan", "1"}, 1, "", "server error: no such part type: fan\n"},
      {{"add-part", "disk", "7"}, 1, "", "server error: no such server: 7\n"},
      {{"upsert-part", "disk", "1", "serial=S1", "device_name=sdb", "model=X"}, 0,
       "[1] disk  server:#1  serial: S1  updated: T\n  device_name: sdb\n  model: X\n"
       "  partition_ids: sda1, sda2\n",
       ""},
      {{"upsert-part", "memory_stick", "1", "locator=DIMM_A1", "size_mb=16384"}, 0,
       "[3] memory_stick  server:#1  serial: (none)  updated: T\n  locator: DIMM_A1\n"
       "  size_mb: 16384\n",
       ""},
      {{"edit-part", "3", "manufacturer=Acme", "size_mb=32768"}, 0, "Done.\n", ""},
      {{"get-part", "3"}, 0,
       "[3] memory_stick  server:#1  serial: (none)  updated: T\n  locator: DIMM_A1\n"
       "  manufacturer: Acme\n  size_mb: 32768\n",
       ""},
      {{"edit-part", "3"}, 0, "Done.\n", ""},
      {{"get-part", "42"}, 1, "", "server error: no such part: 42\n"},
      {{"get-part", "x1"}, 1, "",
       "server error: invalid part id 'x1' (expected a decimal number from 1 to "
       "9223372036854775807)\n"},
      {{"list-parts", "1", "--type", "disk"}, 0,
       "[1] disk  server:#1  serial: S1  updated: T\n  device_name: sdb\n  model: X\n"
       "  partition_ids: sda1, sda2\n",
       ""},
      {{"list-parts", "1", "--type", "nic"}, 0, "(none)\n", ""},
      {{"list-parts", "1", "--type", "fan"}, 1, "", "server error: no such part type: fan\n"},
      {{"list-parts", "2"}, 0, "(none)\n", ""},
      {{"list-parts", "5"}, 1, "", "server error: no such server: 5\n"},
      {{"list-parts", "1"}, 0,
       "[1] disk  server:#1  serial: S1  updated: T\n  device_name: sdb\n  model: X\n"
       "  partition_ids: sda1, sda2\n"
       "[2] psu  server:#1  serial: (none)  updated: T\n  watts: 750\n"
       "[3] memory_stick  server:#1  serial: (none)  updated: T\n  locator: DIMM_A1\n"
       "  manufacturer: Acme\n  size_mb: 32768\n",
       ""},
      {{"remove-part-type", "8"}, 1, "", "server error: part type 'psu' is in use by 1 part\n"},
      {{"remove-part", "2"}, 0, "Done.\n", ""},
      {{"remove-part", "2"}, 1, "", "server error: no such part: 2\n"},
      {{"remove-part-type", "8"}, 0, "Done.\n", ""},
      {{"remove-part-type", "8"}, 1, "", "server error: no such part type: 8\n"},
      {{"remove-server", "1"}, 0, "Done.\n", ""},
      {{"get-part", "1"}, 1, "", "server error: no such part: 1\n"},
      {{"list-parts", "1"}, 1, "", "server error: no such server: 1\n"},
      {{"remove-server", "1"}, 1, "", "server error: no such server: 1\n"},
      {{"list-servers"}, 0, "[2] db01  (db01.example.com)  loc: \n      spare\n", ""},
      // Ids are never reused.
      {{"add-server", "web01", "web01.example.com", "rack 4", "again"}, 0,
       "[3] web01  (web01.example.com)  loc: rack 4\n      again\n", ""},
  };
  for (const Step& step : steps) {
    const RunResult r = server.rosterctl(step.args);
    std::string bad;
    // The upper bound is read again after each command, so it covers parts changed by that very
    // step.
    const std::string out = without_times(r.out, from, time(nullptr), bad);
    // Names the step in failure messages by its command and first argument, such as "edit-server
    // 9".
    const std::string what = step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : "");
    // These checks do not stop the loop, so one run reports every row that differs. After a failed
    // addition, later rows may differ only because their ids have shifted.
    EXPECT_EQ(r.status, step.status) << what << "\n" << r.err;
    EXPECT_EQ(out, step.out) << what;
    EXPECT_EQ(r.err, step.err) << what;
    EXPECT_EQ(bad, "") << what << ": update times outside the test";
  }
}

INSTANTIATE_FOR_BACKENDS(ServerCommands);

}  // namespace
