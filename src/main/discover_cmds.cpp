#include <unistd.h>

#include <cstdio>

#include "discovery/discovery.h"
#include "main/cli.h"

// Placeholder until the tree summary exists: the host name line only.
int cmd_discover_only(const std::vector<std::string>&) {
  char name[256] = {};
  if (gethostname(name, 255) != 0) name[0] = '\0';
  std::printf("%s\n", name);
  return 0;
}

int cmd_discover(const std::vector<std::string>&, const std::string&, uint16_t) { return 0; }
