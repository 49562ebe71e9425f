/*
 * Two frontier builders over one FrontierRoad. Each hands run_frontier_road a step that gathers
 * access-grid members and a search step over the attached seeds. The first uses the local street
 * search; the second uses search_street_cch_frontier with a CchFrontierRole.
 */
#include "access/frontier_road.h"

#include <vector>

namespace kesu::access {

using street_search::EndpointSearchRequest;
using street_search::query_access_grid_radius;

Result<EndpointFrontierResult> frontier_from_local_search(const FrontierRoad& road,
                                                          street_search::LocalSearchWorkspace& workspace,
                                                          const EndpointSearchRequest& r) {
  // Filled by the first callback and read by the search callback, so the search only sees members
  // once the first callback has run.
  std::vector<std::uint32_t> members;
  return run_frontier_road(
      road, r,
      [&] { members = query_access_grid_radius(road.profile, r.role, r.longitude, r.latitude, r.maximum_walk_m); },
      [&](std::span<const street::SnapCandidate> seeds) {
        return street_search::search_local_street(road.snapshot, workspace, road.profile, seeds, members,
                                                  r.longitude, r.latitude, r.maximum_walk_m,
                                                  static_cast<std::uint8_t>(r.role));
      });
}

Result<EndpointFrontierResult> route_endpoint_frontier_cch(const FrontierRoad& road,
                                                           street_search::LocalSearchWorkspace& workspace,
                                                           const street_search::CchFrontierRole& cch,
                                                           const EndpointSearchRequest& r) {
  std::vector<std::uint32_t> candidates;
  return run_frontier_road(
      road, r,
      [&] {
        // When buckets are present, no radius query runs and the CCH search receives an empty
        // candidate list from here.
        if (cch.buckets == nullptr) {
          candidates = query_access_grid_radius(road.profile, r.role, r.longitude, r.latitude, r.maximum_walk_m);
        }
      },
      [&](std::span<const street::SnapCandidate> seeds) {
        return street_search::search_street_cch_frontier(road.snapshot, workspace, road.profile, cch, candidates,
                                                         seeds, r);
      });
}

}  // namespace kesu::access
