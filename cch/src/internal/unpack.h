// Expansion of one upward arc into the input-graph nodes it stands for, through the lower
// triangles whose weights add up to the arc's weight. Uses an explicit stack: elimination
// trees can be tens of thousands of ranks deep.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kesu/cch/detail/unpack_task.h"
#include "kesu/cch/error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/structure.h"

namespace kesu::cch::detail {

// Per upward arc and direction (slot 2 * arc, or 2 * arc + 1 for the way down), the lower
// triangle its weight comes from: the first middle rank in ascending order whose two arcs add
// up to the weight, as the neighbour search of unpack_arc would find it. Expanding a path
// then costs one lookup per shortcut. Built from the weights on the first request, in one
// pass up the ranks.
class UnpackIndex {
 public:
  // A half whose slot carries kInputHalf is an input arc: its record need not be read.
  static constexpr std::uint32_t kInputHalf = 0x80000000u;
  struct Triangle {
    std::uint32_t first;   // slot of the half from the start end to the middle; kInvalidId: an input arc
    std::uint32_t second;  // slot of the half from the middle onwards
    std::uint32_t middle;  // node id of the middle rank
    std::uint32_t first_count;  // nodes the first half appends
  };

  // The index, built for `view` and `metric` on the first call; null when it belongs to
  // another structure or metric, or could not be built (slots beyond 31 bits, no memory).
  const UnpackIndex* usable(const CchView& view, const CchMetricView& metric);

  // Forgets the triangles: the weights are about to change. The object itself stays, so
  // that views taken earlier still point at a live index.
  void invalidate();

  const Triangle* triangles() const { return triangles_.get(); }
  // Bytes of the triangles and counts once built, 0 before.
  std::uint64_t memory_bytes() const {
    return built_.load(std::memory_order_acquire) ? slot_count_ * (sizeof(Triangle) + sizeof(std::uint32_t)) : 0;
  }
  // Nodes that the expansion of a slot appends (its last node not counted).
  std::uint32_t node_count(std::uint32_t slot) const { return counts_[slot]; }

 private:
  // False when a count does not fit in 32 bits.
  bool build(const CchView& view, const CchMetricView& metric);

  std::mutex mutex_;
  std::atomic<bool> built_{false};
  const std::uint32_t* up_head_ = nullptr;  // what the triangles were built for
  const std::uint32_t* forward_ = nullptr;
  std::size_t arc_count_ = 0;
  std::size_t slot_count_ = 0;  // 0 until built, and for an index that could not be built
  std::unique_ptr<Triangle[]> triangles_;
  std::unique_ptr<std::uint32_t[]> counts_;
};

}  // namespace kesu::cch::detail

namespace kesu::cch::internal {

using UnpackTask = detail::UnpackTask;

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t s = a + b;
  return s < a ? 0xFFFFFFFFu : s;
}

// The argument checks of the query entry points.
inline void check_metric(const CchView& view, const CchMetricView& metric) {
  require(metric.forward.size() == view.up_head.size() && metric.backward.size() == view.up_head.size(),
          "metric arc count must equal cch_arc_count");
}

inline void check_node(const CchView& view, std::uint32_t node) {
  require(node < view.rank.size(), "node id out of range");
}

// The calling thread's scratch of at least n entries, rank -> arc id of the rank being
// handled. It lives as long as the thread and is never cleared: callers read only entries
// they wrote for the current rank, or check that an entry names one of its arcs.
std::uint32_t* thread_rank_scratch(std::uint32_t n);

// Appends the nodes of the arc's input path except its last node: from `lower` towards
// `upper` when forward, from `upper` towards `lower` otherwise. Of several matching
// triangles the one with the lowest middle rank is used. With the metric's unpack index the
// triangles are looked up instead of searched; the stack's storage grows the same way.
void unpack_arc(const CchView& view, const CchMetricView& metric, std::span<const std::uint32_t> rank_to_node,
                UnpackTask task, std::vector<UnpackTask>& stack, std::vector<std::uint32_t>& out);

// The slot of a task's arc and direction in the unpack index.
std::uint32_t unpack_slot(const UnpackTask& task);

// The upward arc from rank `lower` to rank `upper`, or kInvalidId.
inline std::uint32_t find_up_arc(const CchView& view, std::uint32_t lower, std::uint32_t upper) {
  std::uint32_t b = view.up_first_out[lower];
  std::uint32_t e = view.up_first_out[lower + 1];
  const std::uint32_t* head = view.up_head.data();
  if (e - b > 16) {
    while (b < e) {
      const std::uint32_t mid = b + (e - b) / 2;
      if (head[mid] < upper) {
        b = mid + 1;
      } else {
        e = mid;
      }
    }
    return b < view.up_first_out[lower + 1] && head[b] == upper ? b : kInvalidId;
  }
  for (; b < e; ++b) {
    if (head[b] == upper) {
      return b;
    }
  }
  return kInvalidId;
}

}  // namespace kesu::cch::internal
