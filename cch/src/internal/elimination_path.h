// Searches that stay on one elimination path, shared by the one-to-one query and the pair
// routes. Every upward arc leads to an ancestor, so an upward search from one rank only ever
// labels the ranks of the path from it to its root, and its labels live in an array indexed by
// depth below the root.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/unpack.h"
#include "kesu/cch/structure.h"

namespace kesu::cch::internal {

// Per upward arc, the depth of its head below the root, in the narrowest of the three widths
// that holds the tree's height (the others stay empty: so do all three without arcs). A head
// that is no ancestor only comes from a malformed structure; its depth is kept above its
// tail's, so that every label a search writes lies on that search's path. Returns the height.
std::uint32_t fill_head_depths(const CchView& view, std::vector<std::uint8_t>& depth8,
                               std::vector<std::uint16_t>& depth16, std::vector<std::uint32_t>& depth32);

// Calls `f` with the filled array of head depths (the 32-bit one when none is).
template <class F>
decltype(auto) with_head_depths(const std::vector<std::uint8_t>& depth8, const std::vector<std::uint16_t>& depth16,
                                const std::vector<std::uint32_t>& depth32, F&& f) {
  if (!depth8.empty()) {
    return f(depth8.data());
  }
  if (!depth16.empty()) {
    return f(depth16.data());
  }
  return f(depth32.data());
}

// A label of a depth-indexed search: the distance in the high half, the depth it was reached
// from in the low half (kInvalidId at a seed).
inline constexpr std::uint64_t kNoPathLabel = std::uint64_t{kUnreachable} << 32 | kInvalidId;

// Relaxes the upward arcs [first, end) of the rank at depth `at` unless nothing above it can
// beat `best`. A label is replaced on a strictly smaller distance only (the first of equal
// offers keeps it), without a branch: whether a relaxation wins is unpredictable.
template <class Depth>
inline void relax_path(std::uint32_t at, std::uint32_t best, std::uint32_t first, std::uint32_t end,
                       const Depth* head_depth, const std::uint32_t* weight, std::uint64_t* label) {
  const std::uint32_t dx = static_cast<std::uint32_t>(label[at] >> 32);
  if (dx >= best) {
    return;
  }
  for (std::uint32_t a = first; a < end; ++a) {
    const std::uint32_t v = head_depth[a];
    const std::uint32_t d = saturating_add(dx, weight[a]);
    const std::uint64_t old = label[v];
    const std::uint64_t candidate = (std::uint64_t{d} << 32) | at;
    label[v] = d < static_cast<std::uint32_t>(old >> 32) ? candidate : old;
  }
}

}  // namespace kesu::cch::internal
