// The endpoint access reduction: an endpoint frontier (members walked to, with metres) becomes
// the endpoint's access to transit stops, one candidate per stop, with access seconds, the
// member reached and the member walked to, and for linked transfers the transfer used. Members
// are expanded to their stations' members and along the profile's linked access, and each
// member, station and stop keeps its best way by fixed tie-breaks. The per-role workspace
// keeps four levels (members, stations, links, candidates), each an array of generation
// stamps, one slot per key and a touched list, so a reduction costs what it reaches, not the
// profile's size. A new kernel's workspaces are empty; the reduction sizes them to the profile.
#pragma once

#include <cstdint>
#include <vector>

#include "common/memory_estimate.h"
#include "street_search/access_profile.h"
#include "street_search/endpoint_frontier.h"

namespace kesu::access {

// The best way found to one access member or station.
struct AccessLabel {
  double distance_m = 0;
  std::uint32_t member = 0;
  std::uint32_t access_seconds = 0;
  bool coincident = false;
};

// The best linked-access transfer found to one station.
struct AccessLink {
  double distance_m = 0;
  double path_distance_m = 0;
  std::uint32_t from_stop = 0;
  std::uint32_t to_stop = 0;
  std::uint32_t station = 0;
  std::uint32_t min_duration_seconds = 0;
  bool osm_certified = false;
  std::uint32_t member = 0;
  std::uint32_t access_seconds = 0;
};

// The best way found to one stop.
struct AccessCandidate {
  double distance_m = 0;
  double link_path_distance_m = -1;
  std::uint32_t stop = 0;
  std::uint32_t member = 0;
  std::uint32_t path_member = 0;
  std::uint32_t access_seconds = 0;
  std::uint32_t kind = 0;  // 0 walked, 1 linked, 2 coincident
  std::uint32_t link_from_stop = 0xFFFFFFFF;
  std::uint32_t link_to_stop = 0xFFFFFFFF;
  std::uint32_t link_duration_seconds = 0;
  bool link_street_verified = false;
};

struct AccessReductionWorkspace {
  std::vector<std::uint32_t> member_stamps;
  std::vector<AccessLabel> member_labels;
  std::vector<std::uint32_t> touched_members;
  std::vector<std::uint32_t> station_stamps;
  std::vector<AccessLabel> station_labels;
  std::vector<std::uint32_t> touched_stations;
  std::vector<std::uint32_t> link_stamps;
  std::vector<AccessLink> links;
  std::vector<std::uint32_t> touched_links;
  std::vector<std::uint32_t> candidate_stamps;
  std::vector<AccessCandidate> candidates;
  std::vector<std::uint32_t> touched_candidates;
  std::uint32_t generation = 0;
};

inline std::uint64_t reduction_workspace_bytes(const AccessReductionWorkspace& w) {
  return list_bytes(w.member_stamps) + list_bytes(w.member_labels) + list_bytes(w.touched_members) +
         list_bytes(w.station_stamps) + list_bytes(w.station_labels) + list_bytes(w.touched_stations) +
         list_bytes(w.link_stamps) + list_bytes(w.links) + list_bytes(w.touched_links) +
         list_bytes(w.candidate_stamps) + list_bytes(w.candidates) + list_bytes(w.touched_candidates);
}

// Walking speed, padding factor and fixed overhead of one query.
struct AccessTiming {
  double walking_speed_kph = 4.8;
  double access_padding_factor = 1.0;
  double access_overhead_seconds = 0;
};

// Whole seconds for walking `distance_m`: overhead + padding x hours x 3600, rounded up and
// clamped to 0 .. 4294967295 (NaN gives 0).
std::uint32_t access_seconds(double distance_m, const AccessTiming& timing);

enum class AccessCandidateKind : std::uint32_t { Walked = 0, Linked = 1, Coincident = 2 };

// One endpoint's access: ten columns, one entry per reached stop, ordered by distance (IEEE
// total order), then stop, then walked member.
struct EndpointAccess {
  std::vector<std::uint32_t> member_indices;
  std::vector<std::uint32_t> path_member_indices;
  std::vector<double> distances_m;
  std::vector<std::uint32_t> access_seconds;
  std::vector<std::uint32_t> candidate_kinds;
  std::vector<std::uint32_t> link_from_stop_keys;
  std::vector<std::uint32_t> link_to_stop_keys;
  std::vector<std::uint32_t> link_durations;
  std::vector<double> link_path_distances_m;
  std::vector<std::uint32_t> link_street_verified;
  double access_reduction_ns = 0;
  std::uint32_t linked_stations = 0;
};

struct EndpointQuery {
  double longitude = 0;
  double latitude = 0;
  double maximum_walk_m = 0;
  street_search::AccessRole role = street_search::AccessRole::Origin;
};

// Cannot fail: every index it follows is valid for a frontier built from `profile`.
EndpointAccess reduce_endpoint_access(const street_search::AccessProfile& profile, const AccessTiming& timing,
                                      const street_search::EndpointFrontier& frontier,
                                      AccessReductionWorkspace& workspace, const EndpointQuery& query);

}  // namespace kesu::access
