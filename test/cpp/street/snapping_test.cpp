// Snapping: the cases that decide between a node and an edge, component filters, and the
// grid search against a brute-force reading of the rules on seeded random street graphs.
#include <cmath>
#include <random>

#include "snap_reference.h"
#include "street_fixture.h"

namespace kesu::street {
namespace {

using namespace testing;
using tools::StreetGraphInput;

// Each test builds a small street graph in metres around the frame's base point, loads it, and
// then snaps query points. The helpers share `graph_` and `loaded_`, so every `node` and edge call
// must come before `load`, and every `snap` and `id` call must come after it.
class Snapping : public ::testing::Test {
 protected:
  // Adds a node `east_m`, `north_m` from the frame's base point.
  std::uint32_t node(double east_m, double north_m) {
    graph_.lon.push_back(frame_.lon(east_m));
    graph_.lat.push_back(frame_.lat(north_m));
    return static_cast<std::uint32_t>(graph_.lon.size() - 1);
  }
  // Both directions get the same length. The reciprocal pair is what makes an edge eligible for
  // projection; the one-way test shows that a lone direction never is.
  void two_way(std::uint32_t a, std::uint32_t b, double meters) {
    graph_.edges.push_back({a, b, meters, -1});
    graph_.edges.push_back({b, a, meters, -1});
  }
  void one_way(std::uint32_t a, std::uint32_t b, double meters) { graph_.edges.push_back({a, b, meters, -1}); }
  // This replaces any earlier load. It writes the snapshot into `dir_` and keeps the result in
  // `loaded_`, which `snap` and `id` dereference.
  const LoadedGraph& load() {
    loaded_ = load_graph(dir_, graph_);
    return loaded_;
  }
  // Every snap made through this helper is also checked against `SnapReference`, the brute-force
  // reading of the rules. A case that passes its own expectations therefore also confirms that the
  // grid search agrees.
  SnapResult snap(double east_m, double north_m, const ComponentSet* allowed = nullptr) {
    auto result = snap_coordinate(*loaded_.snapshot, reciprocal_edge_flags(*loaded_.snapshot), scratch_, allowed,
                                  frame_.lon(east_m), frame_.lat(north_m));
    EXPECT_TRUE(result.ok()) << result.error().message;
    SnapReference reference(*loaded_.snapshot);
    const SnapResult expected = reference.snap(allowed, frame_.lon(east_m), frame_.lat(north_m));
    EXPECT_TRUE(same_snap(*result, expected));
    return std::move(result).value();
  }
  // Node ids in the loaded snapshot need not match input order, so expectations must map input
  // indices through this.
  std::uint32_t id(std::uint32_t input) const { return loaded_.node(input); }

  TempDir dir_{"snapping"};
  LocalFrame frame_;
  StreetGraphInput graph_;
  LoadedGraph loaded_;
  SnapScratch scratch_;
};

// Here x lies exactly on the a–b segment. A node at distance 0 beats the edge, so there is one
// candidate and no projection.
TEST_F(Snapping, ANodeUnderThePointWinsEvenOnAnEdge) {
  const auto a = node(-50, 0), b = node(50, 0), x = node(0, 0), far = node(0, 120);
  two_way(a, b, 100);
  two_way(x, far, 120);
  load();
  const SnapResult r = snap(0, 0);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0], (SnapCandidate{0.0, id(x)}));
  EXPECT_FALSE(r.projection);
}

// The point is 10 m north of the middle of a 100 m edge, so fraction = 0.5. Each end costs 10 +
// 0.5 × 100 = 60.
TEST_F(Snapping, BesideTheMiddleOfASegmentBothEndsCarryTheirCosts) {
  const auto a = node(-50, 0), b = node(50, 0);
  two_way(a, b, 100);
  load();
  const SnapResult r = snap(0, 10);
  ASSERT_EQ(r.candidates.size(), 2u);
  ASSERT_TRUE(r.projection);
  EXPECT_NEAR(r.projection->fraction, 0.5, 0.01);
  EXPECT_NEAR(r.projection->distance, 10, 0.1);
  for (const SnapCandidate& c : r.candidates) EXPECT_NEAR(c.distance, 60, 1);
  // The cheaper end first; the costs are the projection's.
  EXPECT_LE(r.candidates[0].distance, r.candidates[1].distance);
  const EdgeProjection& p = *r.projection;
  EXPECT_EQ(p.source_cost, p.distance + p.fraction * 100);
  EXPECT_EQ(p.target_cost, p.distance + (1 - p.fraction) * 100);
}

// At the origin the edge (20 m) is nearer than n (30 m), so a projection is expected. At (0, 15)
// node n is 15 m away and the edge 35 m, so n wins alone.
TEST_F(Snapping, TheNearerOfNodeAndEdgeWins) {
  // A node 30 m from the point and an edge 20 m away, not ending at that node; then mirrored.
  const auto n = node(0, 30), a = node(-60, -20), b = node(60, -20), other = node(0, 150);
  two_way(a, b, 120);
  two_way(n, other, 120);
  load();
  EXPECT_TRUE(snap(0, 0).projection);
  const SnapResult nearer_node = snap(0, 15);  // node 15 m, edge 35 m
  ASSERT_EQ(nearer_node.candidates.size(), 1u);
  EXPECT_EQ(nearer_node.candidates[0].node, id(n));
}

