// Shortcut expansion shared by the path unpacker and the one-to-one query.
#include "internal/unpack.h"

namespace kesu::cch::internal {

void unpack_arc(const CchView& view, const CchMetricView& metric, std::span<const std::uint32_t> rank_to_node,
                UnpackTask task, std::vector<UnpackTask>& stack, std::vector<std::uint32_t>& out) {
  const std::uint32_t* down_first_out = view.down_first_out.data();
  const std::uint32_t* down_head = view.down_head.data();
  const std::uint32_t* down_to_up = view.down_to_up.data();
  const std::uint32_t* fw = metric.forward.data();
  const std::uint32_t* bw = metric.backward.data();
  const std::size_t base = stack.size();
  stack.push_back(task);
  while (stack.size() > base) {
    const UnpackTask t = stack.back();
    stack.pop_back();
    std::uint32_t i = down_first_out[t.lower], ie = down_first_out[t.lower + 1];
    std::uint32_t j = down_first_out[t.upper], je = down_first_out[t.upper + 1];
    const std::uint32_t weight = t.forward ? fw[t.arc] : bw[t.arc];
    bool split = false;
    while (i < ie && j < je) {
      const std::uint32_t xi = down_head[i], xj = down_head[j];
      if (xi < xj) {
        ++i;
      } else if (xj < xi) {
        ++j;
      } else {
        const std::uint32_t a_xl = down_to_up[i];  // x up to lower
        const std::uint32_t a_xu = down_to_up[j];  // x up to upper
        if (t.forward) {
          // lower -> x -> upper: first the arc (x, lower) backward, then (x, upper) forward.
          if (weight == saturating_add(bw[a_xl], fw[a_xu])) {
            stack.push_back({xi, t.upper, a_xu, true});
            stack.push_back({xi, t.lower, a_xl, false});
            split = true;
            break;
          }
        } else if (weight == saturating_add(fw[a_xl], bw[a_xu])) {
          // upper -> x -> lower: first (x, upper) backward, then (x, lower) forward.
          stack.push_back({xi, t.lower, a_xl, true});
          stack.push_back({xi, t.upper, a_xu, false});
          split = true;
          break;
        }
        ++i;
        ++j;
      }
    }
    if (!split) {
      out.push_back(rank_to_node[t.forward ? t.lower : t.upper]);
    }
  }
}

}  // namespace kesu::cch::internal
