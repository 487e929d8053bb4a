// Status line and row rules of a whole reply.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/client.h"

namespace {

// One reply and what it must turn into: the returned status and the two output texts, compared
// byte for byte.
struct ReplyCase {
  const char* verb;
  std::string reply;
  int status;
  const char* out;
  const char* err;
};

TEST(InterpretReply, StatusLinesRowsAndClosingNotes) {
  // A reply without rows prints "(none)" under the three LIST verbs here, "Done." under EDIT_PART
  // and nothing under ADD_SERVER. END is optional but closes the rows, so the y after it is not
  // printed. An error line loses its first four characters: "ERR:bad" gives "bad" and "ERRX" an
  // empty message.
  const ReplyCase cases[] = {
      {"LIST_SERVERS", "OK\nEND\n", 0, "(none)\n", ""},
      {"LIST_PARTS", "OK\n", 0, "(none)\n", ""},
      {"LIST_PART_TYPES", "OK", 0, "(none)\n", ""},
      {"ADD_SERVER", "OK\nEND\n", 0, "", ""},
      {"EDIT_PART", "OK\nEND\n", 0, "Done.\n", ""},
      {"REMOVE_SERVER", "OK\na\x01" "b\nEND\n", 0, "a  b\nDone.\n", ""},
      {"LIST_PART_TYPES", "OK\r\n1\x01gpu\x01" "cards\r\nEND\r\n", 0, "[1] gpu  \u2014  cards\n", ""},
      {"GET_PART", "OK\nx\nEND\ny\n", 0, "x \n", ""},
      {"EDIT_SERVER", "OK\nrow", 0, "row\nDone.\n", ""},
      {"LIST_SERVERS", "OK\n\nEND\n", 0, "\n", ""},
      {"EDIT_SERVER", "OK\nEND\r", 0, "Done.\n", ""},
      {"LIST_SERVERS", "ERR no such server\n", 1, "", "server error: no such server\n"},
      {"LIST_SERVERS", "ERR\n", 1, "", "server error: \n"},
      {"LIST_SERVERS", "ERRX\n", 1, "", "server error: \n"},
      {"LIST_SERVERS", "ERR:bad\r\n", 1, "", "server error: bad\n"},
      {"LIST_SERVERS", "ER\n", 1, "", "error: unexpected response: ER\n"},
      {"LIST_SERVERS", "OK \nEND\n", 1, "", "error: unexpected response: OK \n"},
      {"LIST_SERVERS", "ok\nEND\n", 1, "", "error: unexpected response: ok\n"},
      {"LIST_SERVERS", "\nEND\n", 1, "", "error: unexpected response: \n"},
      {"LIST_SERVERS", "", 1, "", "error: empty response from server\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(interpret_reply(c.verb, c.reply, out, err), c.status) << c.reply;
    EXPECT_EQ(out, c.out) << c.reply;
    EXPECT_EQ(err, c.err) << c.reply;
  }
}

TEST(InterpretReply, SinkTakesTheOutputInBoundedPiecesAndInOrder) {
  std::string reply = "OK\n", expected;
  // The ids make 88890 digits and the six other characters of each row 120000, so with "Done.\n"
  // the output is 208896 bytes. That is more than three times the limit checked below and cannot
  // pass in one piece.
  for (int i = 0; i < 20000; ++i) {
    const std::string id = std::to_string(i);
    reply += id + "\x01" "row\n";
    expected += id + "  row\n";
  }
  reply += "END\n";
  expected += "Done.\n";
  std::string drained, err;
  size_t calls = 0, largest = 0;
  // Appending copies the text during the call, so drained proves order and completeness whatever
  // becomes of the view later.
  auto sink = [&](std::string_view text) {
    ++calls;
    largest = std::max(largest, text.size());
    drained += text;
  };
  EXPECT_EQ(interpret_reply("EDIT_PART", reply, sink, err), 0);
  EXPECT_EQ(drained, expected);
  EXPECT_EQ(err, "");
  EXPECT_GT(calls, 1u);
  EXPECT_LE(largest, 64u * 1024);
}

}  // namespace
