// Street islands: the stops' snaps through the kernel's own snapping, and the pruning.
#include "street_islands.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/regular_file.h"
#include "kesu/cch/files.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"

namespace kesu::tools {
namespace {

// The snapshot of `graph` loaded from memory, as the kernel checks and loads a file.
street::SharedStreetSnapshot snapshot_in_memory(const StreetGraphInput& graph, StreetSnapshotLayout& layout) {
  const std::string bytes = encode_street_snapshot(graph, &layout);
  const FileDescriptor fd(memfd_create("kesu-street-islands", MFD_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot hold the streets to snap the stops on: " + os_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot hold the streets to snap the stops on: " + os_error_text(n < 0 ? errno : ENOSPC));
    written += static_cast<std::size_t>(n);
  }
  auto loaded = street::StreetSnapshot::from_mapping(cch::MappedFile::map_descriptor(fd.get(), bytes.size()));
  if (!loaded) throw std::runtime_error("the streets to snap the stops on: " + loaded.error().message);
  return std::move(loaded).value();
}

}  // namespace

std::vector<std::uint8_t> stop_nodes(const StreetGraphInput& graph, const std::vector<std::array<double, 2>>& stops) {
  std::vector<std::uint8_t> snapped(graph.lon.size(), 0);
  if (stops.empty()) return snapped;
  // Every snap reads the components, which a JSON graph may leave out of its snapshot.
  StreetGraphInput with_components;
  if (!graph.components) {
    with_components = graph;
    with_components.components = true;
  }
  StreetSnapshotLayout layout;
  const street::SharedStreetSnapshot snapshot = snapshot_in_memory(graph.components ? graph : with_components, layout);
  std::vector<std::uint32_t> input_of(layout.node_of_input.size());
  for (std::uint32_t i = 0; i < layout.node_of_input.size(); ++i) input_of[layout.node_of_input[i]] = i;
  const std::span<const std::uint8_t> flags = street::reciprocal_edge_flags(*snapshot);
  for (std::size_t k = 0; k < stops.size(); ++k) {
    const auto candidates = street::snap_point(*snapshot, flags, stops[k][0], stops[k][1]);
    if (!candidates) throw std::invalid_argument("stop " + std::to_string(k) + ": " + candidates.error().message);
    for (const street::SnapCandidate& c : candidates.value()) snapped[input_of[c.node]] = 1;
  }
  return snapped;
}

StreetIslands prune_street_islands(StreetGraphInput& g, const std::vector<std::uint8_t>& stop_node) {
  check_street_graph(g);
  const auto n = static_cast<std::uint32_t>(g.lon.size());
  if (stop_node.size() != n) throw std::invalid_argument("street islands: one stop flag a node");
  const std::vector<std::uint32_t> root = component_roots(g);
  const std::vector<std::uint8_t> flags = reciprocal_flags(g);
  std::vector<std::uint32_t> nodes(n, 0);  // by component root
  std::vector<double> metres(n, 0);
  std::vector<std::uint8_t> held(n, 0);
  for (std::uint32_t u = 0; u < n; ++u) {
    ++nodes[root[u]];
    if (stop_node[u]) held[root[u]] = 1;
  }
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    metres[root[g.edges[i].from]] += g.edges[i].meters / (flags[i] ? 2.0 : 1.0);
  }
  std::uint32_t city = 0;  // the root of node 0 is 0
  for (std::uint32_t r = 1; r < n; ++r) {
    if (root[r] == r && (nodes[r] > nodes[city] || (nodes[r] == nodes[city] && metres[r] > metres[city]))) city = r;
  }
  const auto island = [&](std::uint32_t u) {
    const std::uint32_t r = root[u];
    return r != city && nodes[r] < kIslandNodes && metres[r] < kIslandMetres;
  };

