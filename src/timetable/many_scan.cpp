// The one-to-many connection scan. Labels live in layers (one per boarding count when the
// query is capped, a single layer otherwise); each state has eight phase slots holding one
// arrival each, and a run state remembers only its earliest boarding, which is all an
// earliest-arrival answer needs. With a single destination an egress table (destination
// walks, plus one transfer into the destination) bounds the scan.
#include "timetable/many_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "timetable/live_connections.h"
#include "timetable/many_label.h"
#include "timetable/scalar_scan.h"

namespace kesu::timetable {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The offsets hold one more entry than there are destination groups. For example, {0, 2, 5} gives
// 2 groups, and an empty list gives 0.
std::size_t destination_count(const TimetableManyQueryInput& query) {
  return query.destinationOffsets.empty() ? 0 : query.destinationOffsets.size() - 1;
}

Result<void> validate_many_query(const TimetableKernel& kernel, const TimetableManyQueryInput& query) {
  const std::size_t destinations = destination_count(query);
  // The flag count is checked before any other rule, so a mismatch reports its own message even
  // when the offsets are also malformed.
  if (query.allowPostRideTransfers && query.allowPostRideTransfers->size() != destinations) {
    return CallError::generic(kTerminalFlagsMessage);
  }
  const CallError error = CallError::generic(kManyQueryMessage);
  const auto& offsets = query.destinationOffsets;
  if (query.originStops.size() != query.originWalkSeconds.size()) return error;
  // Requiring at least two offsets guarantees that front() and back() below exist and that there
  // is at least one destination.
  if (offsets.size() < 2) return error;
  if (query.destinationStops.size() != query.destinationWalkSeconds.size()) return error;
  if (offsets.front() != 0) return error;
  if (offsets.back() != query.destinationStops.size()) return error;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return error;
  }
  if (!valid_seeds(kernel.stopCount, query.originStops, query.originWalkSeconds) ||
      !valid_seeds(kernel.stopCount, query.destinationStops, query.destinationWalkSeconds)) {
    return error;
  }
  // The bound on trip ids is the length of the exclusion stamp array, because run() indexes that
  // array with each excluded trip.
  const std::size_t trips = kernel.many.tripExclusionStamp.size();
  for (std::uint32_t trip : query.excludedTrips) {
    if (trip >= trips) return error;
  }
  // The departure must be finite, non-negative and no later than the horizon; an infinite horizon
  // is rejected as well.
  if (!std::isfinite(query.departure) || !std::isfinite(query.horizon) || query.departure > query.horizon ||
      query.departure < 0) {
    return error;
  }
  return {};
}

// One object answers one query. It keeps references into the kernel's workspaces and to the query,
// so both must outlive it. result() moves the arrivals out, so run() is called only once.
class ManyScan {
 public:
  ManyScan(TimetableKernel& kernel, const TimetableManyQueryInput& query, std::uint32_t cap,
           QueryClock::time_point start)
      : kernel_(kernel),
        ws_(kernel.many),
        query_(query),
        start_(start),
        cap_(cap),
        firstRideLayer_(cap > 0 ? 1 : 0),
        stops_(kernel.stopCount),
        runs_(kernel.runCount),
        horizon_(query.horizon),
        buffer_(double(kernel.minimumTransferBufferSeconds)),
        destinations_(destination_count(query)),
        live_(kernel.manyReadiness.live) {}

  TimetableManyQueryResult run();

 private:
  void build_egress();
  // The walk to the single destination from a stop stamped in this query's egress generation, or
  // infinity, which leaves bound_ unchanged.
  double egress(std::uint32_t stop) const {
    return hasEgress_ && kernel_.scan.destinationStamp[stop] == egressGeneration_
               ? kernel_.scan.destinationWalkSeconds[stop]
               : kInfinity;
  }
  bool update(std::size_t state, std::uint32_t phase, double arrival, bool unbounded);
  void relax_transfers(std::size_t state, double time, bool postRide);
  void scan_connection(std::uint32_t position, double departure);
  void scan_plain_group(std::uint32_t begin, std::uint32_t end, double departure);
  void note_readiness(std::size_t stop, std::uint32_t phase, double arrival);
  void board(std::size_t runState, std::uint32_t position);
  // Called once, at the end of the query: hands the best arrivals over.
  TimetableManyQueryResult result(std::string status);

