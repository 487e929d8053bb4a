// The web view over a fresh in-memory database: the input is cut at line
// feeds into up to 64 lines; a line starting with '/' is a request target
// of the web view (asked for with GET, and its JSON twin under /api too),
// any other line a request of the line protocol that fills the database.
// Every answer must have a known status; every page must be UTF-8 with no
// element or attribute the server's pages do not have (a stored value let
// through unescaped); every JSON document and the metrics' text must parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "hwrosterd/hwrosterd.h"
#include "web/text.h"
#include "support/exposition.h"
#include "support/html_text.h"
#include "support/json_value.h"

namespace {

constexpr size_t kMaxLines = 64;

void check_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence(std::string_view(text).substr(i));
    check(n > 0);
    i += n;
  }
}

void check_answer(const WebResponse& r) {
  check(r.status == 200 || r.status == 400 || r.status == 404 || r.status == 405 ||
        r.status == 414);
  check_utf8(r.body);
  std::string error;
  if (r.content_type == "application/json") {
    check(parse_json(r.body, error).has_value());
  } else if (r.content_type == "text/html; charset=utf-8") {
    check(foreign_markup(r.body).empty());
  } else if (r.content_type == "text/plain; version=0.0.4; charset=utf-8") {
    check(parse_metrics(r.body, error).has_value());
  } else {
    check(r.content_type == "text/css; charset=utf-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  std::unique_ptr<LocalInventory> inventory = LocalInventory::open(":memory:", error);
  check(inventory != nullptr);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t n = 0; n < kMaxLines && !input.empty(); ++n) {
    const size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    if (line.empty() || line.front() != '/') {
      inventory->request(std::string(line) + "\n");
      continue;
    }
    check_answer(inventory->web("GET", line));
    if (line.substr(0, 5) != "/api/") check_answer(inventory->web("GET", "/api" + std::string(line)));
  }
  return 0;
}
