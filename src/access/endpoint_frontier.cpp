/*
 * Builds one endpoint frontier. A hit in the role's cache under the request's coordinate and walk
 * bits is returned as it is. Otherwise it snaps over all components, attaches, queries the
 * access-grid members, runs the local street search and adds same-edge members. It times the snap
 * phase and the search phase separately, and inserts the shared result into the cache.
 */
#include "access/endpoint_frontier.h"

#include <chrono>

#include "street/edge_attachment.h"
#include "street/endpoint_attachment.h"

namespace kesu::access {
namespace {

double nanoseconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

Result<EndpointFrontierResult> frontier_from_local_search(const street::StreetSnapshot& snapshot,
                                                          const TerminalAccessGraph* terminal_graph,
                                                          street_search::LocalSearchWorkspace& workspace,
                                                          street::SnapScratch& snap_scratch,
                                                          const AccessProfile& profile, EndpointCache& cache,
                                                          std::uint64_t budget, const EndpointSearchRequest& r) {
  const EndpointCacheKey key = endpoint_cache_key(r.longitude, r.latitude, r.maximum_walk_m);
  if (!r.disable_cache) {
    // The key holds only the coordinate and walk, so a hit ignores which snapshot or profile built
    // the frontier; its timings are 0.
    if (auto cached = find_endpoint_frontier(cache, key)) return EndpointFrontierResult{std::move(cached), 0, 0, true};
  }
  const auto snap_start = std::chrono::steady_clock::now();
  // The null restriction gives the plain snap over every component; attach_endpoint applies the
  // profile's re-snap.
  auto snapped = street::snap_coordinate(snapshot, street::reciprocal_edge_flags(snapshot), snap_scratch, nullptr,
                                         r.longitude, r.latitude);
  if (!snapped.ok()) return std::move(snapped).error();
  // The role's numeric value serves as the direction for both the attachment and the search.
  const auto direction = static_cast<std::uint8_t>(r.role);
  auto attached = street::attach_endpoint(snapshot, terminal_graph, &profile, std::move(snapped->candidates),
                                          direction, r.longitude, r.latitude, r.maximum_walk_m);
  if (!attached.ok()) return std::move(attached).error();
  const std::vector<std::uint32_t> members =
      query_access_grid_radius(profile, r.role, r.longitude, r.latitude, r.maximum_walk_m);
  // snap_ns covers the snap, the attachment and the member query.
  const double snap_ns = nanoseconds_since(snap_start);

  const auto search_start = std::chrono::steady_clock::now();
  auto searched = street_search::search_local_street(snapshot, workspace, profile, attached->candidates, members,
                                                     r.longitude, r.latitude, r.maximum_walk_m, direction);
  if (!searched.ok()) return std::move(searched).error();
  EndpointFrontier& frontier = *searched;
  // The frontier now holds the terminal attachment, keeping it alive as long as the frontier.
  frontier.attachment = std::move(attached->attachment);
  // Members along the endpoint's own edge join before anyone can see the frontier.
  if (auto same_edge = street::same_edge_member_candidates(snapshot, profile, frontier); !same_edge.ok()) {
    return std::move(same_edge).error();
  }
  // The frontier is made const and shared only after the same-edge step, and every error returns
  // before this point, so nothing partial is cached.
  auto shared = std::make_shared<const EndpointFrontier>(std::move(frontier));
  // search_ns also counts the same-edge step and the allocation.
  const double search_ns = nanoseconds_since(search_start);
  // A disabled cache is neither read above nor written here.
  if (!r.disable_cache) insert_endpoint_frontier(cache, budget, key, shared);
  return EndpointFrontierResult{std::move(shared), snap_ns, search_ns, false};
}

}  // namespace kesu::access
