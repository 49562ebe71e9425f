// What the latest-departure scans and the matrix leave in the kernel (layered workspace sizes,
// the journey workspace, a failed allocation), and the certification's own checks on cells
// that no scan produced: a tolerance of 1e-7 seconds, a finite cell without a journey, and
// rows with nothing to certify.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "timetable/arrive_by_scan.h"
#include "timetable/journeys.h"
#include "timetable/kernel_fixture.h"
#include "timetable/matrix.h"
#include "common/test_values.h"

namespace kesu::timetable::testing {
namespace {

using test::kInf;


// Stop 0 to 1 in no time at second 0, then another trip from 1 to 2 from 10 to 20.
RawTimetable instant_line() { return make_timetable(3, {{0, 0, 0, 1, 1, 0, 0}, {10, 20, 1, 2, 1, 1, 1}}); }

TimetableArriveByManyQueryInput many_to_one(std::optional<std::uint32_t> cap) {
  TimetableArriveByManyQueryInput q;
  q.originOffsets = {0, 1};
  q.originStops = {0};
  q.originWalkSeconds = {0};
  q.allowPreRideTransfers = {false};
  q.destinationStops = {2};
  q.destinationWalkSeconds = {0};
  q.earliest = 0;
  q.deadline = 100;
  q.maximumBoardings = cap;
  return q;
}

TimetableMatrixQueryInput matrix_query(std::vector<std::uint32_t> destinationOffsets,
                                       std::vector<std::uint32_t> destinations) {
  TimetableMatrixQueryInput q;
  q.originOffsets = {0, 1};
  q.originStops = {0};
  q.originWalkSeconds = {0};
  q.allowPreRideTransfers = {false};
  q.destinationOffsets = std::move(destinationOffsets);
  q.destinationWalkSeconds.assign(destinations.size(), 0);
  q.destinationStops = std::move(destinations);
  q.departure = 0;
  q.horizon = 100;
  q.includeJourneys = true;
  return q;
}

TEST(ArriveByWorkspace, LayeredQueriesResizeTheScanWorkspaceExactly) {
  TimetableKernel kernel = build(instant_line());
  auto capped = route_arrive_by_many_csa(kernel, many_to_one(3));
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->latestDepartures, std::vector<double>{0});
  EXPECT_EQ(kernel.scan.stateArrival.size(), 4u * 3);
  EXPECT_EQ(kernel.scan.labels.size(), 4u * 3 * 8);
  EXPECT_EQ(kernel.scan.runStamp.size(), 4u * 2);
  EXPECT_EQ(kernel.scan.baseStopStamp.size(), 3u);
  auto uncapped = route_arrive_by_many_csa(kernel, many_to_one(std::nullopt));
  ASSERT_TRUE(uncapped.ok());
  EXPECT_EQ(uncapped->latestDepartures, std::vector<double>{0});
  EXPECT_EQ(kernel.scan.stateArrival.size(), 3u);
  EXPECT_EQ(kernel.scan.runStamp.size(), 2u);
  // One ride is not enough: the line needs two.
  auto one = route_arrive_by_many_csa(kernel, many_to_one(1));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->latestDepartures, std::vector<double>{-kInf});
}

#if !defined(__SANITIZE_ADDRESS__)
// 0 when a layered query that runs out of memory fails with the query-memory message and the
// kernel answers the next query as before.
int layered_query_without_room() {
  // 2^20 stops: 33 layers of them need far more than the room left.
  std::vector<Segment> segments = {{0, 0, 0, 1, 1, 0, 0}, {10, 20, 1, 2, 1, 1, 1}};
  TimetableKernel kernel = build(make_timetable(1u << 20, segments));
  const auto before = route_arrive_by_many_csa(kernel, many_to_one(std::nullopt));
  if (!before.ok()) return 1;
  testing::limit_address_space(256u << 20);
  auto failed = route_arrive_by_many_csa(kernel, many_to_one(32));
  if (failed.ok() || failed.error().message != kQueryMemoryMessage) return 2;
  const auto after = route_arrive_by_many_csa(kernel, many_to_one(std::nullopt));
  if (!after.ok() || after->latestDepartures != before->latestDepartures) return 3;
  return kernel.scan.stateArrival.size() == (1u << 20) ? 0 : 4;
}
#endif

