// Walking paths between seed lists: the goal-directed search (with and without chain
// contraction) and the street CCH's unpacked paths against a Dijkstra over the snapshot's
// edges on seeded random graphs, the chain expansion's failures, the bound on rebuilt paths,
// thinning, and the joins through terminal attachments.
#include <gtest/gtest.h>

#include <cmath>
#include <queue>
#include <random>

#include "coordinate/street_paths.h"
#include "street/geometry.h"
#include "street_search/contracted_path.h"
#include "street_search/path_fixture.h"
#include "street_search/street_cch_fixture.h"
#include "street_search/street_paths.h"
#include "common/test_values.h"

namespace kesu::street_search {
namespace {

using street::SnapCandidate;
using testing::TempDir;
using namespace testing;

using test::kNone;

// One to three seeds around a node: the node itself and some of its out-neighbours, each at
// least as far as the great circle from the point.
std::vector<SnapCandidate> seeds_around(std::mt19937_64& rng, const street::StreetGraphView& g, std::uint32_t node) {
  // Each call draws from its own distribution on the shared engine, so the seeds a test gets
  // depend on how many draws came before it.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The node itself is always the first seed, at 0 to 5 m, as if the point stood almost on it.
  std::vector<SnapCandidate> seeds{{5 * unit(rng), node}};
  for (std::uint32_t e = g.edge_offsets[node]; e < g.edge_offsets[node + 1] && seeds.size() < 3; ++e) {
    const std::uint32_t v = g.edge_targets[e];
    // An out-neighbour is skipped if it is the node itself (a loop edge), if a coin flip fails, or
    // if it is already a seed; a node with no other out-targets keeps just the one seed.
    if (v == node || unit(rng) < 0.5 || std::any_of(seeds.begin(), seeds.end(), [&](auto& s) { return s.node == v; })) {
      continue;
    }
    const double gc = great_circle_m(g.node_lons[node], g.node_lats[node], g.node_lons[v], g.node_lats[v]);
    // The factor runs from 1.05 to 2.05, so a seed is never nearer than the straight line; with
    // the graph's edges also no shorter than the great circle, a bound that search may take from
    // the great circle still holds. For example, a neighbour 80 m away drawn at 0.3 gets 108 m.
    seeds.push_back({gc * (1.05 + unit(rng)), v});
  }
  return seeds;
}

TEST(StreetPathDifferential, SearchesAndCchPathsEqualDijkstraBetweenSeedLists) {
  TempDir dir("paths");
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int found = 0, missing = 0;
  // The rounds build graphs of 90, 130, 170 and 210 base nodes, plus any pass-through nodes the
  // generator adds.
  for (int graph_round = 0; graph_round < 4; ++graph_round) {
    auto indexed = testing::indexed_kernel(dir, geometric_graph(rng, 90 + 40 * graph_round));
    coordinate::CoordinateKernel& kernel = indexed.kernel;
    ASSERT_TRUE(kernel.street_cch);
    const street::StreetSnapshot& snapshot = *kernel.snapshot;
    const auto g = street::street_graph_view(snapshot).value();
    const std::uint32_t n = snapshot.node_count();
    for (int pair = 0; pair < 60; ++pair) {
      // Both ends are drawn from all snapshot nodes, pass-through nodes included; equal draws are
      // skipped and never counted.
      const std::uint32_t a = static_cast<std::uint32_t>(unit(rng) * n), b = static_cast<std::uint32_t>(unit(rng) * n);
      if (a == b) continue;
      const auto origin = seeds_around(rng, g, a), destination = seeds_around(rng, g, b);
      const street::PathEnds ends{g.node_lons[a], g.node_lats[a], g.node_lons[b], g.node_lats[b]};
      // Bounds of 800 to 3300 m against graphs about 1.5 km across leave some pairs out of reach,
      // which the count of missing pairs at the end relies on.
      const double bound = 800 + 2500 * unit(rng);
      // The Dijkstra starts each origin seed at its seed distance, so adding a destination seed's
      // distance gives the full walk for that seed; the least over all destination seeds is what
      // every search must report.
      const auto dist = dijkstra_m(g, origin);
      double expected = INFINITY;
      for (const auto& d : destination) expected = std::fmin(expected, dist[d.node] + d.distance);
      // A walk exactly at the bound counts as reachable.
      const bool reachable = expected <= bound;
      (reachable ? found : missing)++;

      // The search must equal the Dijkstra exactly with and without chain contraction; contraction
      // may only change the work done, not the path's length.
      for (const bool contract : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "graph " << graph_round << " pair " << pair << " contract " << contract);
        auto path = route_contracted_street_path(snapshot, kernel.forward_path_search, kernel.backward_path_search,
                                                 origin, destination, bound, ends, contract);
        ASSERT_TRUE(path.ok()) << path.error().message;
        ASSERT_EQ(path->has_value(), reachable) << expected << " within " << bound;
        if (!reachable) continue;
        const StreetPathCandidate& p = **path;
        EXPECT_NEAR(p.distance_m, expected, 1e-6);
        EXPECT_FALSE(p.cch_accelerated);
        ASSERT_FALSE(p.nodes.empty());
        // seed_at also fails the test if the path's first or last node is no seed at all, so this
        // checks both that the path starts and ends on seeds and that the reported snap distances
        // are theirs.
        EXPECT_EQ(p.origin_snap_distance_m, seed_at(origin, p.nodes.front()));
        EXPECT_EQ(p.destination_snap_distance_m, seed_at(destination, p.nodes.back()));
        // Summing the shortest edge between each pair of consecutive nodes proves the node list is
        // a real walk along street edges whose length matches the reported distance.
        EXPECT_NEAR(walked_m(g, p.nodes) + p.origin_snap_distance_m + p.destination_snap_distance_m, p.distance_m,
                    1e-6);
        if (!contract) {
          EXPECT_EQ(p.chain_skipped_nodes, 0u);
          EXPECT_EQ(p.contracted_arc_relaxations, 0u);
        }
      }

      auto unpacked = unpack_street_cch_path(snapshot, *kernel.street_cch, origin, destination, bound);
      ASSERT_TRUE(unpacked.ok()) << unpacked.error().message;
      // The index rounds lengths to 0.1 mm: a path it takes for shortest may be longer by that.
      if (std::abs(expected - bound) < 0.05) continue;
      ASSERT_EQ(unpacked->has_value(), reachable) << "pair " << pair;
      if (!reachable) continue;
      const StreetPathCandidate& u = **unpacked;
      // A centimetre of slack on the distance against the Dijkstra, for the index's rounding,
      // while the walk over the returned nodes must still match the path's own reported distance
      // to 1e-6.
      EXPECT_NEAR(u.distance_m, expected, 0.01);
      EXPECT_TRUE(u.cch_accelerated);
      EXPECT_EQ(u.origin_snap_distance_m, seed_at(origin, u.nodes.front()));
      EXPECT_EQ(u.destination_snap_distance_m, seed_at(destination, u.nodes.back()));
      EXPECT_NEAR(walked_m(g, u.nodes) + u.origin_snap_distance_m + u.destination_snap_distance_m, u.distance_m, 1e-6);
    }
  }
  // Both counts must be large so that both the found and the not-found branches get exercised
  // across the seeded graphs.
  EXPECT_GT(found, 100) << missing << " missing";
  EXPECT_GT(missing, 10) << found << " found";
}

TEST(StreetPathEdgeCases, SeedListsThatMeetOrCannotMeet) {
  TempDir dir("paths-edge");
  // Two streets far apart: 0 - 1 - 2 (two-way, 2 a chain end) and 3 - 4.
  street::testing::LocalFrame f;
  tools::StreetGraphInput input;
  input.cell_degrees = 0.001;
  for (const auto& [east, north] : {std::pair{0.0, 0.0}, {100.0, 0.0}, {200.0, 0.0}, {0.0, 500.0}, {100.0, 500.0}}) {
    input.lon.push_back(f.lon(east));
    input.lat.push_back(f.lat(north));
  }
  for (const auto& [a, b] : {std::pair{0u, 1u}, {1u, 2u}, {3u, 4u}}) {
    input.edges.push_back({a, b, 100});
    input.edges.push_back({b, a, 100});
  }
  auto loaded = street::testing::load_graph(dir, input);
  coordinate::CoordinateKernel kernel = coordinate::build_kernel_state(loaded.snapshot);
  // Maps an input node index to the node number the loaded snapshot gave it.
  auto id = [&](std::uint32_t i) { return loaded.node(i); };
  const street::PathEnds ends{f.lon(0), f.lat(0), f.lon(200), f.lat(0)};
  // Every call uses a 1000 m bound and unwraps the result, so any error fails the test here.
  auto route = [&](std::vector<SnapCandidate> o, std::vector<SnapCandidate> d, bool contract) {
    return route_contracted_street_path(*kernel.snapshot, kernel.forward_path_search, kernel.backward_path_search, o,
                                        d, 1000, ends, contract)
        .value();
  };
  // A node on both lists: the single-node path, its total both seed distances.
  const auto shared = route({{3, id(1)}, {4, id(0)}}, {{2, id(1)}}, true);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->nodes, std::vector<std::uint32_t>{id(1)});
  // 3 m origin seed plus 2 m destination seed at node 1; the path through node 0 would total 4 +
  // 100 + 2 = 106 m.
  EXPECT_EQ(shared->distance_m, 5);
  // Other components: nothing settles.
  EXPECT_FALSE(route({{0, id(0)}}, {{0, id(4)}}, false));
  // With contraction the middle node is no label of its own, yet a seed there is met.
  const auto through = route({{0, id(0)}}, {{0, id(2)}}, true);
  ASSERT_TRUE(through);
  // The contracted search must still hand back every raw node of the chain, not just its ends.
  EXPECT_EQ(through->nodes, (std::vector<std::uint32_t>{id(0), id(1), id(2)}));
  const auto to_middle = route({{0, id(0)}}, {{7, id(1)}}, true);
  ASSERT_TRUE(to_middle);
  EXPECT_EQ(to_middle->nodes, (std::vector<std::uint32_t>{id(0), id(1)}));
  // 0 m seed, the 100 m edge, then the 7 m destination seed.
  EXPECT_EQ(to_middle->distance_m, 107);
  // Equal totals: the smaller seed sum wins, then the smaller destination seed distance.
  const auto tie = route({{0, id(0)}, {100, id(1)}}, {{100, id(1)}, {0, id(2)}}, false);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->distance_m, 200);
  EXPECT_EQ(tie->origin_snap_distance_m + tie->destination_snap_distance_m, 0);
}

