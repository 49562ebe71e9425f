// A CoordinateKernel's street contraction-hierarchy index: attaching a loaded pair of shared
// files (street_search/street_cch_loading.h loads them), loading and attaching in one call,
// building the files of the kernel's snapshot, and probing the attached index.
#pragma once

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "street_search/street_cch_build.h"
#include "street_search/street_cch_loading.h"
#include "street_search/street_cch_probe.h"

namespace kesu::coordinate {

// Installs the pair as the kernel's street index after checking its counts: the structure's
// node count against the snapshot, the metric's arc count against the structure. Replaces an
// earlier index, builds the installed profile's role target buckets on it, clears the endpoint
// caches and records the result (loadNs: the attach's own time). On a mismatch the kernel is
// unchanged and both shares are released. When the buckets cannot be built the new index stays
// attached without them, the caches are cleared all the same and no result is recorded.
Result<street_search::StreetCchLoadResult> attach_street_cch(CoordinateKernel& kernel,
                                                             street_search::SharedStreetCch index);

// loadStreetCchIndex: both shares, then the attach; the recorded loadNs covers both.
Result<street_search::StreetCchLoadResult> load_street_cch_index(CoordinateKernel& kernel,
                                                                 const street_search::StreetCchLoadInput& input);

// street_search::build_street_cch_index on the kernel's snapshot; the kernel is only read.
Result<street_search::StreetCchBuildResult> build_street_cch_index(const CoordinateKernel& kernel,
                                                                   const street_search::StreetCchBuildInput& input);

// street_search::probe_street_cch over the attached index.
Result<street_search::StreetCchProbeResult> probe_street_cch(CoordinateKernel& kernel,
                                                             const street_search::StreetCchProbeInput& input);

}  // namespace kesu::coordinate
