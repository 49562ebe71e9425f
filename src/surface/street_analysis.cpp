/*
 * Answers timed connectors with a label search over the street graph in which each label carries
 * an arrival minute and a remaining walk allowance. ConnectorTargets indexes the snapped targets
 * by street node, by exact point and by shared street edge. ConnectorSearch seeds labels from each
 * seed's snap candidates, pops them from a heap, offers targets at settled nodes and relaxes
 * edges, dropping any label beaten in both arrival minute and remaining allowance.
 * street_timed_connectors snaps the targets, indexes them, snaps the seeds and runs one search
 * from all seeds; on request it then runs one search per target, in parallel, for the matrix. All
 * searches of a call share one label count, while the comparison bound applies only to the seeds'
 * search.
 */
#include "surface/street_analysis.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "kesu/cch/paged.h"
#include "kesu/cch/pool.h"
#include "surface/surface_queue.h"
#include "surface/surface_search.h"

namespace kesu::surface {

using street_search::TimedConnectorInput;
using street_search::TimedConnectorResult;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kUnreached = 0xFFFFFFFF;

// A point given with either sign of zero therefore finds the same targets.
std::pair<double, double> point_key(double lon, double lat) { return {lon + 0.0, lat + 0.0}; }  // -0.0 -> +0.0

// A partial walk: its arrival minute at node, the metres walked so far, and the walk allowance it
// carries from its seed.
struct ConnectorLabel {
  double duration;
  double walk;
  double maximum_walk;
  std::uint32_t node;
  std::uint32_t seed_index;
  std::uint32_t next;  // the next (older) active label of the node
  // Cleared when a newer label dominates this one; its heap entry remains, and run skips it on
  // pop.
  bool active;
};

// One search's labels, per-node lists of the active ones, and its heap.
class ConnectorSearch {
 public:
  // Every target starts unreached, and heads_ gives each graph node an empty label list. The label
  // bound of the search's own spending is the call's limit, so a passed label bound is recorded
  // there.
  ConnectorSearch(const street::StreetGraphView& graph, const ConnectorTargets& targets, double m, double budget,
                  ConnectorLabelCount& call_labels, std::uint64_t comparison_limit)
      : graph_(graph),
        targets_(targets),
        m_(m),
        budget_(budget),
        call_labels_(call_labels),
        spending_(SearchBudget{call_labels.limit(), comparison_limit}),
        heads_(graph.node_lats.size(), kNoLink) {
    result_.best_minutes.assign(targets.size(), kInf);
    result_.best_walk_m.assign(targets.size(), kInf);
    result_.best_seed.assign(targets.size(), kUnreached);
  }

  void seed(const ConnectorSeed& s) {
    // A seed whose start minute exceeds the duration budget reaches no target at its own point.
    const double limit = budget_ + kDurationTolerance;
    if (s.start_minutes <= limit) {
      // Targets at exactly the seed's point arrive at the start minute with no walk.
      for (const std::uint32_t t : targets_.at_point(s.longitude, s.latitude)) improve(t, s.start_minutes, 0, s.seed_index);
    }
    if (s.attachment) offer_along_edge(s, *s.attachment, limit);
    for (const street::SnapCandidate& c : s.candidates) {
      // Each candidate's label starts at that candidate's snap distance. seed_labels counts the
      // candidates that became labels, and it is reported as the snapped seeds.
      if (insert({s.start_minutes + m_ * c.distance, c.distance, s.maximum_walk_m, c.node, s.seed_index, kNoLink, true})) {
        add_saturating(result_.seed_labels);
        add_saturating(result_.retained_labels);
      }
    }
  }

