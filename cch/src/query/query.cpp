// Elimination-tree queries: the many-to-many sweep behind query_matrix and the pruned
// one-to-one query object.
#include "kesu/cch/query.h"

#include <algorithm>

#include "internal/capacity.h"
#include "internal/elimination_path.h"
#include "internal/permutation.h"
#include "internal/unpack.h"
#include "kesu/cch/error.h"

namespace kesu::cch {
namespace {

using internal::check_metric;
using internal::check_node;
using internal::saturating_add;

// What the sweeps index through: cheap enough to run for every matrix (branch-free loops,
// vectorized even where the build does not vectorize by default).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize")))
#endif
void check_sweep_view(const CchView& view) {
  const std::size_t n = view.rank.size();
  const std::size_t m = view.up_head.size();
  require(n < 0xFFFFFFFFull && m <= 0xFFFFFFFFull, "malformed CchView: counts must fit u32");
  require(view.elimination_tree_parent.size() == n && view.up_first_out.size() == n + 1,
          "malformed CchView: array lengths disagree");
  const std::uint32_t n32 = static_cast<std::uint32_t>(n);
  // Integer accumulators rather than bools, so that the loops vectorize.
  const std::uint32_t* head = view.up_head.data();
  std::uint32_t bad_heads = 0;
  for (std::size_t a = 0; a < m; ++a) {
    bad_heads |= static_cast<std::uint32_t>(head[a] >= n32);
  }
  require(bad_heads == 0, "malformed CchView: up_head contains a node id >= node_count");
  const std::uint32_t* rank = view.rank.data();
  std::uint32_t bad_ranks = 0;
  for (std::size_t x = 0; x < n; ++x) {
    bad_ranks |= static_cast<std::uint32_t>(rank[x] >= n32);
  }
  require(bad_ranks == 0, "malformed CchView: rank contains a value >= node_count");
  const std::uint32_t* first_out = view.up_first_out.data();
  std::uint32_t bad_offsets = static_cast<std::uint32_t>(first_out[n] > m);
  for (std::size_t x = 0; x < n; ++x) {
    bad_offsets |= static_cast<std::uint32_t>(first_out[x] > first_out[x + 1]);
  }
  require(bad_offsets == 0, "malformed CchView: up_first_out must not decrease or pass cch_arc_count");
  // A parent above its child keeps every walk to the root finite: with p + 1 (a root's
  // 0xFFFFFFFF becomes 0), the rule reads p + 1 == 0 or x + 1 < p + 1 <= n.
  const std::uint32_t* parent = view.elimination_tree_parent.data();
  std::uint32_t bad_parents = 0;
  for (std::uint32_t x = 0; x < n32; ++x) {
    const std::uint32_t q = parent[x] + 1;
    bad_parents |= static_cast<std::uint32_t>(q != 0) & (static_cast<std::uint32_t>(q <= x + 1) |
                                                         static_cast<std::uint32_t>(q > n32));
  }
  const bool parents_ok = bad_parents == 0;
  require(parents_ok, "malformed CchView: parent must rank above its child");
}

}  // namespace

// ---- ElimTreeQuery ----

ElimTreeQuery::ElimTreeQuery(const CchView& view) : view_(view) {
  guarded([&] {
    check_sweep_view(view);
    distance_.assign(view.node_count(), kUnreachable);
    in_backward_search_space_.assign((static_cast<std::size_t>(view.node_count()) + 63) / 64, 0);
  });
}

void ElimTreeQuery::pin_targets(std::span<const std::uint32_t> targets) {
  require(pinned_targets_.empty() && marked_first_out_.empty(),
          "pin_targets called twice on the same query: in_backward_search_space marks are never reset, so "
          "re-pinning would corrupt results; create a fresh ElimTreeQuery instead");
  for (std::uint32_t t : targets) {
    check_node(view_, t);
  }
  // A pin that fails half-way leaves marks that cannot be taken back: the query refuses to
  // sweep from then on.
  pin_failed_ = true;
  guarded([&] {
    pinned_targets_.reserve(targets.size());
    pinned_stops_.reserve(targets.size());
    const std::uint32_t* parent = view_.elimination_tree_parent.data();
    std::uint64_t* marks = in_backward_search_space_.data();
    for (std::uint32_t t : targets) {
      const std::uint32_t r = view_.rank[t];
      pinned_targets_.push_back(r);
      std::uint32_t c = r;
      while (c != kInvalidId && !((marks[c >> 6] >> (c & 63)) & 1u)) {
        marks[c >> 6] |= std::uint64_t{1} << (c & 63);
        c = parent[c];
      }
      pinned_stops_.push_back(c);
    }
    // The marked ranks top-down: segments from the last target's to the first's, each
    // walked upward and then reversed, so that every segment follows the one holding its stop.
    work_.clear();
    for (std::size_t i = pinned_targets_.size(); i-- > 0;) {
      for (std::uint32_t c = pinned_targets_[i]; c != pinned_stops_[i]; c = parent[c]) {
        work_.push_back(c);
      }
    }
    std::reverse(work_.begin(), work_.end());
    // distance_ holds each marked rank's position while the lists are built; every head of a
    // marked rank is a marked ancestor and so already has one. Everything is allocated first,
    // so that a failed allocation cannot leave positions behind in distance_.
    const std::uint32_t* up_first_out = view_.up_first_out.data();
    const std::uint32_t* up_head = view_.up_head.data();
    std::size_t marked_arcs = 0;
    for (std::uint32_t x : work_) {
      marked_arcs += up_first_out[x + 1] - up_first_out[x];
    }
    marked_first_out_.assign(work_.size() + 1, 0);
    marked_first_arc_.resize(work_.size());
    marked_head_.reserve(marked_arcs);
    pinned_position_.resize(pinned_targets_.size());
    marked_distance_.assign(work_.size(), kUnreachable);
    for (std::size_t i = 0; i < work_.size(); ++i) {
      const std::uint32_t x = work_[i];
      distance_[x] = static_cast<std::uint32_t>(i);
      marked_first_arc_[i] = up_first_out[x];
      for (std::uint32_t a = up_first_out[x], e = up_first_out[x + 1]; a < e; ++a) {
        marked_head_.push_back(distance_[up_head[a]]);
      }
      marked_first_out_[i + 1] = static_cast<std::uint32_t>(marked_head_.size());
    }
    for (std::size_t i = 0; i < pinned_targets_.size(); ++i) {
      pinned_position_[i] = distance_[pinned_targets_[i]];
    }
    for (std::uint32_t x : work_) {
      distance_[x] = kUnreachable;
    }
  });
  pin_failed_ = false;
}

void ElimTreeQuery::reset() {
  // Only the source's path is written in distance_; the marked ranks have their own list.
  const std::uint32_t* parent = view_.elimination_tree_parent.data();
  for (std::uint32_t c = last_source_; c != kInvalidId; c = parent[c]) {
    distance_[c] = kUnreachable;
  }
  last_source_ = kInvalidId;
}

void ElimTreeQuery::sweep(const CchMetricView& metric, std::uint32_t source) {
  require(!pin_failed_, "pin_targets failed on this query; create a fresh ElimTreeQuery instead");
  check_metric(view_, metric);
  check_node(view_, source);
  const std::uint32_t* parent = view_.elimination_tree_parent.data();
  const std::uint32_t* up_first_out = view_.up_first_out.data();
  const std::uint32_t* up_head = view_.up_head.data();
  const std::uint32_t* fw = metric.forward.data();
  const std::uint32_t* bw = metric.backward.data();
  std::uint32_t* dist = distance_.data();

  const std::uint32_t r = view_.rank[source];
  dist[r] = 0;
  last_source_ = r;
  for (std::uint32_t x = r; x != kInvalidId; x = parent[x]) {
    const std::uint32_t dx = dist[x];
    if (dx == kUnreachable) {
      continue;
    }
    for (std::uint32_t a = up_first_out[x], e = up_first_out[x + 1]; a < e; ++a) {
      const std::uint32_t v = up_head[a];
      dist[v] = std::min(dist[v], saturating_add(dx, fw[a]));
    }
  }

  // Downward phase, top-down over the marked ranks: a rank's distance is the best of its own
  // upward distance and, over its upward arcs, the head's distance plus the backward weight.
  const std::uint32_t* first_out = marked_first_out_.data();
  const std::uint32_t* head = marked_head_.data();
  const std::uint32_t* first_arc = marked_first_arc_.data();
  std::uint32_t* md = marked_distance_.data();
  for (std::size_t i = 0, u = work_.size(); i < u; ++i) {
    // In 64 bits no sum wraps, and v never rises above its start, at most 0x7fffffff; an
    // unreachable head adds at least 0x7fffffff and so never lowers it.
    // Two running minima halve the chain of dependent min operations.
    std::uint64_t v = dist[work_[i]], w = v;
    const std::uint32_t* weight = bw + first_arc[i] - first_out[i];
    std::uint32_t k = first_out[i];
    const std::uint32_t e = first_out[i + 1];
    for (; k + 1 < e; k += 2) {
      v = std::min<std::uint64_t>(v, std::uint64_t{weight[k]} + md[head[k]]);
      w = std::min<std::uint64_t>(w, std::uint64_t{weight[k + 1]} + md[head[k + 1]]);
    }
    if (k < e) {
      v = std::min<std::uint64_t>(v, std::uint64_t{weight[k]} + md[head[k]]);
    }
    md[i] = static_cast<std::uint32_t>(std::min(v, w));
  }
}

void ElimTreeQuery::read_pinned_distances(std::span<std::uint32_t> out) const {
  require(!pin_failed_, "pin_targets failed on this query; create a fresh ElimTreeQuery instead");
  require(out.size() == pinned_targets_.size(), "out buffer length must equal pinned-target count");
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = marked_distance_[pinned_position_[i]];
  }
}

