// Street CCH fixtures: random street graphs written as snapshots, a kernel around each, its
// index built into a temporary directory and attached directly (the files opened with the
// library's readers), and a Dijkstra over the snapshot's edges in street units as reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "coordinate/coordinate_kernel.h"
#include "coordinate/street_cch_index.h"
#include "kesu/cch/files.h"
#include "street/street_fixture.h"
#include "street_search/street_cch_query.h"
#include "street_search/street_cch_units.h"

namespace kesu::street_search::testing {

using street::testing::TempDir;

// Nodes scattered over about 700 m x 1100 m; streets between random pairs, most of them
// two-way, lengths from 0 to 400 m with repeats, a few parallel streets and loops; with
// several components for sparse graphs.
inline tools::StreetGraphInput random_street_graph(std::mt19937_64& rng, std::uint32_t nodes, std::uint32_t streets) {
  tools::StreetGraphInput graph;
  graph.cell_degrees = 0.002;
  std::uniform_real_distribution<double> offset(0.0, 0.01);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    graph.lon.push_back(8.47 + offset(rng));
    graph.lat.push_back(49.48 + offset(rng));
  }
  std::uniform_int_distribution<std::uint32_t> node(0, nodes - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  auto length = [&] {
    const int p = percent(rng);
    if (p < 5) return 0.0;
    if (p < 15) return 100.0;  // equal lengths make ties
    return std::uniform_real_distribution<double>(0.0, 400.0)(rng);
  };
  for (std::uint32_t s = 0; s < streets; ++s) {
    const std::uint32_t a = node(rng);
    const std::uint32_t b = percent(rng) < 2 ? a : node(rng);
    const double meters = length();
    graph.edges.push_back({a, b, meters});
    if (percent(rng) < 70) graph.edges.push_back({b, a, percent(rng) < 10 ? length() : meters});
  }
  return graph;
}

// The snapshot's edges in units, per node: outgoing ones, or incoming ones for `reverse`.
using StreetArcs = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

inline StreetArcs street_arcs(const street::StreetSnapshot& snapshot, bool reverse) {
  const auto graph = street::street_graph_view(snapshot).value();
  StreetArcs arcs(snapshot.node_count());
  for (std::uint32_t u = 0; u < arcs.size(); ++u) {
    for (std::uint32_t e = graph.edge_offsets[u]; e < graph.edge_offsets[u + 1]; ++e) {
      const std::uint32_t v = graph.edge_targets[e], w = street_distance_units(graph.edge_distances[e]);
      if (reverse) {
        arcs[v].push_back({u, w});
      } else {
        arcs[u].push_back({v, w});
      }
    }
  }
  return arcs;
}

// Least distance in units from the sources (with their offsets) to every node along `arcs`;
// 0x7fffffff when unreached or beyond the unit range.
inline std::vector<std::uint32_t> dijkstra_units(const StreetArcs& arcs, const std::vector<StreetCchSource>& sources) {
  std::vector<std::uint64_t> dist(arcs.size(), UINT64_MAX);
  using Item = std::pair<std::uint64_t, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  for (const StreetCchSource& s : sources) {
    const std::uint64_t o = std::min(s.offset, kStreetUnreachedUnits);
    if (o < dist[s.node]) heap.push({dist[s.node] = o, s.node});
  }
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (d != dist[u]) continue;
    for (const auto& [v, w] : arcs[u]) {
      if (d + w < dist[v]) heap.push({dist[v] = d + w, v});
    }
  }
  std::vector<std::uint32_t> units(arcs.size());
  for (std::size_t v = 0; v < arcs.size(); ++v) {
    units[v] = dist[v] >= kStreetUnreachedUnits ? kStreetUnreachedUnits : static_cast<std::uint32_t>(dist[v]);
  }
  return units;
}

inline std::vector<std::uint32_t> dijkstra_units(const street::StreetSnapshot& snapshot,
                                                 const std::vector<StreetCchSource>& sources, bool reverse) {
  return dijkstra_units(street_arcs(snapshot, reverse), sources);
}

// Opens a built index and attaches it to the kernel as a new StreetCch.
inline void attach_index(coordinate::CoordinateKernel& kernel, const std::string& structure_path,
                         const std::string& metric_path) {
  auto attached = std::make_unique<StreetCch>();
  attached->structure = std::make_shared<const cch::MappedCch>(cch::open_cch_bundle(structure_path));
  attached->metric = std::make_shared<const cch::MappedCchMetric>(cch::open_cch_metric(metric_path));
  kernel.street_cch = std::move(attached);
}

// A kernel over a graph written to `dir`, with its index built and attached.
struct IndexedKernel {
  coordinate::CoordinateKernel kernel;
  tools::StreetSnapshotLayout layout;
  StreetCchBuildResult build;
};

inline IndexedKernel indexed_kernel(const TempDir& dir, const tools::StreetGraphInput& graph,
                                    const char* strategy = "inertial") {
  static int counter = 0;
  const std::string stem = dir.file("index-" + std::to_string(counter++));
  const auto loaded = street::testing::load_graph(dir, graph);
  IndexedKernel indexed{coordinate::build_kernel_state(loaded.snapshot), loaded.layout, {}};
  auto built = build_street_cch_index(indexed.kernel, {stem + ".cch", stem + ".metric", std::string(strategy)});
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message);
  if (built.ok()) {
    indexed.build = built.value();
    attach_index(indexed.kernel, stem + ".cch", stem + ".metric");
  }
  return indexed;
}

}  // namespace kesu::street_search::testing
