// Request bytes through the server's framing, checks and verbs against a
// fresh in-memory database: the input is cut at line feeds into up to 64
// requests, run one after another, so that later requests meet the rows the
// earlier ones made. Every reply must keep the grammar the client reads: one
// "ERR " line without other control bytes, or "OK", rows, "END".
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
    check_reply(inventory->request(request));
    input.remove_prefix(request.size());
  }
  return 0;
}
