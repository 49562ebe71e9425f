// What the differential tests of the forward queries share beside the random timetables: the
// reference query of a query record, its destination entries, and a replay of a journey
// chain on the raw columns.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "timetable/query_records.h"
#include "timetable_scans/random_timetable.h"
#include "timetable_scans/reference_search.h"

namespace kesu::timetable::testing {

// Builds the reference search's input from the query's origins, window and pre-ride flag, plus any
// excluded trips; destination entries are given separately.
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

// Pairs each destination stop with its walk, in query order; candidate indices are not carried
// over.
inline std::vector<DestinationEntry> scalar_destination(const TimetableQueryInput& q) {
  std::vector<DestinationEntry> entries;
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    entries.push_back({q.destinationStops[i], q.destinationWalkSeconds[i]});
  }
  return entries;
}

// Segment i is an in-run stop change when it has no break, has the same run id as i - 1, and
// starts away from where i - 1 ended; i == 0 never counts.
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
  // A journey needs at least the origin step and one ride.
  if (steps < 2) return "chain too short";
  if (r.chainKinds[0] != kChainOrigin || r.chainFromStops[0] != kNone) return "no origin step";
  bool seeded = false;
  for (std::size_t i = 0; i < q.originStops.size(); ++i) {
    // Arrival must equal departure plus walk exactly, while the step's duration is the walk
    // rounded, so a walk of 4.5 gives duration 5 (std::round rounds halves away from zero).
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
      // Transfers out of `from` are listed in transferOffset[from] up to transferOffset[from + 1];
      // one must match the target, the duration and the arrival.
      for (std::uint32_t j = t.transferOffset[from]; j < t.transferOffset[from + 1]; ++j) {
        found |= t.transferTo[j] == to && t.transferDuration[j] == r.chainDurations[k] &&
                 previousArrival + t.transferDuration[j] == r.chainArrivals[k];
      }
      if (!found || r.chainTripOrCandidate[k] != kNone) return "transfer " + std::to_string(k) + " does not exist";
    } else if (r.chainKinds[k] == kChainRide) {
      double ready = previousArrival;
      // A ride straight after a ride is a same-stop change: it is refused at closed stops and
      // needs the stop's minimum plus the buffer, while a transfer in between needs only the
      // buffer.
      if (previousKind == kChainRide) {
        if (t.forbiddenSameStop[from] == 1) return "boarded where alighting closes the stop";
        ready += (t.sameStopTransferMinimum ? (*t.sameStopTransferMinimum)[from] : 0) + buffer;
      } else if (ridden) {
        ready += buffer;
      }
      const double alight = r.chainAlightSequences[k];
      // A fractional alight sequence marks leaving at an in-run stop change, not at a segment's
      // end.
      const bool half = alight != std::floor(alight);
      bool found = false;
      // Tries each segment that matches trip, board sequence, start stop and boarding flag and
      // leaves no earlier than the ready time, then walks forward while the run id stays the same.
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
  // An unset allowPostRideTransfers counts as allowed.
  if (previousKind == kChainTransfer && !q.allowPostRideTransfers.value_or(true)) return "ends with a transfer";
  if (previousKind == kChainOrigin || !ridden) return "no ride";
  double walk = kUnreached;
  std::uint32_t candidate = kNone;
  // The cheapest walk at the last stop decides both the added time and the expected candidate
  // index.
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    if (q.destinationStops[i] == r.chainToStops.back() && q.destinationWalkSeconds[i] < walk) {
      walk = q.destinationWalkSeconds[i];
      candidate = q.destinationCandidateIndices[i];
    }
  }
  // bestArrival must be exactly the last step's arrival plus that walk.
  if (r.chainArrivals.back() + walk != *r.bestArrival) return "chain arrival differs from bestArrival";
  if (candidate != *r.bestDestinationIndex) return "wrong destination index";
  return "";
}

}  // namespace kesu::timetable::testing
