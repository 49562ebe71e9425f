// Nested-dissection orders and inertial flow cuts: worked examples, brute-force references
// (a maximum flow for the cut, a literal recursive dissection for the order), and the
// permutation and thread-count properties of orders of hostile random graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "../../../cch/src/order/nd/inertial.h"
#include "cch_nd/chordal_fill.h"
#include "kesu/cch/nested_dissection.h"
#include "kesu/cch/pool.h"

namespace kesu::cch {
namespace {

using nd::BitSet;
using nd::FlowCut;
using nd::FragmentGraph;

// Tests the inertial flow cut and the nested-dissection orders built on it. Graph holds an edge
// list with per-node latitude and longitude. kEntries holds the two order entry points, best
// balance first and fixed balance second, and every order test runs both. Cut results are checked
// against worked examples and against reference_max_flow, run on each projection's terminal sets.
// Orders are checked against ReferenceDissection, which applies the library's cut functions and
// splits components step by step, and also for being permutations, for not changing with the
// thread count and, through upward_arc_count, for fill on a grid.
struct Graph {
  std::uint32_t n = 0;
  std::vector<std::uint32_t> tail, head;
  std::vector<float> lat, lon;
};

// Collects the members in the order for_each visits them.
std::vector<std::uint32_t> members(const BitSet& set) {
  std::vector<std::uint32_t> out;
  set.for_each([&](std::uint32_t i) { out.push_back(i); });
  return out;
}

using Order = std::vector<std::uint32_t>;
using OrderFn = Order (*)(std::uint32_t, std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                          std::span<const float>, std::span<const float>);
// Index 0 is the best-balance order and index 1 the fixed-balance order;
// MatchesALiteralReferenceDissection relies on this pairing.
constexpr OrderFn kEntries[] = {&order_by_inertial_dissection, &order_by_inertial_dissection_fixed_balance};

Order order_of(OrderFn fn, const Graph& g) { return fn(g.n, g.tail, g.head, g.lat, g.lon); }

// Builds the fragment graph from the edge list, then cuts it at one balance percentage using the
// node coordinates.
FlowCut cut_of(const Graph& g, std::uint32_t balance) {
  const FragmentGraph f = nd::build_fragment_graph(g.n, g.tail, g.head);
  return nd::inertial_flow_cut(f, balance, {g.lat, g.lon});
}

// The path 0 - 1 - 2 at (latitude, longitude) (0, 0), (1, 2), (3, 1).
Graph worked_path() { return Graph{3, {0, 1}, {1, 2}, {0, 1, 3}, {0, 2, 1}}; }

TEST(InertialFlowCut, WorkedExamples) {
  // The same side {2} and flow 1 are expected for every balance from 1 to 40 on the three-node
  // path.
  for (std::uint32_t balance : {1U, 25U, 33U, 40U}) {
    const FlowCut cut = cut_of(worked_path(), balance);
    EXPECT_EQ(members(cut.side), (std::vector<std::uint32_t>{2})) << balance;
    EXPECT_EQ(cut.side_count, 1U);
    EXPECT_EQ(cut.flow, 1U);
  }
  // Two nodes: flow A wins and its source, the southern node, is the side.
  for (float south : {0.0F, 2.0F}) {
    // Both nodes share longitude 5. With south = 0, node 0 is southern; with south = 2, node 1
    // (latitude 1) is, and that node is the side.
    const Graph two{2, {0}, {1}, {south, 1.0F}, {5.0F, 5.0F}};
    const FlowCut cut = cut_of(two, 33);
    EXPECT_EQ(members(cut.side), (std::vector<std::uint32_t>{south == 0.0F ? 0U : 1U}));
    EXPECT_EQ(cut.side_count, 1U);
    EXPECT_EQ(cut.flow, 1U);
  }
  // Parallel edges each carry a unit.
  EXPECT_EQ(cut_of(Graph{2, {0, 1}, {1, 0}, {0, 1}, {0, 0}}, 40).flow, 2U);
  // A west-east path at one latitude is cut with one edge whatever flow A does.
  Graph line{8, {}, {}, std::vector<float>(8, 49.0F), {}};
  for (std::uint32_t i = 0; i < 8; ++i) {
    // Longitude grows by 0.01 per node, so the nodes run west to east in index order.
    line.lon.push_back(8.0F + 0.01F * static_cast<float>(i));
    if (i + 1 < 8) {
      line.tail.push_back(i);
      line.head.push_back(i + 1);
    }
  }
  EXPECT_EQ(cut_of(line, 25).flow, 1U);
  // Every node a terminal (n = 2k): the result is the chosen flow's source set.
  const Graph square{4, {0, 1, 2}, {1, 2, 3}, {0, 1, 2, 3}, {0, 0, 0, 0}};
  // At balance 50 on four nodes, nodes 0 and 1 form the source set and become the side.
  const FlowCut half = cut_of(square, 50);
  EXPECT_EQ(members(half.side), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(half.side_count, 2U);
}

TEST(InertialFlowCut, TerminalCounts) {
  struct Case {
    std::uint32_t n, balance, k;
  };
  // The last case uses the largest 32-bit node count.
  for (const Case& c : {Case{3, 33, 1}, Case{303, 33, 99}, Case{4, 25, 1}, Case{5, 40, 2}, Case{2, 40, 1},
                        Case{0xFFFFFFFFU, 40, 42949672}}) {
    EXPECT_EQ(nd::terminal_count(c.n, c.balance), c.k) << c.n << " " << c.balance;
  }
  // A single node is rejected.
  EXPECT_THROW(nd::terminal_count(1, 33), NestedDissectionError);
}

TEST(InertialFlowCut, EqualRatiosPreferTheLargerBalance) {
  const auto cuts = [](std::uint32_t f25, std::uint32_t s25, std::uint32_t f33, std::uint32_t s33, std::uint32_t f40,
                       std::uint32_t s40) {
    // Only flow and side_count are filled in, the two values the choice is made from; c[0], c[1]
    // and c[2] hold balances 25, 33 and 40.
    std::array<FlowCut, 3> c;
    c[0].flow = f25, c[0].side_count = s25;
    c[1].flow = f33, c[1].side_count = s33;
    c[2].flow = f40, c[2].side_count = s40;
    return nd::choose_best_balance(c);
  };
  // All three ratios are 0.1, so the tie goes to the largest balance, index 2.
  EXPECT_EQ(cuts(1, 10, 2, 20, 3, 30), 2U);
  // 4/30 ≈ 0.133 is worse than 0.1, so the tie between 25 and 33 goes to index 1.
  EXPECT_EQ(cuts(1, 10, 2, 20, 4, 30), 1U);
  // 1/11 ≈ 0.091 beats 0.1, so index 0 wins.
  EXPECT_EQ(cuts(1, 11, 2, 20, 3, 30), 0U);
  // 1/11 at balance 33 beats 1/10 and 4/30, so index 1 wins.
  EXPECT_EQ(cuts(1, 10, 1, 11, 4, 30), 1U);
}

// Unit-capacity undirected maximum flow by breadth-first augmenting paths.
std::uint32_t reference_max_flow(const FragmentGraph& f, const BitSet& sources, const BitSet& targets) {
  // Each undirected edge appears as an arc and its twin; flow[a] = -flow[twin[a]] holds
  // throughout.
  const std::uint32_t n = f.node_count();
  std::vector<int> flow(f.arc_count(), 0);  // +1 along the arc, -1 against it
  std::uint32_t value = 0;
  for (;;) {
    std::vector<std::uint32_t> via(n, 0xFFFFFFFFU);
    std::vector<bool> seen(n, false);
    std::queue<std::uint32_t> queue;
    // All sources are seeded at once, making this a multi-source breadth-first search.
    sources.for_each([&](std::uint32_t s) { seen[s] = true, queue.push(s); });
    std::uint32_t reached = 0xFFFFFFFFU;
    while (!queue.empty() && reached == 0xFFFFFFFFU) {
      const std::uint32_t u = queue.front();
      queue.pop();
      for (std::uint32_t a = f.first_out[u]; a < f.first_out[u + 1]; ++a) {
        const std::uint32_t h = f.head[a];
        // An arc is usable while flow[a] < 1. If its twin carries the unit, flow[a] is -1 and
        // pushing along a cancels that unit.
        if (flow[a] < 1 && !seen[h]) {
          seen[h] = true;
          via[h] = a;
          // The search stops at the first target reached, and that node is where the path trace
          // starts.
          if (targets.test(h)) {
            reached = h;
            break;
          }
          queue.push(h);
        }
      }
    }
    // When no target can be reached, the units pushed so far form a maximum flow.
    if (reached == 0xFFFFFFFFU) {
      return value;
    }
    // The path is walked back from the target through via until a source, adding one unit to each
    // arc and taking one from its twin.
    for (std::uint32_t v = reached; !sources.test(v); v = f.tail[via[v]]) {
      ++flow[via[v]];
      --flow[f.twin[via[v]]];
    }
    ++value;
  }
}

// Random connected graph: a spanning tree plus extra, parallel and loop arcs, with
// coordinates drawn from a few values so that keys tie.
Graph random_connected(std::mt19937& rng, std::uint32_t n) {
  // Each node i > 0 joins a random earlier node, giving a spanning tree; integer coordinates 0..6
  // make projection keys tie.
  Graph g;
  g.n = n;
  std::uniform_int_distribution<int> coord(0, 6);
  for (std::uint32_t i = 0; i < n; ++i) {
    g.lat.push_back(static_cast<float>(coord(rng)));
    g.lon.push_back(static_cast<float>(coord(rng)));
    if (i > 0) {
      g.tail.push_back(i);
      g.head.push_back(std::uniform_int_distribution<std::uint32_t>(0, i - 1)(rng));
    }
  }
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  // Up to 2n extra arcs between random endpoints, which can repeat existing edges or form loops.
  const std::uint32_t extra = std::uniform_int_distribution<std::uint32_t>(0, 2 * n)(rng);
  for (std::uint32_t i = 0; i < extra; ++i) {
    g.tail.push_back(node(rng));
    g.head.push_back(node(rng));
  }
  return g;
}

TEST(InertialFlowCut, MatchesReferenceFlowAndIsAMinimumCut) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const Graph g = random_connected(rng, std::uniform_int_distribution<std::uint32_t>(2, 60)(rng));
    const FragmentGraph f = nd::build_fragment_graph(g.n, g.tail, g.head);
    for (std::uint32_t balance : {25U, 33U, 40U}) {
      const FlowCut cut = nd::inertial_flow_cut(f, balance, {g.lat, g.lon});
      // The chosen flow is a maximum flow no larger than any other projection's.
      const std::uint32_t k = nd::terminal_count(g.n, balance);
      std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
      for (std::uint32_t p = 0; p < nd::kProjectionCount; ++p) {
        std::vector<float> keys;
        // For each projection, the code takes the first k entries of seq as sources and the last k
        // as targets and computes a reference flow; the library's flow must equal the least of
        // them.
        nd::projection_keys(f, {g.lat, g.lon}, p, keys);
        std::vector<std::uint32_t> seq(g.n);
        std::iota(seq.begin(), seq.end(), 0U);
        nd::select_projection_extremes(seq, k, keys);
        BitSet s(g.n), t(g.n);
        for (std::uint32_t i = 0; i < k; ++i) {
          s.set(seq[i]);
          t.set(seq[g.n - k + i]);
        }
        least = std::min(least, reference_max_flow(f, s, t));
      }
      ASSERT_EQ(cut.flow, least) << round;
      ASSERT_EQ(cut.side_count, cut.side.count());
      ASSERT_GE(cut.side_count, 1U);
      // The side is never empty and holds at most half the nodes.
      ASSERT_LE(cut.side_count, g.n / 2);
      // Twins run the other way, so each cut edge is counted once, from side to rest. When this
      // count equals the flow, the side is a minimum cut by max-flow/min-cut.
      std::uint32_t crossing = 0;
      for (std::uint32_t a = 0; a < f.arc_count(); ++a) {
        crossing += cut.side.test(f.tail[a]) && !cut.side.test(f.head[a]) ? 1 : 0;
      }
      ASSERT_EQ(crossing, cut.flow) << round;
    }
  }
}

TEST(NestedDissection, WorkedExamplesAndSmallCases) {
  for (OrderFn fn : kEntries) {
    // On the worked path the expected order is 2, 1, 0.
    EXPECT_EQ(order_of(fn, worked_path()), (Order{2, 1, 0}));
    EXPECT_EQ(order_of(fn, Graph{}), Order{});
    // A single node with a loop arc orders as just itself.
    EXPECT_EQ(order_of(fn, Graph{1, {0}, {0}, {1}, {1}}), Order{0});
    // Only loop arcs, and all nodes on one point: every node is a single, and singles come out in
    // reverse, 3, 2, 1, 0.
    EXPECT_EQ(order_of(fn, Graph{4, {1, 3}, {1, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}}), (Order{3, 2, 1, 0}));
    EXPECT_EQ(order_of(fn, Graph{2, {0}, {1}, {5, 1}, {0, 3}}), (Order{1, 0}));
    // Parallel and antiparallel arcs between the same two nodes give the same order as one edge.
    EXPECT_EQ(order_of(fn, Graph{2, {0, 1, 0}, {1, 0, 1}, {0, 1}, {2, 0}}), (Order{1, 0}));
    // Three isolated nodes beside a component on 3..9: the component first, then 2, 1, 0.
    Graph mixed{10, {}, {}, {}, {}};
    for (std::uint32_t i = 0; i < 10; ++i) {
      mixed.lat.push_back(static_cast<float>(i % 3));
      mixed.lon.push_back(static_cast<float>(i));
      // Nodes 4..9 link to 3, 3, 5, 5, 7 and 7 in turn, so 3..9 form one component and 0, 1 and 2
      // stay isolated.
      if (i >= 4) {
        mixed.tail.push_back(i);
        mixed.head.push_back(i - 1 - (i % 2));
      }
    }
    const Order order = order_of(fn, mixed);
    ASSERT_EQ(order.size(), 10U);
    // Isolated nodes are ordered after the component, in reverse.
    EXPECT_EQ(Order(order.end() - 3, order.end()), (Order{2, 1, 0}));
    Order component(order.begin(), order.end() - 3);
    std::sort(component.begin(), component.end());
    EXPECT_EQ(component, (Order{3, 4, 5, 6, 7, 8, 9}));
  }
}

TEST(NestedDissection, RejectsMalformedInput) {
  const std::vector<float> two{0, 1};
  const std::vector<std::uint32_t> one{0}, none;
  // Returns the error text, or "no error" when nothing was thrown, so a missing exception shows up
  // as a mismatch.
  const auto message = [](auto&& call) {
    try {
      call();
    } catch (const NestedDissectionError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  for (OrderFn fn : kEntries) {
    EXPECT_EQ(message([&] { fn(2, one, none, two, two); }), "tail and head must have equal length");
    EXPECT_EQ(message([&] { fn(3, one, one, two, std::vector<float>{0, 1, 2}); }),
              "latitude length must equal node_count");
    EXPECT_EQ(message([&] { fn(2, one, one, two, std::vector<float>{0}); }),
              "longitude length must equal node_count");
    // Head 2 is out of range for node_count 2.
    EXPECT_EQ(message([&] { fn(2, one, std::vector<std::uint32_t>{2}, two, two); }), "index out of range");
  }
}

// Hostile random graphs: several components of random shapes, isolated nodes, repeated,
// NaN and infinite coordinates, parallel, antiparallel and loop arcs.
Graph random_graph(std::mt19937& rng, std::uint32_t n) {
  Graph g;
  g.n = n;
  std::uniform_real_distribution<float> jitter(-0.3F, 0.3F);
  std::uniform_int_distribution<int> kind(0, 9);
  // Nodes are laid out in rows of side = floor(sqrt(n)) before jitter; for n = 17 that is rows of
  // 4.
  const std::uint32_t side = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::sqrt(double(n))));
  for (std::uint32_t i = 0; i < n; ++i) {
    const int k = kind(rng);
    float lat = static_cast<float>(i / side) + jitter(rng);
    float lon = static_cast<float>(i % side) + jitter(rng);
    if (k == 0) {
      lat = lon = 1.0F;  // a stack of nodes on one point
    } else if (k == 1 && i % 17 == 0) {
      lat = std::numeric_limits<float>::quiet_NaN();
    } else if (k == 1 && i % 17 == 1) {
      lat = std::numeric_limits<float>::infinity();  // lat - lon and lat + lon overflow or are NaN
      lon = i % 2 == 0 ? lat : -lat;
    }
    g.lat.push_back(lat);
    g.lon.push_back(lon);
  }
  std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    const int k = kind(rng);
    // A second draw of kind 0 or 1 gives node i no arcs of its own, though other nodes may still
    // link to it.
    if (k <= 1) {
      continue;  // leaves some nodes isolated
    }
    // Links i to its right neighbour within the same row.
    if (i % side + 1 < side && i + 1 < n) {
      g.tail.push_back(i), g.head.push_back(i + 1);
    }
    // The arc to the node below runs from the lower node up to i, so edges come in both
    // directions.
    if (i + side < n && k > 3) {
      g.tail.push_back(i + side), g.head.push_back(i);
    }
    if (k == 9) {
      g.tail.push_back(i), g.head.push_back(node(rng));  // long-range or loop arc
      g.tail.push_back(g.tail.back()), g.head.push_back(g.head.back());  // its parallel twin
    }
  }
  return g;
}

