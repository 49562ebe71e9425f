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

#include "access/endpoint_access.h"
#include "common/call_error.h"
#include "common/column.h"
#include "street/coordinate_kernel.h"
#include "timetable/kernel.h"
#include "timetable/query_records.h"

namespace kesu::access {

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
void append_projected_candidates(const EndpointAccess& access, std::span<const std::uint32_t> member_stops,
                                 std::vector<std::uint32_t>& stops, std::vector<double>& walk_seconds,
                                 std::vector<std::uint32_t>* candidates);

Result<CoordinateTimetableManyResult> route_endpoint_timetable_many(street::CoordinateKernel& kernel,
                                                                    timetable::TimetableKernel& timetable,
                                                                    const CoordinateTimetableManyInput& input);

}  // namespace kesu::access
