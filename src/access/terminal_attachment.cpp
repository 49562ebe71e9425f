// The terminal access attachment search. First the start list: the street snap, unless an
// overlay node within 160 m or a two-way overlay edge within 80 m lies strictly nearer than
// the snap's best position. Then a Dijkstra over both graphs in the endpoint's direction that
// ends at public nodes of boundary components: street edges are followed only out of public
// nodes outside them, so the walk crosses non-boundary streets and the overlay until it meets
// the boundary or the limit. All state is per call; only labelled nodes enter its map.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <queue>

#include "access/terminal_access.h"

namespace kesu::access {

using street::kNoTerminalNode;
using street::kTerminalCellDegrees;
using street::terminal_cell_key;
using street::terminal_node_edges;
using street::terminal_node_in_boundary;
using street::TerminalAccessAttachment;
using street::TerminalAccessGraph;
using street::TerminalEdge;
using street::TerminalLabel;
using street::TerminalNodeCoordinates;

namespace {

using street::SnapCandidate;

constexpr double kNodeRadiusM = 160;
constexpr double kEdgeRadiusM = 80;
constexpr double kHalfHeightDegrees = 0.0014469947727313835;  // 0.16 km / 110.574 km per degree
// Rows and columns of the cell grid that can hold an overlay node (|lat| <= 90, |lon| <= 180).
constexpr std::int32_t kRowBound = 45001;
constexpr std::int32_t kColumnBound = 90001;

double degrees_to_radians(double degrees) { return degrees * std::numbers::pi / 180; }

// The haversine term of the great-circle distance between the point and an overlay node, and
// the distance in metres it gives; cos_lat0 is cos(lat0 in radians).
double haversine_term(double lat0, double lon0, double cos_lat0, double lat, double lon) {
  const double s_lat = std::sin((lat - lat0) * std::numbers::pi / 360);
  const double s_lon = std::sin((lon - lon0) * std::numbers::pi / 360);
  return s_lat * s_lat + cos_lat0 * std::cos(degrees_to_radians(lat)) * s_lon * s_lon;
}
double great_circle_m(double a) { return street::kEarthDiameterM * std::atan2(std::sqrt(a), std::sqrt(1 - a)); }

// Nodes surely beyond the node radius, told apart before the distance is taken (the margins
// cover rounding): further north or south than the meridian distance allows, or with a
// haversine term above the radius's.
constexpr double kNodeRadiusDegrees = (kNodeRadiusM + 1e-6) / (street::kEarthRadiusM * std::numbers::pi / 180);
const double kNodeRadiusTerm = [] {
  const double s = std::sin(kNodeRadiusM / street::kEarthDiameterM);
  return s * s * (1 + 1e-9);
}();

// The point's foot on the segment a-b of the local plane: its parameter t along the segment
// and its distance in km; none for a segment of zero length.
struct Foot {
  double t;
  double km;
};
std::optional<Foot> foot_on_segment(double k, double lon0, double lat0, std::pair<double, double> a,
                                    std::pair<double, double> b) {
  const double dx = k * (b.first - a.first), dy = street::kKmPerDegreeLatitude * (b.second - a.second);
  const double length2 = dx * dx + dy * dy;
  if (length2 == 0) return std::nullopt;
  const double ax = k * (a.first - lon0), ay = street::kKmPerDegreeLatitude * (a.second - lat0);
  const double t = -(ax * dx + ay * dy) / length2;
  return Foot{t, std::hypot(ax + t * dx, ay + t * dy)};
}

// Least distance first, then least node id.
struct QueueEntry {
  double distance;
  std::uint32_t node;
  bool operator>(const QueueEntry& o) const { return distance != o.distance ? distance > o.distance : node > o.node; }
};
using Queue = std::priority_queue<QueueEntry, std::vector<QueueEntry>, std::greater<>>;

// Labels `node` at distance x from `from` when that is within the limit and better.
void relax_terminal_candidate(TerminalAccessAttachment& a, Queue& queue, double limit, std::uint32_t from,
                              std::uint32_t node, double x) {
  if (!(x <= limit)) return;
  auto [label, fresh] = a.labels.try_emplace(node, TerminalLabel{x, from});
  if (!fresh) {
    if (!(x < label->second.distance_m)) return;
    label->second = {x, from};
  }
  queue.push({x, node});
}

// Stable by node id (unsigned).
void sort_terminal_candidates(std::vector<SnapCandidate>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const SnapCandidate& a, const SnapCandidate& b) { return a.node < b.node; });
}

struct StreetArrays {
  std::span<const std::uint32_t> offsets;
  std::span<const std::uint32_t> neighbours;
  std::span<const std::uint32_t> reverse_edge_indices;
  std::span<const double> distances;
};

