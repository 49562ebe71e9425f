// Differential tests of the metric's unpack index: paths expanded through the index must be
// node for node those of the neighbour search (a metric view without the index), also among
// many equal totals and zero weights, and must leave the unpacker's memory estimate as the
// search leaves it.
#include <gtest/gtest.h>

#include <random>

#include "cch/graph_fixture.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/path.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {
namespace {

// The same weights without the index: unpacking falls back to searching each triangle.
CchMetricView searched_view(const CchMetric& metric) { return CchMetricView{metric.forward, metric.backward}; }

// Compares indexed and searched paths for seeded pairs, through both path interfaces.
void expect_same_paths(const Cch& cch, const CchMetric& metric, std::uint32_t seed, std::uint64_t memory_limit) {
  const CchView view = view_of(cch);
  const std::uint32_t n = cch.node_count();
  PathUnpacker indexed(view, memory_limit), searched(view, memory_limit);
  CchQuery query(view);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  std::size_t found = 0;
  for (int i = 0; i < 150; ++i) {
    const std::uint32_t s = node(rng), t = node(rng);
    const auto expected = searched.shortest_path(searched_view(metric), s, t);
    ASSERT_EQ(indexed.shortest_path(view_of(metric), s, t), expected) << s << " -> " << t;
    ASSERT_EQ(indexed.memory_bytes(), searched.memory_bytes());
    found += expected.has_value();
    for (const CchMetricView mv : {view_of(metric), searched_view(metric)}) {
      query.reset();
      query.add_source(s);
      query.add_target(t);
      query.run(mv);
      EXPECT_EQ(query.node_path(), expected ? *expected : std::vector<std::uint32_t>{});
    }
  }
  EXPECT_GT(found, 0u);
  std::vector<std::uint32_t> targets(40);
  for (auto& t : targets) t = node(rng);
  const std::uint32_t s = targets[3];
  EXPECT_EQ(indexed.shortest_paths_from(view_of(metric), s, targets),
            searched.shortest_paths_from(searched_view(metric), s, targets));
  EXPECT_EQ(indexed.memory_bytes(), searched.memory_bytes());
}

struct UnpackCase {
  std::uint32_t seed;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t weight_range;  // 0: the generator's weights; otherwise weights below it (ties)
};

class UnpackIndexAgainstSearch : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackIndexAgainstSearch, SamePathsAndMemory) {
  const UnpackCase c = GetParam();
  test::OwnedGraph g = test::random_street_graph(c.seed, c.width, c.height);
  std::mt19937 rng(c.seed);
  if (c.weight_range != 0) {
    for (auto& w : g.weight) w = w == kUnreachable ? w : rng() % c.weight_range;
  }
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
  const Customizer customizer = prepare_customization(cch);
  CchMetric metric = customize_new_metric(customizer, g.weight);
  expect_same_paths(cch, metric, c.seed, kPathUnpackerMemoryLimit);
  expect_same_paths(cch, metric, c.seed + 1, 16 * 1024);  // the memory guard firing on the way

  // Customizing again: a copy keeps paths of its own weights, and a query whose view was
  // taken before expands by the new ones.
  const CchMetric copy = metric;
  CchQuery before(view_of(cch));
  before.add_source(0);
  before.add_target(cch.node_count() - 1);
  before.run(view_of(metric));
  std::vector<std::uint32_t> other = g.weight;
  for (auto& w : other) w = rng() % 5;
  customize_into(customizer, other, metric);
  (void)before.node_path();  // the view's index pointer must still be live
  expect_same_paths(cch, metric, c.seed + 2, kPathUnpackerMemoryLimit);
  expect_same_paths(cch, copy, c.seed + 3, kPathUnpackerMemoryLimit);
  customize_into(customizer, other, metric);  // an index no copy shares is cleared in place
  (void)before.node_path();
  expect_same_paths(cch, metric, c.seed + 4, kPathUnpackerMemoryLimit);
}

INSTANTIATE_TEST_SUITE_P(Seeds, UnpackIndexAgainstSearch,
                         ::testing::Values(UnpackCase{21, 30, 20, 0}, UnpackCase{22, 40, 30, 3}, UnpackCase{23, 25, 25, 1},
                                           UnpackCase{24, 60, 12, 8}));

TEST(UnpackIndex, ParallelShortcutsAndFillArcs) {
  // A path a - b - c contracted b, a, c: the fill arc (a, c) expands through b; a second,
  // equally long way a - d - c makes the lower middle rank the one to use.
  const test::OwnedGraph g =
      test::make_graph(4, {{0, 1, 3}, {1, 2, 4}, {0, 3, 2}, {3, 2, 5}, {2, 1, 4}, {1, 0, 3}});
  const Cch cch = build_cch(g.input(), std::vector<std::uint32_t>{1, 3, 0, 2});
  const CchMetric metric = customize(cch, g.weight);
  PathUnpacker indexed(view_of(cch)), searched(view_of(cch));
  for (std::uint32_t s = 0; s < 4; ++s) {
    for (std::uint32_t t = 0; t < 4; ++t) {
      EXPECT_EQ(indexed.shortest_path(view_of(metric), s, t), searched.shortest_path(searched_view(metric), s, t));
    }
  }
  EXPECT_EQ(indexed.shortest_path(view_of(metric), 0, 2), (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace kesu::cch
