// The real binary against the loopback test server: request bytes, output,
// errors and exit statuses of every server command.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/fake_machine.h"
#include "support/process.h"
#include "support/test_server.h"

namespace {

// Runs the client as a child process against a loopback TestServer, either scripted with a reply
// or left at its default one, and checks exit status, output, errors and the bytes sent.
// run_against ties both ends together: it points the client at the server and, once the client has
// ended, collects the requests the server recorded. Tests that expect nothing to be sent look at
// the server's connection count instead. Many literals are split after \x01 because a hex escape
// would otherwise swallow a following digit or a letter from a to f.
struct Outcome {
  RunResult run;
  std::vector<std::string> requests;
};

// The address options go before args because option reading ends at the command word. A --host
// inside args is therefore the command's own argument and cannot redirect the client.
Outcome run_against(TestServer& server, std::vector<std::string> args) {
  std::vector<std::string> full = {"--host", "127.0.0.1", "--port", server.port_text()};
  full.insert(full.end(), args.begin(), args.end());
  Outcome o;
  o.run = run_rosterctl(full);
  o.requests = server.requests();
  return o;
}

struct RequestCase {
  std::vector<std::string> args;
  const char* request;
};

TEST(ClientCommands, SendTheExactRequestBytes) {
  // Surplus arguments are dropped, and option-like words after the command are plain data, so
  // "remove-server --host" sends --host as the id. Values of a repeated key are joined by 0x02 at
  // the key's first place: a=1 b= a=3 becomes a, "1" 0x02 "3", then b with an empty value. For
  // list-parts the last --type wins, and one with a missing or empty value sends no type field.
  const RequestCase cases[] = {
      {{"add-server", "web01", "web01.example.com", "rack 4", "Primary web server"},
       "ADD_SERVER\x01web01\x01web01.example.com\x01rack 4\x01Primary web server\n"},
      {{"add-server", "a", "b", "c", "d", "ignored"}, "ADD_SERVER\x01" "a\x01" "b\x01" "c\x01" "d\n"},
      {{"list-servers", "--host", "elsewhere"}, "LIST_SERVERS\n"},
      {{"edit-server", "5", "location", ""}, "EDIT_SERVER\x01" "5\x01location\x01\n"},
      {{"edit-server", "5", "colour", "red"}, "EDIT_SERVER\x01" "5\x01" "colour\x01red\n"},
      {{"remove-server", "--host"}, "REMOVE_SERVER\x01--host\n"},
      {{"add-part-type", "psu", "Power supply"}, "ADD_PART_TYPE\x01psu\x01Power supply\n"},
      {{"list-part-types"}, "LIST_PART_TYPES\n"},
      {{"edit-part-type", "2", "name", "x"}, "EDIT_PART_TYPE\x01" "2\x01name\x01x\n"},
      {{"remove-part-type", "2"}, "REMOVE_PART_TYPE\x01" "2\n"},
      {{"add-part", "disk", "3", "serial=A", "serial=B", "size=1"},
       "ADD_PART\x01" "disk\x01" "3\x01serial\x01" "A\x02" "B\x01size\x01" "1\n"},
      {{"upsert-part", "nic", "3"}, "UPSERT_PART\x01nic\x01" "3\n"},
      {{"edit-part", "17"}, "EDIT_PART\x01" "17\n"},
      {{"edit-part", "17", "a=1", "b=", "a=3"}, "EDIT_PART\x01" "17\x01" "a\x01" "1\x02" "3\x01" "b\x01\n"},
      {{"remove-part", "17"}, "REMOVE_PART\x01" "17\n"},
      {{"list-parts", "3"}, "LIST_PARTS\x01" "3\n"},
      {{"list-parts", "3", "--type", "disk"}, "LIST_PARTS\x01" "3\x01" "disk\n"},
      {{"list-parts", "3", "--type", "disk", "extra", "--type", "nic"}, "LIST_PARTS\x01" "3\x01nic\n"},
      {{"list-parts", "3", "--type"}, "LIST_PARTS\x01" "3\n"},
      {{"list-parts", "3", "--type", ""}, "LIST_PARTS\x01" "3\n"},
      {{"get-part", "17"}, "GET_PART\x01" "17\n"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that the recorded requests belong to this run alone.
    TestServer server;
    Outcome o = run_against(server, c.args);
    EXPECT_EQ(o.run.status, 0) << c.args[0] << ": " << o.run.err;
    // Must be an ASSERT: with no request recorded, the index below would be out of bounds.
    ASSERT_EQ(o.requests.size(), 1u) << c.args[0];
    EXPECT_EQ(o.requests[0], c.request) << c.args[0];
  }
}

struct UsageCase {
  std::vector<std::string> args;
  const char* err;
};

TEST(ClientCommands, MissingArgumentsGiveUsageAndNoConnection) {
  // The last row has enough arguments but one without "=", which is refused just as early, before
  // connecting.
  const UsageCase cases[] = {
      {{"add-server", "a", "b", "c"}, "usage: add-server <name> <hostname> <location> <description>\n"},
      {{"edit-server", "1", "f"}, "usage: edit-server <id> <field> <value>\n"},
      {{"remove-server"}, "usage: remove-server <id>\n"},
      {{"add-part-type", "x"}, "usage: add-part-type <name> <description>\n"},
      {{"edit-part-type"}, "usage: edit-part-type <id> <field> <value>\n"},
      {{"remove-part-type"}, "usage: remove-part-type <id>\n"},
      {{"add-part", "disk"}, "usage: add-part <type> <server_id> [key=value ...]\n"},
      {{"upsert-part", "disk"}, "usage: upsert-part <type> <server_id> [key=value ...]\n"},
      {{"edit-part"}, "usage: edit-part <part_id> [key=value ...]\n"},
      {{"remove-part"}, "usage: remove-part <part_id>\n"},
      {{"list-parts"}, "usage: list-parts <server_id> [--type <type>]\n"},
      {{"get-part"}, "usage: get-part <part_id>\n"},
      {{"add-part", "disk", "3", "serial=A", "oops"}, "error: expected key=value, got: oops\n"},
  };
  // Shared by all cases, so the single connection count at the end covers every one of them.
  TestServer server;
  for (const auto& c : cases) {
    Outcome o = run_against(server, c.args);
    EXPECT_EQ(o.run.status, 1) << c.args[0];
    EXPECT_EQ(o.run.out, "") << c.args[0];
    EXPECT_EQ(o.run.err, c.err) << c.args[0];
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientCommands, FieldsThatWouldBreakTheFramingAreRefused) {
  TestServer server;
  const std::vector<std::vector<std::string>> cases = {
      {"add-server", "a\nb", "h", "l", "d"},
      {"edit-server", "1", "name", "x\x01y"},
      {"upsert-part", "disk", "3", "serial=\n"},
  };
  // Parallel to cases. Fields are counted in the request with the command word as 1: in the last
  // case UPSERT_PART, disk, 3 and serial come first, so the line feed sits in field 5, the value
  // alone.
  const char* positions[] = {"2", "4", "5"};
  for (size_t i = 0; i < cases.size(); ++i) {
    Outcome o = run_against(server, cases[i]);
    EXPECT_EQ(o.run.status, 1);
    EXPECT_EQ(o.run.out, "");
    EXPECT_EQ(o.run.err, std::string("error: request field ") + positions[i] +
                             " contains a line feed or 0x01 byte; nothing sent\n");
  }
  EXPECT_EQ(server.connections(), 0);
}

// The expected texts are std::string because some cases build them from row and shown.
struct ReplyCase {
  std::vector<std::string> args;
  TestServer::Reply reply;
  int status;
  std::string out;
  std::string err;
};

TEST(ClientReplies, AreInterpretedOnlyAfterTheServerCloses) {
  const std::string row = "3\x01" "alpha\x01" "alpha-host\x01rack 4\x01" "first server";
  const std::string shown = "[3] alpha  (alpha-host)  loc: rack 4\n      first server\n";
  // END closes the listing and what follows it is ignored, but a reply that ends without END still
  // counts, and a carriage return before the line feed is dropped. An OK without rows prints
  // differently by command: "(none)" for a listing, "Done." for an edit, nothing for an add.
  const ReplyCase cases[] = {
      {{"list-servers"}, {"OK\nEND\n"}, 0, "(none)\n", ""},
      {{"list-servers"}, {"OK\n" + row + "\nEND\nnot shown\n"}, 0, shown, ""},
      {{"list-servers"}, {"OK\r\n" + row + "\r\n"}, 0, shown, ""},
      {{"list-servers"}, {"OK\n" + row + "\nEND\n", 3, 5}, 0, shown, ""},
      {{"edit-part", "4", "a=b"}, {"OK\n"}, 0, "Done.\n", ""},
      {{"add-server", "a", "b", "c", "d"}, {"OK\nEND\n"}, 0, "", ""},
      {{"get-part", "1"}, {"ERR no such part\n"}, 1, "", "server error: no such part\n"},
      {{"get-part", "1"}, {"ER\n"}, 1, "", "error: unexpected response: ER\n"},
      {{"get-part", "1"}, {""}, 1, "", "error: empty response from server\n"},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.script({c.reply});
    Outcome o = run_against(server, c.args);
    EXPECT_EQ(o.run.status, c.status) << c.reply.bytes;
    EXPECT_EQ(o.run.out, c.out) << c.reply.bytes;
    EXPECT_EQ(o.run.err, c.err) << c.reply.bytes;
  }
}

TEST(ClientReplies, ResetAfterPartialDataPrintsNothingAndFails) {
  TestServer server;
  std::string rows = "OK\n";
  // Every row is complete and valid, so a client that printed rows as they arrived would leave
  // output behind and fail the check below.
  for (int i = 0; i < 2000; ++i) rows += std::to_string(i) + "\x01" "a\x01h\x01l\x01" "d\n";
  server.script({{rows, 4096, 2, true}});
  Outcome o = run_against(server, {"list-servers"});
  EXPECT_EQ(o.run.status, 1);
  EXPECT_EQ(o.run.out, "");
  EXPECT_EQ(o.run.err.rfind("recv: ", 0), 0u) << o.run.err;
  // The first line feed must also be the last byte, which rules out a second message after the
  // recv one.
  EXPECT_EQ(o.run.err.find('\n'), o.run.err.size() - 1) << "one line only: " << o.run.err;
}

TEST(ClientReplies, MultiMegabyteReplyIsReadWhole) {
  TestServer server;
  std::string reply = "OK\n", expected;
  // Rows with five-digit ids take 69 bytes, and the whole reply comes to about 4.8 million, above
  // the 4194304 asserted below. The updated value 0 is shown as "unknown".
  for (int i = 0; i < 70000; ++i) {
    std::string id = std::to_string(i);
    reply += "disk\x01" + id + "\x01" "3\x01S" + id + "\x01" "0\x01model\x01" + std::string(40, 'm') + "\n";
    expected += "[" + id + "] disk  server:#3  serial: S" + id + "  updated: unknown\n  model: " +
                std::string(40, 'm') + "\n";
  }
  reply += "END\n";
  ASSERT_GT(reply.size(), 4u << 20);
  server.script({{reply}});
  Outcome o = run_against(server, {"list-parts", "3"});
  EXPECT_EQ(o.run.status, 0) << o.run.err;
  // Comparing sizes first gives a readable failure; the texts themselves are compared with
  // EXPECT_TRUE so that megabytes are not printed.
  EXPECT_EQ(o.run.out.size(), expected.size());
  EXPECT_TRUE(o.run.out == expected);
}

TEST(ClientConnection, RefusedConnectionIsReportedWithTheAddress) {
  uint16_t port = unused_port();
  // Without --host the message must name the default address, 127.0.0.1.
  auto r = run_rosterctl({"--port", std::to_string(port), "list-servers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "connect: Connection refused\nerror: could not reach server at 127.0.0.1:" +
                       std::to_string(port) + "\n");
}

TEST(ClientConnection, UnresolvableHostIsReported) {
  // The .invalid domain is reserved and never resolves. No port is given, so the second line also
  // pins the default, 9876.
  auto r = run_rosterctl({"--host", "no-such-host.invalid", "list-servers"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot resolve no-such-host.invalid\n"
                   "error: could not reach server at no-such-host.invalid:9876\n");
}

TEST(ClientConnection, OnlyTheFirstResolvedAddressIsTried) {
  REQUIRE_FAKE_MACHINE();
  // A name whose first address (::1) refuses while its second (127.0.0.1,
  // where the server listens) would accept, given by a private /etc/hosts.
  TestServer server;
  // The port in the file name keeps tests running at the same time apart.
  const std::string hosts =
      (std::filesystem::temp_directory_path() / ("rosterctl-hosts-" + server.port_text())).string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child mounts it.
  std::ofstream(hosts) << "127.0.0.1 twohost\n::1 twohost\n";
  RunOptions opts;
  opts.before_exec = [hosts](std::string& error) {
    // The order matters: first a mount namespace of its own, then private propagation for
    // everything under /, and only then the bind mount. With shared propagation the replaced
    // /etc/hosts could spread to the rest of the system.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      // The chain stops at the first call that fails, so errno still belongs to that call.
      error = std::string("private /etc/hosts: ") + std::strerror(errno);
      return false;
    }
    return true;
  };
  auto r = run_rosterctl({"--host", "twohost", "--port", server.port_text(), "list-servers"}, opts);
  std::filesystem::remove(hosts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "connect: Connection refused\nerror: could not reach server at twohost:" +
                       server.port_text() + "\n");
  // The server listens on the second address, so a fallback to it would show up here as a
  // connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST(GlobalOptions, LastValueWinsAndOptionsEndAtTheCommandWord) {
  TestServer server;
  // Each wrong value would make the run fail: the first host does not resolve, and port 1 is given
  // both before the right port and after the command word, where it must have no effect.
  auto r = run_rosterctl({"--host", "no-such-host.invalid", "-H", "127.0.0.1", "-p", "1",
                          "--port", server.port_text(), "list-servers", "--port", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.connections(), 1);
}

struct PortCase {
  const char* text;
  bool accepted;
};

TEST(GlobalOptions, PortValues) {
  TestServer server;
  const std::string p = server.port_text();
  // Covers no digits at all, values just outside the range on both sides, a negative number after
  // a blank, and one too large for 64 bits, which must be refused rather than wrapped into range.
  const PortCase cases[] = {
      {"", false},        {"abc", false},          {"-1", false},      {"65536", false},
      {"99999999999999999999999", false},          {"+", false},       {" -5", false},
  };
  for (const auto& c : cases) {
    auto r = run_rosterctl({"--port", c.text, "list-servers"});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_EQ(r.err, std::string("error: invalid port '") + c.text +
                         "' (expected a number from 0 to 65535)\n");
  }
  // Accepted forms reach the server: white space, "+", text after digits.
  for (std::string text : {p, " " + p, "+" + p, "\t+" + p + "abc", "0" + p}) {
    // The form with a leading zero must reach the same port, so the number is read as decimal, not
    // octal.
    auto r = run_rosterctl({"--port", text, "list-servers"});
    EXPECT_EQ(r.status, 0) << text << ": " << r.err;
  }
  // One connection for each of the five accepted forms.
  EXPECT_EQ(server.connections(), 5);
  // An invalid port is refused whatever the command.
  auto r = run_rosterctl({"-p", "x", "discover-only"});
  EXPECT_EQ(r.status, 1);
  // Empty output shows that the port is checked before discovery prints anything.
  EXPECT_EQ(r.out, "");
}

}  // namespace
