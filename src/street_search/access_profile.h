// The routing access profile a CoordinateKernel may have installed: anchors snapped to the
// street graph, the members they serve, stops, linked-access transfers, the access grid and
// the street target nodes, with the public street components (those holding a street target)
// derived after install. Plain columns and their lookups, kept beside the street searches that
// walk to its members; building, installing and persisting a profile is endpoint access's
// (access/). The profile is immutable once installed and shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "common/memory_estimate.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"

namespace kesu::street_search {

// One street snap candidate of an anchor.
struct AnchorSnap {
  std::uint32_t node = 0;
  double distance_m = 0;
};

// One walking transfer between stops.
struct LinkedAccessEdge {
  std::uint32_t from_stop = 0;
  std::uint32_t to_stop = 0;
  std::uint32_t station = 0;
  std::uint32_t min_duration_seconds = 0;
  double path_distance_m = 0;
  bool osm_certified = false;
};

// A member served at a street target node, with its anchor's snap distance.
struct StreetTargetEntry {
  std::uint32_t member = 0;
  double distance_m = 0;
};

struct AccessProfile {
  std::string profile_key;
  std::vector<double> anchor_lons;
  std::vector<double> anchor_lats;
  std::vector<std::uint32_t> anchor_member_offsets;
  std::vector<std::uint32_t> anchor_member_indices;
  std::vector<std::vector<AnchorSnap>> anchor_snaps;
  std::vector<std::uint32_t> member_anchor_offsets;
  std::vector<std::uint32_t> member_anchor_indices;
  std::vector<double> member_lons;
  std::vector<double> member_lats;
  std::vector<std::uint8_t> member_origin_eligible;       // 0 or 1
  std::vector<std::uint8_t> member_destination_eligible;  // 0 or 1
  std::vector<std::uint32_t> member_stop_keys;
  std::vector<std::uint32_t> member_station_keys;  // 0xFFFFFFFF: no station
  std::vector<double> stop_lons;
  std::vector<double> stop_lats;
  std::vector<std::uint32_t> origin_station_member_offsets;
  std::vector<std::uint32_t> origin_station_members;
  std::vector<std::uint32_t> destination_station_member_offsets;
  std::vector<std::uint32_t> destination_station_members;
  std::vector<std::uint32_t> linked_access_offsets;
  std::vector<LinkedAccessEdge> linked_access_edges;
  std::vector<std::uint32_t> reverse_linked_access_offsets;
  std::vector<LinkedAccessEdge> reverse_linked_access_edges;
  double walking_speed_kph = 4.8;
  double access_padding_factor = 1.0;
  double access_overhead_seconds = 0;
  std::vector<std::uint64_t> access_grid_keys;
  std::vector<std::uint32_t> access_grid_offsets;
  std::vector<std::uint32_t> access_grid_anchors;
  std::vector<std::uint32_t> street_target_nodes;  // strictly ascending
  std::vector<std::uint32_t> street_target_offsets;
  std::vector<StreetTargetEntry> street_target_entries;
  // Derived after install or load, never stored: componentByNode of the street target nodes.
  street::ComponentSet public_components;
};

inline constexpr const char* kProfileNotConfigured = "Ondu routing access profile is not configured.";
inline constexpr std::uint32_t kNoKey = 0xFFFFFFFF;  // no station (or no stop) in a key column
inline constexpr double kAccessGridDegrees = 0.002;

enum class AccessRole : std::uint8_t { Origin = 0, Destination = 1 };

// ---- the access grid -----------------------------------------------------------------

// The cell of a point: floor(degrees / 0.002) saturated to 32 bits (NaN gives 0).
std::int32_t access_grid_index(double degrees);
// (row as 32 unsigned bits) x 2^32 + (column as 32 unsigned bits): keys of negative rows or
// columns sort after the others, here as everywhere the keys are compared.
std::uint64_t access_grid_key(std::int32_t row, std::int32_t column);

// ---- lookups on an installed profile (none allocates except the two list builders) ---

// The anchors of one grid cell; none for an empty cell.
std::span<const std::uint32_t> access_grid_cell(const AccessProfile& profile, std::int32_t row, std::int32_t column);

// The street target entries of `node` (the members it serves and their snap distances); none
// when the node is no street target.
std::span<const StreetTargetEntry> street_target_entries(const AccessProfile& profile, std::uint32_t node);

// The anchors of `member`; none for a member outside the profile.
std::span<const std::uint32_t> member_anchors(const AccessProfile& profile, std::uint32_t member);

// True when one of the member's anchors snapped to the street.
bool member_has_snapped_anchor(const AccessProfile& profile, std::uint32_t member);

// The member's street seeds: its anchors' snaps, one per node with its least distance, in
// snap order (distance by the IEEE total order, then node).
std::vector<street::SnapCandidate> member_seed_nodes(const AccessProfile& profile, std::uint32_t member);

// The members eligible for `role` with a snapped anchor that have an anchor within
// `radius_m` (great circle) of (lon, lat): ascending, distinct. Adds to `looked_at`, when given,
// the grid entries it looked at: the cells, their anchors (within the radius or not) and the
// members listed for those within it.
std::vector<std::uint32_t> query_access_grid_radius(const AccessProfile& profile, AccessRole role, double lon,
                                                    double lat, double radius_m, std::uint64_t* looked_at = nullptr);

// The members eligible for `role` of the anchors standing exactly at (lon, lat) (both
// coordinates equal), found in that point's grid cell: ascending, distinct. Endpoint access
// reaches them at the point itself, 0 m away, whether the streets reach them or not.
std::vector<std::uint32_t> coincident_anchor_members(const AccessProfile& profile, AccessRole role, double lon,
                                                     double lat);

// An anchor's street snaps as snap candidates.
std::vector<street::SnapCandidate> anchor_candidates(const AccessProfile& profile, std::uint32_t anchor);

// The role's eligibility flags.
inline const std::vector<std::uint8_t>& role_eligibility(const AccessProfile& profile, AccessRole role) {
  return role == AccessRole::Origin ? profile.member_origin_eligible : profile.member_destination_eligible;
}

// Heap bytes of the profile by capacities.
std::uint64_t access_profile_bytes(const AccessProfile& profile);

// The street components holding the profile's street target nodes. Fails with the
// componentByNode view's error.
Result<street::ComponentSet> public_component_set(const AccessProfile& profile, const street::StreetSnapshot& snapshot);

// A stable sort of (from, to, distance) records by from, then to, then distance in the IEEE
// total order.
struct MemberPair {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  double distance_m = 0;
};
void sort_member_pairs(std::vector<MemberPair>& pairs);

}  // namespace kesu::street_search
