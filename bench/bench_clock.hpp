// Wall-clock intervals and peak memory for the benchmark programs.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace vorn::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident memory of this process in MiB (ru_maxrss is in KiB).
inline double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace vorn::bench
