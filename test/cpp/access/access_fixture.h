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

#include "coordinate/access_profile.h"
#include "coordinate/coordinate_kernel.h"
#include "street/geometry.h"
#include "street/street_fixture.h"

namespace kesu::access::testing {

using street::testing::LoadedGraph;
using street::testing::TempDir;

inline tools::StreetGraphInput::Edge edge(std::uint32_t from, std::uint32_t to, double meters) {
  return {from, to, meters, -1};
}

inline coordinate::CoordinateKernel kernel_of(const LoadedGraph& graph) {
  return coordinate::build_kernel_state(graph.snapshot);
}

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

struct RandomGraph {
  tools::StreetGraphInput input;
  std::vector<std::uint32_t> lattice;  // input ids of lattice nodes
};

// Seeded random graphs: jittered lattices far apart (several components), with one-way
// streets, two-way streets of unequal lengths each way, streets split into chains of degree-two
// nodes and rings; lengths at least the great-circle length, so no walk leaves its window.
inline RandomGraph random_graph(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  RandomGraph g;
  auto& in = g.input;
  auto add_node = [&](double lon, double lat) {
    in.lon.push_back(lon);
    in.lat.push_back(lat);
    return static_cast<std::uint32_t>(in.lon.size() - 1);
  };
  auto length = [&](std::uint32_t a, std::uint32_t b) {
    return street::haversine_m(in.lat[a], in.lon[a], std::cos(in.lat[a] * street::kRadiansPerDegree), in.lat[b],
                               in.lon[b]) *
           (1 + 0.4 * u(rng));
  };
  auto link = [&](std::uint32_t a, std::uint32_t b, int way) {  // way 0: both, 1: a->b, 2: b->a
    std::vector<std::uint32_t> chain{a};
    const int inner = u(rng) < 0.35 ? 1 + static_cast<int>(u(rng) * 3) : 0;
    for (int k = 1; k <= inner; ++k) {
      const double f = double(k) / (inner + 1);
      chain.push_back(add_node(in.lon[a] + f * (in.lon[b] - in.lon[a]) + (u(rng) - 0.5) * 0.0002,
                               in.lat[a] + f * (in.lat[b] - in.lat[a]) + (u(rng) - 0.5) * 0.0002));
    }
    chain.push_back(b);
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      const std::uint32_t x = chain[k], y = chain[k + 1];
      const double len = length(x, y);
      if (way != 2) in.edges.push_back(edge(x, y, len));
      if (way != 1) in.edges.push_back(edge(y, x, way == 0 && u(rng) < 0.8 ? len : length(x, y)));
    }
  };
  const int components = 2 + static_cast<int>(u(rng) * 3);
  for (int c = 0; c < components; ++c) {
    const int rows = 2 + static_cast<int>(u(rng) * 4), cols = 2 + static_cast<int>(u(rng) * 4);
    const double spacing = 0.0007 + u(rng) * 0.0009, lon0 = 8.40 + c * 0.03, lat0 = 49.40 + u(rng) * 0.01;
    const std::size_t base = in.lon.size();
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < cols; ++k) {
        g.lattice.push_back(add_node(lon0 + (k + (u(rng) - 0.5) * 0.4) * spacing * 1.5,
                                     lat0 + (r + (u(rng) - 0.5) * 0.4) * spacing));
      }
    }
    auto at = [&](int r, int k) { return static_cast<std::uint32_t>(base + r * cols + k); };
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < cols; ++k) {
        if (k + 1 < cols && u(rng) < 0.8) link(at(r, k), at(r, k + 1), u(rng) < 0.75 ? 0 : 1 + (u(rng) < 0.5));
        if (r + 1 < rows && u(rng) < 0.8) link(at(r, k), at(r + 1, k), u(rng) < 0.75 ? 0 : 1 + (u(rng) < 0.5));
      }
    }
    if (u(rng) < 0.5) {  // a ring of chain nodes hung on one lattice node
      const std::uint32_t hub = at(static_cast<int>(u(rng) * rows), static_cast<int>(u(rng) * cols));
      std::uint32_t ring[4];
      for (int k = 0; k < 4; ++k) {
        ring[k] = add_node(in.lon[hub] + 0.0009 + 0.0006 * std::cos(k * 1.5707963267948966),
                           in.lat[hub] + 0.0004 * std::sin(k * 1.5707963267948966));
      }
      for (int k = 0; k < 4; ++k) link(ring[k], ring[(k + 1) % 4], 0);
      link(hub, ring[2], 0);
    }
  }
  in.cell_degrees = 0.0005 + u(rng) * 0.0025;
  return g;
}

}  // namespace kesu::access::testing
