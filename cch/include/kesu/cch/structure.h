// The customizable contraction hierarchy of a directed graph: its metric-independent
// structure (ranks, chordal upward arcs, elimination tree, downward adjacency and the
// mapping of input arcs onto upward arcs) as a plain struct of flat vectors, and the
// borrowed CchView that queries and path unpacking run on. Inside a structure every node
// id is a rank, except in `rank`, `order` and the input-arc arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kesu::cch {

inline constexpr std::uint32_t kInvalidId = 0xFFFFFFFFu;
inline constexpr std::uint32_t kUnreachable = 0x7fffffffu;

// The CSR graph handed to the library; an input arc's id is its CSR position. Borrowed.
struct CchInputGraph {
  std::span<const std::uint32_t> first_out;  // node_count + 1 offsets
  std::span<const std::uint32_t> head;       // one per input arc
  std::span<const std::uint32_t> weight;     // not read by the structure build

  std::uint32_t node_count() const {
    return first_out.empty() ? 0 : static_cast<std::uint32_t>(first_out.size() - 1);
  }
};

struct Cch {
  std::vector<std::uint32_t> rank;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> elimination_tree_parent;
  std::vector<std::uint32_t> up_first_out;
  std::vector<std::uint32_t> up_head;
  std::vector<std::uint32_t> up_tail;
  std::vector<std::uint32_t> down_first_out;
  std::vector<std::uint32_t> down_head;
  std::vector<std::uint32_t> down_to_up;
  std::vector<std::uint32_t> input_arc_to_up;
  std::vector<std::uint32_t> forward_input_arc;
  std::vector<std::uint32_t> backward_input_arc;
  std::vector<std::uint32_t> extra_forward_first_out;
  std::vector<std::uint32_t> extra_forward_input_arcs;
  std::vector<std::uint32_t> extra_backward_first_out;
  std::vector<std::uint32_t> extra_backward_input_arcs;

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(rank.size()); }
  std::uint32_t cch_arc_count() const { return static_cast<std::uint32_t>(up_head.size()); }
  std::uint32_t input_arc_count() const { return static_cast<std::uint32_t>(input_arc_to_up.size()); }
};

// The seven query arrays of a structure, borrowed from a Cch or from a mapped file.
struct CchView {
  std::span<const std::uint32_t> rank;
  std::span<const std::uint32_t> elimination_tree_parent;
  std::span<const std::uint32_t> up_first_out;
  std::span<const std::uint32_t> up_head;
  std::span<const std::uint32_t> down_first_out;
  std::span<const std::uint32_t> down_head;
  std::span<const std::uint32_t> down_to_up;

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(rank.size()); }
  std::uint32_t cch_arc_count() const { return static_cast<std::uint32_t>(up_head.size()); }
};

// Valid while `cch` lives and is not changed.
CchView view_of(const Cch& cch);

// Heap bytes of the sixteen arrays, by capacity.
std::uint64_t memory_bytes(const Cch& cch);

// What a structure build may produce before it is refused: upward arcs (the structure's
// memory, and each metric's) and lower triangles, the pairs of upper neighbours of each rank
// (what customization visits per metric). Both are counted as the elimination fills the graph
// in, so that a graph whose order fills it towards a clique is refused long before memory or
// time runs out.
struct CchBuildLimits {
  std::uint64_t arcs = 0;
  std::uint64_t triangles = 0;
};

// Upward arcs per input arc, and beyond, that a build may produce; the same for lower
// triangles. Road graphs ordered by nested dissection stay near 2.5 arcs and 12 triangles per
// input arc, and even ordered by degree near 9 arcs and 950 triangles; a random graph of a
// few thousand nodes fills in to hundreds of arcs per input arc.
inline constexpr std::uint64_t kArcsPerInputArc = 32;
inline constexpr std::uint64_t kArcsBeyond = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kTrianglesPerInputArc = 4096;
inline constexpr std::uint64_t kTrianglesBeyond = std::uint64_t{1} << 26;

// The limits of a graph of `input_arcs` arcs.
CchBuildLimits build_limits_for(std::uint64_t input_arcs);

// Builds the structure of `graph` for the contraction order `order` (entry i is the node of
// rank i), within `limits` (by default those of the graph's arc count). Throws CchError on a
// violated precondition, a failed allocation, or a limit passed: "contraction hierarchy would
// exceed its limit of {limit} upward arcs" (or "... lower triangles").
Cch build_cch(const CchInputGraph& graph, std::span<const std::uint32_t> order);
Cch build_cch(const CchInputGraph& graph, std::span<const std::uint32_t> order, const CchBuildLimits& limits);

// The structure of `view` (copied) joined with the input-arc mapping of `graph`, ready for
// prepare_customization: how a structure read from a file is customized with the weights of a
// graph the caller holds, without trusting a mapping stored beside it. nullopt when the
// structure cannot carry the graph: another node count, or an arc between two distinct nodes
// that no upward arc joins. Throws CchError when the view or the graph is malformed.
std::optional<Cch> customizable_cch_of(const CchView& view, const CchInputGraph& graph);

// The tail of every arc of a CSR graph, in arc order: what the orderings that take arc lists
// need. `first_out` must start at 0 and never decrease.
std::vector<std::uint32_t> arc_tails(std::span<const std::uint32_t> first_out);

// Checks everything the queries and path unpacking index through, so that a view from an
// untrusted source can never make them read out of bounds or loop: array lengths, offsets
// that start at 0, never decrease and end at the arc count, heads below their limits,
// parents above their children, and `rank` a permutation. Throws CchError.
void check_view(const CchView& view);

}  // namespace kesu::cch
