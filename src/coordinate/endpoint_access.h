// Endpoint access queries: the walking access of a coordinate to transit stops for one role
// (routeEndpoint) or for an origin and a destination (routeEndpoints). Each role builds its
// frontier through its own cache and workspaces, then reduces it to stops; a successful query
// advances the kernel's query token and keeps each role's frontier for path materialization.
// Also the kernel-wide state changes of endpoint access: emptying both role caches with the
// retained frontiers (an install, which keeps the token) or clearing them (which advances it,
// so no frontier outlives the index or overlay it came from), and the workspace reservation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "access/access_reduction.h"
#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"

namespace kesu::coordinate {

inline constexpr const char* kRoleInvalid = "Endpoint role must be origin or destination.";
inline constexpr const char* kTimingInconsistent = "Ondu query-scoped access timing parameters are inconsistent.";

// token + 1, except that 0 and 4294967295 go to 1: 0 is never issued again.
inline std::uint32_t advance_query_token(std::uint32_t token) {
  return token == 0 || token == 0xFFFFFFFF ? 1 : token + 1;
}

// Empties both role caches (keeping their storage) and drops both retained frontiers; the
// query token stays (installing a profile).
void empty_endpoint_caches(CoordinateKernel& kernel);

// empty_endpoint_caches, then advances the query token: every token handed out before is stale.
void clear_endpoint_caches(CoordinateKernel& kernel);

struct EndpointRoleInput {
  double longitude = 0;
  double latitude = 0;
  double maximum_walk_m = 0;
  std::optional<double> walking_speed_kph;
  std::optional<double> access_padding_factor;
  std::optional<double> access_overhead_seconds;
  std::string role;
  std::optional<bool> disable_cache;
};

struct EndpointRouteInput {
  double origin_lon = 0;
  double origin_lat = 0;
  double destination_lon = 0;
  double destination_lat = 0;
  double maximum_walk_m = 0;
  std::optional<double> walking_speed_kph;
  std::optional<double> access_padding_factor;
  std::optional<double> access_overhead_seconds;
  std::optional<bool> disable_cache;
};

// What one role's frontier and reduction report.
struct RoleAccess {
  access::EndpointAccess access;
  bool cache_hit = false;
  double snap_ns = 0;
  double search_ns = 0;
  std::uint32_t settled_nodes = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint32_t raw_candidates = 0;
  bool cch_accelerated = false;
};

struct EndpointAccessResult {
  std::uint32_t query_token = 0;
  RoleAccess role;
  double query_ns = 0;
};

struct EndpointsAccessResult {
  std::uint32_t query_token = 0;
  RoleAccess origin;
  RoleAccess destination;
  double query_ns = 0;
};

Result<EndpointAccessResult> route_endpoint(CoordinateKernel& kernel, const EndpointRoleInput& input);

Result<EndpointsAccessResult> route_endpoints(CoordinateKernel& kernel, const EndpointRouteInput& input);

// route_endpoints with the roles one after the other on the calling thread, or side by side
// on the endpoint-access pool (route_endpoints chooses by the frontier's search).
enum class RoleScheduling { Sequential, SideBySide };
Result<EndpointsAccessResult> route_endpoints_scheduled(CoordinateKernel& kernel, const EndpointRouteInput& input,
                                                        RoleScheduling scheduling);

struct EndpointWorkspaceReservation {
  double maximum_walk_m = 0;
  std::uint32_t local_nodes = 0;
  double workspace_bytes = 0;
};

// Grows the kernel's four local search workspaces to the largest window a walk of
// `maximum_walk_m` can open (the most nodes in any band of grid rows that tall).
Result<EndpointWorkspaceReservation> reserve_endpoint_workspaces(CoordinateKernel& kernel, double maximum_walk_m);

}  // namespace kesu::coordinate