  TimetableKernel& kernel_;
  ManyScanWorkspace& ws_;
  const TimetableManyQueryInput& query_;
  QueryClock::time_point start_;
  std::uint32_t cap_;
  std::uint32_t firstRideLayer_;
  std::size_t stops_;
  std::size_t runs_;
  double horizon_;
  double buffer_;
  std::size_t destinations_;
  // Slots, states and runs count as written only when their stamp equals this generation, so the
  // arrays need no clearing between queries.
  std::uint32_t generation_ = 0;
  bool hasEgress_ = false;
  std::uint32_t egressGeneration_ = 0;
  // The shortest final walk to the single destination; together with bound_ it ends the group loop
  // early.
  double minWalk_ = kInfinity;
  double bound_ = kInfinity;  // best arrival found at the single destination
  bool changed_ = false;
  ScanCounters counters_;
  std::uint32_t excludedDepartures_ = 0;
  std::vector<double> bestArrivals_;
  // Uncapped queries without excluded trips keep a per-stop boarding-ready second, so that
  // plain groups are scanned by collecting the connections that need work first.
  bool trackReadiness_ = false;
  std::vector<std::uint32_t>& live_;
};

TimetableManyQueryResult ManyScan::run() {
  // With cap 2 there are layers 0, 1 and 2, so the workspace needs stops times 3 states and runs
  // times 3 run states.
  const std::size_t layers = std::size_t(cap_) + 1;
  resize_many_workspace(ws_, stops_ * layers, runs_ * layers);
  bestArrivals_.assign(destinations_, kInfinity);
  // The egress table is built only for a single destination. With several destinations bound_
  // stays infinite and the early break below never fires.
  if (destinations_ == 1) build_egress();

  generation_ = next_many_generation(ws_);
  reset_boarding_readiness(kernel_.manyReadiness);
  // The readiness table models only the single layer, and the plain-group path does not test
  // exclusions, so both conditions are required.
  trackReadiness_ = cap_ == 0 && query_.excludedTrips.empty();
  for (std::uint32_t trip : query_.excludedTrips) ws_.tripExclusionStamp[trip] = generation_;

  std::size_t seeds = 0;
  for (std::size_t i = 0; i < query_.originStops.size(); ++i) {
    const double arrival = query_.departure + query_.originWalkSeconds[i];
    const std::size_t state = query_.originStops[i];
    // A seed is rejected when it lies past the horizon or is not strictly earlier than an existing
    // origin slot. For example, the same stop given twice with walks 60 and 90 writes once.
    if (!update(state, kPhaseOrigin, arrival, false)) continue;
    ++seeds;
    if (query_.allowPreRideTransfers) relax_transfers(state, arrival, false);
  }
  // When no seed lands within the horizon, the query returns unsupported with its counters and
  // all-infinite arrivals.
  if (seeds == 0) {
    TimetableManyQueryResult unsupported = result(kStatusUnsupported);
    unsupported.supported = false;
    unsupported.reason = kReasonOriginOutside;
    return unsupported;
  }

  // Pre-ride transfers can reach other stops, so the scan starts at the query departure. Otherwise
  // earliest_boarding_departure chooses the starting second from the origin stops' departures and
  // walks.
  const double first =
      query_.allowPreRideTransfers
          ? query_.departure
          : earliest_boarding_departure(kernel_.stopDepartureOffset, kernel_.stopDepartures, query_.originStops,
                                        query_.originWalkSeconds, query_.departure);
  const std::size_t groups = kernel_.group_count();
  const std::uint64_t layersScanned = layers - firstRideLayer_;
  for (std::size_t group = lower_bound_seconds(kernel_.departureGroupSeconds, first); group < groups; ++group) {
    const double departure = double(kernel_.departureGroupSeconds[group]);
    // The loop stops once the best destination arrival beats this group's second plus the shortest
    // final walk. For example, with bound 3600, minWalk 120 and a group at 3500, 3500 + 120 = 3620
    // > 3600, so the loop breaks.
    if (departure > horizon_ || (destinations_ == 1 && bound_ < minWalk_ + departure)) break;
    const std::uint32_t begin = kernel_.departureGroupStart[group];
    const std::uint32_t end = kernel_.departureGroupStart[group + 1];
    const bool flagged = kernel_.departureGroupFlags[group] != 0;
    // A plain group in a readiness-tracking query gets a single filtered pass.
    if (!flagged && trackReadiness_) {
      add_saturating(counters_.scannedDepartures, end - begin);
      scan_plain_group(begin, end, departure);
      continue;
    }
    // A flagged group is rescanned until a pass writes no label and boards no run, because
    // connections of the same second can feed one another. Any other group gets one pass.
    do {
      changed_ = false;
      // Each pass counts every connection once per ride layer.
      add_saturating(counters_.scannedDepartures, std::uint64_t(end - begin) * layersScanned);
      for (std::uint32_t position = begin; position < end; ++position) scan_connection(position, departure);
    } while (flagged && changed_);
  }

  // Only a ride ends a journey: origin and pre-ride slots never count.
  for (std::size_t d = 0; d < destinations_; ++d) {
    // Without a flag array, post-ride transfer slots count for every destination.
    const bool postRide = !query_.allowPostRideTransfers || (*query_.allowPostRideTransfers)[d];
    for (std::uint32_t i = query_.destinationOffsets[d]; i < query_.destinationOffsets[d + 1]; ++i) {
      const double walk = query_.destinationWalkSeconds[i];
      // In a capped query, layer 0 holds no ride, so it is skipped.
      for (std::uint32_t layer = firstRideLayer_; layer <= cap_; ++layer) {
        const std::size_t state = std::size_t(layer) * stops_ + query_.destinationStops[i];
        if (ws_.stateStamp[state] != generation_) continue;
        for (std::uint32_t phase : {kPhasePostRideTransfer, kPhaseAlighted}) {
          if (phase == kPhasePostRideTransfer && !postRide) continue;
          if (!((ws_.stateFlags[state] >> phase) & 1)) continue;
          // For example, an alighted slot of 3600 plus a final walk of 90 gives 3690, which is
          // kept if it is below the destination's current best.
          const double total = ws_.slotArrival[state * 8 + phase] + walk;
          if (total < bestArrivals_[d]) bestArrivals_[d] = total;
        }
      }
    }
  }
  return result(kStatusComplete);
}

