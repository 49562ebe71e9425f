// The street analysis engine of timed connectors on random street graphs, seeds and targets on
// nodes, against a Dijkstra from every seed; and its counters and matrix rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <queue>
#include <random>

#include "street/street_fixture.h"
#include "surface/street_analysis.h"
#include "common/test_values.h"

namespace kesu::surface {
namespace {

using namespace street::testing;
using street_search::TimedConnectorInput;

using test::kInf;

// Equal, or within `tolerance` (unreached values are +Infinity on both sides).
::testing::AssertionResult near(double a, double b, double tolerance) {
  if (a == b || std::abs(a - b) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b;
}

// Metres from `source` within `limit`.
std::vector<double> dijkstra(const street::StreetGraphView& g, std::uint32_t source, double limit) {
  std::vector<double> dist(g.node_lats.size(), kInf);
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  dist[source] = 0;
  heap.push({0, source});
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (d > dist[u]) continue;
    for (std::uint32_t e = g.edge_offsets[u]; e < g.edge_offsets[u + 1]; ++e) {
      const double next = d + g.edge_distances[e];
      if (next <= limit + 1e-6 && next < dist[g.edge_targets[e]]) {
        dist[g.edge_targets[e]] = next;
        heap.push({next, g.edge_targets[e]});
      }
    }
  }
  return dist;
}

TEST(StreetAnalysis, RandomGraphsAgreeWithADijkstraFromEverySeed) {
  TempDir dir("street-analysis");
  std::mt19937_64 rng(7112);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int round = 0; round < 25; ++round) {
    tools::StreetGraphInput graph;
    const int n = 8 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      graph.lon.push_back(8.47 + unit(rng) * 0.006);
      graph.lat.push_back(49.48 + unit(rng) * 0.004);
    }
    for (int i = 0; i < 2 * n; ++i) {
      const auto a = static_cast<std::uint32_t>(rng() % n), b = static_cast<std::uint32_t>(rng() % n);
      if (a == b) continue;
      const double metres = 30 + unit(rng) * 300;
      graph.edges.push_back({a, b, metres, -1});
      if (rng() % 3 != 0) graph.edges.push_back({b, a, metres, -1});
    }
    const LoadedGraph loaded = load_graph(dir, graph);
    const auto view = *street::street_graph_view(*loaded.snapshot);

    TimedConnectorInput in;
    const int seeds = static_cast<int>(rng() % 4);
    for (int s = 0; s < seeds; ++s) {
      const auto v = static_cast<std::uint32_t>(rng() % n);
      in.seed_coordinates.insert(in.seed_coordinates.end(), {graph.lon[v], graph.lat[v]});
      in.seed_durations_minutes.push_back(unit(rng) * 10);
      in.seed_maximum_walk_m.push_back(unit(rng) * 1000);
      in.seed_indices.push_back(static_cast<std::uint32_t>(50 + s));
    }
    const int targets = 1 + static_cast<int>(rng() % 10);
    std::vector<std::uint32_t> target_nodes;
    for (int t = 0; t < targets; ++t) {
      const auto v = static_cast<std::uint32_t>(rng() % n);
      target_nodes.push_back(loaded.node(v));
      in.target_coordinates.insert(in.target_coordinates.end(), {graph.lon[v], graph.lat[v]});
    }
    in.default_maximum_walk_m = unit(rng) * 800;
    in.walk_speed_kph = 4.8;
    in.maximum_duration_minutes = 30;
    in.include_target_matrix = true;
    auto r = street_timed_connectors(*loaded.snapshot, in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const double m = 60 / (4.8 * 1000);

    for (int t = 0; t < targets; ++t) {
      double best = kInf, walk = kInf;
      std::uint32_t winner = 0xFFFFFFFF;
      for (int s = 0; s < seeds; ++s) {
        const double lon = in.seed_coordinates[2 * s], lat = in.seed_coordinates[2 * s + 1];
        std::uint32_t seed_node = 0;
        for (int v = 0; v < n; ++v) {
          if (graph.lon[v] == lon && graph.lat[v] == lat) seed_node = loaded.node(v);
        }
        const auto dist = dijkstra(view, seed_node, in.seed_maximum_walk_m[s]);
        const double w = dist[target_nodes[t]];
        const double d = in.seed_durations_minutes[s] + m * w;
        if (w != kInf && d <= 30 + 1e-9 && (d < best - 1e-9 || (std::abs(d - best) <= 1e-9 && w < walk - 1e-6))) {
          best = d, walk = w, winner = in.seed_indices[s];
        }
      }
      EXPECT_TRUE(near(r->durations_minutes[t], best, 1e-9)) << round << " target " << t;
      EXPECT_EQ(r->seed_indices[t], winner) << round << " target " << t;
    }
    ASSERT_EQ(r->matrix_walk_distances_m.size(), static_cast<std::size_t>(targets * targets));
    for (int i = 0; i < targets; ++i) {
      const auto dist = dijkstra(view, target_nodes[i], in.default_maximum_walk_m);
      for (int j = 0; j < targets; ++j) {
        const double expected = i == j || target_nodes[i] == target_nodes[j] ? 0 : dist[target_nodes[j]];
        EXPECT_TRUE(near(r->matrix_walk_distances_m[i * targets + j], expected, 1e-6)) << round << ": " << i << " -> " << j;
      }
    }
    EXPECT_EQ(r->searches, static_cast<std::uint32_t>(targets + 1));
  }
}

}  // namespace
}  // namespace kesu::surface
