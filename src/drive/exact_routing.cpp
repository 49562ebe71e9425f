// routeExact: the fastest drive route whose distance, snaps included, keeps a bound. Cheap
// proofs first: the fastest candidate path on the time metric settles it when it keeps the
// bound; the shortest candidate path on the distance metric shows when no route can; only
// otherwise does the exact label search run. Every hierarchy path is walked again over the
// resident edges (the witness), so reported times and distances are the graph's own.
//
// The hierarchy steps price every pair of a distinct origin node and a distinct target node:
// a node listed again is one candidate, with its least snap. That product is bounded
// (kMaximumExactPairs) before anything is sized by it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

#include "drive/drive_kernel.h"

namespace kesu::drive {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool consistent_query(const DriveKernel& kernel, const DriveQueryInput& q) {
  if (q.originNodes.size() != q.originSnapMeters.size() || q.targetNodes.size() != q.targetSnapMeters.size()) {
    return false;
  }
  return valid_candidates(kernel, q.originNodes, q.originSnapMeters) &&
         valid_candidates(kernel, q.targetNodes, q.targetSnapMeters) && valid_bound(q.maximumDistanceMeters);
}

// One side's candidates by node: their positions, sorted once by node and then position (as
// node << 32 | position), to count the distinct nodes the pair bound counts and then to keep
// each node once.
class NodeGroups {
 public:
  explicit NodeGroups(std::span<const std::uint32_t> nodes) : keys_(nodes.size()) {
    for (std::size_t i = 0; i < nodes.size(); ++i) keys_[i] = std::uint64_t{nodes[i]} << 32 | i;
    std::sort(keys_.begin(), keys_.end());
    for (std::size_t k = 0; k < keys_.size(); ++k) distinct_ += k == 0 || node(k) != node(k - 1);
  }

  std::uint64_t distinct() const { return distinct_; }

  // Each node once, with its least snap, at the place of its first candidate with that snap. A
  // node's other candidates never win: on the same path they cost as much or more on both
  // criteria, and the pairs that do win keep the order in which the search met them first.
  // `all` holds the candidates of the nodes the groups were made from, in the same order.
  std::vector<DriveCandidate> least_snaps(std::span<const DriveCandidate> all) const {
    std::vector<std::uint32_t> kept;
    kept.reserve(distinct_);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const std::uint32_t i = position(k);
      if (k == 0 || node(k) != node(k - 1)) {
        kept.push_back(i);
      } else if (std::tie(all[i].distance, all[i].time) < std::tie(all[kept.back()].distance, all[kept.back()].time)) {
        kept.back() = i;  // positions rise within a node: a tie keeps the first
      }
    }
    std::sort(kept.begin(), kept.end());
    std::vector<DriveCandidate> out;
    out.reserve(kept.size());
    for (std::uint32_t i : kept) out.push_back(all[i]);
    return out;
  }

 private:
  std::uint32_t node(std::size_t k) const { return static_cast<std::uint32_t>(keys_[k] >> 32); }
  std::uint32_t position(std::size_t k) const { return static_cast<std::uint32_t>(keys_[k]); }

  std::vector<std::uint64_t> keys_;
  std::uint64_t distinct_ = 0;
};

Result<std::vector<DriveCandidate>> collect_candidates(const std::vector<std::uint32_t>& nodes,
                                                       const std::vector<double>& metres, const char* distance_label,
                                                       const char* time_label) {
  std::vector<DriveCandidate> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto candidate = drive_candidate(nodes[i], metres[i], distance_label, time_label);
    if (!candidate.ok()) return std::move(candidate).error();
    out.push_back(candidate.value());
  }
  return out;
}

// The best candidate pair's path on one metric, with its totals (snaps included).
struct CandidatePath {
  std::optional<std::vector<NodeId>> nodes;
  double time = 0;
  double distance = 0;
  double originSnap = 0;
  double targetSnap = 0;
  std::uint32_t queries = 0;
};

double snap_cost(const DriveCandidate& c, DriveMetric metric) {
  return metric == DriveMetric::Time ? c.time : c.distance;
}

