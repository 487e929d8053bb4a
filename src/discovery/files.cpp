// The one way the discovery steps read system files: a short word each.
#include <cstdio>
#include <memory>

#include "discovery/internal.h"

namespace discovery_detail {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool read_word(const std::string& path, std::string& word) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file) return false;
  char buf[32] = {};
  if (std::fscanf(file.get(), "%31s", buf) != 1) buf[0] = '\0';
  word = buf;
  return true;
}

}  // namespace discovery_detail
