// Terminal access over a real overlay: Monaco's walking graph without its footways as the
// street snapshot, the footways as the overlay (written to a file and configured on a kernel),
// and 1,000 random endpoints near the footways, each walked as a plain Dijkstra over both
// graphs says. Skipped when the extract is missing.
#include <filesystem>
#include <random>

#include "../../../tools/terminal_overlay.h"
#include "access/endpoint_attachment.h"
#include "access/terminal_configuration.h"
#include "common/shared_data.h"
#include "coordinate/terminal_access.h"
#include "terminal_fixture.h"

namespace kesu::access {
namespace {

using namespace testing;

std::string extract_path() { return common::testing::shared_data_file("osm-extra/monaco.osm.pbf"); }

TEST(TerminalReal, MonacoFootwaysWalkLikeDijkstra) {
  if (!std::filesystem::exists(extract_path())) GTEST_SKIP() << "missing " << extract_path();
  TempDir dir("terminal-real");
  const tools::TerminalOverlaySource source = tools::read_terminal_overlay_source(extract_path());
  const LoadedGraph loaded = street::testing::load_graph(dir, source.streets);
  ASSERT_TRUE(loaded.snapshot);
  const street::StreetSnapshot& s = *loaded.snapshot;
  const std::string overlay = dir.file("monaco-footways.json");
  tools::TerminalOverlaySummary summary;
  street::testing::write_file(
      overlay, tools::terminal_overlay_json(source, loaded.layout,
                                            street::float64_array_view(s, "componentLengthKm")->size(), &summary));
  EXPECT_GT(summary.overlay_nodes, 1000u);
  EXPECT_GT(summary.twins, 100u);

  coordinate::CoordinateKernel kernel = coordinate::build_kernel_state(loaded.snapshot);
  auto configured = configure_terminal_access(kernel, overlay);
  ASSERT_TRUE(configured.ok()) << configured.error().message;
  const TerminalAccessGraph& graph = *kernel.terminal_access_graph;
  ASSERT_EQ(graph.overlay_count(), summary.overlay_nodes);

  std::mt19937_64 rng(1297);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  int through_overlay = 0, reached_any = 0, endpoints_moved = 0;
  for (int query = 0; query < 1000; ++query) {
    // Up to about 150 m from a random footway node.
    const std::uint32_t near = static_cast<std::uint32_t>(rng() % graph.overlay_count());
    const double lon = graph.overlay_lons[near] + uniform(-0.0015, 0.0015);
    const double lat = graph.overlay_lats[near] + uniform(-0.001, 0.001);
    const auto direction = static_cast<std::uint8_t>(rng() % 2);
    const double limit = uniform(50, 1500);
    const auto candidates = *street::snap_point(s, street::reciprocal_edge_flags(s), lon, lat);
    auto a = attach_through_terminal_access(graph, s, candidates, direction, lon, lat, limit);
    ASSERT_TRUE(a.ok()) << a.error().message;
    if (!*a) continue;
    const TerminalAccessAttachment& got = **a;
    through_overlay += std::any_of(got.seeds.begin(), got.seeds.end(),
                                   [&](const street::SnapCandidate& c) { return c.node >= s.node_count(); });
    const auto expected = reference_reached(graph, s, got.seeds, direction == 0, limit);
    ASSERT_EQ(got.reached.size(), expected.size()) << "query " << query;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got.reached[i].node, expected[i].node);
      EXPECT_NEAR(got.reached[i].distance, expected[i].distance, 1e-9);
    }
    reached_any += !got.reached.empty();
    // Endpoint attachment hands the reached nodes on as the endpoint's seeds.
    auto endpoint = access::attach_endpoint(s, &graph, nullptr, candidates, direction, lon, lat, limit);
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint->candidates, got.reached);
    endpoints_moved += endpoint->candidates != candidates;
  }
  EXPECT_GT(through_overlay, 200);
  EXPECT_GT(reached_any, 200);
  EXPECT_GT(endpoints_moved, 200);
}

}  // namespace
}  // namespace kesu::access