// With several pairs, one many-to-many query prices them all and only the pairs within the
// tolerance of the cheapest are unpacked and walked.
Result<CandidatePath> drive_cch_candidate_path(DriveKernel& kernel, std::span<const DriveCandidate> origins,
                                               std::span<const DriveCandidate> targets, DriveMetric metric,
                                               double bound) {
  const std::size_t columns = targets.size();
  const bool with_matrix = origins.size() * columns >= 2;
  std::vector<std::uint32_t> matrix;
  double cutoff = kInfinity;
  if (with_matrix) {
    std::vector<std::uint32_t> sources(origins.size()), sinks(columns);
    for (std::size_t i = 0; i < origins.size(); ++i) sources[i] = origins[i].node;
    for (std::size_t j = 0; j < columns; ++j) sinks[j] = targets[j].node;
    auto m = kernel.cch->matrix(metric, sources, sinks);
    if (!m.ok()) return std::move(m).error();
    matrix = std::move(m).value();
    double cheapest = kInfinity;
    for (std::size_t i = 0; i < origins.size(); ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        const std::uint32_t entry = matrix[i * columns + j];
        if (entry == kClosedUnits || origins[i].distance + targets[j].distance > bound) continue;
        cheapest = std::min(cheapest, snap_cost(origins[i], metric) + entry + snap_cost(targets[j], metric));
      }
    }
    cutoff = cheapest + kTolerance;
  }

  CandidatePath best;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const DriveCandidate& o = origins[i];
    if (o.distance > bound) continue;
    for (std::size_t j = 0; j < columns; ++j) {
      const DriveCandidate& t = targets[j];
      if (o.distance + t.distance > bound) continue;
      if (with_matrix) {
        const std::uint32_t entry = matrix[i * columns + j];
        if (entry == kClosedUnits || snap_cost(o, metric) + entry + snap_cost(t, metric) > cutoff) continue;
      }
      best.queries = saturating_increment(best.queries);
      auto route = route_candidate_pair(kernel, metric, o, t);
      if (!route.ok()) return std::move(route).error();
      if (!route.value()) continue;
      PairRoute& pair = *route.value();
      if (!best.nodes || route_beats(metric, pair.time, pair.distance, best.time, best.distance)) {
        best.nodes = std::move(pair.nodes);
        best.time = pair.time;
        best.distance = pair.distance;
        best.originSnap = o.distance;
        best.targetSnap = t.distance;
      }
    }
  }
  return best;
}

struct ExactCall {
  QueryClock::time_point start;
  DriveExactResult result;

  DriveExactResult blocked(const char* reason, const char* algorithm) {
    result.status = "blocked";
    result.reason = reason;
    result.algorithm = algorithm;
    return finish();
  }

  DriveExactResult ready(std::vector<NodeId> nodes, double time, double distance, double origin_snap,
                         double target_snap, const char* algorithm) {
    result.status = "ready";
    result.algorithm = algorithm;
    result.nodeIndices = std::move(nodes);
    result.distanceMeters = distance / kUnitsPer;
    result.durationSeconds = time / kUnitsPer;
    result.originSnapMeters = origin_snap / kUnitsPer;
    result.targetSnapMeters = target_snap / kUnitsPer;
    return finish();
  }

  DriveExactResult finish() {
    result.queryNs = ns_since(start);
    return std::move(result);
  }
};

// The resident edges as the witness reads them: ranges clamped to the edge arrays, since the
// host may rewrite a borrowed array between calls.
struct ResidentEdges {
  static constexpr std::uint64_t kNoEdge = ~std::uint64_t{0};  // weights stay below 2^31: no edge packs to it

  const std::uint32_t* offsets;
  const std::uint32_t* heads;
  const std::uint32_t* times;
  const std::uint32_t* distances;
  std::uint32_t m;
  bool by_time;

  ResidentEdges(const DriveKernel& kernel, DriveMetric metric)
      : offsets(kernel.edgeOffsets.data()),
        heads(kernel.edgeTargets.data()),
        times(kernel.time_weights()),
        distances(kernel.distanceUnits.data()),
        m(kernel.edge_count()),
        by_time(metric == DriveMetric::Time) {}

