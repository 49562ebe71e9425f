// What a host can ask about endpoint access without routing: the installed profile with its
// street CCH buckets and the two endpoint caches, the street components the profile reaches
// (its public transit boundary), and for one coordinate the first reason, in a fixed order of
// tests, why it may have no walking access. Each reads the kernel parts it is given and
// changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/endpoint_cache.h"
#include "common/call_error.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/street_cch.h"

namespace kesu::access {

struct AccessProfileDiagnostics {
  bool configured = false;
  std::uint32_t anchor_count = 0;
  std::uint32_t member_count = 0;
  std::uint32_t snapped_member_count = 0;
  std::uint32_t snap_count = 0;
  std::uint32_t snap_reference_count = 0;
  double snap_storage_deduplication_ratio = 1.0;
  std::uint32_t grid_cell_count = 0;
  std::uint32_t station_group_count = 0;
  std::uint32_t linked_access_edge_count = 0;
  std::uint32_t cch_target_node_count = 0;
  double cch_bucket_entries = 0;
  double cch_bucket_bytes = 0;
  double cch_bucket_build_ns = 0;
  double estimated_bytes = 0;
  std::uint32_t endpoint_cache_entries = 0;
  double endpoint_cache_estimated_bytes = 0;
  std::uint32_t endpoint_cache_maximum_entries_per_role = kEndpointCacheMaxEntries;
  double endpoint_cache_maximum_bytes_per_role = 0;
  std::optional<std::string> profile_key;  // only with a profile installed
};

// The installed profile (null: none), the target buckets of the attached street CCH (null:
// none) and the role caches with their budget, as they stand. Cannot fail.
AccessProfileDiagnostics profile_diagnostics(const street_search::AccessProfile* profile,
                                             const street_search::StreetCch* street_cch,
                                             const EndpointCache& origin_cache, const EndpointCache& destination_cache,
                                             std::uint64_t cache_budget);

// The components of the profile's street target nodes as unsigned values, ascending, distinct.
// Errors: no profile installed (null), and the componentByNode view's errors.
Result<std::vector<std::uint32_t>> public_access_components(const street::StreetSnapshot& snapshot,
                                                            const street_search::AccessProfile* profile);

// True when no candidate's node lies in one of the profile's public components.
bool all_outside_public_components(std::span<const street::SnapCandidate> candidates,
                                   const street_search::AccessProfile& profile,
                                   std::span<const std::int32_t> component_by_node);

// "outside_coverage", "no_street_attachment", "disconnected_street_attachment" or
// "none_within_walk_budget". `bounds` are west, south, east, north; a short list tests the
// bounds it has; `profile` is the installed one (null: none). Errors: the snaps' and the
// componentByNode view's.
Result<std::string> diagnose_endpoint_street_access(const street::StreetSnapshot& snapshot,
                                                    const street_search::AccessProfile* profile, double longitude,
                                                    double latitude, std::span<const double> bounds);

}  // namespace kesu::access
