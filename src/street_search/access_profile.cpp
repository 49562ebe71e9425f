/*
 * Read-only lookups over an access profile's flat tables: a spatial grid of anchors, street-target
 * entries by node, and the anchor-to-member and member-to-anchor CSR relations. The grid and
 * target lookups binary-search access_grid_keys and street_target_nodes, so both must be
 * ascending, and the matching position is the row of the matching CSR offsets. The radius query
 * walks grid cells and keeps role-eligible members that have at least one snapped anchor. Ranked
 * results come back as ascending, duplicate-free member ids. The file also sizes the profile's
 * heap and orders member pairs.
 */
#include "street_search/access_profile.h"

#include <algorithm>
#include <cmath>

#include "street/geometry.h"

namespace kesu::street_search {

// The division result is floored rather than truncated, so a point just west or south of zero
// lands in cell -1, not 0.
std::int32_t access_grid_index(double degrees) { return street::floor_to_i32(degrees / kAccessGridDegrees); }

// Uses the same packing as the terminal grid. As unsigned keys, negative rows sort after every
// non-negative row, and access_grid_keys must be sorted in this unsigned order for lower_bound to
// find them.
std::uint64_t access_grid_key(std::int32_t row, std::int32_t column) {
  return std::uint64_t{static_cast<std::uint32_t>(row)} << 32 | static_cast<std::uint32_t>(column);
}

namespace {

// The slice of `values` that row `k` of a CSR offsets array delimits.
template <class T>
std::span<const T> csr_row(const std::vector<std::uint32_t>& offsets, const std::vector<T>& values, std::size_t k) {
  // Requires k + 1 < offsets.size() and offsets[k + 1] <= values.size(), with offsets never
  // decreasing.
  const std::uint32_t begin = offsets[k], end = offsets[k + 1];
  return std::span(values).subspan(begin, end - begin);
}

}  // namespace

// An unoccupied cell yields an empty span. An occupied cell at position k of the sorted keys
// yields anchors from offsets k .. k + 1.
std::span<const std::uint32_t> access_grid_cell(const AccessProfile& profile, std::int32_t row, std::int32_t column) {
  const auto& keys = profile.access_grid_keys;
  const std::uint64_t key = access_grid_key(row, column);
  const auto found = std::lower_bound(keys.begin(), keys.end(), key);
  if (found == keys.end() || *found != key) return {};
  return csr_row(profile.access_grid_offsets, profile.access_grid_anchors, static_cast<std::size_t>(found - keys.begin()));
}

// A node with no entries yields an empty span.
std::span<const StreetTargetEntry> street_target_entries(const AccessProfile& profile, std::uint32_t node) {
  const auto& keys = profile.street_target_nodes;
  const auto found = std::lower_bound(keys.begin(), keys.end(), node);
  if (found == keys.end() || *found != node) return {};
  return csr_row(profile.street_target_offsets, profile.street_target_entries,
                 static_cast<std::size_t>(found - keys.begin()));
}

std::span<const std::uint32_t> member_anchors(const AccessProfile& profile, std::uint32_t member) {
  // Widening before adding 1 keeps member 0xFFFFFFFF from wrapping. A member beyond the table gets
  // no anchors instead of an out-of-range read.
  if (std::size_t{member} + 1 >= profile.member_anchor_offsets.size()) return {};
  return csr_row(profile.member_anchor_offsets, profile.member_anchor_indices, member);
}

// False for a member with no anchors, or when every anchor has an empty snap list.
bool member_has_snapped_anchor(const AccessProfile& profile, std::uint32_t member) {
  const auto anchors = member_anchors(profile, member);
  return std::any_of(anchors.begin(), anchors.end(),
                     [&](std::uint32_t a) { return !profile.anchor_snaps[a].empty(); });
}

// Gathers the snaps of all the member's anchors. Sorting by node and then distance puts each
// node's least distance first, so unique keeps it. If node 7 is snapped at 30 m from one anchor
// and at 12 m from another, a single 12 m seed remains before the final snap-order sort.
std::vector<street::SnapCandidate> member_seed_nodes(const AccessProfile& profile, std::uint32_t member) {
  std::vector<street::SnapCandidate> seeds;
  for (const std::uint32_t anchor : member_anchors(profile, member)) {
    for (const AnchorSnap& snap : profile.anchor_snaps[anchor]) seeds.push_back({snap.distance_m, snap.node});
  }
  if (seeds.size() < 2) return seeds;
  // One seed per node, its least distance; then in snap order.
  std::sort(seeds.begin(), seeds.end(), [](const street::SnapCandidate& a, const street::SnapCandidate& b) {
    return a.node != b.node ? a.node < b.node : street::total_order_less(a.distance, b.distance);
  });
  seeds.erase(std::unique(seeds.begin(), seeds.end(),
                          [](const street::SnapCandidate& a, const street::SnapCandidate& b) { return a.node == b.node; }),
              seeds.end());
  std::sort(seeds.begin(), seeds.end(), street::snap_order_less);
  return seeds;
}

std::vector<std::uint32_t> query_access_grid_radius(const AccessProfile& profile, AccessRole role, double lon,
                                                    double lat, double radius_m, std::uint64_t* looked_at) {
  // Converts the radius into half-widths in degrees. The longitude divisor is floored at 1 km per
  // degree, so near a pole the window stays finite.
  const double radius_km = radius_m / 1000;
  const double lat_half = radius_km / street::kKmPerDegreeLatitude;
  const double lon_half =
      radius_km / std::fmax(std::abs(std::cos(lat * street::kRadiansPerDegree)) * street::kKmPerDegreeLongitude, 1.0);
  const std::int32_t row_min = access_grid_index(lat - lat_half), row_max = access_grid_index(lat + lat_half);
  const std::int32_t column_min = access_grid_index(lon - lon_half), column_max = access_grid_index(lon + lon_half);
  std::vector<std::uint32_t> members;
  // An inverted window, such as one from a negative radius, returns no members and leaves
  // *looked_at untouched.
  if (row_max < row_min || column_max < column_min) return members;

  const double cos_lat = std::cos(lat * street::kRadiansPerDegree);
  const std::vector<std::uint8_t>& eligible = role_eligibility(profile, role);
  // Counts work done: one per cell, one per anchor scanned and one per member entry listed. The
  // total is added to *looked_at only at the end.
  std::uint64_t looked = 0;
  auto visit_cell = [&](std::span<const std::uint32_t> anchors) {
    looked += 1 + anchors.size();
    for (const std::uint32_t a : anchors) {
      const double d = street::haversine_m(lat, lon, cos_lat, profile.anchor_lats[a], profile.anchor_lons[a]);
      if (d > radius_m) continue;  // a NaN distance is kept
      const auto listed = csr_row(profile.anchor_member_offsets, profile.anchor_member_indices, a);
      looked += listed.size();
      for (const std::uint32_t m : listed) {
        // A member listed under several anchors in range is pushed each time; the sort and unique
        // below remove the repeats.
        if (eligible[m] != 0 && member_has_snapped_anchor(profile, m)) members.push_back(m);
      }
    }
  };
  const std::uint64_t occupied = profile.access_grid_keys.size();
  // The spans are computed in 64 bits so that row_max - row_min cannot overflow 32 bits. Checking
  // rows and columns against occupied first keeps rows * columns from overflowing.
  const auto rows = static_cast<std::uint64_t>(std::int64_t{row_max} - row_min) + 1;
  const auto columns = static_cast<std::uint64_t>(std::int64_t{column_max} - column_min) + 1;
  if (rows <= occupied && columns <= occupied && rows * columns <= occupied) {
    // Each loop ends on equality with its maximum instead of a <= test, so a window ending at
    // INT32_MAX still terminates.
    for (std::int32_t row = row_min;; ++row) {
      for (std::int32_t column = column_min;; ++column) {
        visit_cell(access_grid_cell(profile, row, column));
        if (column == column_max) break;
      }
      if (row == row_max) break;
    }
  } else {
    // A window larger than the occupied cells (a very long walk): the occupied cells inside it,
    // so the cost never grows with the radius beyond the profile's size.
    looked += profile.access_grid_keys.size();
    for (std::size_t k = 0; k < profile.access_grid_keys.size(); ++k) {
      const std::uint64_t key = profile.access_grid_keys[k];
      // Reverses access_grid_key: the high and low 32 bits are reinterpreted as signed row and
      // column.
      const auto row = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
      const auto column = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
      if (row < row_min || row > row_max || column < column_min || column > column_max) continue;
      visit_cell(csr_row(profile.access_grid_offsets, profile.access_grid_anchors, k));
    }
  }
  // Leaves ascending member ids, each once.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  if (looked_at != nullptr) *looked_at += looked;
  return members;
}

// Looks only in the one cell holding the point, and matches anchor coordinates by exact equality.
// Unlike the radius query, it does not require a member to have a snapped anchor.
std::vector<std::uint32_t> coincident_anchor_members(const AccessProfile& profile, AccessRole role, double lon,
                                                     double lat) {
  std::vector<std::uint32_t> members;
  const std::vector<std::uint8_t>& eligible = role_eligibility(profile, role);
  for (const std::uint32_t a : access_grid_cell(profile, access_grid_index(lat), access_grid_index(lon))) {
    if (profile.anchor_lons[a] != lon || profile.anchor_lats[a] != lat) continue;
    for (const std::uint32_t m : csr_row(profile.anchor_member_offsets, profile.anchor_member_indices, a)) {
      if (eligible[m] != 0) members.push_back(m);
    }
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

// Copies the anchor's snaps in their stored order, without deduplication.
std::vector<street::SnapCandidate> anchor_candidates(const AccessProfile& profile, std::uint32_t anchor) {
  std::vector<street::SnapCandidate> candidates;
  candidates.reserve(profile.anchor_snaps[anchor].size());
  for (const AnchorSnap& snap : profile.anchor_snaps[anchor]) candidates.push_back({snap.distance_m, snap.node});
  return candidates;
}

// Adds each snap list separately, then every flat table.
std::uint64_t access_profile_bytes(const AccessProfile& p) {
  std::uint64_t bytes = 0;
  for (const auto& snaps : p.anchor_snaps) bytes += list_bytes(snaps);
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
  // The component set: a 4-byte key and a byte of bookkeeping per slot.
  return bytes + static_cast<std::uint64_t>(p.public_components.ids().capacity()) * (sizeof(std::int32_t) + 1);
}

// Returns the component of each street-target node. A node beyond the component table is skipped,
// and a failing view's error is passed on.
Result<street::ComponentSet> public_component_set(const AccessProfile& profile,
                                                  const street::StreetSnapshot& snapshot) {
  auto components = street::component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  std::vector<std::int32_t> ids;
  ids.reserve(profile.street_target_nodes.size());
  for (const std::uint32_t node : profile.street_target_nodes) {
    if (node < components->size()) ids.push_back((*components)[node]);
  }
  return street::ComponentSet(std::move(ids));
}

// Orders pairs by from, then to, then distance in total order. Insertion sort handles up to 20
// pairs and stable_sort handles more; both are stable, so fully equal pairs keep their input
// order.
void sort_member_pairs(std::vector<MemberPair>& pairs) {
  auto less = [](const MemberPair& a, const MemberPair& b) {
    if (a.from != b.from) return a.from < b.from;
    if (a.to != b.to) return a.to < b.to;
    return street::total_order_less(a.distance_m, b.distance_m);
  };
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      const MemberPair item = pairs[i];
      std::size_t j = i;
      for (; j > 0 && less(item, pairs[j - 1]); --j) pairs[j] = pairs[j - 1];
      pairs[j] = item;
    }
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), less);
  }
}

}  // namespace kesu::street_search
