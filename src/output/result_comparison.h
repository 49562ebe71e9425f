// The comparison of two public documents of the same question ("kesu.compare.v1"): for
// routes the change in duration and transfers, for reach grids and matrices the counts of
// cells that got faster, slower, stayed equal, appeared or disappeared, and the mean change.
#pragma once

#include <vector>

#include "common/call_error.h"
#include "json/value.h"

namespace kesu::output {

using json::Value;

Result<Value> compare_public_results(const Value& before, const Value& after);

// One cell of a grid or matrix: seconds when reachable, none when null.
struct ComparisonCell {
  bool present;
  std::uint64_t seconds;
};

// Appends the cells of a value (null, a non-negative integer of at most 2^63 - 1, or an
// array of such values, nested arrays read in order).
Result<void> collect_comparison_values(const Value& value, std::vector<ComparisonCell>& cells);

}  // namespace kesu::output
