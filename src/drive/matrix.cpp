// routeMatrix: drive times and distances between groups of candidates (one group per place).
// Every distinct node enters the hierarchy's pair routes on the time metric: one upward
// search per origin node and one per target node give each pair its time and the route the
// pair's own path query would take. Per cell only the candidate pairs that tie for the best
// time are priced over the resident edges, from per-arc sums of the witness walk's steps
// gathered along those searches (no path is built or unpacked). A cell whose fastest route
// breaks the distance bound is unreachable: the matrix never falls back to the exact label
// search.
//
// The searches keep labels per depth of each node's elimination path, so a side of many
// distinct nodes is searched in blocks of consecutive groups, and the cells go tile by tile.
// Within a tile they go in row-major order; the first cell in row-major order over the whole
// matrix that fails gives the error, as it would cell by cell.
//
// What a call may cost is bounded before anything is sized by it: a group's distinct nodes,
// searched at once, and the candidate pairs over all cells, which grow with the product of the
// two sides' candidates (kMaximumMatrixGroupNodes, kMaximumMatrixPairs).
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "drive/drive_kernel.h"

namespace kesu::drive {
namespace {

constexpr std::uint64_t kMaximumCells = 100000;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::size_t kStripGroups = 64;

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

  // The block being searched: its distinct nodes, and for each distinct node of the side its
  // position among them, valid while the node's stamp names the block.
  std::vector<NodeId> blockNodes;
  std::vector<std::uint32_t> position;
  std::vector<std::uint32_t> stamp;
  std::uint32_t blocks = 0;

  std::size_t group_count() const { return groupFirst.size() - 1; }
  std::span<const MatrixCandidate> group(std::size_t i) const {
    return std::span<const MatrixCandidate>(candidates).subspan(groupFirst[i], groupFirst[i + 1] - groupFirst[i]);
  }

  // Makes the groups from `first` on the block, as many as keep it within `limit` distinct
  // nodes but at least one (a group never holds more than kMatrixBlockNodes, but may hold more
  // than a limit lowered by a test); returns the group after the block. A node that several of
  // the block's groups list is searched once.
  std::size_t gather_block(std::size_t first, std::size_t limit) {
    if (stamp.size() != uniqueNodes.size()) {
      stamp.assign(uniqueNodes.size(), 0);
      position.resize(uniqueNodes.size());
    }
    const std::uint32_t block = ++blocks;
    blockNodes.clear();
    std::size_t g = first;
    for (; g < group_count(); ++g) {
      const std::size_t fresh = std::count_if(group(g).begin(), group(g).end(),
                                              [&](const MatrixCandidate& c) { return stamp[c.index] != block; });
      if (g > first && blockNodes.size() + fresh > limit) break;
      for (const MatrixCandidate& c : group(g)) {
        if (stamp[c.index] == block) continue;
        stamp[c.index] = block;
        position[c.index] = static_cast<std::uint32_t>(blockNodes.size());
        blockNodes.push_back(uniqueNodes[c.index]);
      }
    }
    return g;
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

// One side's candidates as (node, snap metres), sorted within each group: sorted once, to count
// the distinct nodes the bounds count and then to keep each node of a group once.
struct SortedSide {
  std::vector<std::pair<NodeId, double>> entries;
  std::uint64_t distinct = 0;  // summed over the groups
};

// The side sorted, or nullopt when a group holds more than kMaximumMatrixGroupNodes distinct
// nodes (the groups after it are left unsorted).
std::optional<SortedSide> sort_side(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& nodes,
                                    const std::vector<double>& snaps) {
  SortedSide side;
  side.entries.reserve(nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) side.entries.emplace_back(nodes[k], snaps[k]);
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    const auto first = side.entries.begin() + offsets[g], end = side.entries.begin() + offsets[g + 1];
    std::sort(first, end);
    std::uint64_t distinct = 0;
    for (auto it = first; it != end; ++it) distinct += it == first || it->first != (it - 1)->first;
    if (distinct > kMaximumMatrixGroupNodes) return std::nullopt;
    side.distinct += distinct;
  }
  return side;
}

Result<MatrixCandidate> next_matrix_candidate(NodeId node, double metres, std::uint32_t index) {
  auto candidate = drive_candidate(node, metres, "Drive snap distance", "Drive snap time");
  if (!candidate.ok()) return std::move(candidate).error();
  return MatrixCandidate{candidate.value(), index};
}

// Each group's distinct nodes, each with the least snap among its occurrences in the group
// (in node order), and the side's distinct nodes over all groups; `entries` is the side sorted
// by sort_side.
Result<void> collect_matrix_candidates(const std::vector<std::uint32_t>& offsets,
                                       std::vector<std::pair<NodeId, double>> entries, MatrixSide& side) {
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
    for (std::uint32_t k = offsets[g]; k < offsets[g + 1]; ++k) {
      if (k > offsets[g] && entries[k].first == entries[k - 1].first) continue;
      const auto [it, added] = side.indexOf.emplace(entries[k].first, static_cast<std::uint32_t>(side.uniqueNodes.size()));
      if (added) side.uniqueNodes.push_back(entries[k].first);
      auto candidate = next_matrix_candidate(entries[k].first, entries[k].second, it->second);
      if (!candidate.ok()) return std::move(candidate).error();
      side.candidates.push_back(candidate.value());
    }
    side.groupFirst.push_back(static_cast<std::uint32_t>(side.candidates.size()));
  }
  return {};
}

// Prices the cells of the blocks searched last.
struct CellPricing {
  DriveKernel& kernel;
  const MatrixSide& origins;
  const MatrixSide& targets;
  double bound;
  DriveMatrixResult& out;
  // The cell's candidate pairs, in candidate order: the hierarchy route and the time of the
  // pairs the cell may use (snaps within the bound and a route), else +inf.
  struct Pair {
    cch::PairRoutes::Meeting route;
    double time = kInfinity;
  };
  std::vector<Pair> pairs;
  // The witness sums per hierarchy arc, asked for at the first pair priced (null: none).
  std::optional<const cch::ArcPathSums*> sums;

