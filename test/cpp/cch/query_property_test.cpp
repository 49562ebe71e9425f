// Differential tests: distances and paths of the hierarchy against a plain Dijkstra on
// seeded street-like graphs, and customization that does not depend on history or threads.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "cch/graph_fixture.h"
#include "kesu/cch/error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/path.h"
#include "kesu/cch/pool.h"
#include "kesu/cch/query.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {
namespace {

using test::kUnreached;

// Checks that `path` runs from `from` to `to` over open input arcs and returns its weight.
std::uint64_t path_weight(const test::OwnedGraph& g, const std::vector<std::uint32_t>& path) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const std::uint64_t w = test::arc_weight(g, path[i], path[i + 1]);
    EXPECT_NE(w, UINT64_MAX) << "no open arc " << path[i] << " -> " << path[i + 1];
    if (w == UINT64_MAX) {
      return UINT64_MAX;
    }
    total += w;
  }
  return total;
}

struct GridCase {
  std::uint32_t seed;
  std::uint32_t width;
  std::uint32_t height;
};

class CchAgainstDijkstra : public ::testing::TestWithParam<GridCase> {};

TEST_P(CchAgainstDijkstra, DistancesAndPathsMatch) {
  const GridCase c = GetParam();
  const test::OwnedGraph g = test::random_street_graph(c.seed, c.width, c.height);
  const std::uint32_t n = g.node_count();
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
  const CchMetric metric = customize(cch, g.weight);
  const CchView view = view_of(cch);
  const CchMetricView mv = view_of(metric);

  std::mt19937 rng(c.seed * 7919u);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  std::vector<std::uint32_t> sources(20), targets(150);
  for (auto& s : sources) s = node(rng);
  for (auto& t : targets) t = node(rng);
  targets[0] = sources[0];      // a source that is also a target
  targets[1] = targets[2];      // a repeated target
  std::vector<std::vector<std::uint32_t>> reference;
  for (std::uint32_t s : sources) reference.push_back(test::dijkstra(g, s));

  const std::vector<std::uint32_t> matrix = query_matrix(view, mv, sources, targets);
  ASSERT_EQ(matrix.size(), sources.size() * targets.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (std::size_t j = 0; j < targets.size(); ++j) {
      ASSERT_EQ(matrix[i * targets.size() + j], reference[i][targets[j]]) << "source " << sources[i]
                                                                          << " target " << targets[j];
    }
  }

  CchQuery query(view);
  PathUnpacker unpacker(view);
  std::size_t reachable = 0, unreachable = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::uint32_t s = sources[i];
    for (std::size_t j = 0; j < 12; ++j) {
      const std::uint32_t t = targets[(i * 12 + j) % targets.size()];
      const std::uint32_t expected = reference[i][t];
      query.reset();
      query.add_source(s);
      query.add_target(t);
      query.run(mv);
      ASSERT_EQ(query.distance(), expected);
      const auto path = unpacker.shortest_path(mv, s, t);
      const std::vector<std::uint32_t> node_path = query.node_path();
      // A repeated source takes the general search over both seed sets; it must choose the
      // very same route among equal totals as the one-to-one search.
      query.add_source(s);
      query.run(mv);
      EXPECT_EQ(query.distance(), expected);
      EXPECT_EQ(query.node_path(), node_path);
      if (expected == kUnreached) {
        ++unreachable;
        EXPECT_FALSE(path.has_value());
        EXPECT_TRUE(node_path.empty());
        continue;
      }
      ++reachable;
      ASSERT_TRUE(path.has_value());
      for (const std::vector<std::uint32_t>* p : {&*path, &node_path}) {
        ASSERT_FALSE(p->empty());
        EXPECT_EQ(p->front(), s);
        EXPECT_EQ(p->back(), t);
        EXPECT_EQ(path_weight(g, *p), expected);
      }
    }
    // One shared forward search gives the same paths as separate queries.
    const std::span<const std::uint32_t> some(targets.data(), 10);
    const auto many = unpacker.shortest_paths_from(mv, s, some);
    ASSERT_EQ(many.size(), some.size());
    for (std::size_t j = 0; j < some.size(); ++j) {
      EXPECT_EQ(many[j], unpacker.shortest_path(mv, s, some[j]));
    }
  }
  EXPECT_GT(reachable, 0u);
  EXPECT_GT(unreachable, 0u);

  // Several sources and targets with offsets: the best combination wins.
  for (int round = 0; round < 20; ++round) {
    const std::size_t a = node(rng) % sources.size(), b = node(rng) % sources.size();
    const std::uint32_t t1 = node(rng), t2 = node(rng);
    const std::uint32_t oa = node(rng) % 500, ob = node(rng) % 500, o1 = node(rng) % 500, o2 = node(rng) % 500;
    std::uint64_t best = kUnreached;
    for (auto [src, os] : {std::pair{a, oa}, std::pair{b, ob}}) {
      for (auto [dst, ot] : {std::pair{t1, o1}, std::pair{t2, o2}}) {
        if (reference[src][dst] != kUnreached) {
          best = std::min<std::uint64_t>(best, std::uint64_t{os} + reference[src][dst] + ot);
        }
      }
    }
    query.reset();
    query.add_source(sources[a], oa);
    query.add_source(sources[b], ob);
    query.add_target(t1, o1);
    query.add_target(t2, o2);
    query.run(mv);
    ASSERT_EQ(query.distance(), best);
    const std::vector<std::uint32_t> p = query.node_path();
    if (best == kUnreached) {
      EXPECT_TRUE(p.empty());
      continue;
    }
    ASSERT_FALSE(p.empty());
    // The path realises the best combination; a node given twice counts its smaller offset.
    std::uint64_t start = UINT64_MAX, end = UINT64_MAX;
    for (auto [src, os] : {std::pair{sources[a], oa}, std::pair{sources[b], ob}}) {
      if (p.front() == src) start = std::min<std::uint64_t>(start, os);
    }
    for (auto [dst, ot] : {std::pair{t1, o1}, std::pair{t2, o2}}) {
      if (p.back() == dst) end = std::min<std::uint64_t>(end, ot);
    }
    ASSERT_NE(start, UINT64_MAX);
    ASSERT_NE(end, UINT64_MAX);
    EXPECT_EQ(start + path_weight(g, p) + end, best);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CchAgainstDijkstra,
                         ::testing::Values(GridCase{1, 12, 10}, GridCase{2, 30, 20}, GridCase{3, 45, 40}, GridCase{4, 60, 35},
                                           GridCase{5, 8, 90}, GridCase{6, 50, 50}));

