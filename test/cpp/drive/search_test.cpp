// The pieces behind routeExact that the JavaScript surface cannot reach on its own: the
// fixed-point conversion, the witness walk, and the label search's dominance, generations,
// budget and buffer trimming.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drive_fixture.h"

namespace kesu::drive::testing {
namespace {

TEST(DriveFixedPoint, RoundsHalvesAwayFromZeroAndRefusesTheReservedRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::optional<std::uint32_t> units;
  };
  const Case cases[] = {
      {0.125, 13u},        {0.124, 12u},         {-0.0, 0u},         {-0.001, 0u},  // rounds to -0: zero
      {-0.005, std::nullopt}, {21474836.46, 2147483646u}, {21474836.47, std::nullopt},
      {inf, std::nullopt}, {-inf, std::nullopt}, {std::nan(""), std::nullopt}, {1e300, std::nullopt},
  };
  for (const Case& c : cases) {
    auto units = to_drive_fixed_point("Drive edge distance", c.value);
    if (c.units) {
      ASSERT_TRUE(units.ok()) << c.value;
      EXPECT_EQ(units.value(), *c.units) << c.value;
    } else {
      ASSERT_FALSE(units.ok()) << c.value;
      EXPECT_EQ(units.error().message, "Drive edge distance exceeds the exact fixed-point CCH domain.");
      EXPECT_EQ(units.error().status, Status::GenericFailure);
    }
  }
}

// 0 -> 1 twice (fast and long, slow and short, then a tie of the slow one), 1 -> 2 once.
Graph parallel_graph() {
  Graph g;
  g.n = 4;
  g.edges = {{0, 1, 10, 500}, {0, 1, 30, 100}, {0, 1, 30, 100}, {0, 1, 10, 600}, {1, 2, 5, 50}};
  return g;
}

TEST(DriveWitness, PicksTheEdgeTheMetricPrefersAmongParallelEdges) {
  DriveKernel kernel = parallel_graph().kernel();
  const std::vector<NodeId> path = {0, 1, 2};
  auto by_time = validate_drive_witness(kernel, path, DriveMetric::Time);
  ASSERT_TRUE(by_time.ok());
  EXPECT_EQ(by_time->time, 15);
  EXPECT_EQ(by_time->distance, 550);
  auto by_distance = validate_drive_witness(kernel, path, DriveMetric::Distance);
  ASSERT_TRUE(by_distance.ok());
  EXPECT_EQ(by_distance->time, 35);
  EXPECT_EQ(by_distance->distance, 150);
  auto single = validate_drive_witness(kernel, std::vector<NodeId>{3}, DriveMetric::Time);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->time + single->distance, 0);

  const std::pair<std::vector<NodeId>, const char*> failures[] = {
      {{}, kInvalidWitness},
      {{0, 1, 2, 3, 0}, kInvalidWitness},  // more nodes than the graph has
      {{0, 2}, kAbsentWitnessEdge},
      {{2, 1}, kAbsentWitnessEdge},
  };
  for (const auto& [nodes, message] : failures) {
    auto walk = validate_drive_witness(kernel, nodes, DriveMetric::Time);
    ASSERT_FALSE(walk.ok());
    EXPECT_EQ(walk.error().message, message);
  }
}

TEST(DriveLabelSearch, OriginLabelsAreDroppedOrRetiredByDominance) {
  Graph g;
  g.n = 2;
  g.edges = {{0, 1, 100, 100}};
  DriveKernel kernel = g.kernel();
  // The second origin ties on time with a greater distance: dominated. The third is faster
  // and longer: kept beside the first.
  const std::vector<DriveCandidate> origins = {{0, 100, 100}, {0, 200, 100}, {0, 300, 50}};
  const std::vector<DriveCandidate> targets = {{1, 0, 0}};
  LabelSearchOutcome out = run_drive_label_search(kernel, origins, targets, 1e9);
  ASSERT_EQ(out.kind, LabelSearchOutcome::Kind::Route);
  EXPECT_EQ(out.time, 150);
  EXPECT_EQ(out.distance, 400);
  EXPECT_EQ(out.originSnap, 300);
  EXPECT_EQ(out.dominated, 1u);
  EXPECT_EQ((std::vector<NodeId>{0, 1}), out.nodes);
  // Under a tighter bound the slower, shorter origin wins; one beyond it makes no label.
  out = run_drive_label_search(kernel, origins, targets, 250);
  ASSERT_EQ(out.kind, LabelSearchOutcome::Kind::Route);
  EXPECT_EQ(out.time, 200);
  out = run_drive_label_search(kernel, std::vector<DriveCandidate>{{0, 300, 50}}, targets, 250);
  EXPECT_EQ(out.kind, LabelSearchOutcome::Kind::NoRoute);
  EXPECT_EQ(out.generated, 0u);
}

