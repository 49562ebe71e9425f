// Contraction orders by recursive nested dissection over node coordinates.
//
// The graph is made symmetric and split into connected components; every component of
// two or more nodes is cut by an inertial flow cut, the node separator at the cut's
// boundary is ranked above the recursively ordered rest of its piece. The result is a
// contraction order: entry i is the node of rank i (contracted i-th).
//
// Work runs on the library's worker pool (kesu/cch/pool.h); every intermediate result
// is placed by index, so the order is the same for every thread count. Calls keep no
// state and may run concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesu::cch {

// Raised by the ordering functions for a violated precondition (lists of unequal
// length, an endpoint at or above the node count, a count beyond 32 bits) and for an
// allocation failure. No partial order is ever returned; callers map it to their own
// failure value (GenericFailure at the host boundary).
class NestedDissectionError : public std::runtime_error {
 public:
  explicit NestedDissectionError(const std::string& message) : std::runtime_error(message) {}
};

// Orders the nodes of a graph given as arc lists (direction and self-loops are ignored)
// with node coordinates as 32-bit floats indexed by node id. Every cut tries the
// balances 25, 33 and 40 percent and keeps the one with the fewest cut edges per node
// on its smaller side.
//
// Throws NestedDissectionError with "tail and head must have equal length",
// "latitude length must equal node_count", "longitude length must equal node_count",
// "index out of range" (an endpoint >= node_count) or an allocation message.
std::vector<std::uint32_t> order_by_inertial_dissection(std::uint32_t node_count,
                                                        std::span<const std::uint32_t> tail,
                                                        std::span<const std::uint32_t> head,
                                                        std::span<const float> latitude,
                                                        std::span<const float> longitude);

// The same with every cut at the balance 33 percent (the drive kernel's order).
std::vector<std::uint32_t> order_by_inertial_dissection_fixed_balance(
    std::uint32_t node_count, std::span<const std::uint32_t> tail, std::span<const std::uint32_t> head,
    std::span<const float> latitude, std::span<const float> longitude);

}  // namespace kesu::cch
