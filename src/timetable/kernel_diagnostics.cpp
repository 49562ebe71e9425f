// Kernel diagnostics. Byte figures are element counts times the element sizes of the arrays
// named here (lengths for the source columns and the scan workspaces, capacities elsewhere),
// summed in 64 bits.
#include "timetable/kernel_diagnostics.h"

#include "common/memory_estimate.h"

namespace kesu::timetable {

namespace {

// Counts reserved capacity, not length: a vector holding 3 elements with capacity 8 and element
// size 8 counts 64 bytes. The product is taken in 64 bits.
template <class T>
std::uint64_t capacity_bytes(const std::vector<T>& values, std::uint64_t elementSize) {
  return elementSize * std::uint64_t(values.capacity());
}

}  // namespace

std::uint64_t source_array_bytes(const TimetableKernel& k) {
  // Eight four-byte columns by length. Casting the first size to 64 bits makes the whole sum and
  // the multiply by 4 run in 64 bits.
  std::uint64_t bytes = 4 * (std::uint64_t(k.departureSeconds.size()) + k.arrivalSeconds.size() + k.fromStop.size() +
                             k.toStop.size() + k.sequence.size() + k.segmentTrip.size() + k.segmentRun.size() +
                             k.tripStart.size());
  // The four flag columns count one byte per element.
  bytes += std::uint64_t(k.continuityBreak.size()) + k.canBoard.size() + k.canAlight.size() + k.forbiddenSameStop.size();
  // The kernel's own copy of the same-stop minimums counts 4 bytes per element, by length.
  bytes += 4 * std::uint64_t(k.sameStopTransferMinimum.size());
  return bytes;
}

std::uint64_t native_index_bytes(const TimetableKernel& k) {
  // Element sizes are 8 for the word-sized arrays, 12 for the connection trip records, 4 for
  // offsets, seconds and segment bounds, and 1 for the group flags. Every term is by capacity.
  return capacity_bytes(k.connectionWords, 8) + capacity_bytes(k.connectionArrivals, 8) +
         capacity_bytes(k.stopDepartures, 8) + capacity_bytes(k.transfers, 8) + capacity_bytes(k.reverseTransfers, 8) +
         capacity_bytes(k.alightEvents, 8) + capacity_bytes(k.connectionTrips, 12) +
         capacity_bytes(k.departureGroupSeconds, 4) + capacity_bytes(k.departureGroupStart, 4) +
         capacity_bytes(k.stopDepartureOffset, 4) + capacity_bytes(k.transferOffset, 4) +
         capacity_bytes(k.reverseTransferOffsets, 4) + capacity_bytes(k.runFirstSegment, 4) +
         capacity_bytes(k.runEndSegment, 4) + capacity_bytes(k.alightOffsets, 4) +
         capacity_bytes(k.departureGroupFlags, 1);
}

std::uint64_t scalar_envelope_bytes(const ScalarEnvelope& envelope) {
  std::uint64_t bytes = capacity_bytes(envelope.runBits, 8) + capacity_bytes(envelope.minBoardSequence, 4);
  // The key is optional: without it only the run bits and the minimum boarding sequences are
  // counted.
  if (const auto& key = envelope.key) {
    bytes += capacity_bytes(key->originStops, 4) + capacity_bytes(key->originWalkSeconds, 8) +
             capacity_bytes(key->destinationStops, 4) + capacity_bytes(key->destinationWalkSeconds, 8);
  }
  return bytes;
}

namespace {

// Every workspace but the matrix journeys' label store.
std::uint64_t search_workspace_bytes(const TimetableKernel& k) {
  // Adds the scan, one-to-many, forward, scalar envelope and round workspaces through their own
  // helpers. workspace_bytes adds the matrix journeys' store on top of this.
  return scan_workspace_bytes(k.scan) + many_workspace_bytes(k.many) + forward_envelope_bytes(k.forward) +
         scalar_envelope_bytes(k.envelope) + round_workspace_bytes(k.rounds);
}

// Sums the scalar scan's per-query lists, each through list_bytes.
std::uint64_t scalar_state_bytes(const ScalarScanState& s) {
  return list_bytes(s.stops) + list_bytes(s.readySecond) + list_bytes(s.alighted) + list_bytes(s.stopBoardings) +
         list_bytes(s.runTags) + list_bytes(s.runs) + list_bytes(s.predecessors) + list_bytes(s.writtenStops) +
         list_bytes(s.destinationStops) + list_bytes(s.openedRuns) + list_bytes(s.live) + list_bytes(s.baggedRuns);
}

std::uint64_t readiness_bytes(const BoardingReadiness& r) {
  return list_bytes(r.readyAt) + list_bytes(r.alightedAt) + list_bytes(r.setStops) + list_bytes(r.live);
}

}  // namespace

std::uint64_t workspace_bytes(const TimetableKernel& k) {
  // The matrix journeys' workspace is optional and counts 0 when absent.
  return search_workspace_bytes(k) + (k.matrixJourneys ? matrix_journey_workspace_bytes(*k.matrixJourneys) : 0);
}

NativeFootprint native_footprint(const TimetableKernel& k) {
  NativeFootprint footprint;
  // Unlike workspace_bytes, this counts the matrix journeys by their bytesAfterSearch figure
  // rather than by their workspace helper. It also adds the scalar state, both readiness tables,
  // the connection filters and the same-stop minimums. The source columns count only the bytes
  // each one owns.
  footprint.own = native_index_bytes(k) + list_bytes(k.connectionFilters) + list_bytes(k.sameStopTransferMinimum) +
                  search_workspace_bytes(k) + (k.matrixJourneys ? k.matrixJourneys->bytesAfterSearch : 0) +
                  scalar_state_bytes(k.scalar) + readiness_bytes(k.readiness) + readiness_bytes(k.manyReadiness) +
                  k.departureSeconds.owned_bytes() +
                  k.arrivalSeconds.owned_bytes() + k.fromStop.owned_bytes() + k.toStop.owned_bytes() +
                  k.sequence.owned_bytes() + k.segmentTrip.owned_bytes() + k.segmentRun.owned_bytes() +
                  k.continuityBreak.owned_bytes() + k.canBoard.owned_bytes() + k.canAlight.owned_bytes() +
                  k.tripStart.owned_bytes() + k.forbiddenSameStop.owned_bytes();
  return footprint;
}

TimetableKernelDiagnostics kernel_diagnostics(const TimetableKernel& k) {
  TimetableKernelDiagnostics d;
  d.stopCount = k.stopCount;
  // Eight states per stop, the same factor as the eight phase slots per state of the one-to-many
  // workspace.
  d.stateCount = k.stopCount * 8;
  d.segmentCount = std::uint32_t(k.segment_count());
  d.tripCount = std::uint32_t(k.trip_count());
  d.runCount = k.runCount;
  d.transferCount = std::uint32_t(k.transfers.size());
  d.transferBoardSlackSeconds = double(k.minimumTransferBufferSeconds);
  // Both sums are computed once and reused for arrayBytes.
  const std::uint64_t source = source_array_bytes(k), native = native_index_bytes(k);
  d.workspaceBytes = double(workspace_bytes(k));
  d.sourceArrayBytes = double(source);
  d.nativeIndexBytes = double(native);
  // The array total is source plus native index only; the workspaces are reported on their own.
  d.arrayBytes = double(source + native);
  return d;
}

}  // namespace kesu::timetable
