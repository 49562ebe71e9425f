// Hand-built timetables whose answers are worked out by hand: every chain column of a
// journey with an origin walk, transfers before and after riding and a same-stop change;
// half sequences at an in-run stop change with sequences beyond 2^31; saturated walks;
// tie-breaks; the result shape of every status; and what a query leaves in the kernel.
#include <gtest/gtest.h>

#include <limits>

#include "timetable/kernel_fixture.h"
#include "timetable/many_scan.h"
#include "timetable/scalar_scan.h"
#include "common/test_values.h"

namespace kesu::timetable::testing {
namespace {

using test::kInf;


// Origin candidate indices are 0, 1, … and destination ones 10, 11, …, so bestDestinationIndex 10
// names the first destination. Transfer flags stay at the query's defaults.
TimetableQueryInput stop_query(std::vector<std::uint32_t> origins, std::vector<double> originWalks,
                               std::vector<std::uint32_t> destinations, std::vector<double> destinationWalks,
                               double departure, double horizon) {
  TimetableQueryInput q;
  q.originStops = std::move(origins);
  q.originWalkSeconds = std::move(originWalks);
  for (std::size_t i = 0; i < q.originStops.size(); ++i) q.originCandidateIndices.push_back(std::uint32_t(i));
  q.destinationStops = std::move(destinations);
  q.destinationWalkSeconds = std::move(destinationWalks);
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    q.destinationCandidateIndices.push_back(std::uint32_t(10 + i));
  }
  q.departure = departure;
  q.horizon = horizon;
  return q;
}

// All walks are zero. Destination d is the stops from offsets[d] up to offsets[d + 1], so an
// offsets list of n + 1 entries gives n destinations.
TimetableManyQueryInput many_query(std::vector<std::uint32_t> origins, std::vector<std::uint32_t> offsets,
                                   std::vector<std::uint32_t> destinations, double departure, double horizon) {
  TimetableManyQueryInput q;
  q.originStops = std::move(origins);
  q.originWalkSeconds.assign(q.originStops.size(), 0);
  q.destinationOffsets = std::move(offsets);
  q.destinationStops = std::move(destinations);
  q.destinationWalkSeconds.assign(q.destinationStops.size(), 0);
  q.departure = departure;
  q.horizon = horizon;
  return q;
}

// One entry per chain step; the fields are in the order expect_chain compares them, so brace
// initializers list kinds, from, to, trip, board, alight, durations and arrivals.
struct ExpectedChain {
  std::vector<std::uint32_t> kinds, from, to, trip;
  std::vector<double> board, alight;
  std::vector<std::uint32_t> durations;
  std::vector<double> arrivals;
};

void expect_chain(const TimetableQueryResult& r, const ExpectedChain& e) {
  EXPECT_EQ(r.chainKinds, e.kinds);
  EXPECT_EQ(r.chainFromStops, e.from);
  EXPECT_EQ(r.chainToStops, e.to);
  EXPECT_EQ(r.chainTripOrCandidate, e.trip);
  EXPECT_EQ(r.chainBoardSequences, e.board);
  EXPECT_EQ(r.chainAlightSequences, e.alight);
  EXPECT_EQ(r.chainDurations, e.durations);
  EXPECT_EQ(r.chainArrivals, e.arrivals);
}

// Origin walk to stop 0, transfer to 1, run 0 (trip 0) to 3, a same-stop change at 3 onto
// run 1 (trip 1) to 4, transfer to 5. The change at 3 needs 120 + minimum + buffer 4 <= 130.
RawTimetable transfer_journey(std::uint32_t sameStopMinimumAt3) {
  // Each segment gives departure, arrival, from stop, to stop and sequence, then its trip and run.
  // Worked numbers: 70 + 2.5 = 72.5 at stop 0, and the transfer reaches stop 1 at 92.5. Board at
  // 100 and ride to stop 3 by 120, change at 130, reach stop 4 at 140 and stop 5 at 155.
  RawTimetable t = make_timetable(6,
                                  {
                                      {100, 110, 1, 2, 5, 0, 0},
                                      {115, 120, 2, 3, 7, 0, 0},
                                      {130, 140, 3, 4, 1, 1, 1},
                                  },
                                  {{0, 1, 20}, {4, 5, 15}});
  // Every stop's minimum is zero except stop 3, so only the change there pays one.
  t.sameStopTransferMinimum = std::vector<std::uint32_t>(6, 0);
  (*t.sameStopTransferMinimum)[3] = sameStopMinimumAt3;
  t.minimumTransferBufferSeconds = 4;
  return t;
}

TEST(ScalarScanFixture, FullChainWithTransfersAndSameStopChange) {
  TimetableKernel kernel = build(transfer_journey(6));
  TimetableQueryInput q = stop_query({0}, {2.5}, {5}, {0.25}, 70, 1000);
  q.originCandidateIndices = {0xFFFFFFFF};
  q.allowPreRideTransfers = true;
  auto r = route_scalar_csa(kernel, q);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->supported);
  EXPECT_EQ(r->status, "ready");
  EXPECT_FALSE(r->reason.has_value());
  EXPECT_EQ(r->bestArrival, 155.25);
  EXPECT_EQ(r->bestBoardings, 2u);
  EXPECT_EQ(r->bestDestinationIndex, 10u);
  EXPECT_EQ(r->poppedStates, 0u);
  EXPECT_GT(r->scannedDepartures, 0u);
  // The origin step's duration is the 2.5 walk rounded to 3 while its arrival keeps 72.5. The
  // final step arrives at 155, and the 0.25 destination walk appears only in bestArrival 155.25.
  expect_chain(*r, {{3, 1, 2, 2, 1},
                    {kNone, 0, 1, 3, 4},
                    {0, 1, 3, 4, 5},
                    {kNone, kNone, 0, 1, kNone},
                    {0, 0, 5, 1, 0},
                    {0, 0, 7, 1, 0},
                    {3, 20, 0, 0, 15},
                    {72.5, 92.5, 120, 140, 155}});
}

