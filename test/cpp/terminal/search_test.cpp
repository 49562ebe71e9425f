// The terminal access attachment search: which overlay positions replace a street snap, the
// walk to the boundary in both directions, the early exit, projection onto overlay edges, and
// a differential test of the walk against a plain Dijkstra over the joined graph.
#include <numbers>
#include <numeric>
#include <random>

#include "access/endpoint_attachment.h"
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
    loaded_ = street::testing::load_graph(dir_, two_streets(plane_));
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
  auto attached = access::attach_endpoint(snapshot(), graph_.get(), nullptr, snap(200, 600), 0, lon, lat, 2000);
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  ASSERT_TRUE(attached->attachment);
  EXPECT_EQ(attached->candidates, attached->attachment->reached);
  EXPECT_EQ(attached->candidates, (std::vector<SnapCandidate>{{700, loaded_.node(1)}}));
  // On the boundary street the plain snap stays, without an attachment.
  auto plain =
      access::attach_endpoint(snapshot(), graph_.get(), nullptr, snap(100, 5), 0, plane_.lon(100), plane_.lat(5), 2000);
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

// The start list by definition: the candidates, then overlay nodes within 160 m in cell order,
// then two-way overlay edges within 80 m, an edge told two-way by looking through its source's
// in-edges in order for every out-edge (the quadratic rule, kept here as the reference).
// `ties` counts the edges that came as near as the best one before them and so lost to it.
std::vector<SnapCandidate> reference_start(const TerminalAccessGraph& g, std::span<const SnapCandidate> candidates,
                                           double lon0, double lat0, int& ties) {
  constexpr double kPi = std::numbers::pi;
  std::vector<SnapCandidate> start(candidates.begin(), candidates.end());
  double best = INFINITY;
  for (const SnapCandidate& c : candidates) best = std::min(best, c.distance);
  const double k = std::cos(lat0 * kPi / 180) * 111.32;
  std::vector<std::uint32_t> order(g.overlay_count());
  std::iota(order.begin(), order.end(), 0u);
  auto cell = [&](std::uint32_t u) {
    return std::make_pair(std::floor(g.overlay_lats[u] / 0.002), std::floor(g.overlay_lons[u] / 0.002));
  };
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return cell(a) < cell(b); });
  std::vector<std::uint32_t> near;
  for (const std::uint32_t u : order) {
    const double s_lat = std::sin((g.overlay_lats[u] - lat0) * kPi / 360);
    const double s_lon = std::sin((g.overlay_lons[u] - lon0) * kPi / 360);
    const double a =
        s_lat * s_lat + std::cos(lat0 * kPi / 180) * std::cos(g.overlay_lats[u] * kPi / 180) * s_lon * s_lon;
    const double d = 12742017.6 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
    if (!(d <= 160)) continue;
    near.push_back(u);
    if (d < best) {
      start = {{d, g.node_id(u)}};
      best = d;
    }
  }
  std::sort(near.begin(), near.end());
  for (const std::uint32_t u : near) {
    for (const TerminalEdge& e : g.out_of(u)) {
      const std::uint32_t v = e.node;
      if (!(u < v) || !std::binary_search(near.begin(), near.end(), v)) continue;
      const auto back = g.in_of(u);
      if (std::none_of(back.begin(), back.end(), [&](const TerminalEdge& b) { return b.node == v; })) continue;
      const double dx = k * (g.overlay_lons[v] - g.overlay_lons[u]);
      const double dy = 110.574 * (g.overlay_lats[v] - g.overlay_lats[u]);
      if (dx * dx + dy * dy == 0) continue;
      const double ax = k * (g.overlay_lons[u] - lon0), ay = 110.574 * (g.overlay_lats[u] - lat0);
      const double t = -(ax * dx + ay * dy) / (dx * dx + dy * dy);
      const double h = 1000 * std::hypot(ax + t * dx, ay + t * dy);
      if (t >= 0 && t <= 1 && h <= 80 && h < best) {
        start = {{e.distance_m * t + h, g.node_id(u)}, {e.distance_m * (1 - t) + h, g.node_id(v)}};
        best = h;
      } else if (t >= 0 && t <= 1 && h == best) {
        ++ties;
      }
    }
  }
  return start;
}