std::vector<std::uint32_t> query_matrix(const CchView& view, const CchMetricView& metric,
                                        std::span<const std::uint32_t> sources,
                                        std::span<const std::uint32_t> targets) {
  if (sources.empty() || targets.empty()) {
    return {};
  }
  return guarded([&] {
    check_metric(view, metric);
    for (std::uint32_t s : sources) {
      check_node(view, s);
    }
    const std::uint64_t cells = static_cast<std::uint64_t>(sources.size()) * targets.size();
    require(cells / targets.size() == sources.size() && cells <= std::vector<std::uint32_t>().max_size(),
            "contraction hierarchy: allocation size overflows");
    ElimTreeQuery query(view);
    query.pin_targets(targets);
    std::vector<std::uint32_t> result(cells);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      query.reset();
      query.sweep(metric, sources[i]);
      query.read_pinned_distances(std::span<std::uint32_t>(result.data() + i * targets.size(), targets.size()));
    }
    return result;
  });
}

// ---- CchQuery ----

CchQuery::CchQuery(const CchView& view) : view_(view) {
  guarded([&] {
    check_view(view);
    const std::uint32_t n = view.node_count();
    order_ = internal::invert_permutation(view.rank);
    const std::uint32_t height = internal::fill_head_depths(view, head_depth8_, head_depth16_, head_depth32_);
    rank_step_.resize(static_cast<std::size_t>(n) + 1);
    for (std::uint32_t x = 0; x <= n; ++x) {
      rank_step_[x] = {view.up_first_out[x], x < n ? view.elimination_tree_parent[x] : kInvalidId};
    }
    forward_path_.resize(height);
    backward_path_.resize(height);
    forward_label_.resize(height);
    backward_label_.resize(height);
  });
}