// The same journey under varied rules. One second more of minimum gives 120 + 7 + 4 = 131 > 130.
// Without pre-ride transfers stop 0 has nothing to board. Forbidding post-ride transfers rules out
// the final walk to stop 5. Leaving the flag unset lets the journey through.
TEST(ScalarScanFixture, StatusFollowsTheBoardingRules) {
  struct Case {
    const char* name;
    std::uint32_t sameStopMinimum;
    bool forbidAt3;
    bool preRide;
    std::optional<bool> postRide;
    const char* status;
  };
  const Case cases[] = {
      {"change exactly in time", 6, false, true, std::nullopt, "ready"},
      {"change one second short", 7, false, true, std::nullopt, "blocked"},
      {"same-stop change closed", 0, true, true, std::nullopt, "blocked"},
      {"no pre-ride transfer", 0, false, false, std::nullopt, "blocked"},
      {"post-ride transfer allowed", 0, false, true, true, "ready"},
      {"journey may not end with a transfer", 0, false, true, false, "blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTimetable t = transfer_journey(c.sameStopMinimum);
    if (c.forbidAt3) t.forbiddenSameStop[3] = 1;
    TimetableKernel kernel = build(t);
    TimetableQueryInput q = stop_query({0}, {2.5}, {5}, {0}, 70, 1000);
    q.allowPreRideTransfers = c.preRide;
    q.allowPostRideTransfers = c.postRide;
    auto r = route_scalar_csa(kernel, q);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status);
    // A blocked result is still supported but carries no best values, no chain and no chain
    // timing.
    if (r->status == "blocked") {
      EXPECT_TRUE(r->supported);
      EXPECT_FALSE(r->reason || r->bestArrival || r->bestBoardings || r->bestDestinationIndex);
      EXPECT_TRUE(r->chainKinds.empty() && r->chainArrivals.empty());
      EXPECT_EQ(r->chainNs, 0);
    }
  }
}

