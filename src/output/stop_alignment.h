// Placing a trip's stops on its shape: one shape point per stop, never going backwards along
// the shape, each within 1 km of its stop. A layered shortest path over each stop's nearest
// points: a layer holds one label per candidate point that some earlier label can reach without
// going back, and a path pays the stops' distances to their points plus a penalty for shape
// length much longer than the straight line between consecutive stops.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "output/shape_geometry.h"

namespace kesu::output {

// One shape point index per stop, non-decreasing, or empty when no alignment exists. Fails
// on stop values that are not finite longitude, latitude pairs, and when the stops' nearest-point
// searches would enter more tree nodes and read more points than 2^24, or 256 per stop when
// that is more. Fills the geometry's nearest-point cache (with the answers found before such a
// failure too).
Result<std::vector<std::uint32_t>> align_stops_to_shape(ShapeGeometry& geometry, std::span<const double> values);

}  // namespace kesu::output
