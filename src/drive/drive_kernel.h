// The resident drive kernel: a directed graph in CSR form with fixed-point time and distance
// per edge, its contraction hierarchy (DriveCch), the traffic metric and the workspace of the
// exact label search. Every drive query works in units of 1/100 s and 1/100 m; sums are
// carried as doubles, which hold them exactly.
//
// Entry points (each in its own file): new_drive_kernel and drive_kernel_diagnostics
// (kernel_build.cpp), apply_drive_traffic (traffic.cpp), route_exact (exact_routing.cpp),
// route_matrix (matrix.cpp).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "common/column.h"
#include "common/native_footprint.h"
#include "drive/drive_cch.h"

namespace kesu::drive {

using NodeId = std::uint32_t;
using EdgeId = std::uint32_t;
using QueryClock = std::chrono::steady_clock;

// 0x7fffffff: a closed edge in time weights, no connection in hierarchy weights.
inline constexpr std::uint32_t kClosedUnits = 0x7fffffff;
// Comparisons that decide a bound or a tie allow this many units.
inline constexpr double kTolerance = 1e-9;
// The leg between a query point and its street node is charged at 20 km/h.
inline constexpr double kSnapMetresPerSecond = 5.555555555555555;
inline constexpr std::uint32_t kUnitsPer = 100;  // per second and per metre
inline constexpr std::uint32_t kDriveLabelBudget = 8000000;
// What one query may cost. routeExact prices every pair of a distinct origin node and a
// distinct target node, and walks every pair that ties for the best: at most this many pairs.
inline constexpr std::uint64_t kMaximumExactPairs = 65536;
// routeMatrix searches a group's distinct nodes at once (memory: nodes x hierarchy height) and
// prices every pair of candidates of each cell: at most this many distinct nodes per group,
// and this many pairs over all cells (the distinct nodes of all origin groups times those of
// all target groups).
inline constexpr std::uint32_t kMaximumMatrixGroupNodes = 1024;
inline constexpr std::uint64_t kMaximumMatrixPairs = std::uint64_t{1} << 25;
// Distinct nodes of one matrix side searched at once (their labels are kept per depth of
// each node's elimination path): as many as one group may hold, so every group fits a block.
inline constexpr std::uint32_t kMatrixBlockNodes = kMaximumMatrixGroupNodes;

inline constexpr const char* kGraphInconsistent = "Ondu drive kernel arrays are inconsistent.";
inline constexpr const char* kRepresentationMessage =
    "Ondu drive kernel requires one complete edge-weight representation.";
inline constexpr const char* kWeightsInvalid = "Ondu drive kernel edge weights are invalid.";
inline constexpr const char* kDetachedMessage = "Ondu drive kernel arrays were detached or resized.";
inline constexpr const char* kQueryInconsistent = "Ondu drive query candidates or distance bound are inconsistent.";
inline constexpr const char* kMatrixInconsistent = "Ondu drive matrix candidate arrays or bounds are inconsistent.";
inline constexpr const char* kQueryPairsExceeded =
    "Ondu drive query candidates exceed 65536 pairs of distinct origin and target nodes.";
inline constexpr const char* kMatrixGroupExceeded = "Ondu drive matrix group holds more than 1024 distinct nodes.";
inline constexpr const char* kMatrixPairsExceeded =
    "Ondu drive matrix candidates exceed 33554432 pairs of distinct origin and target nodes over its cells.";
inline constexpr const char* kTrafficInconsistent = "Ondu drive traffic metric input is inconsistent.";
inline constexpr const char* kInvalidWitness = "Drive CCH returned an invalid node witness.";
inline constexpr const char* kAbsentWitnessEdge = "Drive CCH witness contains an edge absent from the resident graph.";

// ---- records ---------------------------------------------------------------------------

// The constructor's argument, fields in reading order.
struct DriveKernelInput {
  std::uint32_t nodeCount = 0;
  Column<double> nodeLats;
  Column<double> nodeLons;
  Column<std::uint32_t> edgeOffsets;
  Column<std::uint32_t> edgeTargets;
  std::optional<Column<double>> edgeDistances;
  std::optional<Column<double>> edgeTravelTimes;
  std::optional<Column<std::uint32_t>> edgeDistanceUnits;
  std::optional<Column<std::uint32_t>> edgeTimeUnits;
  std::optional<std::string> cchStructurePath;
  std::optional<std::string> cchTimeMetricPath;
  std::optional<std::string> cchDistanceMetricPath;
};

struct DriveDiagnosticsResult {
  double sourceArrayBytes = 0;
  double borrowedSourceBytes = 0;
  bool zeroCopyArrays = false;
  std::uint32_t cchArcCount = 0;
  std::uint32_t nodeCount = 0;
  std::uint32_t edgeCount = 0;
  bool cchAccelerated = true;
  std::string cchSource;
  std::uint32_t timeUnitsPerSecond = kUnitsPer;
  std::uint32_t distanceUnitsPerMeter = kUnitsPer;
};

struct DriveTrafficInput {
  std::string snapshotKey;
  std::vector<std::uint32_t> edgeIndices;
  std::vector<std::uint32_t> edgeTimeUnits;
};

struct DriveQueryInput {
  std::vector<std::uint32_t> originNodes;
  std::vector<double> originSnapMeters;
  std::vector<std::uint32_t> targetNodes;
  std::vector<double> targetSnapMeters;
  double maximumDistanceMeters = 0;
  std::optional<DriveTrafficInput> traffic;
};

struct DriveMatrixInput {
  std::vector<std::uint32_t> originOffsets;
  std::vector<std::uint32_t> originNodes;
  std::vector<double> originSnapMeters;
  std::vector<std::uint32_t> targetOffsets;
  std::vector<std::uint32_t> targetNodes;
  std::vector<double> targetSnapMeters;
  double maximumDistanceMeters = 0;
  std::optional<DriveTrafficInput> traffic;
};

// What apply_drive_traffic reports into every drive result.
struct TrafficOutcome {
  std::optional<std::string> snapshotKey;  // set only when traffic is in force
  double customizationNs = 0;
  std::uint32_t updatedEdges = 0;
  bool applied = false;
  bool reused = false;
};

struct DriveExactResult {
  bool supported = true;
  std::string status;
  std::vector<std::uint32_t> nodeIndices;
  std::uint32_t settledLabels = 0;
  std::uint32_t relaxedEdges = 0;
  std::uint32_t generatedLabels = 0;
  std::uint32_t dominatedLabels = 0;
  double fastPathQueryNs = 0;
  double distancePathQueryNs = 0;
  double fallbackQueryNs = 0;
  bool fallbackUsed = false;
  bool cchAccelerated = true;
  std::uint32_t cchCandidateQueries = 0;
  std::string cchSource;
  TrafficOutcome traffic;
  double queryNs = 0;
  std::string algorithm;
  std::optional<std::string> reason;
  std::optional<double> distanceMeters;
  std::optional<double> durationSeconds;
  std::optional<double> originSnapMeters;
  std::optional<double> targetSnapMeters;
};

struct DriveMatrixResult {
  std::vector<double> distancesM;
  std::vector<double> durationsS;
  std::uint32_t readyPairs = 0;
  std::uint32_t cchCandidateQueries = 0;
  std::uint32_t pathQueries = 0;
  double queryNs = 0;
  bool cchAccelerated = true;
  TrafficOutcome traffic;
  std::string algorithm;
};

// ---- the kernel ------------------------------------------------------------------------

// One label of the exact search: times and distances in units, from the query point.
struct DriveLabel {
  double time;
  double distance;
  NodeId node;
  std::int32_t parent;  // -1 for an origin label
  // Children in the node's staircase while the label is live, kNoLabel for none. A label
  // that another one dominates leaves the staircase with kRetiredLabel on its left, which
  // keeps a label to 32 bytes.
  std::uint32_t left;
  std::uint32_t right;

