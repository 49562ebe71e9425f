// Customization. Pass 1 assigns each upward arc the least weight of its input arcs; pass 2
// relaxes, for every rank x and lower neighbour z, the triangles (z, x, w) with w above x.
// A rank writes only its own arcs and reads only arcs of its descendants, so ranks whose
// descendants are done run in parallel without locks: whole small subtrees as single tasks,
// the ranks above them one by one as their subtrees finish, and a heavy rank split over its
// lower neighbours into private copies. Every arc is a minimum, so the values do not depend
// on the order; one thread simply runs the ranks in rank order.
#include "kesu/cch/metric/customize.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include <oneapi/tbb/parallel_for_each.h>

#include "internal/capacity.h"
#include "internal/chordal.h"
#include "internal/unpack.h"
#include "kesu/cch/error.h"
#include "kesu/cch/pool.h"

namespace kesu::cch {
namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
// Below these sizes a parallel loop costs more in scheduling than it saves.
constexpr std::size_t kParallelArcsMin = 1u << 16;
constexpr std::size_t kArcGrain = 1u << 13;
// Subtrees of at most this many ranks (or n / kTasksPerGraph when larger) become one task.
constexpr std::uint32_t kTaskRanksMin = 2048;
constexpr std::uint32_t kTasksPerGraph = 256;
// A rank visiting at least this many triangles, over enough lower neighbours, is shared out
// among the threads.
constexpr std::uint64_t kSharedRankWork = 1u << 14;
constexpr std::uint32_t kSharedRankMinNeighbours = 64;

void check_offsets(const std::vector<std::uint32_t>& first_out, std::size_t rows, std::size_t total,
                   const char* message) {
  require(first_out.size() == rows + 1 && first_out[0] == 0 && first_out[rows] == total, message);
  for (std::size_t i = 1; i <= rows; ++i) {
    require(first_out[i - 1] <= first_out[i], message);
  }
}

void check_structure(const Cch& cch) {
  const std::size_t n = cch.rank.size();
  const std::size_t m = cch.up_head.size();
  for (std::uint32_t h : cch.up_head) {
    require(h < n, "malformed Cch: head contains a node id >= node_count");
  }
  for (std::uint32_t h : cch.down_head) {
    require(h < n, "malformed Cch: head contains a node id >= node_count");
  }
  for (std::uint32_t a : cch.down_to_up) {
    require(a < m, "malformed Cch: down_to_up contains an arc id >= cch_arc_count");
  }
  require(m <= kMax32 && cch.up_first_out.size() > n && cch.up_first_out[n] == m,
          "malformed Cch: up_first_out[node_count] != cch_arc_count");

  // What the relaxation indexes through without further checks.
  require(n < kMax32, "node id fits u32");
  require(cch.elimination_tree_parent.size() == n && cch.down_head.size() == m && cch.down_to_up.size() == m,
          "malformed Cch: array lengths disagree");
  check_offsets(cch.up_first_out, n, m, "malformed Cch: up_first_out");
  check_offsets(cch.down_first_out, n, m, "malformed Cch: down_first_out");
  for (std::size_t x = 0; x < n; ++x) {
    std::uint64_t prev = x;
    for (std::uint32_t a = cch.up_first_out[x]; a < cch.up_first_out[x + 1]; ++a) {
      require(cch.up_head[a] > prev, "malformed Cch: upward heads must rise above their tail");
      prev = cch.up_head[a];
    }
    const bool has_up = cch.up_first_out[x] < cch.up_first_out[x + 1];
    require(cch.elimination_tree_parent[x] == (has_up ? cch.up_head[cch.up_first_out[x]] : kInvalidId),
            "malformed Cch: elimination_tree_parent must be the lowest upper neighbour");
    for (std::uint32_t k = cch.down_first_out[x]; k < cch.down_first_out[x + 1]; ++k) {
      const std::uint32_t z = cch.down_head[k];
      const std::uint32_t a = cch.down_to_up[k];
      require(z < x && cch.up_first_out[z] <= a && a < cch.up_first_out[z + 1] && cch.up_head[a] == x,
              "malformed Cch: down_to_up must name the arc (down_head, rank)");
    }
  }
  // Chordality: every upper neighbour of x other than its parent p is an upper neighbour of
  // p. By induction every upper neighbour is then an ancestor, and every triangle's third arc
  // exists, which is what keeps the tasks of one level apart.
  require(internal::is_chordal(cch.up_first_out, cch.up_head), "malformed Cch: structure is not chordal");
  // The input-arc side of pass 1.
  const std::size_t input_m = cch.input_arc_to_up.size();
  require(cch.forward_input_arc.size() == m && cch.backward_input_arc.size() == m,
          "malformed Cch: input arc slots must have one entry per upward arc");
  check_offsets(cch.extra_forward_first_out, m, cch.extra_forward_input_arcs.size(),
                "malformed Cch: extra_forward_first_out");
  check_offsets(cch.extra_backward_first_out, m, cch.extra_backward_input_arcs.size(),
                "malformed Cch: extra_backward_first_out");
  for (const std::vector<std::uint32_t>* list : {&cch.forward_input_arc, &cch.backward_input_arc}) {
    for (std::uint32_t e : *list) {
      require(e == kInvalidId || e < input_m, "malformed Cch: input arc id out of range");
    }
  }
  for (const std::vector<std::uint32_t>* list : {&cch.extra_forward_input_arcs, &cch.extra_backward_input_arcs}) {
    for (std::uint32_t e : *list) {
      require(e < input_m, "malformed Cch: input arc id out of range");
    }
  }
}

Customizer prepare(const Cch& cch) {
  check_structure(cch);
  const std::uint32_t n = cch.node_count();
  std::vector<std::uint32_t> level(n, 0);
  std::uint32_t level_count = 1;
  for (std::uint32_t x = 0; x < n; ++x) {
    const std::uint32_t p = cch.elimination_tree_parent[x];
    if (p != kInvalidId) {
      level[p] = std::max(level[p], level[x] + 1);
    }
    level_count = std::max(level_count, level[x] + 1);
  }
  Customizer c;
  c.cch = &cch;
  c.level_first_out.assign(static_cast<std::size_t>(level_count) + 1, 0);
  for (std::uint32_t x = 0; x < n; ++x) {
    ++c.level_first_out[static_cast<std::size_t>(level[x]) + 1];
  }
  for (std::size_t l = 1; l < c.level_first_out.size(); ++l) {
    c.level_first_out[l] += c.level_first_out[l - 1];
  }
  c.nodes_by_level.resize(n);
  std::vector<std::uint32_t> next(c.level_first_out.begin(), c.level_first_out.end() - 1);
  for (std::uint32_t x = 0; x < n; ++x) {
    c.nodes_by_level[next[level[x]]++] = x;
  }

  // Tasks: maximal subtrees of at most `bound` ranks.
  const std::uint32_t bound = std::max(kTaskRanksMin, n / kTasksPerGraph);
  std::vector<std::uint32_t> size(n, 1);
  for (std::uint32_t x = 0; x < n; ++x) {
    const std::uint32_t p = cch.elimination_tree_parent[x];
    if (p != kInvalidId) {
      size[p] += size[x];
    }
  }
  std::vector<std::uint32_t> task(n);  // per rank its task, or kInvalidId
  std::uint32_t task_count = 0;
  for (std::uint32_t x = n; x-- > 0;) {
    const std::uint32_t p = cch.elimination_tree_parent[x];
    if (size[x] <= bound && (p == kInvalidId || size[p] > bound)) {
      task[x] = task_count++;
    } else {
      task[x] = p == kInvalidId ? kInvalidId : task[p];
    }
  }
  c.task_first_out.assign(static_cast<std::size_t>(task_count) + 1, 0);
  std::uint32_t top_count = 0;
  for (std::uint32_t x = 0; x < n; ++x) {
    if (task[x] != kInvalidId) {
      ++c.task_first_out[static_cast<std::size_t>(task[x]) + 1];
    } else {
      ++top_count;
    }
  }
  for (std::size_t t = 1; t < c.task_first_out.size(); ++t) {
    c.task_first_out[t] += c.task_first_out[t - 1];
  }
  c.task_ranks.resize(c.task_first_out.back());
  std::vector<std::uint32_t> task_next(c.task_first_out.begin(), c.task_first_out.end() - 1);
  std::vector<std::uint32_t> top_index(n, kInvalidId);
  c.top_ranks.reserve(top_count);
  for (std::uint32_t x = 0; x < n; ++x) {
    if (task[x] != kInvalidId) {
      c.task_ranks[task_next[task[x]]++] = x;
    } else {
      top_index[x] = static_cast<std::uint32_t>(c.top_ranks.size());
      c.top_ranks.push_back(x);
    }
  }
  // The work units form a tree: a task or top rank hands over to the top rank above it.
  c.top_parent.assign(top_count, kInvalidId);
  c.top_pending.assign(top_count, 0);
  for (std::uint32_t i = 0; i < top_count; ++i) {
    const std::uint32_t p = cch.elimination_tree_parent[c.top_ranks[i]];
    if (p != kInvalidId) {
      c.top_parent[i] = top_index[p];
      ++c.top_pending[top_index[p]];
    }
  }
  c.task_parent.assign(task_count, kInvalidId);
  for (std::uint32_t t = 0; t < task_count; ++t) {
    // A task's root is its highest rank; a parent above a task is always a top rank.
    const std::uint32_t p = cch.elimination_tree_parent[c.task_ranks[c.task_first_out[t + 1] - 1]];
    if (p != kInvalidId) {
      c.task_parent[t] = top_index[p];
      ++c.top_pending[top_index[p]];
    }
  }

  // Pass 1 as a scatter over the input arcs: sequential reads instead of one gather per arc.
  const std::size_t m = cch.up_head.size();
  if (2 * static_cast<std::uint64_t>(m) < kMax32) {
    c.input_slot.assign(cch.input_arc_to_up.size(), kInvalidId);
    for (std::size_t a = 0; a < m; ++a) {
      if (cch.forward_input_arc[a] != kInvalidId) {
        c.input_slot[cch.forward_input_arc[a]] = static_cast<std::uint32_t>(2 * a);
      }
      if (cch.backward_input_arc[a] != kInvalidId) {
        c.input_slot[cch.backward_input_arc[a]] = static_cast<std::uint32_t>(2 * a + 1);
      }
      for (std::uint32_t i = cch.extra_forward_first_out[a]; i < cch.extra_forward_first_out[a + 1]; ++i) {
        c.input_slot[cch.extra_forward_input_arcs[i]] = static_cast<std::uint32_t>(2 * a);
      }
      for (std::uint32_t i = cch.extra_backward_first_out[a]; i < cch.extra_backward_first_out[a + 1]; ++i) {
        c.input_slot[cch.extra_backward_input_arcs[i]] = static_cast<std::uint32_t>(2 * a + 1);
      }
    }
  }
  return c;
}

// Pass 1 as a gather per upward arc: parallel, and for structures too large for the scatter slots.
void gather_initial_weights(const Cch& cch, std::span<const std::uint32_t> weights, std::uint32_t* fw,
                            std::uint32_t* bw, std::size_t lo, std::size_t hi) {
  const std::uint32_t* w = weights.data();
  for (std::size_t a = lo; a < hi; ++a) {
    std::uint32_t f = kUnreachable;
    if (cch.forward_input_arc[a] != kInvalidId) {
      f = std::min(w[cch.forward_input_arc[a]], kUnreachable);
    }
    for (std::uint32_t i = cch.extra_forward_first_out[a]; i < cch.extra_forward_first_out[a + 1]; ++i) {
      f = std::min(f, w[cch.extra_forward_input_arcs[i]]);
    }
    std::uint32_t b = kUnreachable;
    if (cch.backward_input_arc[a] != kInvalidId) {
      b = std::min(w[cch.backward_input_arc[a]], kUnreachable);
    }
    for (std::uint32_t i = cch.extra_backward_first_out[a]; i < cch.extra_backward_first_out[a + 1]; ++i) {
      b = std::min(b, w[cch.extra_backward_input_arcs[i]]);
    }
    fw[a] = f;
    bw[a] = b;
  }
}

// Pass 1: every upward arc gets the least weight of its input arcs per direction, or
// 0x7fffffff. Weights above 0x7fffffff count as 0x7fffffff, so no later sum can wrap.
void initial_weights(const Customizer& c, std::span<const std::uint32_t> weights, std::uint32_t* fw,
                     std::uint32_t* bw, std::size_t m, bool threads) {
  // One thread scatters (sequential reads); several gather (each arc written by one thread).
  const bool parallel = threads && m >= kParallelArcsMin;
  if (parallel || c.input_slot.size() != weights.size()) {
    if (parallel) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kArcGrain), [&](const tbb::blocked_range<std::size_t>& r) {
        gather_initial_weights(*c.cch, weights, fw, bw, r.begin(), r.end());
      });
    } else {
      gather_initial_weights(*c.cch, weights, fw, bw, 0, m);
    }
    return;
  }
  std::fill(fw, fw + m, kUnreachable);
  std::fill(bw, bw + m, kUnreachable);
  std::uint32_t* metric[2] = {fw, bw};
  const std::uint32_t* slot = c.input_slot.data();
  for (std::size_t a = 0, e = weights.size(); a < e; ++a) {
    const std::uint32_t s = slot[a];
    if (s != kInvalidId) {
      std::uint32_t& value = metric[s & 1][s >> 1];
      value = std::min(value, weights[a]);
    }
  }
}

