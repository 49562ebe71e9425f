#include "coordinate/access_profile.h"

namespace kesu::coordinate {

Result<street_search::StopTransferGraph> build_stop_transfer_graph(CoordinateKernel& kernel,
                                                                   const street_search::StopTransferGraphInput& input) {
  return street_search::build_stop_transfer_graph(*kernel.snapshot, kernel.origin_search, kernel.access_profile.get(),
                                                  input);
}

}  // namespace kesu::coordinate
