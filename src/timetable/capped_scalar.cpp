// The capped earliest-arrival road. The uncapped scan stores the scalar envelope that the
// witness then reuses; the witness accepts exactly the journeys that arrive by the capped
// arrival within the ride bound, and its candidate (the largest finite walking) loses to any.
#include "timetable/capped_scalar.h"

#include <cmath>
#include <limits>

#include "timetable/many_scan.h"
#include "timetable/rounds/pareto_query.h"
#include "timetable/scalar_envelope.h"
#include "timetable/scalar_scan.h"

namespace kesu::timetable {

namespace {

// The one-to-many pass: all destination seeds form one destination. A seed whose id reads as
// negative can never end a journey of the witness, so it stays out here too.
TimetableManyQueryInput capped_many_query(const TimetableQueryInput& query, std::uint32_t cap) {
  // Only the origin seeds, departure, horizon and pre-ride flag carry over unchanged; the
  // destination arrays are rebuilt from the kept seeds.
  TimetableManyQueryInput many;
  many.originStops = query.originStops;
  many.originWalkSeconds = query.originWalkSeconds;
  for (std::size_t i = 0; i < query.destinationStops.size(); ++i) {
    if (std::int32_t(query.destinationCandidateIndices[i]) < 0) continue;
    many.destinationStops.push_back(query.destinationStops[i]);
    many.destinationWalkSeconds.push_back(query.destinationWalkSeconds[i]);
  }
  // One group spans every kept seed; with three of four seeds kept, the offsets are {0, 3}.
  many.destinationOffsets = {0, std::uint32_t(many.destinationStops.size())};
  many.departure = query.departure;
  many.horizon = query.horizon;
  many.allowPreRideTransfers = query.allowPreRideTransfers;
  // One post-ride flag per group, and an unset flag on the query counts as allowing transfers.
  many.allowPostRideTransfers = std::vector<bool>{query.allowPostRideTransfers.value_or(true)};
  many.maximumBoardings = cap;
  return many;
}

// The witness searches for journeys that arrive by `arrival` using at most `bound` boardings,
// against the single candidate at destination index 0.
TimetableParetoQueryInput witness_query(const TimetableQueryInput& query, double arrival, std::uint32_t bound) {
  TimetableParetoQueryInput witness;
  copy_query_seeds(query, witness);
  witness.earliestArrival = arrival;
  witness.boardingUpperBound = bound;
  witness.candidateDestinationIndex = 0;
  witness.candidateWalkingSeconds = std::numeric_limits<double>::max();
  witness.allowPostRideTransfers = query.allowPostRideTransfers;
  return witness;
}

}  // namespace

Result<TimetableQueryResult> route_capped_scalar(TimetableKernel& kernel, const TimetableQueryInput& query,
                                                 std::uint32_t cap, QueryClock::time_point start) {
  // The key is cleared before the uncapped scan, so the envelope the witness later reuses is the
  // one this scan stores.
  drop_scalar_envelope_key(kernel.envelope);
  TimetableQueryInput uncapped = query;
  // The nested scan sees no cap, so it returns the plain earliest arrival and its boardings.
  uncapped.maximumBoardings.reset();
  auto first = route_scalar_csa_nested(kernel, uncapped);
  if (!first) return first;
  TimetableQueryResult& uncappedResult = *first;
  // Capping only removes journeys, so a blocked uncapped query stays blocked; only its query time
  // is reset to count from `start`.
  if (uncappedResult.status == kStatusBlocked) {
    uncappedResult.queryNs = elapsed_ns(start);
    return first;
  }

  double arrival;
  std::uint32_t bound;
  double scanNs;
  std::uint32_t scanned;
  // If the uncapped best already fits the cap, it is the capped answer: with cap 3 and a best of 2
  // boardings, the bound becomes 2. Otherwise the layered scan finds the best arrival within the
  // cap, and the bound is the cap itself.
  if (uncappedResult.bestBoardings && *uncappedResult.bestBoardings <= cap && uncappedResult.bestArrival) {
    arrival = *uncappedResult.bestArrival;
    bound = *uncappedResult.bestBoardings;
    scanNs = uncappedResult.queryNs;
    scanned = uncappedResult.scannedDepartures;
  } else {
    auto many = route_many_csa_owned(kernel, capped_many_query(query, cap));
    if (!many) return std::move(many).error();
    arrival = many->bestArrivals.front();
    bound = cap;
    // Both scans count towards the time and the scanned departures, and the sum saturates instead
    // of wrapping.
    scanNs = many->queryNs + uncappedResult.queryNs;
    scanned = many->scannedDepartures;
    add_saturating(scanned, uncappedResult.scannedDepartures);
  }
  // An infinite arrival means no journey fits within the cap.
  if (!std::isfinite(arrival)) {
    TimetableQueryResult blocked = unsupported_scan_result(start, true, kReasonNoPathWithinLimit);
    blocked.status = kStatusBlocked;
    blocked.scannedDepartures = scanned;
    return blocked;
  }

  auto witnessed = route_pareto_round_csa(kernel, witness_query(query, arrival, bound));
  if (!witnessed) return std::move(witnessed).error();
  const TimetableParetoQueryResult& witness = *witnessed;
  // Any journey the witness finds beats the candidate, so no improvement means no journey matches
  // the arrival and bound.
  if (!witness.improvedCandidate) return CallError::generic(kCappedWitnessMessage);

  TimetableQueryResult result;
  result.supported = witness.supported;
  result.status = witness.status;
  result.chainKinds = witness.chainKinds;
  result.chainFromStops = witness.chainFromStops;
  result.chainToStops = witness.chainToStops;
  result.chainTripOrCandidate = witness.chainTripOrCandidate;
  result.chainBoardSequences = witness.chainBoardSequences;
  result.chainAlightSequences = witness.chainAlightSequences;
  result.chainDurations = witness.chainDurations;
  result.chainArrivals = witness.chainArrivals;
  result.reason = witness.reason;
  result.bestArrival = witness.bestArrival;
  result.bestBoardings = witness.bestBoardings;
  result.bestDestinationIndex = witness.bestDestinationIndex;
  // Scan time adds up every nested scan, while queryNs covers the whole call from `start`.
  result.scanNs = scanNs + witness.queryNs;
  result.scannedDepartures = scanned;
  add_saturating(result.scannedDepartures, witness.scannedDepartures);
  result.relaxedStops = witness.relaxedStops;
  result.expandedTripRuns = witness.expandedTripRuns;
  result.dominatedTripBoardings = witness.dominatedTripBoardings;
  result.explicitTransferChecks = witness.explicitTransferChecks;
  result.queryNs = elapsed_ns(start);
  return result;
}

}  // namespace kesu::timetable
