// Timed connectors: from seeds that start walking at given minutes, each within its own
// walking allowance, the earliest minute at which every target is reached on foot, with the
// winning seed and the metres walked; on request also the directed walking matrix between the
// targets. The street contraction hierarchy answers when one is attached (one seed for the
// aggregate, any matrix); the label search over the street graph (the surfaces' street
// analysis, handed in by the caller) answers everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/call_error.h"
#include "street/edge_attachment.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/street_cch.h"

namespace kesu::street_search {

inline constexpr std::uint32_t kConnectorMatrixTargets = 256;
inline constexpr const char* kConnectorSeedCoordinates = "Ondu connector seed coordinate arrays are inconsistent.";
inline constexpr const char* kConnectorTargetCoordinates = "Ondu connector target coordinate arrays are inconsistent.";
inline constexpr const char* kConnectorSeedArrays = "Ondu timed-connector seed arrays are inconsistent.";
inline constexpr const char* kConnectorMatrixLimit = "Directed street connector matrices are limited to 256 targets.";
inline constexpr const char* kConnectorLimits = "Ondu street-analysis limits must be finite and nonnegative.";
// The call the refusals of its bounds name: "Timed connectors: more than 4194304 labels."
// (surface/search_budget.h), "Timed connectors: more than 16777216 street grid entries looked
// at." (street/snapping.h).
inline constexpr std::string_view kConnectorCall = "Timed connectors";

struct TimedConnectorInput {
  std::vector<double> seed_coordinates;
  std::vector<double> seed_durations_minutes;
  std::vector<double> seed_maximum_walk_m;
  std::vector<std::uint32_t> seed_indices;
  std::vector<double> target_coordinates;
  double default_maximum_walk_m = 0;
  double walk_speed_kph = 0;
  double maximum_duration_minutes = 0;
  bool include_target_matrix = false;
};

struct TimedConnectorResult {
  std::vector<double> durations_minutes;
  std::vector<double> walk_distances_m;
  std::vector<std::uint32_t> seed_indices;  // written as signed 32-bit; unreached is 0xFFFFFFFF (-1)
  std::vector<double> matrix_durations_minutes;
  std::vector<double> matrix_walk_distances_m;
  std::uint32_t matrix_ready_pairs = 0;
  std::uint32_t searches = 0;
  std::uint32_t snapped_seeds = 0;
  std::uint32_t snapped_targets = 0;
  std::uint32_t reached_targets = 0;
  std::uint32_t settled_labels = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint32_t retained_labels = 0;
  bool aggregate_cch_accelerated = false;
  double aggregate_cch_query_ns = 0;
  bool matrix_cch_accelerated = false;
  double matrix_cch_query_ns = 0;
  double query_ns = 0;
};

struct ConnectorCounts {
  std::uint32_t seeds = 0;
  std::uint32_t targets = 0;
};

// The input checks in their order; the seed and target counts when they pass.
Result<ConnectorCounts> validate_timed_connector_input(const TimedConnectorInput& input);

// A point's snap and its foot on the street edge it snapped to, if it did.
struct SnappedPoint {
  std::vector<street::SnapCandidate> candidates;
  std::optional<street::EdgeAttachment> attachment;
};

// Snaps (lon, lat) without a filter on `scratch`, charging `budget` when one is given, and
// attaches the point to its candidates' edge.
Result<SnappedPoint> snap_and_attach(const street::StreetSnapshot& snapshot, street::SnapScratch& scratch,
                                     street::SnapBudget* budget, double lon, double lat);

// The label search over the street graph that answers what the street CCH does not; its snaps
// charge the call's budget.
using StreetAnalysis = Result<TimedConnectorResult> (*)(const street::StreetSnapshot& snapshot,
                                                        const TimedConnectorInput& input,
                                                        street::SnapBudget* snap_budget);

// `CoordinateKernel.timedConnectors` over `snapshot` and its attached `street_cch` (null: none).
// Every snap of the call, in either engine, spends one budget of grid entries.
Result<TimedConnectorResult> timed_connectors(const street::StreetSnapshot& snapshot, StreetCch* street_cch,
                                              const TimedConnectorInput& input, StreetAnalysis street_analysis);

}  // namespace kesu::street_search
