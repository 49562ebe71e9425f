// The worker pool: nested loops finish and place every result by index, for any thread cap.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kesu/cch/pool.h"

namespace kesu::cch {
namespace {

TEST(WorkerPool, NestedLoopsFinishWithTheSameResultForAnyCap) {
  std::vector<std::uint64_t> reference;
  for (std::size_t cap : {1u, 2u, 8u}) {
    set_max_threads(cap);
    EXPECT_EQ(max_threads(), cap);
    std::vector<std::uint64_t> out(64 * 64, 0);
    std::atomic<int> sides{0};
    parallel_for(0, 64, [&](std::size_t i) {
      parallel_for_ranges(0, 64, 4, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
          out[i * 64 + j] = i * 1000 + j;
        }
      });
      if (i % 16 == 0) {
        parallel_invoke([&] { sides.fetch_add(1); }, [&] { parallel_for(0, 4, [&](std::size_t) { sides.fetch_add(1); }); });
      }
    });
    EXPECT_EQ(sides.load(), 4 * 5);
    if (reference.empty()) {
      reference = out;
    }
    EXPECT_EQ(out, reference);
  }
  set_max_threads(0);
  EXPECT_GE(max_threads(), 1u);
}

}  // namespace
}  // namespace kesu::cch
