// The endpoint frontier: the shared, immutable result of one endpoint street search (the
// local street search or the street CCH frontier): the members walked to with their metres,
// the street nodes their walks reached, the seeds the walk started from, the predecessor forest
// of a local search's best walks, and the terminal attachment the endpoint came through. Also
// the request one frontier answers. Endpoint access caches frontiers and reduces them to stops.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/memory_estimate.h"
#include "street/snapping.h"
#include "street/terminal_graph.h"
#include "street_search/access_profile.h"

namespace kesu::street_search {

inline constexpr const char* kWalkNotPositive = "maximumWalkM must be a positive finite number.";

struct EndpointSearchRequest {
  double longitude = 0;
  double latitude = 0;
  double maximum_walk_m = 0;
  AccessRole role = AccessRole::Origin;
  bool disable_cache = false;
};

// One node on the best walks of a local search's hits.
struct ForestEntry {
  std::uint32_t node = 0;
  std::uint32_t predecessor = 0;  // 0xFFFFFFFF for a seed
  std::uint32_t via = 0;
};

struct EndpointFrontier {
  std::vector<std::uint32_t> hit_members;
  std::vector<double> hit_distances_m;
  std::vector<std::uint32_t> hit_nodes;         // 0xFFFFFFFF: reached along the endpoint's own edge
  std::vector<std::uint32_t> hit_source_nodes;  // empty, or one per hit
  std::vector<street::SnapCandidate> seeds;
  std::vector<ForestEntry> forest;
  std::shared_ptr<const street::TerminalAccessAttachment> attachment;
  double longitude = 0;
  double latitude = 0;
  double maximum_walk_m = 0;
  std::uint32_t settled_nodes = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint8_t role = 0;  // 0 origin, 1 destination
  bool cch_accelerated = false;
};

// A frontier's heap by capacities, its terminal attachment included.
inline std::uint64_t endpoint_frontier_bytes(const EndpointFrontier& f) {
  return list_bytes(f.hit_members) + list_bytes(f.hit_distances_m) + list_bytes(f.hit_nodes) +
         list_bytes(f.hit_source_nodes) + list_bytes(f.seeds) + list_bytes(f.forest) +
         (f.attachment ? street::terminal_attachment_bytes(*f.attachment) : 0);
}

}  // namespace kesu::street_search