// Requires exactly n entries, each below n, and no repeats.
bool is_permutation_of_nodes(const Order& order, std::uint32_t n) {
  if (order.size() != n) {
    return false;
  }
  std::vector<bool> seen(n, false);
  for (std::uint32_t v : order) {
    if (v >= n || seen[v]) {
      return false;
    }
    seen[v] = true;
  }
  return true;
}

TEST(NestedDissection, OrdersArePermutationsIndependentOfThreadCount) {
  std::mt19937 rng(11);
  std::vector<std::uint32_t> sizes{2, 3, 5, 17, 64, 300, 1000};
  for (int i = 0; i < 20; ++i) {
    sizes.push_back(std::uniform_int_distribution<std::uint32_t>(2, 400)(rng));
  }
  sizes.push_back(12000);  // reaches the parallel cuts and pieces
  for (std::uint32_t n : sizes) {
    const Graph g = random_graph(rng, n);
    for (OrderFn fn : kEntries) {
      // The limit is reset to 0 before the asserts run, because a failing ASSERT returns and would
      // otherwise leave 8 threads set.
      set_max_threads(1);
      const Order serial = order_of(fn, g);
      set_max_threads(8);
      const Order parallel = order_of(fn, g);
      set_max_threads(0);
      ASSERT_TRUE(is_permutation_of_nodes(serial, n)) << n;
      ASSERT_EQ(serial, parallel) << n;
    }
  }
}

