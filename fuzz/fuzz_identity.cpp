// A client's identity from its certificate's common names: the input is cut
// at every NUL byte into names (GnuTLS gives each as bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "tls/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  if (size > 0) names.emplace_back();
  for (size_t i = 0; i < size && names.size() <= 8; ++i) {
    if (data[i] == 0) names.emplace_back();
    else names.back() += static_cast<char>(data[i]);
  }
  std::string why;
  const std::optional<std::string> id = identity_from_common_names(names, why);
  if (!id) {
    check(!why.empty());
    return 0;
  }
  check(why.empty() && names.size() == 1 && *id == names[0]);
  check(!id->empty() && id->size() <= 64);
  for (char c : *id) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
