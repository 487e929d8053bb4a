// The real binary against servers that misbehave: closing at once,
// resetting, flooding, sending every byte value, never finishing. The client
// must not crash, must print nothing of a reply it did not finish reading,
// and must follow the reply rules for whatever it did read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_server.h"

namespace {

// Peak memory allowed for a reply, as a multiple of its size. The sanitizer
// runtime keeps freed blocks in quarantine and adds shadow memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryFactor = 8;
constexpr long kMemoryBoundFactor = 8;
constexpr long kMemoryBoundBaseKb = 64 << 10;
#else
constexpr long kMemoryFactor = 2;
constexpr long kMemoryBoundFactor = 4;
constexpr long kMemoryBoundBaseKb = 8 << 10;
#endif

size_t reply_size(const TestServer::Reply& reply) {
  return reply.bytes.size() + reply.repeat.size() * reply.repeat_count + reply.tail.size();
}

// Resident memory of this process. A child starts as a copy of it, and its
// peak counts those pages until it executes the client.
long own_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The bound for any reply: four times its size plus 8 MiB for the program
// itself and one output block, on top of what the child inherited.
void expect_memory_bound(const RunResult& r, const TestServer::Reply& reply) {
  const long bound_kb = kMemoryBoundFactor * static_cast<long>(reply_size(reply) / 1024) +
                        kMemoryBoundBaseKb + own_rss_kb();
  EXPECT_LE(r.max_rss_kb, bound_kb) << "reply of " << reply_size(reply) << " bytes: peak "
                                    << r.max_rss_kb << " KiB";
}

std::vector<std::string> against(const TestServer& server, std::vector<std::string> args) {
  std::vector<std::string> full = {"--port", server.port_text()};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

// Not killed by a signal and not left hanging.
void expect_clean_exit(const RunResult& r, int status) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, status) << r.err;
}

bool one_line(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

TEST(HostileServer, ClosingWithoutAReplyPrintsOneErrorLine) {
  // Closed before or after reading the request: the reply is empty, or the
  // close resets the connection because the request was left unread.
  const TestServer::Reply replies[] = {
      {"", 0, 0, false, true},
      {"", 0, 0, false, false},
  };
  for (const auto& reply : replies) {
    for (int round = 0; round < 5; ++round) {
      TestServer server;
      server.script({reply});
      RunResult r = run_rosterctl(against(server, {"list-servers"}));
      expect_clean_exit(r, 1);
      expect_memory_bound(r, reply);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err == "error: empty response from server\n" ||
                  r.err.rfind("recv: ", 0) == 0 ||
                  r.err.rfind("send: ", 0) == 0)
          << r.err;
      if (r.err.rfind("send: ", 0) == 0)
        EXPECT_NE(r.err.find("\nerror: could not reach server at 127.0.0.1:"), std::string::npos);
      else
        EXPECT_TRUE(one_line(r.err)) << r.err;
    }
  }
}

TEST(HostileServer, ResetAnywhereInTheReplyPrintsNothing) {
  const std::string row = "3\x01" "alpha\x01h\x01l\x01" "d\n";
  std::string many = "OK\n";
  for (int i = 0; i < 20000; ++i) many += row;
  const TestServer::Reply replies[] = {
      {"OK\n", 0, 0, true},
      {"OK\n" + row, 0, 0, true},
      {"OK\n" + row + "EN", 0, 0, true},
      // The whole reply, END included, then a reset instead of a close.
      {"OK\n" + row + "END\n", 0, 0, true},
      {"ERR busy\n", 0, 0, true},
      {many, 1000, 0, true},
  };
  for (const auto& reply : replies) {
    TestServer server;
    server.script({reply});
    RunResult r = run_rosterctl(against(server, {"list-servers"}));
    expect_clean_exit(r, 1);
    expect_memory_bound(r, reply);
    EXPECT_EQ(r.out, "") << reply.bytes.substr(0, 40);
    EXPECT_EQ(r.err.rfind("recv: ", 0), 0u) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
  }
}

// A reply or an output made of a head, count copies of a unit, and a tail.
struct Repeated {
  std::string head, unit;
  size_t count;
  std::string tail;
  size_t size() const { return head.size() + unit.size() * count + tail.size(); }
};

