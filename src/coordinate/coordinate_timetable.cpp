/*
 * Turns coordinates into timetable queries: route_endpoint or route_endpoints finds the walking
 * access candidates, append_projected_candidates maps their members to timetable stops, and those
 * stops with their access seconds seed the TimetableKernel's scans. route_endpoint_timetable_many
 * runs one origin against many target stops, each its own destination, and caps arrivals at the
 * horizon. route_endpoints_timetable_scalar bounds the direct walk between the two coordinates and
 * may search its path, and it skips the timetable when that walk beats the cheapest access. It
 * then runs an optional arrive-by scan before the forward scan and can shrink the answer to the
 * one origin and one destination candidate the journey uses. The access frontiers that
 * route_endpoints leaves in the kernel are read afterwards for the direct walk.
 */
#include "coordinate/coordinate_timetable.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "access/frontier_road.h"
#include "coordinate/street_paths.h"
#include "street/edge_attachment.h"
#include "street/geometry.h"
#include "street_search/contracted_path.h"
#include "street_search/same_edge_paths.h"
#include "street_search/street_cch_query.h"
#include "street_search/street_cch_units.h"
#include "street_search/street_paths.h"
#include "timetable/arrive_by_scan.h"
#include "timetable/many_scan.h"
#include "timetable/scalar_scan.h"

