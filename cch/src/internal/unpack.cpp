// Shortcut expansion shared by the path unpacker and the one-to-one query, and the index of
// lower triangles that turns each expansion step into one lookup.
#include "internal/unpack.h"

#include <algorithm>

#include "kesu/cch/pool.h"

namespace kesu::cch::detail {
namespace {

using internal::saturating_add;

constexpr std::size_t kRankGrain = 512;
constexpr std::size_t kSlotGrain = 1u << 14;

// rank -> arc id of the rank being handled; no clearing needed: every entry read for a rank is
// checked to name one of that rank's arcs.
std::uint32_t* thread_scratch(std::uint32_t n) {
  thread_local std::vector<std::uint32_t> scratch;
  if (scratch.size() < n) {
    scratch.resize(n, 0);
  }
  return scratch.data();
}

// The triangles below the arcs of rank x, lower neighbours z in ascending rank, so that the
// first match is kept. The view is only known to pass check_view, not to be chordal: an arc
// that is not where the structure says is skipped, so every recorded half is a real arc
// whose lower end ranks below x, and every expansion ends.
void fill_rank(std::uint32_t x, const CchView& view, const std::uint32_t* fw, const std::uint32_t* bw,
               const std::uint32_t* rank_to_node, UnpackIndex::Triangle* tri, std::uint32_t* scratch) {
  const std::uint32_t* up_first_out = view.up_first_out.data();
  const std::uint32_t* up_head = view.up_head.data();
  const std::uint32_t ub = up_first_out[x], ue = up_first_out[x + 1];
  if (ub == ue) {
    return;
  }
  for (std::uint32_t a = ub; a < ue; ++a) {
    scratch[up_head[a]] = a;
  }
  for (std::uint32_t k = view.down_first_out[x], ke = view.down_first_out[x + 1]; k < ke; ++k) {
    const std::uint32_t z = view.down_head[k];
    const std::uint32_t a_zx = view.down_to_up[k];
    const std::uint32_t z_end = up_first_out[z + 1];
    if (a_zx < up_first_out[z] || a_zx >= z_end) {
      continue;
    }
    const std::uint32_t f_zx = fw[a_zx], b_zx = bw[a_zx];
    const std::uint32_t middle = rank_to_node[z];
    for (std::uint32_t a_zw = a_zx + 1; a_zw < z_end; ++a_zw) {
      const std::uint32_t w = up_head[a_zw];
      const std::uint32_t a_xw = scratch[w];
      if (a_xw < ub || a_xw >= ue || up_head[a_xw] != w) {
        continue;
      }
      // Forward x -> z -> w: (z, x) backward, then (z, w) forward; backward w -> z -> x.
      UnpackIndex::Triangle& f = tri[2 * std::size_t{a_xw}];
      if (f.first == kInvalidId && fw[a_xw] == saturating_add(b_zx, fw[a_zw])) {
        f = {2 * a_zx + 1, 2 * a_zw, middle};
      }
      UnpackIndex::Triangle& b = tri[2 * std::size_t{a_xw} + 1];
      if (b.first == kInvalidId && bw[a_xw] == saturating_add(f_zx, bw[a_zw])) {
        b = {2 * a_zw + 1, 2 * a_zx, middle};
      }
    }
  }
}

}  // namespace

void UnpackIndex::build(const CchView& view, const CchMetricView& metric) {
  const std::uint32_t n = view.node_count();
  std::vector<std::uint32_t> rank_to_node(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    rank_to_node[view.rank[v]] = v;
  }
  triangles_.assign(2 * view.up_head.size(), Triangle{kInvalidId, kInvalidId, 0});
  const std::uint32_t* fw = metric.forward.data();
  const std::uint32_t* bw = metric.backward.data();
  Triangle* tri = triangles_.data();
  parallel_for_ranges(0, n, kRankGrain, [&](std::size_t lo, std::size_t hi) {
    std::uint32_t* scratch = thread_scratch(n);
    for (std::size_t x = lo; x < hi; ++x) {
      fill_rank(static_cast<std::uint32_t>(x), view, fw, bw, rank_to_node.data(), tri, scratch);
    }
  });
  // Mark the halves that are input arcs, once every slot is known.
  parallel_for_ranges(0, triangles_.size(), kSlotGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t s = lo; s < hi; ++s) {
      Triangle& t = tri[s];
      if (t.first != kInvalidId) {
        t.first |= tri[t.first].first == kInvalidId ? kInputHalf : 0;
        t.second |= tri[t.second].first == kInvalidId ? kInputHalf : 0;
      }
    }
  });
}

const UnpackIndex::Triangle* UnpackIndex::get(const CchView& view, const CchMetricView& metric) {
  const std::size_t m = view.up_head.size();
  if (!built_.load(std::memory_order_acquire)) {
    if (m >= 0x40000000ull) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built_.load(std::memory_order_relaxed)) {
      build(view, metric);
      up_head_ = view.up_head.data();
      forward_ = metric.forward.data();
      arc_count_ = m;
      built_.store(true, std::memory_order_release);
    }
  }
  const bool same = up_head_ == view.up_head.data() && forward_ == metric.forward.data() && arc_count_ == m;
  return same ? triangles_.data() : nullptr;
}

}  // namespace kesu::cch::detail

namespace kesu::cch::internal {

void unpack_arc(const CchView& view, const CchMetricView& metric, std::span<const std::uint32_t> rank_to_node,
                UnpackTask task, std::vector<UnpackTask>& stack, std::vector<std::uint32_t>& out) {
  if (metric.unpack_index != nullptr) {
    if (const detail::UnpackIndex::Triangle* tri = metric.unpack_index->get(view, metric)) {
      // Tasks hold the node a half starts from (in `lower`) and its slot (in `arc`).
      // The input-arc mark of a half travels in its slot, so that an input arc's own record
      // is never read.
      using Index = detail::UnpackIndex;
      const std::size_t base = stack.size();
      const std::uint32_t root = 2 * task.arc + (task.forward ? 0 : 1);
      stack.push_back({rank_to_node[task.forward ? task.lower : task.upper], 0,
                       tri[root].first == kInvalidId ? root | Index::kInputHalf : root, task.forward});
      while (stack.size() > base) {
        const UnpackTask t = stack.back();
        stack.pop_back();
        if (t.arc & Index::kInputHalf) {
          out.push_back(t.lower);
          continue;
        }
        const Index::Triangle& r = tri[t.arc];
        if (!(r.second & Index::kInputHalf)) {
          __builtin_prefetch(tri + (r.second & ~Index::kInputHalf));
        }
        stack.push_back({r.middle, 0, r.second, true});
        stack.push_back({t.lower, 0, r.first, false});
      }
      return;
    }
  }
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