void CchQuery::reset() {
  sources_.clear();
  targets_.clear();
  best_ = kUnreachable;
  meeting_ = kInvalidId;
}

void CchQuery::add_source(std::uint32_t node, std::uint32_t offset) {
  check_node(view_, node);
  guarded([&] { sources_.push_back({view_.rank[node], std::min(offset, kUnreachable)}); });
}

void CchQuery::add_target(std::uint32_t node, std::uint32_t offset) {
  check_node(view_, node);
  guarded([&] { targets_.push_back({view_.rank[node], std::min(offset, kUnreachable)}); });
}

// Labels are written only on the elimination paths of the seeds, so clearing walks those.
// Predecessors need no clearing: one is read only where this run set a finite distance, and
// that run also set it (seeds get "none" when seeded).
void CchQuery::clear_labels() {
  const std::uint32_t* parent = view_.elimination_tree_parent.data();
  for (std::uint32_t s : dirty_forward_) {
    for (std::uint32_t c = s; c != kInvalidId; c = parent[c]) {
      forward_distance_[c] = kUnreachable;
    }
  }
  for (std::uint32_t t : dirty_backward_) {
    for (std::uint32_t c = t; c != kInvalidId; c = parent[c]) {
      backward_distance_[c] = kUnreachable;
    }
  }
  dirty_forward_.clear();
  dirty_backward_.clear();
}

