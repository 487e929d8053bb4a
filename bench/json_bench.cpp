// The JSON scanners as disk discovery uses them, over an lsblk listing just
// under run_cmd's 64 KiB reading step.
#include <benchmark/benchmark.h>

#include <string>

#include "discovery/json_scan.h"
#include "bench_machine.h"

namespace {

constexpr size_t kTargetBytes = 64 * 1024;

// The largest listing of the fake machine's kind of disks that fits.
std::string listing_near_target() {
  std::string best = lsblk_json(bench_block_devices(1));
  for (int disks = 2;; ++disks) {
    std::string next = lsblk_json(bench_block_devices(disks));
    if (next.size() > kTargetBytes) return best;
    best = std::move(next);
  }
}

void BM_JsonScanLsblk(benchmark::State& state) {
  using discovery_detail::json_array_objects;
  using discovery_detail::json_str;
  const std::string text = listing_near_target();
  size_t disks = 0;
  for (auto _ : state) {
    disks = 0;
    for (const std::string& device : json_array_objects(text, "blockdevices")) {
      if (json_str(device, "type") != "disk") continue;
      ++disks;
      for (const char* key : {"name", "serial", "model", "vendor", "rota", "tran", "size"})
        benchmark::DoNotOptimize(json_str(device, key));
      for (const std::string& child : json_array_objects(device, "children")) {
        if (json_str(child, "type") != "part") continue;
        benchmark::DoNotOptimize(json_str(child, "name"));
        benchmark::DoNotOptimize(json_str(child, "size"));
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes, " + std::to_string(disks) + " disks");
}
BENCHMARK(BM_JsonScanLsblk)->Unit(benchmark::kMicrosecond);

}  // namespace
