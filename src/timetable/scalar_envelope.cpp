// The scalar envelope: key construction and storing at the end of a successful scan.
#include "timetable/scalar_envelope.h"

#include <algorithm>

namespace kesu::timetable {

// Copies the query's seeds, departure, horizon and transfer switches, along with the scan's best
// arrival and end group. An unset post-ride switch is stored as true, the same default the scan
// applies.
ScalarEnvelopeKey build_scalar_envelope_key(const TimetableQueryInput& query, double bestArrival,
                                            std::uint64_t scanEndGroup) {
  ScalarEnvelopeKey key;
  key.originStops = query.originStops;
  key.originWalkSeconds = query.originWalkSeconds;
  key.destinationStops = query.destinationStops;
  key.destinationWalkSeconds = query.destinationWalkSeconds;
  key.departure = query.departure;
  key.horizon = query.horizon;
  key.bestArrival = bestArrival;
  key.scanEndGroup = scanEndGroup;
  key.allowPreRideTransfers = query.allowPreRideTransfers;
  key.allowPostRideTransfers = query.allowPostRideTransfers.value_or(true);
  return key;
}

void store_scalar_envelope(ScalarEnvelope& envelope, const std::vector<std::uint32_t>& touchedRuns,
                           const TimetableQueryInput& query, double bestArrival, std::uint64_t scanEndGroup) {
  // Clears every word first so that no bit from an earlier scan survives.
  std::fill(envelope.runBits.begin(), envelope.runBits.end(), 0);
  for (std::uint32_t run : touchedRuns) {
    const std::size_t word = run >> 6;
    // Run 70 sets bit 6 of word 1; a run beyond the bitset's size is skipped rather than written
    // out of range.
    if (word < envelope.runBits.size()) envelope.runBits[word] |= std::uint64_t(1) << (run & 63);
  }
  // Build before replacing, so that an allocation failure leaves no half-written key.
  ScalarEnvelopeKey key = build_scalar_envelope_key(query, bestArrival, scanEndGroup);
  envelope.key = std::move(key);
}

// The scalar scan calls this before it starts and stores a new key only after reaching a
// destination, so a blocked or failed scan leaves no key.
void drop_scalar_envelope_key(ScalarEnvelope& envelope) { envelope.key.reset(); }

}  // namespace kesu::timetable
