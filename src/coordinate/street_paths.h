// The walking paths a CoordinateKernel hands to the host: between two coordinates over the
// street CCH (routePath) or by the goal-directed street search (routeStopTransferPath), between
// two access members (routeAccessMemberPath), and the path behind one member of the last
// endpoint query (materializePath), read again from the frontier the kernel retained.
#pragma once

#include <vector>

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "street_search/path_materialization.h"
#include "street_search/street_paths.h"

namespace kesu::coordinate {

Result<street_search::StreetPathResult> route_path(CoordinateKernel& kernel,
                                                   const street_search::StreetPathInput& input);
Result<street_search::StreetPathResult> route_stop_transfer_path(CoordinateKernel& kernel,
                                                                 const street_search::StreetPathInput& input);
Result<street_search::StreetPathResult> route_access_member_path(CoordinateKernel& kernel,
                                                                 const street_search::AccessMemberPathInput& input);

// Flat (longitude, latitude) pairs. Errors: a token other than the kernel's, a role other than
// origin or destination, no retained frontier for the role, and the rebuild's errors.
Result<std::vector<double>> materialize_path(CoordinateKernel& kernel,
                                             const street_search::MaterializePathInput& input);

}  // namespace kesu::coordinate
