// The surface queue: its radix buckets, tie heap and fallback, and random push/pop sequences
// against a plain sorted reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "surface/surface_queue.h"

namespace kesu::surface {
namespace {

// Builds an entry with fields in the order label, key, walk, node, seed; the defaults leave walk,
// node and seed at zero, so most tests differ only by key and label.
SurfaceQueueEntry entry(double key, std::uint64_t label, double walk = 0, std::uint32_t node = 0, std::uint32_t seed = 0) {
  return {label, key, walk, node, seed};
}

TEST(SurfaceQueue, EmptyPopsNothingAndStaysUsable) {
  SurfaceQueue q;
  // Popping an empty queue yields an empty optional, both at the start and after the queue has
  // been drained.
  EXPECT_FALSE(q.pop());
  q.push(entry(2, 0));
  ASSERT_TRUE(q.pop());
  EXPECT_FALSE(q.pop());
  q.push(entry(3, 1));
  EXPECT_EQ(q.pop()->label, 1u);
}

// Label 5 loses on walk (2 against 1), label 4 on node (9 against 2), label 3 on seed (7 against
// 3), and labels 1 and 2 differ only by label.
TEST(SurfaceQueue, EqualKeysPopByWalkNodeSeedThenLabel) {
  SurfaceQueue q;
  q.push(entry(1, 5, 2, 0, 0));
  q.push(entry(1, 4, 1, 9, 0));
  q.push(entry(1, 3, 1, 2, 7));
  q.push(entry(1, 2, 1, 2, 3));
  q.push(entry(1, 1, 1, 2, 3));
  for (std::uint64_t label : {1, 2, 3, 4, 5}) EXPECT_EQ(q.pop()->label, label);
}

TEST(SurfaceQueue, KeysGoToTheBucketOfTheirHighestDifferingBit) {
  SurfaceQueue q;
  q.push(entry(1.0, 0));
  q.push(entry(4.0, 1));
  EXPECT_EQ(q.pop()->key, 1.0);
  q.push(entry(1.5, 2));  // 0x3FF8... against 0x3FF0...: bit 51
  EXPECT_EQ(q.bucket_size(51), 1u);
  q.push(entry(1.0, 3));  // equal to the last minimum: the tie heap
  EXPECT_EQ(q.tie_size(), 1u);
  EXPECT_EQ(q.pop()->label, 3u);
  // Label 1 was pushed before the first pop, and still comes out after the later 1.5 entry.
  EXPECT_EQ(q.pop()->label, 2u);
  EXPECT_EQ(q.pop()->label, 1u);
  // Every key pushed here is at least the last popped minimum, so the radix path is never left.
  EXPECT_FALSE(q.in_fallback());
}

TEST(SurfaceQueue, NegativeZeroSharesTheRadixKeyButOrdersFirst) {
  SurfaceQueue q;
  q.push(entry(0.0, 0));
  q.push(entry(-0.0, 1));
  EXPECT_FALSE(q.in_fallback());
  EXPECT_TRUE(std::signbit(q.pop()->key));
  EXPECT_FALSE(std::signbit(q.pop()->key));
}

TEST(SurfaceQueue, KeysBreakingMonotonyFallBackToOneHeap) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (const double bad : {0.5, -1.0, inf, -inf, nan}) {
    SurfaceQueue q;
    q.push(entry(1, 0));
    q.push(entry(3, 1));
    q.push(entry(2, 2));
    EXPECT_EQ(q.pop()->label, 0u);
    // After popping 1, the keys 0.5 and -1 fall below the popped minimum; the infinities and NaN
    // trigger the fallback as well.
    q.push(entry(bad, 3));
    EXPECT_TRUE(q.in_fallback()) << bad;
    q.push(entry(inf, 4));
    std::vector<double> keys;
    while (auto e = q.pop()) keys.push_back(e->key);
    ASSERT_EQ(keys.size(), 4u);
    // In fallback the entries are ordered by total_order_less, which places NaN after every other
    // key.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](double a, double b) { return street::total_order_less(a, b); }));
    if (std::isnan(bad)) {
      EXPECT_TRUE(std::isnan(keys.back()));
    }
  }
}

// Random interleavings of pushes and pops, monotone keys mostly (as the search makes them),
// against a reference that pops the least remaining entry.
TEST(SurfaceQueue, PopsInEntryOrderLikeASortedReference) {
  // A fixed seed keeps each run the same; one round in three uses keys that may fall below earlier
  // pops.
  std::mt19937_64 rng(20);
  for (int round = 0; round < 300; ++round) {
    SurfaceQueue q;
    std::vector<SurfaceQueueEntry> reference;
    double floor_key = 0;
    std::uint64_t label = 0;
    const bool monotone = round % 3 != 0;
    for (int step = 0; step < 400; ++step) {
      // Two steps in three push and one pops.
      if (rng() % 3 != 0) {
        // Monotone keys rise in steps of 0.125 up to 7.875 above the floor; the other keys range
        // from -5 to 44.75.
        double key = monotone ? floor_key + static_cast<double>(rng() % 64) / 8 : static_cast<double>(rng() % 200) / 4 - 5;
        if (rng() % 50 == 0) key = -0.0;
        // While the floor is 0, a key of -0.0 passes this check unchanged, because -0.0 < 0 is
        // false.
        if (monotone && key < floor_key) key = floor_key;
        // Walk, node and seed take only a few values, so equal keys often have to be ordered by
        // the tie-break fields.
        const SurfaceQueueEntry e{label++, key, static_cast<double>(rng() % 4), static_cast<std::uint32_t>(rng() % 5),
                                  static_cast<std::uint32_t>(rng() % 3)};
        q.push(e);
        reference.push_back(e);
      } else {
        auto got = q.pop();
        auto least = std::min_element(reference.begin(), reference.end(), surface_entry_less);
        if (least == reference.end()) {
          EXPECT_FALSE(got);
          continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->label, least->label);
        // Pops come out in order, so the largest popped key is also the last one popped.
        floor_key = std::max(floor_key, least->key);
        reference.erase(least);
      }
    }
    if (monotone) {
      EXPECT_FALSE(q.in_fallback());
    }
  }
}

TEST(SurfaceTieHeap, PopsTheLeastEntry) {
  std::vector<SurfaceQueueEntry> heap;
  EXPECT_FALSE(pop_surface_tie_heap(heap));
  push_surface_label(heap, entry(2, 0));
  // Both key-1 entries precede the key-2 entry, and label 2 comes first among them with walk 4
  // against 5.
  push_surface_label(heap, entry(1, 1, 5));
  push_surface_label(heap, entry(1, 2, 4));
  EXPECT_EQ(pop_surface_tie_heap(heap)->label, 2u);
  EXPECT_EQ(pop_surface_tie_heap(heap)->label, 1u);
  EXPECT_EQ(pop_surface_tie_heap(heap)->label, 0u);
}

}  // namespace
}  // namespace kesu::surface
