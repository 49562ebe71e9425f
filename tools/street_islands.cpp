// Street islands: the stops' snaps through the kernel's own snapping, and the pruning.
#include "street_islands.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <compare>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/regular_file.h"
#include "globe_cells.h"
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

constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

// Where a walkway from an island node ends: a node of the streets it joins, or a point `along`
// whole metres from `lo` on their two-way segment between `lo` and `hi` (lo < hi), which the
// pruning adds as a node of both. Ordered nodes first.
struct WalkwayEnd {
  std::uint32_t node = kNoNode;
  std::uint32_t lo = 0, hi = 0;
  double along = 0;
  auto operator<=>(const WalkwayEnd&) const = default;
};

std::uint64_t segment_key(std::uint32_t lo, std::uint32_t hi) { return std::uint64_t{lo} << 32 | hi; }

// The great-circle metres between nodes a and b of g.
double metres_between(const StreetGraphInput& g, std::uint32_t a, std::uint32_t b) {
  return great_circle_m(g.lon[a], g.lat[a], g.lon[b], g.lat[b]);
}

// The point `along` metres (great-circle) from `lo` on the segment from lo to hi, as
// [longitude, latitude].
std::array<double, 2> point_along(const StreetGraphInput& g, std::uint32_t lo, std::uint32_t hi, double along) {
  const double f = along / metres_between(g, lo, hi);
  return {wrapped_lon(g.lon[lo] + f * east_of(g.lon[hi], g.lon[lo])), g.lat[lo] + f * (g.lat[hi] - g.lat[lo])};
}

// A walkway from island node `from`, `metres` long, to `to` at (lon, lat).
struct Walkway {
  double metres = 0;
  WalkwayEnd to;
  double lon = 0, lat = 0;
  std::uint32_t from = 0;
};

// Walkways from the nodes of islands or networks, and those nodes whose nearest point in reach
// lies across a barrier, with the barrier's kind.
struct Walkways {
  std::vector<Walkway> walkways;
  std::vector<std::pair<std::uint32_t, BarrierKind>> barred;
};

// The streets that islands and networks are joined to (those of the networks a stop snaps
// onto, then the islands and networks joined the round before): their nodes, and their two-way
// segments (an edge with the reciprocal flag, as the kernel snaps a point onto one; each segment
// of an extract, whose ways a walker walks both ways, and not a one-way edge of a JSON graph,
// which a walkway meets at its ends alone), filed in cells as wide as the snapping limit.
class JoiningStreets {
 public:
  // The nodes and segments of `g` whose root `filed` flags.
  JoiningStreets(const StreetGraphInput& g, const std::vector<std::uint32_t>& root, const std::vector<std::uint8_t>& flags,
                 const std::vector<std::uint8_t>& filed)
      : g_(g), root_(root), cells_(widest_lat(g), street::kNodeSearchRadiusM) {
    for (std::uint32_t u = 0; u < g.lon.size(); ++u) {
      if (filed[root[u]]) nodes_.emplace_back(cells_.key_of(g.lon[u], g.lat[u]), u);
    }
    std::vector<std::uint64_t> keys;  // each segment once, whatever edges run along it
    for (std::size_t i = 0; i < g.edges.size(); ++i) {
      const StreetGraphInput::Edge& e = g.edges[i];
      if (!flags[i] || !filed[root[e.from]] || e.from == e.to) continue;
      keys.push_back(segment_key(std::min(e.from, e.to), std::max(e.from, e.to)));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::uint64_t key : keys) {
      const auto lo = static_cast<std::uint32_t>(key >> 32), hi = static_cast<std::uint32_t>(key);
      const auto k = static_cast<std::uint32_t>(segments_.size());
      segments_.push_back({lo, hi, metres_between(g, lo, hi)});
      for (const std::uint64_t cell : cells_.about(g.lon[lo], g.lat[lo], g.lon[hi], g.lat[hi], 0)) segment_cells_.emplace_back(cell, k);
    }
    std::sort(nodes_.begin(), nodes_.end());
    std::sort(segment_cells_.begin(), segment_cells_.end());
  }

