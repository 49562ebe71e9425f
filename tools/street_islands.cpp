// Street islands: the stops' snaps through the kernel's own snapping, and the pruning.
#include "street_islands.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>
#include <optional>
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

// The graph of the nodes `kept` of `g` (their positions, ascending) and of the edges among them
// of `edges` (positions of g's edges), in the order of g's.
StreetGraphInput subgraph(const StreetGraphInput& g, const std::vector<std::uint32_t>& kept, std::vector<std::size_t> edges) {
  std::unordered_map<std::uint32_t, std::uint32_t> position;
  StreetGraphInput out;
  out.cell_degrees = g.cell_degrees;
  for (const std::uint32_t u : kept) {
    position.emplace(u, static_cast<std::uint32_t>(out.lon.size()));
    out.lon.push_back(g.lon[u]);
    out.lat.push_back(g.lat[u]);
    if (!g.source_id.empty()) out.source_id.push_back(g.source_id[u]);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (const std::size_t i : edges) {
    const auto from = position.find(g.edges[i].from), to = position.find(g.edges[i].to);
    if (from == position.end() || to == position.end()) continue;
    out.edges.push_back({from->second, to->second, g.edges[i].meters, g.edges[i].reciprocal});
  }
  return out;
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

// A segment within kProjectionRadiusM of a point whose ends both lie farther than
// kNodeSearchRadiusM from it is at least this long.
const double kLongestUnseenSegment =
    2 * std::sqrt(street::kNodeSearchRadiusM * street::kNodeSearchRadiusM - street::kProjectionRadiusM * street::kProjectionRadiusM);

// Whether the metres from (lon, lat) to the segment from a to b, in the local plane about the
// point, are at most `reach`.
bool segment_within(const StreetGraphInput& g, std::uint32_t a, std::uint32_t b, double lon, double lat, double reach) {
  const double ky = great_circle_m(0, 0, 0, 1), kx = ky * std::cos(lat * 3.14159265358979323846 / 180);
  const double ax = (g.lon[a] - lon) * kx, ay = (g.lat[a] - lat) * ky, dx = (g.lon[b] - g.lon[a]) * kx, dy = (g.lat[b] - g.lat[a]) * ky;
  const double length = dx * dx + dy * dy;
  const double t = length > 0 ? std::clamp(-(ax * dx + ay * dy) / length, 0.0, 1.0) : 0;
  return std::hypot(ax + t * dx, ay + t * dy) <= reach;
}

// `stops` (the points `snaps` are the snaps of), when given, snap again on the graph without
// the islands that no walkway joins.
StreetIslands prune(StreetGraphInput& g, const StopSnaps& snaps, const std::vector<std::array<double, 2>>* stops,
                    const BarrierCheck* barriers) {
  check_street_graph(g);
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
  const auto island = [&](std::uint32_t u) { return island_root(root[u]); };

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

  // The islands a stop snaps onto, joined within kWalkwayMetres where they can be.
  const NodeGrid networks(g, network_of_stops, root, street::kNodeSearchRadiusM);
  Walkways near = networks.walkways(root, joining, kWalkwayMetres, barriers);
  std::vector<std::uint8_t> joined(n, 0);  // by root
  for (const StreetGraphInput::Edge& w : near.edges) joined[root[w.from]] = 1;

  // The nodes the graph left will not hold: those of the islands no stop snaps onto and of
  // those left out (by root).
  std::vector<std::uint8_t> left_out(n, 0);
  const auto dropped = [&](std::uint32_t u) { return island(u) && (!held[root[u]] || left_out[root[u]]); };

  // Leaves out each of the islands `candidates` (roots) whose every stop, snapped again on the
  // streets about it that `keeps` keeps, lands on streets that `onto` accepts. The streets
  // within the kernel's snapping limits of a point: the nodes within 160 m, and the segments
  // within 80 m, an end of which lies within 160 m or which are long (with margins). A stop with
  // none but its island's would snap onto nothing without it: its island stays. The others are
  // snapped again with every candidate still in the running left out, until none drops out.
  std::optional<NodeGrid> all;
  std::vector<std::size_t> long_edges;
  std::vector<std::vector<std::size_t>> incident;  // the edges at a node
  const auto near_streets = [&](std::size_t k, auto&& node, auto&& edge) {
    const auto [lon, lat] = (*stops)[k];
    all->each_within(lon, lat, street::kNodeSearchRadiusM + 1, node);
    for (const std::size_t i : long_edges) {
      if (segment_within(g, g.edges[i].from, g.edges[i].to, lon, lat, street::kProjectionRadiusM + 5)) edge(i);
    }
  };
  const auto leave_out_where_stops_snap_past = [&](const std::vector<std::uint32_t>& candidates, auto&& keeps, auto&& onto) {
    if (stops == nullptr || candidates.empty()) return;
    for (const std::uint32_t r : candidates) left_out[r] = 1;
    if (!all) {
      all.emplace(g, std::vector<std::uint8_t>(n, 1), root, street::kNodeSearchRadiusM + 1);
      for (std::size_t i = 0; i < g.edges.size(); ++i) {
        const StreetGraphInput::Edge& e = g.edges[i];
        if (great_circle_m(g.lon[e.from], g.lat[e.from], g.lon[e.to], g.lat[e.to]) > 0.95 * kLongestUnseenSegment) long_edges.push_back(i);
      }
      incident.resize(n);
      for (std::size_t i = 0; i < g.edges.size(); ++i) incident[g.edges[i].from].push_back(i), incident[g.edges[i].to].push_back(i);
    }
    std::vector<std::size_t> moving;  // the stops on the islands that may be left out
    for (std::size_t k = 0; k < snaps.size(); ++k) {
      if (snaps[k].empty() || !left_out[root[snaps[k].front()]]) continue;
      const std::uint32_t own = root[snaps[k].front()];
      bool others = false;  // streets of other components within the limits
      near_streets(k, [&](std::uint32_t v, double) { others = others || root[v] != own; },
                   [&](std::size_t i) { others = others || root[g.edges[i].from] != own; });
      if (others) moving.push_back(k);
      else left_out[own] = 0;
    }
    for (bool changed = true; changed;) {
      changed = false;
      std::erase_if(moving, [&](std::size_t k) { return !left_out[root[snaps[k].front()]]; });
      for (const std::size_t k : moving) {
        std::vector<std::uint32_t> kept;
        std::vector<std::size_t> edges;
        const auto keep = [&](std::uint32_t u) {
          if (keeps(u)) kept.push_back(u);
        };
        near_streets(k, [&](std::uint32_t v, double) {
          for (const std::size_t i : incident[v]) keep(g.edges[i].from), keep(g.edges[i].to), edges.push_back(i);
          keep(v);
        }, [&](std::size_t i) { keep(g.edges[i].from), keep(g.edges[i].to), edges.push_back(i); });
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        const StopSnaps past = stop_snaps(subgraph(g, kept, std::move(edges)), {(*stops)[k]});
        const bool accepted = !past[0].empty() && std::all_of(past[0].begin(), past[0].end(), [&](std::uint32_t v) { return onto(kept[v]); });
        std::uint8_t& leaving = left_out[root[snaps[k].front()]];
        if (!accepted && leaving) leaving = 0, changed = true;
      }
    }
  };

  // The others, left out where their stops then snap onto networks that hold stops: as far as
  // the stops are concerned, the streets are then those without these islands. An island whose
  // stop would snap onto another island (one no stop snaps onto too), or a network that held no
  // stop, or nothing, stays.
  std::vector<std::uint32_t> unjoined;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (root[r] == r && joining[r] && !joined[r]) unjoined.push_back(r);
  }
  leave_out_where_stops_snap_past(
      unjoined, [&](std::uint32_t u) { return !left_out[root[u]]; }, [&](std::uint32_t v) { return network_of_stops[root[v]] != 0; });

  // Those that stay are joined within the kernel's snapping limit, where they can be: the stop
  // is then reached from the streets of stops, and no network of its own strands its walkers.
  std::vector<std::uint8_t> far(n, 0);
  for (const std::uint32_t r : unjoined) far[r] = !left_out[r];
  Walkways beyond = networks.walkways(root, far, networks.reach(), barriers);
  for (const StreetGraphInput::Edge& w : beyond.edges) joined[root[w.from]] = 1;

  // Those that no walkway joins even so would leave their stops reached from nowhere else: left
  // out where their stops then snap onto streets joined to the streets of stops (a network of
  // stops, or an island joined to one), on the graph left without them.
  std::vector<std::uint32_t> stranded;
  for (const std::uint32_t r : unjoined) {
    if (!left_out[r] && !joined[r]) stranded.push_back(r);
  }
  leave_out_where_stops_snap_past(
      stranded, [&](std::uint32_t u) { return !dropped(u); }, [&](std::uint32_t v) { return network_of_stops[root[v]] || joined[root[v]]; });

  std::vector<StreetGraphInput::Edge> walkways = std::move(near.edges);
  walkways.insert(walkways.end(), beyond.edges.begin(), beyond.edges.end());
  // A node barred within 80 m and again within 160 m counts once.
  std::vector<std::uint32_t> barred = std::move(near.barred);
  barred.insert(barred.end(), beyond.barred.begin(), beyond.barred.end());
  std::sort(barred.begin(), barred.end());
  out.walkways_barred = static_cast<std::uint64_t>(std::unique(barred.begin(), barred.end()) - barred.begin());

  for (std::uint32_t r = 0; r < n; ++r) {
    if (root[r] != r || !island_root(r)) continue;
    if (!held[r] || left_out[r]) ++out.dropped, out.dropped_nodes += nodes[r], out.dropped_metres += metres[r];
    if (left_out[r]) ++out.snapped_past;
    if (joined[r]) ++out.joined;
  }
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
  StopSnaps snaps;
  for (std::uint32_t u = 0; u < stop_node.size(); ++u) {
    if (stop_node[u]) snaps.push_back({u});
  }
  return prune(g, snaps, nullptr, barriers);
}

StreetIslands prune_street_islands(StreetGraphInput& g, const std::vector<std::array<double, 2>>& stops, const BarrierCheck* barriers) {
  check_street_graph(g);
  const StopSnaps snaps = stop_snaps(g, stops);
  return prune(g, snaps, &stops, barriers);
}

}  // namespace kesu::tools