  // The edge from u to v the metric prefers, as the least (preferred criterion, other
  // criterion) pair packed into one key: a branch-free minimum that keeps the first of exact
  // ties. kNoEdge when there is none.
  std::uint64_t preferred(NodeId u, NodeId v) const {
    std::uint64_t best = kNoEdge;
    const std::uint32_t end = std::min(offsets[u + 1], m);
    for (std::uint32_t e = std::min(offsets[u], end); e < end; ++e) {
      best = std::min(best, heads[e] == v ? key(e) : kNoEdge);
    }
    return best;
  }
  // Edge e's (preferred criterion, other criterion) pair.
  std::uint64_t key(std::uint32_t e) const {
    return by_time ? std::uint64_t{times[e]} << 32 | distances[e] : std::uint64_t{distances[e]} << 32 | times[e];
  }
  std::uint32_t time_of(std::uint64_t key) const { return by_time ? key >> 32 : key & 0xFFFFFFFFu; }
  std::uint32_t distance_of(std::uint64_t key) const { return by_time ? key & 0xFFFFFFFFu : key >> 32; }
};

}  // namespace

bool route_beats(DriveMetric metric, double time, double distance, double best_time, double best_distance) {
  const bool by_time = metric == DriveMetric::Time;
  const double primary = by_time ? time : distance, best_primary = by_time ? best_time : best_distance;
  const double secondary = by_time ? distance : time, best_secondary = by_time ? best_distance : best_time;
  return primary < best_primary - kTolerance ||
         (std::abs(primary - best_primary) <= kTolerance && secondary < best_secondary - kTolerance);
}

Result<std::optional<PairRoute>> route_candidate_pair(DriveKernel& kernel, DriveMetric metric,
                                                      const DriveCandidate& origin, const DriveCandidate& target) {
  auto path = kernel.cch->path(metric, origin.node, target.node);
  if (!path.ok()) return std::move(path).error();
  if (!path.value()) return std::optional<PairRoute>();
  auto walk = validate_drive_witness(kernel, *path.value(), metric);
  if (!walk.ok()) return std::move(walk).error();
  return std::optional<PairRoute>(PairRoute{std::move(*path.value()), target.time + (origin.time + walk->time),
                                            target.distance + (origin.distance + walk->distance)});
}

Result<const cch::ArcPathSums*> witness_time_sums(DriveKernel& kernel) {
  const ResidentEdges edges(kernel, DriveMetric::Time);
  // Every upward arc asks for the edge from its tail to its head: a node of many edges (a hub)
  // would be scanned once per neighbour, so its edges are looked up by head instead, in a copy
  // ordered by head made at the first such step (the sums are built once per metric).
  constexpr std::uint32_t kScannedEdges = 16;
  std::vector<std::uint32_t> by_head;
  const auto range = [&](NodeId u) {
    const std::uint32_t end = std::min(edges.offsets[u + 1], edges.m);
    return std::pair<std::uint32_t, std::uint32_t>{std::min(edges.offsets[u], end), end};
  };
  return kernel.cch->time_path_sums([&](std::uint32_t u, std::uint32_t v) {
    const auto [first, end] = range(u);
    std::uint64_t best = ResidentEdges::kNoEdge;
    if (end - first <= kScannedEdges) {
      best = edges.preferred(u, v);
    } else {
      if (by_head.empty()) {
        by_head.resize(edges.m);
        std::iota(by_head.begin(), by_head.end(), 0u);
        for (NodeId w = 0; w < kernel.nodeCount; ++w) {
          const auto [from, to] = range(w);
          if (to - from > kScannedEdges) {
            std::sort(by_head.begin() + from, by_head.begin() + to,
                      [&](std::uint32_t a, std::uint32_t b) { return edges.heads[a] < edges.heads[b]; });
          }
        }
      }
      auto it = std::lower_bound(by_head.begin() + first, by_head.begin() + end, v,
                                 [&](std::uint32_t e, std::uint32_t head) { return edges.heads[e] < head; });
      for (; it != by_head.begin() + end && edges.heads[*it] == v; ++it) best = std::min(best, edges.key(*it));
    }
    return best == ResidentEdges::kNoEdge ? cch::StepSums::none()
                                          : cch::StepSums{edges.time_of(best), edges.distance_of(best)};
  });
}

