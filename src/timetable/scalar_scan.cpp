// The earliest-arrival connection scan. Every stop has four label slots (origin walk,
// pre-ride transfer, post-ride transfer, alighted); each slot keeps one label ordered by
// (arrival, boardings, walking seconds). Runs are boarded once from the best feasible slot;
// inside departure groups whose connections can feed one another in the same second, a
// small bag keeps the alternative boardings a later pass may still need. The labels live in
// the kernel's ScalarScanState, one cache line per stop; only the predecessors, destination
// marks and activated runs go to the shared ScanWorkspace.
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

struct RunHash {
  std::size_t operator()(std::uint32_t run) const { return std::size_t(std::uint64_t(run) * 0x9E3779B97F4A7C15ull); }
};

// Alternative boardings of runs inside one departure group. A bit per run (kept in the
// kernel) tells whether the run has a list at all, so that riding a run costs a hash lookup
// only when it has one.
class RunBoardingBag {
 public:
  explicit RunBoardingBag(std::vector<std::uint64_t>& present) : present_(present) {}
  // The bits live in the kernel: leave none set, whichever way the query ends.
  ~RunBoardingBag() { clear(); }
  RunBoardingBag(const RunBoardingBag&) = delete;
  RunBoardingBag& operator=(const RunBoardingBag&) = delete;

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
  std::vector<std::uint64_t>& present_;
};

// Whole seconds from which a label ready at `ready` can board (departures are whole seconds).
std::uint32_t ready_second(double ready) {
  if (!(ready < 4294967295.0)) return 0xFFFFFFFFu;
  const auto second = std::uint32_t(ready);
  return second + std::uint32_t(double(second) < ready);
}

class ScalarScan {
 public:
  ScalarScan(TimetableKernel& kernel, const TimetableQueryInput& query, QueryClock::time_point start)
      : kernel_(kernel),
        ws_(kernel.scan),
        state_(kernel.scalar),
        query_(query),
        start_(start),
        horizon_(query.horizon),
        buffer_(double(kernel.minimumTransferBufferSeconds)),
        stops_(kernel.scalar.stops.data()),
        readySecond_(kernel.scalar.readySecond.data()),
        alighted_(kernel.scalar.alighted.data()),
        runs_(kernel.scalar.runs.data()),
        runTags_(kernel.scalar.runTags.data()),
        predecessors_(kernel.scalar.predecessors.data()),
        bufferSeconds_(kernel.minimumTransferBufferSeconds),
        bag_(kernel.scalar.baggedRuns) {}

  TimetableQueryResult run(bool rebuildChain);