// Out-adjacency spans for expand_contracted_chain: `lists[v]` are v's out-targets.
struct Adjacency {
  // offsets starts with one 0 so that offsets[v] to offsets[v + 1] spans v's targets, as in the
  // snapshot's edge layout.
  std::vector<std::uint32_t> offsets{0}, targets;
  explicit Adjacency(const std::vector<std::vector<std::uint32_t>>& lists) {
    for (const auto& l : lists) {
      targets.insert(targets.end(), l.begin(), l.end());
      offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    }
  }
};

TEST(ContractedChainExpansion, WalksChainsAndRefusesWhatIsNone) {
  // 0 - 1 - 2 - 3 a chain; 4 branches (three neighbours); 5 - 6 - 7 - 8 - 5 a ring.
  const Adjacency g({{1}, {0, 2}, {1, 3}, {2}, {0, 1, 2}, {6, 8}, {5, 7}, {6, 8}, {7, 5}});
  struct Case {
    std::uint32_t start, end, via;
    std::vector<std::uint32_t> appended;
    const char* error;
  } cases[] = {
      {0, 3, 1, {1, 2, 3}, nullptr},
      {3, 0, 2, {2, 1, 0}, nullptr},
      {2, 2, kNone, {}, nullptr},
      {0, 1, 1, {1}, nullptr},
      {0, 3, kNone, {1}, "Contracted street predecessor is missing its first raw node."},
      {0, 3, 4, {4}, "Contracted street path encountered a non-chain interior node."},
      {5, 0, 6, {}, "Contracted street path contains a topology cycle without a query terminal."},
  };
  for (const Case& c : cases) {
    // The output starts with the start node, as a path being built would; only what the expansion
    // appends is compared, and the appended lists of failing cases are not checked.
    std::vector<std::uint32_t> out{c.start};
    auto r = expand_contracted_chain(c.start, c.end, c.via, out, g.offsets, g.targets);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // Removes the start node so only the appended nodes are compared.
      out.erase(out.begin());
      EXPECT_EQ(out, c.appended);
    }
  }
}