// One run 0 -> 1, then jumping to 2 -> 3 without a break; its sequences lie beyond 2^31.
RawTimetable stop_change_run() {
  // The trailing fields of the first segment clear its canAlight. The second segment starts at
  // stop 2 instead of stop 1 in the same run without a break, so second 120 is an in-run stop
  // change.
  return make_timetable(4, {
                               {100, 110, 0, 1, 3000000000u, 0, 0, 0, 1, 0},
                               {120, 130, 2, 3, 4294967294u, 0, 0},
                           });
}

TEST(ScalarScanFixture, StopChangeGivesAnExactHalfSequence) {
  TimetableKernel kernel = build(stop_change_run());
  auto atChange = route_scalar_csa(kernel, stop_query({0}, {0}, {2}, {0}, 0, 1000));
  ASSERT_TRUE(atChange.ok());
  ASSERT_EQ(atChange->status, "ready");
  // Reaching stop 2 at the change gives alight sequence 3000000000.5: the ride's boarding sequence
  // plus a half, still exact in a double. The arrival is the change's departure second, 120.
  expect_chain(*atChange, {{3, 2}, {kNone, 0}, {0, 2}, {0, 0}, {0, 3000000000.0}, {0, 3000000000.5}, {0, 0}, {0, 120}});

  auto atEnd = route_scalar_csa(kernel, stop_query({0}, {0}, {3}, {0}, 0, 1000));
  ASSERT_TRUE(atEnd.ok());
  EXPECT_EQ(atEnd->chainBoardSequences.back(), 3000000000.0);
  EXPECT_EQ(atEnd->chainAlightSequences.back(), 4294967294.0);
  EXPECT_EQ(atEnd->bestArrival, 130);

  // canAlight 0 on the first segment: stop 1 is passed through.
  auto passed = route_scalar_csa(kernel, stop_query({0}, {0}, {1}, {0}, 0, 1000));
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed->status, "blocked");
}

// Worked: ride run 0 from 0 to 1 by 20, board run 1 there at 30, and it jumps to stop 2 at 40. The
// walk-in label reaches stop 2 at 5 and could board run 1 there with one ride. Only the two-ride
// label, boarded at stop 1, can get off at stop 2.
TEST(ScalarScanFixture, StopChangeReachedFromAnEarlierBoarding) {
  // Run 1 is boarded at stop 1 after a first ride and jumps to stop 2 at second 40, where a
  // walk-in label (no ride yet) could board it with fewer boardings. The better boarding at
  // the jump must not hide the earlier one, which is the only way to leave the run at stop 2.
  RawTimetable t = make_timetable(4,
                                  {
                                      {10, 20, 0, 1, 1, 0, 0},
                                      {30, 35, 1, 3, 1, 1, 1},
                                      {40, 50, 2, 3, 2, 1, 1},
                                  },
                                  {{0, 2, 5}});
  TimetableKernel kernel = build(t);
  TimetableQueryInput q = stop_query({0}, {0}, {2}, {0}, 0, 100);
  q.allowPreRideTransfers = true;
  auto r = route_scalar_csa(kernel, q);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, "ready");
  EXPECT_EQ(r->bestArrival, 40);
  EXPECT_EQ(r->bestBoardings, 2u);
  expect_chain(*r, {{3, 2, 2}, {kNone, 0, 1}, {0, 1, 2}, {0, 0, 1}, {0, 1, 1}, {0, 1, 1.5}, {0, 0, 0}, {0, 20, 40}});
  TimetableManyQueryInput many = many_query({0}, {0, 1}, {2}, 0, 100);
  many.allowPreRideTransfers = true;
  // The one-to-many scan must reach the same 40 through the same earlier boarding.
  EXPECT_EQ(route_many_csa(kernel, many)->bestArrivals, (std::vector<double>{40}));
}

