/*
 * Read-side lookups on an installed AccessProfile: a binary search into the street target CSR, a
 * member's row in the member-to-anchor CSR, an anchor's snaps turned into snap candidates, and a
 * heap size estimate based on capacities.
 */
#include "access/access_profile.h"

#include <algorithm>

namespace kesu::access {

std::span<const StreetTargetEntry> street_target_entries(const AccessProfile& profile, std::uint32_t node) {
  const auto& keys = profile.street_target_nodes;
  // street_target_nodes is strictly ascending, so lower_bound finds the node's row k. With nodes
  // {5, 9} and offsets {0, 2, 3}, node 9 yields entries [2, 3) and node 7 yields none.
  const auto found = std::lower_bound(keys.begin(), keys.end(), node);
  if (found == keys.end() || *found != node) return {};
  const std::size_t k = static_cast<std::size_t>(found - keys.begin());
  const std::uint32_t begin = profile.street_target_offsets[k], end = profile.street_target_offsets[k + 1];
  return std::span(profile.street_target_entries).subspan(begin, end - begin);
}

std::span<const std::uint32_t> member_anchors(const AccessProfile& profile, std::uint32_t member) {
  // Widening to size_t keeps member + 1 from wrapping at the 32-bit maximum. The check also
  // returns none while the offsets are still empty.
  if (std::size_t{member} + 1 >= profile.member_anchor_offsets.size()) return {};
  const std::uint32_t begin = profile.member_anchor_offsets[member], end = profile.member_anchor_offsets[member + 1];
  return std::span(profile.member_anchor_indices).subspan(begin, end - begin);
}

std::vector<street::SnapCandidate> anchor_candidates(const AccessProfile& profile, std::uint32_t anchor) {
  std::vector<street::SnapCandidate> candidates;
  // The anchor index is not range-checked and must be below anchor_snaps.size().
  candidates.reserve(profile.anchor_snaps[anchor].size());
  for (const AnchorSnap& snap : profile.anchor_snaps[anchor]) candidates.push_back({snap.distance_m, snap.node});
  return candidates;
}

std::uint64_t access_profile_bytes(const AccessProfile& p) {
  std::uint64_t bytes = 0;
  // Snap lists are charged 16 bytes per reserved slot, so capacity beyond size counts too.
  for (const auto& snaps : p.anchor_snaps) bytes += 16 * static_cast<std::uint64_t>(snaps.capacity());
  bytes += list_bytes(p.member_origin_eligible) + list_bytes(p.member_destination_eligible);
  bytes += list_bytes(p.anchor_lons) + list_bytes(p.anchor_lats) + list_bytes(p.anchor_member_offsets) +
           list_bytes(p.anchor_member_indices) + list_bytes(p.member_anchor_offsets) +
           list_bytes(p.member_anchor_indices) + list_bytes(p.member_lons) + list_bytes(p.member_lats) +
           list_bytes(p.member_stop_keys) + list_bytes(p.member_station_keys) + list_bytes(p.stop_lons) +
           list_bytes(p.stop_lats) + list_bytes(p.origin_station_member_offsets) +
           list_bytes(p.origin_station_members) + list_bytes(p.destination_station_member_offsets) +
           list_bytes(p.destination_station_members) + list_bytes(p.linked_access_offsets) +
           list_bytes(p.linked_access_edges) + list_bytes(p.reverse_linked_access_offsets) +
           list_bytes(p.reverse_linked_access_edges) + list_bytes(p.access_grid_keys) +
           list_bytes(p.access_grid_offsets) + list_bytes(p.access_grid_anchors) + list_bytes(p.street_target_nodes) +
           list_bytes(p.street_target_offsets) + list_bytes(p.street_target_entries);
  // Neither the profile_key string nor the outer anchor_snaps vector is included in the total.
  return bytes + list_bytes(p.public_components.ids());
}

}  // namespace kesu::access
