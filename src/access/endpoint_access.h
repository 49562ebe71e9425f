// Kernel-wide endpoint access state changes: the query token and the clearing of both role
// caches and retained frontiers, which attaching a street index, configuring terminal access
// and clearEndpointCaches all do, so no frontier outlives the index or overlay it came from.
#pragma once

#include <cstdint>

#include "street/coordinate_kernel.h"

namespace kesu::access {

// token + 1, except that 0 and 4294967295 go to 1: 0 is never issued again.
inline std::uint32_t advance_query_token(std::uint32_t token) {
  return token == 0 || token == 0xFFFFFFFF ? 1 : token + 1;
}

// Empties both role caches (keeping their storage), drops both retained frontiers and advances
// the query token.
void clear_endpoint_caches(street::CoordinateKernel& kernel);

}  // namespace kesu::access
