/*
 * Builds walking pairs by running one bounded local street search per member that is
 * destination-eligible and has a snapped anchor, aimed at the origin-role members the access grid
 * lists within the walk radius, then merging same-edge hits into that frontier. Each source keeps
 * at most the neighbour limit of its first hits, skipping itself, as (from, to, distance) pairs.
 * The pairs are sorted, duplicates by (from, to) dropped, and written into three parallel columns.
 * Grid entries looked at and relaxed edges are totalled across all sources, and either total over
 * its limit ends the call with an error.
 */
#include "street_search/stop_transfer_graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/work_budget.h"
#include "street_search/local_search.h"
#include "street_search/same_edge_paths.h"

namespace kesu::street_search {
namespace {

constexpr std::uint32_t kHardNeighborCap = 4096;
// The graph's relaxed-edge count, which stops at 2^32 - 1, is what the bound counts.
static_assert(kTransferRelaxedEdgeLimit < 0xFFFFFFFF);

// Adds in 64 bits and clamps at 2^32 - 1, so counters stick instead of wrapping; e.g. 4294967290 +
// 10 gives 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sum);
}

}  // namespace

Result<StopTransferGraph> build_stop_transfer_graph(const street::StreetSnapshot& snapshot,
                                                    LocalSearchWorkspace& workspace, const AccessProfile* installed,
                                                    const StopTransferGraphInput& input) {
  // The negated test also refuses NaN, since NaN > 0 is false, and isfinite refuses infinity.
  if (!(input.maximum_walk_m > 0 && std::isfinite(input.maximum_walk_m))) {
    return CallError::generic(kWalkNotPositive);
  }
  if (installed == nullptr) return CallError::generic(kProfileNotConfigured);
  const AccessProfile& profile = *installed;
  const auto start = std::chrono::steady_clock::now();
  // 0 lifts the limit to the largest 64-bit value; any other value is capped at 4096, e.g. 10000
  // becomes 4096.
  const std::uint64_t limit = input.maximum_neighbors == 0
                                  ? ~std::uint64_t{0}
                                  : std::min(std::max(input.maximum_neighbors, 1u), kHardNeighborCap);

  StopTransferGraph graph;
  std::vector<MemberPair> pairs;
  std::uint64_t looked_at = 0;
  const auto member_count = static_cast<std::uint32_t>(profile.member_lons.size());
  for (std::uint32_t s = 0; s < member_count; ++s) {
    if (profile.member_destination_eligible[s] == 0 || !member_has_snapped_anchor(profile, s)) continue;
    const double lon = profile.member_lons[s], lat = profile.member_lats[s];
    // looked_at accumulates across all sources, so the look limit bounds the whole build, not one
    // source.
    const std::vector<std::uint32_t> targets =
        query_access_grid_radius(profile, AccessRole::Origin, lon, lat, input.maximum_walk_m, &looked_at);
    // The search stamps every anchor of every target.
    for (const std::uint32_t t : targets) looked_at += member_anchors(profile, t).size();
    if (looked_at > kTransferLookLimit) return more_than_error(kTransferCall, kTransferLookLimit, "access grid entries looked at");
    if (targets.empty()) continue;
    const std::vector<street::SnapCandidate> seeds = member_seed_nodes(profile, s);
    auto searched =
        search_local_street(snapshot, workspace, profile, seeds, targets, lon, lat, input.maximum_walk_m, 0);
    if (!searched.ok()) return std::move(searched).error();
    EndpointFrontier& f = *searched;
    // Members along the source's own edge may be added or shortened here, which re-sorts the hit
    // columns.
    if (auto same_edge = same_edge_member_candidates(snapshot, profile, f); !same_edge.ok()) {
      return std::move(same_edge).error();
    }
    graph.source_searches = saturating_add(graph.source_searches, 1);
    graph.settled_nodes = saturating_add(graph.settled_nodes, f.settled_nodes);
    graph.relaxed_edges = saturating_add(graph.relaxed_edges, f.relaxed_edges);
    // The check runs after each search, so the total may pass the limit by one search's edges
    // before the refusal; the static_assert keeps the saturated counter above the limit.
    if (graph.relaxed_edges > kTransferRelaxedEdgeLimit) return more_than_error(kTransferCall, kTransferRelaxedEdgeLimit, "relaxed street edges");
    std::uint64_t kept = 0;
    // min guards against the two columns differing in length.
    const std::size_t hits = std::min(f.hit_members.size(), f.hit_distances_m.size());
    for (std::size_t i = 0; i < hits && kept < limit; ++i) {
      // A source reaching itself makes no pair and does not use up the limit.
      if (f.hit_members[i] == s) continue;
      pairs.push_back({s, f.hit_members[i], f.hit_distances_m[i]});
      graph.candidate_pairs = saturating_add(graph.candidate_pairs, 1);
      ++kept;
    }
  }

  sort_member_pairs(pairs);
  // unique keeps the first pair of each (from, to) run, so which distance survives depends on
  // sort_member_pairs' order.
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const MemberPair& a, const MemberPair& b) {
                            return a.from == b.from && a.to == b.to;
                          }),
              pairs.end());
  graph.from_member_indices.reserve(pairs.size());
  graph.to_member_indices.reserve(pairs.size());
  graph.distances_m.reserve(pairs.size());
  for (const MemberPair& p : pairs) {
    graph.from_member_indices.push_back(p.from);
    graph.to_member_indices.push_back(p.to);
    graph.distances_m.push_back(p.distance_m);
  }
  // The time runs from just after the input checks, in nanoseconds, stored as a double.
  graph.build_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return graph;
}

}  // namespace kesu::street_search
