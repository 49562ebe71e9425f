// Endpoint access fixtures: street graphs written with the snapshot writer and loaded into a
// kernel state, profiles with an anchor and a member at chosen points, and a whole-graph
// Dijkstra for reference answers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "access/access_profile_build.h"
#include "street/coordinate_kernel.h"
#include "street/street_fixture.h"

namespace kesu::access::testing {

using street::testing::LoadedGraph;
using street::testing::TempDir;

inline tools::StreetGraphInput::Edge edge(std::uint32_t from, std::uint32_t to, double meters) {
  return {from, to, meters, -1};
}

inline street::CoordinateKernel kernel_of(const LoadedGraph& graph) { return street::build_kernel_state(graph.snapshot); }

// One anchor and one member at each point, both roles eligible.
inline AccessProfileInput profile_at(const std::vector<std::pair<double, double>>& points) {
  AccessProfileInput in;
  in.profile_key = "test";
  in.anchor_member_offsets.push_back(0);
  for (std::uint32_t i = 0; i < points.size(); ++i) {
    in.anchor_lons.push_back(points[i].first);
    in.anchor_lats.push_back(points[i].second);
    in.anchor_member_indices.push_back(i);
    in.anchor_member_offsets.push_back(i + 1);
    in.member_lons.push_back(points[i].first);
    in.member_lats.push_back(points[i].second);
    in.member_origin_eligible.push_back(1);
    in.member_destination_eligible.push_back(1);
  }
  return in;
}

// Distances over the whole snapshot graph from (distance, node) seeds, along out-edges
// (forward) or in-edges.
inline std::vector<double> dijkstra(const street::StreetSnapshot& s, const std::vector<street::SnapCandidate>& seeds,
                                    bool forward) {
  const auto offsets = *street::uint32_array_view(s, forward ? "edgeOffsets" : "reverseOffsets");
  const auto heads = *street::uint32_array_view(s, forward ? "edgeTargets" : "reverseSources");
  const auto lengths = *street::float64_array_view(s, "edgeDistances");
  const auto edge_of = *street::uint32_array_view(s, "reverseEdgeIndices");
  std::vector<double> dist(s.node_count(), std::numeric_limits<double>::infinity());
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  for (const auto& seed : seeds) {
    if (seed.distance < dist[seed.node]) heap.push({dist[seed.node] = seed.distance, seed.node});
  }
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (d > dist[u]) continue;
    for (std::uint32_t k = offsets[u]; k < offsets[u + 1]; ++k) {
      const double nd = d + lengths[forward ? k : edge_of[k]];
      if (nd < dist[heads[k]]) heap.push({dist[heads[k]] = nd, heads[k]});
    }
  }
  return dist;
}

}  // namespace kesu::access::testing
