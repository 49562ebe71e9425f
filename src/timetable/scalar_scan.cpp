// The earliest-arrival connection scan. Every stop has eight label slots (origin walk,
// pre-ride transfer, post-ride transfer, alighted); each slot keeps one label ordered by
// (arrival, boardings, walking seconds). Runs are boarded once from the best feasible slot;
// inside departure groups whose connections can feed one another in the same second, a
// small bag keeps the alternative boardings a later pass may still need.
#include "timetable/scalar_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>

#include "timetable/capped_scalar.h"
#include "timetable/live_connections.h"
#include "timetable/scalar_envelope.h"

namespace kesu::timetable {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::uint16_t saturate16(std::uint64_t value) { return value > 0xFFFF ? 0xFFFF : std::uint16_t(value); }

bool test_bit(const std::vector<std::uint64_t>& bits, std::uint32_t index) {
  return (bits[index >> 6] >> (index & 63)) & 1;
}
void set_bit(std::vector<std::uint64_t>& bits, std::uint32_t index) {
  bits[index >> 6] |= std::uint64_t(1) << (index & 63);
}

struct ScalarBest {
  double arrival = kInfinity;
  double walkingSeconds = kInfinity;
  std::int32_t slot = -1;
  std::uint32_t destinationCandidate = kNone;
  std::uint16_t boardings = 0xFFFF;
};

struct RunBoarding {
  std::int32_t position;
  std::int32_t slot;
  std::uint32_t sequence;
  std::uint16_t boardings;
};

// How an alighting is numbered: the sequence, plus a half at an in-run stop change.
struct AlightSequence {
  std::uint32_t sequence;
  std::uint8_t half;
};

struct RunHash {
  std::size_t operator()(std::uint32_t run) const { return std::size_t(std::uint64_t(run) * 0x9E3779B97F4A7C15ull); }
};

// Alternative boardings of runs inside one departure group. A bit per run tells whether the
// run has a list at all, so that riding a run costs a hash lookup only when it has one.
class RunBoardingBag {
 public:
  explicit RunBoardingBag(std::size_t runs) : present_((runs + 63) / 64, 0) {}

  void clear() {
    if (lists_.empty()) return;
    for (const auto& [run, list] : lists_) present_[run >> 6] &= ~(std::uint64_t(1) << (run & 63));
    lists_.clear();
  }

  // Keeps `entry` unless the run already holds a boarding at no later position with no
  // more boardings; drops the entries the new one dominates.
  bool insert(std::uint32_t run, const RunBoarding& entry) {
    std::vector<RunBoarding>& list = lists_[run];
    present_[run >> 6] |= std::uint64_t(1) << (run & 63);
    for (const RunBoarding& held : list) {
      if (held.position <= entry.position && held.boardings <= entry.boardings) return false;
    }
    std::erase_if(list, [&](const RunBoarding& held) {
      return held.position >= entry.position && held.boardings >= entry.boardings;
    });
    list.push_back(entry);
    return true;
  }

  const std::vector<RunBoarding>* find(std::uint32_t run) const {
    if (!((present_[run >> 6] >> (run & 63)) & 1)) return nullptr;
    const auto found = lists_.find(run);
    return found == lists_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<std::uint32_t, std::vector<RunBoarding>, RunHash> lists_;
  std::vector<std::uint64_t> present_;
};

class ScalarScan {
 public:
  ScalarScan(TimetableKernel& kernel, const TimetableQueryInput& query, QueryClock::time_point start)
      : kernel_(kernel),
        ws_(kernel.scan),
        query_(query),
        start_(start),
        horizon_(query.horizon),
        buffer_(double(kernel.minimumTransferBufferSeconds)),
        bag_(kernel.runCount),
        live_(kernel.readiness.live),
        boardedBoardings_(kernel.readiness.boardedBoardings.data()) {}

  TimetableQueryResult run(bool rebuildChain);

