// Pair routes against the one-to-one query, pair by pair: the same distance, and the same
// route, told by sums of a step value that differs from step to step (a changed meeting rank
// or predecessor changes them), node counts and poisoned steps included. Weights from a
// small range (zero included) make equal totals and equal labels common. Also on a view whose
// heads are no ancestors, where both must agree on the errors too.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "cch/graph_fixture.h"
#include "kesu/cch/error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/pair_routes.h"
#include "kesu/cch/path_sums.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {
namespace {

struct Case {
  std::uint32_t seed;
  std::uint32_t weight_range;  // 0: the generator's weights; otherwise weights below it (ties)
  bool moved_heads;
};

// What a pair's route gives, or the error it throws.
struct Answer {
  std::uint32_t distance = kUnreachable;
  std::optional<StepSums> sums;
  std::uint64_t nodes = 0;
  std::string error;
};

class PairRoutesAgainstPairQuery : public ::testing::TestWithParam<Case> {};

TEST_P(PairRoutesAgainstPairQuery, SameDistancesAndRoutes) {
  const Case c = GetParam();
  test::OwnedGraph g = test::random_street_graph(c.seed, 24, 18);
  std::mt19937 rng(c.seed);
  if (c.weight_range != 0) {
    for (auto& w : g.weight) w = w >= kUnreachable ? w : rng() % c.weight_range;
  }
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
  std::optional<test::MovedHeads> moved;
  if (c.moved_heads) moved.emplace(cch, rng);
  const CchView view = moved ? moved->view : view_of(cch);
  const std::uint32_t n = cch.node_count();
  const std::uint32_t poisoned = c.seed % n;
  const ArcPathSums::Step step = [&](std::uint32_t from, std::uint32_t to) {
    return from == poisoned ? StepSums::none() : StepSums{(from * 2654435761u) ^ (to * 40503u + 7), 1};
  };

  CchQuery query(view);
  PairRoutes routes(query);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  int compared = 0, reached = 0;
  // Two runs on two metrics: the second must not read what the first left.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::uint32_t> weights = g.weight;
    if (round == 1) {
      for (auto& w : weights) w = w >= kUnreachable || rng() % 4 != 0 ? w : w + 1;
    }
    const CchMetric metric = customize(cch, weights);
    const std::optional<ArcPathSums> sums = ArcPathSums::build(view, view_of(metric), step);
    ASSERT_TRUE(sums.has_value());
    std::vector<std::uint32_t> sources(25), targets(35);
    for (auto& v : sources) v = node(rng);
    for (auto& v : targets) v = rng() % 5 == 0 ? sources[rng() % sources.size()] : node(rng);
    routes.run_sources(view_of(metric), sources);
    routes.run_targets(view_of(metric), targets);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      for (std::size_t j = 0; j < targets.size(); ++j) {
        Answer expected, actual;
        query.reset();
        query.add_source(sources[i]);
        query.add_target(targets[j]);
        query.run(view_of(metric));
        expected.distance = query.distance();
        const PairRoutes::Meeting meeting = routes.meet(i, j);
        actual.distance = meeting.distance;
        ASSERT_EQ(meeting.depth != kInvalidId, meeting.distance < kUnreachable);
        if (expected.distance < kUnreachable) {
          try {
            expected.sums = sums->sum(query.arc_path(), expected.nodes);
          } catch (const CchError& e) {
            expected.error = e.what();
          }
          try {
            actual.sums = routes.route_sums(*sums, i, j, meeting, actual.nodes);
          } catch (const CchError& e) {
            actual.error = e.what();
          }
          ++reached;
        }
        SCOPED_TRACE(std::to_string(sources[i]) + " -> " + std::to_string(targets[j]));
        ASSERT_EQ(actual.distance, expected.distance);
        ASSERT_EQ(actual.error, expected.error);
        ASSERT_EQ(actual.sums.has_value(), expected.sums.has_value());
        if (expected.sums) {
          EXPECT_EQ(actual.sums->valid(), expected.sums->valid());
          EXPECT_EQ(actual.sums->first, expected.sums->first);
          EXPECT_EQ(actual.sums->second, expected.sums->second);
          EXPECT_EQ(actual.nodes, expected.nodes);
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(reached, compared / 4);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PairRoutesAgainstPairQuery,
                         ::testing::Values(Case{41, 0, false}, Case{42, 3, false}, Case{43, 1, false},
                                           Case{44, 8, false}, Case{45, 0, true}, Case{46, 3, true}));

TEST(PairRoutes, EmptyListsAndBadArguments) {
  const test::OwnedGraph g = test::make_graph(3, {{0, 1, 3}, {1, 2, 4}});
  const Cch cch = build_cch(g.input(), std::vector<std::uint32_t>{1, 0, 2});
  const CchMetric metric = customize(cch, g.weight);
  const CchQuery query(view_of(cch));
  PairRoutes routes(query);
  routes.run_sources(view_of(metric), {});
  const std::vector<std::uint32_t> one{0}, outside{3};
  routes.run_sources(view_of(metric), one);
  routes.run_targets(view_of(metric), one);
  EXPECT_EQ(routes.meet(0, 0).distance, 0u);
  EXPECT_THROW(routes.run_targets(view_of(metric), outside), CchError);
  EXPECT_THROW(routes.run_sources(CchMetricView{}, one), CchError);
}

}  // namespace
}  // namespace kesu::cch
