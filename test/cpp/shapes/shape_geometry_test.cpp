/*
 * Tests shape geometry built from flat longitude/latitude pairs: its pre-order box tree,
 * cumulative lengths, runs of repeated points, memory estimate, nearest-point search and that
 * search's cache, and polyline clipping. A geometry is built once and then queried. Nearest-point
 * answers are checked against a scan of every point from shape_reference.h. Those queries fill a
 * per-geometry cache, and its size and byte estimate are checked as coordinates are added and
 * evicted. A search given a budget of nodes and points either finishes and is cached, or stops and
 * leaves the cache untouched.
 */
#include "output/shape_geometry.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "shape_reference.h"

namespace kesu::output {
namespace {

using testing::brute_force_nearest;
using testing::random_case;

// Building failure is recorded as a test failure, so callers pass only coordinates meant to be
// valid.
ShapeGeometry geometry_of(const std::vector<double>& flat) {
  auto built = new_shape_geometry(flat);
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}

// Points run east along latitude 45 from longitude 7: n = 3 with the default step gives {7, 45,
// 7.001, 45, 7.002, 45}.
std::vector<double> line_of(std::size_t n, double step = 0.001) {
  std::vector<double> flat;
  for (std::size_t i = 0; i < n; ++i) flat.insert(flat.end(), {7 + step * double(i), 45});
  return flat;
}

TEST(ShapeGeometry, TreeIsPreOrderWithLeavesOfAtMostSixteenPoints) {
  EXPECT_TRUE(geometry_of({}).tree().empty());
  // Sixteen points fit one leaf; seventeen split into a root and two leaves of 8 and 9, the left
  // child at index 1 and the right at 2.
  EXPECT_EQ(geometry_of(line_of(16)).tree().size(), 1u);
  const ShapeGeometry g17 = geometry_of(line_of(17));
  ASSERT_EQ(g17.tree().size(), 3u);
  EXPECT_EQ(g17.tree()[0].right, 2u);
  EXPECT_EQ(g17.tree()[1].end - g17.tree()[1].start, 8u);
  EXPECT_EQ(g17.tree()[2].end - g17.tree()[2].start, 9u);

  // Every node covers its range, children split it, and every box holds its points.
  const ShapeGeometry g = geometry_of(line_of(1000, 0.0007));
  const auto tree = g.tree();
  std::size_t leaves = 0;
  for (std::size_t a = 0; a < tree.size(); ++a) {
    const auto& node = tree[a];
    // A right index of 0 marks a leaf: index 0 is the root, which is nobody's right child.
    if (node.right == 0) {
      ++leaves;
      EXPECT_LE(node.end - node.start, 16u);
    } else {
      // In pre-order the left child sits right after its parent, and the right child starts where
      // the left one ends.
      EXPECT_EQ(tree[a + 1].start, node.start);
      EXPECT_EQ(tree[a + 1].end, tree[node.right].start);
      EXPECT_EQ(tree[node.right].end, node.end);
    }
    for (std::uint32_t i = node.start; i < node.end; ++i) {
      // Degrees to radians, then unit-sphere coordinates x = cos φ cos λ and z = sin φ; only minX
      // and maxZ are checked.
      const double phi = g.points()[i].lat * 0.017453292519943295, lambda = g.points()[i].lon * 0.017453292519943295;
      EXPECT_LE(node.minX, std::cos(phi) * std::cos(lambda));
      EXPECT_GE(node.maxZ, std::sin(phi));
    }
  }
  // Six halvings of 1000 points give 2^6 = 64 leaves of 15 or 16 points each.
  EXPECT_EQ(leaves, 64u);
}

TEST(ShapeGeometry, CumulativeLengthsAndDistinctPoints) {
  // Two equal points add zero length, and the list of run starts holds only index 0.
  const ShapeGeometry twin = geometry_of({0, 0, 0, 0});
  EXPECT_EQ(std::vector<double>(twin.cumulative_km().begin(), twin.cumulative_km().end()), (std::vector<double>{0, 0}));
  ASSERT_TRUE(twin.distinct_point_indices());
  EXPECT_EQ(*twin.distinct_point_indices(), (std::vector<std::uint32_t>{0}));

  // With no repeated point there is no list at all.
  EXPECT_FALSE(geometry_of(line_of(5)).distinct_point_indices());
  // Runs of consecutive equal points start at 0, 1, 3 and 6; point 6 equals point 0 but is not
  // adjacent to it, so it starts its own run.
  const ShapeGeometry g = geometry_of({1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 1, 1});
  EXPECT_EQ(*g.distinct_point_indices(), (std::vector<std::uint32_t>{0, 1, 3, 6}));
  EXPECT_EQ(g.cumulative_km()[2], g.cumulative_km()[1]);
  EXPECT_EQ(g.cumulative_km()[3], g.cumulative_km()[2] + great_circle_km(2, 2, 3, 3));
  // Estimate: points 7 x 16, lengths 7 x 8, one tree node, distinct indices 4 x 4, empty cache.
  EXPECT_EQ(g.estimated_bytes(), 7 * 16 + 7 * 8 + 64 + 4 * 4);
}

// Odd-length input, NaN and either infinity each fail with the same message.
TEST(ShapeGeometry, BadCoordinatesFail) {
  const double nan = std::nan("");
  for (const auto& flat : std::vector<std::vector<double>>{{1}, {1, 2, 3}, {1, nan}, {INFINITY, 1}, {0, 0, 1, -INFINITY}}) {
    auto built = new_shape_geometry(flat);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message, "Shape coordinates must be finite longitude/latitude pairs.");
  }
}

// Seeds divisible by 4 give many exact ties, so the index order among equal distances is checked
// too. Queries are every stop and every seventh shape point (a step of 14 values in the flat
// array).
TEST(ShapeGeometry, NearestPointsEqualAScanOfEveryPoint) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const auto c = random_case(seed);
    ShapeGeometry g = geometry_of(c.shape);
    std::mt19937_64 rng(seed);
    std::vector<std::pair<double, double>> queries;
    for (std::size_t j = 0; j + 1 < c.stops.size(); j += 2) queries.push_back({c.stops[j], c.stops[j + 1]});
    for (std::size_t i = 0; i + 1 < c.shape.size(); i += 14) queries.push_back({c.shape[i], c.shape[i + 1]});
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reads the cache
      for (auto [lon, lat] : queries) {
        const auto expected = brute_force_nearest(c.shape, lon, lat);
        const auto found = g.nearest_points(lon, lat);
        ASSERT_EQ(found.size, expected.size()) << "seed " << seed;
        for (std::size_t k = 0; k < expected.size(); ++k) {
          EXPECT_EQ(found.items[k].point, expected[k].point) << "seed " << seed;
          EXPECT_EQ(found.items[k].distanceKm, expected[k].distanceKm) << "seed " << seed;
        }
      }
    }
  }
}

