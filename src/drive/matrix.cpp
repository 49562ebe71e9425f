// routeMatrix: drive times and distances between groups of candidates (one group per place).
// Every distinct node enters one many-to-many query on the time metric once; per cell only
// the candidate pairs that tie for the best time are priced over the resident edges, from
// per-arc sums of the witness walk's steps (no path is unpacked). A cell whose fastest route breaks the distance bound is unreachable: the matrix never
// falls back to the exact label search.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "drive/drive_kernel.h"

namespace kesu::drive {
namespace {

constexpr std::uint64_t kMaximumCells = 100000;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct MatrixCandidate {
  DriveCandidate candidate;
  std::uint32_t index;  // in its side's list of distinct nodes
};

// One side's groups: group i holds candidates[groupFirst[i] .. groupFirst[i + 1]).
struct MatrixSide {
  std::vector<std::uint32_t> groupFirst{0};
  std::vector<MatrixCandidate> candidates;
  std::vector<NodeId> uniqueNodes;
  std::unordered_map<NodeId, std::uint32_t> indexOf;

  std::size_t group_count() const { return groupFirst.size() - 1; }
  std::span<const MatrixCandidate> group(std::size_t i) const {
    return std::span<const MatrixCandidate>(candidates).subspan(groupFirst[i], groupFirst[i + 1] - groupFirst[i]);
  }
};

bool consistent_side(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& nodes,
                     const std::vector<double>& snaps) {
  if (offsets.front() != 0 || offsets.back() != nodes.size()) return false;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i] > offsets[i + 1]) return false;
  }
  return snaps.size() == nodes.size();
}

bool consistent_matrix_query(const DriveKernel& kernel, const DriveMatrixInput& q) {
  if (q.originOffsets.size() < 2 || q.targetOffsets.size() < 2) return false;
  const std::uint64_t cells = std::uint64_t{q.originOffsets.size() - 1} * (q.targetOffsets.size() - 1);
  if (cells > kMaximumCells) return false;
  if (!consistent_side(q.originOffsets, q.originNodes, q.originSnapMeters) ||
      !consistent_side(q.targetOffsets, q.targetNodes, q.targetSnapMeters)) {
    return false;
  }
  return valid_candidates(kernel, q.originNodes, q.originSnapMeters) &&
         valid_candidates(kernel, q.targetNodes, q.targetSnapMeters) && valid_bound(q.maximumDistanceMeters);
}

Result<MatrixCandidate> next_matrix_candidate(NodeId node, double metres, std::uint32_t index) {
  auto candidate = drive_candidate(node, metres, "Drive snap distance", "Drive snap time");
  if (!candidate.ok()) return std::move(candidate).error();
  return MatrixCandidate{candidate.value(), index};
}

// Each group's distinct nodes, each with the least snap among its occurrences in the group
// (in node order), and the side's distinct nodes over all groups.
Result<void> collect_matrix_candidates(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& nodes,
                                       const std::vector<double>& snaps, MatrixSide& side) {
  std::vector<std::pair<NodeId, double>> group;
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    group.clear();
    for (std::uint32_t k = offsets[g]; k < offsets[g + 1]; ++k) {
      group.emplace_back(nodes[k], snaps[k]);
    }
    std::sort(group.begin(), group.end());
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (k > 0 && group[k].first == group[k - 1].first) continue;
      const auto [it, added] = side.indexOf.emplace(group[k].first, static_cast<std::uint32_t>(side.uniqueNodes.size()));
      if (added) side.uniqueNodes.push_back(group[k].first);
      auto candidate = next_matrix_candidate(group[k].first, group[k].second, it->second);
      if (!candidate.ok()) return std::move(candidate).error();
      side.candidates.push_back(candidate.value());
    }
    side.groupFirst.push_back(static_cast<std::uint32_t>(side.candidates.size()));
  }
  return {};
}

}  // namespace

