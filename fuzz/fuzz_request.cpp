// Request bytes through the server's framing, checks and verbs against a
// fresh in-memory database: the input is cut at line feeds into up to 64
// requests, run one after another, so that later requests meet the rows the
// earlier ones made. Every reply must keep the grammar the client reads: one
// "ERR " line without other control bytes, or "OK", rows, "END"; a sync's
// counts must add up to its part rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "hwrosterd/hwrosterd.h"

namespace {

constexpr size_t kMaxRequests = 64;

// The first row of a SYNC_MACHINE reply: "sync", then six names and counts;
// every reported part is added, updated, unchanged, moved or revived, and
// has its row.
void check_sync_reply(std::string_view reply) {
  reply.remove_prefix(3);  // "OK\n"
  const size_t end = reply.find('\n');
  std::string_view counts = reply.substr(0, end);
  check(counts.starts_with("sync\x01"));
  long long reported = 0;
  size_t field = 0;
  for (size_t at = 0; at != std::string_view::npos; ++field) {
    const size_t next = counts.find('\x01', at);
    const std::string value(counts.substr(at, next == std::string_view::npos ? next : next - at));
    at = next == std::string_view::npos ? next : next + 1;
    // Fields 2, 4, 6, 8 and 12 count reported parts; 10 the retired ones.
    if (field % 2 == 0 && field > 0 && field != 10) reported += std::atoll(value.c_str());
  }
  check(field == 13);
  size_t rows = 0;
  for (size_t at = end + 1; reply.compare(at, 4, "END\n") != 0; at = reply.find('\n', at) + 1) ++rows;
  check(static_cast<long long>(rows) == reported);
}

void check_reply(const std::string& reply) {
  check(reply.size() >= 5 && reply.back() == '\n');
  if (reply.compare(0, 4, "ERR ") == 0) {
    for (size_t i = 0; i + 1 < reply.size(); ++i)
      check(static_cast<unsigned char>(reply[i]) >= 0x20 && reply[i] != 0x7f);
    return;
  }
  check(reply.compare(0, 3, "OK\n") == 0);
  check(reply.compare(reply.size() - 4, 4, "END\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  std::unique_ptr<LocalInventory> inventory = LocalInventory::open(":memory:", error);
  check(inventory != nullptr);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t n = 0; n < kMaxRequests && !input.empty(); ++n) {
    size_t lf = input.find('\n');
    std::string_view request = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);
    const std::string reply = inventory->request(request);
    check_reply(reply);
    if (request.starts_with("SYNC_MACHINE\x01") && reply.starts_with("OK\n")) check_sync_reply(reply);
    input.remove_prefix(request.size());
  }
  return 0;
}
