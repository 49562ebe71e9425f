// Edge attachment: a two-candidate snap read back as the foot of the point on its two-way
// street segment, the walk between two feet on one segment, and the joint between one end of a
// path's geometry and the point it serves. The same-edge walks of the street searches
// (street_search/same_edge_paths.h) are built on it. Everything works on the local plane of
// the point (110.574 km per degree of latitude, 111.32 km x cos(latitude) per degree of
// longitude); none of it keeps state.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"

namespace kesu::street {

inline constexpr double kAttachmentRadiusM = 80;

// A point attached to a two-way edge: its foot, where the foot lies along the edge (0 at
// from_node, the smaller id) and how far the point is from it.
struct EdgeAttachment {
  double lon = 0;
  double lat = 0;
  double fraction = 0;
  double distance_m = 0;
  std::uint32_t from_node = 0;
  std::uint32_t to_node = 0;
};

// The shortest edge length from `from` to `to` (IEEE total order, first on a tie); none when no
// edge leads there.
Result<std::optional<double>> direct_edge_length(const StreetSnapshot& snapshot, std::uint32_t from, std::uint32_t to);

// The attachment of (lon, lat) to the edge between exactly two candidates: the foot within the
// segment and 80 m, an edge each way, and candidate costs that are this very projection (within
// 1e-6 m, for either direction's length).
Result<std::optional<EdgeAttachment>> attach_to_candidate_edge(const StreetSnapshot& snapshot,
                                                               std::span<const SnapCandidate> candidates, double lon,
                                                               double lat);

// Whether the walk from p to q along their edge runs from from_node towards to_node.
inline bool walks_towards_to_node(const EdgeAttachment& p, const EdgeAttachment& q) { return p.fraction <= q.fraction; }

// The walk from p to q along their edge, whose length in that direction is `length_m`: each
// point to its foot, and the stretch between the feet.
inline double along_edge_walk(const EdgeAttachment& p, const EdgeAttachment& q, double length_m) {
  return p.distance_m + q.distance_m + std::abs(q.fraction - p.fraction) * length_m;
}

// The walk between two attachments on the same edge; none for other edges or a missing edge.
Result<std::optional<double>> matrix_same_edge_distance(const StreetSnapshot& snapshot,
                                                        const std::optional<EdgeAttachment>& p,
                                                        const std::optional<EdgeAttachment>& q);

struct PathEnds {
  double origin_lon = 0, origin_lat = 0, destination_lon = 0, destination_lat = 0;
};

// Joins one end of a path's geometry (the last point when `at_end`) to `point`: through the
// point's foot on the edge of `candidates`, and the point itself when `include_point`.
Result<void> same_edge_role_path(const StreetSnapshot& snapshot, std::vector<double>& coordinates,
                                 std::span<const SnapCandidate> candidates, double lon, double lat, bool at_end,
                                 bool include_point);

}  // namespace kesu::street