// The 70000-second transfer from stop 1 to 2 puts the answer at 70010 + 70000 = 140010. Both walks
// reach stop 0 by the 70000 departure, and the 69999.5 walk shows as 70000 in the duration column.
TEST(ScalarScanFixture, WalksAreRoundedHalfAwayFromZeroAndNeverWrap) {
  RawTimetable t = make_timetable(3, {{70000, 70010, 0, 1, 1, 0, 0}}, {{1, 2, 70000}});
  TimetableKernel kernel = build(t);
  for (double walk : {69999.5, 70000.0}) {
    auto r = route_scalar_csa(kernel, stop_query({0}, {walk}, {2}, {0}, 0, 1000000));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, "ready");
    EXPECT_EQ(r->chainDurations, (std::vector<std::uint32_t>{70000, 0, 70000}));
    EXPECT_EQ(r->chainArrivals.front(), walk);
    EXPECT_EQ(r->bestArrival, 140010);
  }
  // Half a second late for the only departure, so nothing else reaches stop 2.
  auto late = route_scalar_csa(kernel, stop_query({0}, {70000.5}, {2}, {0}, 0, 1000000));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->status, "blocked");
}

// Both routes reach stop 3 at 40. The trip column {0, 2} is origin candidate 0 then trip 2, so the
// direct ride wins on boardings.
TEST(ScalarScanFixture, TiesPreferFewerBoardingsThenLessWalking) {
  // Stop 3 at 40 with two rides (0 -> 1 -> 3) is found before the direct ride that departs later.
  TimetableKernel boardings = build(make_timetable(4, {
                                                          {10, 20, 0, 1, 1, 0, 0},
                                                          {25, 40, 1, 3, 1, 1, 1},
                                                          {30, 40, 0, 3, 1, 2, 2},
                                                      }));
  auto fewer = route_scalar_csa(boardings, stop_query({0}, {0}, {3}, {0}, 0, 100));
  ASSERT_TRUE(fewer.ok());
  EXPECT_EQ(fewer->bestArrival, 40);
  EXPECT_EQ(fewer->bestBoardings, 1u);
  EXPECT_EQ(fewer->chainTripOrCandidate, (std::vector<std::uint32_t>{0, 2}));

  // Two destinations at the same total: the shorter destination walk wins, even when found last.
  TimetableKernel walking = build(make_timetable(3, {
                                                        {10, 15, 0, 2, 1, 0, 0},
                                                        {10, 20, 0, 1, 1, 1, 1},
                                                    }));
  // Stop 1 at 20 + 5 and stop 2 at 15 + 10 both total 25; candidate index 10 is the walk of 5.
  auto shorter = route_scalar_csa(walking, stop_query({0}, {0}, {1, 2}, {5, 10}, 0, 100));
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->bestArrival, 25);
  EXPECT_EQ(shorter->bestDestinationIndex, 10u);

  // A destination candidate index of 2^31 or more is never an answer.
  TimetableQueryInput q = stop_query({0}, {0}, {1, 2}, {5, 10}, 0, 100);
  // With index 10 ruled out, the other tied destination, index 11, is the answer.
  q.destinationCandidateIndices[0] = 0x80000000u;
  auto skipped = route_scalar_csa(walking, q);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->bestDestinationIndex, 11u);
}