Result<StreetArrays> street_arrays(const street::StreetSnapshot& snapshot, bool forward) {
  StreetArrays s;
  auto offsets = street::uint32_array_view(snapshot, forward ? "edgeOffsets" : "reverseOffsets");
  if (!offsets.ok()) return std::move(offsets).error();
  auto neighbours = street::uint32_array_view(snapshot, forward ? "edgeTargets" : "reverseSources");
  if (!neighbours.ok()) return std::move(neighbours).error();
  auto reverse_edges = street::uint32_array_view(snapshot, "reverseEdgeIndices");
  if (!reverse_edges.ok()) return std::move(reverse_edges).error();
  auto distances = street::float64_array_view(snapshot, "edgeDistances");
  if (!distances.ok()) return std::move(distances).error();
  return StreetArrays{*offsets, *neighbours, *reverse_edges, *distances};
}

class TheSearch final : public TerminalAccessSearch {
 public:
  Result<std::shared_ptr<const TerminalAccessAttachment>> attach(const TerminalAccessGraph& graph,
                                                                 const street::StreetSnapshot& snapshot,
                                                                 std::span<const SnapCandidate> candidates,
                                                                 std::uint8_t direction, double longitude,
                                                                 double latitude, double walk_limit_m) const override {
    return attach_through_terminal_access(graph, snapshot, candidates, direction, longitude, latitude, walk_limit_m);
  }
};

}  // namespace

Result<std::shared_ptr<const TerminalAccessAttachment>> attach_through_terminal_access(
    const TerminalAccessGraph& graph, const street::StreetSnapshot& snapshot, std::span<const SnapCandidate> candidates,
    std::uint8_t direction, double lon0, double lat0, double limit) {
  const double k = std::cos(degrees_to_radians(lat0)) * street::kKmPerDegreeLongitude;
  auto coordinate = TerminalNodeCoordinates::of(graph, snapshot);
  if (!coordinate.ok()) return std::move(coordinate).error();

  // The start list W and the distance an overlay position must beat.
  std::vector<SnapCandidate> start(candidates.begin(), candidates.end());
  double best = INFINITY;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i == 0 || street::total_order_less(candidates[i].distance, best)) best = candidates[i].distance;
  }
  if (candidates.size() == 2) {
    const auto foot =
        foot_on_segment(k, lon0, lat0, (*coordinate)(candidates[0].node), (*coordinate)(candidates[1].node));
    if (foot && foot->t >= 0 && foot->t <= 1) best = std::min(best, 1000 * foot->km);
  }

  // Overlay nodes near the point, in cell order.
  std::vector<std::uint32_t> near;
  if (!graph.cells.empty()) {
    const double w = 0.16 / std::max(std::abs(k), 1.0);
    const double cos_lat0 = std::cos(degrees_to_radians(lat0));
    const std::int32_t row_first =
        std::max(street::floor_to_i32((lat0 - kHalfHeightDegrees) / kTerminalCellDegrees), -kRowBound);
    const std::int32_t row_last =
        std::min(street::floor_to_i32((lat0 + kHalfHeightDegrees) / kTerminalCellDegrees), kRowBound);
    const std::int32_t column_first = std::max(street::floor_to_i32((lon0 - w) / kTerminalCellDegrees), -kColumnBound);
    const std::int32_t column_last = std::min(street::floor_to_i32((lon0 + w) / kTerminalCellDegrees), kColumnBound);
    for (std::int32_t row = row_first; row <= row_last; ++row) {
      for (std::int32_t column = column_first; column <= column_last; ++column) {
        const auto cell = graph.cells.find(terminal_cell_key(row, column));
        if (cell == graph.cells.end()) continue;
        for (std::uint32_t j = cell->second.begin; j < cell->second.end; ++j) {
          const std::uint32_t u = graph.cell_nodes[j];
          if (std::abs(graph.overlay_lats[u] - lat0) > kNodeRadiusDegrees) continue;
          const double a = haversine_term(lat0, lon0, cos_lat0, graph.overlay_lats[u], graph.overlay_lons[u]);
          if (a > kNodeRadiusTerm) continue;
          const double d = great_circle_m(a);
          if (!(d <= kNodeRadiusM)) continue;
          near.push_back(u);
          if (d < best) {
            start = {{d, graph.node_id(u)}};
            best = d;
          }
        }
      }
    }
  }

  // Two-way overlay edges between near nodes. Whether the far end is near is asked last: at a
  // hub of many spokes nearly every edge has lost on its distance by then.
  std::sort(near.begin(), near.end());
  for (const std::uint32_t u : near) {
    for (std::uint32_t j = graph.out_offsets[u]; j < graph.out_offsets[u + 1]; ++j) {
      const TerminalEdge& e = graph.out_edges[j];
      const std::uint32_t v = e.node;
      if (!(u < v) || !graph.out_two_way[j]) continue;
      const auto foot = foot_on_segment(k, lon0, lat0, {graph.overlay_lons[u], graph.overlay_lats[u]},
                                        {graph.overlay_lons[v], graph.overlay_lats[v]});
      if (!foot) continue;
      const double h = 1000 * foot->km;
      if (foot->t >= 0 && foot->t <= 1 && h <= kEdgeRadiusM && h < best &&
          std::binary_search(near.begin(), near.end(), v)) {
        start = {{e.distance_m * foot->t + h, graph.node_id(u)}, {e.distance_m * (1 - foot->t) + h, graph.node_id(v)}};
        best = h;
      }
    }
  }

  // The snap stands when nothing replaced it and it already lies on the boundary.
  auto components = street::component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  const bool unchanged = std::equal(start.begin(), start.end(), candidates.begin(), candidates.end());
  if (unchanged && std::all_of(start.begin(), start.end(), [&](const SnapCandidate& c) {
        return terminal_node_in_boundary(graph, *components, c.node);
      })) {
    return std::shared_ptr<const TerminalAccessAttachment>();  // an empty list stands too
  }

  const bool forward = direction == 0;
  auto street_edges = street_arrays(snapshot, forward);
  if (!street_edges.ok()) return std::move(street_edges).error();
  const StreetArrays& s = *street_edges;

  auto result = std::make_shared<TerminalAccessAttachment>();
  TerminalAccessAttachment& a = *result;
  Queue queue;
  for (const SnapCandidate& seed : start) {
    if (!(seed.distance <= limit)) continue;
    auto [label, fresh] = a.labels.try_emplace(seed.node, TerminalLabel{seed.distance, seed.node});
    if (!fresh) {
      if (label->second.distance_m <= seed.distance) continue;
      label->second = {seed.distance, seed.node};
    }
    queue.push({seed.distance, seed.node});
  }
  while (!queue.empty()) {
    const QueueEntry top = queue.top();
    queue.pop();
    const std::uint32_t u = top.node;
    if (a.labels.find(u)->second.distance_m != top.distance) continue;  // stale
    if (terminal_node_in_boundary(graph, *components, u)) {
      a.reached.push_back({top.distance, u});
      continue;
    }
    if (u < graph.public_node_count) {
      for (std::uint32_t j = s.offsets[u]; j < s.offsets[u + 1]; ++j) {
        const double length = s.distances[forward ? j : s.reverse_edge_indices[j]];
        relax_terminal_candidate(a, queue, limit, u, s.neighbours[j], top.distance + length);
      }
    }
    const std::uint32_t o = graph.overlay_index(u);
    if (o == kNoTerminalNode) continue;
    for (const TerminalEdge& e : forward ? graph.out_of(o) : graph.in_of(o)) {
      relax_terminal_candidate(a, queue, limit, u, graph.node_id(e.node), top.distance + e.distance_m);
    }
  }
  sort_terminal_candidates(a.reached);
  a.seeds = std::move(start);
  return std::shared_ptr<const TerminalAccessAttachment>(std::move(result));
}

