// The per-role workspace of the endpoint access reduction, which turns an endpoint frontier
// into stops with access times: four levels (members, stations, links, candidates), each an
// array of generation stamps, one slot per key and a touched list. A new kernel's workspaces
// are empty; the reduction sizes them to the installed profile.
#pragma once

#include <cstdint>
#include <vector>

#include "common/memory_estimate.h"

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

}  // namespace kesu::access
