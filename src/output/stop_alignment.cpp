// The layered alignment of a trip's stops on its shape.
#include "output/stop_alignment.h"

#include <algorithm>
#include <array>
#include <string>

namespace kesu::output {
namespace {

constexpr double kAllowanceFactor = 3;
constexpr double kMinimumAllowanceKm = 0.2;
constexpr double kExcessWeight = 0.05;
constexpr double kSamePointPenalty = 2.0;
constexpr double kSamePointFreeGapKm = 0.05;
// What the nearest-point searches of one call may read, in tree nodes entered and points read.
constexpr std::uint64_t kAlignmentSearchBudget = std::uint64_t(1) << 24;
constexpr std::uint64_t kAlignmentSearchPerStop = 256;

struct AlignmentLabel {
  std::size_t point;
  std::size_t origin;  // the point of the first stop on the best path ending here
  double cost;
  std::size_t back;  // position of the predecessor in the previous layer
};

CallError search_budget_error() {
  return CallError::generic("Shape alignment must search at most " + std::to_string(kAlignmentSearchBudget) +
                            " shape points and tree nodes, or " + std::to_string(kAlignmentSearchPerStop) + " per stop.");
}

}  // namespace

Result<std::vector<std::uint32_t>> align_stops_to_shape(ShapeGeometry& geometry, std::span<const double> values) {
  auto parsed = coordinate_pairs_from_flat(values);
  if (!parsed.ok()) return std::move(parsed).error();
  const std::vector<ShapePoint>& stops = parsed.value();
  const std::size_t m = stops.size();
  std::vector<std::uint32_t> none;
  if (m < 2 || geometry.point_count() == 0) return none;

  const auto cumulative = geometry.cumulative_km();
  std::vector<AlignmentLabel> labels;  // all layers, one after the other
  std::vector<std::size_t> layerStart{0};
  labels.reserve(std::min<std::size_t>(m, 4096) * 4);
  layerStart.reserve(m + 1);

  // Each stop's search reads the tree's leaves near the stop, a few dozen points and nodes on a
  // real shape; on a shape that crowds one place (every point the same, a zigzag over it) each
  // would read the whole shape, stops x points in all, so the searches share one budget.
  std::uint64_t budget = std::max(kAlignmentSearchBudget, kAlignmentSearchPerStop * std::uint64_t(m));
  const auto first = geometry.nearest_points(stops[0].lon, stops[0].lat, budget);
  if (!first) return search_budget_error();
  if (first->size == 0) return none;
  for (const ShapeCandidate& c : first->view()) labels.push_back({c.point, c.point, c.distanceKm, 0});
  layerStart.push_back(labels.size());

  for (std::size_t j = 1; j < m; ++j) {
    const double gapKm = great_circle_km(stops[j - 1].lon, stops[j - 1].lat, stops[j].lon, stops[j].lat);
    const double allowanceKm = std::max(kAllowanceFactor * gapKm, kMinimumAllowanceKm);
    const auto found = geometry.nearest_points(stops[j].lon, stops[j].lat, budget);
    if (!found) return search_budget_error();
    const ShapeCandidates& candidates = *found;
    const std::size_t previous = layerStart[j - 1];
    const std::size_t previousEnd = layerStart[j];
    // The previous layer by cost: a label's cost is at least its predecessor's cost plus the
    // candidate's distance (penalty and excess only add), so once that sum exceeds the best
    // cost found, no later label in this order can match it.
    std::array<std::uint8_t, ShapeCandidates::kMax> byCost;
    const std::size_t width = previousEnd - previous;
    for (std::size_t k = 0; k < width; ++k) {
      std::size_t at = k;
      for (; at > 0 && labels[previous + byCost[at - 1]].cost > labels[previous + k].cost; --at) byCost[at] = byCost[at - 1];
      byCost[at] = static_cast<std::uint8_t>(k);
    }
    for (const ShapeCandidate& c : candidates.view()) {
      bool found = false;
      AlignmentLabel best{c.point, 0, 0, 0};
      const double alongKm = cumulative[c.point];
      for (std::size_t rank = 0; rank < width; ++rank) {
        const std::size_t k = byCost[rank];
        const AlignmentLabel& from = labels[previous + k];
        const double reached = c.distanceKm + from.cost;
        if (found && reached > best.cost) break;
        if (from.point > c.point) continue;
        const double excess = std::max(alongKm - cumulative[from.point] - allowanceKm, 0.0);
        const double penalty = c.point == from.point && gapKm > kSamePointFreeGapKm ? kSamePointPenalty : 0.0;
        const double cost = penalty + (reached + kExcessWeight * excess);
        // Cheapest first; on equal cost the path whose first stop lies later on the shape, then
        // the label that comes first in its layer.
        if (!found || cost < best.cost ||
            (cost == best.cost && (from.origin > best.origin || (from.origin == best.origin && k < best.back)))) {
          best.origin = from.origin;
          best.cost = cost;
          best.back = k;
          found = true;
        }
      }
      if (found) labels.push_back(best);
    }
    if (labels.size() == previousEnd) return none;
    layerStart.push_back(labels.size());
  }

  // The alignment must advance: the last stop's point lies after the first stop's.
  const std::size_t lastLayer = layerStart[m - 1];
  std::size_t chosen = labels.size();
  for (std::size_t k = lastLayer; k < labels.size(); ++k) {
    const AlignmentLabel& label = labels[k];
    if (label.point <= label.origin) continue;
    if (chosen == labels.size() || label.cost < labels[chosen].cost ||
        (label.cost == labels[chosen].cost && label.point - label.origin < labels[chosen].point - labels[chosen].origin)) {
      chosen = k;
    }
  }
  if (chosen == labels.size()) return none;

  std::vector<std::uint32_t> result(m);
  for (std::size_t j = m; j-- > 0;) {
    const AlignmentLabel& label = labels[chosen];
    result[j] = static_cast<std::uint32_t>(label.point);
    if (j > 0) chosen = layerStart[j - 1] + label.back;
  }
  return result;
}

}  // namespace kesu::output
