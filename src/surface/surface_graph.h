// The graph a street surface walks when a terminal overlay is installed: the street snapshot's
// vertices and edges joined with the overlay's in one id space. Public vertices and edges keep
// their snapshot ids; overlay node i without a public twin is vertex P + i (a twinned node is
// its twin), overlay edge j is edge Q + j. Nothing is copied: every lookup picks its layer with
// one comparison against the public count and reads that layer in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "street/terminal_graph.h"
#include "surface/street_layer.h"

namespace kesu::surface {

class SurfaceGraph {
 public:
  SurfaceGraph(const street::StreetGraphView& view, const street::TerminalAccessGraph& overlay,
               std::span<const std::int32_t> component_by_node)
      : street_{view}, overlay_(overlay), components_(component_by_node),
        public_nodes_(view.node_lats.size()), public_edges_(view.edge_targets.size()) {}

  std::uint64_t vertex_count() const { return public_nodes_ + overlay_.overlay_count(); }
  std::uint64_t edge_count() const { return public_edges_ + overlay_.edge_target_nodes.size(); }
  std::uint64_t public_edge_count() const { return public_edges_; }

  double lon(std::uint32_t v) const {
    return v < public_nodes_ ? street_.lon(v) : overlay_.overlay_lons[v - public_nodes_];
  }
  double lat(std::uint32_t v) const {
    return v < public_nodes_ ? street_.lat(v) : overlay_.overlay_lats[v - public_nodes_];
  }
  std::uint32_t edge_target(std::uint64_t e) const {
    return e < public_edges_ ? street_.edge_target(e) : overlay_.edge_target_nodes[e - public_edges_];
  }
  double edge_length(std::uint64_t e) const {
    return e < public_edges_ ? street_.edge_length(e) : overlay_.edge_distances_m[e - public_edges_];
  }

  // A public vertex of a boundary component. A vertex whose component id is -1 or beyond the
  // boundary table cannot be one, and neither can a private vertex.
  bool is_boundary(std::uint32_t v) const { return street::terminal_node_in_boundary(overlay_, components_, v); }

  // The street out-edges of a public vertex in CSR order, then the overlay out-edges of it or of
  // its twin in file order. A boundary vertex reached over the overlay is not offered a label.
  template <class F>
  void for_each_out_edge(std::uint32_t v, F&& f) const {
    if (v < public_nodes_) street_.for_each_out_edge(v, f);
    for (const street::TerminalEdge& te : street::terminal_node_edges(overlay_, v)) {
      const std::uint32_t target = overlay_.node_id(te.node);
      f(public_edges_ + te.edge, target, !is_boundary(target));
    }
  }

  // Among b's street out-edges, the shortest leading to a (the first on a tie).
  std::optional<std::uint32_t> shortest_edge_to(std::uint32_t b, std::uint32_t a) const {
    if (b >= public_nodes_) return std::nullopt;
    return street_.shortest_edge_to(b, a);
  }

 private:
  StreetLayer street_;
  const street::TerminalAccessGraph& overlay_;
  std::span<const std::int32_t> components_;
  std::uint64_t public_nodes_;
  std::uint64_t public_edges_;
};

}  // namespace kesu::surface
