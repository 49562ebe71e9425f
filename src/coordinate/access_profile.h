// The kernel's access profile as a whole: the stop transfer graph between its members
// (buildStopTransferGraph).
#pragma once

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "street_search/stop_transfer_graph.h"

namespace kesu::coordinate {

// Searched in the kernel's origin search workspace.
Result<street_search::StopTransferGraph> build_stop_transfer_graph(CoordinateKernel& kernel,
                                                                   const street_search::StopTransferGraphInput& input);

}  // namespace kesu::coordinate
