// The overlay scan: the one-to-many scan's rules over base departure groups and the sorted
// overlay connections, merged by two cursors (a base group first, then the overlay
// connections of the same second). Stops and runs live in one combined space per boarding
// layer; every label keeps a predecessor record so that the best destination's journey can
// be rebuilt. At an overlay stop the boarding rules are those of the base stop it stands at.
#include "timetable/rounds/overlay_scan.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "timetable/many_label.h"
#include "timetable/rounds/overlay_compile.h"
#include "timetable/rounds/overlay_quality.h"
#include "timetable/rounds/round_labels.h"

namespace kesu::timetable {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Label slots of a state. Boarding tries them in ascending order and boards from the first
// one ready; the slots from 4 on are after a ride, and the odd ones among them alighted at their
// stop, where its same-stop rules apply.
enum OverlayPhase : std::uint32_t {
  kPhaseFurtherOrigin = 0,  // a supplemental transfer before any ride
  kPhaseSeed = 1,
  kPhaseWalkedFromSeed = 2,  // a base transfer before any ride
  kPhaseWalked = 4,          // a transfer after a ride
  kPhaseStillAlighted = 5,   // a zero-second supplemental transfer within one base stop, after a ride
  kPhaseRidden = 7,
  kNoPhase = 8,
};

// A further origin stands in for a seed and a still-alighted label for an alighting, but being
// reached along a transfer it is never walked on. So it keeps a slot of its own: a slower seed
// or alighting at its stop still walks on from there, and walks already taken from a seed or an
// alighting keep the label they left from. It is taken only when strictly earlier than the label
// it stands in for, and gives way once that label becomes strictly earlier than it (boarding
// would try it first); on a tie, whichever was written first boards.
constexpr std::uint32_t stands_in_for(std::uint32_t phase) {
  return phase == kPhaseFurtherOrigin ? kPhaseSeed : phase == kPhaseStillAlighted ? kPhaseRidden : kNoPhase;
}
constexpr std::uint32_t stood_in_by(std::uint32_t phase) {
  return phase == kPhaseSeed ? kPhaseFurtherOrigin : phase == kPhaseRidden ? kPhaseStillAlighted : kNoPhase;
}

// Empties a list and gives its room back.
template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

class OverlayScan {
 public:
  OverlayScan(TimetableKernel& kernel, const TimetableOverlayManyQueryInput& query, CompiledOverlay& overlay,
              std::uint32_t cap, QueryClock::time_point start)
      : kernel_(kernel),
        ws_(kernel.many),
        query_(query),
        overlay_(overlay),
        start_(start),
        cap_(cap),
        firstRideLayer_(cap > 0 ? 1 : 0),
        stops_(overlay.stopTotal),
        runs_(overlay.runTotal),
        horizon_(query.horizon),
        buffer_(double(kernel.minimumTransferBufferSeconds)),
        destinations_(query.destinationOffsets.size() - 1) {}

  TimetableOverlayManyQueryResult run(QueryClock::time_point scanStart, double compileNs);

 private:
  // The acceptance rule of the one-to-many scan; an accepted label also gets its predecessor.
  // Returns the slot, or -1.
  std::int64_t update(std::size_t state, std::uint32_t phase, double arrival, bool unbounded,
                      const ScanPredecessor& predecessor);
  // The arrival of a live slot, else infinity.
  double live_arrival(std::size_t state, std::uint32_t phase) const;
  void relax_transfers(std::size_t state, double time, bool postRide, std::uint32_t sourceSlot);
  void base_group(std::size_t group, double second);
  void overlay_connection(std::uint32_t index);
  // The first live slot of `state` ready to board at `second` at a stop with base identity `identity`.
  int boarding_phase(std::size_t state, std::int64_t identity, double second) const;
  void board(std::size_t runState, std::uint32_t first, std::size_t boardState, int phase);
  void ride(std::size_t state, double arrival, std::size_t runState, std::uint32_t trip, std::uint32_t boardSequence,
            std::uint32_t alightSequence, std::uint8_t half);
  std::vector<ChainStep> rebuild_chain(std::int64_t slot) const;

