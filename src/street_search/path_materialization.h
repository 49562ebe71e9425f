// The walking path behind one member of an endpoint frontier (the one a kernel retained from
// its last endpoint query for the asked role: coordinate/street_paths.h). A local-search
// frontier keeps the predecessor forest of its best walks, so the path is that very walk; a
// street CCH frontier keeps none, so the walk is searched again between the member's source
// seed and its reach node, within the frontier's limit plus 1 m. Either way the geometry runs
// in walking order, endpoint side first for an origin and member side first for a destination,
// joined to both points where it meets them. A member with an anchor exactly at the endpoint
// is reached there, 0 m away: its path is the zero walk at that point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street/terminal_graph.h"
#include "street_search/access_profile.h"
#include "street_search/endpoint_frontier.h"
#include "street_search/local_search.h"

namespace kesu::street_search {

struct MaterializePathInput {
  std::uint32_t query_token = 0;
  std::string role;
  std::uint32_t member_index = 0;
  std::uint32_t maximum_points = 0;
};

// What rebuilding a path reads and writes besides the frontier: the snapshot, the installed
// overlay and profile (either may be null) and the two path search workspaces.
struct PathSearchParts {
  const street::StreetSnapshot& snapshot;
  const street::TerminalAccessGraph* terminal_graph;
  const AccessProfile* profile;
  LocalSearchWorkspace& forward;
  LocalSearchWorkspace& backward;
};

// The path to `member` as flat (longitude, latitude) pairs, its nodes thinned to the point
// budget `maximum_points`.
Result<std::vector<double>> materialize_member_path(const PathSearchParts& parts, const EndpointFrontier& frontier,
                                                    std::uint32_t member, std::uint32_t maximum_points);

}  // namespace kesu::street_search