 private:
  void reset_previous_query();
  void seed_destinations();
  void seed_origins();
  void scan_groups(std::size_t firstGroup);
  [[gnu::noinline]] void scan_plain_group(std::uint32_t begin, std::uint32_t end, std::uint32_t second);
  void scan_connection(std::uint32_t position, double departure, bool flagged, bool canBoardHere);
  std::int32_t choose_boarding_slot(std::uint32_t stop, double departure) const;
  void activate_run(std::uint32_t run, std::uint32_t position, std::int32_t slot);
  void board_plain(std::uint32_t position, std::uint64_t bits, std::uint32_t run, double departure);
  void ride_plain(std::uint32_t position, std::uint32_t run, ConnectionArrival arrival);
  RunBoarding boarding_in_hand(std::uint32_t run, std::int64_t limit) const;
  unsigned boardable_labels(const ScalarStopLabels& stop) const {
    return stop.closed ? stop.live & ~(1u << label_index(kPhaseAlighted)) : stop.live;
  }
  double ready_time(unsigned phase, double arrival, double sameStop) const {
    // After a ride every boarding pays the buffer; straight after alighting also the stop's minimum.
    return (phase >= 4 ? buffer_ : 0.0) + (arrival + (phase >= 4 && (phase & 1) ? sameStop : 0.0));
  }
  bool can_board_at(std::uint32_t stop, double departure) const;
  bool active(std::uint32_t run) const { return !(runTags_[run] & kClosedRun); }
  std::uint32_t slot_rank(std::int32_t slot) const { return stops_[slot >> 3].rank[label_index(slot & 7)]; }
  double slot_arrival(std::int64_t slot) const { return stops_[slot >> 3].arrival[label_index(slot & 7)]; }
  void ride_to(const RunBoarding& boarding, std::uint32_t alighting, std::uint32_t stop, std::uint32_t arrival);
  // Whether a label of these values would be written over label `index` of `stop`.
  static bool improves(const ScalarStopLabels& stop, unsigned index, double arrival, std::uint32_t rank) {
    return arrival < stop.arrival[index] || (arrival == stop.arrival[index] && rank < stop.rank[index]);
  }
  bool offer_before_ride(std::uint32_t stop, unsigned phase, double arrival, std::uint32_t rank,
                         ScalarPredecessor predecessor);
  template <unsigned kPhase>
  void write_after_ride(std::uint32_t stop, ScalarStopLabels& labels, std::uint64_t arrival, std::uint32_t rank,
                        ScalarPredecessor predecessor);
  void note_write(std::uint32_t stop, ScalarStopLabels& labels, unsigned index, double arrival, std::uint32_t rank,
                  ScalarPredecessor predecessor);
  void alight(std::uint32_t stop, std::uint32_t arrival, std::uint32_t rank, ScalarPredecessor predecessor);
  void relax_before_ride(std::uint32_t stop, std::uint32_t sourceSlot, double sourceArrival);
  void relax_after_ride(std::uint32_t stop, std::uint32_t sourceSlot, std::uint32_t sourceArrival,
                        std::uint32_t sourceRank);
  void check_destination(const ScalarStopLabels& labels, std::uint32_t stop, std::uint32_t slot, double arrival,
                         std::uint32_t rank);
  std::vector<ChainStep> rebuild_chain() const;
  TimetableQueryResult finish(std::string status);

