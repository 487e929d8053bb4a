// rosterctl discover of a whole fake machine into the real hwrosterd, again
// and again: the same parts keep their ids, nothing is duplicated, and every
// part's update time advances; disks that swap names keep theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "support/fake_machine.h"
#include "support/lsblk_json.h"
#include "support/sample_machine.h"
#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

const char kEveryPart[] =
    "Discovered 14 parts, submitted 14 to server / 1 2 3 4 5 6 7 8 9 10 11 12 13 14 ";

struct Part {
  std::string type, serial, updated, name;  // name: the natural key's value
};

// The server's parts by id, from a raw LIST_PARTS.
std::map<std::string, Part> parts_of(const ServerProcess& server) {
  std::map<std::string, Part> parts;
  const std::string reply = exchange(server.port(), request_line({"LIST_PARTS", "1"})).reply;
  Strings lines = split(reply, '\n');
  EXPECT_GE(lines.size(), 2u);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    Strings f = split(lines[i], '\x01');
    Part p{f[0], f[3], f[4], ""};
    for (size_t k = 5; k + 1 < f.size(); k += 2)
      if (f[k] == "locator" || f[k] == "socket_designation" || f[k] == "device_name" ||
          (f[k] == "name" && p.type == "nic"))
        p.name = f[k + 1];
    parts[f[1]] = p;
  }
  return parts;
}

class ServerDiscover : public BackendTest {};

TEST_P(ServerDiscover, RepeatedDiscoveryKeepsEveryPartOnce) {
  REQUIRE_FAKE_MACHINE();
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "rack4-node12", "rack4-node12.example.com", "rack 4",
                              "fake"}).status, 0);
  FakeMachine m;
  install_sample_machine(m);
  const Strings discover = {"--port", server.port_text(), "discover", "1"};

  RunResult first = m.run(discover);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(summary_and_ids(first.out), kEveryPart) << first.err;
  std::map<std::string, Part> before = parts_of(server);
  ASSERT_EQ(before.size(), 14u);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new second
  RunResult second = m.run(discover);
  EXPECT_EQ(summary_and_ids(second.out), kEveryPart) << second.err;
  std::map<std::string, Part> after = parts_of(server);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, p] : before) {
    ASSERT_EQ(after.count(id), 1u) << id;
    const Part& q = after[id];
    EXPECT_EQ(q.type + " " + q.name + " " + q.serial, p.type + " " + p.name + " " + p.serial) << id;
    EXPECT_GT(std::stoll(q.updated), std::stoll(p.updated)) << id << " " << p.type;
  }

  // The next boot names the disks the other way round.
  m.tool_cases("lsblk", {{kSampleLsblkArgs, lsblk_json(sample_disks("sdb", "sda"))}});
  RunResult third = m.run(discover);
  EXPECT_EQ(summary_and_ids(third.out), kEveryPart) << third.err;
  std::map<std::string, Part> swapped = parts_of(server);
  ASSERT_EQ(swapped.size(), before.size());
  for (const auto& [id, p] : before) {
    if (p.type != "disk") continue;
    EXPECT_EQ(swapped[id].serial, p.serial) << id;
    EXPECT_EQ(swapped[id].name, p.name == "sda" ? "sdb" : "sda") << id;
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

INSTANTIATE_FOR_BACKENDS(ServerDiscover);

}  // namespace
