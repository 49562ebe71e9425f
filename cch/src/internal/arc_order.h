// Orders arcs by (first key, second key, arc id): for few arcs a sort of packed keys (or a
// stable comparison sort when keys are large), from 512 arcs on a two-pass counting sort.
// All give the same sequence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kesu::cch::internal {

// key_range is an exclusive bound of every key (checked on the counting path).
std::vector<std::uint32_t> sort_arcs(std::uint32_t key_range, std::span<const std::uint32_t> first,
                                     std::span<const std::uint32_t> second);

// The tail of every arc of a CSR adjacency whose offsets are known to be consistent.
std::vector<std::uint32_t> tails_of(std::span<const std::uint32_t> first_out);

}  // namespace kesu::cch::internal