TEST(DriveLabelSearch, AWrappedGenerationZeroesEveryStamp) {
  Graph g;
  g.n = 4;
  g.edges = {{0, 1, 10, 10}, {0, 3, 1, 1}};
  DriveKernel kernel = g.kernel();
  const std::vector<DriveCandidate> origins = {{0, 0, 0}}, targets = {{1, 0, 0}};
  ASSERT_EQ(run_drive_label_search(kernel, origins, targets, 1e9).kind, LabelSearchOutcome::Kind::Route);
  // Marks left by a search of generation 1 long ago: node 3 a target, and a staircase rooted
  // far past the label buffer. The search after generation 4,294,967,295 runs as 1.
  DriveLabelWorkspace& ws = kernel.workspace;
  ws.targetStamp[3] = 1;
  ws.targetDistance[3] = ws.targetTime[3] = 0;
  ws.labelStamp[3] = 1;
  ws.liveRoot[3] = 1000000;
  ws.generation = 0xFFFFFFFFu;
  LabelSearchOutcome out = run_drive_label_search(kernel, origins, targets, 1e9);
  EXPECT_EQ(ws.generation, 1u);
  ASSERT_EQ(out.kind, LabelSearchOutcome::Kind::Route);
  EXPECT_EQ((std::vector<NodeId>{0, 1}), out.nodes);
  EXPECT_EQ(out.time, 10);
}

TEST(DriveLabelSearch, TheBudgetEndsTheSearchAndLargeBuffersAreTrimmed) {
  Graph g;
  g.n = 2;
  g.edges = {{0, 1, 1, 1}};
  DriveKernel kernel = g.kernel();
  EXPECT_EQ(kernel.workspace.labelBudget, 8000000u);
  // Each origin beats the one before on both criteria, so every one of them makes a label.
  std::vector<DriveCandidate> origins;
  for (std::uint32_t i = 300000; i > 0; --i) origins.push_back({0, double(i), double(i)});
  const std::vector<DriveCandidate> targets = {{1, 0, 0}};

  LabelSearchOutcome out = run_drive_label_search(kernel, origins, targets, 1e9);
  ASSERT_EQ(out.kind, LabelSearchOutcome::Kind::Route);
  EXPECT_EQ(out.generated, 300001u);
  EXPECT_EQ(out.dominated, 299999u);
  EXPECT_EQ(out.time, 2);
  EXPECT_LE(kernel.workspace.labels.capacity(), 65536u);
  EXPECT_LE(kernel.workspace.heap.capacity(), 65536u);

  kernel.workspace.labelBudget = 1000;
  out = run_drive_label_search(kernel, origins, targets, 1e9);
  EXPECT_EQ(out.kind, LabelSearchOutcome::Kind::BudgetExceeded);
  EXPECT_EQ(out.generated, 1000u);
  EXPECT_TRUE(out.nodes.empty());
  // The next search starts clean.
  out = run_drive_label_search(kernel, std::vector<DriveCandidate>{{0, 5, 5}}, targets, 1e9);
  ASSERT_EQ(out.kind, LabelSearchOutcome::Kind::Route);
  EXPECT_EQ(out.time, 6);
  EXPECT_EQ(out.generated, 2u);
}

}  // namespace
}  // namespace kesu::drive::testing
