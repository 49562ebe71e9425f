// Persisted hierarchies: mapped metrics must be the customization of the kernel's own weights,
// a failed persist removes only what it made, and a traffic customization that fails leaves
// the traffic state as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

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

constexpr const char* kMismatch = "Drive CCH artifacts do not match the resident drive graph.";

DriveCchPaths paths_in(const ScratchDir& dir) {
  return {dir.file("structure.cch"), dir.file("time.metric"), dir.file("distance.metric")};
}

Result<DriveKernel> kernel_over(const Graph& g, const DriveCchPaths& paths) {
  DriveKernelInput input = g.input();
  input.cchStructurePath = paths.structure;
  input.cchTimeMetricPath = paths.timeMetric;
  input.cchDistanceMetricPath = paths.distanceMetric;
  return new_drive_kernel(std::move(input));
}

// Every node pair under a generous and a tight bound, and with a traffic snapshot: `kernel`
// answers as `reference` does. Of equally fast routes another hierarchy may pick another, so
// distances and nodes are compared only when `same_hierarchy`.
void expect_same_routes(DriveKernel& kernel, DriveKernel& reference, std::uint32_t n, bool same_hierarchy) {
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t t = 0; t < n; ++t) {
      for (double bound : {1e6, 2.5}) {
        std::optional<DriveTrafficInput> traffic;
        if ((s + t) % 3 == 0) traffic = DriveTrafficInput{"jam", {s, t}, {500, 900}};
        const DriveQueryInput q{{s}, {0.5}, {t}, {1.25}, bound, traffic};
        auto a = route_exact(kernel, q);
        auto b = route_exact(reference, q);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a->status, b->status) << s << " -> " << t;
        EXPECT_EQ(a->durationSeconds, b->durationSeconds) << s << " -> " << t;
        if (same_hierarchy) {
          EXPECT_EQ(a->distanceMeters, b->distanceMeters) << s << " -> " << t;
          EXPECT_EQ(a->nodeIndices, b->nodeIndices) << s << " -> " << t;
        }
      }
    }
  }
}

TEST(DriveArtifacts, MappedMetricsMustBeTheCustomizationOfTheKernelsWeights) {
  std::mt19937 rng(7);
  const Graph g = random_graph(rng, 40);
  ScratchDir dir;
  const DriveCchPaths paths = paths_in(dir);
  auto built = kernel_over(g, paths);
  ASSERT_TRUE(built.ok()) << built.error().message;
  EXPECT_EQ(built->cch->source(), "built_mmap");
  DriveKernel in_memory = g.kernel();
  auto mapped = kernel_over(g, paths);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message;
  EXPECT_EQ(mapped->cch->source(), "existing_mmap");
  expect_same_routes(mapped.value(), built.value(), g.n, true);
  expect_same_routes(mapped.value(), in_memory, g.n, false);

  // A speed update that reuses the paths (half the edges four times slower), a longer edge,
  // and the two metric files given in swapped order.
  Graph slower = g, longer = g;
  for (std::size_t e = 0; e < slower.edges.size(); e += 2) {
    if (slower.edges[e].time != kClosedUnits) slower.edges[e].time *= 4;
  }
  longer.edges[0].distance += 7;
  const DriveCchPaths swapped{paths.structure, paths.distanceMetric, paths.timeMetric};
  const std::pair<const Graph*, const DriveCchPaths*> stale[] = {{&slower, &paths}, {&longer, &paths}, {&g, &swapped}};
  for (const auto& [graph, files] : stale) {
    auto refused = kernel_over(*graph, *files);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kMismatch);
  }

  // A graph with an edge between two nodes that no upward arc of the structure joins.
  const cch::MappedCch structure = cch::open_cch_bundle(*paths.structure);
  const cch::CchView view = structure.view();
  const auto joined = [&](std::uint32_t u, std::uint32_t v) {
    const std::uint32_t lo = std::min(view.rank[u], view.rank[v]), hi = std::max(view.rank[u], view.rank[v]);
    return std::binary_search(view.up_head.begin() + view.up_first_out[lo],
                              view.up_head.begin() + view.up_first_out[lo + 1], hi);
  };
  Graph wider = g;
  for (std::uint32_t v = 1; v < g.n && wider.edges.size() == g.edges.size(); ++v) {
    if (!joined(0, v)) wider.edges.push_back({0, v, 5, 5});
  }
  ASSERT_GT(wider.edges.size(), g.edges.size());
  wider.to_csr();
  auto refused = kernel_over(wider, paths);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kMismatch);

  // Another structure of the same graph (another order), customized with the same weights:
  // its files answer as any other hierarchy of these weights.
  ScratchDir other;
  const Hierarchy h = hierarchy_of(g);
  ASSERT_TRUE(persist_drive_cch_artifacts(h.structure, h.time, h.distance, paths_in(other)).ok());
  auto reordered = kernel_over(g, paths_in(other));
  ASSERT_TRUE(reordered.ok()) << reordered.error().message;
  EXPECT_EQ(reordered->cch->source(), "existing_mmap");
  expect_same_routes(reordered.value(), in_memory, g.n, false);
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
