// The kernel's walking surfaces: timed connectors (timedConnectors), over the attached street
// CCH where it answers and the surfaces' street analysis elsewhere.
#pragma once

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "street_search/timed_connectors.h"

namespace kesu::coordinate {

Result<street_search::TimedConnectorResult> timed_connectors(CoordinateKernel& kernel,
                                                             const street_search::TimedConnectorInput& input);

}  // namespace kesu::coordinate
