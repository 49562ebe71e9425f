// Per-arc step sums against a walk over the unpacked path: for seeded pairs, the sums along a
// route's arc chain equal the sums over node_path's consecutive nodes, node count included,
// also among equal totals; a step without a value poisons exactly the paths through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cch/graph_fixture.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/path_sums.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {
namespace {

struct SumCase {
  std::uint32_t seed;
  std::uint32_t weight_range;  // 0: the generator's weights; otherwise weights below it (ties)
};

class PathSumsAgainstWalk : public ::testing::TestWithParam<SumCase> {};

TEST_P(PathSumsAgainstWalk, SumsAndNodeCountsEqualTheWalk) {
  const SumCase c = GetParam();
  test::OwnedGraph g = test::random_street_graph(c.seed, 30, 20);
  std::mt19937 rng(c.seed);
  if (c.weight_range != 0) {
    for (auto& w : g.weight) w = w == kUnreachable ? w : rng() % c.weight_range;
  }
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
  const CchMetric metric = customize(cch, g.weight);
  const CchView view = view_of(cch);
  // A step: one, and the least weight of an arc between the nodes; none from `poisoned`.
  const std::uint32_t poisoned = c.seed % cch.node_count();
  const ArcPathSums::Step step = [&](std::uint32_t from, std::uint32_t to) {
    std::uint64_t least = StepSums::kNoSum;
    for (std::uint32_t a = g.first_out[from]; a < g.first_out[from + 1]; ++a) {
      if (g.head[a] == to) least = std::min<std::uint64_t>(least, g.weight[a]);
    }
    return from == poisoned || least == StepSums::kNoSum ? StepSums::none() : StepSums{1, least};
  };
  const std::optional<ArcPathSums> sums = ArcPathSums::build(view, view_of(metric), step);
  ASSERT_TRUE(sums.has_value());
  EXPECT_FALSE(ArcPathSums::build(view, CchMetricView{metric.forward, metric.backward}, step).has_value());

  CchQuery query(view);
  std::uniform_int_distribution<std::uint32_t> node(0, cch.node_count() - 1);
  int routes = 0;
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t s = node(rng), t = i % 10 == 0 ? s : node(rng);
    query.reset();
    query.add_source(s);
    query.add_target(t);
    query.run(view_of(metric));
    const std::vector<std::uint32_t> path = query.node_path();
    if (path.empty()) continue;
    ++routes;
    StepSums walked;
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
      const StepSums one = step(path[k], path[k + 1]);
      walked = walked.valid() && one.valid() ? StepSums{walked.first + one.first, walked.second + one.second}
                                              : StepSums::none();
    }
    std::uint64_t nodes = 0;
    const StepSums summed = sums->sum(query.arc_path(), nodes);
    EXPECT_EQ(nodes, path.size()) << s << " -> " << t;
    EXPECT_EQ(summed.valid(), walked.valid()) << s << " -> " << t;
    if (walked.valid()) {
      EXPECT_EQ(summed.first, walked.first);
      EXPECT_EQ(summed.second, walked.second);
      EXPECT_EQ(summed.second, query.distance());
    }
  }
  EXPECT_GT(routes, 100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PathSumsAgainstWalk,
                         ::testing::Values(SumCase{31, 0}, SumCase{32, 3}, SumCase{33, 1}, SumCase{34, 8}));

}  // namespace
}  // namespace kesu::cch
