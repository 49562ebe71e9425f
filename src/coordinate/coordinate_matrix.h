// Matrices between coordinates: walking distances over the street CCH (routeStreetMatrix) and
// transit times over a TimetableKernel (routeEndpointsTimetableMatrix). Every coordinate is
// attached or searched once; the smaller side of a street matrix becomes the query sources and
// the other side target groups, so the number of CCH queries is min(O, D). A transit matrix
// turns each coordinate's walking access into one stop group and asks the timetable kernel
// for the whole matrix at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "common/column.h"
#include "coordinate/coordinate_kernel.h"
#include "street/snapping.h"
#include "street/terminal_graph.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::coordinate {

inline constexpr std::uint64_t kMaximumMatrixPairs = 100000;
inline constexpr const char* kStreetMatrixAlgorithm = "ondu_cch_coordinate_distance_matrix_v1";

struct StreetMatrixInput {
  std::vector<double> origin_coordinates;  // lon, lat, lon, lat, ...
  std::vector<double> destination_coordinates;
  double maximum_distance_m = 0;
  std::optional<bool> disable_cache;
};

struct StreetMatrixResult {
  std::uint32_t reused_endpoint_snaps = 0;
  std::vector<double> distances_m;  // origin-major; +infinity: none within the bound
  std::uint32_t ready_pairs = 0;
  std::uint32_t source_candidates = 0;
  std::uint32_t destination_candidates = 0;
  double query_ns = 0;
  bool cch_accelerated = true;
  std::string algorithm = kStreetMatrixAlgorithm;
};

// Where one coordinate enters the street graph: its seeds and, when it came through a
// terminal access overlay, that attachment (shared with the frontier it came from).
struct MatrixAttachment {
  std::vector<street::SnapCandidate> seeds;
  std::shared_ptr<const street::TerminalAccessAttachment> attachment;
};

struct PreparedMatrixAttachments {
  std::vector<MatrixAttachment> origins;
  std::vector<MatrixAttachment> destinations;
};

// The street matrix; `prepared` (one attachment per coordinate, in order) replaces snapping.
// Reads the endpoint caches, never fills them; changes no token and no retained frontier.
Result<StreetMatrixResult> route_street_matrix(CoordinateKernel& kernel, const StreetMatrixInput& input,
                                               const PreparedMatrixAttachments* prepared = nullptr);

struct CoordinateTimetableMatrixInput {
  std::vector<double> origin_coordinates;
  std::vector<double> destination_coordinates;
  double maximum_walk_m = 0;
  std::optional<double> walking_speed_kph;
  std::optional<double> access_padding_factor;
  std::optional<double> access_overhead_seconds;
  std::optional<Column<std::uint32_t>> member_timetable_stops;
  double departure = 0;
  double horizon = 0;
  bool arrive_by = false;
  std::optional<std::uint32_t> maximum_boardings;
  std::optional<bool> include_journeys;
  std::optional<bool> disable_cache;
  std::optional<double> direct_walk_maximum_m;
};

struct CoordinateTimetableMatrixResult {
  std::uint32_t origin_cache_hits = 0;
  std::uint32_t destination_cache_hits = 0;
  bool cache_disabled = false;
  timetable::TimetableMatrixQueryResult timetable;
  double access_ns = 0;
  double query_ns = 0;
  std::optional<StreetMatrixResult> direct_walk;
};

Result<CoordinateTimetableMatrixResult> route_endpoints_timetable_matrix(CoordinateKernel& kernel,
                                                                         timetable::TimetableKernel& timetable,
                                                                         const CoordinateTimetableMatrixInput& input);

}  // namespace kesu::coordinate