// Edge a→b has no reverse, so the point 5 m from it falls back to the nearest node. Node c is at
// 40 m, while a and b are about 50.2 m away.
TEST_F(Snapping, OneWayEdgesAndFeetBeyondTheEndsAreNeverProjectedOnto) {
  const auto a = node(-50, 5), b = node(50, 5), c = node(0, 40), d = node(100, 40);
  one_way(a, b, 100);
  one_way(c, d, 100);
  two_way(c, node(0, 140), 100);
  load();
  const SnapResult beside_one_way = snap(0, 0);
  ASSERT_EQ(beside_one_way.candidates.size(), 1u);
  EXPECT_FALSE(beside_one_way.projection);
  EXPECT_EQ(beside_one_way.candidates[0].node, id(c)) << "the nearest node: a and b are 50 m away, c 40 m";
  // Edge c–north runs along x = 0 starting at c. From (−20, 40) the foot lands on c itself, not
  // strictly inside the edge, so no projection is made.
  const SnapResult beyond = snap(-20, 40);  // the foot on c-north would lie beyond c
  EXPECT_FALSE(beyond.projection);
}

// The point (0, 50) lies 50 m from the middle of the 400 m edge, so each end costs 50 + 200 = 250.
// The 2 km edge at y = 500 is 450 m away and loses.
TEST_F(Snapping, LongEdgesReachPointsFarFromTheirEnds) {
  const auto a = node(-200, 0), b = node(200, 0);
  two_way(a, b, 400);
  const auto c = node(-1000, 500), d = node(1000, 500);
  two_way(c, d, 2000);
  load();
  const SnapResult r = snap(0, 50);
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_NEAR(r.candidates[0].distance, 250, 0.5);
  EXPECT_NEAR(r.candidates[1].distance, 250, 0.5);
  // At (0, 430) the 2 km edge is 70 m away and the short one 430 m, so the cost is 70 + 1000.
  const SnapResult mid = snap(0, 430);  // 70 m from the middle of the 2 km edge
  ASSERT_EQ(mid.candidates.size(), 2u);
  EXPECT_NEAR(mid.candidates[0].distance, 70 + 1000, 1);
}

// Every edge leads away from the origin, so only the three start nodes compete. Unfiltered, the
// disallowed node at 70 m wins. The allowed filter picks 75 m, 90 m lies outside the 80 m filtered
// radius, and an empty set allows nothing.
TEST_F(Snapping, FiltersAcceptOnlyAllowedComponentsWithin80Metres) {
  // Three separate streets: a disallowed node at 70 m, an allowed one at 75 m, another at 90 m.
  const auto disallowed = node(70, 0), allowed_node = node(0, 75), far_allowed = node(-90, 0);
  two_way(disallowed, node(200, 0), 130);
  two_way(allowed_node, node(0, 300), 225);
  two_way(far_allowed, node(-300, 0), 210);
  load();
  auto components = component_by_node_view(*loaded_.snapshot);
  const ComponentSet only_allowed({(*components)[id(allowed_node)]});
  const SnapResult r = snap(0, 0, &only_allowed);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].node, id(allowed_node));
  const ComponentSet only_far({(*components)[id(far_allowed)]});
  EXPECT_TRUE(snap(0, 0, &only_far).candidates.empty()) << "90 m is past the filtered radius";
  const ComponentSet none;
  EXPECT_TRUE(snap(0, 0, &none).candidates.empty());
  EXPECT_EQ(snap(0, 0).candidates[0].node, id(disallowed));
}

TEST_F(Snapping, BadCoordinatesFailBeforeAnyArrayIsRead) {
  node(0, 0);
  load();
  // NaN and both infinities must each be refused with the same message.
  for (const auto& [lon, lat] : {std::pair{NAN, 49.0}, {8.0, INFINITY}, {-INFINITY, 0.0}}) {
    auto r = snap_coordinate(*loaded_.snapshot, reciprocal_edge_flags(*loaded_.snapshot), scratch_, nullptr, lon, lat);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Coordinate longitude and latitude must be finite.");
  }
}

TEST_F(Snapping, NearThePolesTheWindowStaysBounded) {
  // This must be set before `node` is called, because the node positions are computed from the
  // frame.
  frame_.lat0 = 89.9999;
  const auto a = node(-30, 0), b = node(30, 0);
  two_way(a, b, 60);
  load();
  EXPECT_EQ(snap(0, 0).candidates.size(), 2u);
  // This assumes the single street lies in component 0. The filtered snap 2 m off the edge must
  // still find it.
  const ComponentSet all({0});
  EXPECT_FALSE(snap(0, 2, &all).candidates.empty());
}