  ConnectorSearchResult run() {
    const double limit = budget_ + kDurationTolerance;
    // The comparison bound is checked before each pop; the loop also ends when the heap is empty.
    while (!spending_.passed()) {
      const auto entry = pop_surface_tie_heap(heap_);
      if (!entry) break;
      const ConnectorLabel label = labels_[entry->label];
      // Dominated labels are still in the heap and are skipped here.
      if (!label.active) continue;
      add_saturating(result_.settled_labels);
      for (const ConnectorTargets::AtNode& at : targets_.at_node(label.node)) {
        // A target snapped to this node adds its snap distance to the walk. It is offered only
        // within the label's walk allowance and the duration budget.
        const double w = label.walk + at.metres;
        if (w > label.maximum_walk + kWalkTolerance) continue;
        const double d = label.duration + m_ * at.metres;
        if (d > limit) continue;
        improve(at.target, d, w, label.seed_index);
      }
      for (std::uint32_t e = graph_.edge_offsets[label.node]; e < graph_.edge_offsets[label.node + 1]; ++e) {
        // Counted for every edge looked at, whether or not its label is kept.
        add_saturating(result_.relaxed_edges);
        const double length = graph_.edge_distances[e];
        if (insert({label.duration + m_ * length, label.walk + length, label.maximum_walk, graph_.edge_targets[e],
                    label.seed_index, kNoLink, true})) {
          add_saturating(result_.retained_labels);
        }
      }
    }
    // Adds the final labels to the call's count, so a label bound can still be recorded as passed
    // after the loop.
    count_labels();
    result_.overrun = spending_.overrun();
    return std::move(result_);
  }

 private:
  // Offers (d, w, seed) to target t: an earlier arrival wins, then a shorter walk, then the
  // smaller seed index.
  void improve(std::uint32_t t, double d, double w, std::uint32_t seed) {
    double& best_d = result_.best_minutes[t];
    double& best_w = result_.best_walk_m[t];
    std::uint32_t& best_s = result_.best_seed[t];
    // Tie-break example: against a best of 10 minutes and 500 m from seed 3, an offer of 10
    // minutes and 500 m from seed 2 wins, while one from seed 4 does not. An unreached best is
    // infinite, so any finite offer beats it.
    const bool same_d = std::abs(d - best_d) <= kDurationTolerance;
    const bool better = d < best_d - kDurationTolerance || (same_d && w < best_w - kWalkTolerance) ||
                        (same_d && std::abs(w - best_w) <= kWalkTolerance && (best_s == kUnreached || seed < best_s));
    if (!better) return;
    best_d = d;
    best_w = w;
    best_s = seed;
  }

  // Offers the targets beside the seed's street edge the walk along it. Such a walk ends at
  // its target and goes no further, so it makes no label.
  void offer_along_edge(const ConnectorSeed& s, const street::EdgeAttachment& from, double limit) {
    // Only targets attached to an edge with the same from and to nodes as the seed's edge are
    // offered.
    const ConnectorTargets::OnEdge* edge = targets_.on_edge(from);
    if (edge == nullptr) return;
    for (const std::uint32_t t : edge->targets) {
      const street::EdgeAttachment& to = *targets_.attachment(t);
      const std::optional<double>& length =
          street::walks_towards_to_node(from, to) ? edge->towards_to_node_m : edge->towards_from_node_m;
      if (!length) continue;
      const double w = street::along_edge_walk(from, to, *length);
      if (w > s.maximum_walk_m + kWalkTolerance) continue;
      const double d = s.start_minutes + m_ * w;
      if (d > limit) continue;
      improve(t, d, w, s.seed_index);
    }
  }

  // Adds the labels kept since the last count to the call's, and stops the search once the
  // call's pass the limit.
  void count_labels() {
    // Adds only the labels kept since the last count, so total is then the call's label count
    // across all its searches.
    const std::uint64_t total = call_labels_.add(labels_.size() - counted_);
    counted_ = labels_.size();
    // Kept so that insert can test the call's bound between counts; labels added by other searches
    // show up only at this search's next count.
    others_ = total - counted_;
    if (total > call_labels_.limit()) spending_.pass_labels();
  }

