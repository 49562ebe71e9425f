// The walking path behind one member of the last endpoint query: the retained frontier of the
// asked role is read again. A local-search frontier keeps the predecessor forest of its best
// walks, so the path is that very walk; a street CCH frontier keeps none, so the walk is
// searched again between the member's source seed and its reach node, within the frontier's
// limit plus 1 m. Either way the geometry runs in walking order, endpoint side first for an
// origin and member side first for a destination, joined to both points where it meets them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"

namespace kesu::street_search {

struct MaterializePathInput {
  std::uint32_t query_token = 0;
  std::string role;
  std::uint32_t member_index = 0;
  std::uint32_t maximum_points = 0;
};

// Flat (longitude, latitude) pairs.
Result<std::vector<double>> materialize_path(coordinate::CoordinateKernel& kernel, const MaterializePathInput& input);

}  // namespace kesu::street_search