// Pass 2 for one rank.
inline void relax_rank(std::uint32_t x, const std::uint32_t* up_first_out, const std::uint32_t* up_head,
                       const std::uint32_t* down_first_out, const std::uint32_t* down_head,
                       const std::uint32_t* down_to_up, std::uint32_t* fw, std::uint32_t* bw,
                       std::uint32_t* scratch) {
  const std::uint32_t ub = up_first_out[x], ue = up_first_out[x + 1];
  if (ub == ue) {
    return;
  }
  for (std::uint32_t a = ub; a < ue; ++a) {
    scratch[up_head[a]] = a;
  }
  for (std::uint32_t k = down_first_out[x], ke = down_first_out[x + 1]; k < ke; ++k) {
    const std::uint32_t a_zx = down_to_up[k];
    const std::uint32_t f_zx = fw[a_zx];
    const std::uint32_t b_zx = bw[a_zx];
    if (f_zx == kUnreachable && b_zx == kUnreachable) {
      continue;  // no way through z in either direction: every sum is >= 0x7fffffff
    }
    // z's arcs with heads above x are the ones right after (z, x), heads ascending.
    const std::uint32_t z_end = up_first_out[down_head[k] + 1];
    for (std::uint32_t a_zw = a_zx + 1; a_zw < z_end; ++a_zw) {
      const std::uint32_t a_xw = scratch[up_head[a_zw]];
      fw[a_xw] = std::min(fw[a_xw], b_zx + fw[a_zw]);
      bw[a_xw] = std::min(bw[a_xw], bw[a_zw] + f_zx);
    }
  }
}

