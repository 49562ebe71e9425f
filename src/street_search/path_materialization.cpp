#include "street_search/path_materialization.h"

#include <algorithm>
#include <optional>

#include "street/edge_attachment.h"
#include "street/geometry.h"
#include "street_search/contracted_path.h"
#include "street_search/same_edge_paths.h"
#include "street_search/street_paths.h"

namespace kesu::street_search {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr const char* kUnavailable = "Ondu street path is unavailable for this stop label.";
constexpr const char* kForestIncomplete = "Ondu shared predecessor forest is incomplete for this stop label.";

using Seeds = std::vector<street::SnapCandidate>;

Seeds path_seeds_or_frontier(const std::optional<street::SnapCandidate>& seed, const EndpointFrontier& f) {
  return seed ? Seeds{*seed} : f.seeds;
}

Seeds path_seeds_or_member_snaps(const std::optional<street::SnapCandidate>& seed,
                                 const AccessProfile& profile, std::uint32_t member) {
  return seed ? Seeds{*seed} : member_seed_nodes(profile, member);
}

// The member's least entry at `node` (the first on ties) as a seed.
std::optional<street::SnapCandidate> best_member_entry(const AccessProfile& profile, std::uint32_t member,
                                                       std::uint32_t node) {
  std::optional<street::SnapCandidate> best;
  for (const StreetTargetEntry& entry : street_target_entries(profile, node)) {
    if (entry.member != member) continue;
    if (!best || street::total_order_less(entry.distance_m, best->distance)) best = {entry.distance_m, node};
  }
  return best;
}

// The forest entry of `node`.
const ForestEntry* forest_entry(const EndpointFrontier& f, std::uint32_t node) {
  const auto it = std::lower_bound(f.forest.begin(), f.forest.end(), node,
                                   [](const ForestEntry& e, std::uint32_t n) { return e.node < n; });
  return it != f.forest.end() && it->node == node ? &*it : nullptr;
}

// The raw walk the local search measured from the frontier's seed to `hit` (an origin
// frontier) or from `hit` to the seed (a destination frontier).
Result<std::vector<std::uint32_t>> replay_forest(const street::StreetSnapshot& snapshot, const EndpointFrontier& f,
                                                 std::uint32_t hit) {
  auto offsets = street::uint32_array_view(snapshot, "edgeOffsets");
  if (!offsets.ok()) return std::move(offsets).error();
  auto targets = street::uint32_array_view(snapshot, "edgeTargets");
  if (!targets.ok()) return std::move(targets).error();
  std::vector<const ForestEntry*> chain;
  if (hit == kNone) return std::vector<std::uint32_t>();
  for (std::uint32_t node = hit;;) {
    const ForestEntry* entry = forest_entry(f, node);
    if (!entry) return CallError::generic(kForestIncomplete);
    if (chain.size() + 1 >= kMaterializationBound) {
      return CallError::generic("Ondu shared predecessor forest exceeds its path bound.");
    }
    chain.push_back(entry);
    if (entry->predecessor == kNone) break;
    node = entry->predecessor;
  }
  std::vector<std::uint32_t> nodes;
  if (f.role == 0) {
    std::reverse(chain.begin(), chain.end());
    nodes.push_back(chain.front()->node);
    for (std::size_t i = 1; i < chain.size(); ++i) {
      const ForestEntry& x = *chain[i];
      if (auto r = expand_contracted_chain(x.predecessor, x.node, x.via, nodes, *offsets, *targets); !r.ok()) {
        return std::move(r).error();
      }
    }
  } else {
    nodes.push_back(chain.front()->node);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const ForestEntry& x = *chain[i];
      if (auto r = expand_contracted_chain(x.node, x.predecessor, x.via, nodes, *offsets, *targets); !r.ok()) {
        return std::move(r).error();
      }
    }
  }
  return nodes;
}