Result<WitnessTotals> witness_totals(const DriveKernel& kernel, const DriveCandidate& origin,
                                     const DriveCandidate& target, const cch::StepSums& walk, std::uint64_t nodes) {
  // The checks of the witness walk, in its order.
  if (nodes > kernel.nodeCount) return CallError::generic(kInvalidWitness);
  if (!walk.valid()) return CallError::generic(kAbsentWitnessEdge);
  return WitnessTotals{target.time + (origin.time + double(walk.first)),
                       target.distance + (origin.distance + double(walk.second))};
}

Result<std::optional<WitnessTotals>> fastest_pair_totals(DriveKernel& kernel, const DriveCandidate& origin,
                                                         const DriveCandidate& target) {
  auto sums = witness_time_sums(kernel);
  if (!sums.ok()) return std::move(sums).error();
  if (sums.value() == nullptr) {
    auto route = route_candidate_pair(kernel, DriveMetric::Time, origin, target);
    if (!route.ok()) return std::move(route).error();
    if (!route.value()) return std::optional<WitnessTotals>();
    return std::optional<WitnessTotals>(WitnessTotals{route.value()->time, route.value()->distance});
  }
  auto arcs = kernel.cch->time_arc_path(origin.node, target.node);
  if (!arcs.ok()) return std::move(arcs).error();
  if (!arcs.value()) return std::optional<WitnessTotals>();
  std::uint64_t nodes = 0;
  const cch::StepSums walk = sums.value()->sum(*arcs.value(), nodes);
  auto totals = witness_totals(kernel, origin, target, walk, nodes);
  if (!totals.ok()) return std::move(totals).error();
  return std::optional<WitnessTotals>(totals.value());
}

Result<WitnessTotals> validate_drive_witness(const DriveKernel& kernel, std::span<const NodeId> nodes,
                                             DriveMetric metric) {
  const std::uint64_t n = kernel.nodeCount;
  if (nodes.empty() || nodes.size() > n) {
    return CallError::generic(kInvalidWitness);
  }
  for (NodeId v : nodes) {
    if (v >= n) return CallError::generic(kInvalidWitness);
  }
  const ResidentEdges edges(kernel, metric);
  // A path's nodes lie scattered over the graph arrays. Steps go in blocks: first the
  // offsets of a whole block are fetched at once, then the edges of its nodes, and only then
  // are the edges read, so that the loads overlap instead of waiting one after another.
  constexpr std::size_t kBlock = 32;
  const std::size_t k_end = nodes.size() - 1;
  WitnessTotals totals;
  for (std::size_t k = 0; k < k_end; ++k) {
    if (k % kBlock == 0) {
      const std::size_t block_end = std::min(k + kBlock, k_end);
      for (std::size_t i = k; i < block_end; ++i) __builtin_prefetch(edges.offsets + nodes[i]);
      for (std::size_t i = k; i < block_end; ++i) {
        const std::uint32_t first = std::min(edges.offsets[nodes[i]], edges.m);
        __builtin_prefetch(edges.heads + first);
        __builtin_prefetch(edges.times + first);
        __builtin_prefetch(edges.distances + first);
      }
    }
    const std::uint64_t best = edges.preferred(nodes[k], nodes[k + 1]);
    if (best == ResidentEdges::kNoEdge) {
      return CallError::generic(kAbsentWitnessEdge);
    }
    totals.time += edges.time_of(best);
    totals.distance += edges.distance_of(best);
  }
  return totals;
}