 private:
  void seed_destinations();
  void seed_origins();
  void scan_groups(std::size_t firstGroup);
  void scan_plain_group(std::uint32_t begin, std::uint32_t end, double departure);
  void scan_connection(std::uint32_t position, double departure, bool flagged, bool canBoardHere);
  std::int32_t choose_boarding_slot(std::uint32_t stop, double departure) const;
  void activate_run(std::uint32_t run, std::uint32_t position, std::int32_t slot);
  void board_plain(std::uint32_t position, std::uint64_t bits, std::uint32_t run, double departure);
  RunBoarding boarding_in_hand(std::uint32_t run, std::int64_t limit) const;
  unsigned boardable_slots(std::uint32_t stop) const;
  double ready_time(unsigned phase, double arrival, double sameStop) const;
  bool can_board_at(std::uint32_t stop, double departure) const;
  void ride_to(const RunBoarding& boarding, std::uint32_t trip, std::uint32_t stop, double arrival,
               AlightSequence alighting);
  // Whether an offer of these values would be written over `label`.
  bool improves(const ScanLabel& label, double arrival, std::uint16_t boardings, std::uint16_t walking) const {
    return label.stamp != generation_ || arrival < label.arrival ||
           (arrival == label.arrival &&
            (boardings < label.boardings || (boardings == label.boardings && walking < label.walkingSeconds)));
  }
  bool offer(std::uint32_t slot, double arrival, std::uint16_t boardings, std::uint16_t walking,
             const ScanPredecessor& predecessor);
  void alight(std::uint32_t stop, double arrival, std::uint16_t boardings, std::uint16_t walking,
              const ScanPredecessor& predecessor);
  void relax_transfers(std::uint32_t stop, bool afterRide, std::uint32_t sourceSlot, double sourceArrival);
  void check_destination(std::uint32_t stop, std::uint32_t slot, double arrival, std::uint16_t boardings,
                         std::uint16_t walking);
  std::vector<ChainStep> rebuild_chain() const;
  TimetableQueryResult finish(std::string status);

