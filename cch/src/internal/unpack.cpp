// Shortcut expansion shared by the path unpacker and the one-to-one query, and the index of
// lower triangles that turns each expansion step into one lookup.
#include "internal/unpack.h"

#include <algorithm>
#include <memory>
#include <new>

#include "internal/permutation.h"

namespace kesu::cch::detail {
namespace {

using internal::saturating_add;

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
        f = {2 * a_zx + 1, 2 * a_zw, middle, 0};
      }
      UnpackIndex::Triangle& b = tri[2 * std::size_t{a_xw} + 1];
      if (b.first == kInvalidId && bw[a_xw] == saturating_add(f_zx, bw[a_zw])) {
        b = {2 * a_zw + 1, 2 * a_zx, middle, 0};
      }
    }
  }
}

}  // namespace

bool UnpackIndex::build(const CchView& view, const CchMetricView& metric) {
  const std::uint32_t n = view.node_count();
  const std::size_t slots = 2 * view.up_head.size();
  const std::vector<std::uint32_t> rank_to_node = internal::invert_permutation(view.rank);
  // Left uninitialized: every slot is written when its rank is handled.
  triangles_.reset(new Triangle[slots]);
  counts_.reset(new std::uint32_t[slots]);
  slot_count_ = slots;
  const std::uint32_t* fw = metric.forward.data();
  const std::uint32_t* bw = metric.backward.data();
  const std::uint32_t* up_first_out = view.up_first_out.data();
  Triangle* tri = triangles_.get();
  std::uint32_t* count = counts_.get();
  // Every entry read for a rank is checked to name one of that rank's arcs.
  std::uint32_t* scratch = internal::thread_rank_scratch(n);
  // One pass up the ranks, while each rank's slots are in cache. Node counts go bottom-up:
  // an arc's halves leave a lower rank, so their counts are known. The counts place each
  // half's nodes in the path without expanding what lies before it; a half of one node is
  // an input arc, marked in its slot.
  for (std::uint32_t x = 0; x < n; ++x) {
    const std::size_t lo = 2 * std::size_t{up_first_out[x]}, hi = 2 * std::size_t{up_first_out[x + 1]};
    std::fill(tri + lo, tri + hi, Triangle{kInvalidId, kInvalidId, 0, 0});
    fill_rank(x, view, fw, bw, rank_to_node.data(), tri, scratch);
    for (std::size_t s = lo; s < hi; ++s) {
      Triangle& t = tri[s];
      if (t.first == kInvalidId) {
        count[s] = 1;
        continue;
      }
      const std::uint32_t c1 = count[t.first], c2 = count[t.second];
      if (c1 + c2 < c1) {
        return false;
      }
      count[s] = c1 + c2;
      t.first_count = c1;
      t.first |= c1 == 1 ? kInputHalf : 0;
      t.second |= c2 == 1 ? kInputHalf : 0;
    }
  }
  return true;
}

void UnpackIndex::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  built_.store(false, std::memory_order_relaxed);
  triangles_.reset();
  counts_.reset();
  slot_count_ = 0;
  up_head_ = nullptr;
  forward_ = nullptr;
  arc_count_ = 0;
}

const UnpackIndex* UnpackIndex::usable(const CchView& view, const CchMetricView& metric) {
  const std::size_t m = view.up_head.size();
  if (!built_.load(std::memory_order_acquire)) {
    if (m >= 0x40000000ull) {
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built_.load(std::memory_order_relaxed)) {
      bool built = false;
      try {
        built = build(view, metric);
      } catch (const std::bad_alloc&) {
        // The search needs no memory of its own: paths still come, only slower.
      }
      if (!built) {
        // Also a half of 2^32 nodes: leave such a metric to the search.
        triangles_.reset();
        counts_.reset();
        slot_count_ = 0;
      }
      up_head_ = view.up_head.data();
      forward_ = metric.forward.data();
      arc_count_ = m;
      built_.store(true, std::memory_order_release);
    }
  }
  const bool same = up_head_ == view.up_head.data() && forward_ == metric.forward.data() && arc_count_ == m;
  return same && slot_count_ != 0 ? this : nullptr;
}

}  // namespace kesu::cch::detail

