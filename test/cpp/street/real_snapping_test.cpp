// Snapping on a real street network: the Rhine-Neckar roads converted by the snapshot tool,
// 2,000 points moved up to 150 m from random street nodes, each snapped as the brute-force
// reading says. Skipped when the extract is missing and under the sanitizers (a full-size
// brute force per point is too slow there).
#include <filesystem>
#include <random>

#include "common/shared_data.h"
#include "snap_reference.h"
#include "street_fixture.h"

namespace kesu::street {
namespace {

using namespace testing;

std::string extract_path() {
  return common::testing::shared_data_file("rnv-rhein-neckar-2016/rnv-roads-2016-12.osm.pbf");
}

TEST(RealSnapping, RhineNeckarRoadsMatchTheBruteForceReading) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too slow under the sanitizers";
#endif
  if (!std::filesystem::exists(extract_path())) GTEST_SKIP() << "missing " << extract_path();
  TempDir dir("real-snapping");
  const LoadedGraph loaded = load_graph(dir, tools::street_graph_from_osm(extract_path()));
  ASSERT_TRUE(loaded.snapshot);
  const StreetSnapshot& s = *loaded.snapshot;
  EXPECT_GT(s.node_count(), 100000u);
  const auto lats = *float64_array_view(s, "nodeLats");
  const auto lons = *float64_array_view(s, "nodeLons");
  SnapReference reference(s);
  SnapScratch scratch;
  std::mt19937_64 rng(2016);
  std::uniform_real_distribution<double> unit(0, 1);
  int edge_snaps = 0, empty = 0;
  for (int q = 0; q < 2000; ++q) {
    const auto n = static_cast<std::size_t>(unit(rng) * s.node_count());
    const double r = unit(rng) * 150, angle = unit(rng) * 2 * 3.14159265358979;
    const double lat = lats[n] + r * std::sin(angle) / 111195.0;
    const double lon = lons[n] + r * std::cos(angle) / (111195.0 * std::cos(lats[n] * 3.14159265358979 / 180));
    auto got = snap_coordinate(s, reciprocal_edge_flags(s), scratch, nullptr, lon, lat);
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_TRUE(same_snap(*got, reference.snap(nullptr, lon, lat))) << "point " << q;
    edge_snaps += got->projection.has_value();
    empty += got->candidates.empty();
  }
  EXPECT_GT(edge_snaps, 1000);
  EXPECT_LT(empty, 100);
}

}  // namespace
}  // namespace kesu::street