TEST(ArriveByWorkspace, FailedLayeredResizeIsAnErrorAndTheKernelStaysUsable) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#else
  EXPECT_EXIT(std::exit(layered_query_without_room()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(MatrixJourneys, WorkspaceIsMadeByTheFirstCertificationAndKept) {
  TimetableKernel kernel = build(instant_line());
  TimetableMatrixQueryInput q = matrix_query({0, 1}, {2});
  q.includeJourneys.reset();
  ASSERT_TRUE(route_matrix_csa(kernel, q).ok());
  EXPECT_FALSE(kernel.matrixJourneys.has_value());
  q.includeJourneys = true;
  auto result = route_matrix_csa(kernel, q);
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(kernel.matrixJourneys.has_value());
  const MatrixJourneyWorkspace& ws = *kernel.matrixJourneys;
  EXPECT_EQ(ws.bags.size(), 12u);
  EXPECT_EQ(ws.stopLabels.size(), 3u);
  EXPECT_EQ(ws.runMarks.size(), 2u);
  // 136 bytes a label, 24 a bag and 40 an entry, 24 a stop list and 8 an entry, 8 a listed
  // bag, stop or run, 4 a run mark.
  std::uint64_t expected = 136 * ws.labels.capacity() + 24 * 12 + 24 * 3 + 4 * 2;
  for (const auto& bag : ws.bags) expected += 40 * bag.capacity();
  for (const auto& list : ws.stopLabels) expected += 8 * list.capacity();
  expected += 8 * (ws.touchedBags.capacity() + ws.touchedStops.capacity() + ws.runs.capacity());
  EXPECT_EQ(matrix_journey_workspace_bytes(ws), expected);
  EXPECT_GT(ws.labels.size(), 0u);
}

// Certifies `cells` as if a scan had produced them.
Result<void> certify(TimetableKernel& kernel, const TimetableMatrixQueryInput& q, std::vector<double> cells,
                     TimetableMatrixQueryResult& matrix) {
  matrix = TimetableMatrixQueryResult{};
  matrix.times = std::move(cells);
  return certify_matrix_journeys(kernel, q, matrix);
}

TEST(MatrixJourneys, CellsAreMetWithinTheTolerance) {
  TimetableKernel kernel = build(instant_line());
  // Stop 1 is reached at second 0, so the cell and the journey differ by the cell alone.
  const TimetableMatrixQueryInput q = matrix_query({0, 1}, {1});
  TimetableMatrixQueryResult matrix;
  ASSERT_TRUE(certify(kernel, q, {1e-7}, matrix).ok());
  ASSERT_TRUE((*matrix.journeys)[0].has_value());
  EXPECT_EQ((*matrix.journeys)[0]->arrival, 0);
  EXPECT_EQ(matrix.forwardSearches, 1u);
  auto off = certify(kernel, q, {2e-7}, matrix);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message, kJourneyDisagreesMessage);
  // A cell no journey meets.
  auto missing = certify(kernel, matrix_query({0, 1, 1}, {1}), {0, 50}, matrix);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kJourneyMissingMessage);
  // A journey where the scans found none.
  auto unexpected = certify(kernel, matrix_query({0, 1, 2}, {1, 2}), {kInf, 20}, matrix);
  ASSERT_FALSE(unexpected.ok());
  EXPECT_EQ(unexpected.error().message, kJourneyDisagreesMessage);
}

TEST(MatrixJourneys, RowsWithoutFiniteCellsCostNothing) {
  TimetableKernel kernel = build(instant_line());
  TimetableMatrixQueryInput q = matrix_query({0, 1, 2}, {1, 2});
  q.originOffsets = {0, 1, 2};
  q.originStops = {0, 2};
  q.originWalkSeconds = {0, 0};
  q.allowPreRideTransfers = {false, false};
  auto result = route_matrix_csa(kernel, q);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->times, (std::vector<double>{0, 20, kInf, kInf}));
  // Two row searches, then one certification search: stop 2 reaches nothing.
  EXPECT_EQ(result->forwardSearches, 3u);
  const auto& journeys = *result->journeys;
  EXPECT_TRUE(journeys[0] && journeys[1]);
  EXPECT_FALSE(journeys[2] || journeys[3]);
}

}  // namespace
}  // namespace kesu::timetable::testing
