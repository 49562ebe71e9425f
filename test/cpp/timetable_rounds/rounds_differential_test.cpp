// The round queries on the random timetables of the scan tests, against the round-by-round
// reference: a round query whose candidate is the earliest arrival finds that arrival with
// the fewest rides in every restriction mode (reusing the scalar envelope or building its
// own), the capped scalar query finds the earliest arrival within its cap, the first Pareto
// alternative is that journey, every chain replays on the raw columns, and none of these
// queries changes what a repeated scalar query answers or leaves in the kernel.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "timetable/rounds/alternatives.h"
#include "timetable/rounds/pareto_query.h"
#include "timetable/scalar_scan.h"
#include "timetable_scans/reference_queries.h"

namespace kesu::timetable::testing {
namespace {

TimetableParetoQueryInput witness_like(const TimetableQueryInput& q, double arrival, std::uint32_t bound) {
  TimetableParetoQueryInput p;
  copy_query_seeds(q, p);
  p.allowPostRideTransfers = q.allowPostRideTransfers;
  p.earliestArrival = arrival;
  p.boardingUpperBound = bound;
  p.candidateWalkingSeconds = std::numeric_limits<double>::max();
  return p;
}

TEST(RoundsDifferential, MatchesReferenceOnRandomTimetables) {
  int improved = 0, capped = 0, reused = 0;
  for (std::uint32_t seed = 1; seed <= 4000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomCase c = random_case(seed);
    auto kernel = build_timetable_kernel(c.timetable.input());
    ASSERT_TRUE(kernel.ok()) << kernel.error().message;
    const TimetableQueryInput& q = c.query;
    const bool postRide = q.allowPostRideTransfers.value_or(true);
    const ReferenceSearch reference(c.timetable, reference_query(q));
    const auto destination = scalar_destination(q);
    const double expected = reference.arrival(destination, postRide);

    auto scalar = route_scalar_csa(*kernel, q);
    ASSERT_TRUE(scalar.ok()) << scalar.error().message;
    const std::vector<std::uint32_t> boardSequences = kernel->envelope.minBoardSequence;
    if (expected != kUnreached) {
      const std::uint32_t fewest = reference.fewest_rides(destination, postRide, expected);
      // The scalar envelope first, then every mode, then a bound of 32 with its own envelope.
      for (const char* mode : {"anchor+both", "anchor+forward", "anchor+reverse", "anchor-only", "anchor+both"}) {
        SCOPED_TRACE(mode);
        TimetableParetoQueryInput p = witness_like(q, expected, *scalar->bestBoardings);
        p.restrictionMode = mode;
        auto result = route_pareto_round_csa(*kernel, p);
        ASSERT_TRUE(result.ok()) << result.error().message;
        reused += result->scalarEnvelopeReused;
        ASSERT_TRUE(result->improvedCandidate);
        EXPECT_EQ(*result->bestArrival, expected);
        EXPECT_EQ(*result->bestBoardings, fewest);
        std::uint32_t rides = 0;
        EXPECT_EQ(replay_chain(c.timetable, q, *result, rides), "");
        EXPECT_EQ(rides, fewest);
        ++improved;
      }
      auto wide = route_pareto_round_csa(*kernel, witness_like(q, expected, 32));
      ASSERT_TRUE(wide.ok());
      EXPECT_EQ(*wide->bestBoardings, fewest);

      TimetableAlternativeQueryInput alternatives;
      copy_query_seeds(q, alternatives);
      alternatives.allowPostRideTransfers = q.allowPostRideTransfers;
      alternatives.earliestArrival = expected;
      alternatives.arrivalSlackSeconds = 10;
      alternatives.bestBoardings = *scalar->bestBoardings;
      for (const char* ranking : {"pareto", "ranked"}) {
        alternatives.ranking = ranking;
        auto result = route_alternatives_csa(*kernel, alternatives);
        ASSERT_TRUE(result.ok()) << result.error().message;
        ASSERT_TRUE(result->alternatives && !result->alternatives->empty());
        EXPECT_EQ(result->alternatives->front().bestArrival, expected);
        for (const TimetableAlternativeJourney& journey : *result->alternatives) {
          TimetableQueryResult asScalar;
          asScalar.chainKinds = journey.chainKinds, asScalar.chainFromStops = journey.chainFromStops;
          asScalar.chainToStops = journey.chainToStops, asScalar.chainTripOrCandidate = journey.chainTripOrCandidate;
          asScalar.chainBoardSequences = journey.chainBoardSequences;
          asScalar.chainAlightSequences = journey.chainAlightSequences;
          asScalar.chainDurations = journey.chainDurations, asScalar.chainArrivals = journey.chainArrivals;
          asScalar.bestArrival = journey.bestArrival, asScalar.bestDestinationIndex = journey.bestDestinationIndex;
          std::uint32_t rides = 0;
          EXPECT_EQ(replay_chain(c.timetable, q, asScalar, rides), "") << ranking;
          EXPECT_EQ(rides, journey.bestBoardings);
        }
      }
    }

    for (std::uint32_t cap = 1; cap <= 3; ++cap) {
      SCOPED_TRACE("cap " + std::to_string(cap));
      TimetableQueryInput limited = q;
      limited.maximumBoardings = cap;
      auto result = route_scalar_csa(*kernel, limited);
      ASSERT_TRUE(result.ok()) << result.error().message;
      const double within = reference.arrival(destination, postRide, cap);
      if (within == kUnreached) {
        EXPECT_EQ(result->status, "blocked");
        EXPECT_EQ(result->reason.has_value(), expected != kUnreached);
        continue;
      }
      ++capped;
      ASSERT_EQ(result->status, "ready");
      EXPECT_EQ(*result->bestArrival, within);
      EXPECT_EQ(*result->bestBoardings, reference.fewest_rides(destination, postRide, within));
      std::uint32_t rides = 0;
      EXPECT_EQ(replay_chain(c.timetable, q, *result, rides), "");
    }

    // The round queries leave nothing that changes a repeated scalar query.
    auto again = route_scalar_csa(*kernel, q);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(kernel->envelope.minBoardSequence, boardSequences);
    EXPECT_EQ(again->bestArrival, scalar->bestArrival);
    EXPECT_EQ(again->chainTripOrCandidate, scalar->chainTripOrCandidate);
  }
  EXPECT_GT(improved, 5000);
  EXPECT_GT(reused, 1000);
  EXPECT_GT(capped, 2000);
}

}  // namespace
}  // namespace kesu::timetable::testing
