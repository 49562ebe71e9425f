// Street paths as the street searches return them: the street nodes walked, the geometry as
// flat longitude, latitude pairs, the walking distance and the snap distances at both ends.
#pragma once

#include <cstdint>
#include <vector>

namespace kesu::street_search {

// One walking path; "no path" is the absence of a StreetPath, never an error.
struct StreetPath {
  std::vector<std::uint32_t> nodes;
  std::vector<double> coordinates;  // lon, lat, lon, lat, ...
  double distance_m = 0;
  double origin_snap_distance_m = 0;
  double destination_snap_distance_m = 0;
  std::uint64_t settled_nodes = 0;
  std::uint64_t relaxed_edges = 0;
  bool accelerated = false;
};

// The assembled result of a street path query (its remaining fields come with the street
// path queries).
struct StreetPathResult {
  bool found = false;
  std::vector<double> coordinates;  // lon, lat, lon, lat, ...
};

}  // namespace kesu::street_search
