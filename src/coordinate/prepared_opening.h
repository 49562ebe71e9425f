// CoordinateKernel.openPrepared: a street snapshot and its street contraction-hierarchy index
// loaded side by side on the endpoint-access pool, the kernel state built around the snapshot
// and the index attached; the whole opening time is reported as the index's loadNs.
#pragma once

#include <string>

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "street_search/street_cch_loading.h"

namespace kesu::coordinate {

// The snapshot's error comes first, even when the index failed too; nothing taken is kept
// after a failure. No prefetch thread is started.
Result<CoordinateKernel> open_prepared(const std::string& path, const street_search::StreetCchLoadInput& input);

}  // namespace kesu::coordinate
