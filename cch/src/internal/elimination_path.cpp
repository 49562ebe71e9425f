// Head depths of the searches that stay on one elimination path.
#include "internal/elimination_path.h"

#include <algorithm>
#include <type_traits>

namespace kesu::cch::internal {

std::uint32_t fill_head_depths(const CchView& view, std::vector<std::uint8_t>& depth8,
                               std::vector<std::uint16_t>& depth16, std::vector<std::uint32_t>& depth32) {
  const std::uint32_t n = view.node_count();
  // Depths top-down: a parent ranks above its child.
  std::vector<std::uint32_t> depth(n);
  std::uint32_t height = 0;
  for (std::uint32_t x = n; x-- > 0;) {
    const std::uint32_t p = view.elimination_tree_parent[x];
    depth[x] = p == kInvalidId ? 0 : depth[p] + 1;
    height = std::max(height, depth[x] + 1);
  }
  // The array is read on every relaxation: the narrowest type keeps it in cache.
  auto fill = [&](auto& head_depth) {
    using Depth = typename std::remove_reference_t<decltype(head_depth)>::value_type;
    head_depth.resize(view.cch_arc_count());
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::uint32_t a = view.up_first_out[x], e = view.up_first_out[x + 1]; a < e; ++a) {
        head_depth[a] = static_cast<Depth>(std::min(depth[view.up_head[a]], depth[x] - 1));
      }
    }
  };
  if (height <= 0x100) {
    fill(depth8);
  } else if (height <= 0x10000) {
    fill(depth16);
  } else {
    fill(depth32);
  }
  return height;
}

}  // namespace kesu::cch::internal