// Pass 2 for rank x over the lower neighbours [k_lo, k_hi) only, into private copies of x's
// arc weights (local_fw, local_bw, indexed from x's first arc): several threads share one
// heavy rank this way, and the copies are merged by minimum afterwards.
void relax_rank_part(std::uint32_t x, std::uint32_t k_lo, std::uint32_t k_hi, const std::uint32_t* up_first_out,
                     const std::uint32_t* up_head, const std::uint32_t* down_head, const std::uint32_t* down_to_up,
                     const std::uint32_t* fw, const std::uint32_t* bw, std::uint32_t* local_fw,
                     std::uint32_t* local_bw, std::uint32_t* scratch) {
  const std::uint32_t ub = up_first_out[x], ue = up_first_out[x + 1];
  for (std::uint32_t a = ub; a < ue; ++a) {
    scratch[up_head[a]] = a - ub;
  }
  for (std::uint32_t k = k_lo; k < k_hi; ++k) {
    const std::uint32_t a_zx = down_to_up[k];
    const std::uint32_t f_zx = fw[a_zx];
    const std::uint32_t b_zx = bw[a_zx];
    if (f_zx == kUnreachable && b_zx == kUnreachable) {
      continue;
    }
    const std::uint32_t z_end = up_first_out[down_head[k] + 1];
    for (std::uint32_t a_zw = a_zx + 1; a_zw < z_end; ++a_zw) {
      const std::uint32_t i = scratch[up_head[a_zw]];
      local_fw[i] = std::min(local_fw[i], b_zx + fw[a_zw]);
      local_bw[i] = std::min(local_bw[i], bw[a_zw] + f_zx);
    }
  }
}

