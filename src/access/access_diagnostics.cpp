/*
 * Reports, without routing, the state of an installed access profile and why one coordinate might
 * lack walking access. profile_diagnostics counts the profile's columns, its CCH target buckets
 * and both endpoint caches into one record. public_access_components maps the profile's street
 * target nodes to their street components. diagnose_endpoint_street_access tests bounds, then an
 * unrestricted snap, then a snap restricted to the public components, in that order, and uses
 * all_outside_public_components to tell a disconnected attachment from one beyond the walk budget.
 * Nothing passed in is modified.
 */
#include "access/access_diagnostics.h"

#include <algorithm>
#include <unordered_set>

namespace kesu::access {

using street_search::access_profile_bytes;
using street_search::AccessProfile;
using street_search::kNoKey;
using street_search::member_anchors;
using street_search::member_has_snapped_anchor;

namespace {

// Keeps the low 32 bits of a 64-bit count for the record's 32-bit fields.
std::uint32_t low_bits(std::uint64_t count) { return static_cast<std::uint32_t>(count); }

}  // namespace

AccessProfileDiagnostics profile_diagnostics(const AccessProfile* p, const street_search::StreetCch* cch,
                                             const EndpointCache& origin_cache, const EndpointCache& destination_cache,
                                             std::uint64_t cache_budget) {
  // The cache fields are filled first, so they are reported even when no profile is installed and
  // configured stays false.
  AccessProfileDiagnostics d;
  d.endpoint_cache_entries = low_bits(origin_cache.entries.size() + destination_cache.entries.size());
  d.endpoint_cache_estimated_bytes = static_cast<double>(endpoint_cache_estimated_bytes(origin_cache) +
                                                         endpoint_cache_estimated_bytes(destination_cache));
  d.endpoint_cache_maximum_bytes_per_role = static_cast<double>(cache_budget);
  if (p == nullptr) return d;

  const auto members = static_cast<std::uint32_t>(p->member_lons.size());
  std::uint64_t snapped = 0, snaps = 0, references = 0;
  for (std::uint32_t m = 0; m < members; ++m) {
    if (member_has_snapped_anchor(*p, m)) ++snapped;
    // An anchor shared by several members is counted once per member here, while the loop below
    // counts each anchor's snaps once; one anchor with 3 snaps serving 2 members gives references
    // 6 and snaps 3.
    for (const std::uint32_t a : member_anchors(*p, m)) references += p->anchor_snaps[a].size();
  }
  for (const auto& list : p->anchor_snaps) snaps += list.size();
  // Distinct station keys, with kNoKey excluded, give the number of station groups.
  std::unordered_set<std::uint32_t> stations;
  for (const std::uint32_t s : p->member_station_keys) {
    if (s != kNoKey) stations.insert(s);
  }

  d.configured = true;
  d.anchor_count = low_bits(p->anchor_lons.size());
  d.member_count = members;
  d.snapped_member_count = low_bits(snapped);
  d.snap_count = low_bits(snaps);
  d.snap_reference_count = low_bits(references);
  // Average member references per stored snap: 6 references over 3 snaps gives 2.0. With no snaps
  // it reports 1.0 instead of dividing by zero.
  d.snap_storage_deduplication_ratio = snaps == 0 ? 1.0 : static_cast<double>(references) / static_cast<double>(snaps);
  d.grid_cell_count = low_bits(p->access_grid_keys.size());
  d.station_group_count = low_bits(stations.size());
  d.linked_access_edge_count = low_bits(p->linked_access_edges.size());
  d.cch_target_node_count = low_bits(p->street_target_nodes.size());
  if (cch != nullptr) {
    std::uint64_t entries = 0, bytes = 0;
    // Either role's buckets may be absent and then add nothing, but the build time is still taken
    // from cch.
    for (const auto* buckets : {&cch->origin_buckets, &cch->destination_buckets}) {
      if (!*buckets) continue;
      entries += (*buckets)->entries().size();
      bytes += street_search::bucket_length_bytes(**buckets);
    }
    d.cch_bucket_entries = static_cast<double>(entries);
    d.cch_bucket_bytes = static_cast<double>(bytes);
    d.cch_bucket_build_ns = cch->bucket_build_ns;
  }
  d.estimated_bytes = static_cast<double>(access_profile_bytes(*p));
  d.profile_key = p->profile_key;
  return d;
}

Result<std::vector<std::uint32_t>> public_access_components(const street::StreetSnapshot& snapshot,
                                                            const AccessProfile* profile) {
  // Without a profile there are no street targets to define the boundary, so this is an error
  // rather than an empty list.
  if (profile == nullptr) {
    return CallError::generic("Access profile is required to identify the public transit boundary.");
  }
  auto components = street::component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  std::vector<std::uint32_t> ids;
  for (const std::uint32_t node : profile->street_target_nodes) {
    // Target nodes beyond the component view are skipped, and component ids are converted to
    // unsigned.
    if (node < components->size()) ids.push_back(static_cast<std::uint32_t>((*components)[node]));
  }
  // Sorting, then unique, leaves each component once: targets in components 3, 1, 3 give {1, 3}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool all_outside_public_components(std::span<const street::SnapCandidate> candidates, const AccessProfile& profile,
                                   std::span<const std::int32_t> component_by_node) {
  const street::ComponentSet& set = profile.public_components;
  return std::none_of(candidates.begin(), candidates.end(), [&](const street::SnapCandidate& c) {
    // A node beyond the view, or an empty public set, counts as outside, so an empty candidate
    // list or an empty set yields true.
    return c.node < component_by_node.size() && !set.empty() && set.contains(component_by_node[c.node]);
  });
}

Result<std::string> diagnose_endpoint_street_access(const street::StreetSnapshot& snapshot,
                                                    const AccessProfile* profile, double longitude, double latitude,
                                                    std::span<const double> bounds) {
  // Each bound is tested only if it is present: with two values, only west and south apply.
  const std::size_t n = bounds.size();
  if ((n >= 1 && longitude < bounds[0]) || (n >= 2 && latitude < bounds[1]) || (n >= 3 && longitude > bounds[2]) ||
      (n >= 4 && latitude > bounds[3])) {
    return std::string("outside_coverage");
  }
  const auto flags = street::reciprocal_edge_flags(snapshot);
  street::SnapScratch scratch;
  // A snap with no component filter first tells whether the point touches any street at all.
  auto plain = street::snap_coordinate(snapshot, flags, scratch, nullptr, longitude, latitude);
  if (!plain.ok()) return std::move(plain).error();
  if (plain->candidates.empty()) return std::string("no_street_attachment");
  // With a street attachment but no profile there is no public boundary to test, so the fallback
  // reason is returned.
  if (profile == nullptr) return std::string("none_within_walk_budget");
  // The component view is fetched before the restricted snap, so its error takes precedence over
  // that snap's.
  auto components = street::component_by_node_view(snapshot);
  if (!components.ok()) return std::move(components).error();
  // The unrestricted candidates are taken out before the second snap reuses the same scratch.
  const std::vector<street::SnapCandidate> candidates = std::move(plain->candidates);
  auto restricted = street::snap_coordinate(snapshot, flags, scratch, &profile->public_components, longitude, latitude);
  if (!restricted.ok()) return std::move(restricted).error();
  // A candidate inside the public components means access exists, so only the walk budget remains
  // as a reason.
  if (!restricted->candidates.empty()) return std::string("none_within_walk_budget");
  // Disconnected only when every unrestricted candidate lies outside the public components, as for
  // a point whose nearest nodes all sit in a component holding no street target.
  return std::string(all_outside_public_components(candidates, *profile, *components)
                         ? "disconnected_street_attachment"
                         : "none_within_walk_budget");
}

}  // namespace kesu::access
