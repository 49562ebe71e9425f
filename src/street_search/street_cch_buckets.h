// Target buckets of the street CCH: for a fixed list of target street nodes, the distance
// from every CCH node down to each target it reaches within a bound, kept per node. A scan
// from a source then needs only the source's upward search. Nodes with a bucket are found
// through a rank bitmap (three words per 64 nodes: the count of set bits before the block and
// the block's two mask halves) followed by the bucket offsets; each bucket is sorted by
// (distance, target ordinal), so a bounded scan stops at its first entry beyond the bound.
#pragma once

#include <cstdint>
#include <span>

#include "common/call_error.h"
#include "kesu/cch/structure.h"
#include "street_search/access_profile.h"
#include "street_search/street_cch.h"

namespace kesu::street_search {

// The bound of a profile's buckets: 5000 m.
inline constexpr std::uint32_t kProfileBucketBoundUnits = 50000000;

// "Street CCH target bucket index exceeds u32."
CallError target_bucket_index_error();

// Buckets for `targets` (ordinal = position in the list; a node listed twice gets two) on
// `weights`, the direction the targets search upward with, that is the weights of coming down
// to them. Fails only when the entries outgrow 32-bit offsets.
Result<StreetCchTargetBuckets> build_street_cch_target_buckets(const cch::CchView& view,
                                                               std::span<const std::uint32_t> weights,
                                                               std::span<const std::uint32_t> targets,
                                                               std::uint32_t bound);

// The bucket of a CCH node; empty when it has none (or the words do not describe one).
std::span<const BucketEntry> street_cch_bucket(const StreetCchTargetBuckets& buckets, std::uint32_t cch_node);

// Rebuilds the origin buckets (on the backward weights) and the destination buckets (on the
// forward weights) of the profile's street target nodes side by side, then stores the origin
// buckets, then the destination buckets, each only when its build succeeded, and records the
// build's duration. The origin error is reported first.
Result<void> build_profile_target_buckets(const AccessProfile& profile, StreetCch& street_cch);

}  // namespace kesu::street_search
