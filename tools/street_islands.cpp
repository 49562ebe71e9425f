// Street islands: the stops' snaps through the kernel's own snapping, and the pruning.
#include "street_islands.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>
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

// Walkways from island nodes, and the island nodes whose nearest node in reach lies across a
// barrier.
struct Walkways {
  std::vector<StreetGraphInput::Edge> edges;
  std::vector<std::uint32_t> barred;
};

// Nodes of a graph filed by cells at least `reach` wide (with a margin for the great circle's
// bulge toward the pole), so that the nodes within reach of a point lie in its cell and the
// eight around it; for the walkways of the islands, the nodes of the networks that hold a stop.
class NodeGrid {
 public:
  // The nodes of `g` whose root `kept` flags.
  NodeGrid(const StreetGraphInput& g, const std::vector<std::uint8_t>& kept, const std::vector<std::uint32_t>& root, double reach)
      : g_(g), reach_(reach) {
    double widest_lat = 0;
    for (const double lat : g.lat) widest_lat = std::max(widest_lat, std::abs(lat));
    cell_lat_ = 1.01 * reach / great_circle_m(0, 0, 0, 1);
    cell_lon_ = std::min(cell_lat_ / std::max(std::cos(widest_lat * 3.14159265358979323846 / 180), 1e-6), 360.0);
    for (std::uint32_t u = 0; u < g.lon.size(); ++u) {
      if (kept[root[u]]) cells_[key(cell_of(u))].push_back(u);
    }
  }

  // The walkways from the nodes of `g` whose root `joining` flags: from each, to the nearest node
  // of the grid within `reach` (at most the grid's own) whose straight line no barrier bars (the
  // smaller id of equals).
  Walkways walkways(const std::vector<std::uint32_t>& root, const std::vector<std::uint8_t>& joining, double reach,
                    const BarrierCheck* barriers) const {
    Walkways out;
    std::vector<std::pair<double, std::uint32_t>> near;
    for (std::uint32_t u = 0; u < g_.lon.size(); ++u) {
      if (!joining[root[u]]) continue;
      near.clear();
      each_within(g_.lon[u], g_.lat[u], reach, [&](std::uint32_t v, double m) { near.emplace_back(m, v); });
      std::sort(near.begin(), near.end());
      for (std::size_t i = 0; i < near.size(); ++i) {
        const auto [m, v] = near[i];
        if (barriers != nullptr && barriers->barred(g_.lon[u], g_.lat[u], g_.lon[v], g_.lat[v])) {
          if (i == 0) out.barred.push_back(u);
          continue;
        }
        out.edges.push_back({u, v, m, 0});
        break;
      }
    }
    return out;
  }

  // Calls `visit(v, metres)` for each node v of the grid within `reach` (at most the grid's
  // own) of (lon, lat).
  template <class Visit>
  void each_within(double lon, double lat, double reach, Visit&& visit) const {
    const auto [row, column] = cell_of(lon, lat);
    for (std::int64_t r = row - 1; r <= row + 1; ++r) {
      for (std::int64_t c = column - 1; c <= column + 1; ++c) {
        const auto it = cells_.find(key({r, c}));
        if (it == cells_.end()) continue;
        for (const std::uint32_t v : it->second) {
          const double m = great_circle_m(lon, lat, g_.lon[v], g_.lat[v]);
          if (m <= reach) visit(v, m);
        }
      }
    }
  }

  double reach() const { return reach_; }

 private:
  std::pair<std::int64_t, std::int64_t> cell_of(double lon, double lat) const {
    return {static_cast<std::int64_t>(std::floor(lat / cell_lat_)), static_cast<std::int64_t>(std::floor(lon / cell_lon_))};
  }
  std::pair<std::int64_t, std::int64_t> cell_of(std::uint32_t u) const { return cell_of(g_.lon[u], g_.lat[u]); }
  static std::uint64_t key(std::pair<std::int64_t, std::int64_t> cell) {
    return static_cast<std::uint64_t>(cell.first) << 32 ^ (static_cast<std::uint64_t>(cell.second) & 0xFFFFFFFFu);
  }

  const StreetGraphInput& g_;
  double reach_ = 0;
  double cell_lat_ = 1, cell_lon_ = 1;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
};