  bool insert(const ConnectorLabel& label) {
    // A label beyond its walk allowance or the duration budget is never stored.
    if (label.walk > label.maximum_walk + kWalkTolerance) return false;
    if (label.duration > budget_ + kDurationTolerance) return false;
    if (spending_.passed()) return false;
    std::uint64_t& comparisons = spending_.comparisons();
    // Dominance compares the arrival minute and the remaining allowance, not the metres walked, so
    // labels from seeds with different allowances compare by how far they can still walk.
    const double remaining = label.maximum_walk - label.walk;
    for (std::uint32_t q = heads_.get_unchecked(label.node); q != kNoLink; q = labels_[q].next) {
      ++comparisons;
      const ConnectorLabel& old = labels_[q];
      // An existing label that is no later and has at least as much walk left beats the new one:
      // (12 min, 300 m left) beats (13 min, 200 m left). An equal label is refused too, so the
      // older one stays.
      if (old.duration <= label.duration + kDurationTolerance &&
          old.maximum_walk - old.walk >= remaining - kWalkTolerance) {
        return false;
      }
    }
    // Switch off, and unlink, every active label the new one dominates; its heap entry stays.
    std::uint32_t* link = &heads_.slot_unchecked(label.node);
    while (*link != kNoLink) {
      ++comparisons;
      ConnectorLabel& old = labels_[*link];
      if (label.duration <= old.duration + kDurationTolerance &&
          remaining >= old.maximum_walk - old.walk - kWalkTolerance) {
        // After the unlink, link stays where it is and now points past the removed label, so the
        // next old label is tested through the same pointer.
        old.active = false;
        *link = old.next;
      } else {
        link = &old.next;
      }
    }
    // The label bound adds the other searches' labels, as of this search's last count, to this
    // search's own; reaching it stops the search.
    if (others_ + labels_.size() >= call_labels_.limit()) {
      spending_.pass_labels();
      return false;
    }
    const auto position = static_cast<std::uint32_t>(labels_.size());
    std::uint32_t& head = heads_.slot_unchecked(label.node);
    ConnectorLabel stored = label;
    // New labels go to the front of the node's list, so each list runs newest first.
    stored.next = head;
    labels_.push_back(stored);
    head = position;
    push_surface_label(heap_, {position, label.duration, label.walk, label.node, label.seed_index});
    // Every 1024 labels the call's count is brought up to date, so searches running at the same
    // time see each other's labels.
    if (labels_.size() % 1024 == 0) count_labels();
    return true;
  }

  const street::StreetGraphView& graph_;
  const ConnectorTargets& targets_;
  double m_;
  double budget_;
  ConnectorLabelCount& call_labels_;
  SearchSpending spending_;
  std::uint64_t counted_ = 0;  // labels added to the call's
  std::uint64_t others_ = 0;   // the other searches' labels when this one last counted
  std::vector<ConnectorLabel> labels_;
  // One link per graph node: the index of that node's newest active label, or kNoLink.
  cch::PagedArray heads_;
  std::vector<SurfaceQueueEntry> heap_;
  ConnectorSearchResult result_;
};

// Saturates rather than wrapping.
std::uint32_t finite_count(const std::vector<double>& values) {
  std::uint32_t n = 0;
  for (const double v : values) {
    if (std::isfinite(v)) add_saturating(n);
  }
  return n;
}

double elapsed_ns(std::chrono::steady_clock::time_point from) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
}

}  // namespace

// A target's index is its position in the order of addition, and snapped counts only targets with
// at least one candidate. Every add must come before index.
void ConnectorTargets::add(std::vector<street::SnapCandidate> candidates,
                           std::optional<street::EdgeAttachment> attachment, double lon, double lat) {
  if (!candidates.empty()) add_saturating(snapped_);
  candidates_.push_back(std::move(candidates));
  attachments_.push_back(attachment);
  points_.emplace_back(lon, lat);
}