// The union of the elimination paths of `starts`, in ascending rank.
void CchQuery::collect(std::vector<std::uint32_t>& space, const std::vector<Seed>& starts) {
  space.clear();
  const std::uint32_t* parent = view_.elimination_tree_parent.data();
  if (++stamp_ == 0) {
    std::fill(visit_stamp_.begin(), visit_stamp_.end(), 0);
    stamp_ = 1;
  }
  for (const Seed& s : starts) {
    for (std::uint32_t c = s.rank; c != kInvalidId && visit_stamp_[c] != stamp_; c = parent[c]) {
      visit_stamp_[c] = stamp_;
      space.push_back(c);
    }
  }
  std::sort(space.begin(), space.end());
}

namespace {

// Relaxes the upward arcs of x unless nothing above x can beat `best`.
inline void relax_up(std::uint32_t x, std::uint32_t best, const std::uint32_t* up_first_out,
                     const std::uint32_t* up_head, const std::uint32_t* weight, std::uint32_t* dist,
                     std::uint32_t* pred) {
  const std::uint32_t dx = dist[x];
  if (dx >= best) {
    return;
  }
  for (std::uint32_t a = up_first_out[x], e = up_first_out[x + 1]; a < e; ++a) {
    const std::uint32_t v = up_head[a];
    const std::uint32_t d = saturating_add(dx, weight[a]);
    if (d < dist[v]) {
      dist[v] = d;
      pred[v] = x;
    }
  }
}

}  // namespace

// One source and one target: both searches run on the elimination paths of their ends, so
// the paths are walked first (the two chains of parent loads overlap) and the labels are
// indexed by depth. Below the lowest common ancestor the searches are independent; from
// there up every rank is a candidate meeting rank, lowest first.
template <class Depth>
void CchQuery::run_pair(const Depth* head_depth) {
  const RankStep* step = rank_step_.data();
  const std::uint32_t* fw = metric_.forward.data();
  const std::uint32_t* bw = metric_.backward.data();
  std::uint32_t* pf = forward_path_.data();
  std::uint32_t* pb = backward_path_.data();
  std::uint32_t x = sources_[0].rank, y = targets_[0].rank;
  std::uint32_t lf = 0, lb = 0;
  while (x != kInvalidId && y != kInvalidId) {
    pf[lf++] = x;
    pb[lb++] = y;
    const RankStep sx = step[x], sy = step[y];
    __builtin_prefetch(head_depth + sx.first);
    __builtin_prefetch(fw + sx.first);
    __builtin_prefetch(head_depth + sy.first);
    __builtin_prefetch(bw + sy.first);
    x = sx.parent;
    y = sy.parent;
  }
  for (; x != kInvalidId; x = step[x].parent) {
    pf[lf++] = x;
    __builtin_prefetch(head_depth + step[x].first);
    __builtin_prefetch(fw + step[x].first);
  }
  for (; y != kInvalidId; y = step[y].parent) {
    pb[lb++] = y;
    __builtin_prefetch(head_depth + step[y].first);
    __builtin_prefetch(bw + step[y].first);
  }
  forward_length_ = lf;
  backward_length_ = lb;
  if (pf[lf - 1] != pb[lb - 1]) {
    return;  // different trees: no route
  }
  std::uint32_t common = 1;  // ranks both paths share
  while (common < lf && common < lb && pf[lf - 1 - common] == pb[lb - 1 - common]) {
    ++common;
  }
  using internal::kNoPathLabel;
  using internal::relax_path;
  std::uint64_t* fl = forward_label_.data();
  std::uint64_t* bl = backward_label_.data();
  std::fill(fl, fl + lf, kNoPathLabel);
  std::fill(bl, bl + lb, kNoPathLabel);
  fl[lf - 1] = std::uint64_t{sources_[0].offset} << 32 | kInvalidId;
  bl[lb - 1] = std::uint64_t{targets_[0].offset} << 32 | kInvalidId;
  for (std::uint32_t d = lf - 1; d >= common; --d) {
    const std::uint32_t r = pf[lf - 1 - d];
    relax_path(d, kUnreachable, step[r].first, step[r + 1].first, head_depth, fw, fl);
  }
  for (std::uint32_t d = lb - 1; d >= common; --d) {
    const std::uint32_t r = pb[lb - 1 - d];
    relax_path(d, kUnreachable, step[r].first, step[r + 1].first, head_depth, bw, bl);
  }
  std::uint32_t best = kUnreachable, meeting = kInvalidId;
  for (std::uint32_t d = common; d-- > 0;) {
    const std::uint32_t total =
        saturating_add(static_cast<std::uint32_t>(fl[d] >> 32), static_cast<std::uint32_t>(bl[d] >> 32));
    if (total < best) {
      best = total;
      meeting = d;
    }
    const std::uint32_t r = pf[lf - 1 - d];
    const std::uint32_t first = step[r].first, end = step[r + 1].first;
    relax_path(d, best, first, end, head_depth, fw, fl);
    relax_path(d, best, first, end, head_depth, bw, bl);
  }
  best_ = best;
  meeting_ = meeting;
}

