// Endpoint frontiers and their per-role caches. A frontier is the shared, immutable result of
// one endpoint street search; each role of a kernel keeps recent ones under a process-wide
// byte budget, evicting in insertion order. The budget comes from KESU_ENDPOINT_CACHE_MAX_BYTES,
// read once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/fifo_queue.h"
#include "common/hash_seed.h"
#include "common/memory_estimate.h"
#include "access/terminal_access.h"
#include "street/snapping.h"

namespace kesu::access {

inline constexpr std::uint64_t kDefaultEndpointCacheBytes = 67108864;  // 64 MiB
inline constexpr std::uint64_t kMaxEndpointCacheBytes = 268435456;     // 256 MiB
inline constexpr const char* kEndpointCacheBudgetVariable = "KESU_ENDPOINT_CACHE_MAX_BYTES";

// The budget a setting gives: an optional single leading '+' and decimal digits, capped at
// 256 MiB; anything else (or no setting, null) gives the default.
std::uint64_t endpoint_cache_budget_from(const char* setting);

// The process-wide budget of each endpoint cache, computed once from the environment.
std::uint64_t endpoint_cache_max_bytes();

// One node on the best walks of a local search's hits.
struct ForestEntry {
  std::uint32_t node = 0;
  std::uint32_t predecessor = 0;  // 0xFFFFFFFF for a seed
  std::uint32_t via = 0;
};

struct EndpointFrontier {
  std::vector<std::uint32_t> hit_members;
  std::vector<double> hit_distances_m;
  std::vector<std::uint32_t> hit_nodes;         // 0xFFFFFFFF: reached along the endpoint's own edge
  std::vector<std::uint32_t> hit_source_nodes;  // empty, or one per hit
  std::vector<street::SnapCandidate> seeds;
  std::vector<ForestEntry> forest;
  std::shared_ptr<const TerminalAccessAttachment> attachment;
  double longitude = 0;
  double latitude = 0;
  double maximum_walk_m = 0;
  std::uint32_t settled_nodes = 0;
  std::uint32_t relaxed_edges = 0;
  std::uint8_t role = 0;  // 0 origin, 1 destination
  bool cch_accelerated = false;
};

// The bit patterns of longitude, latitude and maximumWalkM (0.0 and -0.0 are two keys).
struct EndpointCacheKey {
  std::uint64_t longitude = 0;
  std::uint64_t latitude = 0;
  std::uint64_t maximum_walk_m = 0;
  bool operator==(const EndpointCacheKey&) const = default;
};

struct EndpointCacheKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const EndpointCacheKey& key) const {
    return mix_hash(mix_hash(mix_hash(seed, key.longitude), key.latitude), key.maximum_walk_m);
  }
};

struct EndpointCache {
  std::unordered_map<EndpointCacheKey, std::shared_ptr<const EndpointFrontier>, EndpointCacheKeyHash> entries{
      0, EndpointCacheKeyHash{random_hash_seed()}};
  FifoQueue<EndpointCacheKey> insertion_order;
  std::uint64_t frontier_bytes = 0;
};

// A frontier's heap by capacities, its terminal attachment included.
inline std::uint64_t endpoint_frontier_bytes(const EndpointFrontier& f) {
  return list_bytes(f.hit_members) + list_bytes(f.hit_distances_m) + list_bytes(f.hit_nodes) +
         list_bytes(f.hit_source_nodes) + list_bytes(f.seeds) + list_bytes(f.forest) +
         (f.attachment ? terminal_attachment_bytes(*f.attachment) : 0);
}

// A cache's own tables: the key queue and the map (the frontiers are counted apart).
inline std::uint64_t endpoint_cache_table_bytes(const EndpointCache& c) {
  return static_cast<std::uint64_t>(c.insertion_order.capacity()) * sizeof(EndpointCacheKey) +
         hash_table_bytes(c.entries);
}

}  // namespace kesu::access