// A literal, recursive and unhurried reading of the dissection around the library's cut:
// components by an explicit-stack depth-first search, renumbering to pop positions, a
// stable re-sort of the arcs, multi-node pieces first and single nodes last in reverse.
struct ReferenceDissection {
  // coordinates and pool are passed to each cut, and best chooses between the best-balance and
  // fixed-balance cut.
  nd::Coordinates coordinates;
  nd::WorkspacePool pool;
  bool best = true;

  Order dissect(FragmentGraph g) {
    const std::uint32_t n = g.node_count();
    // A single node is a leaf of the recursion and yields its input id.
    if (n == 1) {
      return {g.input_ids[0]};
    }
    // Iterative depth-first search. Labels are set when a node is pushed, so each node is pushed
    // once. Positions follow pop order, and each component gets a contiguous position range.
    std::vector<std::uint32_t> label(n, 0xFFFFFFFFU), position(n), stack;
    std::uint32_t next = 0, components = 0;
    for (std::uint32_t root = 0; root < n; ++root) {
      if (label[root] != 0xFFFFFFFFU) {
        continue;
      }
      label[root] = components;
      stack.push_back(root);
      while (!stack.empty()) {
        const std::uint32_t u = stack.back();
        stack.pop_back();
        position[u] = next++;
        for (std::uint32_t a = g.first_out[u]; a < g.first_out[u + 1]; ++a) {
          if (label[g.head[a]] == 0xFFFFFFFFU) {
            label[g.head[a]] = components;
            stack.push_back(g.head[a]);
          }
        }
      }
      ++components;
    }
    std::vector<std::uint32_t> arcs(g.arc_count());
    std::iota(arcs.begin(), arcs.end(), 0U);
    // Arcs are sorted by (tail position, head position); stable_sort keeps parallel arcs in their
    // previous relative order.
    std::stable_sort(arcs.begin(), arcs.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::pair(position[g.tail[a]], position[g.head[a]]) < std::pair(position[g.tail[b]], position[g.head[b]]);
    });
    // new_arc maps each old arc index to its place in the sorted order.
    std::vector<std::uint32_t> new_arc(arcs.size());
    for (std::uint32_t i = 0; i < arcs.size(); ++i) {
      new_arc[arcs[i]] = i;
    }
    Order multi, singles;
    for (std::uint32_t c = 0; c < components; ++c) {
      std::vector<std::uint32_t> nodes;  // old local numbers by position
      // A quadratic scan that lists the component's nodes in position order.
      for (std::uint32_t p = 0; p < n; ++p) {
        for (std::uint32_t u = 0; u < n; ++u) {
          if (position[u] == p && label[u] == c) {
            nodes.push_back(u);
          }
        }
      }
      if (nodes.size() == 1) {
        singles.push_back(g.input_ids[nodes[0]]);
        continue;
      }
      // Positions within a component are contiguous, so subtracting base renumbers its nodes 0 to
      // size - 1.
      const std::uint32_t base = position[nodes[0]];
      FragmentGraph piece;
      std::vector<std::uint32_t> piece_arcs;
      // Because arcs are sorted by tail position, a component's arcs form one contiguous run of
      // the sorted order.
      for (std::uint32_t a : arcs) {
        if (label[g.tail[a]] == c) {
          piece_arcs.push_back(a);
        }
      }
      piece.first_out.assign(nodes.size() + 1, 0);
      for (std::uint32_t a : piece_arcs) {
        piece.tail.push_back(position[g.tail[a]] - base);
        piece.head.push_back(position[g.head[a]] - base);
        // Twin indices are made relative to the run's first arc; a multi-node component always has
        // arcs, so piece_arcs[0] exists.
        piece.twin.push_back(new_arc[g.twin[a]] - new_arc[piece_arcs[0]]);
        // Out-degrees are counted one slot ahead here and turned into offsets by the prefix sum
        // below.
        ++piece.first_out[piece.tail.back() + 1];
      }
      for (std::size_t u = 0; u < nodes.size(); ++u) {
        piece.first_out[u + 1] += piece.first_out[u];
        piece.input_ids.push_back(g.input_ids[nodes[u]]);
      }
      const Order sub = separate_and_dissect(std::move(piece));
      multi.insert(multi.end(), sub.begin(), sub.end());
    }
    // Multi-node pieces come first in component order, then singles in reverse.
    multi.insert(multi.end(), singles.rbegin(), singles.rend());
    return multi;
  }

  Order separate_and_dissect(FragmentGraph g) {
    // Separator nodes stay in the graph but lose all their arcs. dissect then treats them as
    // singles and orders them last.
    const BitSet separator = best ? nd::cut_fragment_best_balance(g, coordinates, pool)
                                  : nd::cut_fragment_fixed_balance(g, coordinates, pool);
    FragmentGraph kept;
    kept.input_ids = g.input_ids;
    kept.first_out.assign(g.node_count() + 1, 0);
    std::vector<std::uint32_t> new_arc(g.arc_count(), 0xFFFFFFFFU);
    // Surviving arcs are numbered in their original order, so first_out still matches tails sorted
    // by node.
    for (std::uint32_t a = 0, next = 0; a < g.arc_count(); ++a) {
      if (!separator.test(g.tail[a]) && !separator.test(g.head[a])) {
        new_arc[a] = next++;
      }
    }
    for (std::uint32_t a = 0; a < g.arc_count(); ++a) {
      if (new_arc[a] != 0xFFFFFFFFU) {
        kept.tail.push_back(g.tail[a]);
        kept.head.push_back(g.head[a]);
        // Both endpoints of a kept arc are off the separator, so its twin is kept too and new_arc
        // of the twin is valid.
        kept.twin.push_back(new_arc[g.twin[a]]);
        ++kept.first_out[g.tail[a] + 1];
      }
    }
    for (std::uint32_t u = 0; u < g.node_count(); ++u) {
      kept.first_out[u + 1] += kept.first_out[u];
    }
    return dissect(std::move(kept));
  }
};

