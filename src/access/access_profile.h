// The routing access profile a CoordinateKernel may have installed: anchors snapped to the
// street graph, the members they serve, stops, linked-access transfers, the access grid and
// the street target nodes, with the public street components (those holding a street target)
// derived after install. Plain columns; the profile is immutable once installed and shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/memory_estimate.h"
#include "street/snapping.h"

namespace kesu::access {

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

// The street target entries of `node` (the members it serves and their snap distances); none
// when the node is no street target.
std::span<const StreetTargetEntry> street_target_entries(const AccessProfile& profile, std::uint32_t node);

// The anchors of `member`; none for a member outside the profile.
std::span<const std::uint32_t> member_anchors(const AccessProfile& profile, std::uint32_t member);

// An anchor's street snaps as snap candidates.
std::vector<street::SnapCandidate> anchor_candidates(const AccessProfile& profile, std::uint32_t anchor);

// Heap bytes of the profile by capacities.
std::uint64_t access_profile_bytes(const AccessProfile& profile);

}  // namespace kesu::access
