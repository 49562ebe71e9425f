/*
 * Parses the cache budget, estimates table capacity and maintains the per-role frontier caches.
 * Lookups use the key's exact bit patterns. An insert replaces an entry in place and then evicts
 * from the front of the insertion queue until both the entry count and the byte estimate fit.
 */
#include "access/endpoint_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/utf8.h"

namespace kesu::access {

using street_search::endpoint_frontier_bytes;
using street_search::EndpointFrontier;

std::uint64_t endpoint_cache_budget_from(const char* setting) {
  // A setting that is not valid UTF-8 gives the default before any parsing.
  if (setting == nullptr || !utf8_problem(setting).empty()) {
    return kDefaultEndpointCacheBytes;
  }
  // Only one '+' is skipped, so "++5" fails on the second '+', and "+" alone gives the default
  // below.
  const char* digits = *setting == '+' ? setting + 1 : setting;
  if (*digits == '\0') {
    return kDefaultEndpointCacheBytes;
  }
  std::uint64_t value = 0;
  // Any non-digit or a 64-bit overflow gives the default rather than the cap. For example,
  // "300000000" parses and is then capped to 268435456.
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || __builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(*c - '0'), &value)) {
      return kDefaultEndpointCacheBytes;
    }
  }
  return std::min(value, kMaxEndpointCacheBytes);
}

std::uint64_t endpoint_cache_max_bytes() {
  // Read once; later changes to the environment are ignored.
  static const std::uint64_t budget = endpoint_cache_budget_from(std::getenv(kEndpointCacheBudgetVariable));
  return budget;
}

std::uint64_t endpoint_cache_entry_capacity(const EndpointCache& cache) {
  const auto& map = cache.entries;
  // clear() keeps buckets, so an emptied map that once grew still reports its capacity.
  if (map.empty() && map.bucket_count() <= 1) return 0;  // the initial bucket holds no storage
  // Capacity is bucket_count times max_load_factor, floored; the max keeps it from falling below
  // size.
  const auto slots = static_cast<std::uint64_t>(std::floor(map.bucket_count() * map.max_load_factor()));
  return std::max<std::uint64_t>(slots, map.size());
}

std::shared_ptr<const EndpointFrontier> find_endpoint_frontier(const EndpointCache& cache, const EndpointCacheKey& key) {
  if (cache.entries.empty()) return nullptr;
  const auto found = cache.entries.find(key);
  return found == cache.entries.end() ? nullptr : found->second;
}

namespace {

void subtract_bytes(EndpointCache& cache, std::uint64_t bytes) {
  // Clamps at 0 instead of wrapping the unsigned count.
  cache.frontier_bytes = bytes > cache.frontier_bytes ? 0 : cache.frontier_bytes - bytes;
}

}  // namespace

void insert_endpoint_frontier(EndpointCache& cache, std::uint64_t budget, const EndpointCacheKey& key,
                              std::shared_ptr<const EndpointFrontier> frontier) {
  const std::uint64_t size = endpoint_frontier_bytes(*frontier);
  if (budget == 0 || size > budget) return;
  auto [at, inserted] = cache.entries.try_emplace(key, nullptr);
  if (!inserted) {
    // On a replace, the old frontier's bytes come off before the new size is added, and the key is
    // not queued again, so each key appears once in the queue and a replaced entry keeps its old,
    // earlier eviction position.
    subtract_bytes(cache, endpoint_frontier_bytes(*at->second));  // the key keeps its place in the queue
  } else {
    cache.insertion_order.push_back(key);
  }
  at->second = std::move(frontier);
  cache.frontier_bytes += size;

  while (cache.entries.size() > kEndpointCacheMaxEntries || endpoint_cache_estimated_bytes(cache) > budget) {
    // With the queue empty, the table bytes alone may still exceed the budget; the loop stops
    // instead of spinning.
    if (cache.insertion_order.empty()) break;
    const EndpointCacheKey oldest = cache.insertion_order.front();
    cache.insertion_order.pop_front();
    const auto found = cache.entries.find(oldest);
    if (found != cache.entries.end()) {
      subtract_bytes(cache, endpoint_frontier_bytes(*found->second));
      cache.entries.erase(found);
    }
    if (cache.entries.empty()) {
      // An emptied cache gives its storage back (the tables count in the estimate).
      decltype(cache.entries) fresh(0, cache.entries.hash_function());
      cache.entries.swap(fresh);
      cache.insertion_order.shrink_to_fit();
    }
  }
}

void empty_endpoint_cache(EndpointCache& cache) {
  // Buckets and queue capacity stay, so the table part of the estimate does not drop.
  cache.entries.clear();
  cache.insertion_order.clear();
  cache.frontier_bytes = 0;
}

}  // namespace kesu::access
