// Seeded random small timetables and stop-to-stop queries for the differential tests of the
// timetable queries, full of same-second events: zero-duration rides, in-run stop changes,
// transfers (self loops included), closed same-stop changes, same-stop minimums and a
// boarding buffer; and a replay of a journey chain on the raw columns.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "timetable/query_records.h"
#include "timetable_scans/reference_search.h"

namespace kesu::timetable::testing {

// Holds one seeded case: a timetable, a stop-to-stop query, and inputs for other query kinds,
// namely lists of destination entries with one post-ride flag each (the two vectors grow together)
// and trip indices to leave out.
struct RandomCase {
  RawTimetable timetable;
  TimetableQueryInput query;
  std::vector<std::vector<DestinationEntry>> destinations;  // for the one-to-many query
  std::vector<bool> postRideFlags;
  std::vector<std::uint32_t> excludedTrips;
};

// Every value comes from one std::mt19937 seeded with `seed`, in a fixed order of draws, so a seed
// gives the same case again with the same standard library.
inline RandomCase random_case(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  // True with probability percent/100, because pick(0, 99) yields 100 values: chance(30) is true
  // on draws 0 to 29, and chance(0) is never true.
  auto chance = [&](int percent) { return pick(0, 99) < std::uint32_t(percent); };

  // At least two stops, so pick(0, stops - 1) always has a choice.
  const std::uint32_t stops = pick(2, 7);
  const std::uint32_t trips = pick(1, 7);
  // Sequences near the top of the u32 range must come back exact in the chain.
  const std::uint32_t sequenceBase = chance(30) ? 0xFFFF0000u : 0;
  std::vector<Segment> segments;
  std::uint32_t runs = 0;
  // `sequence` is set once per trip, so a second run of a trip keeps counting on from the first
  // run's last sequence, while run ids are counted across all trips.
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    std::uint32_t sequence = sequenceBase + pick(0, 3);
    const std::uint32_t tripRuns = chance(25) ? 2 : 1;
    for (std::uint32_t r = 0; r < tripRuns; ++r) {
      const std::uint32_t run = runs++;
      std::uint32_t time = pick(0, 40);
      std::uint32_t at = pick(0, stops - 1);
      const std::uint32_t length = pick(1, 4);
      for (std::uint32_t k = 0; k < length; ++k) {
        Segment s{};
        // For k > 0 no continuity break is ever set, so when the new stop differs from the last
        // one's end, is_stop_change sees an in-run stop change here.
        if (k > 0 && chance(20)) at = pick(0, stops - 1);  // in-run stop change
        s.from = at;
        s.to = pick(0, stops - 1);
        s.departure = time;
        // 40% of segments take no time, which makes departure and arrival fall in the same second.
        s.arrival = time + (chance(40) ? 0 : pick(1, 6));
        s.sequence = sequence;
        s.trip = trip;
        s.run = run;
        s.continuityBreak = k == 0 && chance(50) ? 1 : 0;
        s.canBoard = chance(85) ? 1 : 0;
        s.canAlight = chance(85) ? 1 : 0;
        segments.push_back(s);
        sequence += pick(1, 2);
        // The next departure is this arrival or 1 to 3 seconds later, so times inside a run never
        // go down.
        time = s.arrival + (chance(50) ? 0 : pick(1, 3));
        at = s.to;
      }
    }
  }
  std::vector<Transfer> transfers;
  // Up to two transfers per stop; from and to are drawn apart, so self loops and repeated pairs
  // occur, and a quarter take zero seconds.
  const std::uint32_t transferCount = pick(0, 2 * stops);
  for (std::uint32_t j = 0; j < transferCount; ++j) {
    transfers.push_back({pick(0, stops - 1), pick(0, stops - 1), chance(25) ? 0 : pick(1, 8)});
  }

  RandomCase c;
  c.timetable = make_timetable(stops, segments, transfers);
  for (auto& flag : c.timetable.forbiddenSameStop) flag = chance(30) ? 1 : 0;
  if (chance(50)) {
    c.timetable.sameStopTransferMinimum.emplace(stops);
    for (auto& minimum : *c.timetable.sameStopTransferMinimum) minimum = chance(50) ? 0 : pick(1, 3);
  }
  if (chance(50)) c.timetable.minimumTransferBufferSeconds = pick(0, 3);

