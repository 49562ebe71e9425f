// The terminal access attachment search: which overlay positions replace a street snap, the
// walk to the boundary in both directions, the early exit, projection onto overlay edges, and
// a differential test of the walk against a plain Dijkstra over the joined graph.
#include <random>

#include "street/endpoint_attachment.h"
#include "terminal_fixture.h"

namespace kesu::access {
namespace {

using namespace testing;
using street::SnapCandidate;

// A boundary street S from (0, 0) to (400, 0) and a street N from (0, 300) to (400, 300) that
// is no boundary; the overlay joins N's west end to S's west end, and reaches N's east end
// from an overlay node T at (520, 400) through U at (520, 600). East of everything, a two-way overlay edge E0-E1 from
// (1000, 100) to (1100, 100) and a one-way edge F0->F1 from (1000, 500) to (1100, 500); an
// overlay node G at (200, 600) has a one-way edge to S's east end.
class TerminalSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::StreetGraphInput g;
    for (const double y : {0.0, 300.0}) {
      g.lon.insert(g.lon.end(), {plane_.lon(0), plane_.lon(400)});
      g.lat.insert(g.lat.end(), {plane_.lat(y), plane_.lat(y)});
      const auto a = static_cast<std::uint32_t>(g.lon.size() - 2);
      g.edges.push_back({a, a + 1, 400, -1});
      g.edges.push_back({a + 1, a, 400, -1});
    }
    loaded_ = street::testing::load_graph(dir_, g);
    const street::StreetSnapshot& s = snapshot();
    const auto lons = *street::float64_array_view(s, "nodeLons");
    const auto lats = *street::float64_array_view(s, "nodeLats");
    auto twin = [&](std::size_t input) {
      const std::uint32_t p = loaded_.node(input);
      return overlay_.add_node(lons[p], lats[p], p);
    };
    const std::uint32_t s0 = twin(0), s1 = twin(1), n0 = twin(2), n1 = twin(3);
    t_ = overlay_.add_node(plane_.lon(520), plane_.lat(400));
    u_ = overlay_.add_node(plane_.lon(520), plane_.lat(600));
    overlay_.add_edge(t_, u_, 200, true);
    overlay_.add_edge(u_, n1, 350, true);
    overlay_.add_edge(n0, s0, 300, true);
    e0_ = overlay_.add_node(plane_.lon(1000), plane_.lat(100));
    e1_ = overlay_.add_node(plane_.lon(1100), plane_.lat(100));
    overlay_.add_edge(e0_, e1_, 100, true);
    f0_ = overlay_.add_node(plane_.lon(1000), plane_.lat(500));
    f1_ = overlay_.add_node(plane_.lon(1100), plane_.lat(500));
    overlay_.add_edge(f0_, f1_, 100);
    g_ = overlay_.add_node(plane_.lon(200), plane_.lat(600));
    overlay_.add_edge(g_, s1, 700);
    overlay_.boundary = {static_cast<std::uint32_t>((*street::component_by_node_view(s))[loaded_.node(0)])};
    graph_ = build_graph(s, overlay_);
    ASSERT_TRUE(graph_);
    p_ = s.node_count();
  }
  const street::StreetSnapshot& snapshot() const { return *loaded_.snapshot; }
  std::vector<SnapCandidate> snap(double east, double north) const {
    return *street::snap_point(snapshot(), street::reciprocal_edge_flags(snapshot()), plane_.lon(east),
                               plane_.lat(north));
  }
  std::shared_ptr<const TerminalAccessAttachment> attach(double east, double north, std::uint8_t direction = 0,
                                                         double limit = 2000,
                                                         std::optional<std::vector<SnapCandidate>> candidates = {}) {
    auto r = attach_through_terminal_access(*graph_, snapshot(), candidates ? *candidates : snap(east, north),
                                            direction, plane_.lon(east), plane_.lat(north), limit);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r.value() : nullptr;
  }
  std::uint32_t id(std::uint32_t overlay) const { return graph_->node_id(overlay); }

