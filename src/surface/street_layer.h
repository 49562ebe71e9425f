// The street graph as a surface search walks it: vertices are street nodes, edges their
// forward CSR positions, all read in place from the snapshot's mapped arrays.
#pragma once

#include <cstdint>
#include <optional>

#include "street/geometry.h"
#include "street/street_snapshot.h"

namespace kesu::surface {

// The shortest out-edge of b leading to a (total order on lengths, the first on a tie).
inline std::optional<std::uint32_t> shortest_street_edge_to(const street::StreetGraphView& view, std::uint32_t b,
                                                            std::uint32_t a) {
  std::optional<std::uint32_t> best;
  for (std::uint32_t e = view.edge_offsets[b]; e < view.edge_offsets[b + 1]; ++e) {
    if (view.edge_targets[e] != a) continue;
    if (!best || street::total_order_less(view.edge_distances[e], view.edge_distances[*best])) best = e;
  }
  return best;
}

struct StreetLayer {
  const street::StreetGraphView& view;

  std::uint64_t vertex_count() const { return view.node_lats.size(); }
  std::uint64_t edge_count() const { return view.edge_targets.size(); }
  double lon(std::uint32_t v) const { return view.node_lons[v]; }
  double lat(std::uint32_t v) const { return view.node_lats[v]; }
  std::uint32_t edge_target(std::uint64_t e) const { return view.edge_targets[e]; }
  double edge_length(std::uint64_t e) const { return view.edge_distances[e]; }

  template <class F>
  void for_each_out_edge(std::uint32_t v, F&& f) const {
    for (std::uint32_t e = view.edge_offsets[v]; e < view.edge_offsets[v + 1]; ++e) f(e, view.edge_targets[e], true);
  }

  std::optional<std::uint32_t> shortest_edge_to(std::uint32_t b, std::uint32_t a) const {
    return shortest_street_edge_to(view, b, a);
  }
};

}  // namespace kesu::surface
