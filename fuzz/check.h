// A property a fuzz target checks: a broken one aborts, which libFuzzer
// reports as a finding and keeps the input of.
#pragma once

#include <cstdlib>

inline void check(bool ok) {
  if (!ok) std::abort();
}