  TempDir dir_{"terminal-search"};
  Plane plane_;
  LoadedGraph loaded_;
  OverlayColumns overlay_;
  std::shared_ptr<const TerminalAccessGraph> graph_;
  std::uint32_t p_ = 0, t_ = 0, u_ = 0, e0_ = 0, e1_ = 0, f0_ = 0, f1_ = 0, g_ = 0;
};

TEST_F(TerminalSearch, ASnapOnTheBoundaryStands) {
  EXPECT_FALSE(attach(100, 5));
  EXPECT_FALSE(attach(100, 5, 1));
  EXPECT_FALSE(attach(5000, 5000, 0, 2000, std::vector<SnapCandidate>{}));  // nothing near, nothing snapped
  // A snap off the boundary is searched from even with no overlay position nearer.
  auto off = attach(200, 290);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->seeds, snap(200, 290));
}

TEST_F(TerminalSearch, AnOverlayNodeNearerThanTheSnapTakesOver) {
  // 120 m east of N's east end, 100 m south of T.
  const std::vector<SnapCandidate> street{{120, loaded_.node(3)}};
  auto a = attach(520, 300, 0, 2000, street);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->seeds.size(), 1u);
  EXPECT_EQ(a->seeds[0].node, id(t_));
  EXPECT_NEAR(a->seeds[0].distance, 100.56, 0.01);  // on the sphere, 0.56% more than on the plane
  // T and U, N's east end by overlay, N by street, S's west end by overlay: reached there only.
  ASSERT_EQ(a->reached.size(), 1u);
  EXPECT_EQ(a->reached[0].node, loaded_.node(0));
  EXPECT_NEAR(a->reached[0].distance, a->seeds[0].distance + 200 + 350 + 400 + 300, 1e-9);
  // The labels rebuild the walk back to the seed.
  std::vector<std::uint32_t> walk{loaded_.node(0)};
  while (a->labels.at(walk.back()).predecessor != walk.back()) walk.push_back(a->labels.at(walk.back()).predecessor);
  EXPECT_EQ(walk, (std::vector<std::uint32_t>{loaded_.node(0), loaded_.node(2), loaded_.node(3), id(u_), id(t_)}));
  // Within a walk of 1350 m it reaches nothing.
  auto short_walk = attach(520, 300, 0, 1350, street);
  ASSERT_TRUE(short_walk);
  EXPECT_TRUE(short_walk->reached.empty());
  // A limit of 0 starts only from candidates at distance 0.
  auto none = attach(520, 300, 0, 0, street);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->labels.empty());
  auto at_node = attach(1000, 100, 0, 0);
  ASSERT_TRUE(at_node);
  EXPECT_EQ(at_node->seeds, (std::vector<SnapCandidate>{{0, id(e0_)}}));
  EXPECT_EQ(at_node->labels.size(), 1u);
}

TEST_F(TerminalSearch, OverlayNodesWithin160Metres) {
  // Due south of G by great-circle metres, a street candidate far off the boundary.
  const std::vector<SnapCandidate> far{{5000, loaded_.node(3)}};
  auto south_of_g = [&](double metres) {
    auto r = attach_through_terminal_access(*graph_, snapshot(), far, 0, plane_.lon(200),
                                            plane_.lat(600) - metres / 111195.07973436875, 2000);
    EXPECT_TRUE(r.ok() && *r);
    return *r;
  };
  EXPECT_EQ(south_of_g(159.99)->seeds[0].node, id(g_));
  EXPECT_EQ(south_of_g(160.01)->seeds, far);
}

TEST_F(TerminalSearch, TwoWayOverlayEdgesWithin80Metres) {
  const std::vector<SnapCandidate> far{{5000, loaded_.node(1)}};
  // The foot halfway along E0-E1, 79.99 m away: both ends, each by the foot and half the edge.
  auto on_edge = attach(1050, 179.99, 0, 2000, far);
  ASSERT_TRUE(on_edge);
  ASSERT_EQ(on_edge->seeds.size(), 2u);
  EXPECT_EQ(on_edge->seeds[0].node, id(e0_));
  EXPECT_EQ(on_edge->seeds[1].node, id(e1_));
  EXPECT_NEAR(on_edge->seeds[0].distance, 50 + 79.99, 1e-6);
  EXPECT_NEAR(on_edge->seeds[1].distance, 50 + 79.99, 1e-6);
  // 80.01 m away the nearest end node stays (about 94.5 m).
  auto off_edge = attach(1050, 180.01, 0, 2000, far);
  ASSERT_TRUE(off_edge);
  ASSERT_EQ(off_edge->seeds.size(), 1u);
  // A foot beyond the segment never counts, nor does a one-way edge however near.
  auto past_end = attach(1150, 130, 0, 2000, far);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->seeds.size(), 1u);
  EXPECT_EQ(past_end->seeds[0].node, id(e1_));
  auto one_way = attach(1050, 510, 0, 2000, far);
  ASSERT_TRUE(one_way);
  EXPECT_EQ(one_way->seeds.size(), 1u);
}

