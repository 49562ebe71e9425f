/*
 * Routes from one origin coordinate to many timetable stops. route_endpoint_timetable_many first
 * needs an installed access profile and a timetable stop per profile member. It then runs the
 * origin-role endpoint access and keeps only candidates whose member maps to a timetable stop as
 * scan seeds. It makes each target its own destination group with no egress walk and hands the
 * query to the one-to-many scan. It records access, timetable and whole-query nanoseconds
 * separately.
 */
#include "access/coordinate_timetable.h"

#include <algorithm>

#include "timetable/many_scan.h"

namespace kesu::access {
namespace {

using Clock = timetable::QueryClock;
using timetable::elapsed_ns;

constexpr const char* kManyShapeMessage =
    "Coordinate one-to-many timetable projection or target arrays are inconsistent.";

// The access candidates whose member has a timetable stop, as seeds: their stops, access
// seconds and (when asked) candidate positions.
struct ProjectedSeeds {
  std::vector<std::uint32_t> stops;
  std::vector<double> walk_seconds;
  std::vector<std::uint32_t> candidates;
};

ProjectedSeeds project_candidates(const EndpointAccess& access, std::span<const std::uint32_t> member_stops) {
  ProjectedSeeds out;
  append_projected_candidates(access, member_stops, out.stops, out.walk_seconds, &out.candidates);
  return out;
}

}  // namespace

void append_projected_candidates(const EndpointAccess& access, std::span<const std::uint32_t> member_stops,
                                 std::vector<std::uint32_t>& stops, std::vector<double>& walk_seconds,
                                 std::vector<std::uint32_t>* candidates) {
  // Reads only as many candidates as both columns hold; member_stops must have an entry for every
  // member index the access names.
  const std::size_t n = std::min(access.member_indices.size(), access.access_seconds.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t stop = member_stops[access.member_indices[k]];
    if (stop == kNoTimetableStop) continue;
    stops.push_back(stop);
    walk_seconds.push_back(static_cast<double>(access.access_seconds[k]));
    // k is the candidate's position in the access columns, so seeds can be traced back to their
    // candidate.
    if (candidates) candidates->push_back(static_cast<std::uint32_t>(k));
  }
}

Result<CoordinateTimetableManyResult> route_endpoint_timetable_many(street::CoordinateKernel& kernel,
                                                                    timetable::TimetableKernel& timetable,
                                                                    const CoordinateTimetableManyInput& input) {
  const auto start = Clock::now();
  if (!kernel.access_profile) return CallError::generic(kProfileNotConfigured);
  // One timetable stop per profile member keeps the member_stops lookup in range; an empty target
  // list is rejected before any routing.
  if (input.member_timetable_stops.size() != kernel.access_profile->member_lons.size() ||
      input.target_timetable_stops.empty()) {
    return CallError::generic(kManyShapeMessage);
  }

  CoordinateTimetableManyResult result;
  const auto access_start = Clock::now();
  EndpointRoleInput request;
  request.longitude = input.origin_lon;
  request.latitude = input.origin_lat;
  request.maximum_walk_m = input.maximum_walk_m;
  request.walking_speed_kph = input.walking_speed_kph;
  request.access_padding_factor = input.access_padding_factor;
  request.access_overhead_seconds = input.access_overhead_seconds;
  request.role = "origin";
  request.disable_cache = input.disable_cache;
  auto access = route_endpoint(kernel, request);
  if (!access.ok()) return std::move(access).error();
  result.access = std::move(access).value();
  result.access_ns = elapsed_ns(access_start);

  ProjectedSeeds origins = project_candidates(result.access.role.access, input.member_timetable_stops.span());
  // All candidates before projection, against projected seeds next; the difference is candidates
  // whose member has no timetable stop.
  result.origin_candidate_count = static_cast<std::uint32_t>(result.access.role.access.member_indices.size());
  result.projected_origin_count = static_cast<std::uint32_t>(origins.stops.size());

  const std::size_t targets = input.target_timetable_stops.size();
  timetable::TimetableManyQueryInput query;
  query.originStops = std::move(origins.stops);
  query.originWalkSeconds = std::move(origins.walk_seconds);
  query.destinationOffsets.resize(targets + 1);
  // Identity offsets make target i the single-stop group [i, i+1): 3 targets give offsets 0, 1, 2,
  // 3.
  for (std::size_t i = 0; i <= targets; ++i) query.destinationOffsets[i] = static_cast<std::uint32_t>(i);
  query.destinationStops.assign(input.target_timetable_stops.begin(), input.target_timetable_stops.end());
  // Targets are the stops themselves, so no walk is added after arrival.
  query.destinationWalkSeconds.assign(targets, 0.0);
  const auto timetable_start = Clock::now();
  query.excludedTrips.assign(input.excluded_trips.begin(), input.excluded_trips.end());
  query.departure = input.departure;
  query.horizon = input.horizon;
  query.allowPreRideTransfers = input.allow_pre_ride_transfers;
  // When given, the post-ride transfer flag is copied to every target; otherwise the query keeps
  // its own setting.
  if (input.allow_post_ride_transfers) {
    query.allowPostRideTransfers = std::vector<bool>(targets, *input.allow_post_ride_transfers);
  }
  query.maximumBoardings = input.maximum_boardings;
  auto scan = timetable::route_many_csa_owned(timetable, std::move(query));
  if (!scan.ok()) return std::move(scan).error();
  result.timetable = std::move(scan).value();
  result.timetable_ns = elapsed_ns(timetable_start);
  result.target_count = static_cast<std::uint32_t>(targets);
  result.query_ns = elapsed_ns(start);
  return result;
}

}  // namespace kesu::access