  bool active() const;
};

inline constexpr std::uint32_t kNoLabel = 0xFFFFFFFF;
inline constexpr std::uint32_t kRetiredLabel = 0xFFFFFFFE;
inline bool DriveLabel::active() const { return left != kRetiredLabel; }

struct DriveHeapEntry {
  double time;
  std::uint32_t label;
};

// Reused from one exact search to the next. Per-node entries count only while their stamp
// equals the current generation, so nothing per node is cleared between searches.
//
// A node's live labels form a staircase: in order of time, each is strictly shorter than the
// one before, since none matches or beats another on both criteria. It is kept as a treap
// rooted at `liveRoot` whose children live in the labels themselves, so that finding the label
// that could dominate a new one, and the run of labels a new one retires, costs O(log L) for
// L live labels at the node instead of a pass over all of them.
struct DriveLabelWorkspace {
  std::vector<std::uint32_t> liveRoot;
  std::vector<std::uint32_t> labelStamp;
  std::vector<double> targetDistance;
  std::vector<double> targetTime;
  std::vector<std::uint32_t> targetStamp;
  std::vector<DriveLabel> labels;
  std::vector<DriveHeapEntry> heap;
  std::uint32_t generation = 0;
  std::uint32_t labelBudget = kDriveLabelBudget;  // lowered only by tests
};

struct DriveTrafficState {
  std::vector<std::uint32_t> weights;  // per edge, the weights of the current traffic metric
  std::vector<std::uint32_t> scratch;  // the next weights, committed only after customization
  std::optional<std::string> snapshotKey;
  std::uint32_t updatedEdges = 0;
};

struct DriveKernel {
  std::uint64_t nodeCount = 0;
  Column<std::uint32_t> edgeOffsets;
  Column<std::uint32_t> edgeTargets;
  Column<std::uint32_t> distanceUnits;  // borrowed, or converted from metres
  Column<std::uint32_t> timeUnits;      // the base time weights
  std::uint64_t borrowedSourceBytes = 0;
  std::unique_ptr<DriveCch> cch;
  DriveTrafficState traffic;
  DriveLabelWorkspace workspace;
  std::uint32_t matrixBlockNodes = kMatrixBlockNodes;  // lowered only by tests

