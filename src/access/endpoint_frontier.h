// The endpoint frontier built by the local street search, through the role's cache: snap the
// coordinate, attach it (through terminal access when an overlay is installed, and onto the
// profile's public components), pick the role's access-grid members within the walk, search,
// add the members along the endpoint's own street edge, and share the result.
#pragma once

#include <cstdint>

#include "access/access_profile.h"
#include "access/endpoint_cache.h"
#include "access/terminal_access.h"
#include "common/call_error.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/local_search.h"

namespace kesu::access {

struct EndpointSearchRequest {
  double longitude = 0;
  double latitude = 0;
  double maximum_walk_m = 0;
  AccessRole role = AccessRole::Origin;
  bool disable_cache = false;
};

// A cache hit, or a new frontier (cached unless the request disables the cache). Errors of the
// snap, the attachment, the search and the same-edge step are returned and nothing is cached.
Result<EndpointFrontierResult> frontier_from_local_search(const street::StreetSnapshot& snapshot,
                                                          const TerminalAccessGraph* terminal_graph,
                                                          street_search::LocalSearchWorkspace& workspace,
                                                          street::SnapScratch& snap_scratch,
                                                          const AccessProfile& profile, EndpointCache& cache,
                                                          std::uint64_t budget, const EndpointSearchRequest& request);

}  // namespace kesu::access
