// Timing and structure figures the contraction-hierarchy benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kesu/cch/path.h"
#include "kesu/cch/query.h"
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
using cch::arc_tails;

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

using NodePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Microseconds per one-to-one distance query, from the second of two passes; the distances
// of both passes are added to `checksum`.
inline std::vector<double> time_distances(cch::CchQuery& query, const cch::CchMetricView& metric,
                                          const NodePairs& pairs, std::uint64_t& checksum) {
  std::vector<double> times;
  for (int warm = 0; warm < 2; ++warm) {
    times.clear();
    for (const auto& [s, t] : pairs) {
      const auto t0 = Clock::now();
      query.reset();
      query.add_source(s);
      query.add_target(t);
      query.run(metric);
      const std::uint32_t d = query.distance();
      times.push_back(ms_since(t0) * 1000.0);
      checksum += d;
    }
  }
  return times;
}

// Microseconds per one-to-one path, from the second of two passes: through the path
// unpacker and through a query object's node_path. The node counts add up both passes.
struct PathTimes {
  std::vector<double> unpacker_us, query_object_us;
  std::size_t unpacker_nodes = 0, query_object_nodes = 0;
};

inline PathTimes time_paths(const cch::CchView& view, cch::CchQuery& query, const cch::CchMetricView& metric,
                            const NodePairs& pairs) {
  cch::PathUnpacker unpacker(view);
  PathTimes times;
  for (int warm = 0; warm < 2; ++warm) {
    times.unpacker_us.clear();
    times.query_object_us.clear();
    for (const auto& [s, t] : pairs) {
      auto t0 = Clock::now();
      const auto path = unpacker.shortest_path(metric, s, t);
      times.unpacker_us.push_back(ms_since(t0) * 1000.0);
      times.unpacker_nodes += path ? path->size() : 0;
      t0 = Clock::now();
      query.reset();
      query.add_source(s);
      query.add_target(t);
      query.run(metric);
      const std::vector<std::uint32_t> nodes = query.node_path();
      times.query_object_us.push_back(ms_since(t0) * 1000.0);
      times.query_object_nodes += nodes.size();
    }
  }
  return times;
}

}  // namespace kesu::bench