  std::uint32_t edge_count() const { return static_cast<std::uint32_t>(edgeTargets.size()); }
  // False when the host detached or resized a borrowed array since construction.
  bool columns_attached() const;
  // The time weights queries use now: the traffic weights while traffic is in force.
  const std::uint32_t* time_weights() const;
};

// ---- operations ------------------------------------------------------------------------

// value x 100 rounded half away from zero; 0 .. 2,147,483,646 or "{label} exceeds the exact
// fixed-point CCH domain.".
Result<std::uint32_t> to_drive_fixed_point(const char* label, double value);

Result<std::vector<std::uint32_t>> collect_edge_distance_units(std::span<const double> metres);
Result<std::vector<std::uint32_t>> collect_edge_time_units(std::span<const double> seconds);

Result<DriveKernel> new_drive_kernel(DriveKernelInput&& input);
DriveDiagnosticsResult drive_kernel_diagnostics(const DriveKernel& kernel);
// The native memory the kernel holds, all its own (memory.cpp): the hierarchy with its mapped
// files, the traffic weights, the search workspace, and the unit arrays it converted rather
// than borrowed.
NativeFootprint native_footprint(const DriveKernel& kernel);

Result<TrafficOutcome> apply_drive_traffic(DriveKernel& kernel, const std::optional<DriveTrafficInput>& traffic);

Result<DriveExactResult> route_exact(DriveKernel& kernel, const DriveQueryInput& query);
Result<DriveMatrixResult> route_matrix(DriveKernel& kernel, const DriveMatrixInput& query);

// An origin or target: its street node and the leg to it, in units.
struct DriveCandidate {
  NodeId node;
  double distance;
  double time;
};

// A query point's candidate: its snap metres in distance units and, at 20 km/h, in time units.
Result<DriveCandidate> drive_candidate(NodeId node, double snap_metres, const char* distance_label,
                                       const char* time_label);

// (time units, distance units) of a node sequence over resident edges: per step the edge the
// metric prefers (least time then distance, or least distance then time).
struct WitnessTotals {
  double time = 0;
  double distance = 0;
};
Result<WitnessTotals> validate_drive_witness(const DriveKernel& kernel, std::span<const NodeId> nodes,
                                             DriveMetric metric);

// One candidate pair's hierarchy path on `metric`, walked over resident edges, with totals
// that include both snaps; nullopt when the hierarchy finds no path.
struct PairRoute {
  std::vector<NodeId> nodes;
  double time = 0;
  double distance = 0;
};
Result<std::optional<PairRoute>> route_candidate_pair(DriveKernel& kernel, DriveMetric metric,
                                                      const DriveCandidate& origin, const DriveCandidate& target);

// The totals route_candidate_pair gives on the time metric, without the path's nodes: summed
// per hierarchy arc over the same steps the witness walk would take, when the hierarchy
// expands its paths through an unpack index.
Result<std::optional<WitnessTotals>> fastest_pair_totals(DriveKernel& kernel, const DriveCandidate& origin,
                                                         const DriveCandidate& target);
// Per hierarchy arc of the time metric in force, the witness walk's time and distance over
// the path the arc stands for (built once per metric); null when that metric's paths are not
// expanded through an unpack index.
Result<const cch::ArcPathSums*> witness_time_sums(DriveKernel& kernel);
// A pair's totals, snaps included, from the witness sums along its hierarchy route of `nodes`
// nodes, or the witness walk's error for that route.
Result<WitnessTotals> witness_totals(const DriveKernel& kernel, const DriveCandidate& origin,
                                     const DriveCandidate& target, const cch::StepSums& walk, std::uint64_t nodes);

// Whether a route beats the best so far on `metric`: less of the metric's own criterion, or
// as much within the tolerance and less of the other.
bool route_beats(DriveMetric metric, double time, double distance, double best_time, double best_distance);

// The fastest route under the distance bound by a bi-criteria label search on the resident
// graph (times first, dominance on both criteria).
struct LabelSearchOutcome {
  enum class Kind { Route, NoRoute, BudgetExceeded } kind = Kind::NoRoute;
  std::vector<NodeId> nodes;
  double time = 0;
  double distance = 0;
  double originSnap = 0;  // distance units
  double targetSnap = 0;
  std::uint32_t settled = 0;
  std::uint32_t relaxed = 0;
  std::uint32_t generated = 0;
  std::uint32_t dominated = 0;
};
LabelSearchOutcome run_drive_label_search(DriveKernel& kernel, std::span<const DriveCandidate> origins,
                                          std::span<const DriveCandidate> targets, double bound);

// ---- small shared helpers ----------------------------------------------------------------

inline std::uint32_t saturating_increment(std::uint32_t count) { return count == 0xFFFFFFFFu ? count : count + 1; }
inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}
inline double ns_since(QueryClock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(QueryClock::now() - start).count());
}
// Candidate nodes of the graph with snap distances that are finite and not below zero (-0
// counts as zero).
inline bool valid_candidates(const DriveKernel& kernel, std::span<const std::uint32_t> nodes,
                             std::span<const double> snap_metres) {
  for (std::uint32_t v : nodes) {
    if (v >= kernel.nodeCount) return false;
  }
  for (double s : snap_metres) {
    if (!(std::isfinite(s) && s >= 0)) return false;
  }
  return true;
}
inline bool valid_bound(double metres) { return std::isfinite(metres) && metres > 0; }

}  // namespace kesu::drive
