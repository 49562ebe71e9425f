// Edge attachment: a two-candidate snap read back as the foot of the point on its two-way
// street segment, and what node searches cannot answer without it: the walk between two points
// beside the same segment, access members reached along the endpoint's own segment, the joints
// between a found path's geometry and the points it serves, and surface seeds moved onto the
// street. Everything works on the local plane of the point (110.574 km per degree of latitude,
// 111.32 km x cos(latitude) per degree of longitude); none of it keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/endpoint_cache.h"
#include "access/terminal_access.h"
#include "common/call_error.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/street_path.h"

namespace kesu::street {

inline constexpr double kAttachmentRadiusM = 80;
inline constexpr std::uint32_t kProjectedMemberPath = 0xFFFFFFFF;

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

// The walk between two attachments on the same edge; none for other edges or a missing edge.
Result<std::optional<double>> matrix_same_edge_distance(const StreetSnapshot& snapshot,
                                                        const std::optional<EdgeAttachment>& p,
                                                        const std::optional<EdgeAttachment>& q);

struct PathEnds {
  double origin_lon = 0, origin_lat = 0, destination_lon = 0, destination_lat = 0;
};

// The direct walk between two points on the same edge within `bound_m` (or the zero walk
// between equal points); none otherwise.
Result<std::optional<street_search::StreetPathCandidate>> same_edge_path_between(const StreetSnapshot& snapshot,
                                                                        std::span<const SnapCandidate> origin,
                                                                        std::span<const SnapCandidate> destination,
                                                                        const PathEnds& ends, double bound_m);

// The shortest same-edge walk between a frontier's endpoint and one of the member's anchors.
Result<std::optional<street_search::StreetPathCandidate>> same_edge_member_path(
    const StreetSnapshot& snapshot, const street_search::AccessProfile& profile,
    const street_search::EndpointFrontier& frontier, std::uint32_t member);

// Merges the members served at the two ends of the endpoint's own edge into a frontier that is
// not shared yet, with their same-edge distances, and keeps the hit columns sorted.
Result<void> same_edge_member_candidates(const StreetSnapshot& snapshot, const street_search::AccessProfile& profile,
                                         street_search::EndpointFrontier& frontier);

// Joins one end of a path's geometry (the last point when `at_end`) to `point`: through the
// point's foot on the edge of `candidates`, and the point itself when `include_point`.
Result<void> same_edge_role_path(const StreetSnapshot& snapshot, std::vector<double>& coordinates,
                                 std::span<const SnapCandidate> candidates, double lon, double lat, bool at_end,
                                 bool include_point);

// Both ends of a found path joined to the origin and destination points.
Result<void> same_edge_direct_path(const StreetSnapshot& snapshot, street_search::StreetPathResult& result,
                                   std::span<const SnapCandidate> origin, std::span<const SnapCandidate> destination,
                                   const PathEnds& ends);

struct SurfaceSeed {
  double lon = 0;
  double lat = 0;
  double distance_m = 0;
};

// Where a street-surface seed enters the street: its own coordinate, unless the access
// profile's components moved the endpoint elsewhere (then the foot or the node it moved to).
Result<SurfaceSeed> attach_surface_seed(const StreetSnapshot& snapshot,
                                        const street::TerminalAccessGraph* terminal_graph,
                                        const street_search::AccessProfile* profile, double lon, double lat,
                                        double walk_limit_m,
                                        const access::TerminalAccessSearch& search = access::terminal_access_search());

}  // namespace kesu::street
