// The cache of snap results of street-surface seeds, by coordinate: a first-in-first-out key
// queue, a map from the coordinates' bit patterns to the snap, and the bytes of the cached
// candidate lists. At most 16,384 entries, the oldest leaving first; only snaps of at most 8
// candidates are kept. It lives as long as its kernel and only street surfaces fill it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/call_error.h"
#include "common/fifo_queue.h"
#include "common/hash_seed.h"
#include "common/memory_estimate.h"
#include "street/snapping.h"

namespace kesu::surface {

inline constexpr std::size_t kSurfaceSnapCacheEntries = 16384;
inline constexpr std::size_t kSurfaceSnapCacheCandidates = 8;
inline constexpr std::uint64_t kSurfaceSnapCandidateBytes = 16;

struct SurfaceSnapKey {
  double longitude = 0;
  double latitude = 0;
};

struct SurfaceSnapKeyBits {
  std::uint64_t longitude = 0;
  std::uint64_t latitude = 0;
  bool operator==(const SurfaceSnapKeyBits&) const = default;
};

struct SurfaceSnapKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const SurfaceSnapKeyBits& key) const {
    return mix_hash(mix_hash(seed, key.longitude), key.latitude);
  }
};

struct SurfaceSnapCache {
  FifoQueue<SurfaceSnapKey> keys;
  std::unordered_map<SurfaceSnapKeyBits, street::SnapResult, SurfaceSnapKeyHash> entries{
      0, SurfaceSnapKeyHash{random_hash_seed()}};
  std::uint64_t candidate_bytes = 0;
};

// The cache's heap: its key queue, its map and the bytes of the cached candidate lists.
inline std::uint64_t surface_snap_cache_bytes(const SurfaceSnapCache& c) {
  return static_cast<std::uint64_t>(c.keys.capacity()) * sizeof(SurfaceSnapKey) + hash_table_bytes(c.entries) +
         c.candidate_bytes;
}

// The snap of a seed at (lon, lat): the cached copy, or a fresh unfiltered snap with `scratch`,
// cached when it succeeds with at most 8 candidates; a fresh snap charges `budget` when one is
// given. Errors are the snap's and are not cached.
Result<street::SnapResult> snap_surface_seed(SurfaceSnapCache& cache, const street::StreetSnapshot& snapshot,
                                             street::SnapScratch& scratch, double lon, double lat,
                                             street::SnapBudget* budget = nullptr);

}  // namespace kesu::surface
