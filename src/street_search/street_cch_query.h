// One-to-many queries on the street CCH, by elimination-tree sweeps: sources search upward
// along their elimination paths with one weight direction, targets are reached coming down
// their paths with the other. Labels, marks and sources live in paged arrays of the
// workspace, touched only where a query goes; a generation number tells this query's marks
// from older ones, so nothing is cleared per query. Target buckets (street_cch_buckets.h)
// answer a fixed target list with a bounded upward scan alone.
//
// Distances are units (street_cch_units.h). Callers guarantee that source and target nodes
// are below the structure's node count and that the weights have one entry per upward arc.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/call_error.h"
#include "kesu/cch/structure.h"
#include "street_search/street_cch.h"

namespace kesu::street_search {

struct StreetCchSource {
  std::uint32_t node = 0;
  std::uint32_t offset = 0;  // units; above 0x7fffffff counts as 0x7fffffff
};

// Which weights a query searches upward with: forward from the sources to the targets on
// the forward weights, reverse (from the targets to the sources) on the backward weights.
enum class StreetCchDirection : std::uint8_t { Forward, Reverse };

// Prepares the workspace for a query over `node_count` CCH nodes (rebuilt from scratch for
// another node count or once it keeps more than 64 MiB by query_workspace_bytes) and returns
// the query's generation.
std::uint32_t begin_street_cch_query(StreetCchQueryWorkspace& workspace, std::uint32_t node_count);

// The least (source offset + distance) to each target in units, in target order, 0x7fffffff
// when unreached. The list lives in the workspace until its next query.
std::span<const std::uint32_t> query_street_cch_elim_tree(StreetCchQueryWorkspace& workspace,
                                                          const cch::CchView& view,
                                                          std::span<const std::uint32_t> up_weights,
                                                          std::span<const std::uint32_t> down_weights,
                                                          std::span<const StreetCchSource> sources,
                                                          std::span<const std::uint32_t> targets);

// The targets a bucket scan reached, in the order first reached, with their best distance and
// the street node of the source it came from. Views into the workspace.
struct StreetCchScanResult {
  std::span<const std::uint32_t> targets;
  std::span<const std::uint32_t> distances;
  std::span<const std::uint32_t> sources;
};

// Searches upward from the sources on `up_weights` within `bound` units and reads the target
// buckets of every node it settles. Buckets must be built on the opposite weights for
// `target_count` targets. Among sources reaching a node at one distance the smaller street
// node id wins; among nodes offering a target at one distance the lowest CCH node wins.
StreetCchScanResult scan_street_cch_target_buckets(StreetCchQueryWorkspace& workspace, const cch::CchView& view,
                                                   std::span<const std::uint32_t> up_weights,
                                                   const StreetCchTargetBuckets& buckets,
                                                   std::span<const StreetCchSource> sources, std::uint32_t bound,
                                                   std::uint32_t target_count);

// The targets of a grouped query: group g owns targets group_offsets[g] .. group_offsets[g+1],
// each with its own offset in units (its distance from the group's point).
struct StreetCchTargetGroups {
  std::uint32_t group_count = 0;
  std::vector<double> coordinates;  // lon, lat per group
  std::vector<std::uint32_t> target_nodes;
  std::vector<std::uint32_t> target_offsets;
  std::vector<std::uint32_t> group_offsets;  // group_count + 1
  std::uint32_t groups_with_targets = 0;
};

// One distance in metres per group: the least source-to-target distance plus the target's
// offset, +infinity when it exceeds `limit_m`. With buckets (built for exactly these target
// nodes in this order, on the weights opposite to the direction's) the search is a bounded
// scan; without, an elimination-tree query.
std::vector<double> query_street_cch_targets(StreetCch& street_cch, std::span<const StreetCchSource> sources,
                                             const StreetCchTargetGroups& groups,
                                             const StreetCchTargetBuckets* buckets, StreetCchDirection direction,
                                             double limit_m);

}  // namespace kesu::street_search
