#include "coordinate/surfaces.h"

#include "surface/street_analysis.h"

namespace kesu::coordinate {

Result<street_search::TimedConnectorResult> timed_connectors(CoordinateKernel& kernel,
                                                             const street_search::TimedConnectorInput& input) {
  return street_search::timed_connectors(*kernel.snapshot, kernel.street_cch.get(), input,
                                         &surface::street_timed_connectors);
}

}  // namespace kesu::coordinate