namespace kesu::coordinate {

using access::access_seconds;
using access::EndpointAccess;
using street_search::AccessProfile;
using street_search::EndpointFrontier;
using street_search::kProfileNotConfigured;

namespace {

using Clock = timetable::QueryClock;
using timetable::elapsed_ns;

// Returned when the member projection does not have one entry per profile member or when there are
// no target stops.
constexpr const char* kManyShapeMessage =
    "Coordinate one-to-many timetable projection or target arrays are inconsistent.";

// The access candidates whose member has a timetable stop, as seeds: their stops, access
// seconds and (when asked) candidate positions.
struct ProjectedSeeds {
  // One entry per projected candidate; walk_seconds and candidates are kept parallel to this
  // vector.
  std::vector<std::uint32_t> stops;
  std::vector<double> walk_seconds;
  // Candidate positions index the role's access columns, so the scans can name the candidate a
  // journey used.
  std::vector<std::uint32_t> candidates;
};

// Always asks for candidate positions, so the three vectors come back the same length.
ProjectedSeeds project_candidates(const EndpointAccess& access, std::span<const std::uint32_t> member_stops) {
  ProjectedSeeds out;
  append_projected_candidates(access, member_stops, out.stops, out.walk_seconds, &out.candidates);
  return out;
}

}  // namespace

// Only appends, so a caller may gather several roles' seeds into the same vectors.
void append_projected_candidates(const EndpointAccess& access, std::span<const std::uint32_t> member_stops,
                                 std::vector<std::uint32_t>& stops, std::vector<double>& walk_seconds,
                                 std::vector<std::uint32_t>* candidates) {
  // Iterates only over the positions present in both columns, so a shorter column never drives an
  // out-of-range read.
  const std::size_t n = std::min(access.member_indices.size(), access.access_seconds.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t stop = member_stops[access.member_indices[k]];
    // A member projected to kNoTimetableStop adds no seed; candidate positions skip that k, which
    // keeps them pointing at the access columns and not at seed order.
    if (stop == kNoTimetableStop) continue;
    stops.push_back(stop);
    walk_seconds.push_back(static_cast<double>(access.access_seconds[k]));
    if (candidates) candidates->push_back(static_cast<std::uint32_t>(k));
  }
}

// Earliest arrivals from one origin coordinate to every target stop; fails early, before any
// search, when no profile is installed or the input shapes disagree.
Result<CoordinateTimetableManyResult> route_endpoint_timetable_many(CoordinateKernel& kernel,
                                                                    timetable::TimetableKernel& timetable,
                                                                    const CoordinateTimetableManyInput& input) {
  const auto start = Clock::now();
  if (!kernel.access_profile) return CallError::generic(kProfileNotConfigured);
  // The projection is indexed by member index, so it must cover exactly the profile's members.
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
  // Any error from the access search, such as a non-positive walk, is passed through unchanged.
  auto access = route_endpoint(kernel, request);
  if (!access.ok()) return std::move(access).error();
  result.access = std::move(access).value();
  result.access_ns = elapsed_ns(access_start);

  ProjectedSeeds origins = project_candidates(result.access.role.access, input.member_timetable_stops.span());
  // origin_candidate_count counts all access candidates, while projected_origin_count counts only
  // those that reached a timetable stop; the gap is the members without a stop.
  result.origin_candidate_count = static_cast<std::uint32_t>(result.access.role.access.member_indices.size());
  result.projected_origin_count = static_cast<std::uint32_t>(origins.stops.size());

  const std::size_t targets = input.target_timetable_stops.size();
  timetable::TimetableManyQueryInput query;
  query.originStops = std::move(origins.stops);
  query.originWalkSeconds = std::move(origins.walk_seconds);
  // Offsets 0,1,…,targets give target i the single stop range [i, i+1): with 3 targets they are
  // 0,1,2,3, so each target is its own destination.
  query.destinationOffsets.resize(targets + 1);
  for (std::size_t i = 0; i <= targets; ++i) query.destinationOffsets[i] = static_cast<std::uint32_t>(i);
  query.destinationStops.assign(input.target_timetable_stops.begin(), input.target_timetable_stops.end());
  // Targets are stops already, so reaching one costs no further walking.
  query.destinationWalkSeconds.assign(targets, 0.0);
  const auto timetable_start = Clock::now();
  query.excludedTrips.assign(input.excluded_trips.begin(), input.excluded_trips.end());
  query.departure = input.departure;
  query.horizon = input.horizon;
  query.allowPreRideTransfers = input.allow_pre_ride_transfers;
  if (input.allow_post_ride_transfers) {
    // When given, the same post-ride setting is repeated for every target; left unset, the scan's
    // own default applies.
    query.allowPostRideTransfers = std::vector<bool>(targets, *input.allow_post_ride_transfers);
  }
  query.maximumBoardings = input.maximum_boardings;
  // The query is moved in, so its vectors are no longer valid here.
  auto scan = timetable::route_many_csa_owned(timetable, std::move(query));
  if (!scan.ok()) return std::move(scan).error();
  result.timetable = std::move(scan).value();
  // The scan lets a walk between stops after the last ride end past the horizon; a stop
  // reached only then is not reached by the horizon.
  for (double& arrival : result.timetable.bestArrivals) {
    if (arrival > input.horizon) arrival = std::numeric_limits<double>::infinity();
  }
  result.timetable_ns = elapsed_ns(timetable_start);
  result.target_count = static_cast<std::uint32_t>(targets);
  result.query_ns = elapsed_ns(start);
  return result;
}

namespace {

constexpr const char* kScalarShapeMessage = "Coordinate timetable projection or arrive-by bounds are inconsistent.";
// The street CCH answers the direct walk up to this limit.
constexpr double kCchDirectWalkLimitM = 5000;
// Point budgets handed to path assembly: kDirectWalkPathPoints for the direct-walk path,
// kCompactPathPoints for each compact access path.
constexpr std::uint32_t kDirectWalkPathPoints = 160;
constexpr std::uint32_t kCompactPathPoints = 512;

// True when the arrive-by bounds, the projection length or the departure and horizon cannot form a
// query.
bool scalar_bounds_inconsistent(const CoordinateTimetableInput& in, std::size_t member_count) {
  const auto& earliest = in.arrive_by_earliest;
  const auto& deadline = in.arrive_by_deadline;
  // The arrive-by window needs both ends or neither.
  if (earliest.has_value() != deadline.has_value()) return true;
  // Both ends must be finite and the deadline may not precede the earliest time; equal ends are
  // accepted.
  if (earliest && (!std::isfinite(*earliest) || !std::isfinite(*deadline) || *deadline < *earliest)) return true;
  // The departure must be finite and non-negative and the horizon finite and no earlier than the
  // departure.
  return in.member_timetable_stops.size() != member_count || !std::isfinite(in.departure) || in.departure < 0 ||
         !std::isfinite(in.horizon) || in.horizon < in.departure;
}

// The smallest access seconds of a role, 4294967295 when it has no candidate.
double minimum_access_seconds(const EndpointAccess& access) {
  // With no candidate, the large value keeps the sum of both roles' minima large, so a side
  // without access gives no small bound that would stop the direct walk from winning.
  if (access.access_seconds.empty()) return 4294967295.0;
  return static_cast<double>(*std::min_element(access.access_seconds.begin(), access.access_seconds.end()));
}

// The direct walk found so far.
struct DirectWalk {
  std::optional<double> distance_m;
  // Keeps the shortest distance offered; the first offer is taken as it is.
  void offer(double d) { distance_m = distance_m ? std::min(*distance_m, d) : d; }
};

// The walk from the origin frontier's seeds to the destination frontier's seeds over the
// street CCH within the limit, in metres.
std::optional<double> street_cch_direct_walk(street_search::StreetCch& cch, const EndpointFrontier& origin,
                                             const EndpointFrontier& destination, double limit_m,
                                             std::uint32_t node_count) {
  // Each origin seed is a source whose start cost is its snap distance, in street units; seeds off
  // the node range are dropped.
  std::vector<street_search::StreetCchSource> sources;
  for (const street::SnapCandidate& seed : origin.seeds) {
    if (seed.node < node_count) sources.push_back({seed.node, street_search::street_distance_units(seed.distance)});
  }
  // targets and offsets stay parallel, so found[i] below pairs with offsets[i], the snap distance
  // still to walk from that node.
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> offsets;
  for (const street::SnapCandidate& seed : destination.seeds) {
    if (seed.node >= node_count) continue;
    targets.push_back(seed.node);
    offsets.push_back(street_search::street_distance_units(seed.distance));
  }
  const cch::CchMetricView metric = cch.metric->view();
  const auto found = street_search::query_street_cch_elim_tree(cch.forward, cch.structure->view(), metric.forward,
                                                               metric.backward, sources, targets);
  // The limit is converted to street units and capped at the largest representable distance.
  const std::uint32_t bound =
      std::min<std::uint32_t>(street_search::street_distance_units(limit_m), street_search::kMaxStreetDistanceUnits);
  std::optional<std::uint32_t> best;
  for (std::size_t i = 0; i < std::min(found.size(), offsets.size()); ++i) {
    if (found[i] == street_search::kStreetUnreachedUnits) continue;
    // Adds the destination snap offset without wrapping; a total over the bound is ignored, so any
    // walk returned is within the limit.
    const std::uint32_t total = street_search::saturating_units_sum(found[i], offsets[i]);
    if (total <= bound && (!best || total < *best)) best = total;
  }
  if (!best) return std::nullopt;
  // Converts the best unit total back to metres.
  return *best / street_search::kStreetDistanceUnitsPerMeter;
}

// The ten values of candidate k of one role, in column order.
std::vector<double> value_row(const EndpointAccess& a, std::size_t k) {
  // Column order: member, path member, distance, access seconds, kind, link from-stop key, link
  // to-stop key, link duration, link path distance, street-verified flag; the index-like columns
  // are widened to double.
  return {static_cast<double>(a.member_indices[k]),      static_cast<double>(a.path_member_indices[k]),
          a.distances_m[k],                              static_cast<double>(a.access_seconds[k]),
          static_cast<double>(a.candidate_kinds[k]),     static_cast<double>(a.link_from_stop_keys[k]),
          static_cast<double>(a.link_to_stop_keys[k]),   static_cast<double>(a.link_durations[k]),
          a.link_path_distances_m[k],                    static_cast<double>(a.link_street_verified[k])};
}

// Flattens the two roles' counters into one record; value rows and paths are left empty for the
// caller to fill.
CoordinateEndpointsDetail endpoints_detail(const EndpointsAccessResult& r) {
  CoordinateEndpointsDetail d;
  d.query_token = r.query_token;
  // The combined cache hit holds only when both roles hit.
  d.cache_hit = r.origin.cache_hit && r.destination.cache_hit;
  d.origin_cache_hit = r.origin.cache_hit;
  d.destination_cache_hit = r.destination.cache_hit;
  d.origin_access_reduction_ns = r.origin.access.access_reduction_ns;
  d.destination_access_reduction_ns = r.destination.access.access_reduction_ns;
  d.query_ns = r.query_ns;
  // The reduction time is the larger of the two roles, while snap times are summed.
  d.access_reduction_ns = std::fmax(r.origin.access.access_reduction_ns, r.destination.access.access_reduction_ns);
  d.snap_ns = r.origin.snap_ns + r.destination.snap_ns;
  d.origin_search_ns = r.origin.search_ns;
  d.destination_search_ns = r.destination.search_ns;
  d.origin_settled_nodes = r.origin.settled_nodes;
  d.destination_settled_nodes = r.destination.settled_nodes;
  d.origin_relaxed_edges = r.origin.relaxed_edges;
  d.destination_relaxed_edges = r.destination.relaxed_edges;
  d.origin_raw_candidates = r.origin.raw_candidates;
  d.destination_raw_candidates = r.destination.raw_candidates;
  d.origin_linked_stations = r.origin.access.linked_stations;
  d.destination_linked_stations = r.destination.access.linked_stations;
  d.origin_cch_accelerated = r.origin.cch_accelerated;
  d.destination_cch_accelerated = r.destination.cch_accelerated;
  return d;
}

// The journey's one origin candidate (and the chain step that names it) and one destination
// candidate, when the journey is ready and rides once or twice.
struct CompactChoice {
  std::size_t origin_step = 0;
  std::uint32_t origin_candidate = 0;
  std::uint32_t destination_candidate = 0;
};

// Returns nothing unless the scan is ready with a best destination, the chain has one or two
// rides, and the chosen candidates fall inside both roles' counts.
std::optional<CompactChoice> compact_choice(const timetable::TimetableQueryResult& t, std::uint32_t origin_count,
                                            std::uint32_t destination_count) {
  if (t.status != timetable::kStatusReady || !t.bestDestinationIndex) return std::nullopt;
  std::size_t rides = 0;
  std::optional<std::size_t> origin_step;
  // The first origin step names the candidate; every step that is neither an origin nor a transfer
  // counts as a ride.
  for (std::size_t i = 0; i < t.chainKinds.size(); ++i) {
    const std::uint32_t kind = t.chainKinds[i];
    if (kind == timetable::kChainOrigin) {
      if (!origin_step) origin_step = i;
    } else if (kind != timetable::kChainTransfer) {
      ++rides;
    }
  }
  if (rides < 1 || rides > 2 || !origin_step || *origin_step >= t.chainTripOrCandidate.size()) return std::nullopt;
  // The entry is read as signed so a negative value, which is not a candidate, is rejected by the
  // check below.
  const auto k = static_cast<std::int32_t>(t.chainTripOrCandidate[*origin_step]);
  if (k < 0 || static_cast<std::uint32_t>(k) >= origin_count || *t.bestDestinationIndex >= destination_count) {
    return std::nullopt;
  }
  return CompactChoice{*origin_step, static_cast<std::uint32_t>(k), *t.bestDestinationIndex};
}

}  // namespace

// One journey between two coordinates; the cheap checks run before route_endpoints so bad input
// costs no street search.
Result<CoordinateTimetableResult> route_endpoints_timetable_scalar(CoordinateKernel& kernel,
                                                                   timetable::TimetableKernel& timetable,
                                                                   const CoordinateTimetableInput& in) {
  const auto start = Clock::now();
  if (!kernel.access_profile) return CallError::generic(kProfileNotConfigured);
  const AccessProfile& profile = *kernel.access_profile;
  if (scalar_bounds_inconsistent(in, profile.member_lons.size())) return CallError::generic(kScalarShapeMessage);
  // A given boarding limit must lie in 1 to kMaximumBoardingsLimit.
  if (in.maximum_boardings && (*in.maximum_boardings < 1 || *in.maximum_boardings > timetable::kMaximumBoardingsLimit)) {
    return CallError::generic(timetable::kMaximumBoardingsMessage);
  }

  CoordinateTimetableResult result;
  const auto access_start = Clock::now();
  auto endpoints = route_endpoints(kernel, in.endpoints);
  if (!endpoints.ok()) return std::move(endpoints).error();
  result.access_ns = elapsed_ns(access_start);
  EndpointsAccessResult& access = *endpoints;
  const EndpointAccess& origin_access = access.origin.access;
  const EndpointAccess& destination_access = access.destination.access;
  // The fastest conceivable transit answer still pays one origin and one destination access;
  // walking that beats this sum beats any journey.
  const double cheapest_access = minimum_access_seconds(origin_access) + minimum_access_seconds(destination_access);
  result.origin_candidate_count = static_cast<std::uint32_t>(origin_access.member_indices.size());
  result.destination_candidate_count = static_cast<std::uint32_t>(destination_access.member_indices.size());
  if (!origin_access.access_seconds.empty()) {
    result.minimum_origin_access_seconds = static_cast<std::uint32_t>(minimum_access_seconds(origin_access));
  }
  if (!destination_access.access_seconds.empty()) {
    result.minimum_destination_access_seconds =
        static_cast<std::uint32_t>(minimum_access_seconds(destination_access));
  }
  // route_endpoints has already rejected a non-positive or non-finite speed chosen by the same
  // fallback, so walking_seconds never divides by zero.
  const double speed_kph = in.endpoints.walking_speed_kph.value_or(profile.walking_speed_kph);
  // Metres to seconds: 1000 m at 5 km/h is 1000/1000/5*3600 = 720 s.
  const auto walking_seconds = [&](double metres) { return metres / 1000 / speed_kph * 3600; };

  // The direct walk: a lower bound first, the street CCH only when walking could still win.
  const auto direct_start = Clock::now();
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  const EndpointFrontier* origin_frontier = kernel.origin_frontier.get();
  const EndpointFrontier* destination_frontier = kernel.destination_frontier.get();
  const street::PathEnds ends{in.endpoints.origin_lon, in.endpoints.origin_lat, in.endpoints.destination_lon, in.endpoints.destination_lat};
  DirectWalk direct;
  // The great-circle distance can only be shorter than a street walk, so if even it cannot beat
  // the cheapest access the street CCH is not asked.
  const double great_circle = street::haversine_m(in.endpoints.origin_lat, in.endpoints.origin_lon,
                                                  std::cos(in.endpoints.origin_lat * street::kRadiansPerDegree),
                                                  in.endpoints.destination_lat, in.endpoints.destination_lon);
  // Every condition must hold: the walk limit within the CCH's range, the endpoints within walking
  // range, the bound still under the access sum, and both frontiers and the CCH present.
  if (in.endpoints.maximum_walk_m <= kCchDirectWalkLimitM && great_circle <= in.endpoints.maximum_walk_m &&
      walking_seconds(great_circle) < cheapest_access && origin_frontier && destination_frontier &&
      kernel.street_cch) {
    if (auto d = street_cch_direct_walk(*kernel.street_cch, *origin_frontier, *destination_frontier,
                                        in.endpoints.maximum_walk_m, snapshot.header().node_count)) {
      direct.offer(*d);
    }
    result.direct_walk_cch_checked = true;
  }
  // These checks run even when the CCH ran, since offer keeps the shorter walk; they catch
  // endpoints on the same edge or sharing attachment seeds.
  if (origin_frontier && destination_frontier) {
    // With neither frontier attached the walk may stay on one edge; with both attached the best
    // meeting node gives it; a mixed pair offers nothing here.
    if (!origin_frontier->attachment && !destination_frontier->attachment) {
      auto same_edge = street_search::same_edge_path_between(
          snapshot, origin_frontier->seeds, destination_frontier->seeds, ends, in.endpoints.maximum_walk_m);
      if (!same_edge.ok()) return std::move(same_edge).error();
      if (*same_edge) direct.offer((*same_edge)->distance_m);
    } else if (origin_frontier->attachment && destination_frontier->attachment) {
      if (auto meeting = street_search::best_meeting_node(*origin_frontier->attachment,
                                                          destination_frontier->attachment->seeds);
          meeting && meeting->first <= in.endpoints.maximum_walk_m) {
        direct.offer(meeting->first);
      }
    }
  }
  result.direct_walk_query_ns = elapsed_ns(direct_start);

  // The direct-walk path, searched only when it may beat the cheapest access.
  if (in.enable_direct_walk_dominance && direct.distance_m && walking_seconds(*direct.distance_m) < cheapest_access) {
    const auto path_start = street_search::PathClock::now();
    // A missing frontier gives an empty seed list instead of a null read.
    const std::vector<street::SnapCandidate> origin_seeds =
        origin_frontier ? origin_frontier->seeds : std::vector<street::SnapCandidate>();
    const std::vector<street::SnapCandidate> destination_seeds =
        destination_frontier ? destination_frontier->seeds : std::vector<street::SnapCandidate>();
    auto searched = street_search::route_contracted_street_path(snapshot, kernel.forward_path_search,
                                                                kernel.backward_path_search, origin_seeds,
                                                                destination_seeds, in.endpoints.maximum_walk_m, ends, true);
    if (!searched.ok()) return std::move(searched).error();
    auto chosen = street_search::select_direct_walk_path(
        std::move(searched).value(), origin_frontier ? origin_frontier->attachment.get() : nullptr,
        destination_frontier ? destination_frontier->attachment.get() : nullptr, in.endpoints.maximum_walk_m);
    auto path = street_search::assemble_street_path_result(snapshot, kernel.terminal_access_graph.get(), chosen,
                                                           kDirectWalkPathPoints, path_start);
    if (!path.ok()) return std::move(path).error();
    if (auto joined = street_search::same_edge_direct_path(snapshot, *path, origin_seeds, destination_seeds, ends);
        !joined.ok()) {
      return std::move(joined).error();
    }
    // Dominance is decided on the assembled path's distance, not on the earlier bound, and needs a
    // found path.
    result.direct_walk_access_dominates = path->found && walking_seconds(path->distance_m) < cheapest_access;
    result.direct_walk_path_checked = true;
    result.direct_walk_path_query_ns = elapsed_ns(path_start);
    result.direct_walk_path = std::move(path).value();
  }

  // The timetable, unless walking wins or a side has no access at all.
  const auto timetable_start = Clock::now();
  // Without candidates on both sides no journey can exist, so no scan is run.
  if (!result.direct_walk_access_dominates && result.origin_candidate_count > 0 &&
      result.destination_candidate_count > 0) {
    const std::span<const std::uint32_t> member_stops = in.member_timetable_stops.span();
    ProjectedSeeds origins = project_candidates(origin_access, member_stops);
    ProjectedSeeds destinations = project_candidates(destination_access, member_stops);
    double departure = in.departure;
    bool forward = true;
    // An arrive-by window first finds the latest departure that still arrives in time; the forward
    // scan then starts from it.
    if (in.arrive_by_earliest && in.arrive_by_deadline) {
      const auto arrive_by_start = Clock::now();
      timetable::TimetableArriveByQueryInput query;
      // Seeds are copied, not moved, because the forward scan below still needs them.
      query.originStops = origins.stops;
      query.originWalkSeconds = origins.walk_seconds;
      query.originCandidateIndices = origins.candidates;
      query.destinationStops = destinations.stops;
      query.destinationWalkSeconds = destinations.walk_seconds;
      query.destinationCandidateIndices = destinations.candidates;
      query.earliest = *in.arrive_by_earliest;
      query.deadline = *in.arrive_by_deadline;
      query.allowPreRideTransfers = in.allow_pre_ride_transfers;
      query.allowPostRideTransfers = false;
      query.maximumBoardings = in.maximum_boardings;
      auto latest = timetable::route_arrive_by_csa_owned(timetable, std::move(query));
      if (!latest.ok()) return std::move(latest).error();
      result.arrive_by_ns = elapsed_ns(arrive_by_start);
      result.arrive_by = std::move(latest).value();
      // With no latest departure the forward scan is skipped, leaving result.timetable empty.
      if (result.arrive_by->latestDeparture) {
        departure = *result.arrive_by->latestDeparture;
      } else {
        forward = false;
      }
    }
    if (forward) {
      const auto forward_start = Clock::now();
      timetable::TimetableQueryInput query;
      // The seeds are no longer needed after this query, so they are moved.
      query.originStops = std::move(origins.stops);
      query.originWalkSeconds = std::move(origins.walk_seconds);
      query.originCandidateIndices = std::move(origins.candidates);
      query.destinationStops = std::move(destinations.stops);
      query.destinationWalkSeconds = std::move(destinations.walk_seconds);
      query.destinationCandidateIndices = std::move(destinations.candidates);
      query.departure = departure;
      query.horizon = in.horizon;
      query.allowPreRideTransfers = in.allow_pre_ride_transfers;
      query.allowPostRideTransfers = false;
      query.maximumBoardings = in.maximum_boardings;
      auto earliest = timetable::route_scalar_csa_owned(timetable, std::move(query));
      if (!earliest.ok()) return std::move(earliest).error();
      result.forward_timetable_ns = elapsed_ns(forward_start);
      result.timetable = std::move(earliest).value();
    }
    result.timetable_ns = elapsed_ns(timetable_start);
  }

  std::optional<CompactChoice> compact;
  // Compacting needs a forward journey, no request to keep the full frontier, and no pre-ride
  // transfers.
  if (result.timetable && !in.retain_full_frontier && !in.allow_pre_ride_transfers) {
    compact = compact_choice(*result.timetable, result.origin_candidate_count, result.destination_candidate_count);
  }
  // A dominated answer carries only the counters; no journey candidates exist to describe.
  if (result.direct_walk_access_dominates) {
    result.compact_endpoints = endpoints_detail(access);
  } else if (compact) {
    CoordinateEndpointsDetail detail = endpoints_detail(access);
    auto origin_path = coordinate::materialize_path(
        kernel, {access.query_token, "origin", origin_access.path_member_indices[compact->origin_candidate],
                 kCompactPathPoints});
    if (!origin_path.ok()) return std::move(origin_path).error();
    auto destination_path = coordinate::materialize_path(
        kernel, {access.query_token, "destination",
                 destination_access.path_member_indices[compact->destination_candidate], kCompactPathPoints});
    if (!destination_path.ok()) return std::move(destination_path).error();
    detail.origin_values = value_row(origin_access, compact->origin_candidate);
    detail.destination_values = value_row(destination_access, compact->destination_candidate);
    detail.origin_path_coordinates = std::move(origin_path).value();
    detail.destination_path_coordinates = std::move(destination_path).value();
    result.compact_endpoints = std::move(detail);
    // The journey now numbers its single candidates 0.
    result.timetable->chainTripOrCandidate[compact->origin_step] = 0;
    result.timetable->bestDestinationIndex = 0;
    result.compact_frontier = true;
  } else {
    // Otherwise the full access result is handed over.
    result.endpoints = std::move(access);  // the access columns move last: nothing reads them after
  }
  // Reported whenever a direct walk was found, whether or not it dominated.
  result.direct_walk_distance_m = direct.distance_m;
  result.query_ns = elapsed_ns(start);
  return result;
}

}  // namespace kesu::coordinate
