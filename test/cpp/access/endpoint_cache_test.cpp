// The endpoint cache: replacing an entry in place, frontiers too large for the budget,
// eviction in insertion order past 100,000 entries or the byte budget, storage released when
// eviction empties the cache and kept when clearing does.
#include <gtest/gtest.h>

#include "access/endpoint_cache.h"

namespace kesu::access {

using street_search::EndpointFrontier;

namespace {

std::shared_ptr<const EndpointFrontier> frontier_of(std::size_t hits) {
  auto f = std::make_shared<EndpointFrontier>();
  f->hit_members.assign(hits, 1);
  f->hit_distances_m.assign(hits, 2.0);
  f->hit_nodes.assign(hits, 3);
  return f;
}

EndpointCacheKey key(double lon) { return endpoint_cache_key(lon, 49.5, 500); }

TEST(EndpointCache, ReplacesInPlaceAndEvictsTheOldest) {
  EndpointCache cache;
  EXPECT_EQ(endpoint_cache_estimated_bytes(cache), 0u) << "a new cache holds no storage";
  const std::uint64_t budget = 1 << 20;
  insert_endpoint_frontier(cache, budget, key(1), frontier_of(10));
  insert_endpoint_frontier(cache, budget, key(2), frontier_of(10));
  EXPECT_EQ(cache.frontier_bytes, 2 * 160u);
  // Replacing keeps the key's place and changes the bytes by the difference.
  const auto bigger = frontier_of(20);
  insert_endpoint_frontier(cache, budget, key(1), bigger);
  EXPECT_EQ(cache.frontier_bytes, 160u + 320u);
  EXPECT_EQ(find_endpoint_frontier(cache, key(1)), bigger);
  EXPECT_EQ(cache.insertion_order.size(), 2u);
  EXPECT_EQ(cache.insertion_order.front(), key(1));
  // 0.0 and -0.0 are two keys.
  EXPECT_NE(endpoint_cache_key(0.0, 0, 1), endpoint_cache_key(-0.0, 0, 1));

  // A budget that holds the two tables and about two frontiers: the oldest goes first.
  EndpointCache small;
  insert_endpoint_frontier(small, budget, key(1), frontier_of(10));
  const std::uint64_t tables = endpoint_cache_table_bytes(small);
  const std::uint64_t tight = tables + 2 * 160 + 50;
  EndpointCache c;
  for (int i = 1; i <= 3; ++i) insert_endpoint_frontier(c, tight, key(i), frontier_of(10));
  ASSERT_LE(endpoint_cache_estimated_bytes(c), tight);
  EXPECT_EQ(find_endpoint_frontier(c, key(1)), nullptr);
  EXPECT_NE(find_endpoint_frontier(c, key(2)), nullptr);
  EXPECT_NE(find_endpoint_frontier(c, key(3)), nullptr);
}

TEST(EndpointCache, LimitsAndStorage) {
  EndpointCache cache;
  const std::uint64_t budget = 256u << 20;
  for (int i = 0; i <= 100000; ++i) insert_endpoint_frontier(cache, budget, key(i), frontier_of(1));
  EXPECT_EQ(cache.entries.size(), 100000u);
  EXPECT_EQ(find_endpoint_frontier(cache, key(0)), nullptr);
  EXPECT_NE(find_endpoint_frontier(cache, key(1)), nullptr);
  EXPECT_EQ(cache.frontier_bytes, 100000u * 16);

  // Clearing keeps the storage; a frontier above the budget (or a budget of 0) is never stored.
  const std::uint64_t before = endpoint_cache_table_bytes(cache);
  empty_endpoint_cache(cache);
  EXPECT_EQ(cache.frontier_bytes, 0u);
  EXPECT_EQ(endpoint_cache_table_bytes(cache), before);
  insert_endpoint_frontier(cache, 15, key(1), frontier_of(1));
  insert_endpoint_frontier(cache, 0, key(2), frontier_of(0));
  EXPECT_TRUE(cache.entries.empty());

  // A frontier the tables leave no room for evicts itself, and the emptied cache lets its
  // storage go.
  EndpointCache tight;
  insert_endpoint_frontier(tight, 100, key(1), frontier_of(1));
  EXPECT_TRUE(tight.entries.empty());
  EXPECT_EQ(endpoint_cache_estimated_bytes(tight), 0u);
  EXPECT_EQ(tight.insertion_order.capacity(), 0u);
}

}  // namespace
}  // namespace kesu::access
