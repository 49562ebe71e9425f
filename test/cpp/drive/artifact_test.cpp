// Persisted hierarchies: a failed persist removes only what it made, and a traffic
// customization that fails leaves the traffic state as it was.
#include <gtest/gtest.h>

#include <fstream>

#include "drive_fixture.h"
#include "kesu/cch/files.h"
#include "kesu/cch/order.h"

namespace kesu::drive::testing {
namespace {

Graph small_graph() {
  Graph g;
  g.n = 5;
  g.edges = {{0, 1, 10, 100}, {1, 2, 10, 100}, {2, 3, 10, 100}, {3, 4, 10, 100}, {4, 0, 10, 100},
             {0, 2, 25, 150}, {2, 0, 25, 150}};
  g.to_csr();
  return g;
}

struct Hierarchy {
  cch::Cch structure;
  cch::CchMetric time, distance;
};

Hierarchy hierarchy_of(const Graph& g) {
  const std::vector<std::uint32_t> first_out = g.offsets();
  std::vector<std::uint32_t> heads, times, distances;
  for (const Edge& e : g.edges) {
    heads.push_back(e.to);
    times.push_back(e.time);
    distances.push_back(e.distance);
  }
  const cch::CchInputGraph input{first_out, heads, times};
  Hierarchy h{cch::build_cch(input, cch::order_by_degree(input)), {}, {}};
  h.time = cch::customize(h.structure, times);
  h.distance = cch::customize(h.structure, distances);
  return h;
}

TEST(DriveArtifacts, AFailedRenameRemovesTheTargetsThisCallRenamedAndNothingElse) {
  ScratchDir dir;
  std::ofstream(dir.file("unrelated")) << "kept";
  // The distance metric's rename fails on the directory at its target, after the structure
  // and the time metric were renamed into place.
  std::filesystem::create_directory(dir.file("distance.metric"));
  std::ofstream(dir.file("distance.metric") + "/inside") << "kept";
  const Hierarchy h = hierarchy_of(small_graph());
  auto persisted = persist_drive_cch_artifacts(
      h.structure, h.time, h.distance,
      DriveCchPaths{dir.file("structure.cch"), dir.file("time.metric"), dir.file("distance.metric")});
  ASSERT_FALSE(persisted.ok());
  EXPECT_EQ(persisted.error().message.rfind("Unable to persist the Drive CCH artifacts atomically: ", 0), 0u)
      << persisted.error().message;
  EXPECT_EQ((std::vector<std::string>{"distance.metric", "unrelated"}), dir.names());
  EXPECT_TRUE(std::filesystem::exists(dir.file("distance.metric") + "/inside"));

  // A staging failure (the time metric's directory is missing) leaves no temporary behind.
  persisted = persist_drive_cch_artifacts(
      h.structure, h.time, h.distance,
      DriveCchPaths{dir.file("structure.cch"), dir.file("missing/time.metric"), dir.file("d.metric")});
  ASSERT_FALSE(persisted.ok());
  EXPECT_EQ((std::vector<std::string>{"distance.metric", "unrelated"}), dir.names());
}

TEST(DriveTraffic, AFailedCustomizationKeepsTheTrafficStateUnchanged) {
  ScratchDir dir;
  const Graph g = small_graph();
  DriveKernelInput input = g.input();
  input.cchStructurePath = dir.file("structure.cch");
  input.cchTimeMetricPath = dir.file("time.metric");
  input.cchDistanceMetricPath = dir.file("distance.metric");
  {
    auto built = new_drive_kernel(DriveKernelInput(input));
    ASSERT_TRUE(built.ok()) << built.error().message;
    EXPECT_EQ(built->cch->source(), "built_mmap");
  }
  // The same structure rewritten without the data customization needs: it still maps.
  const cch::Cch structure = cch::load_customizable_cch(dir.file("structure.cch"));
  cch::write_cch_bundle(structure, dir.file("structure.cch"), false).commit();
  auto mapped = new_drive_kernel(DriveKernelInput(input));
  ASSERT_TRUE(mapped.ok()) << mapped.error().message;
  DriveKernel& kernel = mapped.value();
  EXPECT_EQ(kernel.cch->source(), "existing_mmap");

  DriveQueryInput query{{0}, {0}, {3}, {0}, 1000, DriveTrafficInput{"jam", {0, 1}, {500, 500}}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = route_exact(kernel, query);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("Unable to load the Drive CCH customization structure: ", 0), 0u)
        << r.error().message;
    EXPECT_FALSE(kernel.traffic.snapshotKey.has_value());
    EXPECT_TRUE(kernel.traffic.weights.empty());
    EXPECT_FALSE(kernel.cch->traffic_active());
  }
  query.traffic.reset();
  auto r = route_exact(kernel, query);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, "ready");
  EXPECT_EQ(*r->durationSeconds, 0.3);
}

}  // namespace
}  // namespace kesu::drive::testing