// A two-way chain contracted from one end has an elimination tree as deep as the chain: the
// one-to-one search must work at every depth, whatever width it stores depths in.
TEST(CchQuery, DeepEliminationTrees) {
  for (const std::uint32_t n : {2u, 300u, 70000u}) {
    std::mt19937 rng(n);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> arcs;
    std::vector<std::uint64_t> up(n, 0), down(n, 0);  // prefix sums along the chain, each way
    for (std::uint32_t x = 0; x + 1 < n; ++x) {
      const std::uint32_t w1 = rng() % 100, w2 = rng() % 100;
      arcs.emplace_back(x, x + 1, w1);
      arcs.emplace_back(x + 1, x, w2);
      up[x + 1] = up[x] + w1;
      down[x + 1] = down[x] + w2;
    }
    const test::OwnedGraph g = test::make_graph(n, arcs);
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t x = 0; x < n; ++x) order[x] = x;
    const Cch cch = build_cch(g.input(), order);
    const CchMetric metric = customize(cch, g.weight);
    CchQuery query(view_of(cch));
    std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
    for (int i = 0; i < 20; ++i) {
      const std::uint32_t s = i == 0 ? 0 : node(rng), t = i == 0 ? n - 1 : node(rng);
      query.reset();
      query.add_source(s);
      query.add_target(t);
      query.run(view_of(metric));
      const std::uint64_t expected = s <= t ? up[t] - up[s] : down[s] - down[t];
      ASSERT_EQ(query.distance(), expected) << n << ": " << s << " -> " << t;
      const std::vector<std::uint32_t> path = query.node_path();
      ASSERT_EQ(path.size(), (s <= t ? t - s : s - t) + 1);
      EXPECT_EQ(path.front(), s);
      EXPECT_EQ(path.back(), t);
    }
  }
}

// A structure whose upward arcs pass the view checks but lead to ranks that are no ancestors
// (a damaged file can hold one): answers are meaningless, but the one-to-one search must stay
// in bounds and end, and node_path may only fail with a CchError.
TEST(CchQuery, HeadsOffTheEliminationPathStayInBounds) {
  const test::OwnedGraph g = test::random_street_graph(3, 14, 12);
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()));
  const CchMetric metric = customize(cch, g.weight);
  const std::uint32_t n = cch.node_count();
  std::mt19937 rng(99);
  const test::MovedHeads moved(cch, rng);
  ASSERT_NE(moved.head, cch.up_head);
  CchQuery query(moved.view);
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  for (int i = 0; i < 300; ++i) {
    query.reset();
    query.add_source(node(rng));
    query.add_target(node(rng));
    query.run(view_of(metric));
    try {
      (void)query.node_path();
    } catch (const CchError&) {
    }
  }
}

