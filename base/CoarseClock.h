// coarseMonotonicNs: CLOCK_MONOTONIC_COARSE in nanoseconds, the clock of
// what is looked at often and needs no more than a few milliseconds of
// precision (how long a thread has waited for the file system, how long a
// batch has waited to fill). It costs a fraction of the precise clock's
// reading, and keeps the same base: its values may lag steady_clock's by a
// clock tick, never lead them. Any thread.
#pragma once

#include <time.h>

#include <cstdint>

namespace mf {

inline std::int64_t coarseMonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace mf