TEST(ContractedChainExpansion, RebuildsAtMostOneHundredThousandNodes) {
  // A line 0 - 1 - ... - 100000 of pass-through nodes.
  std::vector<std::vector<std::uint32_t>> lists(100001);
  lists[0] = {1};
  for (std::uint32_t v = 1; v < 100000; ++v) lists[v] = {v - 1, v + 1};
  lists[100000] = {99999};
  const Adjacency g(lists);
  std::vector<std::uint32_t> out{0};
  // Ending at 99999 gives the start plus 99999 appended nodes, 100000 in all, which is accepted.
  ASSERT_TRUE(expand_contracted_chain(0, 99999, 1, out, g.offsets, g.targets).ok());
  EXPECT_EQ(out.size(), 100000u);
  out = {0};
  // Reaching 100000 would need 100001 nodes in the output, one more than allowed.
  auto too_long = expand_contracted_chain(0, 100000, 1, out, g.offsets, g.targets);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, kContractedPathTooLong);
}

TEST(LongWalks, PathsOfOneHundredThousandNodesFailInsteadOfBeingCut) {
  // 100,000 nodes 0.2 m apart on a straight street: the search reaches the far end, and its
  // path would hold 100,000 nodes; so would a forest chain of the same nodes.
  TempDir dir("paths-long");
  tools::StreetGraphInput input;
  input.cell_degrees = 0.002;
  street::testing::LocalFrame f;
  const std::uint32_t n = 100000;
  for (std::uint32_t i = 0; i < n; ++i) {
    input.lon.push_back(f.lon(0.2 * i));
    input.lat.push_back(f.lat(0));
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    input.edges.push_back({i, i + 1, 0.2});
    input.edges.push_back({i + 1, i, 0.2});
  }
  auto loaded = street::testing::load_graph(dir, input);
  coordinate::CoordinateKernel kernel = coordinate::build_kernel_state(loaded.snapshot);
  const street::PathEnds ends{f.lon(0), f.lat(0), f.lon(0.2 * (n - 1)), f.lat(0)};
  // The path to node n - 2 holds n - 1 = 99999 nodes, to node n - 1 it holds 100000; both lie
  // within the 25000 m bound (at most 0.2 × 99999 ≈ 20000 m), so only the node count separates
  // them.
  const std::vector<SnapCandidate> near{{0, loaded.node(n - 2)}}, far{{0, loaded.node(n - 1)}};
  const std::vector<SnapCandidate> origin{{0, loaded.node(0)}};
  // Without contraction every node is a label; the walk back from the far end collects them all.
  auto shorter = route_contracted_street_path(*kernel.snapshot, kernel.forward_path_search,
                                              kernel.backward_path_search, origin, near, 25000, ends, false);
  ASSERT_TRUE(shorter.ok()) << shorter.error().message;
  ASSERT_TRUE(*shorter);
  EXPECT_EQ((*shorter)->nodes.size(), n - 1);
  EXPECT_EQ((*shorter)->nodes.front(), loaded.node(0));
  auto longer = route_contracted_street_path(*kernel.snapshot, kernel.forward_path_search,
                                             kernel.backward_path_search, origin, far, 25000, ends, false);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message, kContractedPathTooLong);

  // A retained origin frontier whose member was reached at the end of a forest chain.
  for (const std::uint32_t length : {99999u, 100000u}) {
    auto frontier = std::make_shared<EndpointFrontier>();
    frontier->seeds = origin;
    frontier->longitude = ends.origin_lon;
    frontier->latitude = ends.origin_lat;
    frontier->maximum_walk_m = 25000;
    frontier->hit_members = {0};
    // The member's reported distance is the walk along the chain, 0.2 m per step between `length`
    // nodes.
    frontier->hit_distances_m = {0.2 * (length - 1)};
    frontier->hit_nodes = {loaded.node(length - 1)};
    for (std::uint32_t i = 0; i < length; ++i) {
      frontier->forest.push_back({loaded.node(i), i == 0 ? kNone : loaded.node(i - 1), loaded.node(i)});
    }
    // The forest is sorted by node because lookups into it search by node with a binary search.
    std::sort(frontier->forest.begin(), frontier->forest.end(),
              [](const ForestEntry& x, const ForestEntry& y) { return x.node < y.node; });
    kernel.origin_frontier = std::move(frontier);
    // The request below must carry the kernel's current token, or it is refused as stale.
    kernel.query_token = 7;
    auto path = materialize_path(kernel, {7, "origin", 0, 2});
    if (length == 99999u) {
      ASSERT_TRUE(path.ok()) << path.error().message;
      // With a budget of 2 the geometry keeps the first, a middle and the last point of the chain.
      EXPECT_EQ(*path, (std::vector<double>{input.lon[0], input.lat[0], input.lon[50000], input.lat[50000],
                                            input.lon[99998], input.lat[99998]}));
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().message, "Ondu shared predecessor forest exceeds its path bound.");
    }
  }
}