// The node walk of a street CCH frontier's member, searched again. A same-edge walk comes back
// as explicit coordinates.
Result<StreetPathCandidate> search_member_walk(const PathSearchParts& parts, const EndpointFrontier& f,
                                               std::uint32_t member, std::optional<std::size_t> j) {
  if (!parts.profile) return CallError::generic(kProfileNotConfigured);
  const AccessProfile& profile = *parts.profile;
  if (!j) return CallError::generic(kUnavailable);
  if (member >= profile.member_lons.size()) {
    return CallError::generic("Ondu street path member is outside the configured profile.");
  }
  std::optional<street::SnapCandidate> source;
  if (*j < f.hit_source_nodes.size()) {
    for (const auto& seed : f.seeds) {
      if (seed.node == f.hit_source_nodes[*j]) {
        source = seed;
        break;
      }
    }
  }
  const Seeds frontier_side = path_seeds_or_frontier(source, f);
  const Seeds member_side = path_seeds_or_member_snaps(best_member_entry(profile, member, f.hit_nodes[*j]), profile, member);
  // The search aims at the street node the frontier's walk ended at: from there the walk counts
  // to the member's anchor, not to the member's own point, which may lie further off (a member
  // with several anchors) and would make the distance estimate overshoot. The same-edge walk
  // still ends at the member's point: at the node's coordinate it would be the zero walk
  // whenever the endpoint lies exactly on that node. An endpoint exactly on the member's own
  // point gets no same-edge walk at all: that walk is zero metres, while the walk the frontier
  // found runs through a street node to the member's anchor.
  const double member_lon = profile.member_lons[member], member_lat = profile.member_lats[member];
  double aim_lon = member_lon, aim_lat = member_lat;
  if (const std::uint32_t node = f.hit_nodes[*j]; node < parts.snapshot.node_count()) {
    auto lons = street::float64_array_view(parts.snapshot, "nodeLons");
    if (!lons.ok()) return std::move(lons).error();
    auto lats = street::float64_array_view(parts.snapshot, "nodeLats");
    if (!lats.ok()) return std::move(lats).error();
    if (node < lons->size() && node < lats->size()) {
      aim_lon = (*lons)[node];
      aim_lat = (*lats)[node];
    }
  }
  const bool origin = f.role == 0;
  const auto ends_at = [&](double lon, double lat) {
    return origin ? street::PathEnds{f.longitude, f.latitude, lon, lat}
                  : street::PathEnds{lon, lat, f.longitude, f.latitude};
  };
  const street::PathEnds ends = ends_at(member_lon, member_lat), aim = ends_at(aim_lon, aim_lat);
  const bool at_member = f.longitude == member_lon && f.latitude == member_lat;
  auto found = route_contracted_street_path(parts.snapshot, parts.forward, parts.backward,
                                            origin ? frontier_side : member_side, origin ? member_side : frontier_side,
                                            f.maximum_walk_m + 1.0, ends, true, &aim, !at_member);
  if (!found.ok()) return std::move(found).error();
  if (!*found) return CallError::generic("Ondu CCH street path witness could not be reconstructed.");
  return std::move(**found);
}

// The anchor of `member` with a street snap at exactly `point`, the nearest such snap winning.
std::optional<std::uint32_t> anchor_at_path_end(const AccessProfile& profile, std::uint32_t member,
                                                std::span<const double> lons, std::span<const double> lats,
                                                double lon, double lat) {
  std::optional<std::uint32_t> best;
  double best_distance = 0;
  for (const std::uint32_t anchor : member_anchors(profile, member)) {
    if (anchor >= profile.anchor_snaps.size()) continue;
    std::optional<double> nearest;
    for (const AnchorSnap& snap : profile.anchor_snaps[anchor]) {
      if (snap.node >= lons.size() || lons[snap.node] != lon || lats[snap.node] != lat) continue;
      if (!nearest || street::total_order_less(snap.distance_m, *nearest)) nearest = snap.distance_m;
    }
    if (nearest && (!best || street::total_order_less(*nearest, best_distance))) {
      best = anchor;
      best_distance = *nearest;
    }
  }
  return best;
}

