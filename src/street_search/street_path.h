// Street paths as the street searches return them, and as the path queries hand them to the
// host. A candidate is one walk between two seed lists (street nodes walked, or explicit
// geometry for the walk along one street edge) with its distance and work counters; "no path"
// is the absence of a candidate, never an error. A result is a candidate turned into
// geometry: flat longitude, latitude pairs, thinned to a point budget.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kesu::street_search {

struct StreetPathCandidate {
  std::vector<std::uint32_t> nodes;  // walking order, origin end first
  // Explicit geometry (lon, lat, lon, lat, ...): only the walk along one street edge carries
  // it, and its node list is then empty.
  std::vector<double> coordinates;
  double distance_m = 0;  // both snap distances included
  double origin_snap_distance_m = 0;
  double destination_snap_distance_m = 0;
  // Work counters, saturating.
  std::uint32_t settled_nodes = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint32_t chain_skipped_nodes = 0;
  std::uint32_t contracted_arc_relaxations = 0;
  bool cch_accelerated = false;

  bool has_coordinates() const { return !coordinates.empty(); }
};

struct StreetPathResult {
  bool found = false;
  double distance_m = 0;
  double origin_snap_distance_m = 0;
  double destination_snap_distance_m = 0;
  std::vector<double> coordinates;  // lon, lat, lon, lat, ...
  double query_ns = 0;
  std::uint32_t settled_nodes = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint32_t chain_skipped_nodes = 0;
  std::uint32_t contracted_arc_relaxations = 0;
  bool cch_accelerated = false;
};

// b when it is strictly shorter than a (or a is absent), else a.
inline std::optional<StreetPathCandidate> cheaper_path_result(std::optional<StreetPathCandidate> a,
                                                              std::optional<StreetPathCandidate> b) {
  if (!b) return a;
  if (!a) return b;
  return b->distance_m < a->distance_m ? std::move(b) : std::move(a);
}

}  // namespace kesu::street_search