  TimetableKernel& kernel_;
  ScanWorkspace& ws_;
  const TimetableQueryInput& query_;
  QueryClock::time_point start_;
  double horizon_;
  double buffer_;
  std::uint32_t generation_ = 0;
  ScalarBest best_;
  ScanCounters counters_;
  bool changed_ = false;  // a label or a run boarding changed during the current pass
  RunBoardingBag bag_;
  std::vector<std::uint32_t>& live_;  // connections of the current plain group that need work
  // Per active run, the boardings of its boarding label when boarded. Only a label arrived
  // by the current second can be a boarding label; once such a label is written over, the
  // copies may be stale and the labels are read again.
  std::uint16_t* boardedBoardings_;
  bool boardLabelsRewritten_ = false;
  double departure_ = -kInfinity;  // second of the group being scanned
  double minDestinationWalk_ = kInfinity;
  std::uint32_t destinationsCounted_ = 0;
  std::uint32_t originsWritten_ = 0;
  std::uint64_t scanEndGroup_ = 0;
  double destinationSeedNs_ = 0;
  double originSeedNs_ = 0;
  double scanNs_ = 0;
  double chainNs_ = 0;
};

TimetableQueryResult ScalarScan::run(bool rebuildChain) {
  drop_scalar_envelope_key(kernel_.envelope);
  // A scan lowers the entry of a run only when it boards the run or already has it active,
  // so every entry set since the last reset belongs to a run the last scalar scan opened a
  // gate for; those are still listed until the readiness is reset below.
  for (std::uint32_t run : kernel_.readiness.gatedRuns) kernel_.envelope.minBoardSequence[run] = kNone;
  generation_ = next_scan_generation(ws_);
  reset_boarding_readiness(kernel_.readiness);
  ws_.allowPostRideTransfers = query_.allowPostRideTransfers.value_or(true) ? 1 : 0;

  auto phase = QueryClock::now();
  seed_destinations();
  if (destinationsCounted_ == 0) return unsupported_scan_result(start_, false, kReasonDestinationOutside);
  destinationSeedNs_ = elapsed_ns(phase);

  phase = QueryClock::now();
  seed_origins();
  if (originsWritten_ == 0) return unsupported_scan_result(start_, false, kReasonOriginOutside);
  originSeedNs_ = elapsed_ns(phase);

  phase = QueryClock::now();
  const double first =
      query_.allowPreRideTransfers
          ? query_.departure
          : earliest_boarding_departure(kernel_.stopDepartureOffset, kernel_.stopDepartures, query_.originStops,
                                        query_.originWalkSeconds, query_.departure);
  scan_groups(lower_bound_seconds(kernel_.departureGroupSeconds, first));
  scanNs_ = elapsed_ns(phase);

  if (best_.slot < 0) return finish(kStatusBlocked);

  store_scalar_envelope(kernel_.envelope, ws_.touchedRuns, query_, best_.arrival, scanEndGroup_);
  std::vector<ChainStep> steps;
  if (rebuildChain) {
    phase = QueryClock::now();
    steps = rebuild_chain();
    chainNs_ = elapsed_ns(phase);
  }
  TimetableQueryResult result = finish(kStatusReady);
  write_chain_columns(result, steps);
  result.bestArrival = best_.arrival;
  result.bestBoardings = best_.boardings;
  result.bestDestinationIndex = best_.destinationCandidate;
  result.queryNs = elapsed_ns(start_);
  return result;
}

TimetableQueryResult ScalarScan::finish(std::string status) {
  TimetableQueryResult result;
  result.supported = true;
  result.status = std::move(status);
  result.destinationSeedNs = destinationSeedNs_;
  result.originSeedNs = originSeedNs_;
  result.scanNs = scanNs_;
  result.chainNs = chainNs_;
  write_scan_counters(result, counters_);
  result.queryNs = elapsed_ns(start_);
  return result;
}

void ScalarScan::seed_destinations() {
  destinationsCounted_ = seed_destination_table(ws_, generation_, query_.destinationStops,
                                                query_.destinationWalkSeconds, query_.destinationCandidateIndices);
  for (double walk : query_.destinationWalkSeconds) minDestinationWalk_ = std::min(minDestinationWalk_, walk);
}

void ScalarScan::seed_origins() {
  for (std::size_t i = 0; i < query_.originStops.size(); ++i) {
    const std::uint32_t stop = query_.originStops[i];
    const double arrival = query_.departure + query_.originWalkSeconds[i];
    const std::uint32_t rounded = rounded_walk_seconds(query_.originWalkSeconds[i]);
    const std::uint32_t slot = stop * 8 + kPhaseOrigin;
    ScanPredecessor predecessor;
    predecessor.reference = query_.originCandidateIndices[i];
    predecessor.seconds = rounded;
    predecessor.kind = kStepOrigin;
    if (!offer(slot, arrival, 0, saturate16(rounded), predecessor)) continue;
    ++originsWritten_;
    if (query_.allowPreRideTransfers) relax_transfers(stop, false, slot, arrival);
  }
}

void ScalarScan::scan_groups(std::size_t group) {
  const std::size_t groups = kernel_.group_count();
  for (; group < groups; ++group) {
    const double departure = double(kernel_.departureGroupSeconds[group]);
    if (horizon_ < departure || departure + minDestinationWalk_ > best_.arrival) break;
    departure_ = departure;
    bag_.clear();
    const bool flagged = kernel_.departureGroupFlags[group] != 0;
    const std::uint32_t begin = kernel_.departureGroupStart[group];
    const std::uint32_t end = kernel_.departureGroupStart[group + 1];
    counters_.scannedDepartures += end - begin;
    if (!flagged) {
      scan_plain_group(begin, end, departure);
      continue;
    }
    // Connections of one second may feed one another in any order: repeat the pass
    // until it changes nothing.
    const double* readyAt = kernel_.readiness.readyAt.data();
    for (;;) {
      changed_ = false;
      for (std::uint32_t position = begin; position < end; ++position) {
        const ConnectionWord word = kernel_.connectionWords[position];
        scan_connection(position, departure, true, word.can_board() && readyAt[word.from_stop()] <= departure);
      }
      if (!changed_) break;
      counters_.scannedDepartures += end - begin;
    }
  }
  scanEndGroup_ = group;
}

// A group without zero-duration rides or stop changes: every ride ends after the group's
// second, so nothing done here can make another connection of the group boardable, and
// each run appears at most once. Which connections need work is known before any is done.
void ScalarScan::scan_plain_group(std::uint32_t begin, std::uint32_t end, double departure) {
  if (live_.size() < end - begin) live_.resize(end - begin);
  std::uint32_t* const live = live_.data();
  const ConnectionWord* words = kernel_.connectionWords.data();
  const std::uint64_t* activeRuns = ws_.touchedRunBits.data();
  const std::uint32_t count = collect_gated_connections(
      kernel_.connectionFilters.data(), kernel_.readiness.readySecond.data(), kernel_.readiness.runGate.data(), begin,
      end, std::uint32_t(departure), live);
  const ConnectionArrival* arrivals = kernel_.connectionArrivals.data();
  const ConnectionTrip* trips = kernel_.connectionTrips.data();
  const std::int32_t* boardSlots = ws_.runBoardSlot.data();
  const std::uint16_t* stateBoardings = ws_.stateBoardings.data();
  const double* alightedAt = kernel_.readiness.alightedAt.data();
  const ConnectionFilter* filters = kernel_.connectionFilters.data();
  const double* readyAt = kernel_.readiness.readyAt.data();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t position = live[i];
    const std::uint64_t bits = words[position].bits;
    const auto run = std::uint32_t(bits >> 32) & (kRunLimit - 1);
    if (readyAt[filters[position].boardStop] <= departure) {
      // Boardable here. An active run was boarded in an earlier group, so its boarding
      // stands unless the stop holds a label with fewer boardings; the general path decides
      // that. Every sequence the run was boarded or passed a boarding at belongs to a
      // connection of an earlier second, and along a run departures never fall while
      // sequences rise, so this connection never comes before the earliest of them.
      if (!((activeRuns[run >> 6] >> (run & 63)) & 1)) {
        board_plain(position, bits, run, departure);
        continue;
      }
      const std::uint16_t boarded =
          boardLabelsRewritten_ ? ws_.labels[boardSlots[run]].boardings : boardedBoardings_[run];
      if (boarded > stateBoardings[std::uint32_t(bits)]) {
        scan_connection(position, departure, false, true);
        continue;
      }
    }
    // Ride the run's one boarding (the bag is empty outside flagged groups) to the arrival
    // stop; most rides reach a stop that already holds an earlier alighting.
    if (!((bits >> 62) & 1)) continue;
    const ConnectionArrival arrival = arrivals[position];
    const double at = double(arrival.arrival);
    if (!(at <= horizon_ && at <= best_.arrival) || at > alightedAt[arrival.toStop]) continue;
    const RunBoarding ride{ws_.runBoardPosition[run], boardSlots[run], ws_.runBoardSequence[run], 0};
    ride_to(ride, trips[position].trip, arrival.toStop, at, {trips[position].sequence, 0});
  }
}

// The boarding label at `stop`: fewest boardings, then earliest arrival, then least walking,
// then the lowest slot among the feasible live slots; -1 when none is feasible.
std::int32_t ScalarScan::choose_boarding_slot(std::uint32_t stop, double departure) const {
  const double sameStop = double(kernel_.sameStopTransferMinimum[stop]);
  const ScanLabel* labels = &ws_.labels[std::size_t(stop) * 8];
  const ScanLabel* held = nullptr;
  unsigned heldPhase = 0;
  for (unsigned live = boardable_slots(stop); live != 0; live &= live - 1) {
    const unsigned phase = unsigned(std::countr_zero(live));
    const ScanLabel& label = labels[phase];
    if (ready_time(phase, label.arrival, sameStop) > departure) continue;
    if (held) {
      const bool better = label.boardings < held->boardings ||
                          (label.boardings == held->boardings &&
                           (label.arrival < held->arrival ||
                            (label.arrival == held->arrival && label.walkingSeconds < held->walkingSeconds)));
      if (!better) continue;
    }
    held = &label;
    heldPhase = phase;
  }
  return held ? std::int32_t(stop * 8 + heldPhase) : -1;
}

void ScalarScan::activate_run(std::uint32_t run, std::uint32_t position, std::int32_t slot) {
  ws_.runStamp[run] = generation_;
  kernel_.readiness.runGate[run] = 0;
  kernel_.readiness.gatedRuns.push_back(run);
  set_bit(ws_.touchedRunBits, run);
  ws_.touchedRuns.push_back(run);
  ws_.runBoardPosition[run] = std::int32_t(position);
  ws_.runBoardSlot[run] = slot;
  boardedBoardings_[run] = ws_.labels[slot].boardings;
  ++counters_.expandedTripRuns;
  changed_ = true;
}

// A run not yet active boards at a ready stop of a plain group and rides to the arrival stop.
void ScalarScan::board_plain(std::uint32_t position, std::uint64_t bits, std::uint32_t run, double departure) {
  const std::int32_t chosen = choose_boarding_slot(std::uint32_t(bits), departure);
  if (chosen < 0) return;  // not reached: the stop is ready, so some slot is feasible
  const ConnectionTrip& trip = kernel_.connectionTrips[position];
  std::uint32_t& minBoardSequence = kernel_.envelope.minBoardSequence[run];
  minBoardSequence = std::min(minBoardSequence, trip.sequence);
  activate_run(run, position, chosen);
  ws_.runBoardSequence[run] = trip.sequence;
  if (!((bits >> 62) & 1)) return;
  const ConnectionArrival arrival = kernel_.connectionArrivals[position];
  const double at = double(arrival.arrival);
  if (at <= horizon_ && at <= best_.arrival) {
    ride_to({std::int32_t(position), chosen, trip.sequence, 0}, trip.trip, arrival.toStop, at, {trip.sequence, 0});
  }
}

void ScalarScan::scan_connection(std::uint32_t position, double departure, bool flagged, bool canBoardHere) {
  const ConnectionWord word = kernel_.connectionWords[position];
  const std::uint32_t stop = word.from_stop();
  const std::uint32_t run = word.run();
  bool runActive = test_bit(ws_.touchedRunBits, run);
  // A stop that some label could board from at this second (a connection that is boardable
  // by the stop's earliest arrival alone but by none of its labels changes nothing).
  const bool boardCandidate = canBoardHere;
  if (!(runActive | boardCandidate)) return;

  const ConnectionTrip& trip = kernel_.connectionTrips[position];
  const std::uint32_t sequence = trip.sequence;
  std::uint32_t* minBoardSequence = kernel_.envelope.minBoardSequence.data();
  const auto here = std::int64_t(position);

  bool look = boardCandidate;
  if (runActive && !flagged && boardCandidate) {
    // The current boarding can not be beaten at this stop.
    const std::int32_t boardPosition = ws_.runBoardPosition[run];
    if (boardPosition >= 0 && here >= boardPosition && sequence >= minBoardSequence[run] &&
        ws_.labels[ws_.runBoardSlot[run]].boardings <= ws_.stateBoardings[stop]) {
      look = false;
    }
  }

  if (look && runActive) {
    // No label at this stop can give the run fewer boardings than it has, and it was boarded
    // no later: whichever label would be chosen, the boarding is dominated, so only whether
    // some label can board matters.
    const std::int32_t boardPosition = ws_.runBoardPosition[run];
    const std::uint16_t currentBoardings = saturate16(std::uint64_t(ws_.labels[ws_.runBoardSlot[run]].boardings) + 1);
    if (here >= boardPosition && saturate16(std::uint64_t(ws_.stateBoardings[stop]) + 1) >= currentBoardings) {
      look = false;
      if (can_board_at(stop, departure)) {
        minBoardSequence[run] = std::min(minBoardSequence[run], sequence);
        ++counters_.dominatedTripBoardings;
      }
    }
  }

  const std::int32_t chosen = look ? choose_boarding_slot(stop, departure) : -1;
  bool boardedHere = false;
  if (chosen >= 0) {
    minBoardSequence[run] = std::min(minBoardSequence[run], sequence);
    const std::uint16_t newBoardings = saturate16(std::uint64_t(ws_.labels[chosen].boardings) + 1);
    if (!runActive) {
      activate_run(run, position, chosen);
      boardedHere = true;
      runActive = true;
    } else {
      const std::int32_t currentSlot = ws_.runBoardSlot[run];
      const std::int32_t currentPosition = ws_.runBoardPosition[run];
      const std::uint16_t currentBoardings = saturate16(std::uint64_t(ws_.labels[currentSlot].boardings) + 1);
      if (newBoardings < currentBoardings || (newBoardings == currentBoardings && here < currentPosition)) {
        if (flagged && currentPosition < here) {
          bag_.insert(run, {currentPosition, currentSlot, ws_.runBoardSequence[run], currentBoardings});
        }
        ws_.runBoardPosition[run] = std::int32_t(position);
        ws_.runBoardSlot[run] = chosen;
        boardedBoardings_[run] = ws_.labels[chosen].boardings;
        ++counters_.expandedTripRuns;
        changed_ = true;
        boardedHere = true;
      } else if (currentPosition > here) {
        if (bag_.insert(run, {std::int32_t(position), chosen, sequence, newBoardings})) {
          ++counters_.expandedTripRuns;
          changed_ = true;
        } else {
          ++counters_.dominatedTripBoardings;
        }
      } else {
        ++counters_.dominatedTripBoardings;
      }
    }
  }

  if (!runActive || ws_.runBoardPosition[run] < 0) return;
  if (boardedHere) ws_.runBoardSequence[run] = sequence;

  const RunBoarding ride = boarding_in_hand(run, here);
  if (ride.position > here) return;

  if (word.stop_change() && departure <= horizon_ && departure <= best_.arrival) {
    // Leaving at a stop change needs a boarding at an earlier connection of the run. When
    // the best boarding in hand is this very connection (it just replaced an earlier one
    // with fewer boardings), the earlier boarding still carries the rider off here.
    const RunBoarding earlier = ride.position < here ? ride : boarding_in_hand(run, here - 1);
    if (earlier.position < here) {
      ride_to(earlier, trip.trip, stop, departure, {trip.previousSequence, 1});
    }
  }
  if (word.can_alight()) {
    const ConnectionArrival arrival = kernel_.connectionArrivals[position];
    const double at = double(arrival.arrival);
    if (at <= horizon_ && at <= best_.arrival) ride_to(ride, trip.trip, arrival.toStop, at, {sequence, 0});
  }
}

unsigned ScalarScan::boardable_slots(std::uint32_t stop) const {
  unsigned live = ws_.stateFlags[stop];
  if (kernel_.forbiddenSameStop[stop] == 1) live &= ~((1u << 5) | (1u << 7));
  return live;
}

double ScalarScan::ready_time(unsigned phase, double arrival, double sameStop) const {
  // After a ride every boarding pays the buffer; straight after alighting also the stop's minimum.
  return (phase >= 4 ? buffer_ : 0.0) + (arrival + (phase >= 4 && (phase & 1) ? sameStop : 0.0));
}

bool ScalarScan::can_board_at(std::uint32_t stop, double departure) const {
  const double sameStop = double(kernel_.sameStopTransferMinimum[stop]);
  const ScanLabel* labels = &ws_.labels[std::size_t(stop) * 8];
  for (unsigned live = boardable_slots(stop); live != 0; live &= live - 1) {
    const unsigned phase = unsigned(std::countr_zero(live));
    if (ready_time(phase, labels[phase].arrival, sameStop) <= departure) return true;
  }
  return false;
}

RunBoarding ScalarScan::boarding_in_hand(std::uint32_t run, std::int64_t limit) const {
  // The run's current boarding, or an alternative from the bag: fewest boardings, then the
  // earliest position, among those at or before `limit`.
  RunBoarding hand{ws_.runBoardPosition[run], ws_.runBoardSlot[run], ws_.runBoardSequence[run],
                   saturate16(std::uint64_t(ws_.labels[ws_.runBoardSlot[run]].boardings) + 1)};
  if (const std::vector<RunBoarding>* alternatives = bag_.find(run)) {
    for (const RunBoarding& entry : *alternatives) {
      if (entry.position > limit) continue;
      if (hand.position > limit || (entry.boardings == hand.boardings && entry.position < hand.position) ||
          entry.boardings < hand.boardings) {
        hand = entry;
      }
    }
  }
  return hand;
}

void ScalarScan::ride_to(const RunBoarding& boarding, std::uint32_t trip, std::uint32_t stop, double arrival,
                         AlightSequence alighting) {
  const ScanLabel& boardLabel = ws_.labels[boarding.slot];
  const std::uint16_t boardings = saturate16(std::uint64_t(boardLabel.boardings) + 1);
  // Turn a losing ride away before its predecessor record is put together.
  if (!improves(ws_.labels[std::size_t(stop) * 8 + kPhaseAlighted], arrival, boardings, boardLabel.walkingSeconds)) {
    return;
  }
  ScanPredecessor predecessor;
  predecessor.previousSlot = boarding.slot;
  predecessor.reference = trip;
  predecessor.boardSequence = boarding.sequence;
  predecessor.alightSequence = alighting.sequence;
  predecessor.alightHalf = alighting.half;
  predecessor.kind = kStepRide;
  alight(stop, arrival, boardings, boardLabel.walkingSeconds, predecessor);
}

bool ScalarScan::offer(std::uint32_t slot, double arrival, std::uint16_t boardings, std::uint16_t walking,
                       const ScanPredecessor& predecessor) {
  ScanLabel& label = ws_.labels[slot];
  if (!improves(label, arrival, boardings, walking)) return false;
  if (label.stamp == generation_ && label.arrival <= departure_) boardLabelsRewritten_ = true;
  const std::uint32_t state = slot >> 3;
  if (ws_.stateStamp[state] != generation_) {
    ws_.stateStamp[state] = generation_;
    kernel_.readiness.setStops.push_back(state);
    set_bit(ws_.touchedStopBits, state);
    ws_.stateFlags[state] = 0;
    ws_.stateBoardings[state] = 0xFFFF;
    ws_.stateArrival[state] = kInfinity;
  }
  label = ScanLabel{arrival, generation_, boardings, walking};
  ws_.predecessors[slot] = predecessor;
  ws_.stateFlags[state] |= std::uint8_t(1u << (slot & 7));
  ws_.stateBoardings[state] = std::min(ws_.stateBoardings[state], boardings);
  ws_.stateArrival[state] = std::min(ws_.stateArrival[state], arrival);
  const unsigned phase = slot & 7;
  if (phase == kPhaseAlighted) kernel_.readiness.alightedAt[state] = arrival;
  if (!(kernel_.forbiddenSameStop[state] == 1 && (phase == 5 || phase == 7))) {
    const double ready = ready_time(phase, arrival, double(kernel_.sameStopTransferMinimum[state]));
    double& readyAt = kernel_.readiness.readyAt[state];
    if (ready < readyAt) {
      readyAt = ready;
      kernel_.readiness.readySecond[state] = ready >= 4294967295.0 ? 0xFFFFFFFFu : std::uint32_t(std::ceil(ready));
    }
  }
  ++counters_.relaxedStops;
  changed_ = true;
  return true;
}

void ScalarScan::alight(std::uint32_t stop, double arrival, std::uint16_t boardings, std::uint16_t walking,
                        const ScanPredecessor& predecessor) {
  const std::uint32_t slot = stop * 8 + kPhaseAlighted;
  if (!offer(slot, arrival, boardings, walking, predecessor)) return;
  check_destination(stop, slot, arrival, boardings, walking);
  relax_transfers(stop, true, slot, arrival);
}

void ScalarScan::relax_transfers(std::uint32_t stop, bool afterRide, std::uint32_t sourceSlot, double sourceArrival) {
  const std::uint32_t begin = kernel_.transferOffset[stop];
  const std::uint32_t end = kernel_.transferOffset[stop + 1];
  counters_.explicitTransferChecks += end - begin;
  if (begin == end) return;
  const std::uint32_t phase = afterRide ? kPhasePostRideTransfer : kPhasePreRideTransfer;
  const ScanLabel source = ws_.labels[sourceSlot];
  ScanPredecessor predecessor;
  predecessor.previousSlot = std::int32_t(sourceSlot);
  predecessor.kind = kStepTransfer;
  for (std::uint32_t j = begin; j < end; ++j) {
    const TransferWord transfer = kernel_.transfers[j];
    const double arrival = sourceArrival + double(transfer.seconds());
    if (arrival > best_.arrival) continue;
    const std::uint16_t walking = saturate16(std::uint64_t(source.walkingSeconds) + transfer.seconds());
    const std::uint32_t slot = transfer.other() * 8 + phase;
    predecessor.seconds = transfer.seconds();
    if (!offer(slot, arrival, source.boardings, walking, predecessor)) continue;
    if (afterRide && ws_.allowPostRideTransfers) {
      check_destination(transfer.other(), slot, arrival, source.boardings, walking);
    }
  }
}

void ScalarScan::check_destination(std::uint32_t stop, std::uint32_t slot, double arrival, std::uint16_t boardings,
                                   std::uint16_t walking) {
  if (ws_.destinationStamp[stop] != generation_ || ws_.destinationCandidate[stop] < 0) return;
  const double destinationWalk = ws_.destinationWalkSeconds[stop];
  const double total = arrival + destinationWalk;
  const double totalWalk = destinationWalk + double(walking);
  const bool better = total < best_.arrival ||
                      (total == best_.arrival && (boardings < best_.boardings ||
                                                  (boardings == best_.boardings && totalWalk < best_.walkingSeconds)));
  if (!better) return;
  best_ = {total, totalWalk, std::int32_t(slot), std::uint32_t(ws_.destinationCandidate[stop]), boardings};
}

std::vector<ChainStep> ScalarScan::rebuild_chain() const {
  std::vector<ChainStep> steps;
  // Every predecessor edge leads to a label that is no worse, so the walk ends at an
  // origin; the bound only guards against a cycle that saturated counters could allow.
  std::size_t remaining = ws_.labels.size();
  std::int64_t slot = best_.slot;
  while (slot >= 0 && remaining-- > 0) {
    const ScanPredecessor& predecessor = ws_.predecessors[std::size_t(slot)];
    ChainStep step;
    step.kind = predecessor.kind;
    step.toStop = std::uint32_t(slot / 8);
    step.tripOrCandidate = predecessor.reference;
    step.duration = predecessor.seconds;
    step.arrival = ws_.labels[std::size_t(slot)].arrival;
    if (predecessor.kind == kStepOrigin) {
      step.fromStop = kNone;
      steps.push_back(step);
      break;
    }
    step.fromStop = predecessor.previousSlot < 0 ? kNone : std::uint32_t(predecessor.previousSlot / 8);
    if (predecessor.kind == kStepRide) {
      step.boardSequence = predecessor.board_sequence();
      step.alightSequence = predecessor.alight_sequence();
    }
    steps.push_back(step);
    slot = predecessor.previousSlot;
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

Result<TimetableQueryResult> run_scalar_query(TimetableKernel& kernel, const TimetableQueryInput& query,
                                              bool capAllowed, bool rebuildChain) {
  return guard_query_memory([&]() -> Result<TimetableQueryResult> {
    const auto start = QueryClock::now();
    if (auto attached = kernel.check_columns_attached(); !attached) return std::move(attached).error();
    if (auto valid = validate_scalar_query(kernel, query); !valid) return std::move(valid).error();
    if (capAllowed) {
      auto cap = check_maximum_boardings(query.maximumBoardings);
      if (!cap) return std::move(cap).error();
      if (*cap) return route_capped_scalar(kernel, query, **cap, start);
    }
    return ScalarScan(kernel, query, start).run(rebuildChain);
  });
}

}  // namespace

Result<void> validate_scalar_query(const TimetableKernel& kernel, const TimetableQueryInput& query) {
  const CallError error = CallError::generic(kScalarQueryMessage);
  if (!valid_seed_triples(kernel.stopCount, query)) return error;
  if (!std::isfinite(query.departure) || query.departure < 0) return error;
  if (!std::isfinite(query.horizon) || query.horizon < query.departure) return error;
  return {};
}

double earliest_boarding_departure(const std::vector<std::uint32_t>& stopDepartureOffset,
                                   const std::vector<StopDeparture>& stopDepartures,
                                   const std::vector<std::uint32_t>& originStops,
                                   const std::vector<double>& originWalkSeconds, double departure) {
  double earliest = kInfinity;
  const std::size_t origins = std::min(originStops.size(), originWalkSeconds.size());
  for (std::size_t i = 0; i < origins; ++i) {
    const std::uint32_t stop = originStops[i];
    const double ready = departure + originWalkSeconds[i];
    const StopDeparture* first = stopDepartures.data() + stopDepartureOffset[stop];
    const StopDeparture* last = stopDepartures.data() + stopDepartureOffset[stop + 1];
    const StopDeparture* found = std::partition_point(
        first, last, [ready](const StopDeparture& entry) { return double(entry.departure) < ready; });
    if (found != last && double(found->departure) < earliest) earliest = double(found->departure);
  }
  return earliest;
}

Result<TimetableQueryResult> route_scalar_csa(TimetableKernel& kernel, const TimetableQueryInput& query) {
  return run_scalar_query(kernel, query, true, true);
}

Result<TimetableQueryResult> route_scalar_csa_owned(TimetableKernel& kernel, TimetableQueryInput query) {
  return route_scalar_csa(kernel, query);
}

Result<TimetableQueryResult> route_scalar_csa_nested(TimetableKernel& kernel, const TimetableQueryInput& query) {
  return run_scalar_query(kernel, query, false, false);
}

}  // namespace kesu::timetable