// The pruning of `g` (checked: check_street_graph) for the stops that snap onto the nodes `snaps`
// lists.
StreetIslands prune(StreetGraphInput& g, const StopSnaps& snaps, const BarrierCheck* barriers) {
  const auto n = static_cast<std::uint32_t>(g.lon.size());
  const std::vector<std::uint32_t> root = component_roots(g);
  const std::vector<std::uint8_t> flags = reciprocal_flags(g);
  std::vector<std::uint32_t> nodes(n, 0);  // by component root
  std::vector<double> metres(n, 0);
  std::vector<std::uint8_t> held(n, 0);
  for (std::uint32_t u = 0; u < n; ++u) ++nodes[root[u]];
  for (const std::vector<std::uint32_t>& snap : snaps) {
    for (const std::uint32_t u : snap) {
      if (u >= n) throw std::invalid_argument("street islands: a stop snaps onto a node the graph does not have");
      held[root[u]] = 1;
    }
  }
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    metres[root[g.edges[i].from]] += g.edges[i].meters / (flags[i] ? 2.0 : 1.0);
  }
  std::uint32_t city = 0;  // the root of node 0 is 0
  for (std::uint32_t r = 1; r < n; ++r) {
    if (root[r] == r && (nodes[r] > nodes[city] || (nodes[r] == nodes[city] && metres[r] > metres[city]))) city = r;
  }
  const auto island_root = [&](std::uint32_t r) { return r != city && nodes[r] < kIslandNodes && metres[r] < kIslandMetres; };
  // The nodes the graph left will not hold: those of the islands no stop snaps onto.
  const auto dropped = [&](std::uint32_t u) { return island_root(root[u]) && !held[root[u]]; };

  StreetIslands out;
  std::vector<std::uint8_t> network_of_stops(n, 0), joining(n, 0);  // by root
  for (std::uint32_t r = 0; r < n; ++r) {
    if (root[r] != r) continue;
    if (!island_root(r)) {
      network_of_stops[r] = held[r];
    } else {
      ++out.islands;
      joining[r] = held[r];
    }
  }

  // The islands a stop snaps onto, joined within kWalkwayMetres where they can be, then the
  // others within the kernel's snapping limit: the stop is then reached from the streets of
  // stops, and a point beside the island walks over it to them. An island joined so is part of
  // those streets for the islands still apart, which are then joined to it the same way, until
  // no walkway joins another.
  std::vector<std::uint8_t> joined_near(n, 0), joined_far(n, 0);  // by root
  std::vector<StreetGraphInput::Edge> walkways;
  std::vector<std::uint32_t> barred;
  std::vector<std::uint8_t> targets = network_of_stops;  // by root: the grid's for this round
  while (true) {
    const NodeGrid grid(g, targets, root, street::kNodeSearchRadiusM);
    Walkways near = grid.walkways(root, joining, kWalkwayMetres, barriers);
    for (const StreetGraphInput::Edge& w : near.edges) joined_near[root[w.from]] = 1;
    std::vector<std::uint8_t> unjoined(n, 0);
    for (std::uint32_t r = 0; r < n; ++r) unjoined[r] = joining[r] && !joined_near[r];
    Walkways beyond = grid.walkways(root, unjoined, grid.reach(), barriers);
    for (const StreetGraphInput::Edge& w : beyond.edges) joined_far[root[w.from]] = 1;
    for (Walkways* round : {&near, &beyond}) {
      walkways.insert(walkways.end(), round->edges.begin(), round->edges.end());
      barred.insert(barred.end(), round->barred.begin(), round->barred.end());
    }
    if (near.edges.empty() && beyond.edges.empty()) break;
    // The islands joined in this round are the next round's grid; those still apart join it.
    for (std::uint32_t r = 0; r < n; ++r) {
      targets[r] = joining[r] && (joined_near[r] || joined_far[r]);
      if (targets[r]) joining[r] = 0;
    }
  }
  // A node barred within 80 m and again within 160 m (or in another round) counts once.
  std::sort(barred.begin(), barred.end());
  out.walkways_barred = static_cast<std::uint64_t>(std::unique(barred.begin(), barred.end()) - barred.begin());

  for (std::uint32_t r = 0; r < n; ++r) {
    if (root[r] != r || !island_root(r)) continue;
    if (!held[r]) {
      ++out.dropped, out.dropped_nodes += nodes[r], out.dropped_metres += metres[r];
    } else if (joined_near[r]) {
      ++out.joined_near;
    } else if (joined_far[r]) {
      ++out.joined_far;
    } else {
      ++out.kept;
    }
  }
  out.joined = out.joined_near + out.joined_far;
  for (const StreetGraphInput::Edge& w : walkways) out.walkway_metres += w.meters;
  out.walkways = walkways.size();

  // The graph left: what the islands left out leave, then the walkways.
  out.node_of_input.assign(n, kLeftOut);
  out.edge_of_input.assign(g.edges.size(), kLeftOut);
  StreetGraphInput left;
  left.cell_degrees = g.cell_degrees;
  left.components = g.components;
  for (std::uint32_t u = 0; u < n; ++u) {
    if (dropped(u)) continue;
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

}  // namespace

StopSnaps stop_snaps(const StreetGraphInput& graph, const std::vector<std::array<double, 2>>& stops) {
  StopSnaps snaps(stops.size());
  if (stops.empty() || graph.lon.empty()) return snaps;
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
    for (const street::SnapCandidate& c : candidates.value()) snaps[k].push_back(input_of[c.node]);
  }
  return snaps;
}

StreetIslands prune_street_islands(StreetGraphInput& g, const std::vector<std::uint8_t>& stop_node, const BarrierCheck* barriers) {
  if (stop_node.size() != g.lon.size()) throw std::invalid_argument("street islands: one stop flag a node");
  check_street_graph(g);
  StopSnaps snaps;
  for (std::uint32_t u = 0; u < stop_node.size(); ++u) {
    if (stop_node[u]) snaps.push_back({u});
  }
  return prune(g, snaps, barriers);
}

StreetIslands prune_street_islands(StreetGraphInput& g, const std::vector<std::array<double, 2>>& stops, const BarrierCheck* barriers) {
  check_street_graph(g);
  return prune(g, stop_snaps(g, stops), barriers);
}

}  // namespace kesu::tools
