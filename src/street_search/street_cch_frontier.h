// The endpoint frontier over the street CCH, for walks of at most 5000 m: it takes the same road
// as the local street search (cache, snap, attachment, same-edge members, sharing: endpoint
// access's road, access/frontier_road.h), but the walking distances come from the hierarchy.
// With the profile's target buckets for the role, one bucket scan from the endpoint's seeds
// reaches every eligible member within the walk; without them, the snap nodes of the role's
// access-grid candidates are the targets of one elimination-tree query.
//
// The frontier it builds (what path materialization reads back):
// - `hit_distances_m` are whole street CCH units / 10000, the walk from a seed's snap distance
//   through the street graph plus the member's anchor snap distance;
// - `hit_nodes` are street target nodes: with buckets the node whose entry gave the best walk,
//   without them the snap node of the best walk;
// - `hit_source_nodes` (bucket strategy) is the seed street node that best walk starts from;
//   empty before the same-edge step in the target-node strategy, 0xFFFFFFFF after it for hits
//   that step did not add or change (and for those it did, in both strategies);
// - `forest` is empty, `settled_nodes` and `relaxed_edges` are 0, `cch_accelerated` is true.
// Hits come by (units, member) with buckets, by (distance by the IEEE total order, member)
// without.
#pragma once

#include <cstdint>
#include <span>

#include "common/call_error.h"
#include "kesu/cch/structure.h"
#include "street_search/endpoint_frontier.h"
#include "street_search/local_search.h"
#include "street_search/street_cch.h"

namespace kesu::street_search {

inline constexpr double kCchFrontierMaxWalkM = 5000;
inline constexpr const char* kBucketsBelowWalk = "Street CCH target buckets do not cover the requested walk limit.";

// What one role reads and writes of the attached index: the view, its up and down weights,
// the role's query workspace (forward for the origin, reverse for the destination), its
// scratch and its profile target buckets (null without). Two roles' pieces share nothing
// mutable, so both may search at once.
struct CchFrontierRole {
  cch::CchView view;
  std::span<const std::uint32_t> up_weights;
  std::span<const std::uint32_t> down_weights;
  StreetCchQueryWorkspace& query;
  CchFrontierScratch& scratch;
  const StreetCchTargetBuckets* buckets;
};

CchFrontierRole cch_frontier_role(StreetCch& street_cch, AccessRole role);

// The frontier of the attached endpoint's `seeds`: with the role's buckets one bucket scan,
// else one elimination-tree query to the snap nodes of `candidates` (the role's access-grid
// members within the walk). Errors: the window's and member stamping's, and kBucketsBelowWalk
// when there are seeds and the rounded walk exceeds the bound of the role's buckets.
Result<EndpointFrontier> search_street_cch_frontier(const street::StreetSnapshot& snapshot,
                                                    LocalSearchWorkspace& workspace, const AccessProfile& profile,
                                                    const CchFrontierRole& cch,
                                                    std::span<const std::uint32_t> candidates,
                                                    std::span<const street::SnapCandidate> seeds,
                                                    const EndpointSearchRequest& request);

}  // namespace kesu::street_search
