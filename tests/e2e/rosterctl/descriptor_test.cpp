// Every client exchange and every shell command releases what it opened, on
// success and failure alike: the process holds no more descriptors after
// them than before.
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "discovery/discovery.h"
#include "discovery/internal.h"
#include "support/test_server.h"

namespace {

// Open descriptors of this process (the listing's own one included each
// time, so counts compare).
int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// Runs op once to let the C library set up what it keeps for the process
// (resolver configuration, locale), then several times more, and expects
// the descriptor count to be where it was after the first run.
void expect_no_growth(const std::string& what, const std::function<void()>& op, int runs = 8) {
  op();
  const int before = open_descriptors();
  ASSERT_GT(before, 0);
  for (int i = 0; i < runs; ++i) op();
  EXPECT_EQ(open_descriptors(), before) << what;
}

struct ExchangeCase {
  const char* what;
  TestServer::Reply reply;
  int status;
};

TEST(Descriptors, ClientExchangesReleaseTheirSockets) {
  const ExchangeCase cases[] = {
      {"success", {"OK\n1\x01" "a\x01h\x01l\x01" "d\nEND\n"}, 0},
      {"empty reply", {""}, 1},
      {"server error", {"ERR nope\n"}, 1},
      {"reset", {"OK\n1\x01" "a\n", 0, 0, true}, 1},
      {"unread request", {"", 0, 0, false, false}, 1},
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    TestServer server;
    server.script({c.reply});
    Client client("127.0.0.1", server.port());
    expect_no_growth(c.what, [&] {
      EXPECT_EQ(client.send({"LIST_SERVERS"}), c.status) << c.what;
    });
  }
  const uint16_t refused = unused_port();
  expect_no_growth("refused", [&] {
    EXPECT_EQ(Client("127.0.0.1", refused).send({"LIST_SERVERS"}), 1);
  });
  expect_no_growth("unresolvable", [&] {
    EXPECT_EQ(Client("no-such-host.invalid", 9876).send({"LIST_SERVERS"}), 1);
  });
  expect_no_growth("framing refused", [&] {
    EXPECT_EQ(Client("127.0.0.1", refused).send({"EDIT_SERVER", "a\nb"}), 1);
  });
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("connect: Connection refused"), std::string::npos) << err;
  EXPECT_NE(err.find("error: cannot resolve no-such-host.invalid"), std::string::npos) << err;
}

TEST(Descriptors, ShellCommandsReleaseTheirPipes) {
  expect_no_growth("success", [] { EXPECT_EQ(Discovery::run_cmd("echo hello"), "hello"); });
  expect_no_growth("failing command", [] {
    EXPECT_EQ(Discovery::run_cmd("no-such-tool-here 2>/dev/null; exit 3"), "");
  });
  expect_no_growth("no output", [] { EXPECT_EQ(Discovery::run_cmd("true"), ""); });
  // Reading stops at the capture limit while the command still writes.
  expect_no_growth(
      "capped flood",
      [] {
        EXPECT_GT(Discovery::run_cmd("yes 0123456789abcdef").size(),
                  discovery_detail::kCaptureThreshold);
      },
      2);
}

TEST(Descriptors, AFullDiscoveryReleasesItsPipesAndFiles) {
  // On this machine's own tools and files, whatever they hold: every step
  // runs its commands and reads its /sys, /proc and /run files.
  testing::internal::CaptureStderr();
  expect_no_growth("discover_all", [] { Discovery().discover_all(); }, 2);
  testing::internal::GetCapturedStderr();
}

}  // namespace
