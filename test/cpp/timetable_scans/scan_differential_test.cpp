// The earliest-arrival and one-to-many scans against the round-by-round reference on seeded
// random small timetables full of same-second events: zero-duration rides, in-run stop
// changes, transfers (self loops included), closed same-stop changes, same-stop minimums and
// a boarding buffer. The scalar scan's journey chain is replayed against the raw columns.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "timetable/many_scan.h"
#include "timetable/scalar_scan.h"
#include "timetable_scans/random_timetable.h"
#include "timetable_scans/reference_queries.h"
#include "timetable_scans/reference_search.h"

namespace kesu::timetable::testing {
namespace {

// The work counters of a result, to compare two runs of one query.
template <class Result>
std::array<std::uint32_t, 5> work_of(const Result& r) {
  return {r.scannedDepartures, r.relaxedStops, r.expandedTripRuns, r.dominatedTripBoardings,
          r.explicitTransferChecks};
}

TEST(ScanDifferential, MatchesReferenceOnRandomTimetables) {
  int ready = 0, blocked = 0;
  for (std::uint32_t seed = 1; seed <= 20000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomCase c = random_case(seed);
    auto kernel = build_timetable_kernel(c.timetable.input());
    ASSERT_TRUE(kernel.ok()) << kernel.error().message;
    const TimetableQueryInput& q = c.query;
    const bool postRide = q.allowPostRideTransfers.value_or(true);

    // Earliest arrival with its chain.
    const ReferenceSearch reference(c.timetable, reference_query(q));
    const double expected = reference.arrival(scalar_destination(q), postRide);
    auto scalar = route_scalar_csa(*kernel, q);
    ASSERT_TRUE(scalar.ok()) << scalar.error().message;
    const std::vector<std::uint32_t> boardSequences = kernel->envelope.minBoardSequence;
    if (expected == kUnreached) {
      EXPECT_EQ(scalar->status, "blocked");
      EXPECT_FALSE(scalar->bestArrival.has_value());
      ++blocked;
    } else {
      ++ready;
      ASSERT_EQ(scalar->status, "ready");
      EXPECT_EQ(*scalar->bestArrival, expected);
      std::uint32_t rides = 0;
      EXPECT_EQ(replay_chain(c.timetable, q, *scalar, rides), "");
      EXPECT_EQ(rides, *scalar->bestBoardings);
      EXPECT_GE(*scalar->bestBoardings, reference.fewest_rides(scalar_destination(q), postRide, expected));
    }

    // One destination holding every destination seed: the same answer.
    TimetableManyQueryInput one;
    one.originStops = q.originStops;
    one.originWalkSeconds = q.originWalkSeconds;
    one.destinationOffsets = {0, std::uint32_t(q.destinationStops.size())};
    one.destinationStops = q.destinationStops;
    one.destinationWalkSeconds = q.destinationWalkSeconds;
    one.departure = q.departure;
    one.horizon = q.horizon;
    one.allowPreRideTransfers = q.allowPreRideTransfers;
    one.allowPostRideTransfers = std::vector<bool>{postRide};
    auto single = route_many_csa(*kernel, one);
    ASSERT_TRUE(single.ok()) << single.error().message;
    EXPECT_EQ(single->bestArrivals.at(0), scalar->bestArrival.value_or(kUnreached));

    // Many destinations, excluded trips, per-destination flags, uncapped and capped.
    TimetableManyQueryInput many;
    many.originStops = q.originStops;
    many.originWalkSeconds = q.originWalkSeconds;
    many.destinationOffsets = {0};
    for (const auto& destination : c.destinations) {
      for (const DestinationEntry& entry : destination) {
        many.destinationStops.push_back(entry.stop);
        many.destinationWalkSeconds.push_back(entry.walk);
      }
      many.destinationOffsets.push_back(std::uint32_t(many.destinationStops.size()));
    }
    many.excludedTrips = c.excludedTrips;
    many.departure = q.departure;
    many.horizon = q.horizon;
    many.allowPreRideTransfers = q.allowPreRideTransfers;
    many.allowPostRideTransfers = c.postRideFlags;
    const ReferenceSearch excluded(c.timetable, reference_query(q, c.excludedTrips));
    for (std::uint32_t cap = 0; cap <= 3; ++cap) {
      SCOPED_TRACE("cap " + std::to_string(cap));
      if (cap > 0) many.maximumBoardings = cap;
      auto result = route_many_csa(*kernel, many);
      ASSERT_TRUE(result.ok()) << result.error().message;
      ASSERT_EQ(result->bestArrivals.size(), c.destinations.size());
      for (std::size_t d = 0; d < c.destinations.size(); ++d) {
        const double want = excluded.arrival(c.destinations[d], c.postRideFlags[d], cap == 0 ? 0xFFFFFFFF : cap);
        EXPECT_EQ(result->bestArrivals[d], want) << "destination " << d;
      }
    }

    // The reverse query boards other runs at other sequences.
    TimetableQueryInput reverse = q;
    std::swap(reverse.originStops, reverse.destinationStops);
    std::swap(reverse.originWalkSeconds, reverse.destinationWalkSeconds);
    std::swap(reverse.originCandidateIndices, reverse.destinationCandidateIndices);
    ASSERT_TRUE(route_scalar_csa(*kernel, reverse).ok());

    // Nothing the other queries left in the kernel changes a repeated answer, its work or
    // the smallest boarding sequences it leaves behind.
    auto again = route_scalar_csa(*kernel, q);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(kernel->envelope.minBoardSequence, boardSequences);
    EXPECT_EQ(again->bestArrival, scalar->bestArrival);
    EXPECT_EQ(again->chainArrivals, scalar->chainArrivals);
    EXPECT_EQ(again->chainTripOrCandidate, scalar->chainTripOrCandidate);
    EXPECT_EQ(work_of(*again), work_of(*scalar));
    auto singleAgain = route_many_csa(*kernel, one);
    ASSERT_TRUE(singleAgain.ok());
    EXPECT_EQ(singleAgain->bestArrivals, single->bestArrivals);
    EXPECT_EQ(work_of(*singleAgain), work_of(*single));
  }
  // The generator must exercise both outcomes.
  EXPECT_GT(ready, 5000);
  EXPECT_GT(blocked, 1000);
}

}  // namespace
}  // namespace kesu::timetable::testing
