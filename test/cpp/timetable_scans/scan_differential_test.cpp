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
#include "timetable_scans/reference_search.h"

namespace kesu::timetable::testing {
namespace {

ReferenceQuery reference_query(const TimetableQueryInput& q, const std::vector<std::uint32_t>& excluded = {}) {
  ReferenceQuery r;
  r.originStops = q.originStops;
  r.originWalks = q.originWalkSeconds;
  r.departure = q.departure;
  r.horizon = q.horizon;
  r.preRideTransfers = q.allowPreRideTransfers;
  r.excludedTrips.insert(excluded.begin(), excluded.end());
  return r;
}

std::vector<DestinationEntry> scalar_destination(const TimetableQueryInput& q) {
  std::vector<DestinationEntry> entries;
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    entries.push_back({q.destinationStops[i], q.destinationWalkSeconds[i]});
  }
  return entries;
}

bool is_stop_change(const RawTimetable& t, std::size_t i) {
  return i > 0 && t.continuityBreak[i] == 0 && t.segmentRun[i - 1] == t.segmentRun[i] &&
         t.toStop[i - 1] != t.fromStop[i];
}

// Replays the chain on the raw columns; returns the rides it holds or an explanation.
std::string replay_chain(const RawTimetable& t, const TimetableQueryInput& q, const TimetableQueryResult& r,
                         std::uint32_t& rides) {
  const std::size_t steps = r.chainKinds.size();
  if (steps < 2) return "chain too short";
  if (r.chainKinds[0] != kChainOrigin || r.chainFromStops[0] != kNone) return "no origin step";
  bool seeded = false;
  for (std::size_t i = 0; i < q.originStops.size(); ++i) {
    seeded |= q.originStops[i] == r.chainToStops[0] && q.originCandidateIndices[i] == r.chainTripOrCandidate[0] &&
              q.departure + q.originWalkSeconds[i] == r.chainArrivals[0] &&
              std::round(q.originWalkSeconds[i]) == r.chainDurations[0];
  }
  if (!seeded) return "origin step matches no seed";
  const double buffer = t.minimumTransferBufferSeconds.value_or(0);
  rides = 0;
  std::uint32_t previousKind = kChainOrigin;
  bool ridden = false;
  for (std::size_t k = 1; k < steps; ++k) {
    const std::uint32_t from = r.chainFromStops[k];
    const std::uint32_t to = r.chainToStops[k];
    const double previousArrival = r.chainArrivals[k - 1];
    if (from != r.chainToStops[k - 1]) return "step " + std::to_string(k) + " does not start where the last ended";
    if (r.chainKinds[k] == kChainTransfer) {
      if (previousKind == kChainTransfer) return "two transfers in a row";
      if (!ridden && !q.allowPreRideTransfers) return "pre-ride transfer not allowed";
      bool found = false;
      for (std::uint32_t j = t.transferOffset[from]; j < t.transferOffset[from + 1]; ++j) {
        found |= t.transferTo[j] == to && t.transferDuration[j] == r.chainDurations[k] &&
                 previousArrival + t.transferDuration[j] == r.chainArrivals[k];
      }
      if (!found || r.chainTripOrCandidate[k] != kNone) return "transfer " + std::to_string(k) + " does not exist";
    } else if (r.chainKinds[k] == kChainRide) {
      double ready = previousArrival;
      if (previousKind == kChainRide) {
        if (t.forbiddenSameStop[from] == 1) return "boarded where alighting closes the stop";
        ready += (t.sameStopTransferMinimum ? (*t.sameStopTransferMinimum)[from] : 0) + buffer;
      } else if (ridden) {
        ready += buffer;
      }
      const double alight = r.chainAlightSequences[k];
      const bool half = alight != std::floor(alight);
      bool found = false;
      for (std::size_t b = 0; b < t.departureSeconds.size() && !found; ++b) {
        if (t.segmentTrip[b] != r.chainTripOrCandidate[k] || t.sequence[b] != r.chainBoardSequences[k] ||
            t.fromStop[b] != from || t.canBoard[b] != 1 || t.departureSeconds[b] < ready) {
          continue;
        }
        for (std::size_t i = b; i < t.departureSeconds.size() && t.segmentRun[i] == t.segmentRun[b]; ++i) {
          if (half) {
            found |= i > b && is_stop_change(t, i) && t.sequence[i - 1] + 0.5 == alight && t.fromStop[i] == to &&
                     t.departureSeconds[i] == r.chainArrivals[k] && t.departureSeconds[i] <= q.horizon;
          } else {
            found |= t.sequence[i] == alight && t.canAlight[i] == 1 && t.toStop[i] == to &&
                     t.arrivalSeconds[i] == r.chainArrivals[k] && t.arrivalSeconds[i] <= q.horizon;
          }
        }
      }
      if (!found) return "ride " + std::to_string(k) + " does not exist";
      ++rides;
      ridden = true;
    } else {
      return "unknown step kind";
    }
    previousKind = r.chainKinds[k];
  }
  if (previousKind == kChainTransfer && !q.allowPostRideTransfers.value_or(true)) return "ends with a transfer";
  if (previousKind == kChainOrigin || !ridden) return "no ride";
  double walk = kUnreached;
  std::uint32_t candidate = kNone;
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    if (q.destinationStops[i] == r.chainToStops.back() && q.destinationWalkSeconds[i] < walk) {
      walk = q.destinationWalkSeconds[i];
      candidate = q.destinationCandidateIndices[i];
    }
  }
  if (r.chainArrivals.back() + walk != *r.bestArrival) return "chain arrival differs from bestArrival";
  if (candidate != *r.bestDestinationIndex) return "wrong destination index";
  return "";
}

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