  Result<std::optional<WitnessTotals>> price_pair(const MatrixCandidate& o, const MatrixCandidate& t,
                                                  const Pair& pair) {
    if (!sums) {
      auto built = witness_time_sums(kernel);
      if (!built.ok()) return std::move(built).error();
      sums = built.value();
    }
    if (*sums == nullptr) {
      // No per-arc sums for this metric: the path query and the witness walk, pair by pair.
      return fastest_pair_totals(kernel, o.candidate, t.candidate);
    }
    std::uint64_t nodes = 0;
    auto walk = kernel.cch->time_pair_sums(**sums, origins.position[o.index], targets.position[t.index],
                                           pair.route, nodes);
    if (!walk.ok()) return std::move(walk).error();
    auto totals = witness_totals(kernel, o.candidate, t.candidate, walk.value(), nodes);
    if (!totals.ok()) return std::move(totals).error();
    return std::optional<WitnessTotals>(totals.value());
  }

  Result<void> price(std::size_t gi, std::size_t gj) {
    const auto from = origins.group(gi), to = targets.group(gj);
    pairs.clear();
    double best = kInfinity;
    for (const MatrixCandidate& o : from) {
      for (const MatrixCandidate& t : to) {
        Pair& pair = pairs.emplace_back();
        if (o.candidate.distance + t.candidate.distance > bound) continue;
        pair.route = kernel.cch->time_pair(origins.position[o.index], targets.position[t.index]);
        if (pair.route.distance == kClosedUnits) continue;
        pair.time = o.candidate.time + pair.route.distance + t.candidate.time;
        if (pair.time < best - kTolerance) best = pair.time;
      }
    }
    if (best == kInfinity) return {};
    std::optional<WitnessTotals> selected;
    const Pair* pair = pairs.data();
    for (const MatrixCandidate& o : from) {
      for (const MatrixCandidate& t : to) {
        const Pair& p = *pair++;
        if (p.time == kInfinity || std::abs(p.time - best) > kTolerance) continue;
        out.cchCandidateQueries = saturating_increment(out.cchCandidateQueries);
        out.pathQueries = saturating_increment(out.pathQueries);
        auto route = price_pair(o, t, p);
        if (!route.ok()) return std::move(route).error();
        const std::optional<WitnessTotals>& r = route.value();
        if (r && (!selected ||
                  route_beats(DriveMetric::Time, r->time, r->distance, selected->time, selected->distance))) {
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
    return {};
  }
};

}  // namespace

Result<DriveMatrixResult> route_matrix(DriveKernel& kernel, const DriveMatrixInput& query) {
  if (!consistent_matrix_query(kernel, query)) {
    return CallError::generic(kMatrixInconsistent);
  }
  std::optional<SortedSide> sorted_origins = sort_side(query.originOffsets, query.originNodes, query.originSnapMeters);
  if (!sorted_origins) return CallError::generic(kMatrixGroupExceeded);
  std::optional<SortedSide> sorted_targets = sort_side(query.targetOffsets, query.targetNodes, query.targetSnapMeters);
  if (!sorted_targets) return CallError::generic(kMatrixGroupExceeded);
  // Each side holds fewer than 2^32 candidates: the product fits.
  if (sorted_origins->distinct * sorted_targets->distinct > kMaximumMatrixPairs) {
    return CallError::generic(kMatrixPairsExceeded);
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
  if (auto o = collect_matrix_candidates(query.originOffsets, std::move(sorted_origins->entries), origins); !o.ok()) {
    return o.error();
  }
  if (auto t = collect_matrix_candidates(query.targetOffsets, std::move(sorted_targets->entries), targets); !t.ok()) {
    return t.error();
  }
  DriveMatrixResult out;
  const std::size_t columns = targets.group_count();
  const std::size_t cells = origins.group_count() * columns;
  out.distancesM.assign(cells, kInfinity);
  out.durationsS.assign(cells, kInfinity);
  const std::uint64_t hierarchy_cells = std::uint64_t{origins.uniqueNodes.size()} * targets.uniqueNodes.size();
  out.cchCandidateQueries = static_cast<std::uint32_t>(std::min<std::uint64_t>(hierarchy_cells, 0xFFFFFFFFu));

  CellPricing pricing{kernel, origins, targets, bound, out, {}, {}};
  std::size_t failed_cell = cells;  // the first cell in row-major order whose pricing failed
  std::optional<CallError> failure;
  bool targets_whole = false;  // all target groups form one block, searched once
  for (std::size_t oi = 0; oi < origins.group_count();) {
    const std::size_t oe = origins.gather_block(oi, kernel.matrixBlockNodes);
    if (auto run = kernel.cch->run_time_sources(origins.blockNodes); !run.ok()) return run.error();
    for (std::size_t ti = 0; ti < columns;) {
      std::size_t te = columns;
      if (!targets_whole) {
        te = targets.gather_block(ti, kernel.matrixBlockNodes);
        targets_whole = ti == 0 && te == columns;
        if (auto run = kernel.cch->run_time_targets(targets.blockNodes); !run.ok()) return run.error();
      }
      // In strips of target groups whose searches stay in cache while every origin of the
      // tile meets them; a cell at or after a failed one is not priced.
      for (std::size_t si = ti; si < te; si += kStripGroups) {
        const std::size_t se = std::min(si + kStripGroups, te);
        for (std::size_t gi = oi; gi < oe; ++gi) {
          for (std::size_t gj = si; gj < se && gi * columns + gj < failed_cell; ++gj) {
            if (auto priced = pricing.price(gi, gj); !priced.ok()) {
              failed_cell = gi * columns + gj;
              failure = std::move(priced).error();
            }
          }
        }
      }
      ti = te;
    }
    oi = oe;
  }
  if (failure) return std::move(*failure);
  out.traffic = std::move(traffic).value();
  out.algorithm = "ondu_cch_drive_time_matrix_v1";
  out.queryNs = ns_since(start);
  return out;
}

}  // namespace kesu::drive