void CchQuery::run_sets() {
  guarded([&] {
    collect(forward_space_, sources_);
    collect(backward_space_, targets_);
  });
  for (const Seed& s : sources_) {
    forward_distance_[s.rank] = std::min(forward_distance_[s.rank], s.offset);
    forward_pred_[s.rank] = kInvalidId;
  }
  for (const Seed& t : targets_) {
    backward_distance_[t.rank] = std::min(backward_distance_[t.rank], t.offset);
    backward_pred_[t.rank] = kInvalidId;
  }
  const std::uint32_t* up_first_out = view_.up_first_out.data();
  const std::uint32_t* up_head = view_.up_head.data();
  const std::uint32_t* fw = metric_.forward.data();
  const std::uint32_t* bw = metric_.backward.data();
  std::uint32_t* fd = forward_distance_.data();
  std::uint32_t* bd = backward_distance_.data();
  std::uint32_t* fp = forward_pred_.data();
  std::uint32_t* bp = backward_pred_.data();
  const std::size_t fn = forward_space_.size(), bn = backward_space_.size();
  std::uint32_t best = kUnreachable, meeting = kInvalidId;
  std::size_t i = 0, j = 0;
  while (i < fn || j < bn) {
    const std::uint32_t x = i < fn ? forward_space_[i] : kInvalidId;
    const std::uint32_t y = j < bn ? backward_space_[j] : kInvalidId;
    if (x < y) {
      relax_up(x, best, up_first_out, up_head, fw, fd, fp);
      ++i;
    } else if (y < x) {
      relax_up(y, best, up_first_out, up_head, bw, bd, bp);
      ++j;
    } else {
      const std::uint32_t total = saturating_add(fd[x], bd[x]);
      if (total < best) {
        best = total;
        meeting = x;
      }
      relax_up(x, best, up_first_out, up_head, fw, fd, fp);
      relax_up(x, best, up_first_out, up_head, bw, bd, bp);
      ++i;
      ++j;
    }
  }
  best_ = best;
  meeting_ = meeting;
}