  // The walkways from the nodes of `g` whose root `joining` flags: from each, to the nearest
  // point of these streets within `reach` (ends_within) whose straight line no barrier bars,
  // on the streets whose root `ending` flags (of those filed).
  Walkways walkways(const std::vector<std::uint8_t>& joining, const std::vector<std::uint8_t>& ending, double reach,
                    const BarrierCheck* barriers) const {
    Walkways out;
    std::vector<Walkway> ends;
    for (std::uint32_t u = 0; u < g_.lon.size(); ++u) {
      if (!joining[root_[u]]) continue;
      ends_within(u, ending, reach, ends);
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (barriers != nullptr) {
          // A walkway is let across a line by a crossing at grade beside it alone.
          const auto kind = barriers->barred(g_.lon[u], g_.lat[u], ends[i].lon, ends[i].lat, CrossingsBeside::at_grade);
          if (kind) {
            if (i == 0) out.barred.emplace_back(u, *kind);
            continue;
          }
        }
        out.walkways.push_back(ends[i]);
        break;
      }
    }
    return out;
  }

 private:
  struct Segment {
    std::uint32_t lo, hi;
    double metres;
  };

  static double widest_lat(const StreetGraphInput& g) {
    double widest = 0;
    for (const double lat : g.lat) widest = std::max(widest, std::abs(lat));
    return widest;
  }

  // Calls visit(index) for each entry of `filed` (sorted by key) under `key`.
  template <class Visit>
  static void each_filed(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& filed, std::uint64_t key, Visit&& visit) {
    for (auto it = std::lower_bound(filed.begin(), filed.end(), std::pair<std::uint64_t, std::uint32_t>(key, 0));
         it != filed.end() && it->first == key; ++it) {
      visit(it->second);
    }
  }

  // Where a walkway from node u may end within `reach` (great-circle metres), nearest first
  // (then in WalkwayEnd's order): each node, and the point of each segment nearest u (in the
  // plane about u) to the whole metre along it, where that lies a metre or more from both its
  // ends (else an end is as near, within a metre, and serves).
  void ends_within(std::uint32_t u, const std::vector<std::uint8_t>& ending, double reach, std::vector<Walkway>& out) const {
    out.clear();
    const double lon = g_.lon[u], lat = g_.lat[u];
    std::vector<std::uint32_t> looked;  // segments filed about u
    // A margin for the great circle's bulge toward the pole, which the cells' columns ignore.
    for (const std::uint64_t key : cells_.about(lon, lat, lon, lat, 1.01 * reach)) {
      each_filed(nodes_, key, [&](std::uint32_t v) {
        if (!ending[root_[v]]) return;
        const double m = great_circle_m(lon, lat, g_.lon[v], g_.lat[v]);
        if (m <= reach) out.push_back({m, {v}, g_.lon[v], g_.lat[v], u});
      });
      each_filed(segment_cells_, key, [&](std::uint32_t k) {
        if (ending[root_[segments_[k].lo]]) looked.push_back(k);
      });
    }
    std::sort(looked.begin(), looked.end());
    looked.erase(std::unique(looked.begin(), looked.end()), looked.end());
    const LocalPlane plane(lon, lat, lat);
    for (const std::uint32_t k : looked) {
      const Segment& s = segments_[k];
      const PlanePoint a = plane(g_.lon[s.lo], g_.lat[s.lo]), b = plane(g_.lon[s.hi], g_.lat[s.hi]);
      const double dx = b.x - a.x, dy = b.y - a.y, length2 = dx * dx + dy * dy;
      if (!(length2 > 0)) continue;
      const double along = std::round(std::clamp(-(a.x * dx + a.y * dy) / length2, 0.0, 1.0) * s.metres);
      if (along < 1 || along > s.metres - 1) continue;
      const auto [foot_lon, foot_lat] = point_along(g_, s.lo, s.hi, along);
      const double m = great_circle_m(lon, lat, foot_lon, foot_lat);
      if (m <= reach) out.push_back({m, {kNoNode, s.lo, s.hi, along}, foot_lon, foot_lat, u});
    }
    std::sort(out.begin(), out.end(), [](const Walkway& x, const Walkway& y) {
      return x.metres != y.metres ? x.metres < y.metres : x.to < y.to;
    });
  }

  const StreetGraphInput& g_;
  const std::vector<std::uint32_t>& root_;
  GlobeCells cells_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> nodes_;          // cell key, node
  std::vector<Segment> segments_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> segment_cells_;  // cell key, segment
};

