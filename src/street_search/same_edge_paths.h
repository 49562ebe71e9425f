// Walks along one street edge, which node searches cannot see: the direct walk between two
// points beside the same two-way edge, the access members reached along an endpoint's own edge,
// and a found path's geometry joined to the two points it serves. Built on edge attachment
// (street/edge_attachment.h); none of it keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/call_error.h"
#include "street/edge_attachment.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/endpoint_frontier.h"
#include "street_search/street_path.h"

namespace kesu::street_search {

inline constexpr std::uint32_t kProjectedMemberPath = 0xFFFFFFFF;

// The direct walk between two points on the same edge within `bound_m` (or the zero walk
// between equal points); none otherwise.
Result<std::optional<StreetPathCandidate>> same_edge_path_between(const street::StreetSnapshot& snapshot,
                                                                  std::span<const street::SnapCandidate> origin,
                                                                  std::span<const street::SnapCandidate> destination,
                                                                  const street::PathEnds& ends, double bound_m);

// The shortest same-edge walk between a frontier's endpoint and one of the member's anchors.
Result<std::optional<StreetPathCandidate>> same_edge_member_path(const street::StreetSnapshot& snapshot,
                                                                 const AccessProfile& profile,
                                                                 const EndpointFrontier& frontier,
                                                                 std::uint32_t member);

// Merges the members served at the two ends of the endpoint's own edge into a frontier that is
// not shared yet, with their same-edge distances, and keeps the hit columns sorted.
Result<void> same_edge_member_candidates(const street::StreetSnapshot& snapshot, const AccessProfile& profile,
                                         EndpointFrontier& frontier);

// Both ends of a found path joined to the origin and destination points.
Result<void> same_edge_direct_path(const street::StreetSnapshot& snapshot, StreetPathResult& result,
                                   std::span<const street::SnapCandidate> origin,
                                   std::span<const street::SnapCandidate> destination, const street::PathEnds& ends);

}  // namespace kesu::street_search