Result<std::vector<TerminalEdgePosition>> project_onto_terminal_edge(const TerminalAccessGraph& graph,
                                                                     const street::StreetSnapshot& snapshot,
                                                                     std::span<const SnapCandidate> seeds, double lon0,
                                                                     double lat0) {
  std::vector<TerminalEdgePosition> positions;
  if (seeds.size() != 2) return positions;
  auto coordinate = TerminalNodeCoordinates::of(graph, snapshot);
  if (!coordinate.ok()) return std::move(coordinate).error();
  const std::uint32_t a = seeds[0].node, b = seeds[1].node;
  const double k = std::cos(degrees_to_radians(lat0)) * street::kKmPerDegreeLongitude;
  const auto foot = foot_on_segment(k, lon0, lat0, (*coordinate)(a), (*coordinate)(b));
  if (!foot || foot->t < 0 || foot->t > 1) return positions;
  // The first overlay edge from `from` to `to`, seen as running from `from`.
  auto add = [&](std::uint32_t from, std::uint32_t to, double fraction) {
    for (const TerminalEdge& e : terminal_node_edges(graph, from)) {
      if (graph.node_id(e.node) == to) {
        positions.push_back({e.edge, fraction, from, 1000 * foot->km});
        return;
      }
    }
  };
  add(a, b, foot->t);
  add(b, a, 1 - foot->t);
  return positions;
}

const TerminalAccessSearch& terminal_access_search() {
  static const TheSearch search;
  return search;
}

}  // namespace kesu::access
