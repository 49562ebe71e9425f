// Structure build, degree order and customization on small graphs whose every array is known,
// and a structure joined again with the input arcs of its graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string>

#include "cch/graph_fixture.h"
#include "kesu/cch/error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {
namespace {

using test::make_graph;
using test::OwnedGraph;
using V = std::vector<std::uint32_t>;
constexpr std::uint32_t N = kInvalidId;
constexpr std::uint32_t INF = kUnreachable;

TEST(CchStructure, PathContractedFromTheMiddleGetsAFillArc) {
  // a=0, b=1, c=2 with a->b 3 and b->c 4, contracted b, a, c.
  const auto g = make_graph(3, {{0, 1, 3}, {1, 2, 4}});
  const Cch cch = build_cch(g.input(), V{1, 0, 2});
  EXPECT_EQ(cch.rank, (V{1, 0, 2}));
  EXPECT_EQ(cch.order, (V{1, 0, 2}));
  EXPECT_EQ(cch.elimination_tree_parent, (V{1, 2, N}));
  EXPECT_EQ(cch.up_first_out, (V{0, 2, 3, 3}));
  EXPECT_EQ(cch.up_head, (V{1, 2, 2}));
  EXPECT_EQ(cch.up_tail, (V{0, 0, 1}));
  EXPECT_EQ(cch.down_first_out, (V{0, 0, 1, 3}));
  EXPECT_EQ(cch.down_head, (V{0, 0, 1}));
  EXPECT_EQ(cch.down_to_up, (V{0, 1, 2}));
  EXPECT_EQ(cch.input_arc_to_up, (V{0, 1}));
  EXPECT_EQ(cch.forward_input_arc, (V{N, 1, N}));
  EXPECT_EQ(cch.backward_input_arc, (V{0, N, N}));
  EXPECT_EQ(cch.extra_forward_first_out, (V{0, 0, 0, 0}));
  EXPECT_TRUE(cch.extra_forward_input_arcs.empty());

  const CchMetric metric = customize(cch, g.weight);
  EXPECT_EQ(metric.forward, (V{INF, 4, 7}));  // fill arc (a, c): a down to b, b up to c
  EXPECT_EQ(metric.backward, (V{3, INF, INF}));
}

TEST(CchStructure, AntiparallelArcsShareOneUpwardArc) {
  const auto g = make_graph(2, {{1, 0, 5}, {0, 1, 6}});  // ids: 0->1 is 0, 1->0 is 1
  const Cch cch = build_cch(g.input(), V{0, 1});
  EXPECT_EQ(cch.up_head, (V{1}));
  EXPECT_EQ(cch.forward_input_arc, (V{0}));
  EXPECT_EQ(cch.backward_input_arc, (V{1}));
  const CchMetric metric = customize(cch, g.weight);
  EXPECT_EQ(metric.forward, (V{6}));
  EXPECT_EQ(metric.backward, (V{5}));
}

TEST(CchStructure, ParallelArcsKeepTheLowestIdAndListTheOthers) {
  // Node 0 has ten arcs; positions 4, 7 and 9 run to node 1, the rest to node 2.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> arcs;
  for (std::uint32_t p = 0; p < 10; ++p) {
    const bool to_one = p == 4 || p == 7 || p == 9;
    arcs.emplace_back(0, to_one ? 1 : 2, to_one ? 20 - p : 1);
  }
  const auto g = make_graph(3, arcs);
  const Cch cch = build_cch(g.input(), V{0, 1, 2});
  ASSERT_EQ(cch.up_head, (V{1, 2, 2}));  // (0,1), (0,2), fill (1,2)
  EXPECT_EQ(cch.forward_input_arc[0], 4u);
  EXPECT_EQ(cch.extra_forward_first_out, (V{0, 2, 8, 8}));
  EXPECT_EQ(std::vector<std::uint32_t>(cch.extra_forward_input_arcs.begin(), cch.extra_forward_input_arcs.begin() + 2),
            (V{7, 9}));
  EXPECT_EQ(customize(cch, g.weight).forward[0], 11u);  // min(16, 13, 11)
}

TEST(CchStructure, GraphsWithoutArcs) {
  const auto empty = make_graph(0, {});
  const Cch none = build_cch(empty.input(), V{});
  EXPECT_TRUE(none.rank.empty() && none.up_head.empty() && none.input_arc_to_up.empty());
  for (const V* offsets : {&none.up_first_out, &none.down_first_out, &none.extra_forward_first_out,
                           &none.extra_backward_first_out}) {
    EXPECT_EQ(*offsets, (V{0}));
  }
  EXPECT_TRUE(customize(none, {}).forward.empty());

  const auto g = make_graph(3, {});
  const Cch cch = build_cch(g.input(), V{2, 0, 1});
  EXPECT_EQ(cch.elimination_tree_parent, (V{N, N, N}));
  EXPECT_EQ(cch.up_first_out, (V{0, 0, 0, 0}));
  EXPECT_EQ(cch.down_first_out, (V{0, 0, 0, 0}));
  EXPECT_EQ(cch.extra_forward_first_out, (V{0}));
  const Customizer customizer = prepare_customization(cch);
  EXPECT_EQ(customizer.level_first_out, (V{0, 3}));
}

TEST(CchStructure, LoopsMapToNothing) {
  const auto g = make_graph(2, {{0, 0, 1}, {0, 1, 2}, {1, 1, 3}});
  const Cch cch = build_cch(g.input(), V{0, 1});
  EXPECT_EQ(cch.input_arc_to_up, (V{N, 0, N}));
  EXPECT_EQ(cch.forward_input_arc, (V{1}));
  EXPECT_EQ(cch.backward_input_arc, (V{N}));
}

TEST(CchStructure, AViewJoinedWithItsGraphIsTheBuiltStructure) {
  const auto g = test::random_street_graph(3, 7, 6);
  const Cch built = build_cch(g.input(), order_by_degree(g.input()));
  const std::optional<Cch> joined = customizable_cch_of(view_of(built), g.input());
  ASSERT_TRUE(joined.has_value());
  for (auto array : {&Cch::rank, &Cch::order, &Cch::elimination_tree_parent, &Cch::up_first_out, &Cch::up_head,
                     &Cch::up_tail, &Cch::down_first_out, &Cch::down_head, &Cch::down_to_up, &Cch::input_arc_to_up,
                     &Cch::forward_input_arc, &Cch::backward_input_arc, &Cch::extra_forward_first_out,
                     &Cch::extra_forward_input_arcs, &Cch::extra_backward_first_out, &Cch::extra_backward_input_arcs}) {
    EXPECT_EQ((*joined).*array, built.*array);
  }

  // Another node count, or an arc between two nodes no upward arc joins: not this structure's.
  const auto path = make_graph(3, {{0, 1, 3}, {1, 2, 4}});
  const Cch line = build_cch(path.input(), V{0, 1, 2});  // no fill: (0, 2) is not an arc
  EXPECT_FALSE(customizable_cch_of(view_of(line), make_graph(4, {{0, 1, 3}}).input()).has_value());
  EXPECT_FALSE(customizable_cch_of(view_of(line), make_graph(3, {{2, 0, 1}}).input()).has_value());
  EXPECT_TRUE(customizable_cch_of(view_of(line), make_graph(3, {{2, 1, 1}, {1, 1, 5}}).input()).has_value());
  CchView broken = view_of(line);
  broken.rank = broken.rank.first(2);
  EXPECT_THROW(customizable_cch_of(broken, path.input()), CchError);
}

// The build counts upward arcs and lower triangles (pairs of upper neighbours of a rank) as the
// elimination fills the graph in, and refuses as soon as either passes its limit: a structure
// builds within limits of exactly its own counts, and is refused one below either of them.
TEST(CchStructure, TheFillIsRefusedPastItsLimitsAsItGrows) {
  const auto path = make_graph(3, {{0, 1, 3}, {1, 2, 4}});  // ordered 1, 0, 2: fill arc (0, 2)
  EXPECT_EQ(build_cch(path.input(), V{1, 0, 2}, CchBuildLimits{3, 1}).cch_arc_count(), 3u);
  const auto refused = [&](const OwnedGraph& g, const V& order, CchBuildLimits limits) {
    try {
      build_cch(g.input(), order, limits);
    } catch (const CchError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refused(path, V{1, 0, 2}, CchBuildLimits{2, 1}),
            "contraction hierarchy would exceed its limit of 2 upward arcs");
  EXPECT_EQ(refused(path, V{1, 0, 2}, CchBuildLimits{3, 0}),
            "contraction hierarchy would exceed its limit of 0 lower triangles");

  std::mt19937 rng(5);
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const auto g = test::random_street_graph(seed, 3 + seed % 9, 4 + seed % 5);
    V order(g.node_count());
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    const Cch cch = build_cch(g.input(), order);
    std::uint64_t triangles = 0;
    for (std::uint32_t x = 0; x < cch.node_count(); ++x) {
      const std::uint64_t d = cch.up_first_out[x + 1] - cch.up_first_out[x];
      triangles += d * (d - (d > 0)) / 2;
    }
    const CchBuildLimits exact{cch.cch_arc_count(), triangles};
    EXPECT_EQ(build_cch(g.input(), order, exact).up_head, cch.up_head);
    if (exact.arcs > 0) {
      EXPECT_NE(refused(g, order, {exact.arcs - 1, exact.triangles}), "");
    }
    if (exact.triangles > 0) {
      EXPECT_NE(refused(g, order, {exact.arcs, exact.triangles - 1}), "");
    }
  }
  // By default: 32 upward arcs per input arc and 2^20 more, 4096 triangles per input arc and 2^26.
  EXPECT_EQ(build_limits_for(1000).arcs, 32000u + (1u << 20));
  EXPECT_EQ(build_limits_for(1000).triangles, 4096000u + (1u << 26));
}

TEST(CchOrder, DegreeOrderCountsArcEnds) {
  EXPECT_EQ(order_by_degree(make_graph(0, {}).input()), V{});
  EXPECT_EQ(order_by_degree(make_graph(1, {}).input()), (V{0}));
  // 0: loop (2), 1: two parallel arcs to 2 (2), 2: 2 + 1, 3: 1, 4: isolated.
  const auto g = make_graph(5, {{0, 0, 1}, {1, 2, 1}, {1, 2, 1}, {3, 2, 1}});
  EXPECT_EQ(order_by_degree(g.input()), (V{4, 3, 0, 1, 2}));
}

TEST(CchStructure, ContractViolationsRaiseErrors) {
  const auto g = make_graph(3, {{0, 1, 3}, {1, 2, 4}});
  EXPECT_THROW(build_cch(g.input(), V{0, 1}), CchError);
  EXPECT_THROW(build_cch(g.input(), V{0, 1, 3}), CchError);
  EXPECT_THROW(build_cch(g.input(), V{0, 1, 1}), CchError);
  auto bad_head = g;
  bad_head.head[1] = 7;
  EXPECT_THROW(build_cch(bad_head.input(), V{0, 1, 2}), CchError);
  EXPECT_THROW(order_by_degree(bad_head.input()), CchError);
  auto past_end = g;
  past_end.first_out.back() = 5;
  EXPECT_THROW(build_cch(past_end.input(), V{0, 1, 2}), CchError);

  const Cch cch = build_cch(g.input(), V{1, 0, 2});
  EXPECT_THROW(customize(cch, V{1}), CchError);
  Cch broken = cch;
  broken.down_to_up[0] = 9;
  EXPECT_THROW(prepare_customization(broken), CchError);
  Cch not_chordal = cch;  // drop the fill arc's place in 1's list: (0,2) has no (1,2)
  not_chordal.up_head[2] = 2;
  not_chordal.up_first_out = {0, 2, 2, 3};
  EXPECT_THROW(prepare_customization(not_chordal), CchError);
}

}  // namespace
}  // namespace kesu::cch
