/*
 * Finds the members of an access profile that are reachable on foot from an endpoint's snap seeds
 * within a walk limit, using the street contraction hierarchy. `cch_frontier_role` picks, per
 * role, the weights, the query workspace, the frontier scratch and any target buckets held in a
 * `StreetCch`. `search_street_cch_frontier` then either scans the role's buckets with a single
 * upward search or, when there are none, opens a local window and runs one elimination-tree query
 * to the candidates' snap nodes. Both paths report the hits ordered by walk distance, then by
 * member id. The scratch and workspaces persist in the `StreetCch` and are reused by every query
 * of that role.
 */
#include "street_search/street_cch_frontier.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "street/geometry.h"
#include "street_search/street_cch_query.h"
#include "street_search/street_cch_units.h"

namespace kesu::street_search {
namespace {

// Marks an unset node in the scratch arrays and is also the generation value that triggers the
// stamp reset.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// One source per seed, in seed order. A seed outside the hierarchy (never one of the
// snapshot's nodes) cannot start a walk on it.
std::vector<StreetCchSource> seed_sources(std::span<const street::SnapCandidate> seeds, std::uint32_t node_count) {
  std::vector<StreetCchSource> sources;
  sources.reserve(seeds.size());
  for (const street::SnapCandidate& seed : seeds) {
    // The seed's snap distance becomes the source's starting offset in units, so the walk to the
    // snap node counts toward the limit.
    if (seed.node < node_count) sources.push_back({seed.node, street_distance_units(seed.distance)});
  }
  return sources;
}

EndpointFrontier empty_frontier(std::span<const street::SnapCandidate> seeds, const EndpointSearchRequest& r) {
  EndpointFrontier f;
  f.seeds.assign(seeds.begin(), seeds.end());
  f.longitude = r.longitude;
  f.latitude = r.latitude;
  f.maximum_walk_m = r.maximum_walk_m;
  f.role = static_cast<std::uint8_t>(r.role);
  // The frontier is marked as CCH-accelerated even when it returns with no hits.
  f.cch_accelerated = true;
  return f;
}

// A new query on the scratch: recreated for another member count, else the next generation
// (stamps zeroed when it wraps).
void begin_scratch_query(CchFrontierScratch& s, std::size_t member_count) {
  // A change in member count reallocates every array. Generation starts at 1 because zeroed stamps
  // must read as untouched.
  if (s.member_stamps.size() != member_count) {
    s.best_units.assign(member_count, kStreetUnreachedUnits);
    s.best_target_nodes.assign(member_count, kNone);
    s.best_source_nodes.assign(member_count, kNone);
    s.member_stamps.assign(member_count, 0);
    s.generation = 1;
  } else if (s.generation == kNone) {
    std::fill(s.member_stamps.begin(), s.member_stamps.end(), 0u);
    s.generation = 1;
  } else {
    ++s.generation;
  }
  s.touched_members.clear();
}

// One bucket scan reaches every member with a street target within the walk; each member keeps
// its least walk, the first one found on a tie.
Result<EndpointFrontier> search_buckets(const AccessProfile& profile, const CchFrontierRole& cch,
                                        std::span<const street::SnapCandidate> seeds, const EndpointSearchRequest& r) {
  EndpointFrontier f = empty_frontier(seeds, r);
  if (seeds.empty()) return f;
  const std::uint32_t bound = street_distance_units(r.maximum_walk_m);
  // Buckets hold only entries within their own bound. A walk limit beyond it could miss targets,
  // so the request is refused rather than answered partially.
  if (bound > cch.buckets->bound) return CallError::generic(kBucketsBelowWalk);
  const std::vector<StreetCchSource> sources = seed_sources(seeds, cch.view.node_count());
  const auto target_count = static_cast<std::uint32_t>(profile.street_target_nodes.size());
  const StreetCchScanResult scan =
      scan_street_cch_target_buckets(cch.query, cch.view, cch.up_weights, *cch.buckets, sources, bound, target_count);

  CchFrontierScratch& s = cch.scratch;
  // The scratch is sized by the profile's member count, taken from `member_lons`.
  begin_scratch_query(s, profile.member_lons.size());
  const std::vector<std::uint8_t>& eligible = role_eligibility(profile, r.role);
  // Only as many results are read as all three scan lists hold.
  const std::size_t reported = std::min({scan.targets.size(), scan.distances.size(), scan.sources.size()});
  for (std::size_t i = 0; i < reported; ++i) {
    const std::uint32_t ordinal = scan.targets[i];
    const std::uint32_t node = profile.street_target_nodes[ordinal];
    // `street_target_offsets` delimits, per target ordinal, that target's member entries.
    const auto begin = profile.street_target_entries.begin() + profile.street_target_offsets[ordinal];
    const auto end = profile.street_target_entries.begin() + profile.street_target_offsets[ordinal + 1];
    for (auto entry = begin; entry != end; ++entry) {
      const std::uint32_t m = entry->member;
      if (eligible[m] == 0) continue;
      // A member's walk is the seed-to-target distance plus the target's own distance to the
      // member, and it must still fit the bound.
      const std::uint32_t total = saturating_units_sum(scan.distances[i], street_distance_units(entry->distance_m));
      if (total > bound) continue;
      // A stamp equal to the generation means the member was already hit in this query. The strict
      // comparison keeps the first target found on a tie.
      if (s.member_stamps[m] == s.generation) {
        if (total >= s.best_units[m]) continue;
      } else {
        s.member_stamps[m] = s.generation;
        s.touched_members.push_back(m);
      }
      s.best_units[m] = total;
      s.best_target_nodes[m] = node;
      s.best_source_nodes[m] = scan.sources[i];
    }
  }

  // Hits are ordered by units, with ties broken by member id, so the output does not depend on
  // scan order.
  std::sort(s.touched_members.begin(), s.touched_members.end(), [&](std::uint32_t a, std::uint32_t b) {
    return s.best_units[a] != s.best_units[b] ? s.best_units[a] < s.best_units[b] : a < b;
  });
  const std::size_t hits = s.touched_members.size();
  f.hit_members.reserve(hits);
  f.hit_distances_m.reserve(hits);
  f.hit_nodes.reserve(hits);
  f.hit_source_nodes.reserve(hits);
  for (const std::uint32_t m : s.touched_members) {
    f.hit_members.push_back(m);
    // Units are converted back to meters only for the reported distances.
    f.hit_distances_m.push_back(street_distance_meters(s.best_units[m]));
    f.hit_nodes.push_back(s.best_target_nodes[m]);
    f.hit_source_nodes.push_back(s.best_source_nodes[m]);
  }
  return f;
}

// The candidates' snap nodes in components a seed reaches, answered by one elimination-tree
// query; each candidate keeps its least walk within the limit.
Result<EndpointFrontier> search_target_nodes(const street::StreetSnapshot& snapshot, LocalSearchWorkspace& w,
                                             const AccessProfile& profile, const CchFrontierRole& cch,
                                             std::span<const std::uint32_t> candidates,
                                             std::span<const street::SnapCandidate> seeds,
                                             const EndpointSearchRequest& r) {
  EndpointFrontier f = empty_frontier(seeds, r);
  if (seeds.empty() || candidates.empty()) return f;
  // The local window is opened around the endpoint with the walk limit, and it supplies the
  // workspace used by the stamping below.
  if (auto opened = open_local_search_window(w, snapshot, r.longitude, r.latitude, r.maximum_walk_m); !opened.ok()) {
    return std::move(opened).error();
  }
  // The stamped target nodes are the only destinations queried. Only members stamped with the
  // workspace's current generation are counted below.
  auto stamped = stamp_member_snap_targets(snapshot, w, profile, candidates, seeds);
  if (!stamped.ok()) return std::move(stamped).error();
  const std::vector<std::uint32_t>& targets = stamped->target_nodes;
  if (targets.empty()) return f;

  const std::vector<StreetCchSource> sources = seed_sources(seeds, cch.view.node_count());
  // The query returns one unit value per entry of `targets`, in the same order.
  const std::span<const std::uint32_t> units =
      query_street_cch_elim_tree(cch.query, cch.view, cch.up_weights, cch.down_weights, sources, targets);
  // Best walks are kept per candidate slot, and infinity marks a candidate not reached.
  std::vector<double> best(candidates.size(), std::numeric_limits<double>::infinity());
  std::vector<std::uint32_t> best_node(candidates.size(), kNone);
  const std::size_t answered = std::min(units.size(), targets.size());
  for (std::size_t i = 0; i < answered; ++i) {
    if (units[i] == kStreetUnreachedUnits) continue;
    const std::uint32_t node = targets[i];
    for (const StreetTargetEntry& entry : street_target_entries(profile, node)) {
      if (w.member_stamps[entry.member] != w.member_generation) continue;
      // The sum is compared in meters against the walk limit, after any capping.
      const std::uint32_t total = capped_units_sum(units[i], street_distance_units(entry.distance_m));
      const double meters = street_distance_meters(total);
      if (meters > r.maximum_walk_m) continue;
      const std::uint32_t slot = w.member_slots[entry.member];
      // The strict comparison keeps the first node found on a tie.
      if (meters < best[slot]) {
        best[slot] = meters;
        best_node[slot] = node;
      }
    }
  }

  std::vector<std::uint32_t> order;
  for (std::uint32_t j = 0; j < candidates.size(); ++j) {
    if (best[j] != std::numeric_limits<double>::infinity()) order.push_back(j);
  }
  // The sort is by the total-order key of the distance, then by member id. Being stable, it is
  // deterministic for equal keys.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::int64_t ka = street::total_order_key(best[a]), kb = street::total_order_key(best[b]);
    return ka != kb ? ka < kb : candidates[a] < candidates[b];
  });
  f.hit_members.reserve(order.size());
  f.hit_distances_m.reserve(order.size());
  f.hit_nodes.reserve(order.size());
  for (const std::uint32_t j : order) {
    f.hit_members.push_back(candidates[j]);
    f.hit_distances_m.push_back(best[j]);
    f.hit_nodes.push_back(best_node[j]);
  }
  return f;
}

}  // namespace

