// One walking path between two seed lists, three ways: a goal-directed search (A*) over the
// raw street arrays inside the local search windows, optionally crossing pass-through chains
// in one arc; the street CCH's unpacked shortest paths, measured again on the raw edges; and
// the direct walk between two terminal access attachments. The paths of terminal attachments
// are joined to the street part through their predecessor chains.
//
// Seeds are (distance, node) pairs: the walk from the endpoint to that node. Every finder
// answers a StreetPathCandidate or none; "no path within the bound" is never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/call_error.h"
#include "street/edge_attachment.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street/terminal_graph.h"
#include "street_search/local_search.h"
#include "street_search/street_cch.h"
#include "street_search/street_path.h"

namespace kesu::street_search {

inline constexpr std::uint32_t kMaterializationBound = 100000;  // nodes of one rebuilt path
inline constexpr const char* kContractedPathTooLong = "Contracted street path exceeds the materialization bound.";

using OptionalPath = std::optional<StreetPathCandidate>;

// The A* search from `origin` to `destination` seeds within `maximum_distance_m`, or the
// same-edge walk between the two points when strictly shorter. `forward` labels the search,
// `target` holds the destination seeds; both are the kernel's path workspaces. The search's
// windows and distance estimate centre on `aim` when given (a walk known to end at a street
// node aims there), else on `ends`; the same-edge walk is always the one between `ends`, and
// is left out when `same_edge` is false.
Result<OptionalPath> route_contracted_street_path(const street::StreetSnapshot& snapshot,
                                                  LocalSearchWorkspace& forward, LocalSearchWorkspace& target,
                                                  std::span<const street::SnapCandidate> origin,
                                                  std::span<const street::SnapCandidate> destination,
                                                  double maximum_distance_m, const street::PathEnds& ends,
                                                  bool contract_chains, const street::PathEnds* aim = nullptr,
                                                  bool same_edge = true);

// Appends the raw nodes of the arc from `start` to `end` whose first node after `start` is
// `via`: the chain walked node by node, `end` included, nothing for start == end.
Result<void> expand_contracted_chain(std::uint32_t start, std::uint32_t end, std::uint32_t via,
                                     std::vector<std::uint32_t>& out, std::span<const std::uint32_t> edge_offsets,
                                     std::span<const std::uint32_t> edge_targets);

// The best path over the attached street CCH from any origin seed to any destination seed.
Result<OptionalPath> unpack_street_cch_path(const street::StreetSnapshot& snapshot, StreetCch& street_cch,
                                            std::span<const street::SnapCandidate> origin,
                                            std::span<const street::SnapCandidate> destination,
                                            double maximum_distance_m);

// The seed of `seeds` where `a`'s settled labels meet it at the least total: (total, node).
std::optional<std::pair<double, std::uint32_t>> best_meeting_node(const street::TerminalAccessAttachment& a,
                                                                  std::span<const street::SnapCandidate> seeds);

// The attachment's labelled nodes from the root of `node` down to `node`.
std::vector<std::uint32_t> trace_predecessor_chain(const street::TerminalAccessAttachment& attachment,
                                                   std::uint32_t node);

// The path with the attachment's chain in front of its first node, or (append) behind its last
// node in walking order away from it.
std::vector<std::uint32_t> extend_path_with_predecessors(const street::TerminalAccessAttachment& attachment,
                                                         std::vector<std::uint32_t> path, bool append);

// The walk straight between two attachments when it is strictly shorter than `current`, else
// `current` extended at both ends through the attachments' chains.
OptionalPath select_direct_walk_path(OptionalPath current, const street::TerminalAccessAttachment* origin,
                                     const street::TerminalAccessAttachment* destination, double maximum_distance_m);

}  // namespace kesu::street_search
