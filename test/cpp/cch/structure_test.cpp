// Structure build, degree order and customization on small graphs whose every array is known,
// and a structure joined again with the input arcs of its graph.
#include <gtest/gtest.h>

#include <optional>

#include "cch/graph_fixture.h"
#include "kesu/cch/error.h"
#include "kesu/cch/metric/customize.h"
#include "kesu/cch/order.h"
#include "kesu/cch/structure.h"

namespace kesu::cch {
namespace {

using test::make_graph;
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

TEST(CchStructure, BuildWithinAnArcLimitGivesUpOnlyPastIt) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const auto g = test::random_street_graph(seed, 12, 9);
    const V order = order_by_degree(g.input());
    const Cch whole = build_cch(g.input(), order);
    const std::uint32_t m = whole.cch_arc_count();
    const std::optional<Cch> at = build_cch_within(g.input(), order, m);
    ASSERT_TRUE(at.has_value()) << "seed " << seed;
    EXPECT_EQ(at->up_head, whole.up_head);
    EXPECT_EQ(at->input_arc_to_up, whole.input_arc_to_up);
    EXPECT_FALSE(build_cch_within(g.input(), order, m - 1).has_value()) << "seed " << seed;
  }
  // A star contracted from its centre fills in to a clique of its leaves: 190 arcs from 19.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> arcs;
  for (std::uint32_t leaf = 1; leaf < 20; ++leaf) arcs.emplace_back(0, leaf, 1);
  const auto star = make_graph(20, arcs);
  V centre_first(20);
  for (std::uint32_t x = 0; x < 20; ++x) centre_first[x] = x;
  EXPECT_EQ(build_cch(star.input(), centre_first).cch_arc_count(), 190u);
  EXPECT_TRUE(build_cch_within(star.input(), centre_first, 190).has_value());
  EXPECT_FALSE(build_cch_within(star.input(), centre_first, 189).has_value());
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
