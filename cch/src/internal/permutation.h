// Checks and inverts permutations of 32-bit ids (contraction orders and ranks).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kesu::cch::internal {

// inverse[order[i]] = i. Stops with a CchError when an entry is out of range or repeats.
std::vector<std::uint32_t> invert_permutation(std::span<const std::uint32_t> order);

}  // namespace kesu::cch::internal
