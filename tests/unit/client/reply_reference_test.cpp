// The client's renderer against the plain reference rendering: random
// replies under every verb, and the updated column over the calendar.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/reference_reply.h"

namespace {

const std::vector<std::string> kVerbs = {
    "ADD_SERVER",    "LIST_SERVERS",    "EDIT_SERVER",    "REMOVE_SERVER",
    "ADD_PART_TYPE", "LIST_PART_TYPES", "EDIT_PART_TYPE", "REMOVE_PART_TYPE",
    "ADD_PART",      "UPSERT_PART",     "EDIT_PART",      "REMOVE_PART",
    "LIST_PARTS",    "GET_PART",        "LIST_CHANGES",   "OTHER"};

// Pieces replies are made of: framing bytes, words the layouts look for,
// numbers at the edges of the date conversion, raw bytes.
const std::vector<std::string> kTokens = {
    "\n", "\r\n", "\r", "\x01", "\x01", "\x01", "\x02", "OK", "END", "ERR", " ", "NULL", "null",
    "0", "00", "86400", "-1", " +60s", "-", "1700000000", "-62135596801", "-30610224001",
    "-30610224000", "253402300799", "253402300800", "9223372036854775807",
    "-9223372036854775808", "99999999999999999999", "67768036191676800", "ip_addresses",
    "partition_ids", "partition_sizes_gb", "vm_hostnames", "vm_server_ids", "display_outputs",
    "model", "a", "bc", std::string(1, '\0'), "\xff", "\u2014", std::string(40, 'x'), "change",
    "added", "removed", "changed"};

TEST(ReplyReference, RandomRepliesRenderAsTheReference) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string reply;
    const unsigned start = rng() % 8;
    if (start < 6) reply = start < 5 ? "OK\n" : "OK\r\n";
    const size_t count = rng() % 60;
    for (size_t i = 0; i < count; ++i) reply += kTokens[rng() % kTokens.size()];
    const std::string& verb = kVerbs[rng() % kVerbs.size()];
    std::string out, err, want_out, want_err;
    const int status = interpret_reply(verb, reply, out, err);
    const int want = reference_reply(verb, reply, want_out, want_err);
    ASSERT_EQ(status, want) << verb << " " << testing::PrintToString(reply);
    ASSERT_EQ(out, want_out) << verb << " " << testing::PrintToString(reply);
    ASSERT_EQ(err, want_err) << verb << " " << testing::PrintToString(reply);
  }
}

void expect_updated_as_reference(const std::string& field) {
  const std::vector<std::string> row = {"cpu", "9", "2", "S1", field};
  std::string out;
  print_row("GET_PART", row, out);
  ASSERT_EQ(out, reference_row("GET_PART", row)) << testing::PrintToString(field);
}

TEST(ReplyReference, UpdatedColumnMatchesGmtimeOverTheCalendar) {
  // Every day of 1900 to 2200, every 13th day from year 1 to 10000, each at
  // a time of day that moves from day to day.
  constexpr long long kDay = 86400;
  for (long long day = -25567; day <= 84006; ++day)
    expect_updated_as_reference(std::to_string(day * kDay + (day * 7919) % kDay));
  for (long long day = -719162; day <= 2932897; day += 13)
    expect_updated_as_reference(std::to_string(day * kDay + (day * 104729) % kDay));
  // The edges of four-digit years, of the calendar conversion and of the
  // number: each side of every edge.
  const long long edges[] = {-30610224000, 253402300800, -62135596800, 0, 67768036191676800,
                             -67768040609740800, LLONG_MAX - 86400, LLONG_MIN + 86401};
  for (long long edge : edges)
    for (long long d : {-86401LL, -60LL, -1LL, 0LL, 59LL, 60LL, 86400LL})
      expect_updated_as_reference(std::to_string(edge + d));
  const std::string texts[] = {"", "0", "-0", "+0", "00", " \t\n\v\f\r1", "\x01", "+", "-", " ",
                               "1e9", "  -86400x", "9223372036854775808", "-9223372036854775809",
                               "-9223372036854775808", "0x10", "\xb9", std::string("\0" "5", 2)};
  for (const std::string& text : texts) expect_updated_as_reference(text);
}

}  // namespace
