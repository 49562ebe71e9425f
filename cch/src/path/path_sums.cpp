// Per-arc step sums, filled up the ranks as the unpack index's triangles are: an arc's halves
// leave a lower rank, so their sums are known when the arc is reached.
#include "kesu/cch/path_sums.h"

#include "internal/capacity.h"
#include "internal/permutation.h"
#include "internal/unpack.h"
#include "kesu/cch/error.h"

namespace kesu::cch {

std::optional<ArcPathSums> ArcPathSums::build(const CchView& view, const CchMetricView& metric, const Step& step) {
  check_view(view);
  internal::check_metric(view, metric);
  const detail::UnpackIndex* index = metric.unpack_index ? metric.unpack_index->usable(view, metric) : nullptr;
  if (index == nullptr) {
    return std::nullopt;
  }
  return guarded([&] {
    const std::vector<std::uint32_t> rank_to_node = internal::invert_permutation(view.rank);
    const std::size_t slots = 2 * view.up_head.size();
    ArcPathSums out;
    out.sums_.resize(slots);
    out.counts_.resize(slots);
    const detail::UnpackIndex::Triangle* tri = index->triangles();
    constexpr std::uint32_t kSlot = ~detail::UnpackIndex::kInputHalf;
    for (std::uint32_t x = 0; x < view.node_count(); ++x) {
      for (std::uint32_t a = view.up_first_out[x]; a < view.up_first_out[x + 1]; ++a) {
        const std::uint32_t lower = rank_to_node[x], upper = rank_to_node[view.up_head[a]];
        for (const std::uint32_t slot : {2 * a, 2 * a + 1}) {
          const std::uint32_t count = index->node_count(slot);
          out.counts_[slot] = count;
          if (count == 1) {
            // An input arc: one step, up for the forward slot, down for the other.
            out.sums_[slot] = slot % 2 == 0 ? step(lower, upper) : step(upper, lower);
          } else {
            out.sums_[slot] = out.sums_[tri[slot].first & kSlot].plus(out.sums_[tri[slot].second & kSlot]);
          }
        }
      }
    }
    return std::optional<ArcPathSums>(std::move(out));
  });
}

StepSums ArcPathSums::sum(std::span<const detail::UnpackTask> arcs, std::uint64_t& nodes) const {
  StepSums total;
  nodes = 1;
  for (const detail::UnpackTask& a : arcs) {
    std::uint32_t appended = 0;
    total = total.plus(arc(a, appended));
    nodes += appended;
  }
  return total;
}

StepSums ArcPathSums::arc(const detail::UnpackTask& arc, std::uint32_t& nodes) const {
  const std::uint32_t slot = internal::unpack_slot(arc);
  require(slot < sums_.size(), "arc out of range");
  nodes = counts_[slot];
  return sums_[slot];
}

std::uint64_t ArcPathSums::memory_bytes() const { return internal::capacity_bytes(sums_, counts_); }

}  // namespace kesu::cch