void CchQuery::run(const CchMetricView& metric) {
  check_metric(view_, metric);
  clear_labels();
  metric_ = metric;
  best_ = kUnreachable;
  meeting_ = kInvalidId;
  pair_result_ = false;
  if (sources_.empty() || targets_.empty()) {
    return;
  }
  if (sources_.size() == 1 && targets_.size() == 1) {
    pair_result_ = true;
    internal::with_head_depths(head_depth8_, head_depth16_, head_depth32_,
                               [&](const auto* head_depth) { run_pair(head_depth); });
    return;
  }
  // The per-rank arrays of the general search are allocated on its first run, all or none.
  if (visit_stamp_.empty()) {
    guarded([&] {
      const std::uint32_t n = view_.node_count();
      std::vector<std::uint32_t> fd(n, kUnreachable), bd(n, kUnreachable), fp(n, kInvalidId), bp(n, kInvalidId),
          stamps(n, 0);
      forward_distance_.swap(fd);
      backward_distance_.swap(bd);
      forward_pred_.swap(fp);
      backward_pred_.swap(bp);
      visit_stamp_.swap(stamps);
    });
  }
  // Recorded first, so that the labels are cleared by the next run whatever happens here.
  guarded([&] {
    for (const Seed& s : sources_) dirty_forward_.push_back(s.rank);
    for (const Seed& t : targets_) dirty_backward_.push_back(t.rank);
  });
  run_sets();
}

std::uint32_t CchQuery::chain(std::vector<internal::UnpackTask>& arcs) const {
  // The meeting rank's forward predecessors down to the source, and its backward ones down
  // to the target.
  std::vector<std::uint32_t> up, down;
  if (pair_result_) {
    const std::uint32_t lf = forward_length_, lb = backward_length_;
    for (std::uint32_t d = meeting_; d != kInvalidId; d = static_cast<std::uint32_t>(forward_label_[d])) {
      up.push_back(forward_path_[lf - 1 - d]);
    }
    for (std::uint32_t d = meeting_; d != kInvalidId; d = static_cast<std::uint32_t>(backward_label_[d])) {
      down.push_back(backward_path_[lb - 1 - d]);
    }
  } else {
    for (std::uint32_t x = meeting_; x != kInvalidId; x = forward_pred_[x]) {
      up.push_back(x);
    }
    for (std::uint32_t x = meeting_; x != kInvalidId; x = backward_pred_[x]) {
      down.push_back(x);
    }
  }
  arcs.clear();
  arcs.reserve(up.size() + down.size());
  for (std::size_t k = up.size() - 1; k > 0; --k) {
    const std::uint32_t u = up[k], v = up[k - 1];
    const std::uint32_t arc = internal::find_up_arc(view_, u, v);
    require(arc != kInvalidId, "forward up-arc on elim path");
    arcs.push_back({u, v, arc, true});
  }
  for (std::size_t k = 0; k + 1 < down.size(); ++k) {
    const std::uint32_t h = down[k], p = down[k + 1];
    const std::uint32_t arc = internal::find_up_arc(view_, p, h);
    require(arc != kInvalidId, "backward up-arc on elim path");
    arcs.push_back({p, h, arc, false});
  }
  return down.back();
}

std::vector<std::uint32_t> CchQuery::node_path() const {
  if (meeting_ == kInvalidId) {
    return {};
  }
  return guarded([&] {
    std::vector<internal::UnpackTask> arcs;
    const std::uint32_t last = chain(arcs);
    std::vector<std::uint32_t> path;
    std::vector<internal::UnpackTask> stack;
    for (const internal::UnpackTask& arc : arcs) {
      internal::unpack_arc(view_, metric_, order_, arc, stack, path);
    }
    path.push_back(order_[last]);
    return path;
  });
}

std::vector<detail::UnpackTask> CchQuery::arc_path() const {
  if (meeting_ == kInvalidId) {
    return {};
  }
  return guarded([&] {
    std::vector<internal::UnpackTask> arcs;
    chain(arcs);
    return arcs;
  });
}

std::uint64_t CchQuery::memory_bytes() const {
  return internal::capacity_bytes(order_, head_depth8_, head_depth16_, head_depth32_, rank_step_, forward_path_,
                                  backward_path_, forward_label_, backward_label_, forward_distance_,
                                  backward_distance_, forward_pred_, backward_pred_, visit_stamp_, sources_, targets_,
                                  dirty_forward_, dirty_backward_, forward_space_, backward_space_);
}

}  // namespace kesu::cch
