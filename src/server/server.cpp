// Start-up and shutdown: settings, database, listener, signals.
#include "server/server.h"

#include <cstdio>

#include "server/options.h"

int run_hwrosterd(const std::vector<std::string>& args) {
  OptionsResult opts = parse_options(args);
  if (!opts.ok) {
    std::fprintf(stderr, "error: %s\n", opts.error.c_str());
    return 1;
  }
  if (opts.settings.help) {
    std::fputs(kHwrosterdHelp, stdout);
    return 0;
  }
  std::fprintf(stderr, "error: serving is not built yet\n");
  return 1;
}