TEST(ShapeGeometry, CacheKeepsTheLatest2048CoordinatesByExactBits) {
  // Every query point is within 1 km of all 40 points, so answers are capped at 16.
  ShapeGeometry g = geometry_of(line_of(40, 0.0001));  // 40 points within 1 km of each other
  const double base = g.estimated_bytes();
  EXPECT_EQ(g.nearest_points(7.001, 45).size, 16u);
  EXPECT_EQ(g.estimated_bytes(), base + 16 * 1 + 64 * 3 + 16 * 16);  // ring 1, table of 4 buckets (3 places)
  EXPECT_EQ(g.nearest_points(7.001, 45).size, 16u);
  EXPECT_EQ(g.nearest_cache().size(), 1u);
  // Cache keys compare exact bits, so -0.0 and +0.0 make two entries: three in all.
  g.nearest_points(-0.0, 0.0);  // far away: cached as an empty answer, and -0 is not +0
  g.nearest_points(0.0, 0.0);
  EXPECT_EQ(g.nearest_cache().size(), 3u);

  // These coordinates are far from the shape, so each adds an empty answer until there are 2048
  // entries.
  for (int i = 3; i < 2048; ++i) g.nearest_points(100 + i, 0);
  const double full = g.estimated_bytes();
  EXPECT_EQ(full, base + 16 * 2048 + 64 * 3584 + 16 * 16);
  // The 2049th key evicts the oldest, (7.001, 45), and drops its 16 candidates' bytes. The -0.0
  // key came later and stays.
  g.nearest_points(0.5, 0);  // evicts the first coordinate and its 16 candidates
  EXPECT_EQ(g.nearest_cache().size(), 2048u);
  EXPECT_EQ(g.estimated_bytes(), full - 16 * 16);
  EXPECT_EQ(g.nearest_cache().find(NearestPointCache::Key::of(7.001, 45)), nullptr);
  EXPECT_NE(g.nearest_cache().find(NearestPointCache::Key::of(-0.0, 0.0)), nullptr);
  // From here only empty answers are evicted and added, so the estimate does not move.
  for (int i = 0; i < 5000; ++i) g.nearest_points(2000 + i, 0);
  EXPECT_EQ(g.estimated_bytes(), full - 16 * 16);
}

