#include "street_cch_files.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "kesu/cch/files.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/structure.h"
#include "street/snapshot_loading.h"

namespace kesu::tools {

StreetCchFiles write_street_cch_files(const std::string& snapshot_path, const std::string& structure_path,
                                      const std::string& metric_path) {
  auto snapshot = street::load_street_snapshot(snapshot_path);
  if (!snapshot.ok()) throw std::runtime_error(snapshot.error().message);
  auto graph = street::street_graph_view(**snapshot);
  if (!graph.ok()) throw std::runtime_error(graph.error().message);
  const auto n = static_cast<std::uint32_t>(graph->node_lats.size());
  // Metres to units of 1/10000 m, rounded half away from zero, below the unreachable value.
  std::vector<std::uint32_t> weights, tails;
  weights.reserve(graph->edge_distances.size());
  for (const double metres : graph->edge_distances) {
    weights.push_back(static_cast<std::uint32_t>(std::min(std::round(metres * 10000.0), 2147483646.0)));
  }
  for (std::uint32_t u = 0; u < n; ++u) {
    tails.insert(tails.end(), graph->edge_offsets[u + 1] - graph->edge_offsets[u], u);
  }
  const std::vector<float> lats(graph->node_lats.begin(), graph->node_lats.end());
  const std::vector<float> lons(graph->node_lons.begin(), graph->node_lons.end());
  const std::vector<std::uint32_t> order =
      cch::order_by_inertial_dissection(n, tails, graph->edge_targets, lats, lons);
  const cch::CchInputGraph input{graph->edge_offsets, graph->edge_targets, weights};
  const cch::Cch structure = cch::build_cch(input, order);
  const cch::CchMetric metric = cch::customize(structure, weights);
  cch::write_cch_query_index(structure, structure_path).commit();
  cch::write_cch_metric(metric, metric_path).commit();
  return {structure.node_count(), structure.cch_arc_count()};
}

}  // namespace kesu::tools