Result<DriveExactResult> route_exact(DriveKernel& kernel, const DriveQueryInput& query) {
  ExactCall call{QueryClock::now(), {}};
  if (!consistent_query(kernel, query)) {
    return CallError::generic(kQueryInconsistent);
  }
  const NodeGroups origin_groups(query.originNodes), target_groups(query.targetNodes);
  if (origin_groups.distinct() * target_groups.distinct() > kMaximumExactPairs) {
    return CallError::generic(kQueryPairsExceeded);
  }
  if (!kernel.columns_attached()) {
    return CallError::generic(kDetachedMessage);
  }
  auto traffic = apply_drive_traffic(kernel, query.traffic);
  if (!traffic.ok()) return std::move(traffic).error();
  auto bound_units = to_drive_fixed_point("Drive maximum distance", query.maximumDistanceMeters);
  if (!bound_units.ok()) return std::move(bound_units).error();
  const double bound = bound_units.value();
  const double certified_bound = bound + kTolerance;

  DriveExactResult& r = call.result;
  r.cchSource = kernel.cch->source();
  r.traffic = std::move(traffic).value();
  if (query.originNodes.empty() || query.targetNodes.empty()) {
    r.supported = false;
    return call.blocked("street_snap_failed", "ondu_cch_drive_input_guard");
  }
  auto origins = collect_candidates(query.originNodes, query.originSnapMeters, "Drive origin snap distance",
                                    "Drive origin snap time");
  if (!origins.ok()) return std::move(origins).error();
  auto targets = collect_candidates(query.targetNodes, query.targetSnapMeters, "Drive target snap distance",
                                    "Drive target snap time");
  if (!targets.ok()) return std::move(targets).error();

  const std::vector<DriveCandidate> origin_nodes = origin_groups.least_snaps(origins.value());
  const std::vector<DriveCandidate> target_nodes = target_groups.least_snaps(targets.value());

  auto phase = QueryClock::now();
  auto fastest = drive_cch_candidate_path(kernel, origin_nodes, target_nodes, DriveMetric::Time, bound);
  r.fastPathQueryNs = ns_since(phase);
  if (!fastest.ok()) return std::move(fastest).error();
  r.cchCandidateQueries = fastest->queries;
  if (!fastest->nodes) {
    return call.blocked("no_path", "ondu_cch_time_no_path");
  }
  if (fastest->distance <= certified_bound) {
    CandidatePath& f = fastest.value();
    return call.ready(std::move(*f.nodes), f.time, f.distance, f.originSnap, f.targetSnap,
                      "ondu_cch_time_distance_certified");
  }

  phase = QueryClock::now();
  auto shortest = drive_cch_candidate_path(kernel, origin_nodes, target_nodes, DriveMetric::Distance, bound);
  r.distancePathQueryNs = ns_since(phase);
  if (!shortest.ok()) return std::move(shortest).error();
  r.cchCandidateQueries = saturating_add(r.cchCandidateQueries, shortest->queries);
  if (!shortest->nodes) {
    return call.blocked("no_path", "ondu_cch_distance_no_path");
  }
  if (shortest->distance > certified_bound) {
    return call.blocked("no_path", "ondu_cch_distance_infeasible");
  }

  phase = QueryClock::now();
  LabelSearchOutcome exact = run_drive_label_search(kernel, origins.value(), targets.value(), certified_bound);
  r.fallbackQueryNs = ns_since(phase);
  r.fallbackUsed = true;
  r.settledLabels = exact.settled;
  r.relaxedEdges = exact.relaxed;
  r.generatedLabels = exact.generated;
  r.dominatedLabels = exact.dominated;
  constexpr const char* kFallback = "ondu_cch_candidate_exact_resource_constrained_fallback";
  switch (exact.kind) {
    case LabelSearchOutcome::Kind::Route:
      return call.ready(std::move(exact.nodes), exact.time, exact.distance, exact.originSnap, exact.targetSnap,
                        kFallback);
    case LabelSearchOutcome::Kind::NoRoute:
      return call.blocked("no_path", kFallback);
    case LabelSearchOutcome::Kind::BudgetExceeded:
      break;
  }
  return call.blocked("exact_drive_label_budget_exceeded", kFallback);
}

}  // namespace kesu::drive
