// The cache of snap results of street-surface member seeds, by coordinate: a first-in-first-
// out key queue, a map from the coordinates' bit patterns to the snap, and the bytes of the
// cached candidate lists. At most 16,384 entries; only snaps of at most 8 candidates are kept.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/fifo_queue.h"
#include "common/hash_seed.h"
#include "common/memory_estimate.h"
#include "street/snapping.h"

namespace kesu::surface {

inline constexpr std::size_t kSurfaceSnapCacheEntries = 16384;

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

}  // namespace kesu::surface
