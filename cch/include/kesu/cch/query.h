// Queries on a customized hierarchy by elimination-tree sweeps, without a priority queue:
// every upward search space is the path from a rank to its root in the elimination tree.
//  - ElimTreeQuery / query_matrix: many-to-many distances; targets are pinned once and each
//    source costs its own path plus the union of the targets' paths.
//  - CchQuery: one-to-one (or few-to-few) distances and node paths, with the
//    reset / add_source / add_target / run / distance / node_path shape of a query object.
// Node ids in and out are input node ids; 0x7fffffff means unreachable.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kesu/cch/detail/unpack_task.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {

class ElimTreeQuery {
 public:
  // Checks what the sweeps index through (heads and ranks below node_count, offsets that do
  // not decrease, parents above their children), in time linear in the view. Throws CchError.
  explicit ElimTreeQuery(const CchView& view);

  // Marks the targets' search space. A second call throws: the marks are never reset.
  void pin_targets(std::span<const std::uint32_t> targets);
  // Restores 0x7fffffff on every rank the previous sweep may have written (its source's path).
  void reset();
  // Computes the distance from `source` to every pinned target (read_pinned_distances).
  void sweep(const CchMetricView& metric, std::uint32_t source);
  // Copies the pinned targets' distances in pinning order; out.size() must equal their count.
  void read_pinned_distances(std::span<std::uint32_t> out) const;

  std::size_t pinned_count() const { return pinned_targets_.size(); }

 private:
  CchView view_;
  std::vector<std::uint32_t> distance_;
  std::vector<std::uint32_t> pinned_targets_;
  std::vector<std::uint32_t> pinned_stops_;
  std::vector<std::uint64_t> in_backward_search_space_;  // one bit per rank
  std::vector<std::uint32_t> work_;
  std::uint32_t last_source_ = kInvalidId;  // kInvalidId: none
  // The marked ranks top-down, with the heads of their upward arcs as positions in this list:
  // the downward phase then reads one contiguous list per source.
  std::vector<std::uint32_t> marked_first_out_;
  std::vector<std::uint32_t> marked_first_arc_;  // per marked rank: its first upward arc
  std::vector<std::uint32_t> marked_head_;
  std::vector<std::uint32_t> marked_distance_;
  std::vector<std::uint32_t> pinned_position_;
  bool pin_failed_ = false;
};

// Row-major sources x targets distances; empty when either list is empty. Throws CchError
// on an id out of range, a malformed view or metric, or a result too large to allocate.
std::vector<std::uint32_t> query_matrix(const CchView& view, const CchMetricView& metric,
                                        std::span<const std::uint32_t> sources,
                                        std::span<const std::uint32_t> targets);

class CchQuery {
 public:
  explicit CchQuery(const CchView& view);

  // Forgets sources, targets and the last result.
  void reset();
  // A node where the route may start (end), with a cost already spent (still to spend).
  void add_source(std::uint32_t node, std::uint32_t offset = 0);
  void add_target(std::uint32_t node, std::uint32_t offset = 0);
  void run(const CchMetricView& metric);
  // Least offset + distance + offset over the sources and targets; 0x7fffffff if none.
  std::uint32_t distance() const { return best_; }
  // The input-graph nodes of the best route, from its source to its target; empty when
  // unreachable.
  std::vector<std::uint32_t> node_path() const;
  // The upward arcs of the best route's elimination-tree chain, from its source to its target,
  // each with the direction it is used in: what node_path expands. Empty when unreachable, and
  // when the route is a single node.
  std::vector<detail::UnpackTask> arc_path() const;

  // Heap bytes of the query's lists, by capacity.
  std::uint64_t memory_bytes() const;

 private:
  friend class PairRoutes;  // runs the same searches over this query's checked view

  struct Seed {
    std::uint32_t rank;
    std::uint32_t offset;
  };
  struct RankStep {
    std::uint32_t first;   // first upward arc
    std::uint32_t parent;  // in the elimination tree
  };
  void clear_labels();
  template <class Depth>
  void run_pair(const Depth* head_depth);
  void run_sets();
  void collect(std::vector<std::uint32_t>& space, const std::vector<Seed>& starts);
  // Fills `arcs` with the best route's chain; returns the rank the route ends at.
  std::uint32_t chain(std::vector<detail::UnpackTask>& arcs) const;

  CchView view_;
  std::vector<std::uint32_t> order_;  // rank -> node
  // One source and one target: both searches stay on two elimination paths, so their labels
  // are indexed by depth below the root (every upward arc leads to an ancestor) and live in
  // arrays of tree height. Per upward arc, the depth of its head: in one of three widths,
  // the narrowest that holds the tree's height (the others stay empty).
  std::vector<std::uint8_t> head_depth8_;
  std::vector<std::uint16_t> head_depth16_;
  std::vector<std::uint32_t> head_depth32_;
  std::vector<RankStep> rank_step_;
  std::vector<std::uint32_t> forward_path_, backward_path_;  // ranks, bottom-up
  std::vector<std::uint64_t> forward_label_, backward_label_;  // per depth: distance, pred depth
  std::uint32_t forward_length_ = 0, backward_length_ = 0;
  bool pair_result_ = false;
  // Several sources or targets: per rank, tentative distances and the rank each was reached
  // from (allocated on the first such run).
  std::vector<std::uint32_t> forward_distance_, backward_distance_;
  std::vector<std::uint32_t> forward_pred_, backward_pred_;
  std::vector<std::uint32_t> visit_stamp_;
  std::uint32_t stamp_ = 0;
  std::vector<Seed> sources_, targets_;
  // Seeds whose elimination paths hold the labels of the last run.
  std::vector<std::uint32_t> dirty_forward_, dirty_backward_;
  std::vector<std::uint32_t> forward_space_, backward_space_;
  CchMetricView metric_;
  std::uint32_t best_ = kUnreachable;
  std::uint32_t meeting_ = kInvalidId;  // rank; a depth after a pair run
};

}  // namespace kesu::cch
