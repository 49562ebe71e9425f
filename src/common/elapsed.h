// Elapsed time as the result records report it: nanoseconds on the monotonic clock, as a double.
#pragma once

#include <chrono>

namespace kesu {

inline double nanoseconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace kesu
