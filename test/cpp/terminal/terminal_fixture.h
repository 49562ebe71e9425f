// Terminal access fixtures: street graphs placed on a local plane of the terminal search's own
// scale (110.574 km per degree of latitude, 111.32 km x cos(latitude) per degree of longitude,
// so a distance set here is the distance the overlay search measures), and overlay files
// described by their columns.
#pragma once

#include <algorithm>
#include <cmath>
#include <queue>
#include <string>

#include "../../../tools/terminal_overlay.h"
#include "../street/street_fixture.h"
#include "access/terminal_access.h"

namespace kesu::access::testing {

using street::kNoTerminalNode;
using street::TerminalAccessAttachment;
using street::TerminalAccessGraph;
using street::TerminalEdge;
using street::testing::LoadedGraph;
using street::testing::TempDir;

// Maps metre offsets east and north of the origin (lon0, lat0) to degrees on the search's own
// scale. For example, lat(110574) is lat0 + 1. At latitude 49.48 one degree of longitude is
// roughly 72 km.
struct Plane {
  double lon0 = 8.47, lat0 = 49.48;
  double lon(double east_m) const { return lon0 + east_m / (111320 * std::cos(lat0 * 3.14159265358979323846 / 180)); }
  double lat(double north_m) const { return lat0 + north_m / 110574; }
};

// Two two-way streets 300 m apart (two components), numbered by the writer.
inline tools::StreetGraphInput two_streets(const Plane& plane, double shift_m = 0) {
  tools::StreetGraphInput g;
  for (const double y : {0.0, 300.0}) {
    g.lon.insert(g.lon.end(), {plane.lon(shift_m), plane.lon(400 + shift_m)});
    g.lat.insert(g.lat.end(), {plane.lat(y), plane.lat(y)});
    // This is the index of the first of the two nodes just appended: 0 for the street at y = 0 and
    // 2 for the street at y = 300. Each street therefore gets an edge each way between its own
    // node pair, 400 m long, and the two streets stay unconnected.
    const auto a = static_cast<std::uint32_t>(g.lon.size() - 2);
    g.edges.push_back({a, a + 1, 400, -1});
    g.edges.push_back({a + 1, a, 400, -1});
  }
  return g;
}

// The columns of a terminal access file; `file_for` adds the schema and a snapshot's counts.
struct OverlayColumns {
  std::vector<double> lons, lats;
  std::vector<std::uint32_t> twins;  // kNoTerminalNode: none
  std::vector<std::uint32_t> sources, targets;
  std::vector<double> lengths;
  std::vector<std::uint32_t> boundary;

  // Returns the new node's position in the columns, which is the index that edges and twins refer
  // to.
  std::uint32_t add_node(double lon, double lat, std::uint32_t twin = kNoTerminalNode) {
    lons.push_back(lon);
    lats.push_back(lat);
    twins.push_back(twin);
    return static_cast<std::uint32_t>(lons.size() - 1);
  }
  // With both_ways set, the reverse edge is appended right after the forward one. The recursive
  // call uses the default false, so it stops after one extra edge.
  void add_edge(std::uint32_t s, std::uint32_t t, double length, bool both_ways = false) {
    sources.push_back(s);
    targets.push_back(t);
    lengths.push_back(length);
    if (both_ways) add_edge(t, s, length);
  }

  // The node and edge counts come from the snapshot, so the file describes the street graph it
  // will be built against.
  TerminalAccessFile file_for(const street::StreetSnapshot& snapshot) const {
    return {kTerminalAccessSchema,
            snapshot.node_count(),
            snapshot.edge_count(),
            lons,
            lats,
            twins,
            sources,
            targets,
            lengths,
            boundary};
  }
  std::string json_for(const street::StreetSnapshot& snapshot) const {
    return tools::terminal_access_file_json(file_for(snapshot));
  }
};

inline std::shared_ptr<const TerminalAccessGraph> build_graph(const street::StreetSnapshot& snapshot,
                                                              const OverlayColumns& columns) {
  // A failed build records a test failure carrying the error message and returns nullptr, so the
  // caller can stop instead of dereferencing an error.
  auto graph = build_terminal_access_graph(snapshot, columns.file_for(snapshot));
  EXPECT_TRUE(graph.ok()) << (graph.ok() ? "" : graph.error().message);
  return graph.ok() ? graph.value() : nullptr;
}

// The walk by definition: Dijkstra over street and overlay edges joined at twins, from the
// attachment's seeds, boundary nodes ending the walk.
inline std::vector<street::SnapCandidate> reference_reached(const TerminalAccessGraph& g,
                                                            const street::StreetSnapshot& s,
                                                            std::span<const street::SnapCandidate> seeds, bool forward,
                                                            double limit) {
  const auto offsets = *street::uint32_array_view(s, "edgeOffsets");
  const auto targets = *street::uint32_array_view(s, "edgeTargets");
  const auto lengths = *street::float64_array_view(s, "edgeDistances");
  const auto components = *street::component_by_node_view(s);
  // Street nodes keep ids 0..p-1. node_id places each overlay index into the same 0..n-1
  // numbering, so one adjacency list covers both graphs.
  const std::uint32_t p = g.public_node_count, n = p + g.overlay_count();
  std::vector<std::vector<std::pair<std::uint32_t, double>>> next(n);
  // A backward walk stores every edge reversed, so distances grow from the seeds against edge
  // direction.
  auto add = [&](std::uint32_t from, std::uint32_t to, double length) {
    if (forward) {
      next[from].emplace_back(to, length);
    } else {
      next[to].emplace_back(from, length);
    }
  };
  for (std::uint32_t u = 0; u < p; ++u) {
    for (std::uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) add(u, targets[e], lengths[e]);
  }
  for (std::uint32_t i = 0; i < g.overlay_count(); ++i) {
    for (const TerminalEdge& e : g.out_of(i)) add(g.node_id(i), g.node_id(e.node), e.distance_m);
  }
  std::vector<double> best(n, INFINITY);
  std::priority_queue<std::pair<double, std::uint32_t>, std::vector<std::pair<double, std::uint32_t>>, std::greater<>>
      q;
  // Seeds beyond the limit are dropped. When a node is seeded more than once, only its smallest
  // distance is kept.
  for (const street::SnapCandidate& c : seeds) {
    if (c.distance <= limit && c.distance < best[c.node]) {
      best[c.node] = c.distance;
      q.emplace(c.distance, c.node);
    }
  }
  std::vector<street::SnapCandidate> reached;
  while (!q.empty()) {
    const auto [d, u] = q.top();
    q.pop();
    // Stale queue entries are skipped. Entries are pushed only with strictly smaller distances, so
    // each node is handled at most once and appears in reached at most once.
    if (d != best[u]) continue;
    // A street node whose component is flagged as boundary is recorded and not expanded, so the
    // walk ends there. Overlay nodes and nodes with a negative component are always expanded and
    // are never recorded.
    if (u < p && components[u] >= 0 && g.boundary_flags[static_cast<std::size_t>(components[u])]) {
      reached.push_back({d, u});
      continue;
    }
    for (const auto& [v, w] : next[u]) {
      // The limit is inclusive: a node at exactly limit metres is still reached.
      if (d + w <= limit && d + w < best[v]) {
        best[v] = d + w;
        q.emplace(d + w, v);
      }
    }
  }
  // Results are sorted by node so the comparison with the search does not depend on heap pop
  // order.
  std::sort(reached.begin(), reached.end(),
            [](const street::SnapCandidate& a, const street::SnapCandidate& b) { return a.node < b.node; });
  return reached;
}

}  // namespace kesu::access::testing
