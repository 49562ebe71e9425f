/*
 * Turns a street search's candidate into the record the host receives. assemble_street_path_result
 * either copies the candidate's explicit edge geometry or has path_node_coordinates read and thin
 * the coordinates of its node list. It then copies the distances and work counters and stamps the
 * elapsed time. An absent candidate yields a not-found record that carries only its time.
 */
#include "street_search/street_paths.h"

#include <algorithm>

#include "common/elapsed.h"

namespace kesu::street_search {

Result<std::vector<double>> path_node_coordinates(const street::StreetSnapshot& snapshot,
                                                  const street::TerminalAccessGraph* terminal_graph,
                                                  std::span<const std::uint32_t> nodes, std::uint32_t budget) {
  std::vector<double> out;
  const std::uint64_t n = nodes.size();
  if (n == 0) return out;
  // A budget below 2 is raised to 2. For n = 10 nodes and budget 3, stride = ceil(10 / 3) = 4, so
  // nodes 0, 4 and 8 are kept, plus the last node, 9: four points, which is budget + 1.
  const std::uint64_t p = std::max<std::uint32_t>(budget, 2);
  const std::uint64_t stride = std::max<std::uint64_t>((n + p - 1) / p, 1);
  // The last node is kept even when it falls off the stride, which is why up to p + 1 pairs are
  // reserved.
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
  // Terminal overlay ids are looked up in the overlay's coordinate table; if that table cannot be
  // built, its error is returned.
  if (terminal_graph) {
    auto coordinates = street::TerminalNodeCoordinates::of(*terminal_graph, snapshot);
    if (!coordinates.ok()) return std::move(coordinates).error();
    emit(*coordinates);
    return out;
  }
  // Without an overlay, node ids index the snapshot's own longitude and latitude arrays, and a
  // missing array is returned as the error.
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
  // Not found: found stays false, the distances stay 0 and the coordinates stay empty.
  if (!candidate) {
    result.query_ns = nanoseconds_since(start);
    return result;
  }
  // Explicit geometry is taken whole and is not thinned to maximum_points.
  if (candidate->has_coordinates()) {
    result.coordinates = candidate->coordinates;
  } else {
    auto coordinates = path_node_coordinates(snapshot, terminal_graph, candidate->nodes, maximum_points);
    if (!coordinates.ok()) return std::move(coordinates).error();
    result.coordinates = std::move(coordinates).value();
  }
  // The time is taken after the coordinates are built, so it includes reading them.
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

}  // namespace kesu::street_search
