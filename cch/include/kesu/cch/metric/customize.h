// Metric customization: one weight per input arc becomes the forward and backward weight of
// every upward arc, first from the input arcs over each arc, then by relaxing lower
// triangles level by level of the elimination tree. One Customizer serves any number of
// weight lists; results are the same for every thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kesu/cch/structure.h"

namespace kesu::cch {

namespace detail {
// Per upward arc and direction, the lower triangle a path expands through; derived from the
// weights on the first path request (see internal/unpack.h).
class UnpackIndex;
}  // namespace detail

// Per upward arc (x, v), x < v: forward = cost x to v, backward = cost v to x; 0x7fffffff
// marks no connection.
struct CchMetric {
  std::vector<std::uint32_t> forward;
  std::vector<std::uint32_t> backward;
  // Filled from forward and backward when a path is first expanded; customization clears it.
  // Code that writes the weights directly must reset it (paths would follow the old weights'
  // triangles otherwise).
  std::shared_ptr<detail::UnpackIndex> unpack_index;
};

// The weight pair that queries and path unpacking read, owned or mapped.
struct CchMetricView {
  std::span<const std::uint32_t> forward;
  std::span<const std::uint32_t> backward;
  // Null for a mapped metric: paths then search each triangle among the arcs' neighbours.
  detail::UnpackIndex* unpack_index = nullptr;
};

CchMetricView view_of(const CchMetric& metric);

// Heap bytes of an unpack index once built (0 for none, and before it is built).
std::uint64_t memory_bytes(const detail::UnpackIndex* index);
// Heap bytes of a metric: its two weight lists by capacity and its unpack index.
std::uint64_t memory_bytes(const CchMetric& metric);

// Borrows its Cch, which must outlive it and stay unchanged.
struct Customizer {
  const Cch* cch = nullptr;
  std::vector<std::uint32_t> nodes_by_level;   // every rank, by level, ascending within a level
  std::vector<std::uint32_t> level_first_out;  // level count + 1 offsets

  // How the threads share the work. Whole elimination subtrees up to a size bound are single
  // tasks (a subtree reads and writes only its own arcs), handled in rank order for cache
  // locality; every rank above them is a unit of its own that runs once all units below it
  // are done. Results equal those of the level-by-level order: each arc is a minimum.
  std::vector<std::uint32_t> task_first_out;  // offsets into task_ranks
  std::vector<std::uint32_t> task_ranks;      // per task its ranks, ascending
  std::vector<std::uint32_t> task_parent;     // per task: index in top_ranks above it, or 0xFFFFFFFF
  std::vector<std::uint32_t> top_ranks;       // ranks outside every task, ascending
  std::vector<std::uint32_t> top_parent;      // per top rank: index of its parent, or 0xFFFFFFFF
  std::vector<std::uint32_t> top_pending;     // per top rank: units directly below it

  // Per input arc: 2 * upward arc + 1 when it runs downward, 0xFFFFFFFF for a loop (empty
  // when 2 * cch_arc_count does not fit in 32 bits).
  std::vector<std::uint32_t> input_slot;
};

// Heap bytes of the customizer's lists, by capacity (not the Cch it borrows).
std::uint64_t memory_bytes(const Customizer& customizer);

// Checks the structure (everything customization indexes through, chordality included, so
// that a structure from an untrusted file cannot make parallel tasks write out of bounds or
// into one another's arcs) and groups the ranks by elimination-tree level. Throws CchError.
Customizer prepare_customization(const Cch& cch);

// weights: one per input arc, in input arc id order; a weight above 0x7fffffff counts as
// 0x7fffffff (no connection). Throws CchError when the count differs from the input arc count.
CchMetric customize_new_metric(const Customizer& customizer, std::span<const std::uint32_t> weights);
void customize_into(const Customizer& customizer, std::span<const std::uint32_t> weights, CchMetric& metric);
CchMetric customize(const Cch& cch, std::span<const std::uint32_t> weights);

}  // namespace kesu::cch