TEST(PathGeometry, ThinsToTheBudgetKeepingBothEnds) {
  TempDir dir("paths-thin");
  tools::StreetGraphInput input;
  input.cell_degrees = 0.001;
  for (int i = 0; i < 10; ++i) {
    input.lon.push_back(8.47 + 0.0001 * i);
    input.lat.push_back(49.48);
  }
  auto loaded = street::testing::load_graph(dir, input);
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t i = 0; i < 10; ++i) nodes.push_back(loaded.node(i));
  struct Case {
    std::size_t length;
    std::uint32_t budget;
    std::vector<int> positions;
  } cases[] = {{10, 0, {0, 5, 9}}, {10, 1, {0, 5, 9}}, {10, 2, {0, 5, 9}}, {10, 3, {0, 4, 8, 9}},
               {10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {1, 0, {0}}, {0, 5, {}}};
  for (const Case& c : cases) {
    auto coordinates = path_node_coordinates(*loaded.snapshot, nullptr, std::span(nodes).first(c.length), c.budget);
    ASSERT_TRUE(coordinates.ok());
    std::vector<double> expected;
    for (const int p : c.positions) {
      expected.push_back(input.lon[p]);
      expected.push_back(input.lat[p]);
    }
    EXPECT_EQ(*coordinates, expected) << "length " << c.length << " budget " << c.budget;
  }
}

