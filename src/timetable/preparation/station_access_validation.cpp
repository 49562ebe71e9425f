// The rules run in a fixed order: the lengths and offsets come first, so the per-record
// lookups that follow always stay inside the columns.
#include "timetable/preparation/station_access_validation.h"

#include <algorithm>
#include <limits>

namespace kesu::timetable {
namespace {

// A cost must be non-negative and finite: NaN fails both comparisons and infinity is above max.
bool valid_cost(double value) { return value >= 0 && value <= std::numeric_limits<double>::max(); }

bool valid(const StationPathsValidationInput& in) {
  const std::uint64_t paths = in.from.size();
  const std::uint64_t stops = in.pathStops.size();
  const auto& offsets = in.offsets;
  const auto& pathOffsets = in.pathOffsets;
  // One offset per stop plus one, from 0 up to the path count, so offsets[i] to offsets[i+1]
  // brackets the paths of stop i.
  if (offsets.empty() || offsets.size() != std::uint64_t(in.stopCount) + 1 || offsets[0] != 0 ||
      offsets[offsets.size() - 1] != paths) {
    return false;
  }
  if (in.to.size() != paths || in.seconds.size() != paths || in.distanceM.size() != paths) return false;
  if (pathOffsets.empty() || pathOffsets.size() != paths + 1 || pathOffsets[0] != 0) return false;
  const std::uint64_t steps = pathOffsets[pathOffsets.size() - 1];
  // A path of n stops has n − 1 steps, so there are as many sources as stops less paths. For
  // example, paths of 2, 3 and 2 stops give 7 stops and 4 sources.
  if (steps != stops || stops < paths || in.pathSources.size() != steps - paths) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1] || offsets[i] > paths) return false;
  }
  for (std::size_t j = 1; j < pathOffsets.size(); ++j) {
    // Every path holds at least its source and its target, so each offset rises by two or more.
    // This also keeps pathOffsets[j + 1] − 1 inside pathStops in the loop below.
    if (pathOffsets[j] > stops || std::uint64_t(pathOffsets[j]) < std::uint64_t(pathOffsets[j - 1]) + 2) return false;
  }
  for (std::uint32_t i = 0; i < in.stopCount; ++i) {
    for (std::uint32_t j = offsets[i]; j < offsets[i + 1]; ++j) {
      // The paths of stop i must name i as from, begin at i and end at their own target.
      if (in.from[j] != i || in.to[j] >= in.stopCount || !valid_cost(in.seconds[j]) || !valid_cost(in.distanceM[j]) ||
          in.pathStops[pathOffsets[j]] != i || in.pathStops[pathOffsets[j + 1] - 1] != in.to[j]) {
        return false;
      }
    }
  }
  auto below = [](std::uint32_t limit) { return [limit](std::uint32_t v) { return v < limit; }; };
  return std::all_of(in.pathStops.begin(), in.pathStops.end(), below(in.stopCount)) &&
         std::all_of(in.pathSources.begin(), in.pathSources.end(), below(in.sourceCount));
}

}  // namespace

Result<void> validate_station_paths(const StationPathsValidationInput& input) {
  if (!valid(input)) return CallError::invalid_arg(kInvalidStationPathsMessage);
  return {};
}

}  // namespace kesu::timetable
