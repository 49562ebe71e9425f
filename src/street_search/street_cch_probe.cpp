/*
 * Checks the caller's sources and targets, turns the source distances from metres into units and
 * runs one elimination-tree query, forward on the forward workspace or reverse on the reverse one.
 * The answers come back in metres, one per target in input order. The reported time covers the
 * whole call, from the input checks to the conversion back to metres.
 */
#include "street_search/street_cch_probe.h"

#include <chrono>

#include "street_search/street_cch_query.h"
#include "street_search/street_cch_units.h"

namespace kesu::street_search {

Result<StreetCchProbeResult> probe_street_cch(const street::StreetSnapshot& snapshot, StreetCch* street_cch,
                                              const StreetCchProbeInput& input) {
  const auto start = std::chrono::steady_clock::now();
  // Empty source or target lists, and a source list whose node and distance counts differ, all
  // give this one error.
  const CallError inconsistent = CallError::generic("Street CCH probe sources or targets are inconsistent.");
  if (input.sourceNodes.empty() || input.sourceNodes.size() != input.sourceDistancesM.size() ||
      input.targetNodes.empty()) {
    return inconsistent;
  }
  for (const double distance : input.sourceDistancesM) {
    if (!(distance >= 0.0 && distance < INFINITY)) return inconsistent;  // NaN fails too; -0 passes
  }
  // Nodes are checked against the snapshot's node count, not the index's, so this check needs no
  // attached index.
  const std::uint32_t node_count = snapshot.node_count();
  for (const auto* nodes : {&input.sourceNodes, &input.targetNodes}) {
    for (const std::uint32_t node : *nodes) {
      if (node >= node_count) return CallError::generic("Street CCH probe node is outside the active snapshot.");
    }
  }
  std::vector<StreetCchSource> sources(input.sourceNodes.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i] = {input.sourceNodes[i], street_distance_units(input.sourceDistancesM[i])};
  }
  // Tested only after all input checks, so bad input is reported even when no index is attached.
  if (street_cch == nullptr) return CallError::generic("Street CCH index is not loaded.");

  const cch::CchMetricView metric = street_cch->metric->view();
  // Reverse swaps both the workspace and the weight directions: it searches upward on the backward
  // weights and comes down on the forward ones.
  const bool reverse = input.reverse.value_or(false);
  const auto units =
      query_street_cch_elim_tree(reverse ? street_cch->reverse : street_cch->forward, street_cch->structure->view(),
                                 reverse ? metric.backward : metric.forward, reverse ? metric.forward : metric.backward,
                                 sources, input.targetNodes);
  StreetCchProbeResult result;
  result.distancesM.reserve(units.size());
  // An unreached target reads as -1 m; every other result is a whole number of units divided by
  // 10000, so 12345 units give 1.2345 m.
  for (const std::uint32_t u : units) result.distancesM.push_back(u == kStreetUnreachedUnits ? -1.0 : street_distance_meters(u));
  result.sourceCount = static_cast<std::uint32_t>(sources.size());
  result.targetCount = static_cast<std::uint32_t>(input.targetNodes.size());
  result.queryNs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return result;
}

}  // namespace kesu::street_search
