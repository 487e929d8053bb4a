// The dmidecode parser over real dumps: the largest of the corpus and one of
// median size.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "discovery/dmi.h"

namespace fs = std::filesystem;

namespace {

// A non-empty ROSTERCTL_CORPUS wins; unset and empty both fall back to the source tree.
// ROSTERCTL_SOURCE_DIR must be a string literal, as it is joined at compile time.
std::string corpus_dir() {
  const char* over = std::getenv("ROSTERCTL_CORPUS");
  return over && *over ? over : ROSTERCTL_SOURCE_DIR "/../shared/corpus/dmi";
}

// The dumps of the corpus by size, smallest first; empty when it is absent.
const std::vector<std::pair<uintmax_t, fs::path>>& dumps_by_size() {
  // Scanned once, on the first call, and shared by both benchmarks.
  static const auto dumps = [] {
    std::vector<std::pair<uintmax_t, fs::path>> found;
    std::error_code ec;
    // With the error code, a missing directory gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator(corpus_dir(), ec))
      if (entry.is_regular_file(ec)) found.emplace_back(entry.file_size(ec), entry.path());
    // Pairs compare by size and then by path, so dumps of equal size have a fixed order.
    std::sort(found.begin(), found.end());
    return found;
  }();
  return dumps;
}

void parse_dump(benchmark::State& state, bool largest) {
  const auto& dumps = dumps_by_size();
  if (dumps.empty()) {
    state.SkipWithError(("no dmidecode dumps in " + corpus_dir()).c_str());
    return;
  }
  // The list is not empty here. The middle index takes the upper of two middle dumps: index 2 of
  // 4.
  const fs::path& path = largest ? dumps.back().second : dumps[dumps.size() / 2].second;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  size_t records = 0;
  // The file is already in memory, so only parsing is timed.
  for (auto _ : state) {
    auto parsed = discovery_detail::parse_dmi_text(text);
    records = parsed.size();
    benchmark::DoNotOptimize(parsed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(path.filename().string() + ", " + std::to_string(text.size()) + " bytes, " +
                 std::to_string(records) + " records");
}

void BM_ParseDmiLargest(benchmark::State& state) { parse_dump(state, true); }
void BM_ParseDmiTypical(benchmark::State& state) { parse_dump(state, false); }
BENCHMARK(BM_ParseDmiLargest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseDmiTypical)->Unit(benchmark::kMicrosecond);

}  // namespace