TimetableManyQueryResult ManyScan::result(std::string status) {
  TimetableManyQueryResult out;
  out.supported = true;
  out.status = std::move(status);
  out.algorithm = kManyScanAlgorithm;
  // bestArrivals_ is moved out, so this is the last use of the scan's results.
  out.bestArrivals = std::move(bestArrivals_);
  write_scan_counters(out, counters_);
  out.excludedDepartures = excludedDepartures_;
  out.queryNs = elapsed_ns(start_);
  return out;
}

void ManyScan::build_egress() {
  ScanWorkspace& scan = kernel_.scan;
  // A fresh scan-workspace generation stands in for clearing destinationStamp and
  // destinationWalkSeconds before they are reused.
  egressGeneration_ = next_scan_generation(scan);
  hasEgress_ = true;
  const bool postRide = !query_.allowPostRideTransfers || (*query_.allowPostRideTransfers)[0];
  // The first write of this generation replaces any stale value; later writes keep the minimum.
  auto lower = [&](std::uint32_t stop, double walk) {
    if (scan.destinationStamp[stop] != egressGeneration_) {
      scan.destinationStamp[stop] = egressGeneration_;
      scan.destinationWalkSeconds[stop] = walk;
    } else if (walk < scan.destinationWalkSeconds[stop]) {
      scan.destinationWalkSeconds[stop] = walk;
    }
  };
  for (std::uint32_t i = query_.destinationOffsets[0]; i < query_.destinationOffsets[1]; ++i) {
    const std::uint32_t stop = query_.destinationStops[i];
    const double walk = query_.destinationWalkSeconds[i];
    lower(stop, walk);
    minWalk_ = std::min(minWalk_, walk);
    // When the destination forbids post-ride transfers, a transfer into a destination stop cannot
    // end a journey, so only the direct walks are recorded.
    if (!postRide) continue;
    // Each stop with a transfer into a destination stop gets the walk plus the transfer time. For
    // example, walk 90 and transfer 120 give 210 at the other stop.
    for (std::uint32_t j = kernel_.reverseTransferOffsets[stop]; j < kernel_.reverseTransferOffsets[stop + 1]; ++j) {
      const TransferWord transfer = kernel_.reverseTransfers[j];
      lower(transfer.other(), walk + double(transfer.seconds()));
    }
  }
}

bool ManyScan::update(std::size_t state, std::uint32_t phase, double arrival, bool unbounded) {
  // An unbounded write lets a post-ride transfer land past the horizon.
  if (!unbounded && arrival > horizon_) return false;
  if (!write_many_slot(ws_, generation_, state, phase, arrival)) return false;
  // The readiness table mirrors every accepted write, so the plain-group filter sees the same
  // labels as the slots.
  if (trackReadiness_) note_readiness(state, phase, arrival);
  add_saturating(counters_.relaxedStops, 1);
  changed_ = true;
  return true;
}

