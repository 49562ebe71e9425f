// The kernel's walking surfaces: the street surface (streetSurface) over the street graph, or
// joined with the installed terminal overlay, and timed connectors (timedConnectors) over the
// attached street CCH where it answers and the surfaces' street analysis elsewhere.
#pragma once

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "street_search/timed_connectors.h"
#include "surface/street_surface.h"

namespace kesu::coordinate {

Result<surface::StreetSurfaceResult> street_surface(CoordinateKernel& kernel, surface::StreetSurfaceInput input);

Result<street_search::TimedConnectorResult> timed_connectors(CoordinateKernel& kernel,
                                                             const street_search::TimedConnectorInput& input);

}  // namespace kesu::coordinate
