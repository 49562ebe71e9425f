// The kernel's scan workspaces: their initial contents, the generation rule that replaces
// clearing between queries, the resize rules of the layered scans and their byte counts.
#include <algorithm>
#include <limits>

#include "timetable/kernel.h"

namespace kesu::timetable {
namespace {

// Sets up, clears and sizes the kernel's scan workspaces so that each query starts from a clean
// state without wiping every array. new_scan_workspace builds every workspace from scratch; after
// that, next_scan_generation and next_many_generation start each query by raising a generation
// counter. A stamped entry counts as set only while its stamp equals the current generation.
// Stamps are zeroed only when the counter wraps. resize_scan_workspace resizes to exact sizes,
// while resize_many_workspace only grows. seed_destination_table fills the destination entries for
// one generation, and the two byte functions report memory from element counts. bit_words rounds
// up to whole 64-bit words, so 65 bits take 2 words.
std::size_t bit_words(std::size_t bits) { return bits / 64 + (bits % 64 != 0); }

// Exact resize with the strong guarantee: every array gets its room first, so an allocation
// failure leaves all sizes as they were and the workspace usable.
template <class... Vectors>
void reserve_all(std::size_t count, Vectors&... vectors) {
  (vectors.reserve(std::max(count, vectors.size())), ...);
}

// Readiness for `stops` stops with nothing set (the extra readyAt entry is the stop of
// connections that allow no boarding).
void fresh_readiness(BoardingReadiness& readiness, std::size_t stops) {
  readiness.readyAt.assign(stops + 1, std::numeric_limits<double>::infinity());
  readiness.alightedAt.assign(stops, std::numeric_limits<double>::infinity());
  // Reserving room for one entry per stop lets setStops hold every stop without reallocating
  // during a scan.
  readiness.setStops.clear();
  readiness.setStops.reserve(stops);
}

// The earliest-arrival scan's state with nothing written; the stop constants come from the
// kernel.
void fresh_scalar_state(TimetableKernel& kernel, std::size_t stops, std::size_t runs) {
  ScalarScanState& state = kernel.scalar;
  ScalarStopLabels empty{};
  // Every arrival starts at infinity, so the first real arrival written always improves it.
  for (double& arrival : empty.arrival) arrival = std::numeric_limits<double>::infinity();
  empty.destinationWalk = std::numeric_limits<double>::infinity();
  state.stops.assign(stops, empty);
  for (std::size_t stop = 0; stop < stops; ++stop) {
    // The per-stop transfer minimum and closed flag are copied into each stop's labels, so the
    // scan reads them from the state rather than from the kernel arrays.
    state.stops[stop].sameStopMinimum = kernel.sameStopTransferMinimum[stop];
    state.stops[stop].closed = kernel.forbiddenSameStop[stop] == 1;
  }
  // All ones in readySecond and alighted, and 0xFFFF in stopBoardings, are the values the scan
  // starts from before anything is written.
  state.readySecond.assign(stops + 1, 0xFFFFFFFFu);
  state.alighted.assign(stops, 0xFFFFFFFFu);
  state.stopBoardings.assign(stops, 0xFFFF);
  state.runTags.assign(runs, kClosedRun);
  state.runs.assign(runs, ScalarRunBoarding{});
  // Each stop gets four predecessor records, all starting at -1 and kNone.
  state.predecessors.assign(4 * stops, ScalarPredecessor{-1, kNone, 0});
  state.writtenStops.assign(stops + 1, 0);  // one spare: the scan stores before it counts
  state.writtenCount = 0;
  state.destinationStops.clear();
  state.destinationStops.reserve(stops);
  state.openedRuns.clear();
  state.openedRuns.reserve(runs);
  state.baggedRuns.assign(bit_words(runs), 0);
}

}  // namespace

void new_scan_workspace(TimetableKernel& kernel, std::size_t stops, std::size_t runs, std::size_t trips) {
  // Assigning a fresh workspace drops the old arrays and sets the generation to zero, so the first
  // generation handed out is 1 and no zero stamp can match it.
  kernel.scan = ScanWorkspace{};
  ScanWorkspace& ws = kernel.scan;
  resize_scan_workspace(ws, stops, runs);
  ws.touchedRuns.reserve(runs);
  // The base stamps are sized only here, not in resize_scan_workspace, yet next_scan_generation
  // still zeroes them when the counter wraps.
  ws.baseStopStamp.assign(stops, 0);
  ws.baseRunStamp.assign(runs, 0);

  kernel.many = ManyScanWorkspace{};
  // Because the workspace was just replaced, the grow-only resize produces the exact sizes.
  resize_many_workspace(kernel.many, stops, runs);
  kernel.many.tripExclusionStamp.assign(trips, 0);

  fresh_scalar_state(kernel, stops, runs);
  fresh_readiness(kernel.manyReadiness, stops);

  kernel.envelope = ScalarEnvelope{};
  kernel.envelope.runBits.assign(bit_words(runs), 0);
  kernel.envelope.minBoardSequence.assign(runs, kNone);

  new_round_workspace(kernel.rounds, stops, runs);
  new_forward_envelope(kernel.forward, stops, runs);
}

// Only the stops listed in setStops are reset, so the cost follows the number of stops set. Any
// stop written without being listed keeps its value into the next query.
void reset_boarding_readiness(BoardingReadiness& readiness) {
  for (std::uint32_t stop : readiness.setStops) {
    readiness.readyAt[stop] = std::numeric_limits<double>::infinity();
    readiness.alightedAt[stop] = std::numeric_limits<double>::infinity();
  }
  readiness.setStops.clear();
}

// The touched bitmaps are zeroed on every call, but the stamp arrays only on wrap. For example, a
// generation of 0xFFFFFFFF becomes 0, every stamp is zeroed and the generation restarts at 1, so
// stamps left from the earlier cycle cannot match.
std::uint32_t next_scan_generation(ScanWorkspace& ws) {
  ws.touchedRuns.clear();
  std::fill(ws.touchedStopBits.begin(), ws.touchedStopBits.end(), 0);
  std::fill(ws.touchedRunBits.begin(), ws.touchedRunBits.end(), 0);
  if (++ws.generation == 0) {
    for (ScanLabel& label : ws.labels) label.stamp = 0;
    for (auto* stamps : {&ws.stateStamp, &ws.destinationStamp, &ws.baseStopStamp, &ws.baseRunStamp, &ws.runStamp}) {
      std::fill(stamps->begin(), stamps->end(), 0);
    }
    ws.generation = 1;
  }
  return ws.generation;
}

std::uint32_t next_many_generation(ManyScanWorkspace& ws) {
  if (++ws.generation == 0) {
    for (auto* stamps : {&ws.stateStamp, &ws.slotStamp, &ws.runStamp, &ws.tripExclusionStamp}) {
      std::fill(stamps->begin(), stamps->end(), 0);
    }
    ws.generation = 1;
  }
  return ws.generation;
}

// All reserves happen before any resize, so an allocation failure leaves every size unchanged. The
// resizes that follow stay within capacity. Each state gets eight slots, so 10 states give 80
// labels and 80 predecessors. Only newly added entries take the fill values below; existing
// entries keep their contents, and a smaller request shrinks the arrays.
void resize_scan_workspace(ScanWorkspace& ws, std::size_t states, std::size_t runs) {
  const std::size_t slots = states * 8;
  reserve_all(states, ws.stateBoardings, ws.stateArrival, ws.stateStamp, ws.stateFlags, ws.destinationStamp,
              ws.destinationWalkSeconds, ws.destinationCandidate);
  reserve_all(slots, ws.labels, ws.predecessors);
  reserve_all(runs, ws.runBoardPosition, ws.runBoardSlot, ws.runBoardSequence, ws.runStamp);
  reserve_all(bit_words(states), ws.touchedStopBits);
  reserve_all(bit_words(runs), ws.touchedRunBits);

  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  ws.stateBoardings.resize(states, 0xFFFF);
  ws.stateArrival.resize(states, kInfinity);
  ws.stateStamp.resize(states, 0);
  ws.stateFlags.resize(states, 0);
  ws.labels.resize(slots);
  ws.predecessors.resize(slots);
  ws.destinationStamp.resize(states, 0);
  ws.destinationWalkSeconds.resize(states, kInfinity);
  ws.destinationCandidate.resize(states, -1);
  ws.runBoardPosition.resize(runs, -1);
  ws.runBoardSlot.resize(runs, -1);
  ws.runBoardSequence.resize(runs, 0);
  ws.runStamp.resize(runs, 0);
  ws.touchedStopBits.resize(bit_words(states), 0);
  ws.touchedRunBits.resize(bit_words(runs), 0);
}

// Each group grows only when the request exceeds its current size, judged by stateStamp and
// runStamp. A smaller request leaves everything as it is, and predecessors and runBoardSlot are
// never resized here.
void resize_many_workspace(ManyScanWorkspace& ws, std::size_t states, std::size_t runs) {
  if (states > ws.stateStamp.size()) {
    reserve_all(states, ws.stateStamp, ws.stateFlags);
    reserve_all(states * 8, ws.slotStamp, ws.slotArrival);
    ws.stateStamp.resize(states, 0);
    ws.stateFlags.resize(states, 0);
    ws.slotStamp.resize(states * 8, 0);
    ws.slotArrival.resize(states * 8, std::numeric_limits<double>::infinity());
  }
  if (runs > ws.runStamp.size()) {
    reserve_all(runs, ws.runStamp, ws.runFirstBoarding);
    ws.runStamp.resize(runs, 0);
    ws.runFirstBoarding.resize(runs, 0);
  }
}

// The first time a stop appears in this generation it takes that walk and candidate, even a
// negative one, and it counts once toward the returned number of distinct stops. A later entry
// replaces the stored one only if its candidate is non-negative and the stored candidate is
// negative or its walk is strictly shorter. For example, stop 5 given (30, -1), then (50, 2), then
// (40, 3) ends with walk 40 and candidate 3, and marked is 1.
std::uint32_t seed_destination_table(ScanWorkspace& ws, std::uint32_t generation,
                                     const std::vector<std::uint32_t>& stops, const std::vector<double>& walks,
                                     const std::vector<std::uint32_t>& candidateIndices) {
  std::uint32_t marked = 0;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const std::uint32_t stop = stops[i];
    const double walk = walks[i];
    const auto candidate = std::int32_t(candidateIndices[i]);
    if (ws.destinationStamp[stop] != generation) {
      ws.destinationStamp[stop] = generation;
      ws.destinationWalkSeconds[stop] = walk;
      ws.destinationCandidate[stop] = candidate;
      ++marked;
      continue;
    }
    const bool heldUsable = ws.destinationCandidate[stop] >= 0;
    if (candidate >= 0 && (!heldUsable || walk < ws.destinationWalkSeconds[stop])) {
      ws.destinationWalkSeconds[stop] = walk;
      ws.destinationCandidate[stop] = candidate;
    }
  }
  return marked;
}

