// The shell runner every discovery step reads tool output through.
#include <cstdio>
#include <memory>
#include <utility>

#include "discovery/discovery.h"
#include "discovery/internal.h"

namespace {

struct PipeCloser {
  void operator()(FILE* f) const { pclose(f); }
};

}  // namespace

std::string Discovery::run_cmd(const std::string& command) {
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (out.size() <= discovery_detail::kCaptureThreshold &&
         std::fgets(buf, sizeof buf, pipe.get())) {
    out += buf;
  }
  pipe.reset();
  return discovery_detail::trim_end(std::move(out));
}
