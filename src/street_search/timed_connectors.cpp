#include "street_search/timed_connectors.h"

#include <cmath>

#include "street/coordinate_kernel.h"
#include "surface/street_analysis.h"

namespace kesu::street_search {
namespace {

bool all_finite(const std::vector<double>& values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

Result<ConnectorCounts> validate_timed_connector_input(const TimedConnectorInput& in) {
  const std::size_t seeds = in.seed_durations_minutes.size();
  if (in.seed_coordinates.size() != 2 * seeds || !all_finite(in.seed_coordinates)) {
    return CallError::generic(kConnectorSeedCoordinates);
  }
  if (in.target_coordinates.size() % 2 != 0 || !all_finite(in.target_coordinates)) {
    return CallError::generic(kConnectorTargetCoordinates);
  }
  if (in.seed_maximum_walk_m.size() != seeds || in.seed_indices.size() != seeds) {
    return CallError::generic(kConnectorSeedArrays);
  }
  for (const double d : in.seed_durations_minutes) {
    if (!std::isfinite(d) || d < 0 || !(d <= in.maximum_duration_minutes)) return CallError::generic(kConnectorSeedArrays);
  }
  for (const double w : in.seed_maximum_walk_m) {
    if (!std::isfinite(w) || w < 0) return CallError::generic(kConnectorSeedArrays);
  }
  const std::size_t targets = in.target_coordinates.size() / 2;
  if (in.include_target_matrix && targets > kConnectorMatrixTargets) return CallError::generic(kConnectorMatrixLimit);
  if (!std::isfinite(in.default_maximum_walk_m) || in.default_maximum_walk_m < 0 || !std::isfinite(in.walk_speed_kph) ||
      !(in.walk_speed_kph > 0) || !std::isfinite(in.maximum_duration_minutes) || !(in.maximum_duration_minutes > 0)) {
    return CallError::generic(kConnectorLimits);
  }
  // JavaScript arrays hold fewer than 2^32 elements, so both counts fit.
  return ConnectorCounts{static_cast<std::uint32_t>(seeds), static_cast<std::uint32_t>(targets)};
}

Result<TimedConnectorResult> timed_connectors(street::CoordinateKernel& kernel, const TimedConnectorInput& input) {
  auto counts = validate_timed_connector_input(input);
  if (!counts.ok()) return std::move(counts).error();
  const bool cch_aggregate = kernel.street_cch != nullptr && counts->seeds == 1;
  const bool cch_matrix = kernel.street_cch != nullptr && input.include_target_matrix;
  if (cch_aggregate || cch_matrix) {
    return CallError::generic("Timed connectors over a street CCH index are not available in this build.");
  }
  return surface::street_timed_connectors(*kernel.snapshot, input);
}

}  // namespace kesu::street_search
