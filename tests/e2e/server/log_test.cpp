// hwrosterd's log on standard error: one line per event, each with its level
// word first, and with --log-writes one line per write request.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_server.h"
#include "version/version.h"

namespace {

// Starts real hwrosterd processes, sends them requests over loopback and compares the text they
// log with what those requests should have caused. The tests read server.log() as one string:
// lines_of splits it, lines_with picks lines by their prefix, and without_time strips the parts
// that differ from run to run so that whole lines can be compared. The log is read after the
// replies have come, and for the shutdown lines after stop(), since a line can be checked only
// once its event has happened.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log's lines that begin with prefix.
std::vector<std::string> lines_with(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(log))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// A write line without the time it took and the peer's port, which vary.
std::string without_time(const std::string& line) {
  const size_t time = line.find(" time_ms=");
  const size_t peer = line.find(" peer=127.0.0.1:");
  if (time == std::string::npos || peer == std::string::npos) return line;
  return line.substr(0, time) + " peer=127.0.0.1";
}

TEST(ServerLog, EveryLineBeginsWithItsLevel) {
  ServerProcess server({.args = {"--allow", "10.0.0.0/8", "--http", "127.0.0.1:0"}});
  START_SERVER(server);
  EXPECT_EQ(exchange(server.port(), request_line({"LIST_SERVERS"}), 5000).reply, "");
  // The server must have exited before the log is read, or the "stopping on" and "stopped" lines
  // could still be absent.
  ASSERT_EQ(server.stop(), 0);
  const std::string log = server.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  for (const std::string& line : lines_of(log)) {
    EXPECT_TRUE(line.rfind("info: ", 0) == 0 || line.rfind("warning: ", 0) == 0 ||
                line.rfind("error: ", 0) == 0)
        << line;
  }
  // The first line names the version and what is served where.
  EXPECT_EQ(log.rfind("info: " + version_line("hwrosterd") + " serving " + server.db() +
                          " on 127.0.0.1:" + server.port_text() + " (schema version ",
                      0),
            0u)
      << log;
  EXPECT_EQ(lines_with(log, "info: serving the web view on 127.0.0.1:").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "warning: refused connection from 127.0.0.1:").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "info: stopping on ").size(), 1u) << log;
  EXPECT_EQ(lines_with(log, "info: stopped").size(), 1u) << log;
}

TEST(ServerLog, LogWritesGivesALinePerWriteAndNoneForReads) {
  ServerProcess server({.args = {"--log-writes"}});
  START_SERVER(server);
  const std::string ok_part = request_line({"UPSERT_PART", "disk", "1", "device_name", "sda"});
  const std::pair<std::string, std::string> requests[] = {
      {request_line({"ADD_SERVER", "web01", "h", "l", "d"}), "OK\n"},
      {ok_part, "OK\n"},
      {ok_part, "OK\n"},  // the same part again
      {request_line({"LIST_PARTS", "1"}), "OK\n"},
      {request_line({"GET_PART", "1"}), "OK\n"},
      {request_line({"EDIT_PART", "1", "model", "X"}), "OK\n"},
      {request_line({"EDIT_SERVER", "9", "name", "n"}), "ERR no such server: 9\n"},
      {request_line({"REMOVE_PART", "x"}), "ERR invalid part id 'x' "},
      {request_line({"ADD_PART_TYPE", "psu", "Power supply"}), "OK\n"},
      {request_line({"NO_SUCH_VERB"}), "ERR unknown verb: NO_SUCH_VERB\n"},
      {request_line({"REMOVE_PART", "1"}), "OK\n"},
  };
  // Replies are compared by prefix, so an entry may give just the start of a longer message, as
  // the one for the invalid part id does.
  for (const auto& [request, reply] : requests)
    EXPECT_EQ(exchange(server.port(), request).reply.substr(0, reply.size()), reply) << request;
  std::vector<std::string> writes = lines_with(server.log(), "info: write ");
  for (std::string& line : writes) line = without_time(line);
  // Eleven requests give eight lines: the two reads and the unknown verb log nothing. A repeated
  // upsert is logged again with the same part id. The missing server 9 gives outcome=err, while
  // the id 'x', which is no number, gives outcome=refused and no part.
  const std::vector<std::string> expected = {
      "info: write verb=ADD_SERVER server=1 part=- outcome=ok peer=127.0.0.1",
      "info: write verb=UPSERT_PART server=1 part=1 outcome=ok peer=127.0.0.1",
      "info: write verb=UPSERT_PART server=1 part=1 outcome=ok peer=127.0.0.1",
      "info: write verb=EDIT_PART server=1 part=1 outcome=ok peer=127.0.0.1",
      "info: write verb=EDIT_SERVER server=9 part=- outcome=err peer=127.0.0.1",
      "info: write verb=REMOVE_PART server=- part=- outcome=refused peer=127.0.0.1",
      "info: write verb=ADD_PART_TYPE server=- part=- outcome=ok peer=127.0.0.1",
      "info: write verb=REMOVE_PART server=- part=1 outcome=ok peer=127.0.0.1",
  };
  EXPECT_EQ(writes, expected) << server.log();
  // The time it took: milliseconds with two decimals.
  for (const std::string& line : lines_with(server.log(), "info: write ")) {
    const size_t at = line.find(" time_ms=");
    ASSERT_NE(at, std::string::npos) << line;
    // " time_ms=" is 9 characters long, so the value starts at at + 9 and runs to the next space.
    const std::string ms = line.substr(at + 9, line.find(' ', at + 9) - at - 9);
    EXPECT_NE(ms.find_first_of("0123456789"), std::string::npos) << line;
    // For "0.42" the size is 4 and the point is at 1, which leaves 3: the point and two decimals.
    EXPECT_EQ(ms.size() - ms.find('.'), 3u) << line;
  }

  // The same kind of write on a server started without --log-writes must leave no write line.
  ServerProcess quiet;
  START_SERVER(quiet);
  EXPECT_EQ(exchange(quiet.port(), request_line({"ADD_SERVER", "a", "h", "l", "d"})).reply.substr(0, 3),
            "OK\n");
  EXPECT_TRUE(lines_with(quiet.log(), "info: write ").empty()) << quiet.log();
}

}  // namespace