// Fills the node buckets in two passes. The counts per node give each node a range start, and
// range.second then serves as the write cursor until it reaches the range's end. With node 7 in
// targets 0 and 2 and node 4 in target 1, node 7 gets two adjacent entries, for target 0 and then
// target 2, and node 4 gets one; which node's range comes first follows the map's iteration order.
Result<void> ConnectorTargets::index(const street::StreetSnapshot& snapshot) {
  // Entries grouped by node, each group in the order targets and candidates were added.
  std::unordered_map<std::uint32_t, std::uint32_t> counts;
  for (const auto& list : candidates_) {
    for (const street::SnapCandidate& c : list) ++counts[c.node];
  }
  std::uint32_t offset = 0;
  for (auto& [node, count] : counts) {
    node_ranges_[node] = {offset, offset};
    offset += count;
  }
  node_entries_.resize(offset);
  for (std::uint32_t t = 0; t < candidates_.size(); ++t) {
    for (const street::SnapCandidate& c : candidates_[t]) {
      auto& range = node_ranges_[c.node];
      node_entries_[range.second++] = {t, c.distance};
    }
    // Every target, snapped or not, can be found by its exact point.
    by_point_[point_key(points_[t].first, points_[t].second)].push_back(t);
    // Only targets with an attachment are grouped by edge, keyed by the ordered pair of from and
    // to nodes.
    if (const auto& a = attachments_[t]) by_edge_[{a->from_node, a->to_node}].targets.push_back(t);
  }
  for (auto& [nodes, edge] : by_edge_) {
    // Each shared edge is measured once in each direction, and an error from either lookup ends
    // the indexing.
    auto towards_to = street::direct_edge_length(snapshot, nodes.first, nodes.second);
    if (!towards_to.ok()) return std::move(towards_to).error();
    auto towards_from = street::direct_edge_length(snapshot, nodes.second, nodes.first);
    if (!towards_from.ok()) return std::move(towards_from).error();
    edge.towards_to_node_m = *towards_to;
    edge.towards_from_node_m = *towards_from;
  }
  return {};
}

std::span<const ConnectorTargets::AtNode> ConnectorTargets::at_node(std::uint32_t node) const {
  const auto found = node_ranges_.find(node);
  // A node with no snapped target yields an empty span.
  if (found == node_ranges_.end()) return {};
  return std::span(node_entries_).subspan(found->second.first, found->second.second - found->second.first);
}

std::span<const std::uint32_t> ConnectorTargets::at_point(double lon, double lat) const {
  const auto found = by_point_.find(point_key(lon, lat));
  if (found == by_point_.end()) return {};
  return found->second;
}

const ConnectorTargets::OnEdge* ConnectorTargets::on_edge(const street::EdgeAttachment& attachment) const {
  const auto found = by_edge_.find({attachment.from_node, attachment.to_node});
  return found == by_edge_.end() ? nullptr : &found->second;
}

ConnectorSearchResult propagate_connector_labels(const street::StreetGraphView& graph,
                                                 std::span<const ConnectorSeed> seeds, const ConnectorTargets& targets,
                                                 double minutes_per_metre, double budget_minutes,
                                                 ConnectorLabelCount& labels, std::uint64_t comparison_limit) {
  // All seeds are inserted before run starts.
  ConnectorSearch search(graph, targets, minutes_per_metre, budget_minutes, labels, comparison_limit);
  for (const ConnectorSeed& s : seeds) search.seed(s);
  return search.run();
}

