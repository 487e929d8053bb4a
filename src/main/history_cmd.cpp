// The history command: a server's changes, oldest first, as many requests
// of LIST_CHANGES as it takes.
#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"
#include "main/cli.h"
#include "main/output.h"

namespace {

constexpr char kHistoryUsage[] = "usage: history <server_id> [--since ID] [--limit N]\n";
// The most changes one LIST_CHANGES answers.
constexpr long long kPage = 10000;

// Decimal digits only, within what a signed 64-bit number holds.
bool parse_count(const std::string& text, long long& value) {
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// The rows of an OK reply and the id of its last change row.
void page_of(std::string_view reply, long long& rows, std::string& last_id) {
  rows = 0;
  if (!reply.starts_with("OK\n")) return;
  for (size_t at = 3; at < reply.size();) {
    size_t end = reply.find('\n', at);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(at, end - at);
    at = end + 1;
    if (line == "END" || line == "END\r") break;
    ++rows;
    // change, 0x01, the id, 0x01, ...
    const size_t first = line.find('\x01');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find('\x01', first + 1);
    last_id = std::string(line.substr(first + 1, second == std::string_view::npos ? second
                                                                                : second - first - 1));
  }
}

}  // namespace

int cmd_history(const std::vector<std::string>& args, const std::string& host, uint16_t port,
                const TlsOptions& tls, int timeout_seconds) {
  if (args.empty()) {
    std::fputs(kHistoryUsage, stderr);
    return 1;
  }
  std::string since = "0";
  long long limit = -1;  // every change
  for (size_t i = 1; i < args.size(); ++i) {
    long long value = 0;
    if (args[i] == "--since" && i + 1 < args.size() && parse_count(args[i + 1], value)) {
      since = args[++i];
    } else if (args[i] == "--limit" && i + 1 < args.size() && parse_count(args[i + 1], value) &&
               value > 0) {
      limit = value;
      ++i;
    } else {
      std::fprintf(stderr, "error: bad history option: %s%s%s (--since takes a change id, "
                           "--limit a number from 1)\n",
                   args[i].c_str(), i + 1 < args.size() ? " " : "",
                   i + 1 < args.size() ? args[i + 1].c_str() : "");
      return 1;
    }
  }
  Client client(host, port, tls, timeout_seconds);
  for (bool first = true; limit != 0; first = false) {
    const long long want = limit < 0 || limit > kPage ? kPage : limit;
    long long rows = 0;
    std::string last = since;
    const int status = client.send(
        {"LIST_CHANGES", args[0], since, std::to_string(want)},
        [&](std::string_view reply, const OutputSink& out, std::string& err) {
          page_of(reply, rows, last);
          // A later page without rows adds no "(none)".
          if (!first && rows == 0 && reply.starts_with("OK\n")) return 0;
          return interpret_reply("LIST_CHANGES", reply, out, err);
        });
    note_output_errors();
    if (status != 0) return status;
    if (rows < want) break;
    if (limit > 0) limit -= rows;
    since = last;
  }
  return 0;
}