TEST(ScalarScanFixture, SameSecondConnectionsFeedEachOtherInAnyOrder) {
  // At second 100 run 0 leaves stop 1 (scanned first), and run 1 hops 0 -> 1 in no time
  // (scanned second): the flagged group is passed over until nothing changes.
  RawTimetable t = make_timetable(3, {
                                         {100, 105, 1, 2, 1, 0, 0},
                                         {100, 100, 0, 1, 1, 1, 1},
                                     });
  TimetableKernel kernel = build(t);
  // Pass one finds run 0 unreachable and run 1's hop puts the rider at stop 1 at 100. Pass two
  // boards run 0 for 105. Pass three changes nothing, giving 3 × 2 = 6 scanned departures.
  auto r = route_scalar_csa(kernel, stop_query({0}, {0}, {2}, {0}, 100, 200));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bestArrival, 105);
  EXPECT_EQ(r->bestBoardings, 2u);
  EXPECT_EQ(r->scannedDepartures, 6u);  // three passes over two connections
  auto many = route_many_csa(kernel, many_query({0}, {0, 1}, {2}, 100, 200));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->bestArrivals, (std::vector<double>{105}));
  EXPECT_EQ(many->scannedDepartures, 6u);

  // Alighting at a closed stop: the rider may board there again only after walking a
  // transfer, here one back to the same stop, which pays the buffer but no same-stop minimum.
  t.forbiddenSameStop[1] = 1;
  // No buffer is set, so the only cost at stop 1 would be its 50-second same-stop minimum, and
  // stop 1 forbids that change anyway.
  t.sameStopTransferMinimum = std::vector<std::uint32_t>{0, 50, 0};
  TimetableKernel closed = build(t);
  EXPECT_EQ(route_scalar_csa(closed, stop_query({0}, {0}, {2}, {0}, 100, 200))->status, "blocked");
  RawTimetable withWalk = t;
  // Offsets {0, 0, 1, 1} give stop 1 the only transfer, a zero-second loop back to stop 1.
  withWalk.transferOffset = {0, 0, 1, 1};
  withWalk.transferTo = {1};
  withWalk.transferDuration = {0};
  TimetableKernel walked = build(withWalk);
  auto viaWalk = route_scalar_csa(walked, stop_query({0}, {0}, {2}, {0}, 100, 200));
  ASSERT_TRUE(viaWalk.ok());
  // Origin, ride, the self-loop transfer, then the second ride still at second 100.
  EXPECT_EQ(viaWalk->chainKinds, (std::vector<std::uint32_t>{3, 2, 1, 2}));
  EXPECT_EQ(viaWalk->chainToStops, (std::vector<std::uint32_t>{0, 1, 1, 2}));
}

TEST(ScalarScanFixture, OriginThatIsADestinationNeedsARide) {
  TimetableKernel kernel = build(transfer_journey(0));
  // Stop 3 starts a ride only to stop 4, so stop 3 cannot be reached again with at least one ride.
  auto r = route_scalar_csa(kernel, stop_query({3}, {0}, {3}, {0}, 0, 1000));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "blocked");
}

TEST(ScalarScanFixture, UnsupportedResultsCarryOnlyTheirReason) {
  TimetableKernel kernel = build(transfer_journey(0));
  struct Case {
    std::vector<std::uint32_t> origins, destinations;
    const char* reason;
  };
  // With no destinations the destination reason is reported even when origins are also empty; only
  // with destinations present does an empty origin list give the origin reason.
  for (const Case& c : {Case{{}, {}, "destination_outside_kernel"}, Case{{0}, {}, "destination_outside_kernel"},
                        Case{{}, {5}, "origin_outside_kernel"}}) {
    TimetableQueryInput q = stop_query(c.origins, std::vector<double>(c.origins.size(), 0), c.destinations,
                                       std::vector<double>(c.destinations.size(), 0), 0, 1000);
    auto r = route_scalar_csa(kernel, q);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->supported);
    EXPECT_EQ(r->status, "unsupported");
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_FALSE(r->bestArrival || r->bestBoardings || r->bestDestinationIndex);
    EXPECT_TRUE(r->chainKinds.empty());
    // Unsupported results also leave every timer and work counter at zero.
    EXPECT_EQ(r->destinationSeedNs + r->originSeedNs + r->scanNs + r->chainNs, 0);
    EXPECT_EQ(r->relaxedStops + r->scannedDepartures + r->expandedTripRuns + r->dominatedTripBoardings +
                  r->explicitTransferChecks + r->poppedStates,
              0u);
  }
}

