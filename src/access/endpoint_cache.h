// The per-role caches of endpoint frontiers (street_search/endpoint_frontier.h): each role of
// a kernel keeps recent ones under a process-wide byte budget, evicting in insertion order.
// The budget comes from KESU_ENDPOINT_CACHE_MAX_BYTES, read once per process.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/fifo_queue.h"
#include "common/hash_seed.h"
#include "common/memory_estimate.h"
#include "street_search/endpoint_frontier.h"

namespace kesu::access {

inline constexpr std::uint64_t kDefaultEndpointCacheBytes = 67108864;  // 64 MiB
inline constexpr std::uint64_t kMaxEndpointCacheBytes = 268435456;     // 256 MiB
inline constexpr const char* kEndpointCacheBudgetVariable = "KESU_ENDPOINT_CACHE_MAX_BYTES";
inline constexpr std::uint32_t kEndpointCacheMaxEntries = 100000;  // per role

// The budget a setting gives: an optional single leading '+' and decimal digits, capped at
// 256 MiB; anything else (or no setting, null) gives the default.
std::uint64_t endpoint_cache_budget_from(const char* setting);

// The process-wide budget of each endpoint cache, computed once from the environment.
std::uint64_t endpoint_cache_max_bytes();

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
  std::unordered_map<EndpointCacheKey, std::shared_ptr<const street_search::EndpointFrontier>, EndpointCacheKeyHash>
      entries{0, EndpointCacheKeyHash{random_hash_seed()}};
  FifoQueue<EndpointCacheKey> insertion_order;
  std::uint64_t frontier_bytes = 0;
};

// What building or looking up a frontier returns: the shared frontier, the nanoseconds of
// snapping and attachment and of the search (both 0 on a hit), and whether it was a hit.
struct EndpointFrontierResult {
  std::shared_ptr<const street_search::EndpointFrontier> frontier;
  double snap_ns = 0;
  double search_ns = 0;
  bool cache_hit = false;
};

inline EndpointCacheKey endpoint_cache_key(double longitude, double latitude, double maximum_walk_m) {
  return {std::bit_cast<std::uint64_t>(longitude), std::bit_cast<std::uint64_t>(latitude),
          std::bit_cast<std::uint64_t>(maximum_walk_m)};
}

// The entries the map holds or can still take before it must grow (0 before it ever allocated).
std::uint64_t endpoint_cache_entry_capacity(const EndpointCache& cache);

// A cache's own tables by the cache's estimate: 33 bytes per map entry of capacity (a key, a
// frontier reference and a control byte) and 24 per key slot of the insertion queue.
inline std::uint64_t endpoint_cache_table_bytes(const EndpointCache& c) {
  return 33 * endpoint_cache_entry_capacity(c) + 24 * static_cast<std::uint64_t>(c.insertion_order.capacity());
}

// The estimate the budget bounds: the frontiers plus the tables.
inline std::uint64_t endpoint_cache_estimated_bytes(const EndpointCache& c) {
  return c.frontier_bytes + endpoint_cache_table_bytes(c);
}

// The cached frontier of `key`, or null.
std::shared_ptr<const street_search::EndpointFrontier> find_endpoint_frontier(const EndpointCache& cache,
                                                                              const EndpointCacheKey& key);

// Caches `frontier` under `key` (replacing an entry in place), then evicts the oldest entries
// while the cache holds more than 100,000 of them or its estimate exceeds `budget`. A frontier
// larger than the budget (or any, with a budget of 0) is not cached.
void insert_endpoint_frontier(EndpointCache& cache, std::uint64_t budget, const EndpointCacheKey& key,
                              std::shared_ptr<const street_search::EndpointFrontier> frontier);

// Drops every entry and keeps the storage.
void empty_endpoint_cache(EndpointCache& cache);

}  // namespace kesu::access
