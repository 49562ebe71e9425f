// Transit from coordinates: the walking access of a coordinate becomes the seeds of the
// TimetableKernel's scans. routeEndpointTimetableMany asks earliest arrivals at many stops
// from one origin coordinate; routeEndpointsTimetableScalar answers one journey between two
// coordinates, with the direct walk as the rival that can make the timetable unnecessary.
// Members reach timetable stops through the caller's projection (0xFFFFFFFF: no stop).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "common/column.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/endpoint_access.h"
#include "street_search/street_path.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::coordinate {

inline constexpr std::uint32_t kNoTimetableStop = 0xFFFFFFFF;

struct CoordinateTimetableManyInput {
  double origin_lon = 0;
  double origin_lat = 0;
  double maximum_walk_m = 0;
  std::optional<double> walking_speed_kph;
  std::optional<double> access_padding_factor;
  std::optional<double> access_overhead_seconds;
  Column<std::uint32_t> member_timetable_stops;
  Column<std::uint32_t> target_timetable_stops;
  Column<std::uint32_t> excluded_trips;
  double departure = 0;
  double horizon = 0;
  bool allow_pre_ride_transfers = false;
  std::optional<bool> allow_post_ride_transfers;
  std::optional<bool> disable_cache;
  std::optional<std::uint32_t> maximum_boardings;
};

struct CoordinateTimetableManyResult {
  EndpointAccessResult access;
  timetable::TimetableManyQueryResult timetable;
  std::uint32_t origin_candidate_count = 0;
  std::uint32_t projected_origin_count = 0;
  std::uint32_t target_count = 0;
  double query_ns = 0;
  double access_ns = 0;
  double timetable_ns = 0;
};

// Appends, for each access candidate whose member has a timetable stop, that stop, the
// candidate's access seconds and (when `candidates` is given) its position.
void append_projected_candidates(const access::EndpointAccess& access, std::span<const std::uint32_t> member_stops,
                                 std::vector<std::uint32_t>& stops, std::vector<double>& walk_seconds,
                                 std::vector<std::uint32_t>* candidates);

Result<CoordinateTimetableManyResult> route_endpoint_timetable_many(CoordinateKernel& kernel,
                                                                    timetable::TimetableKernel& timetable,
                                                                    const CoordinateTimetableManyInput& input);

struct CoordinateTimetableInput {
  EndpointRouteInput endpoints;  // its disable_cache is this record's too
  Column<std::uint32_t> member_timetable_stops;
  double departure = 0;
  double horizon = 0;
  std::optional<double> arrive_by_earliest;
  std::optional<double> arrive_by_deadline;
  bool allow_pre_ride_transfers = false;
  bool retain_full_frontier = false;
  bool enable_direct_walk_dominance = false;
  std::optional<std::uint32_t> maximum_boardings;
};

// The endpoint detail of a compact or dominated answer: the routeEndpoints counters, and for
// a compact one the value rows and walking paths of the one origin and one destination
// candidate the journey uses.
struct CoordinateEndpointsDetail {
  std::uint32_t query_token = 0;
  bool cache_hit = false;
  bool origin_cache_hit = false;
  bool destination_cache_hit = false;
  std::vector<double> origin_values;
  std::vector<double> destination_values;
  std::vector<double> origin_path_coordinates;
  std::vector<double> destination_path_coordinates;
  double origin_access_reduction_ns = 0;
  double destination_access_reduction_ns = 0;
  double query_ns = 0;
  double access_reduction_ns = 0;
  double snap_ns = 0;
  double origin_search_ns = 0;
  double destination_search_ns = 0;
  std::uint32_t origin_settled_nodes = 0;
  std::uint32_t destination_settled_nodes = 0;
  std::uint32_t origin_relaxed_edges = 0;
  std::uint32_t destination_relaxed_edges = 0;
  std::uint32_t origin_raw_candidates = 0;
  std::uint32_t destination_raw_candidates = 0;
  std::uint32_t origin_linked_stations = 0;
  std::uint32_t destination_linked_stations = 0;
  bool origin_cch_accelerated = false;
  bool destination_cch_accelerated = false;
};

struct CoordinateTimetableResult {
  bool direct_walk_cch_checked = false;
  double direct_walk_query_ns = 0;
  bool direct_walk_path_checked = false;
  double direct_walk_path_query_ns = 0;
  bool direct_walk_access_dominates = false;
  bool compact_frontier = false;
  std::uint32_t origin_candidate_count = 0;
  std::uint32_t destination_candidate_count = 0;
  double query_ns = 0;
  double access_ns = 0;
  double timetable_ns = 0;
  double arrive_by_ns = 0;
  double forward_timetable_ns = 0;
  std::optional<EndpointsAccessResult> endpoints;
  std::optional<CoordinateEndpointsDetail> compact_endpoints;
  std::optional<timetable::TimetableQueryResult> timetable;
  std::optional<timetable::TimetableArriveByQueryResult> arrive_by;
  std::optional<double> direct_walk_distance_m;
  std::optional<street_search::StreetPathResult> direct_walk_path;
  std::optional<std::uint32_t> minimum_origin_access_seconds;
  std::optional<std::uint32_t> minimum_destination_access_seconds;
};

Result<CoordinateTimetableResult> route_endpoints_timetable_scalar(CoordinateKernel& kernel,
                                                                   timetable::TimetableKernel& timetable,
                                                                   const CoordinateTimetableInput& input);

}  // namespace kesu::coordinate