TEST(ScalarScanFixture, EnvelopeKeyFollowsTheLastScan) {
  TimetableKernel kernel = build(transfer_journey(0));
  EXPECT_FALSE(kernel.envelope.key.has_value());
  TimetableQueryInput q = stop_query({0}, {2.5}, {5}, {0.25}, 70, 1000);
  q.allowPreRideTransfers = true;
  ASSERT_TRUE(route_scalar_csa(kernel, q).ok());
  ASSERT_TRUE(kernel.envelope.key.has_value());
  const ScalarEnvelopeKey& key = *kernel.envelope.key;
  EXPECT_EQ(key.originStops, q.originStops);
  EXPECT_EQ(key.destinationWalkSeconds, q.destinationWalkSeconds);
  EXPECT_EQ(key.bestArrival, 155.25);
  // The scan ran to the last departure group. runBits marks both runs, and minBoardSequence holds
  // each run's lowest boarding sequence: 5 for run 0 and 1 for run 1.
  EXPECT_EQ(key.scanEndGroup, kernel.group_count());
  EXPECT_TRUE(key.allowPreRideTransfers);
  EXPECT_TRUE(key.allowPostRideTransfers);
  EXPECT_EQ(kernel.envelope.runBits.at(0), 0b11u);
  EXPECT_EQ(kernel.envelope.minBoardSequence, (std::vector<std::uint32_t>{5, 1}));

  // A validation error keeps the key; a blocked scan drops it.
  TimetableQueryInput bad = q;
  // A negative horizon makes the query fail validation, so no scan runs and the previous key
  // stays.
  bad.horizon = -1;
  EXPECT_FALSE(route_scalar_csa(kernel, bad).ok());
  EXPECT_TRUE(kernel.envelope.key.has_value());
  TimetableQueryInput blocked = q;
  blocked.allowPreRideTransfers = false;
  auto r = route_scalar_csa(kernel, blocked);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "blocked");
  EXPECT_FALSE(kernel.envelope.key.has_value());
}

TEST(ScalarScanFixture, GenerationWrapAndFailedQueriesLeaveNoTrace) {
  TimetableKernel kernel = build(transfer_journey(0));
  TimetableQueryInput q = stop_query({0}, {2.5}, {5}, {0.25}, 70, 1000);
  q.allowPreRideTransfers = true;
  auto first = route_scalar_csa(kernel, q);
  ASSERT_TRUE(first.ok());
  // Forces both generation counters to their maximum so the next query of each kind must wrap;
  // after the wrap the counter reads 1.
  kernel.scan.generation = 0xFFFFFFFF;
  kernel.many.generation = 0xFFFFFFFF;
  TimetableQueryInput other = stop_query({1}, {0}, {4}, {0}, 0, 1000);
  auto between = route_scalar_csa(kernel, other);
  ASSERT_TRUE(between.ok());
  EXPECT_EQ(kernel.scan.generation, 1u);
  TimetableQueryInput failing = q;
  // A horizon below departure fails, and the repeated query must still give the first answer.
  failing.horizon = failing.departure - 1;
  EXPECT_FALSE(route_scalar_csa(kernel, failing).ok());
  auto again = route_scalar_csa(kernel, q);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->bestArrival, first->bestArrival);
  EXPECT_EQ(again->chainArrivals, first->chainArrivals);
  // From stop 1 with zero walks and the default post-ride flag, the same journey ends at stop 5 at
  // 155.
  auto many = route_many_csa(kernel, many_query({1}, {0, 1}, {5}, 0, 1000));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(kernel.many.generation, 1u);
  EXPECT_EQ(many->bestArrivals, (std::vector<double>{155}));
}

// Reports every column as no longer attached.
class DetachedSource final : public ColumnSource {
 public:
  bool still_attached(const void*, std::size_t) const override { return false; }
};

TEST(ScanEntries, DetachedColumnsFailEveryQuery) {
  TimetableKernel kernel = build(transfer_journey(0));
  static const std::uint8_t flags[6] = {};
  // Only this one column is detached, which is enough for both scans to return the error. The many
  // scan returns it even for an empty query input.
  kernel.forbiddenSameStop = Column<std::uint8_t>(flags, 6, std::make_shared<DetachedSource>());
  auto scalar = route_scalar_csa(kernel, stop_query({0}, {0}, {5}, {0}, 0, 1000));
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error().message, "Ondu timetable kernel arrays were detached or resized.");
  TimetableManyQueryInput many;
  auto manyResult = route_many_csa(kernel, many);
  ASSERT_FALSE(manyResult.ok());
  EXPECT_EQ(manyResult.error().message, "Ondu timetable kernel arrays were detached or resized.");
}

