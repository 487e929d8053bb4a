// Arbitrary reply bytes through the status line, row splitting and row
// rendering, each result compared with the plain reference rendering. The
// first input byte picks the request verb (low bits) and whether the rest is
// a whole reply or one already split row (high bit). A SYNC_MACHINE reply
// goes through interpret_sync_reply, its counts compared too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "client/client.h"
#include "support/reference_reply.h"

namespace {

// Every wire verb of the command table.
constexpr std::string_view kVerbs[] = {
    "ADD_SERVER",    "LIST_SERVERS",    "EDIT_SERVER", "REMOVE_SERVER",
    "ADD_PART_TYPE", "LIST_PART_TYPES", "EDIT_PART_TYPE", "REMOVE_PART_TYPE",
    "ADD_PART",      "UPSERT_PART",     "EDIT_PART",   "REMOVE_PART",
    "LIST_PARTS",    "GET_PART",        "LIST_CHANGES", "SYNC_MACHINE",
};
constexpr size_t kVerbCount = sizeof kVerbs / sizeof kVerbs[0];

bool ends_line(const std::string& text) { return !text.empty() && text.back() == '\n'; }

// The status line as the client reads it: up to the first newline, one
// trailing carriage return removed.
std::string status_line(const std::string& reply) {
  std::string line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string verb(kVerbs[(data[0] & 0x7f) % kVerbCount]);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] & 0x80) {
    const std::vector<std::string> fields = split(rest, '\x01');
    std::string out;
    print_row(verb, fields, out);
    check(ends_line(out));
    check(out == reference_row(verb, fields));
    return 0;
  }

  std::string out, err;
  std::string want_out, want_err;
  int status = 0;
  if (verb == "SYNC_MACHINE") {
    SyncCounts n;
    status = interpret_sync_reply(rest, out, err, n);
    long long want[6] = {};
    check(status == reference_sync_reply(rest, want_out, want_err, want));
    if (status == 0)
      check(n.added == want[0] && n.updated == want[1] && n.unchanged == want[2] &&
            n.moved == want[3] && n.retired == want[4] && n.revived == want[5]);
  } else {
    status = interpret_reply(verb, rest, out, err);
    check(status == reference_reply(verb, rest, want_out, want_err));
  }
  check(out == want_out && err == want_err);
  if (status == 0) {
    check(!rest.empty() && status_line(rest) == "OK");
    check(err.empty());
    check(out.empty() || ends_line(out));
  } else {
    check(status == 1);
    // A sync's OK without its counts is a failure too.
    check(rest.empty() || status_line(rest) != "OK" || verb == "SYNC_MACHINE");
    // Exactly one error line and nothing on standard output.
    check(out.empty());
    check(ends_line(err) && err.find('\n') == err.size() - 1);
  }
  return 0;
}
