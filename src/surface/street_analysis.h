// The street analysis engine of timed connectors: label searches over the street graph itself.
// One multi-seed search gives every target its earliest arrival; one search per target gives
// the rows of the target-by-target matrix, side by side on the default worker pool. Seeds
// differ in start minute and in walking allowance, so every node keeps the labels that are
// Pareto-optimal in (arrival minute, walking allowance left): a later label with more walking
// left can still reach what an earlier one cannot. A seed and a target beside one two-way
// street edge also meet along it, between their feet, as the street CCH and the endpoint
// queries join them: a node search alone would take the walk round by an end of the edge.
//
// Seeds whose start minutes rise with their allowances beat none of each other's labels, so
// the labels grow with seeds x nodes and their comparisons with seeds^2 x nodes; a matrix costs
// a search per target. All the searches of one call keep at most kSearchLabelLimit labels
// together, and the aggregate search, the only one with several seeds, makes at most
// kSearchComparisonLimit comparisons.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/call_error.h"
#include "street/edge_attachment.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/timed_connectors.h"
#include "surface/search_budget.h"
#include "surface/surface_search.h"

namespace kesu::surface {

// The snapped targets of one call, shared read-only by all its searches.
class ConnectorTargets {
 public:
  struct AtNode {
    std::uint32_t target;
    double metres;
  };
  // The targets attached to one two-way street edge, and the edge's lengths each way (none
  // where no edge leads that way).
  struct OnEdge {
    std::optional<double> towards_to_node_m;
    std::optional<double> towards_from_node_m;
    std::vector<std::uint32_t> targets;
  };

  void add(std::vector<street::SnapCandidate> candidates, std::optional<street::EdgeAttachment> attachment, double lon,
           double lat);
  // Call once every target is added.
  Result<void> index(const street::StreetSnapshot& snapshot);

  std::size_t size() const { return points_.size(); }
  std::uint32_t snapped() const { return snapped_; }
  const std::vector<street::SnapCandidate>& candidates(std::uint32_t t) const { return candidates_[t]; }
  const std::optional<street::EdgeAttachment>& attachment(std::uint32_t t) const { return attachments_[t]; }
  double lon(std::uint32_t t) const { return points_[t].first; }
  double lat(std::uint32_t t) const { return points_[t].second; }
  // The target candidates at `node`, in the order the targets and their candidates came.
  std::span<const AtNode> at_node(std::uint32_t node) const;
  // The targets whose point is exactly (lon, lat).
  std::span<const std::uint32_t> at_point(double lon, double lat) const;
  // The targets attached to the edge of `attachment`, in target order; null when there are none.
  const OnEdge* on_edge(const street::EdgeAttachment& attachment) const;

 private:
  std::vector<std::vector<street::SnapCandidate>> candidates_;
  std::vector<std::optional<street::EdgeAttachment>> attachments_;
  std::vector<std::pair<double, double>> points_;
  std::uint32_t snapped_ = 0;
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> node_ranges_;
  std::vector<AtNode> node_entries_;
  std::map<std::pair<double, double>, std::vector<std::uint32_t>> by_point_;  // -0.0 stored as +0.0
  std::map<std::pair<std::uint32_t, std::uint32_t>, OnEdge> by_edge_;     // by (from_node, to_node)
};

// A seed: its point, its snap and, when it stands beside a two-way street edge, its foot there
// (the walk along that edge to a target beside it passes no node).
struct ConnectorSeed {
  std::vector<street::SnapCandidate> candidates;
  double longitude = 0;
  double latitude = 0;
  double start_minutes = 0;
  double maximum_walk_m = 0;
  std::uint32_t seed_index = 0;
  std::optional<street::EdgeAttachment> attachment;
};

struct ConnectorSearchResult {
  std::vector<double> best_minutes;
  std::vector<double> best_walk_m;
  std::vector<std::uint32_t> best_seed;  // 0xFFFFFFFF: unreached (reported as -1)
  std::uint32_t seed_labels = 0;
  std::uint32_t settled_labels = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint32_t retained_labels = 0;
  // The bound the search passed, if any: it stopped there, and its values are incomplete.
  SearchOverrun overrun = SearchOverrun::None;
};

// The labels every search of one call keeps together. Each search adds its own here every
// 1,024 labels and at its end, and refuses a label once its count and the others' it last saw
// pass the limit. A search's labels never depend on the other searches, so whether a call
// passes the limit (the sum of what each search would keep) does not depend on the order in
// which the matrix rows ran.
class ConnectorLabelCount {
 public:
  explicit ConnectorLabelCount(std::uint64_t limit = kSearchLabelLimit) : limit_(limit) {}
  std::uint64_t limit() const { return limit_; }
  // Adds `labels` and returns the total so far.
  std::uint64_t add(std::uint64_t labels) { return total_.fetch_add(labels, std::memory_order_relaxed) + labels; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> total_{0};
};

// One search from `seeds` to every target, counting its labels in `labels`; it stops when the
// call's labels, or its own comparisons, pass their limits (the result says which).
ConnectorSearchResult propagate_connector_labels(const street::StreetGraphView& graph, std::span<const ConnectorSeed> seeds,
                                                 const ConnectorTargets& targets, double minutes_per_metre,
                                                 double budget_minutes, ConnectorLabelCount& labels,
                                                 std::uint64_t comparison_limit = kSearchComparisonLimit);

// The whole call on the street graph: aggregate and, when asked, the matrix. Its snaps charge
// `snap_budget` when one is given.
Result<street_search::TimedConnectorResult> street_timed_connectors(const street::StreetSnapshot& snapshot,
                                                                    const street_search::TimedConnectorInput& input,
                                                                    street::SnapBudget* snap_budget = nullptr);

}  // namespace kesu::surface
