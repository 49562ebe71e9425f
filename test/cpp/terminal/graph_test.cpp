// Terminal access graphs: the tables built from a file, their installation on kernels (shared by
// file and snapshot, caches cleared, token advanced, nothing changed by a failure), and which
// nodes count as boundary nodes.
#include "access/terminal_configuration.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/endpoint_access.h"
#include "coordinate/terminal_access.h"
#include "terminal_fixture.h"

namespace kesu::access {

using street_search::EndpointFrontier;

namespace {

using namespace testing;
using street::terminal_cell_key;
using street::testing::write_file;

class TerminalGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    loaded_ = street::testing::load_graph(dir_, two_streets(plane_));
    const street::StreetSnapshot& s = *loaded_.snapshot;
    lons_ = *street::float64_array_view(s, "nodeLons");
    lats_ = *street::float64_array_view(s, "nodeLats");
    // Overlay: a twin of street node 1, two overlay-only nodes in one cell, a twin of node 2.
    const std::uint32_t p1 = loaded_.node(1), p2 = loaded_.node(2);
    overlay_.add_node(lons_[p1], lats_[p1] + 5e-11, p1);
    overlay_.add_node(plane_.lon(600), plane_.lat(150));
    overlay_.add_node(plane_.lon(601), plane_.lat(151));
    overlay_.add_node(lons_[p2], lats_[p2], p2);
    overlay_.add_edge(0, 1, 250, true);
    overlay_.add_edge(1, 2, 2);
    overlay_.add_edge(2, 2, 7);  // a self-loop
    overlay_.add_edge(1, 3, 400);
    overlay_.boundary = {static_cast<std::uint32_t>((*street::component_by_node_view(s))[p2])};
  }
  std::string write_overlay(const OverlayColumns& columns, const std::string& name = "overlay.json") {
    const std::string path = dir_.file(name);
    write_file(path, columns.json_for(*loaded_.snapshot));
    return path;
  }

  TempDir dir_{"terminal-graph"};
  Plane plane_;
  LoadedGraph loaded_;
  std::span<const double> lons_, lats_;
  OverlayColumns overlay_;
};

TEST_F(TerminalGraph, BuildsTheTablesOfItsFile) {
  const street::StreetSnapshot& s = *loaded_.snapshot;
  auto graph = build_graph(s, overlay_);
  ASSERT_TRUE(graph);
  const TerminalAccessGraph& g = *graph;
  const std::uint32_t p = s.node_count();
  EXPECT_EQ(g.public_node_count, p);
  EXPECT_EQ(g.public_edge_count, s.edge_count());
  EXPECT_EQ(g.overlay_count(), 4u);
  EXPECT_EQ(g.overlay_by_public_node[loaded_.node(1)], 0u);
  EXPECT_EQ(g.overlay_by_public_node[loaded_.node(2)], 3u);
  EXPECT_EQ(g.overlay_by_public_node[loaded_.node(0)], kNoTerminalNode);
  // Node ids: the twin's id, or P + overlay index.
  EXPECT_EQ(g.node_id(0), loaded_.node(1));
  EXPECT_EQ(g.node_id(1), p + 1);
  EXPECT_EQ(g.edge_target_nodes, (std::vector<std::uint32_t>{p + 1, loaded_.node(1), p + 2, p + 2, loaded_.node(2)}));
  // Adjacency in file order, both ways.
  auto ends = [](std::span<const TerminalEdge> edges) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const TerminalEdge& e : edges) out.emplace_back(e.node, e.edge);
    return out;
  };
  using Ends = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(ends(g.out_of(1)), (Ends{{0, 1}, {2, 2}, {3, 4}}));
  EXPECT_EQ(ends(g.in_of(2)), (Ends{{1, 2}, {2, 3}}));
  EXPECT_EQ(ends(terminal_node_edges(g, loaded_.node(1))), (Ends{{1, 0}}));
  EXPECT_TRUE(terminal_node_edges(g, loaded_.node(0)).empty());
  EXPECT_EQ(g.out_of(1)[0].distance_m, 250);
  // Out-edges with an edge back: 0-1 both ways and the self-loop, not 1->2 nor 1->3.
  EXPECT_EQ(g.out_two_way, (std::vector<std::uint8_t>{1, 1, 0, 0, 1}));
  // Boundary flags per component; the two overlay-only nodes share one cell, in index order.
  EXPECT_EQ(g.boundary_flags.size(), 2u);
  EXPECT_EQ(g.cells.size(), 3u);
  const auto near = g.cells.find(terminal_cell_key(static_cast<std::int32_t>(std::floor(g.overlay_lats[1] / 0.002)),
                                                   static_cast<std::int32_t>(std::floor(g.overlay_lons[1] / 0.002))));
  ASSERT_NE(near, g.cells.end());
  EXPECT_EQ(
      std::vector<std::uint32_t>(g.cell_nodes.begin() + near->second.begin, g.cell_nodes.begin() + near->second.end),
      (std::vector<std::uint32_t>{1, 2}));
  // Coordinates over both graphs.
  EXPECT_EQ(*terminal_node_coordinate(g, s, loaded_.node(0)),
            std::make_pair(lons_[loaded_.node(0)], lats_[loaded_.node(0)]));
  EXPECT_EQ(*terminal_node_coordinate(g, s, p + 2), std::make_pair(g.overlay_lons[2], g.overlay_lats[2]));
  EXPECT_EQ(terminal_overlay_coordinate(g, p + 1), std::make_pair(g.overlay_lons[1], g.overlay_lats[1]));
  EXPECT_GT(terminal_graph_heap_bytes(g), 0u);
}

