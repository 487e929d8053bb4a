// hwrosterd against hostile and broken clients on raw sockets: every case is
// followed by a good request that must be answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_server.h"

namespace {

using Strings = std::vector<std::string>;

// Only the start of the reply is compared, since more types follow. Users of this array take its
// size less 1 to leave out the terminating zero byte.
const char kTypesStart[] = "OK\n1\x01memory_stick\x01";

// Each test starts its own server, breaks the protocol in one way and then calls expect_served.
// That request only reads the built-in part types, so its answer does not depend on what the case
// stored.
class HostileClients : public BackendTest {
 protected:
  // The good request every case ends with.
  void expect_served(ServerProcess& server) {
    Exchange ex = exchange(server.port(), request_line({"LIST_PART_TYPES"}));
    EXPECT_EQ(ex.reply.substr(0, sizeof kTypesStart - 1), kTypesStart) << ex.reply;
    EXPECT_FALSE(ex.timed_out);
  }
};

// Reads what the server sends on fd until it closes, at most ms.
std::string read_to_close(int fd, int ms) {
  std::string out;
  // A steady clock keeps the limit right even if the system time is changed during the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is looked at again even when the server sends
    // nothing.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed, a negative result an error such as a reset. Either way the
    // bytes read so far are returned, so callers cannot tell a close from a reset or from running
    // out of time.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Also true when the server has closed the connection, not only when data waits. Nothing is read,
// so the bytes are left for read_to_close.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

TEST_P(HostileClients, RequestsAtAndOverTheLengthLimit) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  // Exactly 1,048,576 bytes before the line feed: a request like any other.
  std::string line = request_line({"ADD_SERVER", "big", "h", "l", ""});
  // The line feed does not count towards the limit. A line of 20 bytes including it would leave
  // 1048576 - 19 = 1048557 bytes to fill.
  const size_t room = 1048576 - (line.size() - 1);
  // Inserted just before the line feed, so the filler becomes the description, which was empty.
  line.insert(line.size() - 1, std::string(room, 'd'));
  Exchange at = exchange(server.port(), line);
  // The literal is split because the b of big would otherwise be read as another digit of the hex
  // escape.
  EXPECT_EQ(at.reply.substr(0, 8), "OK\n1\x01" "big") << at.reply.substr(0, 80);
  // One byte more, and a sender that goes on: answered without reading on,
  // and the answer arrives whole (no reset).
  Exchange over = exchange(server.port(), std::string(2 * 1048576, 'A') + "\n");
  EXPECT_EQ(over.reply, "ERR request too long (limit 1048576 bytes)\n");
  EXPECT_FALSE(over.reset);
  // Now exactly one byte over the limit. The verb is wrong as well, but the length error must come
  // first.
  line.insert(0, "X");
  EXPECT_EQ(exchange(server.port(), line).reply, "ERR request too long (limit 1048576 bytes)\n");
  expect_served(server);
}

TEST_P(HostileClients, ClosingBeforeTheLineFeedChangesNothing) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  // Two cases: a complete ADD_SERVER that lacks only its line feed, and a connection that sends
  // nothing at all.
  for (const std::string& partial : {request_line({"ADD_SERVER", "a", "b", "c", "d"}), std::string()}) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // The test for empty keeps size() - 1 from wrapping around on the second case.
    std::string bytes = partial.substr(0, partial.empty() ? 0 : partial.size() - 1);
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // Ends the sending side only, so an answer could still be received and would be noticed.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_close(fd, 5000), "");
    close(fd);
  }
  // The unfinished ADD_SERVER must not have been carried out.
  EXPECT_EQ(exchange(server.port(), request_line({"LIST_SERVERS"})).reply, "OK\nEND\n");
  expect_served(server);
}

TEST_P(HostileClients, SlowClientTimesOutWithoutHoldingOthers) {
  ServerProcess server({.backend = GetParam(), .args = {"--request-timeout", "2"}});
  START_SERVER(server);
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string bytes = request_line({"LIST_SERVERS"});
  std::string reply;
  // Sends about one byte a second, so each gap is shorter than the 2 second timeout but the whole
  // request takes far longer. A timeout that started afresh with every byte would never fire, and
  // the request would be answered with OK.
  for (size_t i = 0; i < bytes.size() && reply.empty(); ++i) {
    send(fd, &bytes[i], 1, MSG_NOSIGNAL);
    if (i == 0) expect_served(server);  // while the slow one is sending
    // The wait sets the pace of the sender and also notices the answer as soon as it comes, which
    // ends the loop.
    if (readable_within(fd, 1000)) reply = read_to_close(fd, 5000);
  }
  EXPECT_EQ(reply, "ERR request timed out\n");
  close(fd);
  // An idle connection that sends nothing at all is timed out the same way.
  fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_to_close(fd, 10000), "ERR request timed out\n");
  close(fd);
  expect_served(server);
}

TEST_P(HostileClients, ThousandIdleConnectionsDoNotStopAGoodRequest) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    if (i % 2) send(fd, "LIST_", 5, MSG_NOSIGNAL);  // half of them started a request
  }
  // Asked while all 1000 connections are still open, 500 of them with a request begun and never
  // finished.
  expect_served(server);
  EXPECT_EQ(server.rosterctl({"list-servers"}).out, "(none)\n");
  for (int fd : idle) close(fd);
  expect_served(server);
}

