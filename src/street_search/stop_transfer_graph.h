// The stop transfer graph: walking pairs from every access member where a rider can alight to
// the members within walking reach where one can board, each found by one bounded local
// street search (forward) from the source member's street snaps, plus the members along its own
// street edge; the nearest few per source, ordered by (from, to).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/local_search.h"

namespace kesu::street_search {

// What one graph may cost. Each source walks up to maximumWalkM and looks at the access grid
// around it (its cells, their anchors, the members listed there and every anchor of those), so
// the cost grows with sources x members in reach: with a walk across the city, RNV's 2,057
// stops would relax 445 million street edges (half a minute) and keep 2.6 million pairs. Walks
// of 500 m relax 415,000 edges there and look at 171,000 grid entries, Porto Alegre's 590,000
// and 267,000; the pairs kept are fewer than the entries looked at.
inline constexpr std::uint64_t kTransferRelaxedEdgeLimit = std::uint64_t{1} << 25;
inline constexpr std::uint64_t kTransferLookLimit = std::uint64_t{1} << 22;
// The call its refusals name: "Stop transfer graph: more than 33554432 relaxed street edges.".
inline constexpr std::string_view kTransferCall = "Stop transfer graph";

struct StopTransferGraphInput {
  double maximum_walk_m = 0;
  std::uint32_t maximum_neighbors = 0;  // 0: no limit; above 4096 counts as 4096
};

struct StopTransferGraph {
  std::vector<std::uint32_t> from_member_indices;
  std::vector<std::uint32_t> to_member_indices;
  std::vector<double> distances_m;
  std::uint32_t source_searches = 0;
  std::uint32_t candidate_pairs = 0;
  std::uint32_t settled_nodes = 0;
  std::uint32_t relaxed_edges = 0;
  double build_ns = 0;
};

// The graph of `installed` (null: no profile installed), searched in `workspace` (a kernel's
// origin search workspace). Errors: a walk that is not positive and finite, no profile, and the
// searches' errors.
Result<StopTransferGraph> build_stop_transfer_graph(const street::StreetSnapshot& snapshot,
                                                    LocalSearchWorkspace& workspace, const AccessProfile* installed,
                                                    const StopTransferGraphInput& input);

}  // namespace kesu::street_search
