#include "output/stop_alignment.h"

#include <gtest/gtest.h>

#include "shape_reference.h"

namespace kesu::output {
namespace {

std::vector<std::uint32_t> align(const std::vector<double>& shape, const std::vector<double>& stops) {
  auto g = new_shape_geometry(shape);
  EXPECT_TRUE(g.ok());
  auto aligned = align_stops_to_shape(g.value(), stops);
  EXPECT_TRUE(aligned.ok());
  // A second call answers from the cache and must not change the answer.
  auto again = align_stops_to_shape(g.value(), stops);
  EXPECT_EQ(again.value(), aligned.value());
  return aligned.value();
}

TEST(StopAlignment, EqualsTheRecurrenceOverBruteForceCandidates) {
  std::size_t aligned = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    const auto c = testing::random_case(seed);
    const auto expected = testing::reference_alignment(c.shape, c.stops);
    ASSERT_EQ(align(c.shape, c.stops), expected) << "seed " << seed;
    aligned += !expected.empty();
  }
  EXPECT_GT(aligned, 1500u);  // the cases do reach real alignments, not only empty ones
}

TEST(StopAlignment, SharingAPointIsFreeForStopsUpTo50MetresApart) {
  // Points 0, 1 km, 2 km east along the equator; a stop pair near point 0, then a stop at 2 km.
  const std::vector<double> shape{0, 0, 0.008983, 0, 0.017966, 0};
  const double m = 1 / 111195.08;  // degrees of longitude per metre at the equator
  // 30 m apart: both stops take point 0 at no cost.
  EXPECT_EQ(align(shape, {-15 * m, 0, 15 * m, 0, 0.017966, 0}), (std::vector<std::uint32_t>{0, 0, 2}));
  // 100 m apart: sharing point 0 costs 2.0, more than moving the second stop to point 1 (about 1 km).
  EXPECT_EQ(align(shape, {-50 * m, 0, 50 * m, 0, 0.017966, 0}), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(StopAlignment, EmptyWhenNoAdvancingAlignmentExists) {
  const std::vector<double> shape{0, 0, 0.001, 0, 0.002, 0};
  EXPECT_TRUE(align(shape, {}).empty());
  EXPECT_TRUE(align(shape, {0, 0}).empty());
  EXPECT_TRUE(align({}, {0, 0, 0.001, 0}).empty());
  EXPECT_TRUE(align(shape, {0, 0, 0.5, 0.5, 0.002, 0}).empty());  // the middle stop is far from the shape
  EXPECT_TRUE(align({0, 0, 1, 1}, {0, 0, 0.0001, 0}).empty());     // both stops on the only near point
  auto g = new_shape_geometry(shape);
  auto bad = align_stops_to_shape(g.value(), std::vector<double>{0, 0, 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Shape coordinates must be finite longitude/latitude pairs.");
}

TEST(StopAlignment, LoopTakesTheCheapestNonDecreasingPass) {
  // Out along the equator 0..3 km and back; a stop near the far end, then one near the start:
  // the second stop must take the returning pass, though the outgoing one is as near.
  std::vector<double> shape;
  for (int i = 0; i <= 6; ++i) shape.insert(shape.end(), {0.0045 * i, 0});
  for (int i = 5; i >= 0; --i) shape.insert(shape.end(), {0.0045 * i, 0});
  const auto result = align(shape, {0.0045 * 6, 0.0001, 0.0045, 0.0001});
  EXPECT_EQ(result, (std::vector<std::uint32_t>{6, 11}));
}

}  // namespace
}  // namespace kesu::output
