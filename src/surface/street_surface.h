// The street surface request and result: how long it takes to walk, from one or more seeds, to
// every cell of a raster over a box of at most 1024 x 1024 cells, with the counters, phase
// timings and the optional node and edge evidence. `street_surface` prepares the seeds, then
// runs over the street graph alone, or over the street joined with the terminal overlay when
// the kernel has one installed; both fill the same result.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street/terminal_graph.h"
#include "street_search/access_profile.h"
#include "surface/surface_snap_cache.h"

namespace kesu::surface {

inline constexpr std::uint32_t kMaximumRasterSide = 1024;
inline constexpr std::uint32_t kEvidenceCap = 100000;
inline constexpr std::uint32_t kCoordinateSeed = 0xFFFFFFFF;

inline constexpr const char* kSurfaceBoundsMessage =
    "Ondu street surface requires valid bounds and a raster no larger than 1024 by 1024.";
inline constexpr const char* kStreetAnalysisLimitsMessage = "Ondu street-analysis limits must be finite and nonnegative.";
inline constexpr const char* kSurfaceSeedCoordinatesMessage = "Ondu surface seed coordinate arrays are inconsistent.";
inline constexpr const char* kSurfaceSeedValuesMessage =
    "Street surface seed durations or walking distances are inconsistent.";
// The call the surface's refusals of its bounds name: "Street surface: more than 4194304
// labels." (surface/search_budget.h), "Street surface: more than 16777216 street grid entries
// looked at." (street/snapping.h).
inline constexpr std::string_view kSurfaceCall = "Street surface";

struct StreetSurfaceInput {
  std::vector<double> bounds;  // west, south, east, north
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<double> seed_coordinates;
  std::vector<double> seed_durations_minutes;
  std::optional<std::vector<std::uint32_t>> seed_member_indices;
  std::optional<std::vector<double>> seed_walk_distances_m;
  double maximum_walk_m = 0;
  double walk_speed_kph = 0;
  double maximum_duration_minutes = 0;
  bool independent_terminal_walk = false;
  bool include_nodes = false;
  std::uint32_t node_evidence_limit = 0;
  bool include_edges = false;
  std::uint32_t edge_evidence_limit = 0;
  bool expand_bounds_to_reached_edges = false;
};

struct StreetSurfaceNodeEvidence {
  double longitude = 0;
  double latitude = 0;
  double duration_minutes = 0;
  double walk_distance_m = 0;
};

struct StreetSurfaceEdgeEvidence {
  double from_longitude = 0;
  double from_latitude = 0;
  double to_longitude = 0;
  double to_latitude = 0;
  double duration_minutes = 0;
  double from_duration_minutes = 0;
  double walk_distance_m = 0;
  std::optional<double> transit_arrival_minutes;  // absent for seed 0
};

// The column form of the edge evidence: every envelope segment.
struct StreetSurfaceEdgeColumns {
  std::vector<double> nodes;  // (longitude, latitude) per distinct end node, in order of first use
  std::vector<std::uint32_t> endpoints;
  std::vector<std::uint32_t> ids;
  std::vector<double> durations;
  std::vector<double> start_durations;
  std::vector<double> start_fractions;
  std::vector<double> end_fractions;
  std::vector<double> walk_distances;
  std::vector<double> transit_arrivals;  // -1 for seed 0
};

struct StreetSurfaceResult {
  double seed_ns = 0;
  double propagation_ns = 0;
  double envelope_ns = 0;
  double raster_ns = 0;
  std::vector<double> values;
  std::uint32_t snapped_seeds = 0;
  std::uint32_t settled_labels = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint32_t retained_labels = 0;
  std::uint32_t reached_pixels = 0;
  double query_ns = 0;
  std::vector<StreetSurfaceNodeEvidence> node_evidence;
  bool node_evidence_truncated = false;
  std::uint32_t reached_edge_count = 0;
  double reached_edge_length_m = -0.0;
  std::vector<StreetSurfaceEdgeEvidence> edge_evidence;
  bool edge_evidence_truncated = false;
  std::optional<std::vector<double>> full_surface_values;
  std::optional<std::vector<double>> full_surface_bounds;
  std::optional<StreetSurfaceEdgeColumns> edge_columns;
};

// `CoordinateKernel.streetSurface` over the kernel's snapshot, with its installed overlay and
// profile (either may be null). The kernel's surface snap cache is the only state it keeps.
Result<StreetSurfaceResult> street_surface(const street::StreetSnapshot& snapshot,
                                           const street::TerminalAccessGraph* terminal_graph,
                                           const street_search::AccessProfile* profile, SurfaceSnapCache& snap_cache,
                                           StreetSurfaceInput input);

// The request checks in their order, on the prepared seeds; `given_durations` and
// `given_walks` are the seeds' start durations and walks as the caller gave them, before
// preparation moved any seed onto the street.
Result<void> validate_street_surface(const StreetSurfaceInput& prepared, const std::vector<double>& given_durations,
                                     const std::optional<std::vector<double>>& given_walks);

}  // namespace kesu::surface
