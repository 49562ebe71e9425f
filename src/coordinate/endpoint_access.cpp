/*
 * Finds the walking access of coordinate endpoints: it validates the query's timing against the
 * installed profile, builds each role's frontier over the street CCH or by local search, reduces
 * it to access candidates and keeps the frontier in the kernel. Each role works only through its
 * own workspaces, cache and retained slot, which lets route_endpoints run origin and destination
 * side by side with fork_join when both use the CCH. A query advances the kernel's query token
 * only after every role succeeded, and its result carries that token. reserve_endpoint_workspaces
 * sizes the four local search workspaces from the spatial grid for a given walk.
 */
#include "coordinate/endpoint_access.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "access/frontier_road.h"
#include "common/elapsed.h"
#include "common/worker_pool.h"
#include "street/geometry.h"
#include "street_search/street_cch_frontier.h"

namespace kesu::coordinate {

using access::AccessReductionWorkspace;
using access::AccessTiming;
using access::empty_endpoint_cache;
using access::EndpointCache;
using access::frontier_from_local_search;
using access::FrontierRoad;
using access::reduce_endpoint_access;
using access::route_endpoint_frontier_cch;
using street_search::AccessProfile;
using street_search::AccessRole;
using street_search::EndpointFrontier;
using street_search::EndpointSearchRequest;
using street_search::kProfileNotConfigured;
using street_search::kWalkNotPositive;

// Empties both roles' caches and drops the retained frontiers; the query token is left as it is.
void empty_endpoint_caches(CoordinateKernel& kernel) {
  empty_endpoint_cache(kernel.origin_cache);
  empty_endpoint_cache(kernel.destination_cache);
  kernel.origin_frontier.reset();
  kernel.destination_frontier.reset();
}

// Same as empty_endpoint_caches but also advances the query token.
void clear_endpoint_caches(CoordinateKernel& kernel) {
  empty_endpoint_caches(kernel);
  kernel.query_token = advance_query_token(kernel.query_token);
}

namespace {

using Clock = std::chrono::steady_clock;

bool positive_finite(double value) { return value > 0 && std::isfinite(value); }

// The installed profile and the query's timing: its own values where given, else the profile's.
struct QueryBasis {
  std::shared_ptr<const AccessProfile> profile;
  AccessTiming timing;
};

// Each timing value falls back to the profile's; speed and padding must be positive and finite,
// and overhead finite and at least 0.
Result<QueryBasis> query_basis(const CoordinateKernel& kernel, const std::optional<double>& speed,
                               const std::optional<double>& padding, const std::optional<double>& overhead) {
  if (!kernel.access_profile) return CallError::generic(kProfileNotConfigured);
  const AccessProfile& p = *kernel.access_profile;
  const AccessTiming timing{speed.value_or(p.walking_speed_kph), padding.value_or(p.access_padding_factor),
                            overhead.value_or(p.access_overhead_seconds)};
  if (!positive_finite(timing.walking_speed_kph) || !positive_finite(timing.access_padding_factor) ||
      !std::isfinite(timing.access_overhead_seconds) || timing.access_overhead_seconds < 0) {
    return CallError::generic(kTimingInconsistent);
  }
  // The shared pointer keeps the profile alive for the query even if the kernel's pointer is
  // replaced.
  return QueryBasis{kernel.access_profile, timing};
}

// What one role writes: its workspaces, cache and retained slot, never the other role's.
struct RoleState {
  // References into the kernel; a role run reaches kernel state only through these and the
  // read-only snapshot, graph and profile.
  street_search::LocalSearchWorkspace& search;
  street::SnapScratch& snap;
  EndpointCache& cache;
  AccessReductionWorkspace& reduction;
  std::shared_ptr<const EndpointFrontier>& retained;
};

// Any role other than Origin gets the destination state.
RoleState role_state(CoordinateKernel& k, AccessRole role) {
  if (role == AccessRole::Origin) {
    return {k.origin_search, k.origin_snap_scratch, k.origin_cache, k.origin_reduction, k.origin_frontier};
  }
  return {k.destination_search, k.destination_snap_scratch, k.destination_cache, k.destination_reduction,
          k.destination_frontier};
}

// One role's frontier and reduction, touching only that role's state.
struct RoleRun {
  std::shared_ptr<const EndpointFrontier> frontier;
  RoleAccess access;
};

// Walks of at most 5000 m over an attached street CCH take its frontier; others the local search.
bool takes_cch_frontier(const CoordinateKernel& kernel, double maximum_walk_m) {
  return kernel.street_cch != nullptr && maximum_walk_m <= street_search::kCchFrontierMaxWalkM;
}

// Builds one role's frontier, reduces it to access candidates and copies the frontier's counters
// into the result.
Result<RoleRun> run_role(CoordinateKernel& kernel, const AccessProfile& profile, const AccessTiming& timing,
                         const EndpointSearchRequest& request) {
  RoleState state = role_state(kernel, request.role);
  const FrontierRoad road{*kernel.snapshot, kernel.terminal_access_graph.get(), state.snap,
                          profile,          state.cache,                         kernel.endpoint_cache_budget};
  auto built =
      takes_cch_frontier(kernel, request.maximum_walk_m)
          ? route_endpoint_frontier_cch(road, state.search,
                                        street_search::cch_frontier_role(*kernel.street_cch, request.role), request)
          : frontier_from_local_search(road, state.search, request);
  if (!built.ok()) return std::move(built).error();
  const EndpointFrontier& f = *built->frontier;
  RoleRun run;
  run.access.access = reduce_endpoint_access(
      profile, timing, f, state.reduction,
      {request.longitude, request.latitude, request.maximum_walk_m, request.role});
  run.access.cache_hit = built->cache_hit;
  run.access.snap_ns = built->snap_ns;
  run.access.search_ns = built->search_ns;
  run.access.settled_nodes = f.settled_nodes;
  run.access.relaxed_edges = f.relaxed_edges;
  // The member count is clamped so the narrowing cast cannot wrap.
  run.access.raw_candidates = static_cast<std::uint32_t>(std::min<std::size_t>(f.hit_members.size(), 0xFFFFFFFF));
  run.access.cch_accelerated = f.cch_accelerated;
  run.frontier = std::move(built->frontier);
  return run;
}

// The roles run side by side only over the street CCH; the local search keeps them on the
// calling thread.
RoleScheduling scheduling_for(const CoordinateKernel& kernel, double maximum_walk_m) {
  // Side by side only when the CCH frontier is used, the same test run_role applies.
  return takes_cch_frontier(kernel, maximum_walk_m) ? RoleScheduling::SideBySide : RoleScheduling::Sequential;
}

}  // namespace

// The role must be exactly "origin" or "destination"; the walk must be positive and finite.
Result<EndpointAccessResult> route_endpoint(CoordinateKernel& kernel, const EndpointRoleInput& input) {
  if (!positive_finite(input.maximum_walk_m)) return CallError::generic(kWalkNotPositive);
  AccessRole role;
  if (input.role == "origin") {
    role = AccessRole::Origin;
  } else if (input.role == "destination") {
    role = AccessRole::Destination;
  } else {
    return CallError::generic(kRoleInvalid);
  }
  auto basis = query_basis(kernel, input.walking_speed_kph, input.access_padding_factor, input.access_overhead_seconds);
  if (!basis.ok()) return std::move(basis).error();
  const AccessProfile& profile = *basis->profile;
  const AccessTiming& timing = basis->timing;

  const auto start = Clock::now();
  auto run = run_role(kernel, profile, timing,
                      {input.longitude, input.latitude, input.maximum_walk_m, role, input.disable_cache.value_or(false)});
  if (!run.ok()) return std::move(run).error();
  // Advanced only after success, so a failed query leaves the token and the retained frontier
  // unchanged.
  kernel.query_token = advance_query_token(kernel.query_token);
  // Replaces only this role's retained frontier; the other role's stays.
  role_state(kernel, role).retained = std::move(run->frontier);
  EndpointAccessResult result;
  result.query_token = kernel.query_token;
  result.role = std::move(run->access);
  result.query_ns = nanoseconds_since(start);
  return result;
}

Result<EndpointsAccessResult> route_endpoints(CoordinateKernel& kernel, const EndpointRouteInput& input) {
  return route_endpoints_scheduled(kernel, input, scheduling_for(kernel, input.maximum_walk_m));
}

// Both roles use the same walk limit, timing and cache setting.
Result<EndpointsAccessResult> route_endpoints_scheduled(CoordinateKernel& kernel, const EndpointRouteInput& input,
                                                        RoleScheduling scheduling) {
  if (!positive_finite(input.maximum_walk_m)) return CallError::generic(kWalkNotPositive);
  auto basis = query_basis(kernel, input.walking_speed_kph, input.access_padding_factor, input.access_overhead_seconds);
  if (!basis.ok()) return std::move(basis).error();
  const AccessProfile& profile = *basis->profile;
  const AccessTiming& timing = basis->timing;

  const auto start = Clock::now();
  const bool disable = input.disable_cache.value_or(false);
  const EndpointSearchRequest origin_request{input.origin_lon, input.origin_lat, input.maximum_walk_m,
                                             AccessRole::Origin, disable};
  const EndpointSearchRequest destination_request{input.destination_lon, input.destination_lat,
                                                  input.maximum_walk_m, AccessRole::Destination, disable};
  // Each job emplaces its own result, so both slots are filled after either schedule.
  std::optional<Result<RoleRun>> origin, destination;
  auto origin_job = [&] { origin.emplace(run_role(kernel, profile, timing, origin_request)); };
  auto destination_job = [&] { destination.emplace(run_role(kernel, profile, timing, destination_request)); };
  if (scheduling == RoleScheduling::SideBySide) {
    fork_join(origin_job, destination_job);
  } else {
    origin_job();
    destination_job();
  }
  // Both roles ran; the origin's failure is reported first.
  if (!origin->ok()) return std::move(*origin).error();
  if (!destination->ok()) return std::move(*destination).error();

  // Both frontiers are replaced together, only when both roles succeeded.
  kernel.query_token = advance_query_token(kernel.query_token);
  kernel.origin_frontier = std::move((*origin)->frontier);
  kernel.destination_frontier = std::move((*destination)->frontier);
  EndpointsAccessResult result;
  result.query_token = kernel.query_token;
  result.origin = std::move((*origin)->access);
  result.destination = std::move((*destination)->access);
  result.query_ns = nanoseconds_since(start);
  return result;
}

// Reserves enough for the largest number of street nodes any band of grid rows this walk could
// cover, and reports the total bytes reserved.
Result<EndpointWorkspaceReservation> reserve_endpoint_workspaces(CoordinateKernel& kernel, double maximum_walk_m) {
  if (!positive_finite(maximum_walk_m)) return CallError::generic(kWalkNotPositive);
  auto spatial = street::uint32_array_view(*kernel.snapshot, "spatialOffsets");
  if (!spatial.ok()) return std::move(spatial).error();
  const street::SnapshotHeader& h = kernel.snapshot->header();

  // The band of grid rows a window of this walk can span: its half-height in rows, both ways,
  // plus the window's row of margin below and above and the row of the coordinate itself.
  const double half_rows =
      std::ceil((((maximum_walk_m + street_search::kWindowMarginM) / 1000) / street::kKmPerDegreeLatitude) /
                h.spatial_cell_degrees);
  std::uint64_t k = 0;
  // A non-positive row count stays 0; a count at or past the uint64 range saturates so the cast
  // stays defined.
  if (half_rows > 0) {
    k = half_rows >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(half_rows);
  }
  std::uint64_t band = 0;
  // band = 2k+3, so 4 half-rows give 11 rows; an overflow saturates to the maximum.
  if (__builtin_mul_overflow(k, std::uint64_t{2}, &band) || __builtin_add_overflow(band, std::uint64_t{3}, &band)) {
    band = std::numeric_limits<std::uint64_t>::max();
  }
  band = std::min(band, h.spatial_rows);
  std::uint64_t local_nodes = 0;
  const std::span<const std::uint32_t> offsets = *spatial;
  const std::uint64_t last = offsets.empty() ? 0 : offsets.size() - 1;
  // offsets is read as cumulative per cell, so the difference between the first cell of row r and
  // of row r+band counts the nodes in those band rows; with 10 columns and band 11, row 0 spans
  // cells 0 to 110.
  for (std::uint64_t r = 0; r < h.spatial_rows; ++r) {
    // Both cell indices are clamped to the last offset so short offset arrays are never read past
    // the end.
    const std::uint64_t low = std::min(h.spatial_columns * r, last);
    const std::uint64_t high = std::min(h.spatial_columns * std::min(h.spatial_rows, r + band), last);
    if (offsets.empty() || offsets[high] <= offsets[low]) continue;
    local_nodes = std::max<std::uint64_t>(local_nodes, offsets[high] - offsets[low]);
  }

  std::uint64_t bytes = 0;
  // Every workspace, including the two path searches, gets the same reservation.
  for (auto* workspace : {&kernel.origin_search, &kernel.destination_search, &kernel.forward_path_search,
                          &kernel.backward_path_search}) {
    street_search::reserve_local_search_workspace(*workspace, local_nodes);
    bytes += street_search::local_search_workspace_bytes(*workspace);
  }
  return EndpointWorkspaceReservation{maximum_walk_m, static_cast<std::uint32_t>(local_nodes),
                                      static_cast<double>(bytes)};
}

}  // namespace kesu::coordinate
