// Station paths: for every stop with an in-station connection, each stop it reaches through
// the station graph and, per target, every Pareto-optimal walk by (seconds, metres), with the
// stops passed and the source id of each step. The graph holds the host's declared edges and,
// for groups without declared connections, fallback walking arcs between platform members.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/call_error.h"
#include "common/column.h"

namespace kesu::timetable {

struct StationEdge {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  double seconds = 0;
  std::optional<double> distance;  // metres; absent: the great-circle distance
  std::uint32_t source = 0;        // opaque, passed through to the result
  bool street = false;             // true: only marks its ordered pair as declared
};

struct StationGroup {
  std::vector<std::uint32_t> members;  // order kept, repeats allowed
  bool declared = false;               // false: fallback arcs join its platform members
};

struct StationPathsInput {
  Column<double> coordinates;    // lon, lat per stop
  Column<std::uint8_t> platforms;  // its length is the stop count
  std::vector<StationEdge> edges;
  std::vector<StationGroup> groups;
  Column<std::uint32_t> forbiddenFrom;
  Column<std::uint32_t> forbiddenTo;
  std::uint32_t fallbackSource = 0;
  double walkingSpeedKph = 0;
};

// Path records grouped by source stop; `pathSources` holds one position in `sourceIds` per
// step, path after path.
struct StationPathsResult {
  std::vector<std::uint32_t> offsets;      // stops + 1 entries
  std::vector<std::uint32_t> pathOffsets;  // paths + 1 entries, into pathStops
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;
  std::vector<double> seconds;
  std::vector<double> distanceM;
  std::vector<std::uint32_t> pathStops;
  std::vector<std::uint32_t> pathSources;
  std::vector<std::uint32_t> sourceIds;  // in order of first use
};

// Great-circle kilometres between stops i and j of a flat (lon, lat) array.
double stop_distance_km(std::span<const double> coordinates, std::uint32_t i, std::uint32_t j);

// Errors have status InvalidArg and the message "Station paths: {reason}"; running out of
// memory is a GenericFailure. A call builds at most 2^21 arcs, 2^21 labels in the search from
// one stop, 2^23 path stops and 2^30 label comparisons in all; past one it fails naming it.
Result<StationPathsResult> compile_station_paths(StationPathsInput input);

}  // namespace kesu::timetable
