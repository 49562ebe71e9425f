// The street surface over the street graph joined with an installed terminal access overlay.
#pragma once

#include <optional>
#include <vector>

#include "common/call_error.h"
#include "surface/street_surface.h"

namespace kesu::coordinate {
struct CoordinateKernel;
}

namespace kesu::surface {

// `input` holds the prepared seeds; `permissions` says which seeds may enter through the
// overlay (none: every seed may).
Result<StreetSurfaceResult> street_surface_with_terminal_access(coordinate::CoordinateKernel& kernel,
                                                                const StreetSurfaceInput& input,
                                                                const std::vector<double>& given_durations,
                                                                const std::optional<std::vector<double>>& given_walks,
                                                                const std::optional<std::vector<bool>>& permissions);

}  // namespace kesu::surface
