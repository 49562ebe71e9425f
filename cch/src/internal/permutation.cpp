// Permutation inversion with the range and repetition checks the structure build needs.
#include "internal/permutation.h"

#include "kesu/cch/error.h"

namespace kesu::cch::internal {

std::vector<std::uint32_t> invert_permutation(std::span<const std::uint32_t> order) {
  require(order.size() <= 0xFFFFFFFFull, "permutation index fits u32");
  const std::uint32_t n = static_cast<std::uint32_t>(order.size());
  std::vector<std::uint32_t> inverse(n, 0xFFFFFFFFu);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t v = order[i];
    require(v < n, "order entry out of range");
    // A repeated entry would leave another node without a rank and corrupt every later step.
    require(inverse[v] == 0xFFFFFFFFu, "order must not repeat a node");
    inverse[v] = i;
  }
  return inverse;
}

}  // namespace kesu::cch::internal