  TimetableKernel& kernel_;
  ManyScanWorkspace& ws_;
  const TimetableOverlayManyQueryInput& query_;
  CompiledOverlay& overlay_;
  QueryClock::time_point start_;
  std::uint32_t cap_;
  std::uint32_t firstRideLayer_;
  std::uint64_t stops_;
  std::uint64_t runs_;
  double horizon_;
  double buffer_;
  std::size_t destinations_;
  std::uint32_t generation_ = 0;
  bool changed_ = false;
  ScanCounters counters_;
  std::uint32_t excludedDepartures_ = 0;
};

// The two lists only an overlay query uses are empty again however the query ends.
struct OverlayListsRelease {
  ManyScanWorkspace& ws;
  ~OverlayListsRelease() {
    release(ws.predecessors);
    release(ws.runBoardSlot);
  }
};

TimetableOverlayManyQueryResult OverlayScan::run(QueryClock::time_point scanStart, double compileNs) {
  const std::uint64_t layers = std::uint64_t(cap_) + 1;
  resize_many_workspace(ws_, stops_ * layers, runs_ * layers);
  const OverlayListsRelease releaseLists{ws_};
  ws_.predecessors.assign(8 * stops_ * layers, ScanPredecessor{});
  ws_.runBoardSlot.assign(runs_ * layers, kNone);
  generation_ = next_many_generation(ws_);
  for (std::uint32_t trip : query_.excludedTrips) ws_.tripExclusionStamp[trip] = generation_;

  TimetableOverlayManyQueryResult out;
  out.overlayConnections = std::uint32_t(overlay_.connections.size());
  out.overlayRuns = std::uint32_t(overlay_.runDirections.size());
  out.supplementalTransferEdges = std::uint32_t(overlay_.supplemental.size());
  out.compileNs = compileNs;
  out.transientBytes = double(overlay_.transient_bytes());
  TimetableManyQueryResult& timetable = out.timetable;
  timetable.algorithm = kOverlayScanAlgorithm;
  timetable.bestArrivals.assign(destinations_, kInfinity);
  auto finish = [&] {
    out.workspaceBytes = double(many_workspace_bytes(ws_));
    release(ws_.predecessors);
    release(ws_.runBoardSlot);
    out.scanNs = elapsed_ns(scanStart);
  };

  std::uint32_t seeds = 0;
  for (std::size_t i = 0; i < query_.originStops.size(); ++i) {
    const double arrival = query_.departure + query_.originWalkSeconds[i];
    ScanPredecessor origin;
    origin.reference = query_.originCandidateIndices ? (*query_.originCandidateIndices)[i] : std::uint32_t(i);
    origin.kind = kStepOrigin;
    const std::int64_t slot = update(query_.originStops[i], kPhaseSeed, arrival, false, origin);
    if (slot < 0) continue;
    add_saturating(seeds, 1);
    if (query_.allowPreRideTransfers) relax_transfers(query_.originStops[i], arrival, false, std::uint32_t(slot));
  }
  if (seeds == 0) {
    finish();
    timetable.supported = false;
    timetable.status = kStatusUnsupported;
    timetable.reason = kReasonOriginOutside;
    out.overlayRunDirections = std::move(overlay_.runDirections);
    timetable.queryNs = elapsed_ns(start_);
    return out;
  }

  const std::vector<OverlayConnection>& connections = overlay_.connections;
  std::size_t group = lower_bound_seconds(kernel_.departureGroupSeconds, query_.departure);
  std::size_t next = find_overlay_departure(connections, query_.departure);
  while (group < kernel_.group_count() || next < connections.size()) {
    const std::uint32_t baseSecond = group < kernel_.group_count() ? kernel_.departureGroupSeconds[group] : 0xFFFFFFFFu;
    std::uint32_t second = baseSecond;
    if (next < connections.size() && connections[next].departure < second) second = connections[next].departure;
    if (double(second) > horizon_) break;
    const bool baseHere = group < kernel_.group_count() && baseSecond == second;
    std::size_t end = next;
    bool repeat = baseHere && kernel_.departureGroupFlags[group] != 0;
    while (end < connections.size() && connections[end].departure == second) {
      repeat |= connections[end].arrival == second;
      ++end;
    }
    // Connections of one second may feed one another: repeat the pass while it changes anything.
    do {
      changed_ = false;
      if (baseHere) base_group(group, double(second));
      for (std::size_t x = next; x < end; ++x) overlay_connection(std::uint32_t(x));
    } while (repeat && changed_);
    if (baseHere) ++group;
    next = end;
  }

  // Arrivals per destination, and the best destination over all of them: the earliest, then
  // the smaller candidate id (as a signed 32-bit value).
  std::int64_t bestSlot = -1;
  double bestArrival = kInfinity;
  std::int32_t bestCandidate = 0;
  for (std::size_t d = 0; d < destinations_; ++d) {
    const bool postRide = !query_.allowPostRideTransfers || (*query_.allowPostRideTransfers)[d];
    for (std::uint32_t i = query_.destinationOffsets[d]; i < query_.destinationOffsets[d + 1]; ++i) {
      const double walk = query_.destinationWalkSeconds[i];
      const auto candidate =
          std::int32_t(query_.destinationCandidateIndices ? (*query_.destinationCandidateIndices)[i] : i);
      for (std::uint32_t layer = firstRideLayer_; layer <= cap_; ++layer) {
        const std::size_t state = std::size_t(layer) * stops_ + query_.destinationStops[i];
        if (ws_.stateStamp[state] != generation_) continue;
        for (std::uint32_t phase : {kPhaseWalked, kPhaseStillAlighted, kPhaseRidden}) {
          if ((phase == kPhaseWalked && !postRide) || !((ws_.stateFlags[state] >> phase) & 1)) continue;
          const std::size_t slot = state * 8 + phase;
          const double total = ws_.slotArrival[slot] + walk;
          if (total < timetable.bestArrivals[d]) timetable.bestArrivals[d] = total;
          if (total < bestArrival || (total == bestArrival && (bestSlot < 0 || candidate < bestCandidate))) {
            bestArrival = total;
            bestSlot = std::int64_t(slot);
            bestCandidate = candidate;
          }
        }
      }
    }
  }
  std::vector<ChainStep> chain = bestSlot >= 0 ? rebuild_chain(bestSlot) : std::vector<ChainStep>{};
  finish();

  if (query_.certifyJourney.value_or(false) && destinations_ == 1 && !chain.empty()) {
    const auto qualityStart = QueryClock::now();
    auto quality = overlay_journey_quality(kernel_, query_, connections, chain, bestArrival, std::uint32_t(bestCandidate));
    if (!quality) {
      out.qualityReason = quality.error().message;
    } else {
      out.lexicographicCertified = true;
      out.qualityBytes = quality->qualityBytes;
      const TimetableParetoQueryResult& pareto = quality->paretoResult;
      if (pareto.improvedCandidate) {
        chain.assign(pareto.chainKinds.size(), ChainStep{});
        for (std::size_t k = 0; k < chain.size(); ++k) {
          chain[k] = {pareto.chainKinds[k],          pareto.chainFromStops[k],       pareto.chainToStops[k],
                      pareto.chainTripOrCandidate[k], pareto.chainBoardSequences[k], pareto.chainAlightSequences[k],
                      pareto.chainDurations[k],       pareto.chainArrivals[k]};
        }
        bestCandidate = std::int32_t(pareto.bestDestinationIndex.value_or(std::uint32_t(bestCandidate)));
      }
    }
    out.qualityQueryNs = elapsed_ns(qualityStart);
  }

  timetable.supported = true;
  timetable.status = kStatusComplete;
  write_chain_columns(timetable, chain);
  write_scan_counters(timetable, counters_);
  timetable.excludedDepartures = excludedDepartures_;
  if (bestSlot >= 0 && bestCandidate >= 0) timetable.bestDestinationIndex = std::uint32_t(bestCandidate);
  out.overlayRunDirections = std::move(overlay_.runDirections);
  timetable.queryNs = elapsed_ns(start_);
  return out;
}

std::int64_t OverlayScan::update(std::size_t state, std::uint32_t phase, double arrival, bool unbounded,
                                 const ScanPredecessor& predecessor) {
  if (!unbounded && arrival > horizon_) return -1;
  if (const std::uint32_t standsFor = stands_in_for(phase);
      standsFor != kNoPhase && live_arrival(state, standsFor) <= arrival) {
    return -1;
  }
  if (!write_many_slot(ws_, generation_, state, phase, arrival)) return -1;
  if (const std::uint32_t standIn = stood_in_by(phase); standIn != kNoPhase && live_arrival(state, standIn) > arrival) {
    ws_.stateFlags[state] &= std::uint8_t(~(1u << standIn));
    ws_.slotStamp[state * 8 + standIn] = 0;
  }
  const std::size_t slot = state * 8 + phase;
  ws_.predecessors[slot] = predecessor;
  add_saturating(counters_.relaxedStops, 1);
  changed_ = true;
  return std::int64_t(slot);
}

double OverlayScan::live_arrival(std::size_t state, std::uint32_t phase) const {
  const bool live = ws_.stateStamp[state] == generation_ && ((ws_.stateFlags[state] >> phase) & 1);
  return live ? ws_.slotArrival[state * 8 + phase] : kInfinity;
}

void OverlayScan::relax_transfers(std::size_t state, double time, bool postRide, std::uint32_t sourceSlot) {
  const std::size_t layer = state / stops_;
  const std::uint64_t stop = state % stops_;
  ScanPredecessor walk;
  walk.previousSlot = std::int32_t(sourceSlot);
  walk.kind = kStepTransfer;
  auto offer = [&](TransferWord transfer, std::uint32_t phase) {
    walk.seconds = transfer.seconds();
    update(layer * stops_ + transfer.other(), phase, time + double(transfer.seconds()), postRide, walk);
  };
  if (stop < kernel_.stopCount) {
    const std::uint32_t begin = kernel_.transferOffset[stop], end = kernel_.transferOffset[stop + 1];
    add_saturating(counters_.explicitTransferChecks, end - begin);
    for (std::uint32_t j = begin; j < end; ++j) {
      offer(kernel_.transfers[j], postRide ? kPhaseWalked : kPhaseWalkedFromSeed);
    }
  }
  // A supplemental transfer before any ride makes its target a further origin; after a ride, a
  // zero-second one between stops of one base stop keeps the rider alighted.
  const std::uint32_t begin = query_.supplementalTransferOffsets[stop], end = query_.supplementalTransferOffsets[stop + 1];
  add_saturating(counters_.explicitTransferChecks, end - begin);
  for (std::uint32_t j = begin; j < end; ++j) {
    const std::uint32_t phase = !postRide                      ? kPhaseFurtherOrigin
                                : overlay_.sameStopFlags[j] != 0 ? kPhaseStillAlighted
                                                                 : kPhaseWalked;
    offer(overlay_.supplemental[j], phase);
  }
}

int OverlayScan::boarding_phase(std::size_t state, std::int64_t identity, double second) const {
  if (ws_.stateStamp[state] != generation_) return -1;
  unsigned live = ws_.stateFlags[state];
  double sameStop = 0;
  if (identity >= 0) {
    if (kernel_.forbiddenSameStop[std::size_t(identity)] == 1) {
      live &= ~((1u << kPhaseStillAlighted) | (1u << kPhaseRidden));
    }
    sameStop = double(kernel_.sameStopTransferMinimum[std::size_t(identity)]);
  }
  for (; live != 0; live &= live - 1) {
    const auto phase = std::uint32_t(std::countr_zero(live));
    double ready = ws_.slotArrival[state * 8 + phase];
    if (phase >= kPhaseWalked) ready += buffer_;
    if (phase == kPhaseStillAlighted || phase == kPhaseRidden) ready += sameStop;
    if (ready <= second) return int(phase);
  }
  return -1;
}

void OverlayScan::board(std::size_t runState, std::uint32_t first, std::size_t boardState, int phase) {
  if (ws_.runStamp[runState] == generation_ && ws_.runFirstBoarding[runState] <= first) {
    add_saturating(counters_.dominatedTripBoardings, 1);
    return;
  }
  ws_.runStamp[runState] = generation_;
  ws_.runFirstBoarding[runState] = first;
  ws_.runBoardSlot[runState] = std::uint32_t(boardState * 8 + std::size_t(phase));
  add_saturating(counters_.expandedTripRuns, 1);
  changed_ = true;
}

void OverlayScan::ride(std::size_t state, double arrival, std::size_t runState, std::uint32_t trip,
                       std::uint32_t boardSequence, std::uint32_t alightSequence, std::uint8_t half) {
  ScanPredecessor predecessor;
  predecessor.previousSlot = std::int32_t(ws_.runBoardSlot[runState]);
  predecessor.reference = trip;
  predecessor.boardSequence = boardSequence;
  predecessor.alightSequence = alightSequence;
  predecessor.alightHalf = half;
  predecessor.kind = kStepRide;
  const std::int64_t slot = update(state, kPhaseRidden, arrival, false, predecessor);
  if (slot >= 0) relax_transfers(state, arrival, true, std::uint32_t(slot));
}

void OverlayScan::base_group(std::size_t group, double second) {
  const std::uint32_t begin = kernel_.departureGroupStart[group], end = kernel_.departureGroupStart[group + 1];
  add_saturating(counters_.scannedDepartures, std::uint64_t(end - begin) * (cap_ + 1 - firstRideLayer_));
  const bool excluding = !query_.excludedTrips.empty();
  for (std::uint32_t position = begin; position < end; ++position) {
    const ConnectionWord word = kernel_.connectionWords[position];
    const ConnectionTrip& trip = kernel_.connectionTrips[position];
    for (std::uint32_t layer = firstRideLayer_; layer <= cap_; ++layer) {
      if (excluding && ws_.tripExclusionStamp[trip.trip] == generation_) {
        add_saturating(excludedDepartures_, 1);
        continue;
      }
      const std::size_t runState = std::size_t(layer) * runs_ + word.run();
      if (word.can_board()) {
        const std::size_t boardState = std::size_t(layer == 0 ? 0 : layer - 1) * stops_ + word.from_stop();
        const int phase = boarding_phase(boardState, word.from_stop(), second);
        if (phase >= 0) board(runState, position, boardState, phase);
      }
      if (ws_.runStamp[runState] != generation_ || position < ws_.runFirstBoarding[runState]) continue;
      const std::uint32_t boardSequence = kernel_.connectionTrips[ws_.runFirstBoarding[runState]].sequence;
      if (word.stop_change() && position > ws_.runFirstBoarding[runState]) {
        ride(std::size_t(layer) * stops_ + word.from_stop(), second, runState, trip.trip, boardSequence,
             trip.previousSequence, 1);
      }
      const ConnectionArrival arrival = kernel_.connectionArrivals[position];
      if (word.can_alight() && double(arrival.arrival) <= horizon_) {
        ride(std::size_t(layer) * stops_ + arrival.toStop, double(arrival.arrival), runState, trip.trip, boardSequence,
             trip.sequence, 0);
      }
    }
  }
}

void OverlayScan::overlay_connection(std::uint32_t index) {
  const OverlayConnection& c = overlay_.connections[index];
  const std::int64_t identity = base_identity(query_, kernel_.stopCount, c.fromStop);
  for (std::uint32_t layer = firstRideLayer_; layer <= cap_; ++layer) {
    add_saturating(counters_.scannedDepartures, 1);
    const std::size_t runState = std::size_t(layer) * runs_ + kernel_.runCount + c.run;
    if (c.canBoard) {
      const std::size_t boardState = std::size_t(layer == 0 ? 0 : layer - 1) * stops_ + c.fromStop;
      const int phase = boarding_phase(boardState, identity, double(c.departure));
      if (phase >= 0) board(runState, index, boardState, phase);
    }
    if (ws_.runStamp[runState] != generation_ || ws_.runFirstBoarding[runState] > index) continue;
    if (c.canAlight && double(c.arrival) <= horizon_) {
      const std::uint32_t boardSequence = overlay_.connections[ws_.runFirstBoarding[runState]].sequence;
      // An overlay ride reads as trip -2 - run.
      ride(std::size_t(layer) * stops_ + c.toStop, double(c.arrival), runState, std::uint32_t(-2 - std::int64_t(c.run)),
           boardSequence, c.sequence, 0);
    }
  }
}

std::vector<ChainStep> OverlayScan::rebuild_chain(std::int64_t slot) const {
  std::vector<ChainStep> steps;
  // Every predecessor label was written earlier and arrives no later, so the walk ends at an
  // origin; the bound only guards against a cycle.
  for (std::size_t remaining = ws_.predecessors.size(); slot >= 0 && remaining > 0; --remaining) {
    const ScanPredecessor& p = ws_.predecessors[std::size_t(slot)];
    ChainStep step;
    step.kind = p.kind;
    step.toStop = std::uint32_t((std::uint64_t(slot) / 8) % stops_);
    step.tripOrCandidate = p.reference;
    step.duration = p.seconds;
    step.arrival = ws_.slotArrival[std::size_t(slot)];
    if (p.kind == kStepOrigin) {
      step.fromStop = kNone;
      steps.push_back(step);
      break;
    }
    if (p.previousSlot < 0) break;
    step.fromStop = std::uint32_t((std::uint64_t(p.previousSlot) / 8) % stops_);
    step.boardSequence = p.board_sequence();
    step.alightSequence = p.alight_sequence();
    steps.push_back(step);
    slot = p.previousSlot;
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

}  // namespace

Result<TimetableOverlayManyQueryResult> route_overlay_many_csa(TimetableKernel& kernel,
                                                               const TimetableOverlayManyQueryInput& query) {
  return guard_query_memory([&]() -> Result<TimetableOverlayManyQueryResult> {
    const auto start = QueryClock::now();
    if (auto attached = kernel.check_columns_attached(); !attached) return std::move(attached).error();
    auto overlay = compile_overlay(kernel, query);
    if (!overlay) return std::move(overlay).error();
    const double compileNs = elapsed_ns(start);
    if (auto valid = validate_overlay_query(kernel, query, overlay->stopTotal); !valid) return std::move(valid).error();
    const auto scanStart = QueryClock::now();
    auto cap = check_maximum_boardings(query.maximumBoardings);
    if (!cap) return std::move(cap).error();
    // Predecessor records name their slot in 31 bits.
    if (8 * overlay->stopTotal * (std::uint64_t(cap->value_or(0)) + 1) > 0x7FFFFFFFull) {
      return CallError::generic(kQueryMemoryMessage);
    }
    return OverlayScan(kernel, query, *overlay, cap->value_or(0), start).run(scanStart, compileNs);
  });
}

}  // namespace kesu::timetable