// Each array is counted at a fixed byte size per element. touchedRuns is counted by capacity,
// because it is cleared each query and its length does not reflect the memory it holds.
std::uint64_t scan_workspace_bytes(const ScanWorkspace& ws) {
  std::uint64_t bytes = 0;
  bytes += 2 * std::uint64_t(ws.stateBoardings.size());
  bytes += 8 * std::uint64_t(ws.stateArrival.size() + ws.destinationWalkSeconds.size());
  bytes += std::uint64_t(ws.stateFlags.size());
  bytes += 16 * std::uint64_t(ws.labels.size());
  bytes += 24 * std::uint64_t(ws.predecessors.size());
  bytes += 4 * (std::uint64_t(ws.stateStamp.size()) + ws.destinationStamp.size() + ws.destinationCandidate.size() +
                ws.runBoardPosition.size() + ws.runBoardSlot.size() + ws.runBoardSequence.size() +
                ws.runStamp.size() + ws.baseStopStamp.size() + ws.baseRunStamp.size());
  bytes += 4 * std::uint64_t(ws.touchedRuns.capacity());
  bytes += 8 * (std::uint64_t(ws.touchedStopBits.size()) + ws.touchedRunBits.size());
  return bytes;
}

std::uint64_t many_workspace_bytes(const ManyScanWorkspace& ws) {
  std::uint64_t bytes = 0;
  bytes += std::uint64_t(ws.stateFlags.size());
  bytes += 8 * std::uint64_t(ws.slotArrival.size());
  bytes += 24 * std::uint64_t(ws.predecessors.size());
  bytes += 4 * (std::uint64_t(ws.slotStamp.size()) + ws.stateStamp.size() + ws.runStamp.size() +
                ws.runFirstBoarding.size() + ws.runBoardSlot.size() + ws.tripExclusionStamp.size());
  return bytes;
}

}  // namespace kesu::timetable
