/*
 * Answers a timed-connector call with the street CCH where it can and with the label search handed
 * in by the caller otherwise. After validation, the targets are snapped once into CCH target
 * groups that both the one-seed aggregate query and the matrix row queries use. When the CCH
 * aggregate runs, the CCH result is returned whole. Otherwise the label search computes the
 * aggregate with its matrix switched off, and the CCH matrix, when one was computed, is spliced
 * into its result. Every snap in both engines charges one SnapBudget.
 */
#include "street_search/timed_connectors.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "common/elapsed.h"
#include "street/edge_attachment.h"
#include "street_search/street_cch_buckets.h"
#include "street_search/street_cch_query.h"
#include "street_search/street_cch_units.h"

namespace kesu::street_search {
namespace {

using Clock = std::chrono::steady_clock;
// Marks unreached targets and unreached matrix cells.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Bucket scans pay off from this many targets and target candidates on.
constexpr std::uint32_t kBucketTargets = 32;
// Both thresholds must hold before cch_matrix builds target buckets.
constexpr std::size_t kBucketTargetNodes = 8;

// An empty vector counts as finite.
bool all_finite(const std::vector<double>& values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// The snap uses the snapshot's reciprocal edge flags and no filter. An error from the snap or from
// the attachment is returned as the call's error.
Result<SnappedPoint> snap_and_attach(const street::StreetSnapshot& snapshot, street::SnapScratch& scratch,
                                     street::SnapBudget* budget, double lon, double lat) {
  auto snapped =
      street::snap_coordinate(snapshot, street::reciprocal_edge_flags(snapshot), scratch, nullptr, lon, lat, budget);
  if (!snapped.ok()) return std::move(snapped).error();
  auto attachment = street::attach_to_candidate_edge(snapshot, snapped->candidates, lon, lat);
  if (!attachment.ok()) return std::move(attachment).error();
  return SnappedPoint{std::move(snapped->candidates), std::move(attachment).value()};
}

namespace {

// The targets as street CCH target groups, one per target, and their edge attachments.
struct CchConnectorTargets {
  // Laid out as offset arrays: group t's candidates are the entries of target_nodes and
  // target_offsets from group_offsets[t] up to group_offsets[t + 1]. Each offset is that
  // candidate's snap distance in street distance units, so arrivals include the snap walk.
  StreetCchTargetGroups groups;
  // Indexed by target, in the same order as the groups.
  std::vector<std::optional<street::EdgeAttachment>> attachments;
};

Result<CchConnectorTargets> prepare_cch_targets(const street::StreetSnapshot& snapshot, const TimedConnectorInput& in,
                                                std::uint32_t count, street::SnapBudget& snap_budget) {
  CchConnectorTargets out;
  street::SnapScratch scratch;
  StreetCchTargetGroups& g = out.groups;
  g.group_count = count;
  // The list starts at 0 and each target appends its running end. A target with 2 candidates
  // followed by one with none gives {0, 2, 2}, so a target that did not snap keeps its index with
  // an empty group.
  g.group_offsets.push_back(0);
  for (std::uint32_t t = 0; t < count; ++t) {
    const double lon = in.target_coordinates[2 * t], lat = in.target_coordinates[2 * t + 1];
    auto snapped = snap_and_attach(snapshot, scratch, &snap_budget, lon, lat);
    if (!snapped.ok()) return std::move(snapped).error();
    // Counts only targets with at least one candidate; the CCH aggregate reports it as
    // snapped_targets.
    if (!snapped->candidates.empty()) ++g.groups_with_targets;
    g.coordinates.insert(g.coordinates.end(), {lon, lat});
    for (const street::SnapCandidate& c : snapped->candidates) {
      g.target_nodes.push_back(c.node);
      g.target_offsets.push_back(street_distance_units(c.distance));
    }
    g.group_offsets.push_back(static_cast<std::uint32_t>(g.target_nodes.size()));
    out.attachments.push_back(snapped->attachment);
  }
  return out;
}

// Lowers `distance` to the walk along one shared street edge from p to q when that walk
// exists and stays within `bound_m`.
Result<void> take_same_edge_walk(const street::StreetSnapshot& snapshot, const std::optional<street::EdgeAttachment>& p,
                                 const std::optional<street::EdgeAttachment>& q, double bound_m, double& distance) {
  // Yields a distance only when both points lie on one street edge and a walk along that edge
  // exists.
  auto direct = street::matrix_same_edge_distance(snapshot, p, q);
  if (!direct.ok()) return std::move(direct).error();
  // Only ever lowers the distance, and leaves it as it is when the direct walk exceeds the bound.
  if (*direct && **direct <= bound_m) distance = std::min(distance, **direct);
  return {};
}

// Compares point i of a with point j of b exactly, in flat lon, lat arrays; -0.0 and 0.0 compare
// equal.
bool same_point(const std::vector<double>& a, std::size_t i, const std::vector<double>& b, std::size_t j) {
  return a[2 * i] == b[2 * j] && a[2 * i + 1] == b[2 * j + 1];
}

// The one seed to every target over the street CCH: walking metres per target (already
// converted to arrivals in `r`), the number of sources in `r.snapped_seeds`.
Result<void> cch_aggregate(const street::StreetSnapshot& snapshot, StreetCch& cch, const TimedConnectorInput& in,
                           const CchConnectorTargets& targets, double m, street::SnapBudget& snap_budget,
                           TimedConnectorResult& r, std::vector<double>& distances) {
  const auto start = Clock::now();
  const double s0 = in.seed_durations_minutes[0];
  street::SnapScratch scratch;
  auto seed = snap_and_attach(snapshot, scratch, &snap_budget, in.seed_coordinates[0], in.seed_coordinates[1]);
  if (!seed.ok()) return std::move(seed).error();
  // The walk limit is the lesser of the seed's own allowance and what the remaining minutes allow,
  // and it is never negative. At 5 km/h, m = 0.012 min/m, so a seed starting at minute 10 with a
  // 30-minute budget may walk (30 - 10) / 0.012 ≈ 1667 m, and a 1000 m allowance then wins.
  const double walk_limit = std::max(0.0, std::min(in.seed_maximum_walk_m[0], (in.maximum_duration_minutes - s0) / m));
  const std::uint32_t limit_units = street_distance_units(walk_limit);
  std::vector<StreetCchSource> sources;
  for (const street::SnapCandidate& c : seed->candidates) {
    const std::uint32_t units = street_distance_units(c.distance);
    // Candidates whose snap distance alone exceeds the limit are not offered as sources.
    if (units <= limit_units) sources.push_back({c.node, units});
  }
  r.snapped_seeds = static_cast<std::uint32_t>(sources.size());
  // The single aggregate query runs without buckets and yields one distance per target group.
  distances = query_street_cch_targets(cch, sources, targets.groups, nullptr, StreetCchDirection::Forward, walk_limit);
  for (std::uint32_t t = 0; t < targets.groups.group_count; ++t) {
    // The CCH reaches targets only through street nodes, so a walk along an edge that the seed and
    // the target share can be shorter; it is tried afterwards.
    if (auto taken = take_same_edge_walk(snapshot, seed->attachment, targets.attachments[t], walk_limit, distances[t]);
        !taken.ok()) {
      return taken;
    }
    // A target at the seed's exact coordinates is reached with no walk, whatever its snap.
    if (same_point(in.target_coordinates, t, in.seed_coordinates, 0)) distances[t] = 0;
  }
  r.aggregate_cch_query_ns = nanoseconds_since(start);
  r.aggregate_cch_accelerated = true;
  return {};
}

// Arrivals from the aggregate's walking metres: beyond the duration budget a target counts as
// unreached, its walk too.
void convert_cch_aggregate(const TimedConnectorInput& in, double m, std::vector<double> distances,
                           TimedConnectorResult& r) {
  const std::size_t n = distances.size();
  // Every target starts unreached, with infinite minutes and seed index 0xFFFFFFFF.
  r.durations_minutes.assign(n, kInf);
  r.seed_indices.assign(n, 0xFFFFFFFF);
  for (std::size_t t = 0; t < n; ++t) {
    if (!std::isfinite(distances[t])) continue;
    // The arrival is the seed's start minute plus the minutes per metre times the metres walked.
    const double duration = in.seed_durations_minutes[0] + m * distances[t];
    // The 1e-9 slack lets an arrival that rounds just past the budget still count.
    if (duration <= in.maximum_duration_minutes + 1e-9) {
      r.durations_minutes[t] = duration;
      // The caller's seed index is reported, not position 0.
      r.seed_indices[t] = in.seed_indices[0];
      ++r.reached_targets;
    } else {
      // distances is a copy taken by value, so clearing this walk changes only the reported
      // walk_distances_m.
      distances[t] = kInf;
    }
  }
  r.walk_distances_m = std::move(distances);
}

// The directed walking matrix between the targets over the street CCH.
Result<void> cch_matrix(const street::StreetSnapshot& snapshot, StreetCch& cch, const TimedConnectorInput& in,
                        const CchConnectorTargets& targets, double m, TimedConnectorResult& r) {
  const auto start = Clock::now();
  const StreetCchTargetGroups& g = targets.groups;
  const std::uint32_t n = g.group_count;
  std::optional<StreetCchTargetBuckets> buckets;
  // Buckets are built only for 32 or more targets with at least 8 candidate nodes; otherwise each
  // row query runs without them.
  if (n >= kBucketTargets && g.target_nodes.size() >= kBucketTargetNodes) {
    // Forward queries come down to their targets on the backward weights.
    auto built = build_street_cch_target_buckets(cch.structure->view(), cch.metric->view().backward, g.target_nodes,
                                                 street_distance_units(in.default_maximum_walk_m));
    if (!built.ok()) return std::move(built).error();
    buckets = std::move(built).value();
  }
  // The matrix is row-major, n by n: cell i * n + j holds the walk from target i to target j and
  // stays infinite until a walk is found.
  std::vector<double> walks(std::size_t{n} * n, kInf);
  std::vector<StreetCchSource> sources;
  for (std::uint32_t i = 0; i < n; ++i) {
    sources.clear();
    // Row i's sources are target i's own candidates, each starting at its snap distance, so the
    // row's metres include both snaps.
    for (std::uint32_t k = g.group_offsets[i]; k < g.group_offsets[i + 1]; ++k) {
      sources.push_back({g.target_nodes[k], g.target_offsets[k]});
    }
    const std::vector<double> row = query_street_cch_targets(cch, sources, g, buckets ? &*buckets : nullptr,
                                                             StreetCchDirection::Forward, in.default_maximum_walk_m);
    for (std::uint32_t j = 0; j < n; ++j) {
      double& cell = walks[std::size_t{i} * n + j];
      // Coincident targets, the diagonal among them, are 0 metres apart without a query.
      if (same_point(in.target_coordinates, i, in.target_coordinates, j)) {
        cell = 0;
        continue;
      }
      double distance = row[j];
      if (auto taken = take_same_edge_walk(snapshot, targets.attachments[i], targets.attachments[j],
                                           in.default_maximum_walk_m, distance);
          !taken.ok()) {
        return taken;
      }
      // A non-finite distance leaves the cell infinite.
      if (std::isfinite(distance)) cell = distance;
    }
  }
  // Freed before the conversion, since the buckets serve only the row queries.
  buckets.reset();
  r.matrix_cch_query_ns = nanoseconds_since(start);
  r.matrix_durations_minutes.assign(walks.size(), kInf);
  r.matrix_ready_pairs = 0;
  for (std::size_t k = 0; k < walks.size(); ++k) {
    // Infinite walks give infinite minutes and fail the test. A walk whose minutes pass the budget
    // stays in matrix_walk_distances_m as found, while its minutes stay infinite.
    const double minutes = walks[k] * m;
    if (minutes <= in.maximum_duration_minutes) {
      r.matrix_durations_minutes[k] = minutes;
      ++r.matrix_ready_pairs;
    }
  }
  r.matrix_walk_distances_m = std::move(walks);
  // Counts the n row queries plus the one aggregate search, whichever engine answers that search.
  r.searches = n + 1;
  r.matrix_cch_accelerated = true;
  return {};
}

}  // namespace

Result<ConnectorCounts> validate_timed_connector_input(const TimedConnectorInput& in) {
  const std::size_t seeds = in.seed_durations_minutes.size();
  // Each seed needs one finite lon, lat pair per start minute.
  if (in.seed_coordinates.size() != 2 * seeds || !all_finite(in.seed_coordinates)) {
    return CallError::generic(kConnectorSeedCoordinates);
  }
  // Target coordinates must come in finite pairs.
  if (in.target_coordinates.size() % 2 != 0 || !all_finite(in.target_coordinates)) {
    return CallError::generic(kConnectorTargetCoordinates);
  }
  if (in.seed_maximum_walk_m.size() != seeds || in.seed_indices.size() != seeds) {
    return CallError::generic(kConnectorSeedArrays);
  }
  for (const double d : in.seed_durations_minutes) {
    // !(d <= max) also fails when the maximum duration is NaN, so such an input with any seed is
    // refused here, with the seed-array message, before the limits check runs.
    if (!std::isfinite(d) || d < 0 || !(d <= in.maximum_duration_minutes)) return CallError::generic(kConnectorSeedArrays);
  }
  for (const double w : in.seed_maximum_walk_m) {
    if (!std::isfinite(w) || w < 0) return CallError::generic(kConnectorSeedArrays);
  }
  const std::size_t targets = in.target_coordinates.size() / 2;
  // The 256-target limit applies only when a matrix is requested.
  if (in.include_target_matrix && targets > kConnectorMatrixTargets) return CallError::generic(kConnectorMatrixLimit);
  // The default walk allowance may be 0, but the walking speed and the maximum duration must be
  // positive.
  if (!std::isfinite(in.default_maximum_walk_m) || in.default_maximum_walk_m < 0 || !std::isfinite(in.walk_speed_kph) ||
      !(in.walk_speed_kph > 0) || !std::isfinite(in.maximum_duration_minutes) || !(in.maximum_duration_minutes > 0)) {
    return CallError::generic(kConnectorLimits);
  }
  // JavaScript arrays hold fewer than 2^32 elements, so both counts fit.
  return ConnectorCounts{static_cast<std::uint32_t>(seeds), static_cast<std::uint32_t>(targets)};
}

Result<TimedConnectorResult> timed_connectors(const street::StreetSnapshot& snapshot, StreetCch* street_cch,
                                              const TimedConnectorInput& input, StreetAnalysis street_analysis) {
  const auto start = Clock::now();
  auto counts = validate_timed_connector_input(input);
  if (!counts.ok()) return std::move(counts).error();
  // The CCH aggregate handles exactly one seed; with more seeds the label search computes the
  // aggregate.
  const bool cch_aggregate_runs = street_cch != nullptr && counts->seeds == 1;
  const bool cch_matrix_runs = street_cch != nullptr && input.include_target_matrix;
  // Minutes per metre: at 5 km/h this is 60 / 5000 = 0.012.
  const double m = 60 / (input.walk_speed_kph * 1000);
  // One budget covers every snap of the call and is handed on to the label search below.
  street::SnapBudget snap_budget{kConnectorCall};

  std::optional<CchConnectorTargets> targets;
  // Targets are snapped here only when a CCH query runs; if the label search then runs as well, it
  // snaps them again on the same budget.
  if (cch_aggregate_runs || cch_matrix_runs) {
    auto prepared = prepare_cch_targets(snapshot, input, counts->targets, snap_budget);
    if (!prepared.ok()) return std::move(prepared).error();
    targets = std::move(prepared).value();
  }
  TimedConnectorResult cch;
  std::vector<double> distances;
  if (cch_aggregate_runs) {
    if (auto done = cch_aggregate(snapshot, *street_cch, input, *targets, m, snap_budget, cch, distances); !done.ok()) {
      return std::move(done).error();
    }
  }
  if (cch_matrix_runs) {
    if (auto done = cch_matrix(snapshot, *street_cch, input, *targets, m, cch); !done.ok()) {
      return std::move(done).error();
    }
  }

  // With the CCH aggregate, the whole answer comes from the CCH, so the label search's counters
  // stay zero.
  if (cch_aggregate_runs) {
    convert_cch_aggregate(input, m, std::move(distances), cch);
    cch.snapped_targets = targets->groups.groups_with_targets;
    // Without a matrix, the aggregate was the only search.
    if (!cch_matrix_runs) cch.searches = 1;
    cch.query_ns = nanoseconds_since(start);
    return cch;
  }
  TimedConnectorInput analysis_input = input;
  // The label search runs without the matrix when the CCH has already computed it.
  if (cch_matrix_runs) analysis_input.include_target_matrix = false;
  auto analysis = street_analysis(snapshot, analysis_input, &snap_budget);
  // An error or refusal from the label search is returned as it is, and so is its result when no
  // CCH matrix was computed.
  if (!analysis.ok() || !cch_matrix_runs) return analysis;
  TimedConnectorResult& r = *analysis;
  // Only the matrix fields, the search count and the matrix timing come from the CCH; the
  // aggregate fields stay the label search's.
  r.matrix_durations_minutes = std::move(cch.matrix_durations_minutes);
  r.matrix_walk_distances_m = std::move(cch.matrix_walk_distances_m);
  r.matrix_ready_pairs = cch.matrix_ready_pairs;
  r.searches = cch.searches;
  r.matrix_cch_accelerated = true;
  r.matrix_cch_query_ns = cch.matrix_cch_query_ns;
  r.query_ns = nanoseconds_since(start);
  return analysis;
}

}  // namespace kesu::street_search