// The pruning of `g` (checked: check_street_graph) for the stops that snap onto the nodes `snaps`
// lists.
StreetIslands prune(StreetGraphInput& g, const StopSnaps& snaps, const BarrierCheck* barriers) {
  const auto n = static_cast<std::uint32_t>(g.lon.size());
  // A graph without nodes has no city's streets (node 0's component) and nothing to prune.
  if (n == 0) return {};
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

  // Joins the components `apart` flags (by root) to the streets `targets` flags (of the streets
  // of stops), round after round: each node of one with a point of them within `reach` gets a walkway to the nearest
  // that no barrier bars, the components joined in a round being the next round's streets, until
  // a round joins none. Flags the components joined in `joined`, and those with a walkway of
  // kWalkwayMetres or less in `joined_near`; adds the walkways and the nodes barred.
  std::vector<Walkway> walkways;
  std::vector<std::pair<std::uint32_t, BarrierKind>> barred;
  // The streets of stops are filed once, for the first round of both: the networks' first
  // round ends on the city's alone.
  const JoiningStreets streets_of_stops(g, root, flags, network_of_stops);
  const auto join = [&](std::vector<std::uint8_t>& apart, std::vector<std::uint8_t> targets, double reach,
                        std::vector<std::uint8_t>& joined, std::vector<std::uint8_t>& joined_near) {
    for (bool first = true;; first = false) {
      const Walkways round = first ? streets_of_stops.walkways(apart, targets, reach, barriers)
                                   : JoiningStreets(g, root, flags, targets).walkways(apart, targets, reach, barriers);
      walkways.insert(walkways.end(), round.walkways.begin(), round.walkways.end());
      barred.insert(barred.end(), round.barred.begin(), round.barred.end());
      if (round.walkways.empty()) break;
      std::fill(targets.begin(), targets.end(), 0);
      for (const Walkway& w : round.walkways) {
        targets[root[w.from]] = 1;
        joined_near[root[w.from]] |= w.metres <= kWalkwayMetres;
      }
      for (std::uint32_t r = 0; r < n; ++r) {
        if (targets[r]) apart[r] = 0, joined[r] = 1;
      }
    }
  };
  // A node barred in more than one round counts once, under the kind that barred it first.
  const auto count_barred = [&](std::size_t from) {
    std::vector<std::uint32_t> nodes;
    for (std::size_t i = from; i < barred.size(); ++i) nodes.push_back(barred[i].first);
    std::sort(nodes.begin(), nodes.end());
    return static_cast<std::uint64_t>(std::unique(nodes.begin(), nodes.end()) - nodes.begin());
  };

  // The networks that hold stops apart from the city's streets, joined to them (where the city's
  // streets hold a stop) as islands are, within kWalkwayMetres: a network so near is one the
  // extract leaves apart (a square of pedestrian areas, a town whose path to the city it misses),
  // and its stops are reached from the city whatever lies between. A network joined so counts as
  // the city's streets for the networks still apart.
  std::vector<std::uint8_t> networks_apart(n, 0), network_joined(n, 0), network_near(n, 0), city_streets(n, 0);
  for (std::uint32_t r = 0; r < n; ++r) networks_apart[r] = r != city && network_of_stops[r];
  city_streets[city] = held[city];
  if (held[city]) join(networks_apart, city_streets, kWalkwayMetres, network_joined, network_near);
  for (std::uint32_t r = 0; r < n; ++r) out.networks_joined += network_joined[r];
  out.network_walkways = walkways.size();
  for (const Walkway& w : walkways) out.network_walkway_metres += w.metres;
  out.network_walkways_barred = count_barred(0);
  const std::size_t network_walkways = walkways.size(), network_barred = barred.size();

  // The islands a stop snaps onto, each joined by a walkway from every node with a point of the
  // streets of stops within the kernel's snapping limit (one of kWalkwayMetres or less counts
  // it as joined within that): the stop is then reached from the streets of stops, and a point
  // beside the island walks over it to each street beside it. An island joined so is part of
  // those streets for the islands still apart, which are then joined to it the same way, until
  // no walkway joins another.
  std::vector<std::uint8_t> joined(n, 0), joined_near(n, 0);  // by root: joined, and so within kWalkwayMetres
  join(joining, network_of_stops, street::kNodeSearchRadiusM, joined, joined_near);
  out.walkways_barred = count_barred(network_barred);
  std::unordered_set<std::uint32_t> seen;
  for (const auto& [u, kind] : barred) {
    if (seen.insert(u).second) ++out.barred_by_kind[static_cast<std::size_t>(kind)];
  }

  for (std::uint32_t r = 0; r < n; ++r) {
    if (root[r] != r || !island_root(r)) continue;
    if (!held[r]) {
      ++out.dropped, out.dropped_nodes += nodes[r], out.dropped_metres += metres[r];
    } else if (joined_near[r]) {
      ++out.joined_near;
    } else if (joined[r]) {
      ++out.joined_far;
    } else {
      ++out.kept;
    }
  }
  out.joined = out.joined_near + out.joined_far;
  for (std::size_t i = network_walkways; i < walkways.size(); ++i) out.walkway_metres += walkways[i].metres;
  out.walkways = walkways.size() - network_walkways;

  // The points along streets where walkways end, each added as a node, in the order of their
  // segments and of their metres along them; per segment, where its first one is.
  std::vector<WalkwayEnd> added;
  for (const Walkway& w : walkways) {
    if (w.to.node == kNoNode) added.push_back(w.to);
  }
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  out.street_nodes = added.size();
  std::unordered_map<std::uint64_t, std::size_t> first_added;
  for (std::size_t k = added.size(); k-- > 0;) first_added[segment_key(added[k].lo, added[k].hi)] = k;

  // The graph left: what the islands left out leave, the nodes added, the pieces of the streets
  // split at them, then the walkways.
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
  const auto first_new = static_cast<std::uint32_t>(left.lon.size());
  for (std::size_t k = 0; k < added.size(); ++k) {
    const WalkwayEnd& p = added[k];
    const auto [lon, lat] = point_along(g, p.lo, p.hi, p.along);
    left.lon.push_back(lon);
    left.lat.push_back(lat);
    // Negative, as an editor numbers the nodes it adds: never an extract's own.
    if (!g.source_id.empty()) left.source_id.push_back(-1 - static_cast<std::int64_t>(k));
  }
  const auto added_node = [&](const WalkwayEnd& p) {
    return first_new + static_cast<std::uint32_t>(std::lower_bound(added.begin(), added.end(), p) - added.begin());
  };
  // Every edge between a segment's ends (each way, parallel ones too) is split at its points:
  // each piece runs the edge's way with its reciprocal flag and its share of the edge's metres
  // (the same both ways), the first (from the edge's own start) in the edge's place, the others
  // after the edges.
  std::vector<StreetGraphInput::Edge> pieces;
  std::vector<std::pair<std::uint32_t, double>> marks;  // from lo to hi: node, metres from lo along the edge
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    const StreetGraphInput::Edge& e = g.edges[i];
    if (out.node_of_input[e.from] == kLeftOut) continue;  // an edge never leaves its component
    out.edge_of_input[i] = static_cast<std::uint32_t>(left.edges.size());
    const std::uint32_t lo = std::min(e.from, e.to), hi = std::max(e.from, e.to);
    const auto found = first_added.find(segment_key(lo, hi));
    if (found == first_added.end()) {
      left.edges.push_back({out.node_of_input[e.from], out.node_of_input[e.to], e.meters, e.reciprocal});
      continue;
    }
    const double segment_m = metres_between(g, lo, hi);
    marks.assign(1, {out.node_of_input[lo], 0.0});
    for (std::size_t k = found->second; k < added.size() && added[k].lo == lo && added[k].hi == hi; ++k) {
      marks.emplace_back(first_new + static_cast<std::uint32_t>(k), e.meters * (added[k].along / segment_m));
    }
    marks.emplace_back(out.node_of_input[hi], e.meters);
    const bool forward = e.from == lo;
    const std::size_t last = marks.size() - 1;
    for (std::size_t j = 0; j < last; ++j) {
      const std::size_t k = forward ? j : last - 1 - j;  // the piece between marks k and k + 1
      (j == 0 ? left.edges : pieces)
          .push_back({marks[forward ? k : k + 1].first, marks[forward ? k + 1 : k].first, marks[k + 1].second - marks[k].second, e.reciprocal});
    }
  }
  left.edges.insert(left.edges.end(), pieces.begin(), pieces.end());
  for (const Walkway& w : walkways) {
    const std::uint32_t a = out.node_of_input[w.from], b = w.to.node != kNoNode ? out.node_of_input[w.to.node] : added_node(w.to);
    left.edges.push_back({a, b, w.metres, 0});
    left.edges.push_back({b, a, w.metres, 0});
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