void ManyScan::relax_transfers(std::size_t state, double time, bool postRide) {
  // A state number is layer times stops plus stop. Transfers stay in the same layer, because they
  // add no boarding.
  const std::size_t layer = state / stops_;
  const auto stop = std::uint32_t(state % stops_);
  const std::uint32_t begin = kernel_.transferOffset[stop];
  const std::uint32_t end = kernel_.transferOffset[stop + 1];
  add_saturating(counters_.explicitTransferChecks, end - begin);
  const std::uint32_t phase = postRide ? kPhasePostRideTransfer : kPhasePreRideTransfer;
  // A post-ride transfer may end after the horizon: it can board nothing, but it still
  // reaches a destination.
  for (std::uint32_t j = begin; j < end; ++j) {
    const TransferWord transfer = kernel_.transfers[j];
    update(layer * stops_ + transfer.other(), phase, time + double(transfer.seconds()), postRide);
  }
}

void ManyScan::board(std::size_t runState, std::uint32_t position) {
  // Only the earliest boarding of a run matters for arrivals.
  if (ws_.runStamp[runState] == generation_ && ws_.runFirstBoarding[runState] <= position) {
    add_saturating(counters_.dominatedTripBoardings, 1);
  } else {
    ws_.runStamp[runState] = generation_;
    ws_.runFirstBoarding[runState] = position;
    add_saturating(counters_.expandedTripRuns, 1);
    changed_ = true;
  }
}

// Keeps the per-stop boarding-ready second and alighted arrival in step with a label written
// at `stop` (a state of the single layer).
void ManyScan::note_readiness(std::size_t stop, std::uint32_t phase, double arrival) {
  BoardingReadiness& readiness = kernel_.manyReadiness;
  // A stop is listed in setStops only on its first write, while both of its values are still
  // infinite.
  if (readiness.readyAt[stop] == kInfinity && readiness.alightedAt[stop] == kInfinity) {
    readiness.setStops.push_back(std::uint32_t(stop));
  }
  if (phase == kPhaseAlighted) readiness.alightedAt[stop] = arrival;  // only ever lowered
  // Odd phases from 4 up cannot board at a stop with a forbidden same-stop change, matching the
  // cleared bits 5 and 7 in scan_connection.
  if (phase >= 4 && (phase & 1) && kernel_.forbiddenSameStop[stop] == 1) return;
  // The same sum, in the same order, as the boarding test of scan_connection.
  double ready = arrival;
  // For example, a phase 4 arrival of 100 with buffer 60 is ready at 160. In phase 5, with a
  // same-stop minimum of 120, it is ready at 280.
  if (phase >= 4) ready += buffer_;
  if (phase >= 4 && (phase & 1)) ready += double(kernel_.sameStopTransferMinimum[stop]);
  if (ready < readiness.readyAt[stop]) readiness.readyAt[stop] = ready;
}

// A group without zero-duration rides or stop changes, in an uncapped query without excluded
// trips: every ride ends after the group's second, so nothing done here changes which
// connections of the group can board, and each run appears at most once. The same steps as
// scan_connection, for the connections that can board or ride only.
void ManyScan::scan_plain_group(std::uint32_t begin, std::uint32_t end, double departure) {
  // The shared list only ever grows, so it can hold every position of any group scanned so far.
  if (live_.size() < std::size_t(end - begin)) live_.resize(end - begin);
  std::uint32_t* const live = live_.data();
  const ConnectionWord* words = kernel_.connectionWords.data();
  const double* readyAt = kernel_.manyReadiness.readyAt.data();
  const double* alightedAt = kernel_.manyReadiness.alightedAt.data();
  // The returned connections either can board now or belong to a run already boarded in this
  // query.
  const std::uint32_t count = collect_live_connections(kernel_.connectionFilters.data(), readyAt, ws_.runStamp.data(),
                                                       generation_, begin, end, departure, live);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t position = live[i];
    const ConnectionWord word = words[position];
    const std::uint32_t run = word.run();
    // The collector accepts a run boarded earlier as well, so the boarding test is repeated here.
    if (readyAt[kernel_.connectionFilters[position].boardStop] <= departure) board(run, position);
    const ConnectionArrival arrival = kernel_.connectionArrivals[position];
    // Plain groups have no stop changes, so alighting at the arrival stop is the only way a ride
    // ends.
    if (word.can_alight() && double(arrival.arrival) <= horizon_) {
      const double at = double(arrival.arrival);
      // An alighting no earlier than the stop's current one is turned away by update anyway.
      if (at < alightedAt[arrival.toStop] && update(arrival.toStop, kPhaseAlighted, at, false)) {
        relax_transfers(arrival.toStop, at, true);
      }
      // The bound is lowered even when update turns the alighting away.
      bound_ = std::min(bound_, egress(arrival.toStop) + at);
    }
  }
}