namespace kesu::cch::internal {
namespace {

using Index = detail::UnpackIndex;

// A half still to expand: the node it starts from, its slot, where its nodes go relative to
// the first node of the arc, and how many tasks the search-based expansion would hold on its
// stack while popping it.
struct IndexedTask {
  std::uint32_t start;
  std::uint32_t slot;
  std::uint32_t offset;
  std::uint32_t depth;
};

// Breadth-first, each record prefetched when its half is queued: the loads of a whole level
// are in flight at once instead of one after another down the first halves. Nodes are
// written at their places, which the first halves' counts give.
void expand_indexed(const Index& index, std::uint32_t start, std::uint32_t root, std::vector<UnpackTask>& stack,
                    std::vector<std::uint32_t>& out) {
  const Index::Triangle* tri = index.triangles();
  const std::size_t base = out.size();
  const std::uint32_t count = index.node_count(root);
  std::size_t most = 1;  // the deepest stack of the search-based expansion
  if (count == 1) {
    out.push_back(start);
  } else {
    // A tree of `count` leaves has 2 * count - 1 tasks.
    thread_local std::unique_ptr<IndexedTask[]> queue;
    thread_local std::size_t queue_capacity = 0;
    const std::size_t tasks = 2 * std::size_t{count} - 1;
    if (queue_capacity < tasks || queue_capacity > std::max<std::size_t>(tasks, 1u << 16)) {
      queue.reset();
      queue_capacity = 0;
      queue.reset(new IndexedTask[tasks]);
      queue_capacity = tasks;
    }
    out.resize(base + count);
    std::uint32_t* placed = out.data() + base;
    IndexedTask* q = queue.get();
    q[0] = {start, root, 0, 0};
    for (std::size_t i = 0, e = 1; i < e; ++i) {
      const IndexedTask t = q[i];
      const Index::Triangle& r = tri[t.slot];
      most = std::max<std::size_t>(most, std::size_t{t.depth} + 2);
      if (r.first & Index::kInputHalf) {
        placed[t.offset] = t.start;
      } else {
        __builtin_prefetch(tri + r.first);
        q[e++] = {t.start, r.first, t.offset, t.depth + 1};
      }
      const std::uint32_t second_offset = t.offset + r.first_count;
      if (r.second & Index::kInputHalf) {
        placed[second_offset] = r.middle;
      } else {
        __builtin_prefetch(tri + r.second);
        q[e++] = {r.middle, r.second, second_offset, t.depth};
      }
    }
  }
  // The stack's storage counts in the unpacker's memory estimate: let it grow as the
  // search-based expansion would have grown it.
  std::size_t capacity = stack.capacity();
  while (capacity < stack.size() + most) {
    capacity = capacity == 0 ? 1 : 2 * capacity;
  }
  stack.reserve(capacity);
}

}  // namespace

std::uint32_t* thread_rank_scratch(std::uint32_t n) {
  thread_local std::vector<std::uint32_t> scratch;
  if (scratch.size() < n) {
    scratch.resize(n, 0);
  }
  return scratch.data();
}

std::uint32_t unpack_slot(const UnpackTask& task) { return 2 * task.arc + (task.forward ? 0 : 1); }

void unpack_arc(const CchView& view, const CchMetricView& metric, std::span<const std::uint32_t> rank_to_node,
                UnpackTask task, std::vector<UnpackTask>& stack, std::vector<std::uint32_t>& out) {
  if (const Index* index = metric.unpack_index ? metric.unpack_index->usable(view, metric) : nullptr) {
    expand_indexed(*index, rank_to_node[task.forward ? task.lower : task.upper], unpack_slot(task), stack, out);
    return;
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