TEST(TerminalBoundary, OnlyPublicNodesOfAKnownBoundaryComponent) {
  TerminalAccessGraph g;
  g.public_node_count = 4;
  g.boundary_flags = {0, 1};
  const std::vector<std::int32_t> components = {1, 0, -1, 2};
  EXPECT_TRUE(terminal_node_in_boundary(g, components, 0));
  EXPECT_FALSE(terminal_node_in_boundary(g, components, 1));
  EXPECT_FALSE(terminal_node_in_boundary(g, components, 2));  // no component
  EXPECT_FALSE(terminal_node_in_boundary(g, components, 3));  // past the table
  EXPECT_FALSE(terminal_node_in_boundary(g, components, 4));  // an overlay id
}

TEST_F(TerminalGraph, KernelsShareAGraphOnlyOverOneSnapshot) {
  const std::string overlay = write_overlay(overlay_);
  coordinate::CoordinateKernel a = coordinate::build_kernel_state(loaded_.snapshot);
  coordinate::CoordinateKernel b = coordinate::build_kernel_state(loaded_.snapshot);
  ASSERT_TRUE(configure_terminal_access(a, overlay).ok());
  ASSERT_TRUE(configure_terminal_access(b, overlay).ok());
  EXPECT_TRUE(has_terminal_access(a));
  EXPECT_EQ(a.terminal_access_graph.get(), b.terminal_access_graph.get());
  EXPECT_EQ(a.terminal_access_graph.use_count(), 2);

  // The same street graph in another snapshot file: checked and built afresh, not shared.
  const LoadedGraph copy = street::testing::load_graph(dir_, two_streets(plane_));
  coordinate::CoordinateKernel c = coordinate::build_kernel_state(copy.snapshot);
  ASSERT_TRUE(configure_terminal_access(c, overlay).ok());
  EXPECT_NE(c.terminal_access_graph.get(), a.terminal_access_graph.get());

  // A snapshot whose twins lie elsewhere fails the node check instead of taking the graph; one
  // with other counts fails the dimension check.
  const LoadedGraph shifted = street::testing::load_graph(dir_, two_streets(plane_, 1));
  coordinate::CoordinateKernel d = coordinate::build_kernel_state(shifted.snapshot);
  EXPECT_EQ(configure_terminal_access(d, overlay).error().message,
            "Terminal access node is invalid or does not match its public node.");
  tools::StreetGraphInput bigger = two_streets(plane_);
  bigger.edges.push_back({0, 1, 500, -1});
  const LoadedGraph other_counts = street::testing::load_graph(dir_, bigger);
  coordinate::CoordinateKernel e = coordinate::build_kernel_state(other_counts.snapshot);
  EXPECT_EQ(configure_terminal_access(e, overlay).error().message,
            "Terminal access graph dimensions or public graph identity differ.");
  EXPECT_FALSE(has_terminal_access(d) || has_terminal_access(e));

  // The registry keeps no graph alive; the next miss purges the dead entries.
  EXPECT_GE(terminal_access_registry_entries(), 2u);
  c.terminal_access_graph.reset();
  a.terminal_access_graph.reset();
  b.terminal_access_graph.reset();
  const std::string second = write_overlay(overlay_, "second.json");
  ASSERT_TRUE(configure_terminal_access(a, second).ok());
  EXPECT_EQ(terminal_access_registry_entries(), 1u);
}

