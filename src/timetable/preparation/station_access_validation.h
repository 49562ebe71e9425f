// Structural check of prepared station path columns handed back by the host: lengths,
// offsets, index ranges, finite non-negative costs, and paths that start at their source
// stop and end at their target. It does not check that consecutive stops are joined by arcs.
#pragma once

#include <cstdint>

#include "common/call_error.h"
#include "common/column.h"

namespace kesu::timetable {

inline constexpr const char* kInvalidStationPathsMessage = "Prepared station paths are invalid.";

struct StationPathsValidationInput {
  std::uint32_t stopCount = 0;
  std::uint32_t sourceCount = 0;  // the length of the sourceIds column of the paths
  Column<std::uint32_t> offsets;
  Column<std::uint32_t> pathOffsets;
  Column<std::uint32_t> from;
  Column<std::uint32_t> to;
  Column<double> seconds;
  Column<double> distanceM;
  Column<std::uint32_t> pathStops;
  Column<std::uint32_t> pathSources;
};

// Nothing, or InvalidArg with kInvalidStationPathsMessage.
Result<void> validate_station_paths(const StationPathsValidationInput& input);

}  // namespace kesu::timetable