TEST_P(HostileClients, ConnectionsOverTheLimitWaitInTheBacklog) {
  ServerProcess server({.backend = GetParam(), .args = {"--max-connections", "2"}});
  START_SERVER(server);
  // These two send nothing and just occupy both places allowed by --max-connections.
  int a = connect_loopback(server.port());
  int b = connect_loopback(server.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both accepted
  int c = connect_loopback(server.port());  // completes in the kernel's backlog
  ASSERT_GE(c, 0);
  const std::string req = request_line({"LIST_SERVERS"});
  send(c, req.data(), req.size(), MSG_NOSIGNAL);
  // The request of c has been sent in full, so silence here means it is waiting for a place. This
  // must be checked before a is closed.
  EXPECT_FALSE(readable_within(c, 300)) << "served beyond --max-connections";
  close(a);
  // One free place is enough: c is accepted and the request it sent earlier is answered, while b
  // stays open.
  EXPECT_EQ(read_to_close(c, 5000), "OK\nEND\n");
  close(c);
  close(b);
  expect_served(server);
}

TEST_P(HostileClients, ReplyNotTakenInTimeIsDropped) {
  ServerProcess server({.backend = GetParam(), .args = {"--request-timeout", "1"}});
  START_SERVER(server);
  ASSERT_EQ(server.rosterctl({"add-server", "s", "h", "l", "d"}).status, 0);
  // Just under the request limit of 1048576 bytes, so each part can be added by one request. Eight
  // of them make LIST_PARTS reply with more than 8000000 bytes.
  const std::string big(1000000, 'v');
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(exchange(server.port(), request_line({"ADD_PART", "disk", "1", "k", big})).reply.substr(0, 3), "OK\n");
  // A reader with a small window that does not read: most of the 8 MB stay
  // with the server until it gives up on them.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int window = 16384;
  // Set before connect, because the receive window is agreed on while connecting. This is why the
  // socket is made by hand here.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string list = request_line({"LIST_PARTS", "1"});
  send(fd, list.data(), list.size(), MSG_NOSIGNAL);
  // Well past the 1 second timeout, with nothing read in the meantime.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  expect_served(server);
  const std::string reply = read_to_close(fd, 10000);
  close(fd);
  EXPECT_EQ(reply.substr(0, 3), "OK\n");
  // The eight values alone are 8000000 bytes, so a shorter reply proves that it was cut off. What
  // does arrive had already left the server for the socket buffers.
  EXPECT_LT(reply.size(), 8000000u) << "the whole reply was kept for a reader that did not read";
  expect_served(server);
}

TEST_P(HostileClients, MalformedRequestsGetOneErrLine) {
  ServerProcess server({.backend = GetParam()});
  START_SERVER(server);
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>(rng() % 256);
  // A line feed among the random bytes would end the request early; without any, all 4096 bytes
  // form one request.
  for (char& ch : garbage)
    if (ch == '\n') ch = 'x';
  // The cases share one server and run in order: ADD_SERVER creates server 1, EDIT_SERVER empties
  // its location, and the last case lists the result. That case also shows that a second request
  // on the same connection gets no reply. The zero bytes need an explicit length, as a plain
  // literal would end at the first.
  const std::pair<std::string, std::string> cases[] = {
      {garbage + "\n", ""},  // any one ERR line
      {std::string("\0\0\0\n", 4), "ERR unknown verb: \\x00\\x00\\x00\n"},
      {"\n", "ERR empty request\n"},
      {"\r\n", "ERR empty request\n"},
      {"HELLO\n", "ERR unknown verb: HELLO\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "ERR unknown verb: GET / HTTP/1.1\n"},
      {"LIST_SERVERS\x01" "extra\n", "ERR usage: LIST_SERVERS\n"},
      {"REMOVE_SERVER\n", "ERR usage: REMOVE_SERVER id\n"},
      {"GET_PART\x01" "1\x01\n", "ERR usage: GET_PART part_id\n"},
      {"LIST_SERVERS\r\n", "OK\nEND\n"},
      {"ADD_SERVER\x01" "a\x01" "b\x01" "c\x01\r\n", "OK\n1\x01" "a\x01" "b\x01" "c\x01\nEND\n"},
      {"EDIT_SERVER\x01" "1\x01location\x01\n", "OK\nEND\n"},
      {"LIST_SERVERS\nLIST_SERVERS\n", "OK\n1\x01" "a\x01" "b\x01\x01\nEND\n"},
  };
  for (const auto& [bytes, expected] : cases) {
    Exchange ex = exchange(server.port(), bytes);
    if (expected.empty()) {
      ASSERT_GE(ex.reply.size(), 5u);
      EXPECT_EQ(ex.reply.substr(0, 4), "ERR ");
      // The first line feed must be the last character, which rules out a second line.
      EXPECT_EQ(ex.reply.find('\n'), ex.reply.size() - 1) << "one line only";
    } else {
      EXPECT_EQ(ex.reply, expected) << bytes.substr(0, 40);
    }
    // Some cases leave bytes after the first line; the client must still get its answer without a
    // reset.
    EXPECT_FALSE(ex.reset);
    expect_served(server);
  }
}

INSTANTIATE_FOR_BACKENDS(HostileClients);

}  // namespace