// Random street graphs: short two-way and one-way streets with lengths that differ by
// direction, parallel edges, repeated coordinates and a few long edges, on grids fine enough
// to force the long-edge index's full scan and coarse enough to hold everything in one cell.
TEST(SnappingDifferential, GridSearchEqualsTheBruteForceReading) {
  TempDir dir("snapping-random");
  std::mt19937_64 rng(20161215);
  std::uniform_real_distribution<double> unit(0, 1);
  const double cells[] = {0.0003, 0.001, 0.003, 0.05, 0.00002};
  int compared = 0, edge_snaps = 0, node_snaps = 0, filtered = 0;
  for (int round = 0; round < 80; ++round) {
    LocalFrame frame{8.3 + unit(rng), 49.0 + unit(rng)};
    StreetGraphInput g;
    g.cell_degrees = cells[round % 5];
    const double box = g.cell_degrees < 0.0001 ? 1000 : 1500;  // keeps the finest grid small
    const int n = 20 + static_cast<int>(unit(rng) * 120);
    for (int i = 0; i < n; ++i) {
      // About 5% of nodes copy an earlier node's coordinates, which produces repeated positions.
      const bool repeat = i > 0 && unit(rng) < 0.05;
      const std::size_t from = repeat ? static_cast<std::size_t>(unit(rng) * i) : 0;
      g.lon.push_back(repeat ? g.lon[from] : frame.lon(unit(rng) * box));
      g.lat.push_back(repeat ? g.lat[from] : frame.lat(unit(rng) * box));
    }
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 2; ++k) {
        const auto j = static_cast<std::uint32_t>(unit(rng) * n);
        // 72000 and 111000 approximate metres per degree of longitude and latitude near 49°N.
        // Pairs farther apart than 300 m are kept only as the 3% long edges.
        const double dx = (g.lon[i] - g.lon[j]) * 72000, dy = (g.lat[i] - g.lat[j]) * 111000;
        const bool long_edge = unit(rng) < 0.03;
        if (!long_edge && dx * dx + dy * dy > 300.0 * 300.0) continue;
        const double length = std::sqrt(dx * dx + dy * dy);
        const auto u = static_cast<std::uint32_t>(i);
        // Each direction's length is inflated independently by up to 30%, and 80% of edges get a
        // reverse, so lengths differ by direction. `j` may equal `i`, which yields a self-loop.
        g.edges.push_back({u, j, length * (1 + unit(rng) * 0.3), -1});
        if (unit(rng) < 0.8) g.edges.push_back({j, u, length * (1 + unit(rng) * 0.3), -1});
        if (unit(rng) < 0.05) g.edges.push_back({u, j, length, -1});  // parallel
      }
    }
    const LoadedGraph loaded = load_graph(dir, g);
    ASSERT_TRUE(loaded.snapshot);
    const StreetSnapshot& s = *loaded.snapshot;
    SnapReference reference(s);
    SnapScratch scratch;
    auto components = *component_by_node_view(s);
    for (int q = 0; q < 40; ++q) {
      double lon, lat;
      const double pick = unit(rng);
      const std::size_t at = static_cast<std::size_t>(unit(rng) * n);
      // About 15% of queries hit a node exactly, about 20% land near a random edge with jitter,
      // and the rest fall in the box widened by 300 m on each side.
      if (pick < 0.15) {
        lon = g.lon[at];
        lat = g.lat[at];
      } else if (pick < 0.35 && !g.edges.empty()) {
        const auto& e = g.edges[static_cast<std::size_t>(unit(rng) * g.edges.size())];
        const double t = unit(rng);
        lon = g.lon[e.from] + t * (g.lon[e.to] - g.lon[e.from]) + (unit(rng) - 0.5) * 0.0008;
        lat = g.lat[e.from] + t * (g.lat[e.to] - g.lat[e.from]) + (unit(rng) - 0.5) * 0.0005;
      } else {
        lon = frame.lon(unit(rng) * (box + 600) - 300);
        lat = frame.lat(unit(rng) * (box + 600) - 300);
      }
      std::optional<ComponentSet> allowed;
      if (unit(rng) < 0.3) {
        std::vector<std::int32_t> ids;
        // `components` has one entry per node, so the same component id can be pushed more than
        // once.
        for (std::int32_t c : components) {
          if (unit(rng) < 0.4) ids.push_back(c);
        }
        allowed = ComponentSet(std::move(ids));
        ++filtered;
      }
      const ComponentSet* filter = allowed ? &*allowed : nullptr;
      auto got = snap_coordinate(s, reciprocal_edge_flags(s), scratch, filter, lon, lat);
      ASSERT_TRUE(got.ok()) << got.error().message;
      ASSERT_TRUE(same_snap(*got, reference.snap(filter, lon, lat))) << "round " << round << " query " << q;
      ++compared;
      edge_snaps += got->projection.has_value();
      node_snaps += got->candidates.size() == 1;
    }
  }
  // The thresholds show that the random mix actually exercised edge snaps, single-candidate node
  // snaps and filters.
  EXPECT_EQ(compared, 80 * 40);
  EXPECT_GT(edge_snaps, 300);
  EXPECT_GT(node_snaps, 300);
  EXPECT_GT(filtered, 600);
}

}  // namespace
}  // namespace kesu::street