TEST_F(TerminalGraph, ConfiguringClearsTheCachesAndAFailureChangesNothing) {
  const std::string overlay = write_overlay(overlay_);
  coordinate::CoordinateKernel k = coordinate::build_kernel_state(loaded_.snapshot);
  auto frontier = std::make_shared<const EndpointFrontier>();
  auto fill = [&] {
    k.origin_cache.entries[{1, 2, 3}] = frontier;
    k.origin_cache.frontier_bytes = 10;
    k.destination_cache.entries[{4, 5, 6}] = frontier;
    k.origin_frontier = k.destination_frontier = frontier;
  };
  fill();
  ASSERT_TRUE(configure_terminal_access(k, overlay).ok());
  EXPECT_TRUE(k.origin_cache.entries.empty() && k.destination_cache.entries.empty());
  EXPECT_EQ(k.origin_cache.frontier_bytes, 0u);
  EXPECT_FALSE(k.origin_frontier || k.destination_frontier);
  EXPECT_EQ(k.query_token, 1u);
  // Again with the same file: the shared graph, and the caches cleared again.
  const auto installed = k.terminal_access_graph;
  fill();
  ASSERT_TRUE(configure_terminal_access(k, overlay).ok());
  EXPECT_EQ(k.terminal_access_graph, installed);
  EXPECT_EQ(k.query_token, 2u);
  EXPECT_TRUE(k.origin_cache.entries.empty());

  // Failures: the graph, the caches and the token stay.
  fill();
  OverlayColumns zero_edge = overlay_;
  zero_edge.lengths[1] = 0;
  const std::string broken = write_overlay(zero_edge, "broken.json");
  EXPECT_EQ(configure_terminal_access(k, broken).error().message, "Terminal access edge is invalid.");
  EXPECT_EQ(configure_terminal_access(k, dir_.file("missing.json")).error().message, "No such file or directory");
  EXPECT_EQ(configure_terminal_access(k, dir_.file("")).error().message.rfind("Cannot open terminal access graph: ", 0),
            0u);
  EXPECT_EQ(k.terminal_access_graph, installed);
  EXPECT_EQ(k.query_token, 2u);
  EXPECT_EQ(k.origin_cache.entries.size(), 1u);
  EXPECT_TRUE(k.origin_frontier);
}

TEST_F(TerminalGraph, ASnapshotWithoutComponentsCannotTakeAGraph) {
  tools::StreetGraphInput g = two_streets(plane_);
  g.components = false;
  const LoadedGraph bare = street::testing::load_graph(dir_, g);
  auto graph = build_terminal_access_graph(*bare.snapshot, OverlayColumns{}.file_for(*bare.snapshot));
  EXPECT_EQ(graph.error().message, "Street snapshot is missing componentLengthKm.");
}

}  // namespace
}  // namespace kesu::access