  TimetableQueryInput& q = c.query;
  // One walk in five is a whole number plus one half, such as 3.5, which the origin check in
  // replay_chain meets through std::round.
  auto walk = [&] { return chance(20) ? pick(0, 8) + 0.5 : double(pick(0, 8)); };
  for (std::uint32_t i = 0, n = pick(1, 2); i < n; ++i) {
    q.originStops.push_back(pick(0, stops - 1));
    q.originWalkSeconds.push_back(walk());
    // Origin candidates are numbered from 100 and destination candidates from 200, so the two
    // kinds of index never share a value.
    q.originCandidateIndices.push_back(100 + i);
  }
  for (std::uint32_t i = 0, n = pick(1, 3); i < n; ++i) {
    q.destinationStops.push_back(pick(0, stops - 1));
    q.destinationWalkSeconds.push_back(walk());
    q.destinationCandidateIndices.push_back(200 + i);
  }
  q.departure = pick(0, 20);
  q.horizon = q.departure + pick(0, 50);
  q.allowPreRideTransfers = chance(50);
  // In 30% of cases allowPostRideTransfers stays unset, which replay_chain reads as allowed
  // through value_or(true).
  if (chance(70)) q.allowPostRideTransfers = chance(50);

  for (std::uint32_t d = 0, n = pick(1, 3); d < n; ++d) {
    std::vector<DestinationEntry> destination;
    for (std::uint32_t i = 0, m = pick(0, 2); i < m; ++i) destination.push_back({pick(0, stops - 1), walk()});
    c.destinations.push_back(destination);
    c.postRideFlags.push_back(chance(50));
  }
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    if (chance(15)) c.excludedTrips.push_back(trip);
  }
  return c;
}

// Copies the origins, the time window and the pre-ride flag; destinations are not part of the
// reference query, and the excluded trips go into its set.
inline ReferenceQuery reference_query(const TimetableQueryInput& q, const std::vector<std::uint32_t>& excluded = {}) {
  ReferenceQuery r;
  r.originStops = q.originStops;
  r.originWalks = q.originWalkSeconds;
  r.departure = q.departure;
  r.horizon = q.horizon;
  r.preRideTransfers = q.allowPreRideTransfers;
  r.excludedTrips.insert(excluded.begin(), excluded.end());
  return r;
}

inline std::vector<DestinationEntry> scalar_destination(const TimetableQueryInput& q) {
  std::vector<DestinationEntry> entries;
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    entries.push_back({q.destinationStops[i], q.destinationWalkSeconds[i]});
  }
  return entries;
}

// True when segment i goes on in the same run as segment i - 1, with no break, but starts at
// another stop than i - 1 ended; this needs a run's segments to sit next to each other in the
// columns.
inline bool is_stop_change(const RawTimetable& t, std::size_t i) {
  return i > 0 && t.continuityBreak[i] == 0 && t.segmentRun[i - 1] == t.segmentRun[i] &&
         t.toStop[i - 1] != t.fromStop[i];
}

// Replays the chain of a result (any record with the chain columns, bestArrival and
// bestDestinationIndex) on the raw columns; returns an explanation, empty when it holds, and
// the rides it counts.
template <class Result>
std::string replay_chain(const RawTimetable& t, const TimetableQueryInput& q, const Result& r, std::uint32_t& rides) {
  const std::size_t steps = r.chainKinds.size();
  if (steps < 2) return "chain too short";
  if (r.chainKinds[0] != kChainOrigin || r.chainFromStops[0] != kNone) return "no origin step";
  bool seeded = false;
  // An origin matches on stop, candidate index, exact arrival and rounded walk: departure 5 with
  // walk 2.5 needs arrival 7.5 and duration std::round(2.5) = 3.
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
      // Boarding time: after a ride, a closed stop rejects the step, otherwise the stop's minimum
      // and the buffer are added (arrival 10, minimum 2, buffer 1 gives 13); after a transfer that
      // follows a ride, only the buffer is added; before any ride, nothing is added.
      double ready = previousArrival;
      if (previousKind == kChainRide) {
        if (t.forbiddenSameStop[from] == 1) return "boarded where alighting closes the stop";
        ready += (t.sameStopTransferMinimum ? (*t.sameStopTransferMinimum)[from] : 0) + buffer;
      } else if (ridden) {
        ready += buffer;
      }
      const double alight = r.chainAlightSequences[k];
      // A half sequence such as 7.5 alights at an in-run stop change: segment i follows one with
      // sequence 7, and the arrival is segment i's departure from its own start stop.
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
  // Among the destination entries at the last stop, the smallest walk wins; on ties the strict <
  // keeps the first entry, and with no match walk stays kUnreached and candidate kNone.
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    if (q.destinationStops[i] == r.chainToStops.back() && q.destinationWalkSeconds[i] < walk) {
      walk = q.destinationWalkSeconds[i];
      candidate = q.destinationCandidateIndices[i];
    }
  }
  // Exact double equality: a chain arriving at 20 with a 0.5 walk needs bestArrival 20.5.
  if (r.chainArrivals.back() + walk != *r.bestArrival) return "chain arrival differs from bestArrival";
  if (candidate != *r.bestDestinationIndex) return "wrong destination index";
  return "";
}

}  // namespace kesu::timetable::testing
