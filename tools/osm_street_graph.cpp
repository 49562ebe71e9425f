// The walking graph of an OpenStreetMap extract as a street snapshot input: the shared walking
// reader's arcs (each way segment both ways) with their lengths back in metres, OSM node ids as
// source ids, and the repeated arcs of a way that appears twice dropped.
#include <algorithm>
#include <tuple>

#include "osm_graph.h"
#include "street_snapshot_writer.h"

namespace kesu::tools {

StreetGraphInput street_graph_from_osm(const std::string& path) {
  return street_graph_from_walking(read_walking_graph(path));
}

StreetGraphInput street_graph_from_walking(WalkingGraph walking) {
  StreetGraphInput graph;
  graph.lon = std::move(walking.lon);
  graph.lat = std::move(walking.lat);
  graph.source_id = std::move(walking.osm_id);
  const std::size_t n = graph.lon.size();
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> arcs;  // head, weight, first position
  for (std::uint32_t u = 0; u < n; ++u) {
    arcs.clear();
    for (std::uint32_t a = walking.first_out[u]; a < walking.first_out[u + 1]; ++a) {
      arcs.emplace_back(walking.head[a], walking.weight[a], a);
    }
    // Keep the first of each (head, weight) pair, in reading order.
    std::stable_sort(arcs.begin(), arcs.end(), [](const auto& x, const auto& y) {
      return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
    });
    arcs.erase(std::unique(arcs.begin(), arcs.end(),
                           [](const auto& x, const auto& y) {
                             return std::get<0>(x) == std::get<0>(y) && std::get<1>(x) == std::get<1>(y);
                           }),
               arcs.end());
    std::sort(arcs.begin(), arcs.end(), [](const auto& x, const auto& y) { return std::get<2>(x) < std::get<2>(y); });
    for (const auto& [head, weight, position] : arcs) {
      graph.edges.push_back({u, head, weight / kDistanceUnitsPerMeter, -1});
    }
  }
  return graph;
}

}  // namespace kesu::tools