TEST(ManyScanFixture, ResultShapeAndBounds) {
  TimetableKernel kernel = build(transfer_journey(0));
  // Destinations: stop 3; nothing ([0, 0] range); stop 4 or 5; the origin stop itself.
  TimetableManyQueryInput q = many_query({1}, {0, 1, 1, 3, 4}, {3, 4, 5, 1}, 0, 1000);
  q.destinationWalkSeconds = {0.5, 0, 2, 0};
  auto r = route_many_csa(kernel, q);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->supported);
  EXPECT_EQ(r->status, "complete");
  EXPECT_EQ(r->algorithm, "ondu_resident_generation_tagged_connection_scan_one_to_many");
  EXPECT_EQ(r->bestArrivals, (std::vector<double>{120.5, kInf, 140, kInf}));
  EXPECT_FALSE(r->reason || r->bestDestinationIndex);
  EXPECT_TRUE(r->chainKinds.empty() && r->chainArrivals.empty());
  EXPECT_EQ(r->excludedDepartures, 0u);

  // Excluding trip 1 under a cap of 2 skips its connection in both ride layers.
  q.excludedTrips = {1};
  q.maximumBoardings = 2;
  auto excluded = route_many_csa(kernel, q);
  ASSERT_TRUE(excluded.ok());
  EXPECT_EQ(excluded->bestArrivals, (std::vector<double>{120.5, kInf, kInf, kInf}));
  EXPECT_EQ(excluded->excludedDepartures, 2u);
  EXPECT_EQ(excluded->scannedDepartures, 6u);

  // A cap of 1 forbids the change at stop 3.
  q.excludedTrips.clear();
  // The destination at stops 4 or 5 needs two rides, so a cap of 1 leaves it unreached.
  q.maximumBoardings = 1;
  auto one = route_many_csa(kernel, q);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->bestArrivals, (std::vector<double>{120.5, kInf, kInf, kInf}));

  // No origin seed within the horizon.
  auto atHorizon = route_many_csa(kernel, many_query({1}, {0, 1, 1}, {3}, 10, 10));
  ASSERT_TRUE(atHorizon.ok());
  EXPECT_EQ(atHorizon->status, "complete");
  TimetableManyQueryInput outside = many_query({1}, {0, 1, 1}, {3}, 10, 10);
  outside.originWalkSeconds = {1};
  auto unsupported = route_many_csa(kernel, outside);
  ASSERT_TRUE(unsupported.ok());
  EXPECT_FALSE(unsupported->supported);
  EXPECT_EQ(unsupported->status, "unsupported");
  EXPECT_EQ(unsupported->reason, "origin_outside_kernel");
  EXPECT_EQ(unsupported->bestArrivals, (std::vector<double>{kInf, kInf}));
}

TEST(ManyScanFixture, PostRideFlagsArePerDestination) {
  TimetableKernel kernel = build(transfer_journey(0));
  // Both destinations are stop 5, reached only by the final transfer from stop 4, so the one
  // forbidding post-ride transfers stays unreached.
  TimetableManyQueryInput q = many_query({1}, {0, 1, 2}, {5, 5}, 0, 1000);
  q.allowPostRideTransfers = std::vector<bool>{true, false};
  auto r = route_many_csa(kernel, q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bestArrivals, (std::vector<double>{155, kInf}));
  // Single destination: the egress table must not stop the scan early.
  auto single = route_many_csa(kernel, many_query({1}, {0, 1}, {5}, 0, 1000));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->bestArrivals, (std::vector<double>{155}));
}

}  // namespace
}  // namespace kesu::timetable::testing
