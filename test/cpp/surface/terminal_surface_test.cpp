// The surface graph over a terminal overlay: which layer answers each id, the order of a
// vertex's out-edges, twinned targets, which walkway ends may be labelled (a component id of -1
// or beyond the boundary table is no boundary), and the component array the overlay surface
// needs.
#include <gtest/gtest.h>

#include "../street/street_fixture.h"
#include "access/terminal_access.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/surfaces.h"
#include "surface/street_surface.h"
#include "surface/surface_graph.h"

namespace kesu::surface {
namespace {

using namespace street::testing;
constexpr std::uint32_t kNone = street::kNoTerminalNode;

struct Edge {
  std::uint64_t id;
  std::uint32_t target;
  bool offer;
  bool operator==(const Edge&) const = default;
};

std::vector<Edge> out_edges(const SurfaceGraph& g, std::uint32_t v) {
  std::vector<Edge> out;
  g.for_each_out_edge(v, [&](std::uint64_t e, std::uint32_t t, bool offer) { out.push_back({e, t, offer}); });
  return out;
}

class TerminalSurface : public ::testing::Test {
 protected:
  // Streets A - B and C - D, 100 m apart, both two-way: two components.
  void SetUp() override {
    graph_.lon = {8.470, 8.471, 8.470, 8.471};
    graph_.lat = {49.480, 49.480, 49.481, 49.481};
    graph_.edges = {{0, 1, 70, -1}, {1, 0, 70, -1}, {2, 3, 70, -1}, {3, 2, 70, -1}};
  }
  // The overlay: a twin of B, a private node P, a twin of C; B -> P, P -> C, P -> P; the
  // component of C is the boundary.
  access::TerminalAccessFile overlay_file(const street::StreetSnapshot& s, const LoadedGraph& g,
                                          std::uint32_t boundary) const {
    return {access::kTerminalAccessSchema,
            s.node_count(),
            s.edge_count(),
            {8.471, 8.4705, 8.470},
            {49.480, 49.4805, 49.481},
            {g.node(1), kNone, g.node(2)},
            {0, 1, 1},
            {1, 2, 1},
            {60, 80, 5},
            {boundary}};
  }

  TempDir dir_{"terminal-surface"};
  tools::StreetGraphInput graph_;
};

TEST_F(TerminalSurface, OneIdSpaceOverBothLayers) {
  const LoadedGraph loaded = load_graph(dir_, graph_);
  const street::StreetSnapshot& s = *loaded.snapshot;
  const auto components = *street::component_by_node_view(s);
  const std::uint32_t a = loaded.node(0), b = loaded.node(1), c = loaded.node(2);
  auto built = access::build_terminal_access_graph(s, overlay_file(s, loaded, components[c]));
  ASSERT_TRUE(built.ok()) << built.error().message;
  const street::TerminalAccessGraph& overlay = **built;
  const auto view = *street::street_graph_view(s);
  const SurfaceGraph g(view, overlay, components);
  const std::uint32_t p = s.node_count();
  const std::uint64_t q = s.edge_count();

  EXPECT_EQ(g.vertex_count(), p + 3u);
  EXPECT_EQ(g.edge_count(), q + 3u);
  // Coordinates switch layers exactly at P.
  EXPECT_EQ(g.lon(p - 1), view.node_lons[p - 1]);
  EXPECT_EQ(g.lon(p), 8.471);
  EXPECT_EQ(g.lat(p + 1), 49.4805);
  EXPECT_EQ(g.edge_length(q + 1), 80);
  EXPECT_EQ(g.edge_target(q + 1), c) << "a walkway to a twinned node leads to its public id";
  EXPECT_EQ(g.edge_target(q), p + 1);

  // A has no twin: its street edge alone. B: its street edge, then its twin's walkway. P: only
  // walkways, the one to C (a boundary node) not labelling it.
  const std::uint32_t street_ab = view.edge_offsets[a], street_ba = view.edge_offsets[b];
  EXPECT_EQ(out_edges(g, a), (std::vector<Edge>{{street_ab, b, true}}));
  EXPECT_EQ(out_edges(g, b), (std::vector<Edge>{{street_ba, a, true}, {q, p + 1, true}}));
  EXPECT_EQ(out_edges(g, p + 1), (std::vector<Edge>{{q + 1, c, false}, {q + 2, p + 1, true}}));
  EXPECT_TRUE(g.is_boundary(c));
  EXPECT_FALSE(g.is_boundary(p + 1));
  EXPECT_EQ(g.shortest_edge_to(b, a), street_ba);
  EXPECT_EQ(g.shortest_edge_to(p + 1, c), std::nullopt);

  // A component id of -1, or one beyond the boundary table, is no boundary.
  for (const std::int32_t odd : {-1, 1000}) {
    std::vector<std::int32_t> edited(components.begin(), components.end());
    edited[c] = odd;
    const SurfaceGraph h(view, overlay, edited);
    EXPECT_FALSE(h.is_boundary(c)) << odd;
    EXPECT_EQ(out_edges(h, p + 1)[0], (Edge{q + 1, c, true})) << odd;
  }
}

TEST_F(TerminalSurface, TheOverlaySurfaceNeedsTheComponentOfEveryNodeAfterTheRequestChecks) {
  tools::StreetSnapshotLayout layout;
  const std::string bytes = tools::encode_street_snapshot(graph_, &layout);
  const std::string path = dir_.file("no-components");
  write_file(path, with_header(bytes, [](Json& h) { h["arrays"].erase("componentByNode"); }));
  auto snapshot = street::load_street_snapshot(path);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  LoadedGraph loaded{*snapshot, layout};
  auto built = access::build_terminal_access_graph(**snapshot, overlay_file(**snapshot, loaded, 0));
  ASSERT_TRUE(built.ok()) << built.error().message;

  coordinate::CoordinateKernel kernel = coordinate::build_kernel_state(*snapshot);
  StreetSurfaceInput r;
  r.bounds = {8.469, 49.479, 8.472, 49.482};
  r.width = r.height = 8;
  // No seeds: nothing before the request checks reads the snapshot.
  r.maximum_walk_m = 500;
  r.walk_speed_kph = 5;
  r.maximum_duration_minutes = 30;
  EXPECT_TRUE(street_surface(kernel, r).ok()) << "the street-only surface does not read it";
  kernel.terminal_access_graph = *built;
  auto joined = street_surface(kernel, r);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message, "Street snapshot is missing componentByNode.");
  // The request checks still come first.
  r.width = 1025;
  EXPECT_EQ(street_surface(kernel, r).error().message, kSurfaceBoundsMessage);
}

}  // namespace
}  // namespace kesu::surface
