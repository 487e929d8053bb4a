// Runs one command on the benchmarks' fake machine (bench_machine.h) and passes
// its output and exit status on. Needs root for the private mount namespace.
//   bench_fake_machine PROGRAM [ARGS...]     (PROGRAM an absolute path)
#include <cstdio>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "support/fake_machine.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: %s /absolute/program [args...]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!FakeMachine::available(why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 77;
  }
  FakeMachine fm;
  furnish_bench_machine(fm, BENCH_CANNED_TOOL);
  RunOptions options;
  options.timeout_ms = 3600 * 1000;
  RunResult r = fm.run_program(std::vector<std::string>(argv + 1, argv + argc), options);
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.timed_out ? 124 : r.status;
}
