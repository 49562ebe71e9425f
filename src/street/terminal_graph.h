// The tables of a terminal access graph: an overlay walking graph (terminal walkways, say) laid
// over the public street graph of a snapshot, and the record of one attachment search through
// it. Plain data and lookups; loading a graph from its file and the attachment search live with
// terminal access.
//
// Node ids continue the street graph's: public nodes are 0 .. P-1 (P the snapshot's node
// count); overlay node i is its public twin's id when it has one, else P + i. Overlay edge e
// has the global edge id Q + e (Q the snapshot's edge count). A graph is immutable once built
// and shared between the kernels on one snapshot that configured the same file.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/call_error.h"
#include "common/memory_estimate.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"

namespace kesu::street {

inline constexpr std::uint32_t kNoTerminalNode = 0xFFFFFFFF;
inline constexpr double kTerminalCellDegrees = 0.002;

// One overlay edge seen from one of its ends: its length, the overlay index at the other end,
// and its position e in the file.
struct TerminalEdge {
  double distance_m = 0;
  std::uint32_t node = 0;
  std::uint32_t edge = 0;
};

// Overlay indices by cell of the 0.002-degree grid: the cell's range of `cell_nodes`.
struct TerminalCellRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// (row, column) of the 0.002-degree grid packed as (u32)row << 32 | (u32)column.
std::uint64_t terminal_cell_key(std::int32_t row, std::int32_t column);

struct TerminalCellKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(std::uint64_t key) const;
};

struct TerminalAccessGraph {
  std::uint32_t public_node_count = 0;  // P
  std::uint32_t public_edge_count = 0;  // Q
  std::vector<double> overlay_lons;
  std::vector<double> overlay_lats;
  std::vector<std::uint32_t> public_nodes;            // per overlay node: its public twin, or kNoTerminalNode
  std::vector<std::uint32_t> overlay_by_public_node;  // per public node: its overlay twin, or kNoTerminalNode
  // Out- and in-adjacency in file order, as offsets (N + 1 each) into entry lists.
  std::vector<std::uint32_t> out_offsets;
  std::vector<TerminalEdge> out_edges;
  std::vector<std::uint32_t> in_offsets;
  std::vector<TerminalEdge> in_edges;
  // Per out_edges entry: 1 when the file also holds an edge from its target back to its
  // source. Laid out once here, so the attachment search tells a two-way edge in constant
  // time instead of scanning the source's in-edges for every out-edge (quadratic at a hub).
  std::vector<std::uint8_t> out_two_way;
  std::vector<std::uint32_t> edge_target_nodes;  // node id of each edge's target
  std::vector<double> edge_distances_m;
  std::vector<std::uint8_t> boundary_flags;  // per street component: 1 for a boundary component
  std::unordered_map<std::uint64_t, TerminalCellRange, TerminalCellKeyHash> cells;
  std::vector<std::uint32_t> cell_nodes;  // overlay indices grouped by cell, ascending within one

  std::uint32_t overlay_count() const { return static_cast<std::uint32_t>(public_nodes.size()); }
  // The node id of overlay index i.
  std::uint32_t node_id(std::uint32_t i) const {
    return public_nodes[i] != kNoTerminalNode ? public_nodes[i] : public_node_count + i;
  }
  // The overlay index of a node id, or kNoTerminalNode for a public node without a twin.
  std::uint32_t overlay_index(std::uint32_t node) const {
    return node < public_node_count ? overlay_by_public_node[node] : node - public_node_count;
  }
  std::span<const TerminalEdge> out_of(std::uint32_t i) const {
    return {out_edges.data() + out_offsets[i], out_edges.data() + out_offsets[i + 1]};
  }
  std::span<const TerminalEdge> in_of(std::uint32_t i) const {
    return {in_edges.data() + in_offsets[i], in_edges.data() + in_offsets[i + 1]};
  }
};

// Where a search labelled a node: its best walking distance from the point, and the node it
// was reached from (a seed is its own predecessor).
struct TerminalLabel {
  double distance_m = 0;
  std::uint32_t predecessor = 0;
};

// The result of one terminal access search.
struct TerminalAccessAttachment {
  // Public nodes of boundary components reached, with their walking distance; by node id.
  std::vector<SnapCandidate> reached;
  // The candidates the search started from, in their order (some may be overlay nodes).
  std::vector<SnapCandidate> seeds;
  // Every node the search labelled.
  std::unordered_map<std::uint32_t, TerminalLabel> labels;
};

// ---- lookups -----------------------------------------------------------------------------

// The node id of each overlay index of `indices`.
std::vector<std::uint32_t> assign_terminal_node_ids(std::span<const std::uint32_t> indices,
                                                    std::span<const std::uint32_t> public_nodes,
                                                    std::uint32_t public_node_count);

// Node coordinates over both graphs, with the snapshot's views taken once.
class TerminalNodeCoordinates {
 public:
  static Result<TerminalNodeCoordinates> of(const TerminalAccessGraph& graph, const StreetSnapshot& snapshot);
  // (longitude, latitude) of a node id below P + N.
  std::pair<double, double> operator()(std::uint32_t node) const {
    if (node < graph_->public_node_count) return {lons_[node], lats_[node]};
    const std::uint32_t i = node - graph_->public_node_count;
    return {graph_->overlay_lons[i], graph_->overlay_lats[i]};
  }

 private:
  const TerminalAccessGraph* graph_ = nullptr;
  std::span<const double> lons_;
  std::span<const double> lats_;
};

// (longitude, latitude) of any node id below P + N; the errors of the nodeLons and nodeLats views.
Result<std::pair<double, double>> terminal_node_coordinate(const TerminalAccessGraph& graph,
                                                           const StreetSnapshot& snapshot, std::uint32_t node);

// (longitude, latitude) of an overlay id (P .. P + N - 1).
inline std::pair<double, double> terminal_overlay_coordinate(const TerminalAccessGraph& graph, std::uint32_t node) {
  const std::uint32_t i = node - graph.public_node_count;
  return {graph.overlay_lons[i], graph.overlay_lats[i]};
}

// True for a public node whose street component is a boundary component. An overlay id, and a
// node whose component id is -1 or beyond the component table, is no boundary node.
inline bool terminal_node_in_boundary(const TerminalAccessGraph& graph, std::span<const std::int32_t> component_by_node,
                                      std::uint32_t node) {
  if (node >= graph.public_node_count || node >= component_by_node.size()) return false;
  const std::int32_t component = component_by_node[node];
  return component >= 0 && static_cast<std::size_t>(component) < graph.boundary_flags.size() &&
         graph.boundary_flags[static_cast<std::size_t>(component)] == 1;
}

// The outgoing overlay edges of a node id (none for a public node without an overlay twin), in
// file order. The entries name overlay indices and file positions: a target's node id is
// graph.node_id(target), an edge's global id Q + edge.
inline std::span<const TerminalEdge> terminal_node_edges(const TerminalAccessGraph& graph, std::uint32_t node) {
  const std::uint32_t i = graph.overlay_index(node);
  return i == kNoTerminalNode ? std::span<const TerminalEdge>() : graph.out_of(i);
}

// ---- memory ------------------------------------------------------------------------------

inline std::uint64_t terminal_attachment_bytes(const TerminalAccessAttachment& attachment) {
  return list_bytes(attachment.reached) + list_bytes(attachment.seeds) + hash_table_bytes(attachment.labels);
}

std::uint64_t terminal_graph_heap_bytes(const TerminalAccessGraph& graph);

}  // namespace kesu::street
