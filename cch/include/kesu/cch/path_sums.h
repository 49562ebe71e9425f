// Sums of a per-step value along the paths that upward arcs stand for. Path unpacking expands
// each arc of a route's elimination-tree chain into input-graph steps through the lower
// triangles of the metric's unpack index; here every arc, per direction, carries the sums over
// those steps instead, computed once per metric, bottom-up through the same triangles. The sums
// along a route then cost one lookup per arc of its chain (CchQuery::arc_path) rather than a
// walk over its nodes, and equal the sums over node_path's consecutive nodes exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kesu/cch/detail/unpack_task.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {

// The value of one step, or the sums over a path: two totals, or none (a step the caller
// cannot price, and so every path through it). Totals saturate at kNoSum - 1.
struct StepSums {
  static constexpr std::uint64_t kNoSum = ~std::uint64_t{0};
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  static StepSums none() { return {kNoSum, kNoSum}; }
  bool valid() const { return first != kNoSum; }
  // The sums over two paths joined: none when either is, totals saturating. Associative and
  // commutative, so a route's sums may be gathered in any order.
  StepSums plus(const StepSums& other) const {
    if (!valid() || !other.valid()) {
      return none();
    }
    const auto saturated = [](std::uint64_t x, std::uint64_t y) {
      const std::uint64_t s = x + y;
      return s < x || s >= kNoSum ? kNoSum - 1 : s;
    };
    return {saturated(first, other.first), saturated(second, other.second)};
  }
};

class ArcPathSums {
 public:
  // step(from, to): the value of one step between input-graph nodes.
  using Step = std::function<StepSums(std::uint32_t from, std::uint32_t to)>;

  // Empty when the metric has no usable unpack index: node_path then expands arcs by a search
  // that these sums do not follow. Throws CchError on a malformed view or metric, or when
  // memory runs out.
  static std::optional<ArcPathSums> build(const CchView& view, const CchMetricView& metric, const Step& step);

  // The sums over the arcs' expansions, and in `nodes` the number of input-graph nodes of the
  // path they form (one more than its steps). `arcs` must come from this view.
  StepSums sum(std::span<const detail::UnpackTask> arcs, std::uint64_t& nodes) const;
  // One arc's sums, and in `nodes` the nodes its expansion appends (its last one not counted):
  // what `sum` adds per arc.
  StepSums arc(const detail::UnpackTask& arc, std::uint32_t& nodes) const;
  // Whether these sums were built over a view of this many upward arcs.
  bool covers(std::size_t cch_arc_count) const { return sums_.size() == 2 * cch_arc_count; }
  // Heap bytes of the sums and counts, by capacity.
  std::uint64_t memory_bytes() const;

 private:
  std::vector<StepSums> sums_;         // per slot: 2 * arc, + 1 for the way down
  std::vector<std::uint32_t> counts_;  // nodes a slot's expansion appends, its last one not counted
};

}  // namespace kesu::cch
