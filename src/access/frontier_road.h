// The road every endpoint frontier takes through the role's cache: a hit is returned at once;
// otherwise the coordinate is snapped and attached (through terminal access when an overlay is
// installed, and onto the profile's public components), the search picks what it looks for
// (timed with the snap) and searches, the members along the endpoint's own street edge join,
// and the frontier is shared and cached. The local street search is one such search, the
// street CCH frontier (street_search/street_cch_frontier.h) the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "access/endpoint_attachment.h"
#include "access/endpoint_cache.h"
#include "common/call_error.h"
#include "common/elapsed.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/local_search.h"
#include "street_search/same_edge_paths.h"
#include "street_search/street_cch_frontier.h"

namespace kesu::access {

// What one frontier road reads besides its search: the snapshot, the overlay, the profile and
// the role's snap scratch, cache and byte budget.
struct FrontierRoad {
  const street::StreetSnapshot& snapshot;
  const street::TerminalAccessGraph* terminal_graph;
  street::SnapScratch& snap_scratch;
  const street_search::AccessProfile& profile;
  EndpointCache& cache;
  std::uint64_t budget;
};

// Runs the road around one search: `select()` runs once the endpoint is attached and counts as
// snapping time; `search(seeds)` gives a Result<EndpointFrontier> with the hits and counters.
// Errors of the snap, the attachment, the search and the same-edge step are returned and
// nothing is cached.
template <class Select, class Search>
Result<EndpointFrontierResult> run_frontier_road(const FrontierRoad& road,
                                                 const street_search::EndpointSearchRequest& r, Select&& select,
                                                 Search&& search) {
  using Clock = std::chrono::steady_clock;
  const EndpointCacheKey key = endpoint_cache_key(r.longitude, r.latitude, r.maximum_walk_m);
  if (!r.disable_cache) {
    if (auto cached = find_endpoint_frontier(road.cache, key)) {
      return EndpointFrontierResult{std::move(cached), 0, 0, true};
    }
  }
  const auto snap_start = Clock::now();
  auto snapped = street::snap_coordinate(road.snapshot, street::reciprocal_edge_flags(road.snapshot), road.snap_scratch,
                                         nullptr, r.longitude, r.latitude);
  if (!snapped.ok()) return std::move(snapped).error();
  auto attached = attach_endpoint(road.snapshot, road.terminal_graph, &road.profile, std::move(snapped->candidates),
                                  static_cast<std::uint8_t>(r.role), r.longitude, r.latitude, r.maximum_walk_m);
  if (!attached.ok()) return std::move(attached).error();
  select();
  const double snap_ns = nanoseconds_since(snap_start);

  const auto search_start = Clock::now();
  Result<street_search::EndpointFrontier> searched =
      search(std::span<const street::SnapCandidate>(attached->candidates));
  if (!searched.ok()) return std::move(searched).error();
  street_search::EndpointFrontier& frontier = *searched;
  frontier.attachment = std::move(attached->attachment);
  // Members along the endpoint's own edge join before anyone can see the frontier.
  if (auto same_edge = street_search::same_edge_member_candidates(road.snapshot, road.profile, frontier);
      !same_edge.ok()) {
    return std::move(same_edge).error();
  }
  auto shared = std::make_shared<const street_search::EndpointFrontier>(std::move(frontier));
  const double search_ns = nanoseconds_since(search_start);
  if (!r.disable_cache) insert_endpoint_frontier(road.cache, road.budget, key, shared);
  return EndpointFrontierResult{std::move(shared), snap_ns, search_ns, false};
}

// The frontier of the local street search: the role's access-grid members within the walk,
// searched in the role's window.
Result<EndpointFrontierResult> frontier_from_local_search(const FrontierRoad& road,
                                                          street_search::LocalSearchWorkspace& workspace,
                                                          const street_search::EndpointSearchRequest& request);

// The frontier over the attached street CCH: the role's access-grid members within the walk
// are the candidates when the role has no target buckets. Errors: the road's and the search's.
Result<EndpointFrontierResult> route_endpoint_frontier_cch(const FrontierRoad& road,
                                                           street_search::LocalSearchWorkspace& workspace,
                                                           const street_search::CchFrontierRole& cch,
                                                           const street_search::EndpointSearchRequest& request);

}  // namespace kesu::access