// Triangles that relaxing rank x visits.
std::uint64_t rank_work(std::uint32_t x, const std::uint32_t* up_first_out, const std::uint32_t* down_first_out,
                        const std::uint32_t* down_head, const std::uint32_t* down_to_up) {
  std::uint64_t work = 0;
  for (std::uint32_t k = down_first_out[x], ke = down_first_out[x + 1]; k < ke; ++k) {
    work += up_first_out[down_head[k] + 1] - down_to_up[k] - 1;
  }
  return work;
}

void customize_metric(const Customizer& c, std::span<const std::uint32_t> weights, CchMetric& metric) {
  require(c.cch != nullptr, "customizer has no structure");
  const Cch& cch = *c.cch;
  if (weights.size() != cch.input_arc_to_up.size()) {
    fail("weights length must equal input arc count (weights " + std::to_string(weights.size()) +
         ", input arcs " + std::to_string(cch.input_arc_to_up.size()) + ")");
  }
  const std::size_t m = cch.up_head.size();
  const std::uint32_t n = cch.node_count();
  metric.forward.resize(m);
  metric.backward.resize(m);
  std::uint32_t* fw = metric.forward.data();
  std::uint32_t* bw = metric.backward.data();
  const std::uint32_t* up_first_out = cch.up_first_out.data();
  const std::uint32_t* up_head = cch.up_head.data();
  const std::uint32_t* down_first_out = cch.down_first_out.data();
  const std::uint32_t* down_head = cch.down_head.data();
  const std::uint32_t* down_to_up = cch.down_to_up.data();

  const std::shared_ptr<tbb::task_arena> arena = detail::pool_arena();
  const std::uint32_t threads = arena ? static_cast<std::uint32_t>(arena->max_concurrency()) : 1;
  auto relax_list = [&](const std::uint32_t* ranks, std::size_t lo, std::size_t hi) {
    std::uint32_t* scratch = internal::thread_rank_scratch(n);
    for (std::size_t i = lo; i < hi; ++i) {
      relax_rank(ranks[i], up_first_out, up_head, down_first_out, down_head, down_to_up, fw, bw, scratch);
    }
  };
  // A rank with many triangles shares its lower neighbours out among the threads.
  auto relax_top_rank = [&](std::uint32_t x) {
    const std::uint32_t ub = up_first_out[x], ue = up_first_out[x + 1];
    const std::uint32_t db = down_first_out[x], de = down_first_out[x + 1];
    const std::uint32_t chunks = std::min<std::uint32_t>(4 * threads, (de - db) / kSharedRankMinNeighbours);
    if (chunks < 2 || rank_work(x, up_first_out, down_first_out, down_head, down_to_up) < kSharedRankWork) {
      relax_rank(x, up_first_out, up_head, down_first_out, down_head, down_to_up, fw, bw, internal::thread_rank_scratch(n));
      return;
    }
    // Heavy ranks of independent subtrees may run at once: each has its own buffer (one
    // allocation per heavy rank, small against its work).
    const std::size_t d = ue - ub;
    std::vector<std::uint32_t> shared_buffer(static_cast<std::size_t>(chunks) * 2 * d);
    tbb::parallel_for(
        tbb::blocked_range<std::uint32_t>(0, chunks, 1),
        [&](const tbb::blocked_range<std::uint32_t>& r) {
          for (std::uint32_t p = r.begin(); p < r.end(); ++p) {
            std::uint32_t* local_fw = shared_buffer.data() + p * 2 * d;
            std::uint32_t* local_bw = local_fw + d;
            std::copy(fw + ub, fw + ue, local_fw);
            std::copy(bw + ub, bw + ue, local_bw);
            const std::uint32_t k_lo = db + static_cast<std::uint32_t>(std::uint64_t{de - db} * p / chunks);
            const std::uint32_t k_hi = db + static_cast<std::uint32_t>(std::uint64_t{de - db} * (p + 1) / chunks);
            relax_rank_part(x, k_lo, k_hi, up_first_out, up_head, down_head, down_to_up, fw, bw, local_fw, local_bw,
                            internal::thread_rank_scratch(n));
          }
        },
        tbb::simple_partitioner());
    for (std::uint32_t p = 0; p < chunks; ++p) {
      const std::uint32_t* local_fw = shared_buffer.data() + p * 2 * d;
      const std::uint32_t* local_bw = local_fw + d;
      for (std::size_t i = 0; i < d; ++i) {
        fw[ub + i] = std::min(fw[ub + i], local_fw[i]);
        bw[ub + i] = std::min(bw[ub + i], local_bw[i]);
      }
    }
  };
  if (!arena) {
    initial_weights(c, weights, fw, bw, m, false);
    std::uint32_t* scratch = internal::thread_rank_scratch(n);
    for (std::uint32_t x = 0; x < n; ++x) {
      relax_rank(x, up_first_out, up_head, down_first_out, down_head, down_to_up, fw, bw, scratch);
    }
    return;
  }
  arena->execute([&] {
    // A gather on few threads is slower than the scatter on one.
    initial_weights(c, weights, fw, bw, m, threads >= 4);
    // Units run as soon as everything below them is done: no barrier between unrelated
    // subtrees, and no recursion however deep the tree.
    const std::size_t tasks = c.task_first_out.size() - 1;
    std::unique_ptr<std::atomic<std::uint32_t>[]> pending(new std::atomic<std::uint32_t>[c.top_ranks.size()]);
    std::vector<std::uint32_t> ready;
    for (std::size_t i = 0; i < c.top_ranks.size(); ++i) {
      pending[i].store(c.top_pending[i], std::memory_order_relaxed);
      if (c.top_pending[i] == 0) {
        ready.push_back(static_cast<std::uint32_t>(tasks + i));
      }
    }
    for (std::size_t t = 0; t < tasks; ++t) {
      ready.push_back(static_cast<std::uint32_t>(t));
    }
    // Units 0 .. tasks - 1 are tasks, the others top ranks.
    tbb::parallel_for_each(ready.begin(), ready.end(), [&](std::uint32_t unit, tbb::feeder<std::uint32_t>& feeder) {
      std::uint32_t parent;
      if (unit < tasks) {
        relax_list(c.task_ranks.data(), c.task_first_out[unit], c.task_first_out[unit + 1]);
        parent = c.task_parent[unit];
      } else {
        const std::uint32_t i = unit - static_cast<std::uint32_t>(tasks);
        relax_top_rank(c.top_ranks[i]);
        parent = c.top_parent[i];
      }
      if (parent != kInvalidId && pending[parent].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        feeder.add(static_cast<std::uint32_t>(tasks + parent));
      }
    });
  });
}

}  // namespace

