// The process-wide worker pool that the contraction-hierarchy library runs its
// data-parallel loops on. Results are always placed by index, so every output is
// the same whatever the thread count; the count can be capped for tests and benchmarks.
#pragma once

#include <cstddef>

namespace kesu::cch {

// Caps the threads of every later parallel loop of this library (0 = hardware concurrency).
void set_max_threads(std::size_t threads);
std::size_t max_threads();

}  // namespace kesu::cch