Result<TimedConnectorResult> street_timed_connectors(const street::StreetSnapshot& snapshot,
                                                     const TimedConnectorInput& in, street::SnapBudget* snap_budget) {
  const auto start = std::chrono::steady_clock::now();
  // The same checks as in the CCH dispatch; they give the seed and target counts.
  auto counts = street_search::validate_timed_connector_input(in);
  if (!counts.ok()) return std::move(counts).error();
  auto graph = street::street_graph_view(snapshot);
  if (!graph.ok()) return std::move(graph).error();
  street::SnapScratch scratch;  // one for every snap of the call
  auto snap = [&](double lon, double lat) {
    return street_search::snap_and_attach(snapshot, scratch, snap_budget, lon, lat);
  };

  ConnectorTargets targets;
  // Targets are snapped and indexed before the seeds are snapped, and every snap charges
  // snap_budget in that order.
  for (std::uint32_t t = 0; t < counts->targets; ++t) {
    const double lon = in.target_coordinates[2 * t], lat = in.target_coordinates[2 * t + 1];
    auto snapped = snap(lon, lat);
    if (!snapped.ok()) return std::move(snapped).error();
    targets.add(std::move(snapped->candidates), snapped->attachment, lon, lat);
  }
  if (auto indexed = targets.index(snapshot); !indexed.ok()) return std::move(indexed).error();
  std::vector<ConnectorSeed> seeds;
  seeds.reserve(counts->seeds);
  for (std::uint32_t s = 0; s < counts->seeds; ++s) {
    const double lon = in.seed_coordinates[2 * s], lat = in.seed_coordinates[2 * s + 1];
    auto snapped = snap(lon, lat);
    if (!snapped.ok()) return std::move(snapped).error();
    seeds.push_back({std::move(snapped->candidates), lon, lat, in.seed_durations_minutes[s], in.seed_maximum_walk_m[s],
                     in.seed_indices[s], snapped->attachment});
  }
  // Minutes per metre, computed as in the CCH dispatch.
  const double m = 60 / (in.walk_speed_kph * 1000);
  const double budget = in.maximum_duration_minutes;

  // The call's budget: the labels of all its searches together, the comparisons of the search
  // from the seeds.
  const SearchBudget call_budget{};
  // This count is shared by the aggregate search and by every matrix row.
  ConnectorLabelCount labels(call_budget.labels);
  ConnectorSearchResult aggregate =
      propagate_connector_labels(*graph, seeds, targets, m, budget, labels, call_budget.comparisons);
  auto refusal = [&](SearchOverrun overrun) {
    return search_overrun_error(street_search::kConnectorCall, overrun, call_budget);
  };
  // A passed bound in the seeds' search refuses the whole call, with a message naming that bound.
  if (auto refused = refusal(aggregate.overrun)) return *refused;
  TimedConnectorResult r;
  r.reached_targets = finite_count(aggregate.best_minutes);
  r.searches = 1;
  // Counts the snap candidates that became seed labels, not the seeds themselves.
  r.snapped_seeds = aggregate.seed_labels;
  r.snapped_targets = targets.snapped();
  r.settled_labels = aggregate.settled_labels;
  r.relaxed_edges = aggregate.relaxed_edges;
  r.retained_labels = aggregate.retained_labels;

  if (in.include_target_matrix) {
    const std::size_t n = targets.size();
    std::vector<ConnectorSearchResult> rows(n);
    // A row's one seed keeps one label per node, so its comparisons stay within a few per edge:
    // only the call's labels bound the rows, and they can only pass that bound.
    cch::parallel_for(0, n, [&](std::size_t i) {
      const auto t = static_cast<std::uint32_t>(i);
      const ConnectorSeed row_seed{targets.candidates(t), targets.lon(t), targets.lat(t), 0, in.default_maximum_walk_m, t,
                                   targets.attachment(t)};
      rows[i] = propagate_connector_labels(*graph, std::span(&row_seed, 1), targets, m, budget, labels,
                                           std::numeric_limits<std::uint64_t>::max());
    });
    // The rows are checked only after all of them have finished, and the first overrun found
    // refuses the call.
    for (const ConnectorSearchResult& row : rows) {
      if (auto refused = refusal(row.overrun)) return *refused;
    }
    r.matrix_durations_minutes.reserve(n * n);
    r.matrix_walk_distances_m.reserve(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      ConnectorSearchResult& row = rows[i];
      // The diagonal is set to 0 minutes and 0 m, whatever the row search found.
      row.best_minutes[i] = 0;
      row.best_walk_m[i] = 0;
      // Ready pairs count the finite cells, the diagonal included.
      add_saturating(r.matrix_ready_pairs, finite_count(row.best_minutes));
      // Rows are appended in target order, so cell i * n + j holds the walk from target i to
      // target j.
      r.matrix_durations_minutes.insert(r.matrix_durations_minutes.end(), row.best_minutes.begin(), row.best_minutes.end());
      r.matrix_walk_distances_m.insert(r.matrix_walk_distances_m.end(), row.best_walk_m.begin(), row.best_walk_m.end());
      add_saturating(r.settled_labels, row.settled_labels);
      add_saturating(r.relaxed_edges, row.relaxed_edges);
      add_saturating(r.retained_labels, row.retained_labels);
      // The row seeds' labels add to snapped_seeds, just as the aggregate's did.
      add_saturating(r.snapped_seeds, row.seed_labels);
    }
    // One search per row on top of the aggregate's, n + 1 in all.
    add_saturating(r.searches, static_cast<std::uint32_t>(n));
  }
  // The aggregate results are moved in last; targets never offered within the budget keep infinite
  // minutes.
  r.durations_minutes = std::move(aggregate.best_minutes);
  r.walk_distances_m = std::move(aggregate.best_walk_m);
  r.seed_indices = std::move(aggregate.best_seed);
  r.query_ns = elapsed_ns(start);
  return r;
}

}  // namespace kesu::surface
