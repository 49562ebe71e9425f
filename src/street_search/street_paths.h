// The records of the walking paths a CoordinateKernel hands to the host, between two
// coordinates (routePath, routeStopTransferPath) and between two access members
// (routeAccessMemberPath), which coordinate/street_paths.h routes; and the step every path
// takes on its way out, its node list turned into coordinates thinned to a point budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street/terminal_graph.h"
#include "street_search/street_path.h"

namespace kesu::street_search {

using PathClock = std::chrono::steady_clock;

struct StreetPathInput {
  double origin_lon = 0;
  double origin_lat = 0;
  double destination_lon = 0;
  double destination_lat = 0;
  double maximum_distance_m = 0;
  std::uint32_t maximum_points = 0;
};

struct AccessMemberPathInput {
  std::uint32_t origin_member_index = 0;
  std::uint32_t destination_member_index = 0;
  double maximum_distance_m = 0;
  std::uint32_t maximum_points = 0;
};

inline constexpr const char* kPathDistanceNotPositive = "maximumDistanceM must be a positive finite number.";

// The first node, every stride-th one after it and the last, stride = ceil(n / budget):
// at most budget + 1 points. Terminal overlay ids read the overlay's coordinates.
Result<std::vector<double>> path_node_coordinates(const street::StreetSnapshot& snapshot,
                                                  const street::TerminalAccessGraph* terminal_graph,
                                                  std::span<const std::uint32_t> nodes, std::uint32_t budget);

// The host's record of a candidate (none: not found), its time counted from `start`.
Result<StreetPathResult> assemble_street_path_result(const street::StreetSnapshot& snapshot,
                                                     const street::TerminalAccessGraph* terminal_graph,
                                                     const std::optional<StreetPathCandidate>& candidate,
                                                     std::uint32_t maximum_points, PathClock::time_point start);

}  // namespace kesu::street_search
