// The path unpacker: forward sweep up the source's elimination path, backward sweep up the
// target's, the lowest meeting rank of least total, then shortcut expansion.
#include "kesu/cch/path.h"

#include "internal/permutation.h"
#include "internal/unpack.h"
#include "kesu/cch/error.h"

namespace kesu::cch {
namespace {

using internal::saturating_add;

// Distances are stored XOR 0x7fffffff so that a page's default 0 reads as unreachable.
inline std::uint32_t decode(std::uint32_t stored) { return stored ^ kUnreachable; }

// Starts loading the arcs of the next rank up while the current one is relaxed: the low end
// of an elimination path is rarely in cache.
inline void prefetch_arcs(std::uint32_t x, const std::uint32_t* up_first_out, const std::uint32_t* up_head,
                          const std::uint32_t* weight) {
  // kInvalidId is the parent past the root, so there is no next rank to load.
  if (x != kInvalidId) {
    const std::uint32_t a = up_first_out[x];
    __builtin_prefetch(up_head + a);
    __builtin_prefetch(weight + a);
  }
}

// Relaxes the up-arcs of rank x, reached at distance d, into one sweep's labels.
inline void relax_up_arcs(std::uint32_t x, std::uint32_t d, const std::uint32_t* up_first_out,
                          const std::uint32_t* up_head, const std::uint32_t* weight, PagedArray& distance,
                          PagedArray& pred) {
  // Arcs of rank x occupy [up_first_out[x], up_first_out[x+1]). saturating_add keeps a large sum
  // from wrapping. Only a strictly smaller distance replaces a label, so the first predecessor
  // found keeps ties.
  for (std::uint32_t a = up_first_out[x], e = up_first_out[x + 1]; a < e; ++a) {
    const std::uint32_t h = up_head[a];
    const std::uint32_t nd = saturating_add(d, weight[a]);
    if (nd < decode(distance.get_unchecked(h))) {
      // XOR is its own inverse, so decode also encodes the value for storage.
      distance.slot_unchecked(h) = decode(nd);
      pred.slot_unchecked(h) = x;
    }
  }
}

}  // namespace

// rank_to_node_ maps ranks back to node ids for the output. The distance pages default to 0, which
// reads as unreachable, and the predecessors default to kInvalidId.
PathUnpacker::PathUnpacker(const CchView& view, std::uint64_t memory_limit)
    : view_(view), memory_limit_(memory_limit) {
  guarded([&] {
    check_view(view);
    const std::uint32_t n = view.node_count();
    rank_to_node_ = internal::invert_permutation(view.rank);
    forward_distance_ = PagedArray(n, 0);
    forward_pred_ = PagedArray(n, kInvalidId);
    forward_mark_ = PagedByteArray(n, 0);
    backward_distance_ = PagedArray(n, 0);
    backward_pred_ = PagedArray(n, kInvalidId);
  });
}

// Counts 4 bytes per element of the reserved capacity of rank_to_node_ and chain_.
// search_elim_paths compares this total against memory_limit_ before each sweep.
std::uint64_t PathUnpacker::memory_bytes() const {
  return 4 * (static_cast<std::uint64_t>(rank_to_node_.capacity()) + chain_.capacity()) +
         sizeof(detail::UnpackTask) * static_cast<std::uint64_t>(unpack_stack_.capacity()) +
         forward_distance_.retained_bytes() + forward_pred_.retained_bytes() + forward_mark_.retained_bytes() +
         backward_distance_.retained_bytes() + backward_pred_.retained_bytes();
}

void PathUnpacker::check_query(const CchMetricView& metric, std::uint32_t node) const {
  internal::check_metric(view_, metric);
  internal::check_node(view_, node);
}

void PathUnpacker::search_elim_paths(const CchMetricView& metric, std::uint32_t source) {
  // Over the limit, every page and buffer is released before the query; swapping with an empty
  // vector drops its capacity. rank_to_node_ is kept, so its share alone can keep the total above
  // the limit.
  if (memory_bytes() > memory_limit_) {
    forward_distance_.clear();
    forward_pred_.clear();
    forward_mark_.clear();
    backward_distance_.clear();
    backward_pred_.clear();
    std::vector<std::uint32_t>().swap(chain_);
    std::vector<detail::UnpackTask>().swap(unpack_stack_);
  }
  // Only the forward labels are reset here; collect_up_arc_path resets the backward labels for
  // each target.
  forward_distance_.reset(0);
  forward_pred_.reset(kInvalidId);
  forward_mark_.reset(0);
  const std::uint32_t* parent = view_.elimination_tree_parent.data();
  const std::uint32_t* up_first_out = view_.up_first_out.data();
  const std::uint32_t* up_head = view_.up_head.data();
  const std::uint32_t* fw = metric.forward.data();

  // The sweep walks the source's rank and each parent until kInvalidId. Every visited rank is
  // marked, even an unreachable one, so the backward sweep can tell which ranks lie on this path.
  std::uint32_t w = view_.rank[source];
  forward_distance_.slot_unchecked(w) = decode(0);
  for (; w != kInvalidId; w = parent[w]) {
    prefetch_arcs(parent[w], up_first_out, up_head, fw);
    forward_mark_.slot_unchecked(w) = 1;
    const std::uint32_t d = decode(forward_distance_.get_unchecked(w));
    if (d == kUnreachable) {
      continue;
    }
    relax_up_arcs(w, d, up_first_out, up_head, fw, forward_distance_, forward_pred_);
  }
}

std::optional<std::vector<std::uint32_t>> PathUnpacker::collect_up_arc_path(const CchMetricView& metric,
                                                                            std::uint32_t source,
                                                                            std::uint32_t target) {
  // Checked again because shortest_paths_from can pass the source among its targets.
  if (source == target) {
    return std::vector<std::uint32_t>{source};
  }
  backward_distance_.reset(0);
  backward_pred_.reset(kInvalidId);
  const std::uint32_t* parent = view_.elimination_tree_parent.data();
  const std::uint32_t* up_first_out = view_.up_first_out.data();
  const std::uint32_t* up_head = view_.up_head.data();
  const std::uint32_t* bw = metric.backward.data();

  std::uint32_t g = view_.rank[target];
  backward_distance_.slot_unchecked(g) = decode(0);
  std::uint32_t best = kUnreachable;
  std::uint32_t meeting = kInvalidId;
  for (; g != kInvalidId; g = parent[g]) {
    prefetch_arcs(parent[g], up_first_out, up_head, bw);
    const std::uint32_t b = decode(backward_distance_.get_unchecked(g));
    if (b == kUnreachable) {
      continue;
    }
    relax_up_arcs(g, b, up_first_out, up_head, bw, backward_distance_, backward_pred_);
    // A meeting needs a rank on both paths that the forward sweep also reached.
    if (forward_mark_.get_unchecked(g) != 0) {
      const std::uint32_t f = decode(forward_distance_.get_unchecked(g));
      if (f != kUnreachable) {
        // Strictly smaller only: among equal totals the lowest meeting rank stays.
        const std::uint32_t total = saturating_add(f, b);
        if (total < best) {
          best = total;
          meeting = g;
        }
      }
    }
  }
  // Neither sweep reached a common rank, so there is no path.
  if (meeting == kInvalidId) {
    return std::nullopt;
  }

  // Walks forward_pred_ from the meeting rank down, so chain_[0] is the meeting rank and the last
  // entry is the source's rank. The source's predecessor stays kInvalidId because no sum can be
  // below 0.
  chain_.clear();
  for (std::uint32_t x = meeting; x != kInvalidId; x = forward_pred_.get_unchecked(x)) {
    chain_.push_back(x);
  }
  // The chain's arcs, up from the source, then down to the target.
  auto for_each_arc = [&](auto&& visit) {
    // Goes from the source end toward the meeting rank; a chain of one entry yields no forward
    // arcs.
    for (std::size_t k = chain_.size() - 1; k > 0; --k) {
      const std::uint32_t u = chain_[k], v = chain_[k - 1];
      const std::uint32_t arc = internal::find_up_arc(view_, u, v);
      require(arc != kInvalidId, "forward up-arc on elim path");
      visit(internal::UnpackTask{u, v, arc, true});
    }
    // Follows backward_pred_ down from the meeting rank; the rank with no predecessor, which is
    // the target's, is returned.
    std::uint32_t h = meeting;
    for (std::uint32_t p = backward_pred_.get_unchecked(h); p != kInvalidId; p = backward_pred_.get_unchecked(h)) {
      const std::uint32_t arc = internal::find_up_arc(view_, p, h);
      require(arc != kInvalidId, "backward up-arc on elim path");
      visit(internal::UnpackTask{p, h, arc, false});
      h = p;
    }
    return h;
  };
  std::vector<std::uint32_t> path;
  // An optional pass that reserves the path from the index's node counts and prefetches each arc's
  // record. nodes starts at 1 for the node appended at the end.
  if (const detail::UnpackIndex* index = metric.unpack_index ? metric.unpack_index->usable(view_, metric) : nullptr) {
    std::size_t nodes = 1;
    for_each_arc([&](const internal::UnpackTask& t) {
      const std::uint32_t slot = internal::unpack_slot(t);
      __builtin_prefetch(index->triangles() + slot);  // each arc's first record, all in flight at once
      nodes += index->node_count(slot);
    });
    path.reserve(nodes);
  }
  const std::uint32_t h = for_each_arc([&](const internal::UnpackTask& t) {
    internal::unpack_arc(view_, metric, rank_to_node_, t, unpack_stack_, path);
  });
  // The target's rank returned by the walk becomes its node id and closes the path.
  path.push_back(rank_to_node_[h]);
  return path;
}

// Both nodes are validated before any state is touched; source == target returns without a search.
std::optional<std::vector<std::uint32_t>> PathUnpacker::shortest_path(const CchMetricView& metric,
                                                                     std::uint32_t source, std::uint32_t target) {
  check_query(metric, source);
  check_query(metric, target);
  if (source == target) {
    return std::vector<std::uint32_t>{source};
  }
  return guarded([&] {
    search_elim_paths(metric, source);
    return collect_up_arc_path(metric, source, target);
  });
}

// A single forward sweep serves every target, and each target then gets its own backward sweep,
// with results in target order. An empty target list returns without searching.
std::vector<std::optional<std::vector<std::uint32_t>>> PathUnpacker::shortest_paths_from(
    const CchMetricView& metric, std::uint32_t source, std::span<const std::uint32_t> targets) {
  check_query(metric, source);
  for (std::uint32_t t : targets) {
    check_query(metric, t);
  }
  if (targets.empty()) {
    return {};
  }
  return guarded([&] {
    std::vector<std::optional<std::vector<std::uint32_t>>> result;
    result.reserve(targets.size());
    search_elim_paths(metric, source);
    for (std::uint32_t t : targets) {
      result.push_back(collect_up_arc_path(metric, source, t));
    }
    return result;
  });
}

// The Cch is moved to the heap, so the view built from it refers to storage with a fixed address.
OwnedPathUnpacker::OwnedPathUnpacker(Cch cch, std::uint64_t memory_limit)
    : cch_(guarded([&] { return std::make_unique<const Cch>(std::move(cch)); })),
      unpacker_(view_of(*cch_), memory_limit) {}

}  // namespace kesu::cch
