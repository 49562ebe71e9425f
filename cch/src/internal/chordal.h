// The chordality test shared by customization and the structure file reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace kesu::cch::internal {

// Whether every upper neighbour of each rank, other than its lowest one (its parent), is an
// upper neighbour of that parent. Expects offsets that never decrease, heads below the node
// count and each rank's heads ascending.
inline bool is_chordal(std::span<const std::uint32_t> up_first_out, std::span<const std::uint32_t> up_head) {
  for (std::size_t x = 0; x + 1 < up_first_out.size(); ++x) {
    const std::uint32_t b = up_first_out[x], e = up_first_out[x + 1];
    if (e - b < 2) {
      continue;
    }
    // Both lists ascend, so one forward search through the parent's heads covers them all.
    const std::uint32_t p = up_head[b];
    auto it = up_head.begin() + up_first_out[p];
    const auto end = up_head.begin() + up_first_out[p + 1];
    for (std::uint32_t k = b + 1; k < e; ++k) {
      it = std::lower_bound(it, end, up_head[k]);
      if (it == end || *it != up_head[k]) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace kesu::cch::internal
