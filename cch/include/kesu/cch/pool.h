// The process-wide worker pool that the contraction-hierarchy library runs its
// data-parallel loops on. Results are always placed by index, so every output is
// the same whatever the thread count; the count can be capped for tests and benchmarks.
// Loops may nest (a body may start another loop); the pool's work stealing keeps that
// free of deadlocks.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

namespace kesu::cch {

// The threads this process may run at once: the CPUs of its affinity mask as oneTBB counts
// them (its default concurrency), lowered to a cgroup CPU quota when one is set; at least 1.
// Read once per process. Every pool of the module is sized from it: an arena asking oneTBB for
// more workers than that is refused with a warning on stderr.
std::size_t available_parallelism();

// Caps the threads of every later parallel loop of this library (0 = available_parallelism();
// a cap above it is for tests and benchmarks that want the chunking of more threads).
void set_max_threads(std::size_t threads);
std::size_t max_threads();

namespace detail {
// The arena of the current thread cap; null when loops run on the calling thread alone.
std::shared_ptr<tbb::task_arena> pool_arena();
}  // namespace detail

// Calls body(lo, hi) on disjoint chunks covering [begin, end); chunks are split adaptively
// down to `grain` elements.
template <class Body>
void parallel_for_ranges(std::size_t begin, std::size_t end, std::size_t grain, Body&& body) {
  if (begin >= end) {
    return;
  }
  std::shared_ptr<tbb::task_arena> arena = detail::pool_arena();
  if (!arena || end - begin <= grain) {
    body(begin, end);
    return;
  }
  arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain == 0 ? 1 : grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

// Calls body(i) for every i in [begin, end).
template <class Body>
void parallel_for(std::size_t begin, std::size_t end, Body&& body) {
  parallel_for_ranges(begin, end, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      body(i);
    }
  });
}

// Runs a and b, side by side when the pool has more than one thread.
template <class A, class B>
void parallel_invoke(A&& a, B&& b) {
  std::shared_ptr<tbb::task_arena> arena = detail::pool_arena();
  if (!arena) {
    a();
    b();
    return;
  }
  arena->execute([&] { tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b)); });
}

}  // namespace kesu::cch