TEST_F(TerminalSearch, DirectionDecidesWhichOverlayEdgesLead) {
  // G has a one-way edge to S's east end: an origin at G walks it, a destination cannot.
  const std::vector<SnapCandidate> far{{5000, loaded_.node(1)}};
  auto origin = attach(200, 600, 0, 2000, far);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->reached, (std::vector<SnapCandidate>{{700, loaded_.node(1)}}));
  auto destination = attach(200, 600, 1, 2000, far);
  ASSERT_TRUE(destination);
  EXPECT_EQ(destination->seeds, (std::vector<SnapCandidate>{{0, id(g_)}}));
  EXPECT_TRUE(destination->reached.empty());
  // The walk from T is two-way throughout: the same in both directions.
  const std::vector<SnapCandidate> street{{120, loaded_.node(3)}};
  EXPECT_EQ(attach(520, 300, 1, 2000, street)->reached, attach(520, 300, 0, 2000, street)->reached);
}

TEST_F(TerminalSearch, EndpointAttachmentWalksThroughTheOverlay) {
  const double lon = plane_.lon(200), lat = plane_.lat(600);
  auto attached = street::attach_endpoint(snapshot(), graph_.get(), nullptr, snap(200, 600), 0, lon, lat, 2000);
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  ASSERT_TRUE(attached->attachment);
  EXPECT_EQ(attached->candidates, attached->attachment->reached);
  EXPECT_EQ(attached->candidates, (std::vector<SnapCandidate>{{700, loaded_.node(1)}}));
  // On the boundary street the plain snap stays, without an attachment.
  auto plain =
      street::attach_endpoint(snapshot(), graph_.get(), nullptr, snap(100, 5), 0, plane_.lon(100), plane_.lat(5), 2000);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->attachment);
  EXPECT_EQ(plain->candidates, snap(100, 5));
}

TEST_F(TerminalSearch, ProjectionOntoOverlayEdges) {
  const double lon = plane_.lon(1030), lat = plane_.lat(120);
  const std::vector<SnapCandidate> ends{{0, id(e0_)}, {0, id(e1_)}};
  auto both = project_onto_terminal_edge(*graph_, snapshot(), ends, lon, lat);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].edge, 6u);  // E0 -> E1 is the file's seventh edge
  EXPECT_NEAR((*both)[0].fraction, 0.3, 1e-9);
  EXPECT_EQ((*both)[0].from_node, id(e0_));
  EXPECT_NEAR((*both)[0].distance_m, 20, 1e-6);
  EXPECT_EQ((*both)[1].edge, 7u);
  EXPECT_NEAR((*both)[1].fraction, 0.7, 1e-9);
  // One direction only along F0 -> F1; none for one seed, for seeds no edge joins, or past the end.
  EXPECT_EQ(project_onto_terminal_edge(*graph_, snapshot(), std::vector<SnapCandidate>{{0, id(f0_)}, {0, id(f1_)}},
                                       plane_.lon(1030), plane_.lat(520))
                ->size(),
            1u);
  EXPECT_TRUE(project_onto_terminal_edge(*graph_, snapshot(), std::span(ends).first(1), lon, lat)->empty());
  EXPECT_TRUE(
      project_onto_terminal_edge(*graph_, snapshot(), std::vector<SnapCandidate>{{0, id(e0_)}, {0, id(f1_)}}, lon, lat)
          ->empty());
  EXPECT_TRUE(project_onto_terminal_edge(*graph_, snapshot(), ends, plane_.lon(1130), lat)->empty());
}

