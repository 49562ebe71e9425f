// The street CCH probe: one elimination-tree query between street nodes named by the caller,
// forward (sources to targets) or reverse (targets to sources), with no limit. It checks an
// attached index against other distance computations.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street_search/street_cch.h"

namespace kesu::street_search {

struct StreetCchProbeInput {
  std::vector<std::uint32_t> sourceNodes;
  std::vector<double> sourceDistancesM;
  std::vector<std::uint32_t> targetNodes;
  std::optional<bool> reverse;
};

struct StreetCchProbeResult {
  std::vector<double> distancesM;  // per target; -1 when unreached
  double queryNs = 0;
  std::uint32_t sourceCount = 0;
  std::uint32_t targetCount = 0;
};

// Over `street_cch`, the index attached to a kernel on `snapshot` (null: none attached). Input
// errors come before the test for an attached index.
Result<StreetCchProbeResult> probe_street_cch(const street::StreetSnapshot& snapshot, StreetCch* street_cch,
                                              const StreetCchProbeInput& input);

}  // namespace kesu::street_search
