// The lookups and memory estimate of a terminal access graph's tables.
#include "street/terminal_graph.h"

#include "common/hash_seed.h"

namespace kesu::street {

// Row and column are each cast to 32 unsigned bits before widening, so a negative column cannot
// sign-extend over the row half; row -1, column 2 packs to 0xFFFFFFFF00000002.
std::uint64_t terminal_cell_key(std::int32_t row, std::int32_t column) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32 | static_cast<std::uint32_t>(column);
}

// Mixes the key with the hasher's own seed, so two tables built with different seeds spread the
// same keys differently.
std::size_t TerminalCellKeyHash::operator()(std::uint64_t key) const {
  return static_cast<std::size_t>(mix_hash(seed, key));
}

// Applies the same rule as TerminalAccessGraph::node_id to each listed index, so every index must
// be below public_nodes.size(). With P = 100, index 3 with no twin gets 103, and index 4 twinned
// to public node 9 gets 9.
std::vector<std::uint32_t> assign_terminal_node_ids(std::span<const std::uint32_t> indices,
                                                    std::span<const std::uint32_t> public_nodes,
                                                    std::uint32_t public_node_count) {
  std::vector<std::uint32_t> ids(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const std::uint32_t i = indices[k];
    ids[k] = public_nodes[i] != kNoTerminalNode ? public_nodes[i] : public_node_count + i;
  }
  return ids;
}

// Returns the first failing view's error. The result keeps the graph's address and the snapshot's
// spans, so both must outlive it.
Result<TerminalNodeCoordinates> TerminalNodeCoordinates::of(const TerminalAccessGraph& graph,
                                                            const StreetSnapshot& snapshot) {
  auto lons = float64_array_view(snapshot, "nodeLons");
  if (!lons.ok()) return std::move(lons).error();
  auto lats = float64_array_view(snapshot, "nodeLats");
  if (!lats.ok()) return std::move(lats).error();
  TerminalNodeCoordinates coordinates;
  coordinates.graph_ = &graph;
  coordinates.lons_ = *lons;
  coordinates.lats_ = *lats;
  return coordinates;
}

// Takes both snapshot views on every call; a caller with many nodes should build
// TerminalNodeCoordinates once instead.
Result<std::pair<double, double>> terminal_node_coordinate(const TerminalAccessGraph& graph,
                                                           const StreetSnapshot& snapshot, std::uint32_t node) {
  auto coordinates = TerminalNodeCoordinates::of(graph, snapshot);
  if (!coordinates.ok()) return std::move(coordinates).error();
  return (*coordinates)(node);
}

// Adds the estimate of every table the graph owns, including the cell hash table; the two counts
// are held inline.
std::uint64_t terminal_graph_heap_bytes(const TerminalAccessGraph& g) {
  return list_bytes(g.overlay_lons) + list_bytes(g.overlay_lats) + list_bytes(g.public_nodes) +
         list_bytes(g.overlay_by_public_node) + list_bytes(g.out_offsets) + list_bytes(g.out_edges) +
         list_bytes(g.out_two_way) + list_bytes(g.in_offsets) + list_bytes(g.in_edges) +
         list_bytes(g.edge_target_nodes) + list_bytes(g.edge_distances_m) + list_bytes(g.boundary_flags) +
         hash_table_bytes(g.cells) + list_bytes(g.cell_nodes);
}

}  // namespace kesu::street
