// Unit-capacity maximum flows between terminal sets of a fragment, advanced one blocking
// phase at a time, and the extraction of a balanced minimum cut from a finished flow.
#pragma once

#include <cstdint>
#include <vector>

#include "bitset.h"
#include "fragment.h"

namespace kesu::cch::nd {

// One flow between a source set and a target set. An edge (arc and twin) carries at most
// one unit in one direction; an arc is usable exactly when its own flow bit is clear.
struct FlowState {
  BitSet is_source;
  std::vector<std::uint32_t> sources;  // ascending
  BitSet is_target;
  std::vector<std::uint32_t> targets;  // ascending
  std::vector<std::uint32_t> boundary_sources;  // sources with an arc to a non-source, ascending
  std::vector<std::uint8_t> initial_state;  // per node at the start of a phase: source, target or free
  BitSet flow;  // per arc: one unit from its tail to its head
  std::uint32_t value = 0;
  bool finished = false;
};

// Scratch of phases and cut extraction, reused across calls of one thread.
struct FlowScratch {
  std::vector<std::uint8_t> node_state;  // per node: free, queued, visited or target
  BitSet blocked;
  std::vector<std::uint32_t> queue;
  std::vector<std::uint32_t> current_arc;
  std::vector<std::uint32_t> path_nodes;
  std::vector<std::uint32_t> path_arcs;
  std::vector<std::uint32_t> stack;
  BitSet source_side;
  BitSet target_side;
  std::vector<std::uint32_t> source_candidates;
  std::vector<std::uint32_t> target_candidates;
};

// Checks the terminal sets `is_source` and `is_target` of `state` and resets it to a fresh
// flow of value 0 over them.
void validate_flow_terminals(const FragmentGraph& graph, FlowState& state);

// Runs one phase: layers the residual graph breadth-first from the sources and augments
// along depth-first paths of open arcs; marks the flow finished when no target is reachable.
void run_flow_phase(const FragmentGraph& graph, FlowState& state, FlowScratch& scratch);

// Grows a side over usable arcs from the nodes on `stack`; saturated arcs put their far
// ends on the candidate list. The target side walks arcs backwards.
void grow_source_side(const FragmentGraph& graph, const BitSet& flow, BitSet& side, std::uint32_t& count,
                      std::vector<std::uint32_t>& stack, std::vector<std::uint32_t>& candidates);
void grow_target_side(const FragmentGraph& graph, const BitSet& flow, BitSet& side, std::uint32_t& count,
                      std::vector<std::uint32_t>& stack, std::vector<std::uint32_t>& candidates);

// The balanced minimum cut of a finished flow.
FlowCut extract_flow_cut(const FragmentGraph& graph, const FlowState& state, FlowScratch& scratch);

}  // namespace kesu::cch::nd