// Whether the file holds exactly the repeated text, read piece by piece.
bool file_holds(const std::string& path, const Repeated& expected) {
  std::ifstream in(path, std::ios::binary);
  auto next_is = [&in](const std::string& want) {
    std::string got(want.size(), '\0');
    return in.read(got.data(), static_cast<std::streamsize>(got.size())) && got == want;
  };
  if (!next_is(expected.head)) return false;
  for (size_t i = 0; i < expected.count; ++i)
    if (!next_is(expected.unit)) return false;
  return next_is(expected.tail) && in.peek() == std::char_traits<char>::eof();
}

// A reply too large to capture: the client writes to a file, which is
// compared piece by piece.
struct Flood {
  const char* what;
  std::vector<std::string> args;
  Repeated reply, out;
  long memory_factor;  // peak memory allowed, in multiples of the reply; 0: the bound only
};

void expect_flood_printed(const Flood& c) {
  TestServer server;
  TestServer::Reply reply{c.reply.head};
  reply.repeat = c.reply.unit;
  reply.repeat_count = c.reply.count;
  reply.tail = c.reply.tail;
  server.script({reply});

  const std::string out_path =
      std::filesystem::temp_directory_path() / ("rosterctl-flood-" + std::to_string(getpid()));
  RunOptions options;
  options.timeout_ms = 120000;
  // The shell execs the client, so the peak memory measured is the client's.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + out_path,
                                   rosterctl_path()};
  for (const auto& a : against(server, c.args)) argv.push_back(a);
  RunResult r = run_process(argv, options);
  expect_clean_exit(r, 0);
  EXPECT_EQ(r.err, "") << c.what;
  EXPECT_EQ(std::filesystem::file_size(out_path), c.out.size()) << c.what;
  EXPECT_TRUE(file_holds(out_path, c.out)) << c.what;
  std::filesystem::remove(out_path);

  // The reply is held whole by design; the rendering must not add copies
  // of it beyond what it needs at a time.
  expect_memory_bound(r, reply);
  if (c.memory_factor > 0) {
    const long reply_kb = static_cast<long>(c.reply.size() / 1024);
    EXPECT_LT(r.max_rss_kb, c.memory_factor * reply_kb)
        << c.what << ": peak " << r.max_rss_kb << " KiB";
  }
}

TEST(HostileServer, HundredMegabyteReplyIsPrintedWholeInBoundedMemory) {
  const std::string row = "7\x01" "alpha\x01" "alpha-host\x01" "rack 4\x01" + std::string(70, 'd') + "\n";
  const std::string shown = "[7] alpha  (alpha-host)  loc: rack 4\n      " + std::string(70, 'd') + "\n";
  const size_t rows = (100u << 20) / row.size() + 1;
  const std::string block(64 << 10, 'x');
  const Flood cases[] = {
      {"a million rows", {"list-servers"}, {"OK\n", row, rows, "END\n"}, {"", shown, rows, ""},
       kMemoryFactor},
      // One row: its field and its rendering are each as large as the
      // reply while it is printed.
      {"one row of 100 MB", {"edit-server", "1", "name", "x"}, {"OK\na\x01", block, 1600, "\nEND\n"},
       {"a  ", block, 1600, "\nDone.\n"}, kMemoryFactor + 2},
      {"one short row of 100 MB", {"list-servers"}, {"OK\n", block, 1600, "\nEND\n"},
       {"", block, 1600, " \n"}, kMemoryFactor + 2},
  };
  for (const auto& c : cases) expect_flood_printed(c);
}

