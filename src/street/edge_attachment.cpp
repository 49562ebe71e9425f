/*
 * Reads a snap with exactly two candidate nodes back as the foot of the point on the street edge
 * between those nodes, and builds same-edge walks and path joints from that foot.
 * attach_to_candidate_edge projects the point onto the segment on the point's local plane. It
 * keeps the foot only when it lies within the segment and 80 m, an edge runs each way, and the
 * candidates' costs equal this projection. matrix_same_edge_distance and same_edge_role_path build
 * on that result, and direct_edge_length reads edge lengths from the snapshot's graph view. No
 * call keeps state.
 */
#include "street/edge_attachment.h"

#include <algorithm>
#include <cmath>

#include "street/geometry.h"

namespace kesu::street {
namespace {

// Two coordinates within 1e-10 degrees on both axes count as one point, so feet and path ends that
// differ only by rounding are not doubled.
constexpr double kSamePointDegrees = 1e-10;
constexpr double kCostTolerance = 1e-6;

bool same_point(double lon_a, double lat_a, double lon_b, double lat_b) {
  return std::abs(lon_a - lon_b) <= kSamePointDegrees && std::abs(lat_a - lat_b) <= kSamePointDegrees;
}

// The walk between two attachments of one edge, in the direction of travel.
Result<std::optional<double>> same_edge_distance(const StreetSnapshot& snapshot, const EdgeAttachment& p,
                                                 const EdgeAttachment& q) {
  // Walking from the smaller fraction to the larger uses the from_node→to_node edge; p.fraction
  // 0.7 and q.fraction 0.2 use the to_node→from_node edge instead.
  auto length = walks_towards_to_node(p, q) ? direct_edge_length(snapshot, p.from_node, p.to_node)
                                            : direct_edge_length(snapshot, p.to_node, p.from_node);
  // A failure or a missing edge is passed on unchanged.
  if (!length.ok() || !length.value()) return length;
  return std::optional<double>(along_edge_walk(p, q, **length));
}

bool same_edge(const EdgeAttachment& p, const EdgeAttachment& q) {
  return p.from_node == q.from_node && p.to_node == q.to_node;
}

}  // namespace

Result<std::optional<double>> direct_edge_length(const StreetSnapshot& snapshot, std::uint32_t from, std::uint32_t to) {
  auto graph = street_graph_view(snapshot);
  if (!graph.ok()) return std::move(graph).error();
  std::optional<double> shortest;
  // The edges leaving `from` occupy edge_offsets[from] up to edge_offsets[from + 1], so `from`
  // must be below the node count.
  for (std::uint32_t e = graph->edge_offsets[from]; e < graph->edge_offsets[from + 1]; ++e) {
    // The strict comparison keeps the first of equal lengths, and the total order also places NaN.
    if (graph->edge_targets[e] == to && (!shortest || total_order_less(graph->edge_distances[e], *shortest))) {
      shortest = graph->edge_distances[e];
    }
  }
  return shortest;
}

Result<std::optional<EdgeAttachment>> attach_to_candidate_edge(const StreetSnapshot& snapshot,
                                                               std::span<const SnapCandidate> candidates, double lon,
                                                               double lat) {
  if (candidates.size() != 2) {
    return std::optional<EdgeAttachment>();
  }
  // Ordering by node id makes the attachment the same whichever order the candidates come in.
  const bool first_smaller = candidates[0].node < candidates[1].node;
  const SnapCandidate& a = first_smaller ? candidates[0] : candidates[1];
  const SnapCandidate& b = first_smaller ? candidates[1] : candidates[0];
  auto nodes = street_graph_view(snapshot);
  if (!nodes.ok()) return std::move(nodes).error();
  // kx shrinks with latitude: at 60° it is 111.32 × 0.5 = 55.66 km per degree.
  const double kx = kKmPerDegreeLongitude * std::cos(lat * kRadiansPerDegree), ky = kKmPerDegreeLatitude;
  const double lon_a = nodes->node_lons[a.node], lat_a = nodes->node_lats[a.node];
  const double lon_b = nodes->node_lons[b.node], lat_b = nodes->node_lats[b.node];
  const double dx = kx * (lon_b - lon_a), dy = ky * (lat_b - lat_a);
  const double length2 = dx * dx + dy * dy;
  // Two nodes at one place leave no segment to project onto.
  if (length2 <= 0) {
    return std::optional<EdgeAttachment>();
  }
  const double px = kx * (lon_a - lon), py = ky * (lat_a - lat);
  // t is 0 at a and 1 at b. With a at the origin, b 1 km east, and the point 0.3 km east and 0.05
  // km north: px = -0.3, py = -0.05, t = 0.3, and d = 50 m.
  const double t = -(px * dx + py * dy) / length2;
  // The negated test also rejects a NaN t.
  if (!(t >= 0 && t <= 1)) {
    return std::optional<EdgeAttachment>();
  }
  const double d = std::hypot(px + t * dx, py + t * dy) * 1000;
  if (d > kAttachmentRadiusM) {
    return std::optional<EdgeAttachment>();
  }
  auto forward = direct_edge_length(snapshot, a.node, b.node);
  if (!forward.ok()) return std::move(forward).error();
  auto backward = direct_edge_length(snapshot, b.node, a.node);
  if (!backward.ok()) return std::move(backward).error();
  if (!*forward || !*backward) {
    return std::optional<EdgeAttachment>();  // only edges walkable both ways attach
  }
  // The candidates must be the projection of this very point onto this edge.
  bool matches = false;
  // Each candidate's cost must be d plus its share of the edge length. With d = 50, a length of
  // 200 and t = 0.3, the costs are 110 for a and 190 for b.
  for (const double length : {**forward, **backward}) {
    if (std::abs(a.distance - d - length * t) < kCostTolerance &&
        std::abs(b.distance - d - length * (1 - t)) < kCostTolerance) {
      matches = true;
      break;
    }
  }
  if (!matches) {
    return std::optional<EdgeAttachment>();
  }
  return std::optional<EdgeAttachment>(
      EdgeAttachment{lon_a + t * (lon_b - lon_a), lat_a + t * (lat_b - lat_a), t, d, a.node, b.node});
}

Result<std::optional<double>> matrix_same_edge_distance(const StreetSnapshot& snapshot,
                                                        const std::optional<EdgeAttachment>& p,
                                                        const std::optional<EdgeAttachment>& q) {
  if (!p || !q || !same_edge(*p, *q)) {
    return std::optional<double>();
  }
  return same_edge_distance(snapshot, *p, *q);
}

Result<void> same_edge_role_path(const StreetSnapshot& snapshot, std::vector<double>& coordinates,
                                 std::span<const SnapCandidate> candidates, double lon, double lat, bool at_end,
                                 bool include_point) {
  if (coordinates.size() < 2) {
    return {};
  }
  const std::size_t end_at = at_end ? coordinates.size() - 2 : 0;
  const double end_lon = coordinates[end_at], end_lat = coordinates[end_at + 1];
  if (same_point(end_lon, end_lat, lon, lat)) {
    return {};
  }
  auto foot = attach_to_candidate_edge(snapshot, candidates, lon, lat);
  if (!foot.ok()) return std::move(foot).error();
  auto nodes = street_graph_view(snapshot);
  if (!nodes.ok()) return std::move(nodes).error();
  // The joint through the foot is built only when the path's end sits on one of the edge's two
  // nodes.
  const bool end_at_node = std::any_of(candidates.begin(), candidates.end(), [&](const SnapCandidate& c) {
    return same_point(nodes->node_lons[c.node], nodes->node_lats[c.node], end_lon, end_lat);
  });
  const bool foot_is_end = *foot && same_point((*foot)->lon, (*foot)->lat, end_lon, end_lat);

  std::vector<double> added;  // outermost point first
  if (end_at_node) {
    if (include_point) added.insert(added.end(), {lon, lat});
    // The foot is skipped when it equals the path's end or the point just added.
    if (*foot && !foot_is_end && (!include_point || !same_point((*foot)->lon, (*foot)->lat, lon, lat))) {
      added.insert(added.end(), {(*foot)->lon, (*foot)->lat});
    }
  } else if (foot_is_end && include_point) {
    added.insert(added.end(), {lon, lat});
  }
  // `added` holds the outermost point first. Appending pairs in reverse puts the foot before the
  // point at the end, while prepending keeps the point first at the start.
  if (at_end) {
    for (std::size_t k = added.size(); k >= 2; k -= 2) {
      coordinates.insert(coordinates.end(), {added[k - 2], added[k - 1]});
    }
  } else {
    coordinates.insert(coordinates.begin(), added.begin(), added.end());
  }
  return {};
}

}  // namespace kesu::street
