// Milliseconds of the monotonic clock, for deadlines and time-outs.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
