// The working graph of nested dissection: one symmetric piece of the input with local
// node and arc numbers, and the steps that split it (components, separator removal).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bitset.h"

namespace kesu::cch::nd {

// Raises the library's ordering error with a fixed text.
[[noreturn]] void contract_failure(const char* text);

// One piece of the graph. Every arc has a twin running the other way; arcs are sorted by
// (tail, head), parallel arcs kept in creation order; no self-loops.
struct FragmentGraph {
  std::vector<std::uint32_t> input_ids;  // node id of the input graph per local node
  std::vector<std::uint32_t> first_out;  // node_count + 1 offsets
  std::vector<std::uint32_t> tail;
  std::vector<std::uint32_t> head;
  std::vector<std::uint32_t> twin;

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(input_ids.size()); }
  std::uint32_t arc_count() const { return static_cast<std::uint32_t>(head.size()); }
};

// A side of a cut over a fragment's local nodes, its node count and the flow value (the
// number of edges between the side and the rest).
struct FlowCut {
  BitSet side;
  std::uint32_t side_count = 0;
  std::uint32_t flow = 0;
};

// The symmetric fragment of a whole input graph; local node i is input node i.
FragmentGraph build_fragment_graph(std::uint32_t node_count, std::span<const std::uint32_t> tail,
                                   std::span<const std::uint32_t> head);

// The connected components of a fragment, each renumbered in depth-first pop order.
struct ComponentSplit {
  std::vector<FragmentGraph> pieces;  // components of two or more nodes, in component order
  std::vector<std::uint32_t> singles;  // input ids of one-node components, in component order
};
ComponentSplit split_components(FragmentGraph&& graph);

// Drops every arc that touches a separator node, keeping the others in order.
FragmentGraph remove_separator_arcs(FragmentGraph&& graph, const BitSet& separator);

// The nodes of the larger part that have an arc from the smaller part.
BitSet separator_from_cut(const FragmentGraph& graph, const BitSet& side);

// Turns a side holding at least half of the nodes into its complement.
void apply_complement_rule(FlowCut& cut, std::uint32_t node_count);

}  // namespace kesu::cch::nd
