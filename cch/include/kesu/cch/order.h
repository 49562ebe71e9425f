// Contraction orders: a sequence holding every node id once; entry i is contracted i-th.
#pragma once

#include <cstdint>
#include <vector>

#include "kesu/cch/structure.h"

namespace kesu::cch {

// Nodes by ascending (degree, id), where an arc adds one to the degree of each end (a loop
// adds two). Throws CchError on a malformed graph.
std::vector<std::uint32_t> order_by_degree(const CchInputGraph& graph);

}  // namespace kesu::cch
