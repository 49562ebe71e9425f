// Loading a street contraction-hierarchy index (one structure file, one metric file) shared
// by file identity, each file through its own process-wide registry and lock, and attaching a
// loaded pair to a kernel after checking it against the kernel's street snapshot.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "kesu/cch/files.h"
#include "street_search/street_cch.h"

namespace kesu::street_search {

inline constexpr const char* kStreetCchMismatch = "Street CCH index does not match the active street snapshot.";

struct StreetCchLoadInput {
  std::string structure_path;
  std::string metric_path;
};

struct SharedStreetCch {
  std::shared_ptr<const cch::MappedCch> structure;
  std::shared_ptr<const cch::MappedCchMetric> metric;
};

// The shared structure, then the shared metric (the structure's errors come first). Errors:
// the identity's, "Street admission lock failed", and the file readers' texts unchanged.
Result<SharedStreetCch> load_shared_street_cch(const StreetCchLoadInput& input);

// Installs the pair as the kernel's street index after checking its counts: the structure's
// node count against the snapshot, the metric's arc count against the structure. Replaces an
// earlier index, builds the installed profile's role target buckets on it, clears the endpoint
// caches and records the result (loadNs: the attach's own time). On a mismatch the kernel is
// unchanged and both shares are released. When the buckets cannot be built the new index stays
// attached without them, the caches are cleared all the same and no result is recorded.
Result<StreetCchLoadResult> attach_street_cch(coordinate::CoordinateKernel& kernel, SharedStreetCch index);

// loadStreetCchIndex: both shares, then the attach; the recorded loadNs covers both.
Result<StreetCchLoadResult> load_street_cch_index(coordinate::CoordinateKernel& kernel, const StreetCchLoadInput& input);

// Entries of the structure and the metric registries, dead ones included (for tests).
std::size_t street_cch_structure_entries();
std::size_t street_cch_metric_entries();

}  // namespace kesu::street_search