// Coordinates of a node walk, joined to the frontier's point and to the member's anchor.
Result<std::vector<double>> node_walk_geometry(const PathSearchParts& parts, const EndpointFrontier& f,
                                               std::uint32_t member, std::vector<std::uint32_t> nodes,
                                               std::uint32_t maximum_points) {
  const street::StreetSnapshot& snapshot = parts.snapshot;
  const bool origin = f.role == 0;
  if (f.attachment) nodes = extend_path_with_predecessors(*f.attachment, std::move(nodes), !origin);
  auto coordinates = path_node_coordinates(snapshot, parts.terminal_graph, nodes, maximum_points);
  if (!coordinates.ok()) return std::move(coordinates).error();
  std::vector<double>& c = *coordinates;
  if (auto r = street::same_edge_role_path(snapshot, c, f.seeds, f.longitude, f.latitude, !origin, false); !r.ok()) {
    return std::move(r).error();
  }
  const AccessProfile* profile = parts.profile;
  if (c.empty() || !profile || member >= profile->member_lons.size()) return std::move(c);

  auto lons = street::float64_array_view(snapshot, "nodeLons");
  if (!lons.ok()) return std::move(lons).error();
  auto lats = street::float64_array_view(snapshot, "nodeLats");
  if (!lats.ok()) return std::move(lats).error();
  const std::size_t at = origin ? c.size() - 2 : 0;
  const auto anchor = anchor_at_path_end(*profile, member, *lons, *lats, c[at], c[at + 1]);
  if (!anchor) return std::move(c);
  Seeds snaps;
  for (const AnchorSnap& s : profile->anchor_snaps[*anchor]) snaps.push_back({s.distance_m, s.node});
  if (auto r = street::same_edge_role_path(snapshot, c, snaps, profile->anchor_lons[*anchor],
                                           profile->anchor_lats[*anchor], origin, true);
      !r.ok()) {
    return std::move(r).error();
  }
  return std::move(c);
}

}  // namespace

Result<std::vector<double>> materialize_member_path(const PathSearchParts& parts, const EndpointFrontier& f,
                                                    std::uint32_t member, std::uint32_t maximum_points) {
  // A member with an anchor exactly at the frontier's point is reached there, 0 m away, as
  // endpoint access counts it, whatever walk (if any) the search found to it: its walk is the
  // zero walk at that point.
  if (parts.profile) {
    const AccessRole role = f.role == 0 ? AccessRole::Origin : AccessRole::Destination;
    const auto coincident = coincident_anchor_members(*parts.profile, role, f.longitude, f.latitude);
    if (std::binary_search(coincident.begin(), coincident.end(), member)) {
      return std::vector<double>{f.longitude, f.latitude, f.longitude, f.latitude};
    }
  }
  std::optional<std::size_t> j;
  if (const auto it = std::find(f.hit_members.begin(), f.hit_members.end(), member); it != f.hit_members.end()) {
    const auto position = static_cast<std::size_t>(it - f.hit_members.begin());
    if (position < f.hit_nodes.size()) j = position;
  }
  if (j && f.hit_nodes[*j] == kNone && parts.profile) {
    auto same = same_edge_member_path(parts.snapshot, *parts.profile, f, member);
    if (!same.ok()) return std::move(same).error();
    if (*same && (*same)->has_coordinates()) return std::move((*same)->coordinates);
  }

  std::vector<std::uint32_t> nodes;
  if (f.cch_accelerated) {
    auto walk = search_member_walk(parts, f, member, j);
    if (!walk.ok()) return std::move(walk).error();
    if (walk->has_coordinates()) return std::move(walk->coordinates);
    nodes = std::move(walk->nodes);
  } else {
    if (!j) return CallError::generic(kUnavailable);
    auto replayed = replay_forest(parts.snapshot, f, f.hit_nodes[*j]);
    if (!replayed.ok()) return std::move(replayed).error();
    nodes = std::move(replayed).value();
  }
  return node_walk_geometry(parts, f, member, std::move(nodes), maximum_points);
}

}  // namespace kesu::street_search
