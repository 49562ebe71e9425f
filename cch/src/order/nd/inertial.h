// The inertial flow cut: terminals at both ends of four coordinate projections, four
// flows advanced lazily, and the cut strategies that turn the best cut into a separator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "bitset.h"
#include "flow.h"
#include "fragment.h"

namespace kesu::cch::nd {

// Node coordinates of the whole input, indexed by input id.
struct Coordinates {
  std::span<const float> latitude;
  std::span<const float> longitude;
};

// Projections in tie-break order: latitude, longitude, their sum, their difference.
constexpr std::uint32_t kProjectionCount = 4;

struct InertialWorkspace {
  std::array<FlowState, kProjectionCount> flows;
  FlowScratch scratch;
  std::vector<std::uint64_t> keyed;
};

using WorkspacePool = tbb::enumerable_thread_specific<InertialWorkspace>;

// k = max(1, floor(n * balance / 100)) with the product capped at 2^32 - 1.
std::uint32_t terminal_count(std::uint32_t node_count, std::uint32_t balance);

// Projection `projection` of every local node of `graph` into `keys`.
void projection_keys(const FragmentGraph& graph, Coordinates coordinates, std::uint32_t projection,
                     std::vector<float>& keys);

// Rearranges `sequence` so its first k entries hold the k smallest keys and its last k
// the k largest. Equal keys are taken by ascending node, NaN keys rank above every number.
void select_projection_extremes(std::span<std::uint32_t> sequence, std::uint32_t k, std::span<const float> keys);

// A key and a local node packed so that integer order is (key, node) order.
std::uint64_t keyed_node(float key, std::uint32_t node);
void select_projection_extremes(std::span<std::uint64_t> keyed, std::uint32_t k);

// The cut of a connected fragment of two or more nodes; the side holds at most n/2 nodes.
FlowCut inertial_flow_cut(const FragmentGraph& graph, std::uint32_t balance, Coordinates coordinates,
                          InertialWorkspace& workspace);
FlowCut inertial_flow_cut(const FragmentGraph& graph, std::uint32_t balance, Coordinates coordinates);

// The same cut for a given terminal count k per side; equal k give equal cuts.
FlowCut flow_cut_with_terminals(const FragmentGraph& graph, std::uint32_t k, Coordinates coordinates,
                                InertialWorkspace& workspace);

enum class CutStrategy { FixedBalance, BestBalance };

// The node separator of a connected fragment of two or more nodes.
BitSet cut_fragment_fixed_balance(const FragmentGraph& graph, Coordinates coordinates, WorkspacePool& pool);
BitSet cut_fragment_best_balance(const FragmentGraph& graph, Coordinates coordinates, WorkspacePool& pool);

// Index (0, 1, 2 for the balances 25, 33, 40) of the cut with the least flow per side
// node; equal ratios go to the larger balance.
std::uint32_t choose_best_balance(const std::array<FlowCut, 3>& cuts);

}  // namespace kesu::cch::nd