  // The nodes of the networks a stop snaps onto, the only ones an island is joined to, in cells
  // wider than kWalkwayMetres at every latitude of the nodes (with a margin for the great
  // circle's bulge toward the pole), so that the nodes within reach of a point lie in its cell
  // and the eight around it.
  double widest_lat = 0;
  for (std::uint32_t u = 0; u < n; ++u) widest_lat = std::max(widest_lat, std::abs(g.lat[u]));
  const double cell_lat = 1.01 * kWalkwayMetres / great_circle_m(0, 0, 0, 1);
  const double cell_lon = std::min(cell_lat / std::max(std::cos(widest_lat * 3.14159265358979323846 / 180), 1e-6), 360.0);
  const auto cell_of = [&](std::uint32_t u) {
    return std::pair<std::int64_t, std::int64_t>(static_cast<std::int64_t>(std::floor(g.lat[u] / cell_lat)),
                                                 static_cast<std::int64_t>(std::floor(g.lon[u] / cell_lon)));
  };
  const auto key = [](std::int64_t row, std::int64_t column) {
    return static_cast<std::uint64_t>(row) << 32 ^ (static_cast<std::uint64_t>(column) & 0xFFFFFFFFu);
  };
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells;
  StreetIslands out;
  for (std::uint32_t u = 0; u < n; ++u) {
    if (!island(u)) {
      if (!held[root[u]]) continue;
      const auto [row, column] = cell_of(u);
      cells[key(row, column)].push_back(u);
    } else if (root[u] == u) {
      ++out.islands;
      if (!held[u]) ++out.dropped, out.dropped_nodes += nodes[u], out.dropped_metres += metres[u];
    }
  }

  // The walkways of the islands a stop snaps onto: from each node, to the nearest node within
  // reach of a network a stop snaps onto (the smaller id of equals).
  std::vector<StreetGraphInput::Edge> walkways;
  std::vector<std::uint8_t> joined(n, 0);  // by island root
  for (std::uint32_t u = 0; u < n; ++u) {
    if (!island(u) || !held[root[u]]) continue;
    const auto [row, column] = cell_of(u);
    double best_m = kWalkwayMetres;
    std::uint32_t best = n;
    for (std::int64_t r = row - 1; r <= row + 1; ++r) {
      for (std::int64_t c = column - 1; c <= column + 1; ++c) {
        const auto it = cells.find(key(r, c));
        if (it == cells.end()) continue;
        for (const std::uint32_t v : it->second) {
          const double m = great_circle_m(g.lon[u], g.lat[u], g.lon[v], g.lat[v]);
          if (m < best_m || (m == best_m && v < best)) best_m = m, best = v;
        }
      }
    }
    if (best == n) continue;
    walkways.push_back({u, best, best_m, 0});
    out.walkway_metres += best_m;
    if (!joined[root[u]]) ++out.joined;
    joined[root[u]] = 1;
  }
  out.walkways = walkways.size();

  // The graph left: what the dropped islands leave, then the walkways.
  out.node_of_input.assign(n, kLeftOut);
  out.edge_of_input.assign(g.edges.size(), kLeftOut);
  StreetGraphInput left;
  left.cell_degrees = g.cell_degrees;
  left.components = g.components;
  for (std::uint32_t u = 0; u < n; ++u) {
    if (island(u) && !held[root[u]]) continue;
    out.node_of_input[u] = static_cast<std::uint32_t>(left.lon.size());
    left.lon.push_back(g.lon[u]);
    left.lat.push_back(g.lat[u]);
    if (!g.source_id.empty()) left.source_id.push_back(g.source_id[u]);
  }
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    const StreetGraphInput::Edge& e = g.edges[i];
    if (out.node_of_input[e.from] == kLeftOut) continue;  // an edge never leaves its component
    out.edge_of_input[i] = static_cast<std::uint32_t>(left.edges.size());
    left.edges.push_back({out.node_of_input[e.from], out.node_of_input[e.to], e.meters, e.reciprocal});
  }
  for (const StreetGraphInput::Edge& w : walkways) {
    const std::uint32_t a = out.node_of_input[w.from], b = out.node_of_input[w.to];
    left.edges.push_back({a, b, w.meters, 0});
    left.edges.push_back({b, a, w.meters, 0});
  }
  g = std::move(left);
  return out;
}

}  // namespace kesu::tools
