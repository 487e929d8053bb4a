// Runs discovery steps by part type and prints the parts they return, for
// end-to-end tests on a fake machine: a "part TYPE" line per part, then a
// "KEY=VALUE" line per field, with control bytes and backslashes written as
// \xHH so every value fits on its line.
#include <cstdio>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace {

void print_value(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '\\') std::printf("\\x%02x", c);
    else std::putchar(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Discovery discovery;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    std::vector<DiscoveredPart> parts;
    if (step == "disk") parts = discovery.discover_disks();
    else if (step == "nic") parts = discovery.discover_nics();
    else if (step == "gpu") parts = discovery.discover_gpus();
    else {
      std::fprintf(stderr, "run_step: unknown step %s\n", argv[i]);
      return 2;
    }
    for (const DiscoveredPart& part : parts) {
      std::printf("part %s\n", part.type.c_str());
      for (const auto& [key, value] : part.fields) {
        std::printf("%s=", key.c_str());
        print_value(value);
        std::putchar('\n');
      }
    }
  }
  return 0;
}
