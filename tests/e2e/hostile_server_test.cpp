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
#else
constexpr long kMemoryFactor = 2;
#endif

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
    EXPECT_EQ(r.out, "") << reply.bytes.substr(0, 40);
    EXPECT_EQ(r.err.rfind("recv: ", 0), 0u) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
  }
}

TEST(HostileServer, HundredMegabyteReplyIsPrintedWholeInBoundedMemory) {
  const std::string row = "7\x01" "alpha\x01" "alpha-host\x01" "rack 4\x01" + std::string(70, 'd') + "\n";
  const std::string shown = "[7] alpha  (alpha-host)  loc: rack 4\n      " + std::string(70, 'd') + "\n";
  const size_t rows = (100u << 20) / row.size() + 1;
  TestServer server;
  TestServer::Reply reply{"OK\n"};
  reply.repeat = row;
  reply.repeat_count = rows;
  reply.tail = "END\n";
  server.script({reply});

  const std::string out_path =
      std::filesystem::temp_directory_path() / ("rosterctl-flood-" + std::to_string(getpid()));
  RunOptions options;
  options.timeout_ms = 120000;
  // The shell execs the client, so the peak memory measured is the client's.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + out_path,
                                   rosterctl_path()};
  for (const auto& a : against(server, {"list-servers"})) argv.push_back(a);
  RunResult r = run_process(argv, options);
  expect_clean_exit(r, 0);
  EXPECT_EQ(r.err, "");

  // Compare the output with the expected rows piece by piece.
  std::ifstream out(out_path, std::ios::binary);
  std::string piece(shown.size(), '\0');
  size_t same = 0;
  while (out.read(piece.data(), static_cast<std::streamsize>(piece.size())) && piece == shown)
    ++same;
  EXPECT_EQ(same, rows);
  EXPECT_EQ(std::filesystem::file_size(out_path), rows * shown.size());
  std::filesystem::remove(out_path);

  // The reply is held whole by design; the rendering must not add copies of
  // it beyond a buffer or two.
  const long reply_kb = static_cast<long>(rows * row.size() / 1024);
  EXPECT_LT(r.max_rss_kb, kMemoryFactor * reply_kb) << "peak " << r.max_rss_kb << " KiB";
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
    TestServer server;
    server.script({{"OK\n" + row + "\r\nEND\n"}});
    RunResult r = run_rosterctl(against(server, {"get-part", "17"}));
    expect_clean_exit(r, 0);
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
    TestServer server;
    server.script({{"O" + std::string(1, '\0') + "K\xff\r\nEND\n"}});
    RunResult r = run_rosterctl(against(server, {"list-parts", "1"}));
    expect_clean_exit(r, 1);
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
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