// ---- differential ------------------------------------------------------------------------

TEST(TerminalSearchDifferential, WalksLikeDijkstraOverBothGraphs) {
  TempDir dir("terminal-differential");
  const Plane plane;
  std::mt19937_64 rng(20240611);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  int attached = 0, reached_any = 0;
  for (int round = 0; round < 30; ++round) {
    // A jittered grid of streets 80 m apart with gaps (several components) and one-ways.
    tools::StreetGraphInput g;
    const int side = 8;
    for (int r = 0; r < side; ++r) {
      for (int c = 0; c < side; ++c) {
        g.lon.push_back(plane.lon(c * 80 + uniform(-15, 15)));
        g.lat.push_back(plane.lat(r * 80 + uniform(-15, 15)));
      }
    }
    for (int r = 0; r < side; ++r) {
      for (int c = 0; c < side; ++c) {
        const auto u = static_cast<std::uint32_t>(r * side + c);
        for (const std::uint32_t v : {u + 1, u + static_cast<std::uint32_t>(side)}) {
          if ((v == u + 1 && c + 1 == side) || v >= static_cast<std::uint32_t>(side * side)) continue;
          const double roll = uniform(0, 1);
          if (roll < 0.3) continue;
          const double length = uniform(70, 120);
          g.edges.push_back({u, v, length, -1});
          if (roll > 0.45) g.edges.push_back({v, u, length, -1});
        }
      }
    }
    const LoadedGraph loaded = street::testing::load_graph(dir, g);
    const street::StreetSnapshot& s = *loaded.snapshot;
    const auto lons = *street::float64_array_view(s, "nodeLons");
    const auto lats = *street::float64_array_view(s, "nodeLats");
    const std::size_t components = street::float64_array_view(s, "componentLengthKm")->size();

    OverlayColumns columns;
    std::vector<std::uint32_t> twins(s.node_count());
    std::iota(twins.begin(), twins.end(), 0u);
    std::shuffle(twins.begin(), twins.end(), rng);
    for (int i = 0; i < 40; ++i) {
      if (i < 15) {
        columns.add_node(lons[twins[i]], lats[twins[i]], twins[i]);
      } else {
        columns.add_node(plane.lon(uniform(-100, 660)), plane.lat(uniform(-100, 660)));
      }
    }
    for (int e = 0; e < 60; ++e) {
      const auto a = static_cast<std::uint32_t>(rng() % 40), b = static_cast<std::uint32_t>(rng() % 40);
      columns.add_edge(a, b, uniform(1, 150), uniform(0, 1) < 0.6);
    }
    for (std::uint32_t c = 0; c < components; ++c) {
      if (c == 0 || uniform(0, 1) < 0.3) columns.boundary.push_back(c);
    }
    auto graph = build_graph(s, columns);
    ASSERT_TRUE(graph);

    for (int query = 0; query < 60; ++query) {
      const double east = uniform(-150, 700), north = uniform(-150, 700);
      const double lon = plane.lon(east), lat = plane.lat(north);
      const auto direction = static_cast<std::uint8_t>(rng() % 2);
      const double limit = uniform(0, 900);
      const auto candidates = *street::snap_point(s, street::reciprocal_edge_flags(s), lon, lat);
      auto a = attach_through_terminal_access(*graph, s, candidates, direction, lon, lat, limit);
      ASSERT_TRUE(a.ok()) << a.error().message;
      if (!*a) continue;
      ++attached;
      const TerminalAccessAttachment& got = **a;
      const auto expected = reference_reached(*graph, s, got.seeds, direction == 0, limit);
      ASSERT_EQ(got.reached.size(), expected.size()) << "round " << round << " query " << query;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got.reached[i].node, expected[i].node);
        EXPECT_NEAR(got.reached[i].distance, expected[i].distance, 1e-9);
        EXPECT_EQ(got.labels.at(got.reached[i].node).distance_m, got.reached[i].distance);
      }
      reached_any += !got.reached.empty();
    }
  }
  EXPECT_GT(attached, 100);
  EXPECT_GT(reached_any, 50);
}

}  // namespace
}  // namespace kesu::access
