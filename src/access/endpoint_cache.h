// Endpoint frontiers and their per-role caches. A frontier is the shared, immutable result of
// one endpoint street search; each role of a kernel keeps recent ones under a process-wide
// byte budget, evicting in insertion order. The budget comes from KESU_ENDPOINT_CACHE_MAX_BYTES,
// read once per process.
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
#include "street/snapping.h"
#include "street/terminal_graph.h"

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
  std::shared_ptr<const street::TerminalAccessAttachment> attachment;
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

// What building or looking up a frontier returns: the shared frontier, the nanoseconds of
// snapping and attachment and of the search (both 0 on a hit), and whether it was a hit.
struct EndpointFrontierResult {
  std::shared_ptr<const EndpointFrontier> frontier;
  double snap_ns = 0;
  double search_ns = 0;
  bool cache_hit = false;
};

inline EndpointCacheKey endpoint_cache_key(double longitude, double latitude, double maximum_walk_m) {
  return {std::bit_cast<std::uint64_t>(longitude), std::bit_cast<std::uint64_t>(latitude),
          std::bit_cast<std::uint64_t>(maximum_walk_m)};
}

// A frontier's heap by capacities, its terminal attachment included.
inline std::uint64_t endpoint_frontier_bytes(const EndpointFrontier& f) {
  return list_bytes(f.hit_members) + list_bytes(f.hit_distances_m) + list_bytes(f.hit_nodes) +
         list_bytes(f.hit_source_nodes) + list_bytes(f.seeds) + list_bytes(f.forest) +
         (f.attachment ? street::terminal_attachment_bytes(*f.attachment) : 0);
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
std::shared_ptr<const EndpointFrontier> find_endpoint_frontier(const EndpointCache& cache, const EndpointCacheKey& key);

// Caches `frontier` under `key` (replacing an entry in place), then evicts the oldest entries
// while the cache holds more than 100,000 of them or its estimate exceeds `budget`. A frontier
// larger than the budget (or any, with a budget of 0) is not cached.
void insert_endpoint_frontier(EndpointCache& cache, std::uint64_t budget, const EndpointCacheKey& key,
                              std::shared_ptr<const EndpointFrontier> frontier);

// Drops every entry and keeps the storage.
void empty_endpoint_cache(EndpointCache& cache);

}  // namespace kesu::access