CchMetricView view_of(const CchMetric& metric) {
  return CchMetricView{metric.forward, metric.backward, metric.unpack_index.get()};
}

Customizer prepare_customization(const Cch& cch) {
  return guarded([&] { return prepare(cch); });
}

void customize_into(const Customizer& customizer, std::span<const std::uint32_t> weights, CchMetric& metric) {
  guarded([&] {
    // Cleared in place, as a view taken before still points at it; a metric that shares its
    // index with copies then takes a new one of its own.
    if (metric.unpack_index) {
      metric.unpack_index->invalidate();
    }
    if (!metric.unpack_index || metric.unpack_index.use_count() > 1) {
      metric.unpack_index = std::make_shared<detail::UnpackIndex>();
    }
    customize_metric(customizer, weights, metric);
  });
}

CchMetric customize_new_metric(const Customizer& customizer, std::span<const std::uint32_t> weights) {
  CchMetric metric;
  customize_into(customizer, weights, metric);
  return metric;
}

CchMetric customize(const Cch& cch, std::span<const std::uint32_t> weights) {
  const Customizer customizer = prepare_customization(cch);
  return customize_new_metric(customizer, weights);
}

std::uint64_t memory_bytes(const detail::UnpackIndex* index) { return index ? index->memory_bytes() : 0; }

std::uint64_t memory_bytes(const CchMetric& metric) {
  return internal::capacity_bytes(metric.forward, metric.backward) + memory_bytes(metric.unpack_index.get());
}

std::uint64_t memory_bytes(const Customizer& c) {
  return internal::capacity_bytes(c.nodes_by_level, c.level_first_out, c.task_first_out, c.task_ranks, c.task_parent,
                                  c.top_ranks, c.top_parent, c.top_pending, c.input_slot);
}

}  // namespace kesu::cch