// Origin searches go up on forward weights and come down on backward weights, using the forward
// workspace and the origin scratch. The destination role mirrors this. The buckets pointer is null
// when that role has none.
CchFrontierRole cch_frontier_role(StreetCch& street_cch, AccessRole role) {
  const cch::CchMetricView metric = street_cch.metric->view();
  if (role == AccessRole::Origin) {
    return {street_cch.structure->view(), metric.forward, metric.backward, street_cch.forward,
            street_cch.origin_scratch, street_cch.origin_buckets ? &*street_cch.origin_buckets : nullptr};
  }
  return {street_cch.structure->view(), metric.backward, metric.forward, street_cch.reverse,
          street_cch.destination_scratch,
          street_cch.destination_buckets ? &*street_cch.destination_buckets : nullptr};
}

Result<EndpointFrontier> search_street_cch_frontier(const street::StreetSnapshot& snapshot,
                                                    LocalSearchWorkspace& workspace, const AccessProfile& profile,
                                                    const CchFrontierRole& cch,
                                                    std::span<const std::uint32_t> candidates,
                                                    std::span<const street::SnapCandidate> seeds,
                                                    const EndpointSearchRequest& r) {
  // A role with buckets never uses the local window or the candidate list.
  return cch.buckets != nullptr ? search_buckets(profile, cch, seeds, r)
                                : search_target_nodes(snapshot, workspace, profile, cch, candidates, seeds, r);
}

}  // namespace kesu::street_search