void ManyScan::scan_connection(std::uint32_t position, double departure) {
  const ConnectionWord word = kernel_.connectionWords[position];
  const std::uint32_t stop = word.from_stop();
  const std::uint32_t run = word.run();
  const bool excluding = !query_.excludedTrips.empty();
  for (std::uint32_t layer = firstRideLayer_; layer <= cap_; ++layer) {
    // The exclusion is tested inside the layer loop, so one excluded connection adds one to the
    // count for each ride layer.
    if (excluding && ws_.tripExclusionStamp[kernel_.connectionTrips[position].trip] == generation_) {
      add_saturating(excludedDepartures_, 1);
      continue;
    }
    const std::size_t runState = std::size_t(layer) * runs_ + run;
    if (word.can_board()) {
      // A boarding into layer L reads the stop labels of layer L - 1, so the layer counts
      // boardings. For example, with cap 2, a boarding into layer 2 reads layer 1. Without a cap,
      // layer 0 boards from itself.
      const std::size_t boardState = std::size_t(layer == 0 ? 0 : layer - 1) * stops_ + stop;
      // The flags form a bitmask of the phases written in this generation; stale states contribute
      // nothing.
      unsigned live = ws_.stateStamp[boardState] == generation_ ? ws_.stateFlags[boardState] : 0;
      if (live != 0 && kernel_.forbiddenSameStop[stop] == 1) live &= ~((1u << 5) | (1u << 7));
      // Set bits are visited lowest first, and the first one ready by the departure boards, since
      // one boarding of the run suffices.
      for (; live != 0; live &= live - 1) {
        const auto phase = std::uint32_t(std::countr_zero(live));
        double ready = ws_.slotArrival[boardState * 8 + phase];
        if (phase >= 4) ready += buffer_;
        if (phase >= 4 && (phase & 1)) ready += double(kernel_.sameStopTransferMinimum[stop]);
        if (ready > departure) continue;
        board(runState, position);
        break;
      }
    }
    // Only a run already boarded at this position or earlier can ride this connection.
    if (ws_.runStamp[runState] != generation_ || position < ws_.runFirstBoarding[runState]) continue;

    // On a stop change after the boarding, the rider can get off at the departure stop at the
    // departure second.
    if (word.stop_change() && position > ws_.runFirstBoarding[runState]) {
      bound_ = std::min(bound_, egress(stop) + departure);
      const std::size_t state = std::size_t(layer) * stops_ + stop;
      if (update(state, kPhaseAlighted, departure, false)) relax_transfers(state, departure, true);
    }
    const ConnectionArrival arrival = kernel_.connectionArrivals[position];
    if (word.can_alight() && double(arrival.arrival) <= horizon_) {
      const double at = double(arrival.arrival);
      const std::size_t state = std::size_t(layer) * stops_ + arrival.toStop;
      if (update(state, kPhaseAlighted, at, false)) relax_transfers(state, at, true);
      bound_ = std::min(bound_, egress(arrival.toStop) + at);
    }
  }
}

}  // namespace

// Checks run in this order: columns attached, query validation, then the boarding cap. An absent
// cap becomes 0, which is the uncapped single-layer scan.
Result<TimetableManyQueryResult> route_many_csa(TimetableKernel& kernel, const TimetableManyQueryInput& query) {
  return guard_query_memory([&]() -> Result<TimetableManyQueryResult> {
    const auto start = QueryClock::now();
    if (auto attached = kernel.check_columns_attached(); !attached) return std::move(attached).error();
    if (auto valid = validate_many_query(kernel, query); !valid) return std::move(valid).error();
    auto cap = check_maximum_boardings(query.maximumBoardings);
    if (!cap) return std::move(cap).error();
    return ManyScan(kernel, query, cap->value_or(0), start).run();
  });
}

// The owned record lives in this frame for the whole call, so the reference taken by
// route_many_csa stays valid.
Result<TimetableManyQueryResult> route_many_csa_owned(TimetableKernel& kernel, TimetableManyQueryInput query) {
  return route_many_csa(kernel, query);
}

}  // namespace kesu::timetable
