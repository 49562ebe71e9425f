#include "street/edge_attachment.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "street/endpoint_attachment.h"
#include "street/geometry.h"

namespace kesu::street {
namespace {

constexpr double kSamePointDegrees = 1e-10;
constexpr double kCostTolerance = 1e-6;

bool same_point(double lon_a, double lat_a, double lon_b, double lat_b) {
  return std::abs(lon_a - lon_b) <= kSamePointDegrees && std::abs(lat_a - lat_b) <= kSamePointDegrees;
}

// The walk between two attachments of one edge, in the direction of travel.
Result<std::optional<double>> same_edge_distance(const StreetSnapshot& snapshot, const EdgeAttachment& p,
                                                 const EdgeAttachment& q) {
  auto length = p.fraction <= q.fraction ? direct_edge_length(snapshot, p.from_node, p.to_node)
                                         : direct_edge_length(snapshot, p.to_node, p.from_node);
  if (!length.ok() || !length.value()) return length;
  return std::optional<double>(p.distance_m + q.distance_m + std::abs(q.fraction - p.fraction) * **length);
}

bool same_edge(const EdgeAttachment& p, const EdgeAttachment& q) {
  return p.from_node == q.from_node && p.to_node == q.to_node;
}

}  // namespace

Result<std::optional<double>> direct_edge_length(const StreetSnapshot& snapshot, std::uint32_t from, std::uint32_t to) {
  auto graph = street_graph_view(snapshot);
  if (!graph.ok()) return std::move(graph).error();
  std::optional<double> shortest;
  for (std::uint32_t e = graph->edge_offsets[from]; e < graph->edge_offsets[from + 1]; ++e) {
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
  const bool first_smaller = candidates[0].node < candidates[1].node;
  const SnapCandidate& a = first_smaller ? candidates[0] : candidates[1];
  const SnapCandidate& b = first_smaller ? candidates[1] : candidates[0];
  auto nodes = street_graph_view(snapshot);
  if (!nodes.ok()) return std::move(nodes).error();
  const double kx = kKmPerDegreeLongitude * std::cos(lat * kRadiansPerDegree), ky = kKmPerDegreeLatitude;
  const double lon_a = nodes->node_lons[a.node], lat_a = nodes->node_lats[a.node];
  const double lon_b = nodes->node_lons[b.node], lat_b = nodes->node_lats[b.node];
  const double dx = kx * (lon_b - lon_a), dy = ky * (lat_b - lat_a);
  const double length2 = dx * dx + dy * dy;
  if (length2 <= 0) {
    return std::optional<EdgeAttachment>();
  }
  const double px = kx * (lon_a - lon), py = ky * (lat_a - lat);
  const double t = -(px * dx + py * dy) / length2;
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

Result<std::optional<street_search::StreetPathCandidate>> same_edge_path_between(const StreetSnapshot& snapshot,
                                                                        std::span<const SnapCandidate> origin,
                                                                        std::span<const SnapCandidate> destination,
                                                                        const PathEnds& ends, double bound_m) {
  using street_search::StreetPathCandidate;
  if (ends.origin_lon == ends.destination_lon && ends.origin_lat == ends.destination_lat && !origin.empty() &&
      !destination.empty()) {
    StreetPathCandidate path;
    path.coordinates = {ends.origin_lon, ends.origin_lat, ends.destination_lon, ends.destination_lat};
    return std::optional<StreetPathCandidate>(std::move(path));
  }
  auto p = attach_to_candidate_edge(snapshot, origin, ends.origin_lon, ends.origin_lat);
  if (!p.ok()) return std::move(p).error();
  auto q = attach_to_candidate_edge(snapshot, destination, ends.destination_lon, ends.destination_lat);
  if (!q.ok()) return std::move(q).error();
  if (!*p || !*q || !same_edge(**p, **q)) {
    return std::optional<StreetPathCandidate>();
  }
  auto distance = same_edge_distance(snapshot, **p, **q);
  if (!distance.ok()) return std::move(distance).error();
  if (!*distance || !(**distance <= bound_m)) {
    return std::optional<StreetPathCandidate>();
  }
  StreetPathCandidate path;
  path.coordinates = {(*p)->lon, (*p)->lat, (*q)->lon, (*q)->lat};
  path.distance_m = **distance;
  path.origin_snap_distance_m = (*p)->distance_m;
  path.destination_snap_distance_m = (*q)->distance_m;
  return std::optional<StreetPathCandidate>(std::move(path));
}

Result<std::optional<street_search::StreetPathCandidate>> same_edge_member_path(
    const StreetSnapshot& snapshot, const street_search::AccessProfile& profile,
    const street_search::EndpointFrontier& frontier, std::uint32_t member) {
  std::optional<street_search::StreetPathCandidate> best;
  if (frontier.attachment) {
    return best;
  }
  for (const std::uint32_t anchor : street_search::member_anchors(profile, member)) {
    const std::vector<SnapCandidate> anchor_snaps = street_search::anchor_candidates(profile, anchor);
    const double anchor_lon = profile.anchor_lons[anchor], anchor_lat = profile.anchor_lats[anchor];
    const bool origin = frontier.role == 0;
    const PathEnds ends = origin ? PathEnds{frontier.longitude, frontier.latitude, anchor_lon, anchor_lat}
                                 : PathEnds{anchor_lon, anchor_lat, frontier.longitude, frontier.latitude};
    auto path = origin ? same_edge_path_between(snapshot, frontier.seeds, anchor_snaps, ends, frontier.maximum_walk_m)
                       : same_edge_path_between(snapshot, anchor_snaps, frontier.seeds, ends, frontier.maximum_walk_m);
    if (!path.ok()) return std::move(path).error();
    if (*path && (!best || (*path)->distance_m < best->distance_m)) {
      best = std::move(*path);
    }
  }
  return best;
}

Result<void> same_edge_member_candidates(const StreetSnapshot& snapshot, const street_search::AccessProfile& profile,
                                         street_search::EndpointFrontier& frontier) {
  if (frontier.attachment) {
    return {};
  }
  auto attached = attach_to_candidate_edge(snapshot, frontier.seeds, frontier.longitude, frontier.latitude);
  if (!attached.ok()) return std::move(attached).error();
  if (!*attached) {
    return {};
  }
  std::vector<std::uint32_t> members;
  for (const std::uint32_t node : {(*attached)->from_node, (*attached)->to_node}) {
    for (const street_search::StreetTargetEntry& entry : street_search::street_target_entries(profile, node)) {
      members.push_back(entry.member);
    }
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());

  if (frontier.hit_source_nodes.size() < frontier.hit_members.size()) {
    frontier.hit_source_nodes.resize(frontier.hit_members.size(), kProjectedMemberPath);
  }
  const std::vector<std::uint8_t>& eligible =
      frontier.role == 0 ? profile.member_origin_eligible : profile.member_destination_eligible;
  bool changed = false;
  for (const std::uint32_t member : members) {
    if (member >= eligible.size() || eligible[member] == 0) {
      continue;
    }
    auto path = same_edge_member_path(snapshot, profile, frontier, member);
    if (!path.ok()) return std::move(path).error();
    if (!*path) {
      continue;
    }
    const double d = (*path)->distance_m;
    const auto at = std::find(frontier.hit_members.begin(), frontier.hit_members.end(), member);
    if (at != frontier.hit_members.end()) {
      const auto i = static_cast<std::size_t>(at - frontier.hit_members.begin());
      if (d < frontier.hit_distances_m[i]) {
        frontier.hit_distances_m[i] = d;
        frontier.hit_nodes[i] = kProjectedMemberPath;
        frontier.hit_source_nodes[i] = kProjectedMemberPath;
        changed = true;
      }
    } else {
      frontier.hit_members.push_back(member);
      frontier.hit_distances_m.push_back(d);
      frontier.hit_nodes.push_back(kProjectedMemberPath);
      frontier.hit_source_nodes.push_back(kProjectedMemberPath);
      changed = true;
    }
  }
  if (changed) {
    std::vector<std::size_t> order(frontier.hit_members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const std::int64_t kx = total_order_key(frontier.hit_distances_m[x]);
      const std::int64_t ky = total_order_key(frontier.hit_distances_m[y]);
      return kx != ky ? kx < ky : frontier.hit_members[x] < frontier.hit_members[y];
    });
    auto permute = [&](auto& column) {
      auto copy = column;
      for (std::size_t k = 0; k < order.size(); ++k) column[k] = copy[order[k]];
    };
    permute(frontier.hit_members);
    permute(frontier.hit_distances_m);
    permute(frontier.hit_nodes);
    permute(frontier.hit_source_nodes);
  }
  return {};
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
  const bool end_at_node = std::any_of(candidates.begin(), candidates.end(), [&](const SnapCandidate& c) {
    return same_point(nodes->node_lons[c.node], nodes->node_lats[c.node], end_lon, end_lat);
  });
  const bool foot_is_end = *foot && same_point((*foot)->lon, (*foot)->lat, end_lon, end_lat);

  std::vector<double> added;  // outermost point first
  if (end_at_node) {
    if (include_point) added.insert(added.end(), {lon, lat});
    if (*foot && !foot_is_end && (!include_point || !same_point((*foot)->lon, (*foot)->lat, lon, lat))) {
      added.insert(added.end(), {(*foot)->lon, (*foot)->lat});
    }
  } else if (foot_is_end && include_point) {
    added.insert(added.end(), {lon, lat});
  }
  if (at_end) {
    for (std::size_t k = added.size(); k >= 2; k -= 2) {
      coordinates.insert(coordinates.end(), {added[k - 2], added[k - 1]});
    }
  } else {
    coordinates.insert(coordinates.begin(), added.begin(), added.end());
  }
  return {};
}

Result<void> same_edge_direct_path(const StreetSnapshot& snapshot, street_search::StreetPathResult& result,
                                   std::span<const SnapCandidate> origin, std::span<const SnapCandidate> destination,
                                   const PathEnds& ends) {
  if (!result.found) {
    return {};
  }
  if (auto start =
          same_edge_role_path(snapshot, result.coordinates, origin, ends.origin_lon, ends.origin_lat, false, true);
      !start.ok()) {
    return start;
  }
  return same_edge_role_path(snapshot, result.coordinates, destination, ends.destination_lon, ends.destination_lat,
                             true, true);
}

Result<SurfaceSeed> attach_surface_seed(const StreetSnapshot& snapshot,
                                        const street::TerminalAccessGraph* terminal_graph,
                                        const street_search::AccessProfile* profile, double lon, double lat,
                                        double walk_limit_m, const access::TerminalAccessSearch& search) {
  auto plain = snap_point(snapshot, reciprocal_edge_flags(snapshot), lon, lat);
  if (!plain.ok()) return std::move(plain).error();
  auto attached = attach_endpoint(snapshot, terminal_graph, profile, *plain, 0, lon, lat, walk_limit_m, search);
  if (!attached.ok()) return std::move(attached).error();
  const std::vector<SnapCandidate>& moved = attached->candidates;
  const bool stays =
      attached->attachment != nullptr || moved.empty() ||
      std::any_of(moved.begin(), moved.end(), [&](const SnapCandidate& c) {
        return std::any_of(plain->begin(), plain->end(), [&](const SnapCandidate& p) { return p.node == c.node; });
      });
  if (stays) {
    return SurfaceSeed{lon, lat, 0};
  }
  auto foot = attach_to_candidate_edge(snapshot, moved, lon, lat);
  if (!foot.ok()) return std::move(foot).error();
  if (*foot) {
    return SurfaceSeed{(*foot)->lon, (*foot)->lat, (*foot)->distance_m};
  }
  auto nodes = street_graph_view(snapshot);
  if (!nodes.ok()) return std::move(nodes).error();
  return SurfaceSeed{nodes->node_lons[moved.front().node], nodes->node_lats[moved.front().node],
                     moved.front().distance};
}

}  // namespace kesu::street