TEST(CchCustomization, ResultDependsOnlyOnTheWeights) {
  // A grid ordered by degree (row by row) fills in to 7,200 lower triangles per input arc, past
  // the default limits: many triangles per rank, which is what this test wants.
  const test::OwnedGraph g = test::random_street_graph(11, 90, 80);
  const Cch cch = build_cch(g.input(), order_by_degree(g.input()), CchBuildLimits{~0ull, ~0ull});
  const Customizer customizer = prepare_customization(cch);
  std::vector<std::uint32_t> other = g.weight;
  std::mt19937 rng(5);
  for (auto& w : other) w = rng() % 3000;

  set_max_threads(1);
  const CchMetric single = customize_new_metric(customizer, g.weight);
  set_max_threads(2);
  const CchMetric two = customize_new_metric(customizer, g.weight);
  set_max_threads(8);
  const CchMetric eight = customize_new_metric(customizer, g.weight);
  CchMetric reused = customize_new_metric(customizer, other);
  customize_into(customizer, g.weight, reused);
  set_max_threads(0);

  EXPECT_EQ(single.forward, two.forward);
  EXPECT_EQ(single.backward, two.backward);
  EXPECT_EQ(single.forward, eight.forward);
  EXPECT_EQ(single.backward, eight.backward);
  EXPECT_EQ(reused.forward, single.forward);
  EXPECT_EQ(reused.backward, single.backward);
}

}  // namespace
}  // namespace kesu::cch

namespace kesu::cch {
namespace {

TEST(ElimTreeQuery, ContractsAndEmptyLists) {
  const test::OwnedGraph g = test::make_graph(3, {{0, 1, 3}, {1, 2, 4}});
  const Cch cch = build_cch(g.input(), std::vector<std::uint32_t>{1, 0, 2});
  const CchMetric metric = customize(cch, g.weight);
  const CchView view = view_of(cch);
  const std::vector<std::uint32_t> none, all{0, 1, 2};
  EXPECT_TRUE(query_matrix(view, view_of(metric), none, all).empty());
  EXPECT_TRUE(query_matrix(view, view_of(metric), all, none).empty());
  EXPECT_EQ(query_matrix(view, view_of(metric), all, all),
            (std::vector<std::uint32_t>{0, 3, 7, kUnreachable, 0, 4, kUnreachable, kUnreachable, 0}));
  EXPECT_THROW(query_matrix(view, view_of(metric), std::vector<std::uint32_t>{3}, all), CchError);
  EXPECT_THROW(query_matrix(view, CchMetricView{}, all, all), CchError);

  ElimTreeQuery query(view);
  query.pin_targets(all);
  EXPECT_THROW(query.pin_targets(all), CchError);
  std::vector<std::uint32_t> short_row(2);
  EXPECT_THROW(query.read_pinned_distances(short_row), CchError);

  CchView broken = view;
  std::vector<std::uint32_t> parents{2, 0, kInvalidId};  // a parent below its child
  broken.elimination_tree_parent = parents;
  EXPECT_THROW(ElimTreeQuery{broken}, CchError);
  EXPECT_THROW(PathUnpacker{broken}, CchError);
}

}  // namespace
}  // namespace kesu::cch

namespace kesu::cch {
namespace {

TEST(PathUnpacker, EqualTotalsMeetAtTheLowerRank) {
  // s=0, t=1, a=2, b=3 contracted in id order: s->a->t and s->b->t both cost 2.
  const test::OwnedGraph g = test::make_graph(4, {{0, 2, 1}, {2, 1, 1}, {0, 3, 1}, {3, 1, 1}});
  const Cch cch = build_cch(g.input(), std::vector<std::uint32_t>{0, 1, 2, 3});
  const CchMetric metric = customize(cch, g.weight);
  PathUnpacker unpacker(view_of(cch));
  EXPECT_EQ(unpacker.shortest_path(view_of(metric), 0, 1), (std::vector<std::uint32_t>{0, 2, 1}));
  CchQuery query(view_of(cch));
  query.add_source(0);
  query.add_target(1);
  query.run(view_of(metric));
  EXPECT_EQ(query.distance(), 2u);
  EXPECT_EQ(query.node_path(), (std::vector<std::uint32_t>{0, 2, 1}));
  const std::vector<std::uint32_t> targets{1, 0, 1, 3};
  const auto many = unpacker.shortest_paths_from(view_of(metric), 0, targets);
  ASSERT_EQ(many.size(), 4u);
  EXPECT_EQ(many[1], (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(many[0], many[2]);
  EXPECT_EQ(many[3], (std::vector<std::uint32_t>{0, 3}));
  EXPECT_FALSE(unpacker.shortest_path(view_of(metric), 1, 0).has_value());
}

}  // namespace
}  // namespace kesu::cch