TEST(TerminalJoins, DirectWalksAndChainsThroughAttachments) {
  // Origin attachment: seed 100 (itself), 101 from 100, 7 from 101. Destination attachment:
  // seed 200, 9 from 200.
  street::TerminalAccessAttachment a, b;
  a.seeds = {{2, 100}};
  // Each label reads node, then distance from the attachment's seed and predecessor node; node 100
  // is its own predecessor and so ends a traced chain.
  a.labels = {{100, {2, 100}}, {101, {5, 100}}, {7, {9, 101}}, {8, {30, 101}}};
  b.seeds = {{1, 200}, {3, 8}};
  b.labels = {{200, {1, 200}}, {9, {4, 200}}};

  EXPECT_EQ(trace_predecessor_chain(a, 7), (std::vector<std::uint32_t>{100, 101, 7}));
  // A node with no label traces to just itself.
  EXPECT_EQ(trace_predecessor_chain(a, 55), (std::vector<std::uint32_t>{55}));
  EXPECT_EQ(extend_path_with_predecessors(a, {7, 20, 9}, false), (std::vector<std::uint32_t>{100, 101, 7, 20, 9}));
  // For the destination side the chain from the last node is appended in reverse, here 9 back to
  // its seed 200.
  EXPECT_EQ(extend_path_with_predecessors(b, {7, 20, 9}, true), (std::vector<std::uint32_t>{7, 20, 9, 200}));
  EXPECT_TRUE(extend_path_with_predecessors(a, {}, true).empty());
  const auto meeting = best_meeting_node(a, b.seeds);
  ASSERT_TRUE(meeting);
  // Only node 8 is both labelled in the origin attachment and a destination seed: 30 m from the
  // origin plus its 3 m seed gives 33.
  EXPECT_EQ(*meeting, (std::pair<double, std::uint32_t>{33, 8}));

  StreetPathCandidate street;
  street.nodes = {7, 20, 9};
  street.distance_m = 40;
  // A street path of 40 m loses to the direct walk of 33 m.
  const auto direct = select_direct_walk_path(street, &a, &b, 1000);
  ASSERT_TRUE(direct);
  // The direct walk is the traced chain to the meeting node, with the origin seed's 2 m and node
  // 8's destination seed of 3 m as its snap distances.
  EXPECT_EQ(direct->nodes, (std::vector<std::uint32_t>{100, 101, 8}));
  EXPECT_EQ(direct->distance_m, 33);
  EXPECT_EQ(direct->origin_snap_distance_m, 2);
  EXPECT_EQ(direct->destination_snap_distance_m, 3);
  // An equal one keeps the street path, extended at both ends; a bound below 33 m too.
  for (const double bound : {1000.0, 32.0}) {
    // At bound 1000 a 33 m street path ties the direct walk and is kept; at bound 32 the 33 m
    // direct walk exceeds the bound, so the 40 m street path is kept.
    street.distance_m = bound == 1000.0 ? 33 : 40;
    const auto kept = select_direct_walk_path(street, &a, &b, bound);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->nodes, (std::vector<std::uint32_t>{100, 101, 7, 20, 9, 200}));
    EXPECT_EQ(kept->distance_m, street.distance_m);
    EXPECT_EQ(kept->origin_snap_distance_m, 2);
    EXPECT_EQ(kept->destination_snap_distance_m, 1);
  }
  // With no street path and no destination attachment there is nothing to return.
  EXPECT_FALSE(select_direct_walk_path(std::nullopt, &a, nullptr, 1000));
}

}  // namespace
}  // namespace kesu::street_search
