// Walking path fixtures: seeded random street graphs whose streets are no shorter than the
// great circle between their ends, a Dijkstra in metres over a snapshot, and the length of the
// walk a node list stands for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <random>
#include <span>
#include <vector>

#include "street/geometry.h"
#include "street/snapping.h"
#include "street/street_fixture.h"

namespace kesu::street_search::testing {

using street::SnapCandidate;

inline double great_circle_m(double lon_a, double lat_a, double lon_b, double lat_b) {
  return street::haversine_m(lat_a, lon_a, std::cos(lat_a * street::kRadiansPerDegree), lat_b, lon_b);
}

// Streets between near neighbours over about 1.5 km, no shorter than the great circle between
// their ends (so no walk within a bound leaves its search window and the search's lower bound
// holds); some one-way, some two-way of unequal lengths, and some split into chains of
// pass-through nodes.
inline tools::StreetGraphInput geometric_graph(std::mt19937_64& rng, std::uint32_t nodes) {
  tools::StreetGraphInput g;
  g.cell_degrees = 0.001;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    g.lon.push_back(8.47 + 0.02 * unit(rng));
    g.lat.push_back(49.48 + 0.013 * unit(rng));
  }
  auto length = [&](std::uint32_t a, std::uint32_t b) {
    return great_circle_m(g.lon[a], g.lat[a], g.lon[b], g.lat[b]) * (1.01 + 0.3 * unit(rng));
  };
  auto add_node = [&](double lon, double lat) {
    g.lon.push_back(lon);
    g.lat.push_back(lat);
    return static_cast<std::uint32_t>(g.lon.size() - 1);
  };
  for (std::uint32_t a = 0; a < nodes; ++a) {
    std::vector<std::pair<double, std::uint32_t>> near;
    for (std::uint32_t b = 0; b < nodes; ++b) {
      if (b != a) near.push_back({great_circle_m(g.lon[a], g.lat[a], g.lon[b], g.lat[b]), b});
    }
    std::partial_sort(near.begin(), near.begin() + 4, near.end());
    for (int k = 0; k < 3 + static_cast<int>(unit(rng) < 0.3); ++k) {
      const std::uint32_t b = near[k].second;
      const double kind = unit(rng);
      if (kind < 0.1) {
        g.edges.push_back({a, b, length(a, b)});
      } else if (kind < 0.25) {
        g.edges.push_back({a, b, length(a, b)});
        g.edges.push_back({b, a, length(a, b)});
      } else {
        // A two-way street, possibly through pass-through nodes.
        std::vector<std::uint32_t> chain{a};
        const int inner = unit(rng) < 0.4 ? 1 + static_cast<int>(unit(rng) * 3) : 0;
        for (int i = 1; i <= inner; ++i) {
          const double f = double(i) / (inner + 1);
          chain.push_back(add_node(g.lon[a] + f * (g.lon[b] - g.lon[a]) + 0.00005 * (unit(rng) - 0.5),
                                   g.lat[a] + f * (g.lat[b] - g.lat[a]) + 0.00005 * (unit(rng) - 0.5)));
        }
        chain.push_back(b);
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
          const double m = length(chain[i], chain[i + 1]);
          g.edges.push_back({chain[i], chain[i + 1], m});
          g.edges.push_back({chain[i + 1], chain[i], m});
        }
      }
    }
  }
  return g;
}

// Least metres from the seeds to every node of the snapshot.
inline std::vector<double> dijkstra_m(const street::StreetGraphView& g, std::span<const SnapCandidate> seeds) {
  std::vector<double> dist(g.edge_offsets.size() - 1, INFINITY);
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  for (const auto& s : seeds) {
    if (s.distance < dist[s.node]) heap.push({dist[s.node] = s.distance, s.node});
  }
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (d != dist[u]) continue;
    for (std::uint32_t e = g.edge_offsets[u]; e < g.edge_offsets[u + 1]; ++e) {
      const double nd = d + g.edge_distances[e];
      if (nd < dist[g.edge_targets[e]]) heap.push({dist[g.edge_targets[e]] = nd, g.edge_targets[e]});
    }
  }
  return dist;
}

// The walk a node list stands for: every step along a street edge, its length the shortest one.
inline double walked_m(const street::StreetGraphView& g, const std::vector<std::uint32_t>& nodes) {
  double sum = 0;
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    double best = INFINITY;
    for (std::uint32_t e = g.edge_offsets[nodes[i]]; e < g.edge_offsets[nodes[i] + 1]; ++e) {
      if (g.edge_targets[e] == nodes[i + 1]) best = std::fmin(best, g.edge_distances[e]);
    }
    EXPECT_TRUE(std::isfinite(best)) << "no edge " << nodes[i] << " -> " << nodes[i + 1];
    sum += best;
  }
  return sum;
}

inline double seed_at(std::span<const SnapCandidate> seeds, std::uint32_t node) {
  for (const auto& s : seeds) {
    if (s.node == node) return s.distance;
  }
  ADD_FAILURE() << "node " << node << " is no seed";
  return NAN;
}

}  // namespace kesu::street_search::testing
