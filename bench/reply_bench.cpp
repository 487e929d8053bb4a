// Reply interpretation and row rendering of a large LIST_PARTS reply.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "reply_gen.h"

namespace {

constexpr size_t kRows = 10000;

// The reply is built before the timed loop, so generating it is not measured.
void BM_InterpretReplyListParts(benchmark::State& state) {
  const std::string reply = list_parts_reply(kRows);
  std::string out, err;
  for (auto _ : state) {
    out.clear();
    err.clear();
    int status = interpret_reply("LIST_PARTS", reply, out, err);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  // Looks at what the last iteration left, outside the timing; otherwise a rejected reply would be
  // reported as a speed.
  if (!err.empty() || out.empty()) state.SkipWithError("reply was not accepted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_InterpretReplyListParts)->Unit(benchmark::kMillisecond);

// Rendering alone, over rows already split into fields.
void BM_PrintRowListParts(benchmark::State& state) {
  // Splitting happens once, ahead of the timed loop, and the rows are then reused by each
  // iteration.
  const std::string reply = list_parts_reply(kRows);
  std::vector<std::vector<std::string>> rows;
  size_t bytes = 0;
  size_t pos = reply.find('\n') + 1;  // after the status line
  // Takes one line at a time without its line feed, until END or the last line feed.
  for (size_t nl; (nl = reply.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = reply.substr(pos, nl - pos);
    if (line == "END") break;
    // The 1 is the line feed. The status line and END are not counted, whereas the benchmark above
    // counts the whole reply.
    bytes += line.size() + 1;
    rows.push_back(split(line, '\x01'));
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& fields : rows) print_row("LIST_PARTS", fields, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PrintRowListParts)->Unit(benchmark::kMillisecond);

}  // namespace