TEST(HostileServer, RowOfThirtyTwoMegabytesOfSeparatorsTakesNoMemoryPerField) {
  // 32 MiB of 0x01: as many empty fields, which no layout may hold one by
  // one. The server layout reads five of them, the plain layout joins them
  // all, the part layout shows every pair (the last field has no value).
  const std::string block(64 << 10, '\x01');
  const size_t fields = 32u << 20;
  const Repeated reply = {"OK\n", block, 512, "\nEND\n"};
  const Flood cases[] = {
      {"server layout", {"list-servers"}, reply, {"[]   ()  loc: \n      \n", "", 0, ""}, 0},
      {"plain layout", {"edit-server", "1", "name", "x"}, reply,
       {"", "  ", fields - 1, "\nDone.\n"}, 0},
      {"part layout", {"get-part", "1"}, reply,
       {"[]   server:#  serial: (none)  updated: unknown\n", "  : \n", (fields - 5) / 2, ""}, 0},
  };
  for (const auto& c : cases) expect_flood_printed(c);
}

TEST(HostileServer, EveryByteValueInRowsIsPassedThrough) {
  // All bytes but the line feed; 0x01 splits the row into fields and a
  // carriage return is only dropped at the end of a line.
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != '\n') all += static_cast<char>(b);
  const std::string rest = all.substr(2);  // after 0x00 and the 0x01 separator
  {
    TestServer server;
    server.script({{"OK\n" + all + "\nEND\n"}});
    RunResult r = run_rosterctl(against(server, {"edit-server", "1", "name", "x"}));
    expect_clean_exit(r, 0);
    expect_memory_bound(r, {"OK\n" + all + "\nEND\n"});
    EXPECT_EQ(r.out, std::string(1, '\0') + "  " + rest + "\nDone.\n");
    EXPECT_EQ(r.err, "");
  }
  {
    // A part row whose serial, updated and list values hold raw bytes.
    std::string bytes_no_sep;
    for (char c : all)
      if (c != '\x01') bytes_no_sep += c;
    const std::string row = std::string("nic\x01") + "17\x01" "3\x01" + bytes_no_sep + "\x01" +
                            std::string(1, '\0') + "5\x01" "ip_addresses\x01" + bytes_no_sep +
                            "\x01" "vm_hostnames\x01" "\x02\x02";
    const TestServer::Reply reply{"OK\n" + row + "\r\nEND\n"};
    TestServer server;
    server.script({reply});
    RunResult r = run_rosterctl(against(server, {"get-part", "17"}));
    expect_clean_exit(r, 0);
    expect_memory_bound(r, reply);
    std::string listed = bytes_no_sep;
    const size_t sep = listed.find('\x02');
    listed.replace(sep, 1, ", ");
    EXPECT_EQ(r.out, "[17] nic  server:#3  serial: " + bytes_no_sep + "  updated: " +
                         std::string(1, '\0') + "5\n  ip_addresses: " + listed +
                         "\n  vm_hostnames: , \n");
    EXPECT_EQ(r.err, "");
  }
  {
    // Raw bytes in the status line are echoed in the error.
    const TestServer::Reply reply{"O" + std::string(1, '\0') + "K\xff\r\nEND\n"};
    TestServer server;
    server.script({reply});
    RunResult r = run_rosterctl(against(server, {"list-parts", "1"}));
    expect_clean_exit(r, 1);
    expect_memory_bound(r, reply);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: unexpected response: O" + std::string(1, '\0') + "K\xff\n");
  }
}

TEST(HostileServer, ReplyWithoutEndIsShownOnlyOnceTheServerCloses) {
  const std::string row = "2\x01gpu\x01" "cards\n";
  {
    // No END, the connection held open, then closed: the rows count.
    TestServer server;
    TestServer::Reply reply{"OK\n" + row + row};
    reply.hold_ms = 700;
    server.script({reply});
    RunResult r = run_rosterctl(against(server, {"list-part-types"}));
    expect_clean_exit(r, 0);
    expect_memory_bound(r, reply);
    EXPECT_EQ(r.out, "[2] gpu  \u2014  cards\n[2] gpu  \u2014  cards\n");
  }
  {
    // Never closed while the client runs: it has printed nothing when it is
    // stopped.
    TestServer server;
    TestServer::Reply reply{"OK\n" + row + "END\n"};
    reply.hold_ms = 2500;
    server.script({reply});
    RunOptions options;
    options.timeout_ms = 800;
    RunResult r = run_rosterctl(against(server, {"list-part-types"}), options);
    EXPECT_TRUE(r.timed_out);
    expect_memory_bound(r, reply);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
