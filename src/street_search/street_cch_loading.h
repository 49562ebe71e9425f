// Loading a street contraction-hierarchy index (one structure file, one metric file) shared
// by file identity, each file through its own process-wide registry and lock. A kernel attaches
// a loaded pair after checking it against its street snapshot (coordinate/street_cch_index.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/call_error.h"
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

// Entries of the structure and the metric registries, dead ones included (for tests).
std::size_t street_cch_structure_entries();
std::size_t street_cch_metric_entries();

}  // namespace kesu::street_search
