// Shortcut expansion shared by the path unpacker and the one-to-one query.
#include "internal/unpack.h"

#include <algorithm>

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
    const std::uint32_t weight = t.forward ? fw[t.arc] : bw[t.arc];
    // The middle rank x of a triangle is a common lower neighbour of both ends; the first in
    // ascending rank whose two arcs add up to the arc's weight is taken.
    auto matches = [&](std::uint32_t a_xl, std::uint32_t a_xu) {
      return t.forward ? weight == saturating_add(bw[a_xl], fw[a_xu]) : weight == saturating_add(fw[a_xl], bw[a_xu]);
    };
    std::uint32_t x = kInvalidId, a_xl = 0, a_xu = 0;
    std::uint32_t i = down_first_out[t.lower], ie = down_first_out[t.lower + 1];
    std::uint32_t j = down_first_out[t.upper], je = down_first_out[t.upper + 1];
    const std::uint32_t lower_count = ie - i, upper_count = je - j;
    if (std::max(lower_count, upper_count) <= 4 * std::min(lower_count, upper_count) + 8) {
      // Similar list lengths: one merge of the two sorted lists.
      while (i < ie && j < je) {
        const std::uint32_t xi = down_head[i], xj = down_head[j];
        if (xi < xj) {
          ++i;
        } else if (xj < xi) {
          ++j;
        } else {
          if (matches(down_to_up[i], down_to_up[j])) {
            x = xi;
            a_xl = down_to_up[i];
            a_xu = down_to_up[j];
            break;
          }
          ++i;
          ++j;
        }
      }
    } else if (lower_count < upper_count) {
      // The upper end has many more lower neighbours: look each of the lower end's up.
      for (; i < ie; ++i) {
        const std::uint32_t xi = down_head[i];
        const std::uint32_t a = find_up_arc(view, xi, t.upper);
        if (a != kInvalidId && matches(down_to_up[i], a)) {
          x = xi;
          a_xl = down_to_up[i];
          a_xu = a;
          break;
        }
      }
    } else {
      for (; j < je; ++j) {
        const std::uint32_t xj = down_head[j];
        const std::uint32_t a = find_up_arc(view, xj, t.lower);
        if (a != kInvalidId && matches(a, down_to_up[j])) {
          x = xj;
          a_xl = a;
          a_xu = down_to_up[j];
          break;
        }
      }
    }
    const bool split = x != kInvalidId;
    if (split) {
      if (t.forward) {
        // lower -> x -> upper: first the arc (x, lower) backward, then (x, upper) forward.
        stack.push_back({x, t.upper, a_xu, true});
        stack.push_back({x, t.lower, a_xl, false});
      } else {
        // upper -> x -> lower: first (x, upper) backward, then (x, lower) forward.
        stack.push_back({x, t.lower, a_xl, true});
        stack.push_back({x, t.upper, a_xu, false});
      }
    }
    if (!split) {
      out.push_back(rank_to_node[t.forward ? t.lower : t.upper]);
    }
  }
}

}  // namespace kesu::cch::internal