  TimetableKernel& kernel_;
  ScanWorkspace& ws_;
  ScalarScanState& state_;
  const TimetableQueryInput& query_;
  QueryClock::time_point start_;
  double horizon_;
  double buffer_;
  ScalarStopLabels* stops_;
  std::uint32_t* readySecond_;
  std::uint32_t* alighted_;
  ScalarRunBoarding* runs_;
  std::uint8_t* runTags_;
  ScalarPredecessor* predecessors_;
  std::uint64_t bufferSeconds_;
  std::uint32_t generation_ = 0;
  ScalarBest best_;
  // The last arrival second an alighting may have: min(horizon, best arrival), floored.
  std::uint32_t alightLimit_ = 0;
  ScanCounters counters_;
  bool changed_ = false;  // a label or a run boarding changed during the current pass
  RunBoardingBag bag_;
  // Only a label arrived by the current second can be a boarding label; once such a label is
  // written over, the ranks kept with the runs may be stale and the labels are read again.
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

void ScalarScan::reset_previous_query() {
  // A scan lowers the entry of a run only when it boards the run or already has it active,
  // so every entry set since the last reset belongs to a run the last scalar scan opened.
  for (std::uint32_t run : state_.openedRuns) {
    kernel_.envelope.minBoardSequence[run] = kNone;
    runTags_[run] = kClosedRun;
  }
  state_.openedRuns.clear();
  for (std::uint32_t i = 0; i < state_.writtenCount; ++i) {
    const std::uint32_t stop = state_.writtenStops[i];
    ScalarStopLabels& labels = stops_[stop];
    for (double& arrival : labels.arrival) arrival = kInfinity;
    labels.live = 0;
    readySecond_[stop] = 0xFFFFFFFFu;
    alighted_[stop] = 0xFFFFFFFFu;
    state_.stopBoardings[stop] = 0xFFFF;
  }
  state_.writtenCount = 0;
  for (std::uint32_t stop : state_.destinationStops) stops_[stop].destinationWalk = kInfinity;
  state_.destinationStops.clear();
}

TimetableQueryResult ScalarScan::run(bool rebuildChain) {
  drop_scalar_envelope_key(kernel_.envelope);
  reset_previous_query();
  generation_ = next_scan_generation(ws_);
  ws_.allowPostRideTransfers = query_.allowPostRideTransfers.value_or(true) ? 1 : 0;
  alightLimit_ = ready_second(std::floor(horizon_));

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
  // Beside the labels, the walk of every destination that can answer (a negative candidate
  // never does); the next query resets the stops listed.
  for (std::uint32_t stop : query_.destinationStops) {
    state_.destinationStops.push_back(stop);
    stops_[stop].destinationWalk =
        ws_.destinationCandidate[stop] >= 0 ? ws_.destinationWalkSeconds[stop] : kInfinity;
  }
}

void ScalarScan::seed_origins() {
  for (std::size_t i = 0; i < query_.originStops.size(); ++i) {
    const std::uint32_t stop = query_.originStops[i];
    const double arrival = query_.departure + query_.originWalkSeconds[i];
    const std::uint32_t rounded = rounded_walk_seconds(query_.originWalkSeconds[i]);
    const ScalarPredecessor predecessor{-1, query_.originCandidateIndices[i], rounded};
    if (!offer_before_ride(stop, kPhaseOrigin, arrival, label_rank(0, saturate16(rounded)), predecessor)) continue;
    ++originsWritten_;
    if (query_.allowPreRideTransfers) relax_before_ride(stop, stop * 8 + kPhaseOrigin, arrival);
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
      scan_plain_group(begin, end, kernel_.departureGroupSeconds[group]);
      continue;
    }
    // Connections of one second may feed one another in any order: repeat the pass
    // until it changes nothing.
    const auto second = kernel_.departureGroupSeconds[group];
    for (;;) {
      changed_ = false;
      for (std::uint32_t position = begin; position < end; ++position) {
        const ConnectionWord word = kernel_.connectionWords[position];
        scan_connection(position, departure, true, word.can_board() && readySecond_[word.from_stop()] <= second);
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
void ScalarScan::scan_plain_group(std::uint32_t begin, std::uint32_t end, std::uint32_t second) {
  if (state_.live.size() < end - begin) state_.live.resize(end - begin);
  std::uint32_t* const live = state_.live.data();
  // Locals, so that the compiler keeps them in registers; the few that the work below can
  // change are read again after it.
  const std::uint8_t* const runTags = runTags_;
  const ConnectionFilter* const filters = kernel_.connectionFilters.data();
  const std::uint32_t* const readySecond = readySecond_;
  const std::uint32_t count = collect_ready_connections(filters, readySecond, runTags, begin, end, second, live);
  const ConnectionWord* const words = kernel_.connectionWords.data();
  const ConnectionArrival* const arrivals = kernel_.connectionArrivals.data();
  const std::uint32_t* const alighted = alighted_;
  const std::uint16_t* const stopBoardings = state_.stopBoardings.data();
  const double departure = double(second);
  std::uint32_t limit = alightLimit_;
  // Runs whose tags are at least this are read from the boarding label instead.
  std::uint8_t exactFrom = boardLabelsRewritten_ ? 0 : kTagUnknown;
  const auto refresh = [&] {
    limit = alightLimit_;
    exactFrom = boardLabelsRewritten_ ? 0 : kTagUnknown;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    // The first pass just read the filter, so it is at hand; the connection word is read
    // only where its other bits matter.
    const std::uint32_t position = live[i];
    const ConnectionFilter filter = filters[position];
    const std::uint32_t run = filter.run;
    if (readySecond[filter.boardStop] <= second) {
      // Boardable here. An active run was boarded in an earlier group, so its boarding
      // stands unless the stop holds a label with fewer boardings; the general path decides
      // that. Every sequence the run was boarded or passed a boarding at belongs to a
      // connection of an earlier second, and along a run departures never fall while
      // sequences rise, so this connection never comes before the earliest of them.
      const std::uint8_t tag = runTags[run];
      if (tag & kClosedRun) {
        board_plain(position, words[position].bits, run, departure);
        refresh();
        continue;
      }
      const std::uint16_t boarded =
          tag >= exactFrom ? rank_boardings(slot_rank(runs_[run].slot)) : std::uint16_t(tag);
      if (boarded > stopBoardings[filter.boardStop]) {
        scan_connection(position, departure, false, true);
        refresh();
        continue;
      }
    }
    // Ride the run's one boarding (the bag is empty outside flagged groups) to the arrival
    // stop; most rides reach a stop that already holds an earlier alighting.
    const ConnectionArrival arrival = arrivals[position];
    if (arrival.arrival > std::min(limit, alighted[arrival.toStop]) || !words[position].can_alight()) continue;
    ride_plain(position, run, arrival);
    refresh();
  }
}

// A ride of an active run in a plain group that may improve the alighted label at the
// arrival stop.
void ScalarScan::ride_plain(std::uint32_t position, std::uint32_t run, ConnectionArrival arrival) {
  const ScalarRunBoarding& boarding = runs_[run];
  const std::uint32_t rank = ride_rank(boardLabelsRewritten_ ? slot_rank(boarding.slot) : boarding.rank);
  if (!improves(stops_[arrival.toStop], label_index(kPhaseAlighted), double(arrival.arrival), rank)) return;
  alight(arrival.toStop, arrival.arrival, rank, {boarding.slot, position, boarding.sequence});
}

// The boarding label at `stop`: fewest boardings, then earliest arrival, then least walking,
// then the lowest slot among the feasible live slots; -1 when none is feasible.
std::int32_t ScalarScan::choose_boarding_slot(std::uint32_t stop, double departure) const {
  const ScalarStopLabels& labels = stops_[stop];
  const double sameStop = double(labels.sameStopMinimum);
  int held = -1;
  for (unsigned live = boardable_labels(labels); live != 0; live &= live - 1) {
    const auto index = unsigned(std::countr_zero(live));
    const double arrival = labels.arrival[index];
    if (ready_time(label_phase(index), arrival, sameStop) > departure) continue;
    if (held >= 0) {
      const std::uint32_t rank = labels.rank[index];
      const std::uint32_t heldRank = labels.rank[held];
      const bool better = rank_boardings(rank) < rank_boardings(heldRank) ||
                          (rank_boardings(rank) == rank_boardings(heldRank) &&
                           (arrival < labels.arrival[held] ||
                            (arrival == labels.arrival[held] && rank_walking(rank) < rank_walking(heldRank))));
      if (!better) continue;
    }
    held = int(index);
  }
  return held >= 0 ? std::int32_t(stop * 8 + label_phase(unsigned(held))) : -1;
}

void ScalarScan::activate_run(std::uint32_t run, std::uint32_t position, std::int32_t slot) {
  state_.openedRuns.push_back(run);
  set_bit(ws_.touchedRunBits, run);
  ws_.touchedRuns.push_back(run);
  ScalarRunBoarding& boarding = runs_[run];
  boarding.position = std::int32_t(position);
  boarding.slot = slot;
  boarding.rank = slot_rank(slot);
  runTags_[run] = run_tag(boarding.rank);
  ++counters_.expandedTripRuns;
  changed_ = true;
}

// A run not yet active boards at a ready stop of a plain group and rides to the arrival stop.
void ScalarScan::board_plain(std::uint32_t position, std::uint64_t bits, std::uint32_t run, double departure) {
  // Read before the label search, which it does not depend on: the trip column is seldom in
  // cache.
  const std::uint32_t sequence = kernel_.connectionTrips[position].sequence;
  const std::int32_t chosen = choose_boarding_slot(std::uint32_t(bits), departure);
  if (chosen < 0) return;  // not reached: the stop is ready, so some slot is feasible
  // The run's entry was reset when this query started and only active runs lower it.
  kernel_.envelope.minBoardSequence[run] = sequence;
  activate_run(run, position, chosen);
  runs_[run].sequence = sequence;
  if (!((bits >> 62) & 1)) return;
  const ConnectionArrival arrival = kernel_.connectionArrivals[position];
  if (arrival.arrival <= alightLimit_) {
    ride_to({std::int32_t(position), chosen, sequence, 0}, position, arrival.toStop, arrival.arrival);
  }
}

void ScalarScan::scan_connection(std::uint32_t position, double departure, bool flagged, bool canBoardHere) {
  const ConnectionWord word = kernel_.connectionWords[position];
  const std::uint32_t stop = word.from_stop();
  const std::uint32_t run = word.run();
  bool runActive = active(run);
  // A stop that some label could board from at this second (a connection that is boardable
  // by the stop's earliest arrival alone but by none of its labels changes nothing).
  const bool boardCandidate = canBoardHere;
  if (!(runActive | boardCandidate)) return;

  const ConnectionTrip& trip = kernel_.connectionTrips[position];
  const std::uint32_t sequence = trip.sequence;
  std::uint32_t* minBoardSequence = kernel_.envelope.minBoardSequence.data();
  ScalarRunBoarding& boarding = runs_[run];
  const std::uint16_t stopBoardings = state_.stopBoardings[stop];
  const auto here = std::int64_t(position);

  bool look = boardCandidate;
  if (runActive && !flagged && boardCandidate) {
    // The current boarding can not be beaten at this stop.
    if (boarding.position >= 0 && here >= boarding.position && sequence >= minBoardSequence[run] &&
        rank_boardings(slot_rank(boarding.slot)) <= stopBoardings) {
      look = false;
    }
  }

  if (look && runActive) {
    // No label at this stop can give the run fewer boardings than it has, and it was boarded
    // no later: whichever label would be chosen, the boarding is dominated, so only whether
    // some label can board matters.
    const std::uint16_t currentBoardings = rank_boardings(ride_rank(slot_rank(boarding.slot)));
    if (here >= boarding.position && saturate16(std::uint64_t(stopBoardings) + 1) >= currentBoardings) {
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
    const std::uint16_t newBoardings = rank_boardings(ride_rank(slot_rank(chosen)));
    if (!runActive) {
      activate_run(run, position, chosen);
      boardedHere = true;
      runActive = true;
    } else {
      const std::int32_t currentSlot = boarding.slot;
      const std::int32_t currentPosition = boarding.position;
      const std::uint16_t currentBoardings = rank_boardings(ride_rank(slot_rank(currentSlot)));
      if (newBoardings < currentBoardings || (newBoardings == currentBoardings && here < currentPosition)) {
        if (flagged && currentPosition < here) {
          bag_.insert(run, {currentPosition, currentSlot, boarding.sequence, currentBoardings});
        }
        boarding.position = std::int32_t(position);
        boarding.slot = chosen;
        boarding.rank = slot_rank(chosen);
        runTags_[run] = run_tag(boarding.rank);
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

  if (!runActive || boarding.position < 0) return;
  if (boardedHere) boarding.sequence = sequence;

  const RunBoarding ride = boarding_in_hand(run, here);
  if (ride.position > here) return;

  if (word.stop_change() && departure <= horizon_ && departure <= best_.arrival) {
    // Leaving at a stop change needs a boarding at an earlier connection of the run. When
    // the best boarding in hand is this very connection (it just replaced an earlier one
    // with fewer boardings), the earlier boarding still carries the rider off here.
    const RunBoarding earlier = ride.position < here ? ride : boarding_in_hand(run, here - 1);
    if (earlier.position < here) ride_to(earlier, position | kStopChangeAlighting, stop, std::uint32_t(departure));
  }
  if (word.can_alight()) {
    const ConnectionArrival arrival = kernel_.connectionArrivals[position];
    if (arrival.arrival <= alightLimit_) ride_to(ride, position, arrival.toStop, arrival.arrival);
  }
}

bool ScalarScan::can_board_at(std::uint32_t stop, double departure) const {
  const ScalarStopLabels& labels = stops_[stop];
  const double sameStop = double(labels.sameStopMinimum);
  for (unsigned live = boardable_labels(labels); live != 0; live &= live - 1) {
    const auto index = unsigned(std::countr_zero(live));
    if (ready_time(label_phase(index), labels.arrival[index], sameStop) <= departure) return true;
  }
  return false;
}

RunBoarding ScalarScan::boarding_in_hand(std::uint32_t run, std::int64_t limit) const {
  // The run's current boarding, or an alternative from the bag: fewest boardings, then the
  // earliest position, among those at or before `limit`.
  const ScalarRunBoarding& boarding = runs_[run];
  RunBoarding hand{boarding.position, boarding.slot, boarding.sequence,
                   rank_boardings(ride_rank(slot_rank(boarding.slot)))};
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

void ScalarScan::ride_to(const RunBoarding& boarding, std::uint32_t alighting, std::uint32_t stop,
                         std::uint32_t arrival) {
  const std::uint32_t rank = ride_rank(slot_rank(boarding.slot));
  if (!improves(stops_[stop], label_index(kPhaseAlighted), double(arrival), rank)) return;
  alight(stop, arrival, rank, {boarding.slot, alighting, boarding.sequence});
}

// What every label write does besides the label itself.
void ScalarScan::note_write(std::uint32_t stop, ScalarStopLabels& labels, unsigned index, double arrival,
                            std::uint32_t rank, ScalarPredecessor predecessor) {
  if (labels.arrival[index] <= departure_) boardLabelsRewritten_ = true;
  state_.writtenStops[state_.writtenCount] = stop;
  state_.writtenCount += labels.live == 0;
  labels.arrival[index] = arrival;
  labels.rank[index] = rank;
  labels.live |= std::uint8_t(1u << index);
  std::uint16_t& boardings = state_.stopBoardings[stop];
  boardings = std::min(boardings, rank_boardings(rank));
  predecessors_[std::size_t(stop) * 4 + index] = predecessor;
  ++counters_.relaxedStops;
  changed_ = true;
}

// Origin walks and the transfers after them: arrivals carry the walks' fractions.
bool ScalarScan::offer_before_ride(std::uint32_t stop, unsigned phase, double arrival, std::uint32_t rank,
                                   ScalarPredecessor predecessor) {
  ScalarStopLabels& labels = stops_[stop];
  if (!improves(labels, label_index(phase), arrival, rank)) return false;
  note_write(stop, labels, label_index(phase), arrival, rank, predecessor);
  const double ready = ready_time(phase, arrival, double(labels.sameStopMinimum));
  readySecond_[stop] = std::min(readySecond_[stop], ready_second(ready));
  return true;
}

// Alighted labels and the transfers after them: arrivals are whole seconds, so the second
// from which they can board is a sum of whole seconds.
template <unsigned kPhase>
void ScalarScan::write_after_ride(std::uint32_t stop, ScalarStopLabels& labels, std::uint64_t arrival,
                                  std::uint32_t rank, ScalarPredecessor predecessor) {
  note_write(stop, labels, label_index(kPhase), double(arrival), rank, predecessor);
  if (kPhase == kPhaseAlighted) {
    alighted_[stop] = std::uint32_t(arrival);
    if (labels.closed) return;
  }
  const std::uint64_t ready = arrival + bufferSeconds_ + (kPhase == kPhaseAlighted ? labels.sameStopMinimum : 0);
  readySecond_[stop] = std::min(readySecond_[stop], ready < 0xFFFFFFFFu ? std::uint32_t(ready) : 0xFFFFFFFFu);
}

void ScalarScan::alight(std::uint32_t stop, std::uint32_t arrival, std::uint32_t rank, ScalarPredecessor predecessor) {
  ScalarStopLabels& labels = stops_[stop];
  write_after_ride<kPhaseAlighted>(stop, labels, arrival, rank, predecessor);
  const std::uint32_t slot = stop * 8 + kPhaseAlighted;
  check_destination(labels, stop, slot, double(arrival), rank);
  relax_after_ride(stop, slot, arrival, rank);
}

void ScalarScan::relax_before_ride(std::uint32_t stop, std::uint32_t sourceSlot, double sourceArrival) {
  const std::uint32_t begin = kernel_.transferOffset[stop];
  const std::uint32_t end = kernel_.transferOffset[stop + 1];
  counters_.explicitTransferChecks += end - begin;
  const std::uint32_t source = slot_rank(std::int32_t(sourceSlot));
  for (std::uint32_t j = begin; j < end; ++j) {
    const TransferWord transfer = kernel_.transfers[j];
    const double arrival = sourceArrival + double(transfer.seconds());
    if (arrival > best_.arrival) continue;
    const std::uint16_t walking = saturate16(std::uint64_t(rank_walking(source)) + transfer.seconds());
    offer_before_ride(transfer.other(), kPhasePreRideTransfer, arrival, label_rank(rank_boardings(source), walking),
                      {std::int32_t(sourceSlot), transfer.seconds(), 0});
  }
}

void ScalarScan::relax_after_ride(std::uint32_t stop, std::uint32_t sourceSlot, std::uint32_t sourceArrival,
                                  std::uint32_t sourceRank) {
  const std::uint32_t begin = kernel_.transferOffset[stop];
  const std::uint32_t end = kernel_.transferOffset[stop + 1];
  counters_.explicitTransferChecks += end - begin;
  const bool toDestinations = ws_.allowPostRideTransfers;
  const TransferWord* transfers = kernel_.transfers.data();
  // Ask for every target's labels at once rather than one miss after the other.
  for (std::uint32_t j = begin; j < end; ++j) __builtin_prefetch(&stops_[transfers[j].other()]);
  for (std::uint32_t j = begin; j < end; ++j) {
    const TransferWord transfer = transfers[j];
    const std::uint64_t arrival = std::uint64_t(sourceArrival) + transfer.seconds();
    if (double(arrival) > best_.arrival) continue;
    const std::uint16_t walking = saturate16(std::uint64_t(rank_walking(sourceRank)) + transfer.seconds());
    const std::uint32_t rank = label_rank(rank_boardings(sourceRank), walking);
    const std::uint32_t target = transfer.other();
    ScalarStopLabels& labels = stops_[target];
    if (!improves(labels, label_index(kPhasePostRideTransfer), double(arrival), rank)) continue;
    write_after_ride<kPhasePostRideTransfer>(target, labels, arrival, rank,
                                             {std::int32_t(sourceSlot), transfer.seconds(), 0});
    if (toDestinations) check_destination(labels, target, target * 8 + kPhasePostRideTransfer, double(arrival), rank);
  }
}

void ScalarScan::check_destination(const ScalarStopLabels& labels, std::uint32_t stop, std::uint32_t slot,
                                   double arrival, std::uint32_t rank) {
  const double destinationWalk = labels.destinationWalk;
  if (destinationWalk == kInfinity) return;
  const std::uint16_t boardings = rank_boardings(rank);
  const double total = arrival + destinationWalk;
  const double totalWalk = destinationWalk + double(rank_walking(rank));
  const bool better = total < best_.arrival ||
                      (total == best_.arrival && (boardings < best_.boardings ||
                                                  (boardings == best_.boardings && totalWalk < best_.walkingSeconds)));
  if (!better) return;
  best_ = {total, totalWalk, std::int32_t(slot), std::uint32_t(ws_.destinationCandidate[stop]), boardings};
  alightLimit_ = std::min(alightLimit_, ready_second(std::floor(total)));
}

std::vector<ChainStep> ScalarScan::rebuild_chain() const {
  std::vector<ChainStep> steps;
  // Every predecessor edge leads to a label that is no worse, so the walk ends at an
  // origin; the bound only guards against a cycle that saturated counters could allow.
  std::size_t remaining = ws_.labels.size();
  std::int64_t slot = best_.slot;
  while (slot >= 0 && remaining-- > 0) {
    const unsigned phase = unsigned(slot & 7);
    const ScalarPredecessor& predecessor = predecessors_[std::size_t(slot >> 3) * 4 + label_index(phase)];
    ChainStep step;
    step.toStop = std::uint32_t(slot / 8);
    step.arrival = slot_arrival(slot);
    if (phase == kPhaseOrigin) {
      step.kind = kStepOrigin;
      step.fromStop = kNone;
      step.tripOrCandidate = predecessor.reference;
      step.duration = predecessor.detail;
      steps.push_back(step);
      break;
    }
    step.fromStop = predecessor.previousSlot < 0 ? kNone : std::uint32_t(predecessor.previousSlot / 8);
    if (phase == kPhaseAlighted) {
      const ConnectionTrip& trip = kernel_.connectionTrips[predecessor.reference & ~kStopChangeAlighting];
      const bool stopChange = predecessor.reference & kStopChangeAlighting;
      step.kind = kStepRide;
      step.tripOrCandidate = trip.trip;
      step.boardSequence = double(predecessor.detail);
      step.alightSequence = stopChange ? double(trip.previousSequence) + 0.5 : double(trip.sequence);
    } else {
      step.kind = kStepTransfer;
      step.tripOrCandidate = kNone;
      step.duration = predecessor.reference;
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
