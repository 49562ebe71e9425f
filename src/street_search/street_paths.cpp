#include "street_search/street_paths.h"

#include <algorithm>
#include <cmath>

#include "access/endpoint_access.h"
#include "access/endpoint_attachment.h"
#include "common/elapsed.h"
#include "street/edge_attachment.h"
#include "street/snapping.h"
#include "street_search/contracted_path.h"
#include "street_search/same_edge_paths.h"

namespace kesu::street_search {
namespace {

bool positive_finite(double value) { return value > 0 && std::isfinite(value); }

Result<std::vector<street::SnapCandidate>> snap(coordinate::CoordinateKernel& kernel, street::SnapScratch& scratch,
                                                double lon, double lat) {
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  auto snapped = street::snap_coordinate(snapshot, street::reciprocal_edge_flags(snapshot), scratch, nullptr, lon, lat);
  if (!snapped.ok()) return std::move(snapped).error();
  return std::move(snapped.value().candidates);
}

}  // namespace

Result<std::vector<double>> path_node_coordinates(const street::StreetSnapshot& snapshot,
                                                  const street::TerminalAccessGraph* terminal_graph,
                                                  std::span<const std::uint32_t> nodes, std::uint32_t budget) {
  std::vector<double> out;
  const std::uint64_t n = nodes.size();
  if (n == 0) return out;
  const std::uint64_t p = std::max<std::uint32_t>(budget, 2);
  const std::uint64_t stride = std::max<std::uint64_t>((n + p - 1) / p, 1);
  out.reserve(2 * (std::min(n, p + 1)));
  auto emit = [&](auto&& coordinate) {
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j == 0 || j % stride == 0 || j == n - 1) {
        const auto [lon, lat] = coordinate(nodes[j]);
        out.push_back(lon);
        out.push_back(lat);
      }
    }
  };
  if (terminal_graph) {
    auto coordinates = street::TerminalNodeCoordinates::of(*terminal_graph, snapshot);
    if (!coordinates.ok()) return std::move(coordinates).error();
    emit(*coordinates);
    return out;
  }
  auto lons = street::float64_array_view(snapshot, "nodeLons");
  if (!lons.ok()) return std::move(lons).error();
  auto lats = street::float64_array_view(snapshot, "nodeLats");
  if (!lats.ok()) return std::move(lats).error();
  emit([&](std::uint32_t node) { return std::pair{(*lons)[node], (*lats)[node]}; });
  return out;
}

Result<StreetPathResult> assemble_street_path_result(const street::StreetSnapshot& snapshot,
                                                     const street::TerminalAccessGraph* terminal_graph,
                                                     const std::optional<StreetPathCandidate>& candidate,
                                                     std::uint32_t maximum_points, PathClock::time_point start) {
  StreetPathResult result;
  if (!candidate) {
    result.query_ns = nanoseconds_since(start);
    return result;
  }
  if (candidate->has_coordinates()) {
    result.coordinates = candidate->coordinates;
  } else {
    auto coordinates = path_node_coordinates(snapshot, terminal_graph, candidate->nodes, maximum_points);
    if (!coordinates.ok()) return std::move(coordinates).error();
    result.coordinates = std::move(coordinates).value();
  }
  result.query_ns = nanoseconds_since(start);
  result.found = true;
  result.distance_m = candidate->distance_m;
  result.origin_snap_distance_m = candidate->origin_snap_distance_m;
  result.destination_snap_distance_m = candidate->destination_snap_distance_m;
  result.settled_nodes = candidate->settled_nodes;
  result.relaxed_edges = candidate->relaxed_edges;
  result.chain_skipped_nodes = candidate->chain_skipped_nodes;
  result.contracted_arc_relaxations = candidate->contracted_arc_relaxations;
  result.cch_accelerated = candidate->cch_accelerated;
  return result;
}

Result<StreetPathResult> route_path(coordinate::CoordinateKernel& kernel, const StreetPathInput& input) {
  if (!positive_finite(input.maximum_distance_m)) return CallError::generic(kPathDistanceNotPositive);
  const auto start = PathClock::now();
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  const double bound = input.maximum_distance_m;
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
  if (!origin_attachment && !destination_attachment) {
    auto same = same_edge_path_between(snapshot, origin_seeds, destination_seeds, ends, bound);
    if (!same.ok()) return std::move(same).error();
    candidate = cheaper_path_result(std::move(candidate), std::move(same).value());
  }
  candidate = select_direct_walk_path(std::move(candidate), origin_attachment, destination_attachment, bound);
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
  if (auto joined = same_edge_direct_path(snapshot, *result, origin_seeds, destination_seeds, ends); !joined.ok()) {
    return std::move(joined).error();
  }
  return result;
}

Result<StreetPathResult> route_stop_transfer_path(coordinate::CoordinateKernel& kernel, const StreetPathInput& input) {
  if (!positive_finite(input.maximum_distance_m)) return CallError::generic(kPathDistanceNotPositive);
  const auto start = PathClock::now();
  auto origin = snap(kernel, kernel.origin_snap_scratch, input.origin_lon, input.origin_lat);
  if (!origin.ok()) return std::move(origin).error();
  auto destination = snap(kernel, kernel.destination_snap_scratch, input.destination_lon, input.destination_lat);
  if (!destination.ok()) return std::move(destination).error();
  const street::PathEnds ends{input.origin_lon, input.origin_lat, input.destination_lon, input.destination_lat};
  auto candidate = route_contracted_street_path(*kernel.snapshot, kernel.forward_path_search,
                                                kernel.backward_path_search, *origin, *destination,
                                                input.maximum_distance_m, ends, false);
  if (!candidate.ok()) return std::move(candidate).error();
  return assemble_street_path_result(*kernel.snapshot, kernel.terminal_access_graph.get(), *candidate,
                                     input.maximum_points, start);
}

Result<StreetPathResult> route_access_member_path(coordinate::CoordinateKernel& kernel,
                                                  const AccessMemberPathInput& input) {
  if (!positive_finite(input.maximum_distance_m)) return CallError::generic(kPathDistanceNotPositive);
  if (!kernel.access_profile) return CallError::generic(kProfileNotConfigured);
  const AccessProfile& profile = *kernel.access_profile;
  const std::size_t members = profile.member_lons.size();
  if (input.origin_member_index >= members || input.destination_member_index >= members) {
    return CallError::generic("Ondu access member path indices are outside the configured profile.");
  }
  const auto start = PathClock::now();
  const std::uint32_t o = input.origin_member_index, d = input.destination_member_index;
  const street::PathEnds ends{profile.member_lons[o], profile.member_lats[o], profile.member_lons[d],
                              profile.member_lats[d]};
  const auto origin = member_seed_nodes(profile, o);
  const auto destination = member_seed_nodes(profile, d);
  auto candidate = route_contracted_street_path(*kernel.snapshot, kernel.forward_path_search,
                                                kernel.backward_path_search, origin, destination,
                                                input.maximum_distance_m, ends, false);
  if (!candidate.ok()) return std::move(candidate).error();
  return assemble_street_path_result(*kernel.snapshot, kernel.terminal_access_graph.get(), *candidate,
                                     input.maximum_points, start);
}

}  // namespace kesu::street_search
