// The local street search against a whole-graph Dijkstra on seeded random graphs (chains of
// degree-two nodes, one-way streets, rings, several components), both directions, with the
// predecessor forest replayed to the hit distances; generation wrap-around; the window at the
// grid's edges; a ring of chain nodes without a target.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "access_fixture.h"
#include "street/geometry.h"
#include "street_search/local_search.h"
#include "common/test_values.h"

namespace kesu::access {

using street_search::AccessProfile;
using street_search::AnchorSnap;
using street_search::EndpointFrontier;
using street_search::ForestEntry;
using street_search::member_anchors;
using street_search::street_target_entries;
using street_search::StreetTargetEntry;

namespace {

using namespace testing;
using street::SnapCandidate;
using street_search::search_local_street;

using test::kNone;

// Walks a forest segment from `from` through `via` along chain nodes to `to`; its length.
double segment_length(const street::StreetSnapshot& s, std::uint32_t from, std::uint32_t via, std::uint32_t to) {
  // The snapshot's adjacency arrays: node a's edges run from edgeOffsets[a] to edgeOffsets[a + 1],
  // and targets and lengths are indexed by edge.
  const auto offsets = *street::uint32_array_view(s, "edgeOffsets");
  const auto targets = *street::uint32_array_view(s, "edgeTargets");
  const auto lengths = *street::float64_array_view(s, "edgeDistances");
  // The shortest of any parallel edges from a to b, or infinity when there is none.
  auto step = [&](std::uint32_t a, std::uint32_t b) {
    double best = std::numeric_limits<double>::infinity();
    for (std::uint32_t e = offsets[a]; e < offsets[a + 1]; ++e) {
      if (targets[e] == b) best = std::min(best, lengths[e]);
    }
    return best;
  };
  double total = step(from, via);
  // Each chain node has exactly two out-edges; the one not leading back to the previous node
  // continues the segment until `to` is reached.
  for (std::uint32_t previous = from, current = via; current != to;) {
    const std::uint32_t out = offsets[current];
    EXPECT_EQ(offsets[current + 1] - out, 2u) << "a segment passes only chain nodes";
    const std::uint32_t next = targets[out] != previous ? targets[out] : targets[out + 1];
    total += step(current, next);
    previous = current;
    current = next;
    // A missing edge makes the total infinite; stopping there ends the walk, and the infinite
    // length then fails the distance check.
    if (total == std::numeric_limits<double>::infinity()) break;
  }
  return total;
}

// 80 seeded random graphs, each with 12 anchors, 6 queries and both roles, compared against a
// whole-graph Dijkstra.
TEST(LocalSearch, EqualsDijkstraOnRandomGraphsBothWays) {
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> u(0, 1);
  TempDir dir("access-local-search");
  std::size_t hits_seen = 0;
  for (int round = 0; round < 80; ++round) {
    const RandomGraph random = random_graph(rng);
    const LoadedGraph graph = street::testing::load_graph(dir, random.input);
    coordinate::CoordinateKernel kernel = kernel_of(graph);
    const street::StreetSnapshot& s = *graph.snapshot;
    // Anchors at lattice nodes or a few metres off.
    std::vector<std::pair<double, double>> points;
    for (int a = 0; a < 12; ++a) {
      // u(rng) stays below 1, so the index stays below lattice.size(); the offsets are at most
      // 0.0004 degrees of longitude and 0.00025 of latitude.
      const std::uint32_t n = random.lattice[static_cast<std::size_t>(u(rng) * random.lattice.size())];
      const bool exact = u(rng) < 0.5;
      points.push_back({random.input.lon[n] + (exact ? 0 : (u(rng) - 0.5) * 0.0008),
                        random.input.lat[n] + (exact ? 0 : (u(rng) - 0.5) * 0.0005)});
    }
    ASSERT_TRUE(set_access_profile(kernel, profile_at(points)).ok());
    const AccessProfile& profile = *kernel.access_profile;
    const auto components = *street::component_by_node_view(s);

    for (int q = 0; q < 6; ++q) {
      const std::uint32_t input_node = random.lattice[static_cast<std::size_t>(u(rng) * random.lattice.size())];
      const std::uint32_t seed_node = graph.node(input_node);
      std::vector<SnapCandidate> seeds{{0.0, seed_node}};
      // Sometimes a second seed: a neighbour of the first (an edge snap's other end).
      const auto offsets = *street::uint32_array_view(s, "edgeOffsets");
      const auto targets = *street::uint32_array_view(s, "edgeTargets");
      // Only a node with at least one out-edge gets a second seed, 20 to 50 m away, at its first
      // edge's target.
      if (u(rng) < 0.4 && offsets[seed_node + 1] > offsets[seed_node]) {
        seeds.push_back({20 + 30 * u(rng), targets[offsets[seed_node]]});
      }
      std::vector<std::uint32_t> members;
      for (std::uint32_t m = 0; m < profile.member_lons.size(); ++m) {
        if (u(rng) < 0.8) members.push_back(m);
      }
      // The duplicated member must still give a single hit, which the map-size check below
      // catches.
      if (!members.empty() && u(rng) < 0.3) members.push_back(members.front());  // a repeated request
      const double walk = 100 + u(rng) * 1200;
      // Role 0 searches with the origin workspace and role 1 with the destination workspace; the
      // reference Dijkstra gets role == 0 as its direction flag.
      for (const std::uint8_t role : {std::uint8_t{0}, std::uint8_t{1}}) {
        auto& w = role == 0 ? kernel.origin_search : kernel.destination_search;
        auto found = search_local_street(s, w, profile, seeds, members, random.input.lon[input_node],
                                         random.input.lat[input_node], walk, role);
        ASSERT_TRUE(found.ok());
        const EndpointFrontier& f = *found;
        // The reference: every requested member's best snap over the seeds' components.
        const std::vector<double> dist = dijkstra(s, seeds, role == 0);
        std::map<std::uint32_t, double> expected;
        for (const std::uint32_t m : members) {
          double best = std::numeric_limits<double>::infinity();
          for (const std::uint32_t a : member_anchors(profile, m)) {
            for (const AnchorSnap& snap : profile.anchor_snaps[a]) {
              // A snap counts only in a component some seed lies in; its cost is the seed-side
              // street distance plus the anchor's snap distance, and each member keeps its
              // cheapest snap over all its anchors.
              const bool reached = std::any_of(seeds.begin(), seeds.end(), [&](const SnapCandidate& c) {
                return components[c.node] == components[snap.node];
              });
              if (reached) best = std::min(best, dist[snap.node] + snap.distance_m);
            }
          }
          // Members whose best exceeds the walk limit, or that nothing reached and so stay at
          // infinity, are expected to be absent.
          if (best <= walk) expected[m] = best;
        }
        std::map<std::uint32_t, double> got;
        // A member hit twice would collapse into one map key and make the sizes differ.
        for (std::size_t i = 0; i < f.hit_members.size(); ++i) got[f.hit_members[i]] = f.hit_distances_m[i];
        ASSERT_EQ(got.size(), f.hit_members.size()) << "each member once";
        ASSERT_EQ(got.size(), expected.size()) << "round " << round << " query " << q << " role " << int(role);
        for (const auto& [m, d] : expected) {
          ASSERT_TRUE(got.count(m)) << "member " << m;
          EXPECT_NEAR(got[m], d, 1e-9) << "round " << round << " member " << m;
        }
        // A local search reports no source nodes and is not CCH-accelerated.
        EXPECT_TRUE(f.hit_source_nodes.empty());
        EXPECT_FALSE(f.cch_accelerated);
        EXPECT_EQ(f.role, role);
        // Hits are ordered by distance, with ties broken by member id.
        for (std::size_t i = 1; i < f.hit_members.size(); ++i) {
          EXPECT_TRUE(f.hit_distances_m[i - 1] < f.hit_distances_m[i] ||
                      (f.hit_distances_m[i - 1] == f.hit_distances_m[i] && f.hit_members[i - 1] < f.hit_members[i]));
        }
        // The forest replays every hit's walk: segments of chain nodes back to a seed.
        ASSERT_TRUE(std::is_sorted(f.forest.begin(), f.forest.end(),
                                   [](const ForestEntry& a, const ForestEntry& b) { return a.node < b.node; }));
        // Binary search over the forest, which the assertion above requires to be sorted by node.
        auto entry_of = [&](std::uint32_t node) {
          return std::lower_bound(f.forest.begin(), f.forest.end(), node,
                                  [](const ForestEntry& e, std::uint32_t n) { return e.node < n; });
        };
        for (std::size_t i = 0; i < f.hit_members.size(); ++i) {
          double walked = 0;
          std::uint32_t node = f.hit_nodes[i];
          // Follows predecessors from the hit node back to a root marked kNone; the guard bounds
          // the walk on a cyclic forest. Forward segments run from predecessor to node and reverse
          // ones from node to predecessor, matching the edge directions.
          for (int guard = 0; guard < 100000; ++guard) {
            const auto e = entry_of(node);
            ASSERT_TRUE(e != f.forest.end() && e->node == node);
            if (e->predecessor == kNone) break;
            walked += role == 0 ? segment_length(s, e->predecessor, e->via, node)
                                : segment_length(s, node, e->via, e->predecessor);
            node = e->predecessor;
          }
          // The root must be a seed node, whose snap distance starts the replayed total; any other
          // root leaves it infinite.
          double seed_distance = std::numeric_limits<double>::infinity();
          for (const SnapCandidate& c : seeds) {
            if (c.node == node) seed_distance = std::min(seed_distance, c.distance);
          }
          // The last leg from the hit node to the member comes from the profile's street-target
          // entries for that node.
          double entry = std::numeric_limits<double>::infinity();
          for (const StreetTargetEntry& t : street_target_entries(profile, f.hit_nodes[i])) {
            if (t.member == f.hit_members[i]) entry = t.distance_m;
          }
          // Seed snap plus replayed street walk plus target entry must rebuild the reported hit
          // distance.
          EXPECT_NEAR(seed_distance + walked + entry, f.hit_distances_m[i], 1e-6) << "round " << round;
        }
        hits_seen += f.hit_members.size();
      }
    }
  }
  // Fails if the random graphs were so sparse that the comparisons above checked almost nothing.
  EXPECT_GT(hits_seen, 1000u);
}

TEST(LocalSearch, GenerationsWrapWithoutChangingAnswers) {
  TempDir dir("access-wrap");
  std::mt19937_64 rng(7);
  const RandomGraph random = random_graph(rng);
  const LoadedGraph graph = street::testing::load_graph(dir, random.input);
  coordinate::CoordinateKernel kernel = kernel_of(graph);
  std::vector<std::pair<double, double>> points;
  for (const std::uint32_t n : random.lattice) points.push_back({random.input.lon[n], random.input.lat[n]});
  ASSERT_TRUE(set_access_profile(kernel, profile_at(points)).ok());
  const AccessProfile& profile = *kernel.access_profile;
  std::vector<std::uint32_t> members(profile.member_lons.size());
  std::iota(members.begin(), members.end(), 0u);
  const std::uint32_t n = random.lattice[0];
  const std::vector<SnapCandidate> seeds{{0.0, graph.node(n)}};
  auto run = [&] {
    auto f = search_local_street(*graph.snapshot, kernel.origin_search, profile, seeds, members, random.input.lon[n],
                                 random.input.lat[n], 2000, 0);
    EXPECT_TRUE(f.ok());
    return std::make_pair(f->hit_members, f->hit_distances_m);
  };
  const auto first = run();
  EXPECT_FALSE(first.first.empty());
  auto& w = kernel.origin_search;
  // With every generation counter at its maximum, the next search must wrap them without changing
  // the answers, and each counter lands on 1.
  w.search_generation = w.target_generation = w.member_generation = 0xFFFFFFFF;
  EXPECT_EQ(run(), first);
  EXPECT_EQ(w.search_generation, 1u);
  EXPECT_EQ(w.target_generation, 1u);
  EXPECT_EQ(w.member_generation, 1u);
  EXPECT_EQ(run(), first);
  // No seeds or no members: no hits and no work, nothing touched.
  auto none = search_local_street(*graph.snapshot, w, profile, {}, members, 0, 0, 100, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->hit_members.empty());
  EXPECT_EQ(none->settled_nodes + none->relaxed_edges, 0u);
  // A call with no seeds still advances search_generation, from 1 after the wrap to 2.
  EXPECT_EQ(w.search_generation, 2u);
}

TEST(LocalSearch, WindowAtTheGridEdgesAndRingsWithoutTargets) {
  TempDir dir("access-window");
  tools::StreetGraphInput in;
  // A ring of four two-way chain nodes, one in each of 2 x 2 cells of 0.001 degrees.
  in.lon = {8.4700, 8.4715, 8.4715, 8.4700};
  in.lat = {49.4800, 49.4800, 49.4815, 49.4815};
  for (std::uint32_t k = 0; k < 4; ++k) {
    in.edges.push_back(edge(k, (k + 1) % 4, 150));
    in.edges.push_back(edge((k + 1) % 4, k, 150));
  }
  in.cell_degrees = 0.001;
  const LoadedGraph graph = street::testing::load_graph(dir, in);
  const street::StreetSnapshot& s = *graph.snapshot;
  street_search::LocalSearchWorkspace w;
  auto window_nodes = [&](double lon, double lat, double walk) {
    EXPECT_TRUE(street_search::open_local_search_window(w, s, lon, lat, walk).ok());
    return w.window_size;
  };
  // 100 m around the ring's middle reaches all four cells.
  EXPECT_EQ(window_nodes(8.4707, 49.4807, 100), 4u);
  EXPECT_EQ(window_nodes(8.4707, 40.0, 100), 2u) << "a box wholly below the grid keeps row 0";
  // Wholly left of it: column 0, whose cells of both rows span the ids of cells 0 to 2.
  EXPECT_EQ(window_nodes(8.0, 49.4807, 100), 3u);
  EXPECT_EQ(window_nodes(8.4707, 49.50, 100), 0u) << "beyond the top row";
  EXPECT_EQ(window_nodes(8.60, 49.4807, 100), 0u) << "beyond the right column";
  EXPECT_EQ(w.distances.size(), 4u) << "slots only grow";

  // A 5000 m window covers the whole ring, so every node has a slot.
  ASSERT_TRUE(street_search::open_local_search_window(w, s, 8.4707, 49.4807, 5000).ok());
  auto g = street_search::search_graph(s);
  ASSERT_TRUE(g.ok());
  const std::uint32_t start = graph.node(0);
  // With no target stamped, a walk along the all-chain ring finds nowhere to stop in either
  // direction and yields nothing.
  for (std::uint32_t e = g->edge_offsets[start]; e < g->edge_offsets[start + 1]; ++e) {
    EXPECT_FALSE(street_search::relax_forward_street_edges(*g, w, start, e, 0, 5000).has_value());
    EXPECT_FALSE(street_search::relax_reverse_street_edges(*g, w, start, e, 0, 5000).has_value());
  }
  // Stamped as a target, the start ends the walk around the ring: 4 edges, 3 skipped nodes.
  w.target_stamps[street_search::window_slot(w, start)] = w.target_generation;
  const auto around = street_search::relax_forward_street_edges(*g, w, start, g->edge_offsets[start], 0, 5000);
  ASSERT_TRUE(around.has_value());
  EXPECT_EQ(around->end_node, start);
  EXPECT_EQ(around->edge_count, 4u);
  EXPECT_EQ(around->interior_count, 3u);
  // Four edges of 150 m each make 600 m.
  EXPECT_DOUBLE_EQ(around->distance, 600);
  // At a limit of 599 m the 600 m loop runs past it, so the walk yields nothing.
  EXPECT_FALSE(street_search::relax_forward_street_edges(*g, w, start, g->edge_offsets[start], 0, 599).has_value());
}

}  // namespace
}  // namespace kesu::access
