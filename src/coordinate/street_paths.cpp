/*
 * Computes street walking paths over a CoordinateKernel. route_path snaps both coordinates,
 * attaches them through the terminal access graph and profile, asks the attached index for a path
 * and then weighs it against same-edge and direct-walk candidates. route_stop_transfer_path and
 * route_access_member_path search the kernel's forward and backward path workspaces from snapped
 * points or from profile member seeds. materialize_path rebuilds a member path from the frontier
 * an endpoint query retained, and only while the kernel's query token still matches. All of these
 * write into the kernel's snap scratch or path workspaces.
 */
#include "coordinate/street_paths.h"

#include <cmath>

#include "access/endpoint_attachment.h"
#include "street/snapping.h"
#include "street_search/contracted_path.h"
#include "street_search/same_edge_paths.h"

namespace kesu::coordinate {

using street_search::AccessMemberPathInput;
using street_search::AccessProfile;
using street_search::assemble_street_path_result;
using street_search::cheaper_path_result;
using street_search::EndpointFrontier;
using street_search::kPathDistanceNotPositive;
using street_search::kProfileNotConfigured;
using street_search::MaterializePathInput;
using street_search::member_seed_nodes;
using street_search::PathClock;
using street_search::PathSearchParts;
using street_search::route_contracted_street_path;
using street_search::same_edge_direct_path;
using street_search::same_edge_path_between;
using street_search::select_direct_walk_path;
using street_search::StreetPathCandidate;
using street_search::StreetPathInput;
using street_search::StreetPathResult;
using street_search::unpack_street_cch_path;

namespace {

// Rejects zero, negatives, NaN and infinity; NaN already fails the first comparison.
bool positive_finite(double value) { return value > 0 && std::isfinite(value); }

// Keeps only the candidate list from the snap; each caller passes its role's own scratch, so the
// origin and destination snaps use separate buffers.
Result<std::vector<street::SnapCandidate>> snap(CoordinateKernel& kernel, street::SnapScratch& scratch, double lon,
                                                double lat) {
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  auto snapped = street::snap_coordinate(snapshot, street::reciprocal_edge_flags(snapshot), scratch, nullptr, lon, lat);
  if (!snapped.ok()) return std::move(snapped).error();
  return std::move(snapped.value().candidates);
}

}  // namespace

Result<StreetPathResult> route_path(CoordinateKernel& kernel, const StreetPathInput& input) {
  if (!positive_finite(input.maximum_distance_m)) return CallError::generic(kPathDistanceNotPositive);
  const auto start = PathClock::now();
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  const double bound = input.maximum_distance_m;
  // Both snaps run before any attachment, so an error in either snap is returned before attachment
  // starts.
  auto origin_snap = snap(kernel, kernel.origin_snap_scratch, input.origin_lon, input.origin_lat);
  if (!origin_snap.ok()) return std::move(origin_snap).error();
  auto destination_snap = snap(kernel, kernel.destination_snap_scratch, input.destination_lon, input.destination_lat);
  if (!destination_snap.ok()) return std::move(destination_snap).error();

  const street::TerminalAccessGraph* terminal = kernel.terminal_access_graph.get();
  const AccessProfile* profile = kernel.access_profile.get();
  auto origin = access::attach_endpoint(snapshot, terminal, profile, std::move(origin_snap).value(), 0,
                                        input.origin_lon, input.origin_lat, bound);
  if (!origin.ok()) return std::move(origin).error();
  auto destination = access::attach_endpoint(snapshot, terminal, profile, std::move(destination_snap).value(), 1,
                                             input.destination_lon, input.destination_lat, bound);
  if (!destination.ok()) return std::move(destination).error();
  // This check comes after snapping and attaching, so a coordinate error is reported ahead of a
  // missing index.
  if (!kernel.street_cch) {
    return CallError::generic("Ondu pedestrian point routing requires a loaded current CCH index.");
  }

  const std::vector<street::SnapCandidate>& origin_seeds = origin->candidates;
  const std::vector<street::SnapCandidate>& destination_seeds = destination->candidates;
  const street::PathEnds ends{input.origin_lon, input.origin_lat, input.destination_lon, input.destination_lat};
  const street::TerminalAccessAttachment* origin_attachment = origin->attachment.get();
  const street::TerminalAccessAttachment* destination_attachment = destination->attachment.get();

  auto unpacked = unpack_street_cch_path(snapshot, *kernel.street_cch, origin_seeds, destination_seeds, bound);
  if (!unpacked.ok()) return std::move(unpacked).error();
  std::optional<StreetPathCandidate> candidate = std::move(unpacked).value();
  // Same-edge paths between the raw seeds are tried only when neither end has a terminal
  // attachment; the cheaper of the two candidates is kept.
  if (!origin_attachment && !destination_attachment) {
    auto same = same_edge_path_between(snapshot, origin_seeds, destination_seeds, ends, bound);
    if (!same.ok()) return std::move(same).error();
    candidate = cheaper_path_result(std::move(candidate), std::move(same).value());
  }
  candidate = select_direct_walk_path(std::move(candidate), origin_attachment, destination_attachment, bound);
  // For identical coordinates with an attachment, each attached end searches from its attachment's
  // seeds and any other end from its snap seeds; for example, an attached origin and a plain
  // destination pair origin_attachment->seeds with destination_seeds.
  if (input.origin_lon == input.destination_lon && input.origin_lat == input.destination_lat &&
      (origin_attachment || destination_attachment)) {
    auto same = same_edge_path_between(
        snapshot, origin_attachment ? std::span(origin_attachment->seeds) : std::span(origin_seeds),
        destination_attachment ? std::span(destination_attachment->seeds) : std::span(destination_seeds), ends, bound);
    if (!same.ok()) return std::move(same).error();
    candidate = cheaper_path_result(std::move(candidate), std::move(same).value());
  }

  auto result = assemble_street_path_result(snapshot, terminal, candidate, input.maximum_points, start);
  if (!result.ok()) return std::move(result).error();
  // Only the error of this call is used; it works on the assembled *result together with the raw
  // seeds.
  if (auto joined = same_edge_direct_path(snapshot, *result, origin_seeds, destination_seeds, ends); !joined.ok()) {
    return std::move(joined).error();
  }
  return result;
}

Result<StreetPathResult> route_stop_transfer_path(CoordinateKernel& kernel, const StreetPathInput& input) {
  if (!positive_finite(input.maximum_distance_m)) return CallError::generic(kPathDistanceNotPositive);
  const auto start = PathClock::now();
  auto origin = snap(kernel, kernel.origin_snap_scratch, input.origin_lon, input.origin_lat);
  if (!origin.ok()) return std::move(origin).error();
  auto destination = snap(kernel, kernel.destination_snap_scratch, input.destination_lon, input.destination_lat);
  if (!destination.ok()) return std::move(destination).error();
  const street::PathEnds ends{input.origin_lon, input.origin_lat, input.destination_lon, input.destination_lat};
  // Unlike route_path, neither end is attached and the attached index is not used; the search runs
  // in the kernel's forward and backward path workspaces.
  auto candidate =
      route_contracted_street_path(*kernel.snapshot, kernel.forward_path_search, kernel.backward_path_search, *origin,
                                   *destination, input.maximum_distance_m, ends, false);
  if (!candidate.ok()) return std::move(candidate).error();
  return assemble_street_path_result(*kernel.snapshot, kernel.terminal_access_graph.get(), *candidate,
                                     input.maximum_points, start);
}

Result<StreetPathResult> route_access_member_path(CoordinateKernel& kernel, const AccessMemberPathInput& input) {
  if (!positive_finite(input.maximum_distance_m)) return CallError::generic(kPathDistanceNotPositive);
  if (!kernel.access_profile) return CallError::generic(kProfileNotConfigured);
  const AccessProfile& profile = *kernel.access_profile;
  const std::size_t members = profile.member_lons.size();
  // Both indices are checked against member_lons, and member_lats is then indexed with the same
  // values.
  if (input.origin_member_index >= members || input.destination_member_index >= members) {
    return CallError::generic("Ondu access member path indices are outside the configured profile.");
  }
  const auto start = PathClock::now();
  const std::uint32_t o = input.origin_member_index, d = input.destination_member_index;
  const street::PathEnds ends{profile.member_lons[o], profile.member_lats[o], profile.member_lons[d],
                              profile.member_lats[d]};
  const auto origin = member_seed_nodes(profile, o);
  const auto destination = member_seed_nodes(profile, d);
  auto candidate =
      route_contracted_street_path(*kernel.snapshot, kernel.forward_path_search, kernel.backward_path_search, origin,
                                   destination, input.maximum_distance_m, ends, false);
  if (!candidate.ok()) return std::move(candidate).error();
  return assemble_street_path_result(*kernel.snapshot, kernel.terminal_access_graph.get(), *candidate,
                                     input.maximum_points, start);
}

Result<std::vector<double>> materialize_path(CoordinateKernel& kernel, const MaterializePathInput& input) {
  // The token must match the kernel's current one; a later endpoint query or a cache clear
  // advances it, so a frontier from before that point is refused.
  if (input.query_token != kernel.query_token) {
    return CallError::generic(
        "Ondu street predecessor token is stale; the route must be materialized before another coordinate query.");
  }
  std::shared_ptr<const EndpointFrontier> retained;
  if (input.role == "origin") {
    retained = kernel.origin_frontier;
  } else if (input.role == "destination") {
    retained = kernel.destination_frontier;
  } else {
    return CallError::generic("Ondu street path role must be origin or destination.");
  }
  // Null when the caches were emptied or no endpoint query has retained a frontier for that role,
  // even when the token still matches.
  if (!retained) return CallError::generic("Ondu street path frontier is unavailable.");
  const PathSearchParts parts{*kernel.snapshot, kernel.terminal_access_graph.get(), kernel.access_profile.get(),
                              kernel.forward_path_search, kernel.backward_path_search};
  return street_search::materialize_member_path(parts, *retained, input.member_index, input.maximum_points);
}

}  // namespace kesu::coordinate
