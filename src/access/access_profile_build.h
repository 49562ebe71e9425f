// Preparing a routing access profile for installation: the host's input record is checked
// (structure, key, reduction columns, in that order, each failure with its own message), its
// lookups are derived (station members, linked access, anchor snaps, member-to-anchor rows, the
// access grid, street targets), then its public components and its role target buckets. All
// that can fail happens here, before a kernel replaces anything (coordinate/access_profile.h
// installs), so a failed call leaves the previous profile, its target buckets, the endpoint
// caches and the retained frontiers exactly as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/call_error.h"
#include "street/street_snapshot.h"
#include "street_search/access_profile.h"
#include "street_search/street_cch.h"

namespace kesu::access {

inline constexpr const char* kProfileArraysInconsistent = "Ondu routing access profile arrays are inconsistent.";
inline constexpr const char* kProfileKeyRequired = "Ondu routing access profile key is required.";
inline constexpr const char* kReductionArraysInconsistent =
    "Ondu routing access-reduction profile arrays are inconsistent.";

// setAccessProfile's argument, fields in reading order; absent optional fields take their
// defaults in build_access_profile.
struct AccessProfileInput {
  std::string profile_key;
  std::vector<double> anchor_lons;
  std::vector<double> anchor_lats;
  std::vector<std::uint32_t> anchor_member_offsets;
  std::vector<std::uint32_t> anchor_member_indices;
  std::vector<double> member_lons;
  std::vector<double> member_lats;
  std::vector<std::uint32_t> member_origin_eligible;
  std::vector<std::uint32_t> member_destination_eligible;
  std::optional<std::vector<std::uint32_t>> member_origin_expansion_eligible;
  std::optional<std::vector<std::uint32_t>> member_destination_expansion_eligible;
  std::optional<std::vector<std::uint32_t>> member_stop_keys;
  std::optional<std::vector<std::uint32_t>> member_station_keys;
  std::optional<std::vector<double>> stop_lons;
  std::optional<std::vector<double>> stop_lats;
  std::optional<std::vector<std::uint32_t>> transfer_from_stop_keys;
  std::optional<std::vector<std::uint32_t>> transfer_to_stop_keys;
  std::optional<std::vector<std::uint32_t>> transfer_to_station_keys;
  std::optional<std::vector<std::uint32_t>> transfer_min_durations;
  std::optional<std::vector<std::uint32_t>> transfer_osm_certified;
  std::optional<std::vector<double>> transfer_path_distances_m;
  std::optional<double> walking_speed_kph;
  std::optional<double> access_padding_factor;
  std::optional<double> access_overhead_seconds;
  std::optional<bool> prepare_cch_buckets;
};

// The checked profile with every derived lookup, its component set still empty. Changes
// nothing; the input is consumed.
Result<std::shared_ptr<street_search::AccessProfile>> build_access_profile(const street::StreetSnapshot& snapshot,
                                                                           AccessProfileInput input);

// A profile's role target buckets on an attached street index, built aside so that a failure
// leaves the kernel's own buckets as they were.
struct RoleTargetBuckets {
  std::optional<street_search::StreetCchTargetBuckets> origin;
  std::optional<street_search::StreetCchTargetBuckets> destination;
  double build_ns = 0;
};

// A profile ready to install: its component set derived, and the target buckets that replace
// the attached index's (none without an index, or when the input asked for none).
struct PreparedAccessProfile {
  std::shared_ptr<const street_search::AccessProfile> profile;
  RoleTargetBuckets buckets;
};

// setAccessProfile's work before the install: the profile, its component set and (with a
// street index attached, unless the input says not to) its target buckets.
Result<PreparedAccessProfile> prepare_access_profile(const street::StreetSnapshot& snapshot,
                                                     const street_search::StreetCch* street_cch,
                                                     AccessProfileInput input);

}  // namespace kesu::access
