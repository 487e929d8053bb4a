// key=value arguments over arbitrary argument vectors: the input is cut at
// every NUL byte into arguments (an argument can never hold one); the first
// byte picks the index of the first key=value argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "main/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  const int start = data[0] % (argc + 2);

  const std::vector<std::string> before = {"ADD_PART", "disk", "7"};
  std::vector<std::string> request = before;
  const bool ok = parse_kv_args(argc, argv.data(), start, request);

  // The request keeps its prefix; on failure it is unchanged.
  check(request.size() >= before.size());
  check(std::equal(before.begin(), before.end(), request.begin()));
  if (!ok) {
    check(request.size() == before.size());
    return 0;
  }
  // A plain model of the same rule: first-seen order, repeats joined by 0x02.
  std::vector<std::string> expected = before;
  for (int i = start; i < argc; ++i) {
    const std::string& arg = args[static_cast<size_t>(i)];
    const size_t eq = arg.find('=');
    check(eq != std::string::npos);
    const std::string key = arg.substr(0, eq);
    size_t k = before.size();
    while (k < expected.size() && expected[k] != key) k += 2;
    if (k < expected.size()) {
      expected[k + 1] += '\x02' + arg.substr(eq + 1);
    } else {
      expected.push_back(key);
      expected.push_back(arg.substr(eq + 1));
    }
  }
  check(request == expected);
  return 0;
}
