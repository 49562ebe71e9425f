// Timing and structure figures the contraction-hierarchy benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "kesu/cch/structure.h"

namespace kesu::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value at fraction p of the sorted values (nearest rank); 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

// The timings in milliseconds of `runs` calls of `body`.
template <class F>
std::vector<double> time_runs_ms(int runs, F&& body) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    body();
    times.push_back(ms_since(t0));
  }
  return times;
}

template <class F>
double median_ms(int runs, F&& body) {
  return percentile(time_runs_ms(runs, body), 0.5);
}

// The tail of every arc of a CSR graph, for the orderings that take arc lists.
inline std::vector<std::uint32_t> arc_tails(std::span<const std::uint32_t> first_out) {
  std::vector<std::uint32_t> tail;
  tail.reserve(first_out.empty() ? 0 : first_out.back());
  for (std::size_t x = 0; x + 1 < first_out.size(); ++x) {
    tail.insert(tail.end(), first_out[x + 1] - first_out[x], static_cast<std::uint32_t>(x));
  }
  return tail;
}

// The number of nodes on the longest root-to-leaf path of the elimination tree.
inline std::uint32_t elimination_tree_height(const cch::Cch& cch) {
  const std::size_t n = cch.elimination_tree_parent.size();
  std::vector<std::uint32_t> depth(n, 0);
  std::uint32_t height = 0;
  for (std::size_t x = n; x-- > 0;) {
    const std::uint32_t p = cch.elimination_tree_parent[x];
    depth[x] = p == cch::kInvalidId ? 1 : depth[p] + 1;
    height = std::max(height, depth[x]);
  }
  return height;
}

}  // namespace kesu::bench
