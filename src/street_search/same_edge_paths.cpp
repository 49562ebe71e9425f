/*
 * Produces walks that stay on one street edge, which node searches cannot give. The base step
 * attaches each end to an edge chosen from its own snap candidates and measures the walk along
 * that edge within a bound. A member's walk takes the shortest such step over all its anchors.
 * Frontier merging applies that to each member served at the two end nodes of the endpoint's edge,
 * then rewrites and re-sorts the frontier's four hit columns. A found path's coordinates can also
 * be joined to its two end points. Frontiers that carry an attachment are left untouched.
 */
#include "street_search/same_edge_paths.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "street/geometry.h"

namespace kesu::street_search {

using street::PathEnds;
using street::SnapCandidate;
using street::StreetSnapshot;

Result<std::optional<StreetPathCandidate>> same_edge_path_between(const StreetSnapshot& snapshot,
                                                                  std::span<const SnapCandidate> origin,
                                                                  std::span<const SnapCandidate> destination,
                                                                  const PathEnds& ends, double bound_m) {
  // Equal points with a candidate on each side give the zero walk at once, without attaching;
  // distance_m is not assigned on this path.
  if (ends.origin_lon == ends.destination_lon && ends.origin_lat == ends.destination_lat && !origin.empty() &&
      !destination.empty()) {
    StreetPathCandidate path;
    path.coordinates = {ends.origin_lon, ends.origin_lat, ends.destination_lon, ends.destination_lat};
    return std::optional<StreetPathCandidate>(std::move(path));
  }
  // Each side attaches to an edge from its own candidates; the distance call below gets both and
  // answers none when they give no same-edge walk.
  auto p = attach_to_candidate_edge(snapshot, origin, ends.origin_lon, ends.origin_lat);
  if (!p.ok()) return std::move(p).error();
  auto q = attach_to_candidate_edge(snapshot, destination, ends.destination_lon, ends.destination_lat);
  if (!q.ok()) return std::move(q).error();
  auto distance = street::matrix_same_edge_distance(snapshot, *p, *q);
  if (!distance.ok()) return std::move(distance).error();
  // The negated test also drops a NaN distance, since NaN <= bound is false; a distance equal to
  // the bound is kept.
  if (!*distance || !(**distance <= bound_m)) {
    return std::optional<StreetPathCandidate>();
  }
  StreetPathCandidate path;
  // The path runs between the attached points on the edge, not the raw ends, and each side's snap
  // offset is reported separately.
  path.coordinates = {(*p)->lon, (*p)->lat, (*q)->lon, (*q)->lat};
  path.distance_m = **distance;
  path.origin_snap_distance_m = (*p)->distance_m;
  path.destination_snap_distance_m = (*q)->distance_m;
  return std::optional<StreetPathCandidate>(std::move(path));
}

Result<std::optional<StreetPathCandidate>> same_edge_member_path(const StreetSnapshot& snapshot,
                                                                 const AccessProfile& profile,
                                                                 const EndpointFrontier& frontier,
                                                                 std::uint32_t member) {
  std::optional<StreetPathCandidate> best;
  if (frontier.attachment) {
    // A frontier with an attachment gets no same-edge walk, only the empty optional.
    return best;
  }
  // Each anchor is tried as the far end; only a strictly shorter walk replaces the best, so on
  // ties the first anchor in member_anchors order wins.
  for (const std::uint32_t anchor : member_anchors(profile, member)) {
    const std::vector<SnapCandidate> anchor_snaps = anchor_candidates(profile, anchor);
    const double anchor_lon = profile.anchor_lons[anchor], anchor_lat = profile.anchor_lats[anchor];
    const bool origin = frontier.role == 0;
    // Ends and candidate lists follow walking order: endpoint first for an origin frontier (role
    // 0), anchor first otherwise, both bounded by the frontier's maximum walk.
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

Result<void> same_edge_member_candidates(const StreetSnapshot& snapshot, const AccessProfile& profile,
                                         EndpointFrontier& frontier) {
  if (frontier.attachment) {
    return {};
  }
  // Only members at the two end nodes of the endpoint's own edge can be reached along it, so
  // without an attachment there is nothing to merge.
  auto attached = attach_to_candidate_edge(snapshot, frontier.seeds, frontier.longitude, frontier.latitude);
  if (!attached.ok()) return std::move(attached).error();
  if (!*attached) {
    return {};
  }
  std::vector<std::uint32_t> members;
  for (const std::uint32_t node : {(*attached)->from_node, (*attached)->to_node}) {
    for (const StreetTargetEntry& entry : street_target_entries(profile, node)) {
      members.push_back(entry.member);
    }
  }
  // A member served at both nodes, or listed twice, is tried once.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());

  // Padding hit_source_nodes with the marker keeps all four columns the same length before rows
  // are pushed and permuted.
  if (frontier.hit_source_nodes.size() < frontier.hit_members.size()) {
    frontier.hit_source_nodes.resize(frontier.hit_members.size(), kProjectedMemberPath);
  }
  const std::vector<std::uint8_t>& eligible =
      frontier.role == 0 ? profile.member_origin_eligible : profile.member_destination_eligible;
  bool changed = false;
  for (const std::uint32_t member : members) {
    // Members outside the eligibility vector, or not eligible for this frontier's role, are
    // skipped.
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
      // An existing hit changes only for a strictly shorter walk; its node columns then hold the
      // marker, which materialize_member_path sees in hit_nodes and rebuilds through
      // same_edge_member_path.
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
  // Rows are re-sorted by distance, then member, only after a change; e.g. distances {5, 3} for
  // members {7, 2} give order {1, 0}, so members become {2, 7}.
  if (changed) {
    std::vector<std::size_t> order(frontier.hit_members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      const std::int64_t kx = street::total_order_key(frontier.hit_distances_m[x]);
      const std::int64_t ky = street::total_order_key(frontier.hit_distances_m[y]);
      return kx != ky ? kx < ky : frontier.hit_members[x] < frontier.hit_members[y];
    });
    // Each column is permuted from a copy, since writing in place would read entries already
    // overwritten.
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

Result<void> same_edge_direct_path(const StreetSnapshot& snapshot, StreetPathResult& result,
                                   std::span<const SnapCandidate> origin, std::span<const SnapCandidate> destination,
                                   const PathEnds& ends) {
  // Without a found path there is nothing to join.
  if (!result.found) {
    return {};
  }
  // The start end is joined first, and its error returns before the finish end is touched; the
  // first flag selects the end, false for the start and true for the finish.
  if (auto start =
          same_edge_role_path(snapshot, result.coordinates, origin, ends.origin_lon, ends.origin_lat, false, true);
      !start.ok()) {
    return start;
  }
  return same_edge_role_path(snapshot, result.coordinates, destination, ends.destination_lon, ends.destination_lat,
                             true, true);
}

}  // namespace kesu::street_search