TEST(NestedDissection, MatchesALiteralReferenceDissection) {
  std::mt19937 rng(23);
  for (int round = 0; round < 60; ++round) {
    // Even rounds use hostile graphs from one node up, odd rounds use connected graphs from two
    // nodes, and each is checked in both balance modes.
    const Graph g = round % 2 == 0 ? random_graph(rng, std::uniform_int_distribution<std::uint32_t>(1, 150)(rng))
                                   : random_connected(rng, std::uniform_int_distribution<std::uint32_t>(2, 150)(rng));
    for (bool best : {true, false}) {
      ReferenceDissection reference{{g.lat, g.lon}, {}, best};
      const Order expected = reference.dissect(nd::build_fragment_graph(g.n, g.tail, g.head));
      ASSERT_EQ(order_of(kEntries[best ? 0 : 1], g), expected) << round;
    }
  }
}

TEST(NestedDissection, OrdersAGridWithLittleFill) {
  // A 60 x 60 grid: nested dissection keeps the chordal fill near n log n, far below a
  // row-by-row order's n^1.5.
  constexpr std::uint32_t kSide = 60;
  Graph g{kSide * kSide, {}, {}, {}, {}};
  for (std::uint32_t r = 0; r < kSide; ++r) {
    for (std::uint32_t c = 0; c < kSide; ++c) {
      const std::uint32_t v = r * kSide + c;
      g.lat.push_back(static_cast<float>(r));
      g.lon.push_back(static_cast<float>(c));
      if (c + 1 < kSide) {
        g.tail.push_back(v), g.head.push_back(v + 1);
      }
      if (r + 1 < kSide) {
        g.tail.push_back(v), g.head.push_back(v + kSide);
      }
    }
  }
  // The row-by-row order is the identity on row-major numbering.
  Order rows(g.n);
  std::iota(rows.begin(), rows.end(), 0U);
  const std::uint64_t row_fill = test::upward_arc_count(g.n, g.tail, g.head, rows);
  for (OrderFn fn : kEntries) {
    const std::uint64_t nd_fill = test::upward_arc_count(g.n, g.tail, g.head, order_of(fn, g));
    // The nested-dissection fill must be less than half the row order's.
    EXPECT_LT(nd_fill * 2, row_fill) << nd_fill << " vs " << row_fill;
  }
}

}  // namespace
}  // namespace kesu::cch
