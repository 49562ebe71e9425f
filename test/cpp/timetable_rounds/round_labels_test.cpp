// The label store of the round queries: what the insert keeps, kills, counts and evaluates,
// the generation wrap, and the label budget at its exact boundary.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "timetable/kernel_fixture.h"
#include "timetable/rounds/round_labels.h"

namespace kesu::timetable::testing {
namespace {

// Four stops, no service: the insert only needs the workspaces. Stop 3 is a destination
// (walk 5, id 8) of the query the fixture starts.
class RoundLabels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_timetable_kernel(make_timetable(4, {}).input());
    ASSERT_TRUE(built.ok());
    kernel = std::make_unique<TimetableKernel>(std::move(built).value());
    const std::uint32_t destinations = next_scan_generation(kernel->scan);
    ASSERT_EQ(seed_destination_table(kernel->scan, destinations, {3}, {5}, {8}), 1u);
    best.bestArrival = best.arrivalLowerBound = best.roundHorizon = 1000;
    best.bestWalkingSeconds = 1e9;
    best.bestGeneralizedSeconds = 1000;
    best.bestBoardings = 3;
    context.emplace(RoundInsertContext{kernel->rounds, kernel->scan, destinations, best, counters,
                                       /*deadline*/ 900, 0, 0, /*boardingLimit*/ 3, begin_round_query(kernel->rounds)});
  }

  // A label at `stop` with the given arrival and walking seconds (a transfer before any ride).
  void walk(std::uint32_t stop, double arrival, std::uint32_t seconds) {
    insert_round_label(*context, {stop, false, 0, 1, arrival, 0, 0, kNoLabel, kStepTransfer, kNone, seconds});
  }
  // A ride label at `stop` from label `parent`.
  void ride(std::uint32_t stop, double arrival, std::uint32_t parent) {
    insert_round_label(*context, {stop, true, 1, 1, arrival, 4, 6, parent, kStepRide, 77, 0});
  }

  std::unique_ptr<TimetableKernel> kernel;
  RoundBestState best;
  RoundCounters counters;
  std::optional<RoundInsertContext> context;
};

TEST_F(RoundLabels, BagKeepsLabelsNoOtherBeatsInArrivalAndWalking) {
  const auto& labels = kernel->rounds.labels;
  walk(1, 100, 30);
  walk(1, 100, 30);  // equal: the stored one stays
  EXPECT_EQ(labels.size(), 1u);
  EXPECT_EQ(counters.dominatedCandidateLabels, 1u);
  walk(1, 120, 20);  // later but walks less: both stay
  walk(1, 100, 25);  // equal arrival, less walking: removes the first
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].alive, 0);
  EXPECT_EQ(counters.dominatedExistingLabels, 1u);
  EXPECT_EQ(kernel->rounds.bagHeads[1 * 8 + 1], 2);
  EXPECT_EQ(collect_alive_labels(labels, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(counters.relaxedStops, 3u);

  walk(2, 900, 0);    // exactly at the deadline: kept
  walk(2, 900.5, 0);  // after it: dropped without a count
  EXPECT_EQ(labels.size(), 4u);
  EXPECT_EQ(counters.dominatedCandidateLabels, 1u);
}

TEST_F(RoundLabels, DestinationLabelsReplaceTheIncumbentOnlyWhenStrictlyBetter) {
  walk(0, 10, 10);
  ride(3, 500, 0);  // arrives 505 with 15 walked: better than the incumbent
  EXPECT_EQ(best.bestLabel, 1u);
  EXPECT_EQ(best.bestArrival, 505);
  EXPECT_EQ(best.bestWalkingSeconds, 15);
  EXPECT_EQ(best.bestDestinationIndex, 8);
  EXPECT_EQ(counters.terminalCandidatesEvaluated, 2u);
  // A transfer after a ride ends journeys only when post-ride transfers are allowed.
  kernel->scan.allowPostRideTransfers = 0;
  insert_round_label(*context, {3, true, 1, 0, 400, 0, 0, 1, kStepTransfer, kNone, 1});
  EXPECT_EQ(best.bestLabel, 1u);
  EXPECT_EQ(counters.terminalCandidatesEvaluated, 2u);
  // Past the deadline once the destination walk is added: stored, not evaluated.
  ride(3, 899, 0);
  EXPECT_EQ(counters.terminalCandidatesEvaluated, 2u);
}

TEST_F(RoundLabels, GenerationWrapEmptiesEveryBag) {
  RoundWorkspace& ws = kernel->rounds;
  walk(1, 100, 30);
  ws.generation = 0xFFFFFFFF;
  ws.bagStamps[1 * 8 + 1] = 0xFFFFFFFF;  // a bag of the last generation before the wrap
  ws.frontierStamps[2 * 8] = 0xFFFFFFFF;
  context->generation = next_round_generation(ws);
  EXPECT_EQ(context->generation, 1u);
  for (std::uint32_t stamp : ws.bagStamps) EXPECT_EQ(stamp, 0u);
  for (std::uint32_t stamp : ws.frontierStamps) EXPECT_EQ(stamp, 0u);
  walk(1, 200, 40);  // the old bag is gone: nothing beats this label now
  EXPECT_EQ(ws.labels.back().alive, 1);
  EXPECT_EQ(ws.bagHeads[1 * 8 + 1], 1);
}

TEST_F(RoundLabels, BudgetStopsAtTwoMillionLabels) {
  RoundWorkspace& ws = kernel->rounds;
  best.collectCandidates = true;
  ws.labels.resize(kRoundLabelBudget - 2);  // dead filler labels
  walk(0, 10, 10);
  const auto parent = std::uint32_t(ws.labels.size() - 1);
  ride(3, 100, parent);  // the 2,000,000th label: stored
  EXPECT_FALSE(ws.budgetExceeded);
  EXPECT_EQ(ws.labels.size(), kRoundLabelBudget);
  ride(3, 100, parent);  // dominated in its bag: with the store full, not kept as a candidate either
  EXPECT_FALSE(ws.budgetExceeded);
  EXPECT_EQ(ws.destinationCandidates.size(), 1u);
  ride(3, 50, parent);  // would be stored: the budget is spent
  EXPECT_TRUE(ws.budgetExceeded);
  EXPECT_EQ(ws.labels.size(), kRoundLabelBudget);
  begin_round_query(ws);
  EXPECT_FALSE(ws.budgetExceeded);
  EXPECT_TRUE(ws.labels.empty());
}

}  // namespace
}  // namespace kesu::timetable::testing