TEST(ShapeGeometry, NearestPointsWithinABudgetOfNodesAndPoints) {
  // One leaf of 16 points: a search enters it and reads its points, 17 in all.
  ShapeGeometry leaf = geometry_of(line_of(16, 0.0001));
  // One short of the 17 the search takes.
  std::uint64_t budget = 16;
  EXPECT_FALSE(leaf.nearest_points(7.0005, 45, budget));
  EXPECT_EQ(leaf.nearest_cache().size(), 0u);  // an unfinished search caches nothing
  budget = 17;
  const auto found = leaf.nearest_points(7.0005, 45, budget);
  ASSERT_TRUE(found);
  // The budget is reduced by what the search took.
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(found->size, 16u);
  budget = 0;
  EXPECT_TRUE(leaf.nearest_points(7.0005, 45, budget));  // a cached answer costs nothing

  // On seeded random shapes a search within budget finds what the unbounded one does, and
  // what it takes is what it needs: one less and it stops unfinished.
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    const auto c = random_case(seed);
    for (std::size_t j = 0; j + 1 < c.stops.size(); j += 2) {
      ShapeGeometry bounded = geometry_of(c.shape), unbounded = geometry_of(c.shape);
      // Whatever is left in ample afterwards shows what was taken: 2^20 minus the remainder.
      std::uint64_t ample = 1 << 20;
      const auto found_bounded = bounded.nearest_points(c.stops[j], c.stops[j + 1], ample);
      ASSERT_TRUE(found_bounded);
      const auto expected = unbounded.nearest_points(c.stops[j], c.stops[j + 1]);
      ASSERT_EQ(found_bounded->size, expected.size) << "seed " << seed;
      for (std::size_t k = 0; k < expected.size; ++k) EXPECT_EQ(found_bounded->items[k].point, expected.items[k].point);
      if (bounded.tree().empty()) continue;  // nothing to search, nothing taken
      std::uint64_t short_by_one = (1 << 20) - ample - 1;
      // A fresh geometry, so a cached answer cannot satisfy the search for free.
      ShapeGeometry again = geometry_of(c.shape);
      EXPECT_FALSE(again.nearest_points(c.stops[j], c.stops[j + 1], short_by_one)) << "seed " << seed;
    }
  }
}

TEST(NearestPointCache, BehavesAsABoundedFirstInFirstOutMap) {
  // Random keys from a small pool, so hits, misses and evictions all happen; the table's
  // probe runs are checked against a plain map and queue after every step.
  std::mt19937_64 rng(7);
  NearestPointCache cache;
  std::map<std::pair<double, double>, std::size_t> expected;
  std::vector<std::pair<double, double>> order;
  for (int step = 0; step < 30000; ++step) {
    // 3000 × 2 = 6000 possible keys, well over the capacity, so evictions are frequent.
    const std::pair<double, double> key{double(rng() % 3000), double(rng() % 2)};
    const auto k = NearestPointCache::Key::of(key.first, key.second);
    const auto* found = cache.find(k);
    ASSERT_EQ(found != nullptr, expected.count(key) == 1);
    if (found) {
      ASSERT_EQ(found->size(), expected[key]);
      continue;
    }
    // The model evicts its oldest key before inserting into a full cache, as the cache is expected
    // to.
    if (order.size() == NearestPointCache::kMaxCoordinates) {
      expected.erase(order.front());
      order.erase(order.begin());
    }
    const std::size_t length = rng() % 17;
    // Lengths 0 to 16; empty answers are stored too.
    std::vector<ShapeCandidate> answer(length, ShapeCandidate{1, 0.5});
    cache.insert(k, answer);
    expected[key] = length;
    order.push_back(key);
    ASSERT_EQ(cache.size(), expected.size());
  }
  std::size_t bytes = 0;
  // Each stored candidate counts 16 bytes, and keys add nothing to this figure.
  for (const auto& [key, length] : expected) bytes += 16 * length;
  EXPECT_EQ(cache.candidate_bytes(), bytes);
}

TEST(ShapeGeometry, ClipsBetweenPointsAndJoinsEndpoints) {
  // Points 1 and 2 are the same place, (0.001, 0).
  const ShapeGeometry g = geometry_of({0, 0, 0.001, 0, 0.001, 0, 0.002, 0, 0.003, 0});
  const double start[] = {0.0005, 0.0001};
  const double onPoint[] = {0.001, 0};
  auto clip = [&](std::uint32_t a, std::uint32_t b, std::optional<std::span<const double>> s,
                  std::optional<std::span<const double>> f) { return clip_shape_polyline(g, a, b, s, f); };
  // From point 0 to point 3 the repeated place appears once, and the distance comes from
  // cumulative lengths.
  auto line = clip(0, 3, std::nullopt, std::nullopt);
  EXPECT_EQ(line->coordinates, (std::vector<double>{0, 0, 0.001, 0, 0.002, 0}));
  EXPECT_EQ(*line->distanceM, (g.cumulative_km()[3] - g.cumulative_km()[0]) * 1000);
  // A given start replaces the shape's points before index 3 and joins straight to point 3.
  line = clip(3, 3, std::span<const double>(start), std::nullopt);
  EXPECT_EQ(line->coordinates, (std::vector<double>{0.0005, 0.0001, 0.002, 0}));
  EXPECT_EQ(*line->distanceM, (0 + great_circle_km(0.0005, 0.0001, 0.002, 0)) * 1000);
  // A start and finish on the same place give two equal coordinates and zero distance.
  line = clip(1, 2, std::span<const double>(onPoint), std::span<const double>(onPoint));
  EXPECT_EQ(line->coordinates, (std::vector<double>{0.001, 0, 0.001, 0}));
  EXPECT_EQ(*line->distanceM, 0);
}

}  // namespace
}  // namespace kesu::output