Result<DriveMatrixResult> route_matrix(DriveKernel& kernel, const DriveMatrixInput& query) {
  if (!consistent_matrix_query(kernel, query)) {
    return CallError::generic(kMatrixInconsistent);
  }
  if (!kernel.columns_attached()) {
    return CallError::generic(kDetachedMessage);
  }
  const auto start = QueryClock::now();
  auto traffic = apply_drive_traffic(kernel, query.traffic);
  if (!traffic.ok()) return std::move(traffic).error();
  auto bound_units = to_drive_fixed_point("Drive maximum distance", query.maximumDistanceMeters);
  if (!bound_units.ok()) return std::move(bound_units).error();
  const double bound = bound_units.value() + kTolerance;

  MatrixSide origins, targets;
  if (auto o = collect_matrix_candidates(query.originOffsets, query.originNodes, query.originSnapMeters, origins);
      !o.ok()) {
    return o.error();
  }
  if (auto t = collect_matrix_candidates(query.targetOffsets, query.targetNodes, query.targetSnapMeters, targets);
      !t.ok()) {
    return t.error();
  }
  auto weights = kernel.cch->matrix(DriveMetric::Time, origins.uniqueNodes, targets.uniqueNodes);
  if (!weights.ok()) return std::move(weights).error();
  const std::vector<std::uint32_t>& matrix = weights.value();
  const std::size_t columns = targets.uniqueNodes.size();

  DriveMatrixResult out;
  const std::size_t cells = origins.group_count() * targets.group_count();
  out.distancesM.assign(cells, kInfinity);
  out.durationsS.assign(cells, kInfinity);
  const std::uint64_t hierarchy_cells = std::uint64_t{origins.uniqueNodes.size()} * columns;
  out.cchCandidateQueries = static_cast<std::uint32_t>(std::min<std::uint64_t>(hierarchy_cells, 0xFFFFFFFFu));

  // The pairs a cell may use: snaps within the bound and a hierarchy route; their time.
  const auto pair_time = [&](const MatrixCandidate& o, const MatrixCandidate& t) {
    if (o.candidate.distance + t.candidate.distance > bound) return kInfinity;
    const std::uint32_t entry = matrix[std::size_t{o.index} * columns + t.index];
    return entry == kClosedUnits ? kInfinity : o.candidate.time + entry + t.candidate.time;
  };

  for (std::size_t gi = 0; gi < origins.group_count(); ++gi) {
    const auto from = origins.group(gi);
    for (std::size_t gj = 0; gj < targets.group_count(); ++gj) {
      const auto to = targets.group(gj);
      double best = kInfinity;
      for (const MatrixCandidate& o : from) {
        for (const MatrixCandidate& t : to) {
          const double time = pair_time(o, t);
          if (time < best - kTolerance) best = time;
        }
      }
      if (best == kInfinity) continue;
      std::optional<WitnessTotals> selected;
      for (const MatrixCandidate& o : from) {
        for (const MatrixCandidate& t : to) {
          const double time = pair_time(o, t);
          if (time == kInfinity || std::abs(time - best) > kTolerance) continue;
          out.cchCandidateQueries = saturating_increment(out.cchCandidateQueries);
          out.pathQueries = saturating_increment(out.pathQueries);
          auto route = fastest_pair_totals(kernel, o.candidate, t.candidate);
          if (!route.ok()) return std::move(route).error();
          const std::optional<WitnessTotals>& r = route.value();
          if (r && (!selected || route_beats(DriveMetric::Time, r->time, r->distance, selected->time,
                                             selected->distance))) {
            selected = r;
          }
        }
      }
      if (selected && selected->distance <= bound) {
        const std::size_t cell = gi * targets.group_count() + gj;
        out.distancesM[cell] = selected->distance / kUnitsPer;
        out.durationsS[cell] = selected->time / kUnitsPer;
        out.readyPairs = saturating_increment(out.readyPairs);
      }
    }
  }
  out.traffic = std::move(traffic).value();
  out.algorithm = "ondu_cch_drive_time_matrix_v1";
  out.queryNs = ns_since(start);
  return out;
}

}  // namespace kesu::drive