TEST(TerminalSearchDifferential, HubsOfManySpokesStartLikeTheInOrderScan) {
  TempDir dir("terminal-hubs");
  const Plane plane;
  const LoadedGraph loaded = street::testing::load_graph(dir, two_streets(plane));
  const street::StreetSnapshot& s = *loaded.snapshot;
  const auto components = *street::component_by_node_view(s);
  const auto lons = *street::float64_array_view(s, "nodeLons");
  const auto lats = *street::float64_array_view(s, "nodeLats");
  std::mt19937_64 rng(29008);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  int edge_starts = 0, ties = 0;
  for (int round = 0; round < 24; ++round) {
    // Hubs near (200, 150), spokes around them (some beyond 160 m, some on one spot), the
    // streets' ends as twins; overlay indices shuffled so a hub may come before or after.
    const int hubs = 1 + static_cast<int>(rng() % 3), spokes = 50 + static_cast<int>(rng() % 250);
    std::vector<std::pair<double, double>> at;
    for (int h = 0; h < hubs; ++h) at.emplace_back(200 + uniform(-20, 20), 150 + uniform(-20, 20));
    for (int i = 0; i < spokes; ++i) {
      if (i > 0 && uniform(0, 1) < 0.1) {
        at.push_back(at[hubs + static_cast<std::size_t>(rng() % static_cast<std::uint64_t>(i))]);
        continue;
      }
      const double r = uniform(0, 180), angle = uniform(0, 2 * std::numbers::pi);
      at.emplace_back(200 + r * std::cos(angle), 150 + r * std::sin(angle));
    }
    std::vector<std::uint32_t> index(at.size() + 4);
    std::iota(index.begin(), index.end(), 0u);
    std::shuffle(index.begin(), index.end(), rng);
    OverlayColumns columns;
    columns.lons.resize(index.size());
    columns.lats.resize(index.size());
    columns.twins.assign(index.size(), kNoTerminalNode);
    for (std::size_t i = 0; i < at.size(); ++i) {
      columns.lons[index[i]] = plane.lon(at[i].first);
      columns.lats[index[i]] = plane.lat(at[i].second);
    }
    for (std::uint32_t p = 0; p < 4; ++p) {
      const std::uint32_t i = index[at.size() + p];
      columns.lons[i] = lons[p];
      columns.lats[i] = lats[p];
      columns.twins[i] = p;
    }
    // Hub to spoke (and twin): two-way in either file order, one-way either way, or parallel
    // copies of both kinds; a few spoke-to-spoke edges; all in shuffled file order.
    struct Edge {
      std::uint32_t from, to;
      double length;
    };
    std::vector<Edge> edges;
    for (std::size_t i = hubs; i < index.size(); ++i) {
      const std::uint32_t hub = index[rng() % static_cast<std::uint64_t>(hubs)], spoke = index[i];
      const int copies = uniform(0, 1) < 0.2 ? 2 + static_cast<int>(rng() % 2) : 1;
      for (int c = 0; c < copies; ++c) {
        const double length = uniform(5, 250), kind = uniform(0, 1);
        if (kind < 0.7 || kind >= 0.85) edges.push_back({hub, spoke, length});
        if (kind < 0.85) edges.push_back({spoke, hub, length});
      }
    }
    for (int e = 0; e < spokes / 4; ++e) {
      const auto a = index[rng() % at.size()], b = index[rng() % at.size()];
      edges.push_back({a, b, uniform(5, 250)});
      if (uniform(0, 1) < 0.5) edges.push_back({b, a, uniform(5, 250)});
    }
    std::shuffle(edges.begin(), edges.end(), rng);
    for (const Edge& e : edges) columns.add_edge(e.from, e.to, e.length);
    columns.boundary = {static_cast<std::uint32_t>(components[loaded.node(0)])};
    auto graph = build_graph(s, columns);
    ASSERT_TRUE(graph);

    // A street candidate off the boundary, so every call answers with its start list.
    const std::uint32_t off_boundary = loaded.node(2);
    ASSERT_NE(components[off_boundary], components[loaded.node(0)]);
    for (int query = 0; query < 30; ++query) {
      const double east = 200 + uniform(-120, 120), north = 150 + uniform(-120, 120);
      const std::vector<SnapCandidate> candidates{{uniform(0, 150), off_boundary}};
      auto a = attach_through_terminal_access(*graph, s, candidates, static_cast<std::uint8_t>(rng() % 2),
                                              plane.lon(east), plane.lat(north), 300);
      ASSERT_TRUE(a.ok() && *a) << (a.ok() ? "no attachment" : a.error().message);
      const auto expected = reference_start(*graph, candidates, plane.lon(east), plane.lat(north), ties);
      ASSERT_EQ((*a)->seeds, expected) << "round " << round << " query " << query;
      edge_starts += expected.size() == 2;
    }
  }
  EXPECT_GT(edge_starts, 200);
  EXPECT_GT(ties, 50);  // parallel edges and spokes on one spot, decided by the order of the scan
}

}  // namespace
}  // namespace kesu::access
