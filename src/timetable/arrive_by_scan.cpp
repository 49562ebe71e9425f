// The latest-departure connection scan. It runs backwards, from the latest departure group
// that can still reach the destination by the deadline down to the earliest useful one, and
// keeps per stop a reverse label: the latest time a traveller may arrive there (alighting) and
// still make the deadline. A run is marked useful from a scan position on once staying aboard
// leads to a useful alighting, so an earlier connection of the run needs one stamp test.
//
// The arrive-by query runs it on one layer and keeps the best departure as it goes, ending as
// soon as no earlier departure group can beat it. The many-to-one query runs it on boarding
// layers (layer = rides still to come) and records per stop the latest useful boarding, from
// which every origin group's departure is read at the end.
#include "timetable/arrive_by_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "timetable/scalar_scan.h"

namespace kesu::timetable {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Label phases of this scan's slots (see the workspace's slot table).
constexpr std::uint32_t kTransferMark = 0;  // latest time the state's incoming transfers were relaxed for
constexpr std::uint32_t kOriginAccess = 6;  // fewest seconds from the origin point (layer 0)
constexpr std::uint32_t kLatestBoarding = 7;  // latest useful boarding at the state (many-to-one)

void add_counters(ScanCounters& into, const ScanCounters& from) {
  add_saturating(into.scannedDepartures, from.scannedDepartures);
  add_saturating(into.relaxedStops, from.relaxedStops);
  add_saturating(into.expandedTripRuns, from.expandedTripRuns);
  add_saturating(into.dominatedTripBoardings, from.dominatedTripBoardings);
  add_saturating(into.explicitTransferChecks, from.explicitTransferChecks);
}

template <class ResultRecord>
ScanCounters counters_of(const ResultRecord& r) {
  return {r.scannedDepartures, r.relaxedStops, r.expandedTripRuns, r.dominatedTripBoardings,
          r.explicitTransferChecks};
}

struct ScanBounds {
  double earliest;
  double deadline;
  std::uint32_t cap;  // 0: one layer, rides in layer 0
  bool postRideTransfers;
};

// kManyToOne: layers, excluded trips, latest-boarding labels; otherwise the arrive-by query's
// single layer with a running best departure.
template <bool kManyToOne>
class LatestDepartureScan {
 public:
  LatestDepartureScan(TimetableKernel& kernel, const ScanBounds& bounds)
      : kernel_(kernel),
        ws_(kernel.scan),
        stops_(kernel.stopCount),
        runs_(kernel.runCount),
        earliest_(bounds.earliest),
        deadline_(bounds.deadline),
        cap_(bounds.cap),
        firstRideLayer_(bounds.cap > 0 ? 1 : 0),
        postRideTransfers_(bounds.postRideTransfers),
        buffer_(double(kernel.minimumTransferBufferSeconds)) {
    generation_ = next_scan_generation(ws_);
  }

  // Stamps the excluded trips (many-to-one).
  void exclude_trips(const std::vector<std::uint32_t>& trips) {
    tripGeneration_ = next_many_generation(kernel_.many);
    excluding_ = !trips.empty();
    for (std::uint32_t trip : trips) kernel_.many.tripExclusionStamp[trip] = tripGeneration_;
  }

  // Origin access of `stop`: the fewest seconds from the origin point.
  void offer_access(std::uint32_t stop, double seconds) {
    ScanLabel& label = ws_.labels[std::size_t(stop) * 8 + kOriginAccess];
    if (label.stamp != generation_ || seconds < label.arrival) {
      label.stamp = generation_;
      label.arrival = seconds;
    }
    minAccess_ = std::min(minAccess_, seconds);
  }
  double min_access() const { return minAccess_; }
  void use_access_pruning() { pruneByAccess_ = true; }

  // Seeds the destination: arriving at `stop` by deadline - walk reaches it in time.
  void seed_destination(std::uint32_t stop, double walk) {
    const double latest = deadline_ - walk;
    if (latest < earliest_) return;
    maxLatest_ = std::max(maxLatest_, latest);
    write_reverse_label(stop, latest);
    if (postRideTransfers_) relax_reverse_transfers(stop, latest);
  }

  // Scans the departure groups from the latest useful one down to the one at `earliestUseful`.
  void scan(double earliestUseful) {
    const auto& seconds = kernel_.departureGroupSeconds;
    const std::size_t first = lower_bound_seconds(seconds, earliestUseful);
    const std::size_t end = upper_bound_seconds(seconds, maxLatest_);
    const std::uint64_t layersScanned = std::uint64_t(cap_) + 1 - firstRideLayer_;
    for (std::size_t group = end; group-- > first;) {
      const double departure = double(seconds[group]);
      // No earlier group can beat the best departure found.
      if (pruneByAccess_ && (kManyToOne || found_) && best_ >= departure - minAccess_) return;
      const std::uint32_t begin = kernel_.departureGroupStart[group];
      const std::uint32_t stop = kernel_.departureGroupStart[group + 1];
      const bool flagged = kernel_.departureGroupFlags[group] != 0;
      do {
        changed_ = false;
        if constexpr (kManyToOne) {
          add_saturating(counters_.scannedDepartures, std::uint64_t(stop - begin) * layersScanned);
        } else {
          counters_.scannedDepartures += stop - begin;  // this one counter wraps
        }
        if (!flagged && !excluding_) {
          if (!scan_plain_group(begin, stop, departure)) return;
          continue;
        }
        for (std::uint32_t position = stop; position-- > begin;) {
          if (!scan_connection(position, departure)) return;
        }
      } while (flagged && changed_);
    }
  }

  bool found() const { return found_; }
  double best() const { return best_; }
  const ScanCounters& counters() const { return counters_; }
  std::uint32_t excluded_departures() const { return excludedDepartures_; }
  ScanCounters& counters() { return counters_; }

  // Latest boarding at `stop` in `layer`, or none.
  bool latest_boarding(std::uint32_t layer, std::uint32_t stop, double& boarding) const {
    const ScanLabel& label = ws_.labels[(std::size_t(layer) * stops_ + stop) * 8 + kLatestBoarding];
    if (label.stamp != generation_) return false;
    boarding = label.arrival;
    return true;
  }

 private:
  bool live(std::size_t state) const { return ws_.destinationStamp[state] == generation_; }

  // Lets a traveller arrive at `state` as late as `time` when that is later than before.
  void write_reverse_label(std::size_t state, double time) {
    if (time < earliest_) return;
    if (live(state) && time <= ws_.destinationWalkSeconds[state]) return;
    ws_.destinationStamp[state] = generation_;
    ws_.destinationWalkSeconds[state] = time;
    ws_.baseStopStamp[state % stops_] = generation_;
    add_saturating(counters_.relaxedStops, 1);
    changed_ = true;
  }

  // A traveller who must be at `state` by `time` may have alighted at a stop with a footpath
  // into it, that many seconds earlier.
  void relax_reverse_transfers(std::size_t state, double time) {
    if (time < earliest_) return;
    ScanLabel& mark = ws_.labels[state * 8 + kTransferMark];
    if (mark.stamp == generation_ && time <= mark.arrival) return;
    mark.stamp = generation_;
    mark.arrival = time;
    const std::size_t layerBase = state - state % stops_;
    const auto stop = std::uint32_t(state % stops_);
    const std::uint32_t begin = kernel_.reverseTransferOffsets[stop];
    const std::uint32_t end = kernel_.reverseTransferOffsets[stop + 1];
    add_saturating(counters_.explicitTransferChecks, end - begin);
    for (std::uint32_t j = begin; j < end; ++j) {
      const TransferWord transfer = kernel_.reverseTransfers[j];
      const double at = time - double(transfer.seconds());
      if (at < earliest_) continue;
      write_reverse_label(layerBase + transfer.other(), at);
    }
  }

  // Marks the run state useful from `position` on; false when it already was.
  bool mark_run(std::size_t runState, std::uint32_t run, std::int64_t position) {
    if (ws_.runStamp[runState] == generation_ && ws_.runBoardPosition[runState] >= position) return false;
    ws_.runStamp[runState] = generation_;
    ws_.runBoardPosition[runState] = std::int32_t(position);
    ws_.baseRunStamp[run] = generation_;
    add_saturating(counters_.expandedTripRuns, 1);
    changed_ = true;
    return true;
  }

  // A traveller boards at `stop` at `departure` in `layer` and reaches the destination in
  // time. Returns false when the arrive-by scan is over.
  bool board(std::uint32_t stop, std::uint32_t layer, double departure) {
    const std::size_t state = std::size_t(layer) * stops_ + stop;
    const ScanLabel& access = ws_.labels[std::size_t(stop) * 8 + kOriginAccess];
    if constexpr (kManyToOne) {
      if (pruneByAccess_ && access.stamp == generation_) best_ = std::max(best_, departure - access.arrival);
      ScanLabel& latest = ws_.labels[state * 8 + kLatestBoarding];
      if (latest.stamp != generation_ || departure > latest.arrival) {
        latest.stamp = generation_;
        latest.arrival = departure;
      }
    } else if (access.stamp == generation_) {
      const double candidate = departure - access.arrival;
      if (earliest_ <= candidate && candidate <= deadline_ && (!found_ || candidate > best_)) {
        found_ = true;
        best_ = candidate;
        if (access.arrival <= minAccess_) return false;  // nothing can beat it
      }
    }
    // Arriving here by a ride: the stop's change time and the buffer before this boarding.
    if (kernel_.forbiddenSameStop[stop] == 0) {
      write_reverse_label(state, departure - double(kernel_.sameStopTransferMinimum[stop]) - buffer_);
    }
    // Arriving by a footpath, whether or not the stop forbids a change without one.
    relax_reverse_transfers(state, departure - buffer_);
    return true;
  }

  // A group without zero-duration rides or stop changes: every ride ends after the group's
  // second, and every label the group writes is earlier than that, so nothing done here makes
  // another connection of the group useful. The connections that may be are collected first,
  // without a branch per connection, then scanned from the last.
  bool scan_plain_group(std::uint32_t begin, std::uint32_t end, double departure) {
    std::vector<std::uint32_t>& live = kernel_.readiness.live;
    if (live.size() < std::size_t(end - begin)) live.resize(end - begin);
    const ConnectionWord* words = kernel_.connectionWords.data();
    const ConnectionArrival* arrivals = kernel_.connectionArrivals.data();
    const std::uint32_t* runStamp = ws_.baseRunStamp.data();
    const std::uint32_t* stopStamp = ws_.baseStopStamp.data();
    std::uint32_t count = 0;
    for (std::uint32_t position = begin; position < end; ++position) {
      live[count] = position;
      count += std::uint32_t(runStamp[words[position].run()] == generation_) |
               std::uint32_t(stopStamp[arrivals[position].toStop] == generation_);
    }
    while (count-- > 0) {
      if (!scan_useful_connection(live[count], departure)) return false;
    }
    return true;
  }

  bool scan_connection(std::uint32_t position, double departure) {
    if constexpr (kManyToOne) {
      if (excluding_ && kernel_.many.tripExclusionStamp[kernel_.connectionTrips[position].trip] == tripGeneration_) {
        add_saturating(excludedDepartures_, 1);
        return true;
      }
    }
    const ConnectionWord word = kernel_.connectionWords[position];
    const std::uint32_t from = word.from_stop();
    // Nothing happens on a connection whose run is useful in no layer and whose stops have no
    // reverse label in any layer.
    if (ws_.baseRunStamp[word.run()] != generation_ &&
        ws_.baseStopStamp[kernel_.connectionArrivals[position].toStop] != generation_ &&
        !(word.stop_change() && ws_.baseStopStamp[from] == generation_)) {
      return true;
    }
    return scan_useful_connection(position, departure);
  }

  // The connection in every ride layer; false when the arrive-by scan is over.
  bool scan_useful_connection(std::uint32_t position, double departure) {
    const ConnectionWord word = kernel_.connectionWords[position];
    const std::uint32_t from = word.from_stop();
    const std::uint32_t run = word.run();
    const ConnectionArrival arrival = kernel_.connectionArrivals[position];
    const double arrivalTime = double(arrival.arrival);
    for (std::uint32_t layer = firstRideLayer_; layer <= cap_; ++layer) {
      const std::size_t runState = std::size_t(layer) * runs_ + run;
      const std::size_t alightBase = std::size_t(layer == 0 ? 0 : layer - 1) * stops_;
      const bool onRun = ws_.runStamp[runState] == generation_ && ws_.runBoardPosition[runState] >= std::int64_t(position);
      const std::size_t alightState = alightBase + arrival.toStop;
      const bool alightOk = word.can_alight() && live(alightState) && ws_.destinationWalkSeconds[alightState] >= arrivalTime;
      if (word.can_board() && (onRun || alightOk) && !board(from, layer, departure)) return false;

      // From which position on staying aboard is useful: this one when it alights usefully;
      // at a stop change also the one before, whose rider may leave here at this departure.
      std::int64_t usefulFrom = -2;
      if (!word.stop_change()) {
        if (alightOk) usefulFrom = position;
      } else {
        const std::size_t changeState = alightBase + from;
        if (live(changeState)) {
          if (alightOk || ws_.destinationWalkSeconds[changeState] >= departure) {
            usefulFrom = alightOk ? std::int64_t(position) : std::int64_t(position) - 1;
          }
        } else if (alightOk) {
          usefulFrom = position;
        }
      }
      const bool marked = usefulFrom > -2 && mark_run(runState, run, usefulFrom);
      if (!marked && onRun && word.can_board()) add_saturating(counters_.dominatedTripBoardings, 1);
    }
    return true;
  }

  TimetableKernel& kernel_;
  ScanWorkspace& ws_;
  std::size_t stops_;
  std::size_t runs_;
  double earliest_;
  double deadline_;
  std::uint32_t cap_;
  std::uint32_t firstRideLayer_;
  bool postRideTransfers_;
  double buffer_;
  std::uint32_t generation_ = 0;
  std::uint32_t tripGeneration_ = 0;
  bool excluding_ = false;
  bool pruneByAccess_ = false;
  double minAccess_ = kInfinity;
  double maxLatest_ = -kInfinity;
  bool found_ = false;
  double best_ = -kInfinity;
  bool changed_ = false;  // a reverse label or a run mark changed during the current pass
  ScanCounters counters_;
  std::uint32_t excludedDepartures_ = 0;
};

// ---- arrive-by ------------------------------------------------------------------------

Result<void> validate_arrive_by_query(const TimetableKernel& kernel, const TimetableArriveByQueryInput& q) {
  const CallError error = CallError::generic(kArriveByQueryMessage);
  const std::size_t origins = q.originStops.size();
  const std::size_t destinations = q.destinationStops.size();
  if (q.originWalkSeconds.size() != origins || q.originCandidateIndices.size() != origins) return error;
  if (q.destinationWalkSeconds.size() != destinations || q.destinationCandidateIndices.size() != destinations) {
    return error;
  }
  if (!valid_seeds(kernel.stopCount, q.originStops, q.originWalkSeconds) ||
      !valid_seeds(kernel.stopCount, q.destinationStops, q.destinationWalkSeconds)) {
    return error;
  }
  if (!(q.earliest >= 0) || !std::isfinite(q.earliest) || q.earliest > q.deadline || !std::isfinite(q.deadline)) {
    return error;
  }
  return {};
}

TimetableArriveByQueryResult arrive_by_result(bool found, double latest, double engineNs, const ScanCounters& counters,
                                              QueryClock::time_point start) {
  TimetableArriveByQueryResult result;
  result.supported = true;
  result.status = found ? kStatusReady : kStatusBlocked;
  result.candidateCount = result.verifiedCandidates = found ? 1 : 0;
  if (found) result.latestDeparture = latest;
  result.engineQueryNs = engineNs;
  write_scan_counters(result, counters);
  result.queryNs = elapsed_ns(start);
  return result;
}

TimetableArriveByQueryResult uncapped_arrive_by(TimetableKernel& kernel, const TimetableArriveByQueryInput& q,
                                                QueryClock::time_point start) {
  const ScanBounds bounds{q.earliest, q.deadline, 0, q.allowPostRideTransfers.value_or(true)};
  LatestDepartureScan<false> scan(kernel, bounds);
  const double window = q.deadline - q.earliest;
  for (std::size_t i = 0; i < q.originStops.size(); ++i) {
    const std::uint32_t stop = q.originStops[i];
    const double walk = q.originWalkSeconds[i];
    if (walk > window) continue;
    scan.offer_access(stop, walk);
    if (!q.allowPreRideTransfers) continue;
    for (std::uint32_t j = kernel.transferOffset[stop]; j < kernel.transferOffset[stop + 1]; ++j) {
      const TransferWord transfer = kernel.transfers[j];
      const double access = walk + double(transfer.seconds());
      if (access <= window) scan.offer_access(transfer.other(), access);
    }
  }
  scan.use_access_pruning();

  const auto engineStart = QueryClock::now();
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    scan.seed_destination(q.destinationStops[i], q.destinationWalkSeconds[i]);
  }
  scan.scan(q.earliest + scan.min_access());
  return arrive_by_result(scan.found(), scan.best(), elapsed_ns(engineStart), scan.counters(), start);
}

// `movable`, when given, is the same record as `q` and may give its arrays away.
Result<TimetableArriveByQueryResult> arrive_by_query(TimetableKernel& kernel, const TimetableArriveByQueryInput& q,
                                                     TimetableArriveByQueryInput* movable) {
  return guard_query_memory([&]() -> Result<TimetableArriveByQueryResult> {
    const auto start = QueryClock::now();
    if (auto attached = kernel.check_columns_attached(); !attached) return std::move(attached).error();
    if (auto valid = validate_arrive_by_query(kernel, q); !valid) return std::move(valid).error();
    if (!q.maximumBoardings) return uncapped_arrive_by(kernel, q, start);
    auto cap = check_maximum_boardings(q.maximumBoardings);
    if (!cap) return std::move(cap).error();
    const std::uint32_t boardings = **cap;

    // Without end transfers the uncapped answer often holds: one forward query confirms it.
    std::optional<TimetableArriveByQueryResult> uncapped;
    if (!q.allowPreRideTransfers && q.allowPostRideTransfers == false) {
      TimetableArriveByQueryResult r = uncapped_arrive_by(kernel, q, QueryClock::now());
      if (r.latestDeparture) {
        TimetableQueryInput forward;
        forward.originStops = q.originStops;
        forward.originWalkSeconds = q.originWalkSeconds;
        forward.originCandidateIndices = q.originCandidateIndices;
        forward.destinationStops = q.destinationStops;
        forward.destinationWalkSeconds = q.destinationWalkSeconds;
        forward.destinationCandidateIndices = q.destinationCandidateIndices;
        forward.departure = *r.latestDeparture;
        forward.horizon = q.deadline;
        forward.allowPreRideTransfers = false;
        forward.allowPostRideTransfers = false;
        auto check = route_scalar_csa_owned(kernel, std::move(forward));
        if (!check) return std::move(check).error();
        ScanCounters sum = counters_of(r);
        add_counters(sum, counters_of(*check));
        write_scan_counters(r, sum);
        r.engineQueryNs += check->queryNs;
        if (check->supported && check->status == kStatusReady && check->bestArrival && *check->bestArrival <= q.deadline &&
            check->bestBoardings && *check->bestBoardings <= boardings) {
          r.queryNs = elapsed_ns(start);
          return r;
        }
      } else if (r.supported && r.status == kStatusBlocked) {
        r.queryNs = elapsed_ns(start);
        return r;
      }
      uncapped = std::move(r);
    }

    TimetableArriveByManyQueryInput many;
    many.originOffsets = {0, std::uint32_t(q.originStops.size())};
    many.allowPreRideTransfers = {q.allowPreRideTransfers};
    if (movable) {
      many.originStops = std::move(movable->originStops);
      many.originWalkSeconds = std::move(movable->originWalkSeconds);
      many.destinationStops = std::move(movable->destinationStops);
      many.destinationWalkSeconds = std::move(movable->destinationWalkSeconds);
    } else {
      many.originStops = q.originStops;
      many.originWalkSeconds = q.originWalkSeconds;
      many.destinationStops = q.destinationStops;
      many.destinationWalkSeconds = q.destinationWalkSeconds;
    }
    many.earliest = q.earliest;
    many.deadline = q.deadline;
    many.allowPostRideTransfers = q.allowPostRideTransfers;
    many.maximumBoardings = boardings;
    auto answer = route_arrive_by_many_csa_owned(kernel, std::move(many));
    if (!answer) return std::move(answer).error();

    const double latest = answer->latestDepartures.at(0);
    ScanCounters sum = counters_of(*answer);
    double engineNs = answer->queryNs;
    if (uncapped) {
      add_counters(sum, counters_of(*uncapped));
      engineNs += uncapped->engineQueryNs;
    }
    return arrive_by_result(std::isfinite(latest), latest, engineNs, sum, start);
  });
}

// ---- many-to-one ----------------------------------------------------------------------

Result<void> validate_many_to_one_query(const TimetableKernel& kernel, const TimetableArriveByManyQueryInput& q) {
  const CallError error = CallError::generic(kArriveByManyQueryMessage);
  const auto& offsets = q.originOffsets;
  if (offsets.size() < 2 || offsets.size() > kMaximumOriginGroups + 1) return error;
  if (offsets.front() != 0 || offsets.back() != q.originStops.size()) return error;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return error;
  }
  if (q.originWalkSeconds.size() != q.originStops.size()) return error;
  if (q.allowPreRideTransfers.size() != offsets.size() - 1) return error;
  if (q.destinationWalkSeconds.size() != q.destinationStops.size()) return error;
  if (!valid_seeds(kernel.stopCount, q.originStops, q.originWalkSeconds) ||
      !valid_seeds(kernel.stopCount, q.destinationStops, q.destinationWalkSeconds)) {
    return error;
  }
  const std::size_t trips = kernel.many.tripExclusionStamp.size();
  for (std::uint32_t trip : q.excludedTrips) {
    if (trip >= trips) return error;
  }
  if (!(q.earliest >= 0) || !std::isfinite(q.earliest) || q.earliest > q.deadline || !std::isfinite(q.deadline)) {
    return error;
  }
  return {};
}

TimetableArriveByManyQueryResult many_to_one(TimetableKernel& kernel, const TimetableArriveByManyQueryInput& q,
                                             std::uint32_t cap, QueryClock::time_point start) {
  const std::size_t layers = std::size_t(cap) + 1;
  resize_scan_workspace(kernel.scan, layers * kernel.stopCount, layers * kernel.runCount);
  const ScanBounds bounds{q.earliest, q.deadline, cap, q.allowPostRideTransfers.value_or(true)};
  LatestDepartureScan<true> scan(kernel, bounds);
  scan.exclude_trips(q.excludedTrips);

  const std::size_t groups = q.originOffsets.size() - 1;
  if (groups == 1) {
    // One origin point: its access bounds the scan as in the arrive-by query.
    for (std::size_t i = 0; i < q.originStops.size(); ++i) {
      const std::uint32_t stop = q.originStops[i];
      const double walk = q.originWalkSeconds[i];
      scan.offer_access(stop, walk);
      if (!q.allowPreRideTransfers[0]) continue;
      for (std::uint32_t j = kernel.transferOffset[stop]; j < kernel.transferOffset[stop + 1]; ++j) {
        const TransferWord transfer = kernel.transfers[j];
        scan.offer_access(transfer.other(), walk + double(transfer.seconds()));
      }
    }
    scan.use_access_pruning();
  }
  for (std::size_t i = 0; i < q.destinationStops.size(); ++i) {
    scan.seed_destination(q.destinationStops[i], q.destinationWalkSeconds[i]);
  }
  scan.scan(q.earliest);

  // Each origin group leaves by the latest boarding it can walk to.
  TimetableArriveByManyQueryResult result;
  result.latestDepartures.assign(groups, -kInfinity);
  ScanCounters& counters = scan.counters();
  const std::uint32_t firstRideLayer = cap > 0 ? 1 : 0;
  for (std::size_t g = 0; g < groups; ++g) {
    double& latest = result.latestDepartures[g];
    for (std::uint32_t i = q.originOffsets[g]; i < q.originOffsets[g + 1]; ++i) {
      const std::uint32_t stop = q.originStops[i];
      const double walk = q.originWalkSeconds[i];
      const std::uint32_t transfersBegin = kernel.transferOffset[stop];
      const std::uint32_t transfersEnd = kernel.transferOffset[stop + 1];
      for (std::uint32_t layer = firstRideLayer; layer <= cap; ++layer) {
        double boarding = 0;
        if (scan.latest_boarding(layer, stop, boarding)) latest = std::max(latest, boarding - walk);
        if (!q.allowPreRideTransfers[g]) continue;
        add_saturating(counters.explicitTransferChecks, transfersEnd - transfersBegin);
        for (std::uint32_t j = transfersBegin; j < transfersEnd; ++j) {
          const TransferWord transfer = kernel.transfers[j];
          if (scan.latest_boarding(layer, transfer.other(), boarding)) {
            latest = std::max(latest, boarding - walk - double(transfer.seconds()));
          }
        }
      }
    }
    if (latest < q.earliest) latest = -kInfinity;
  }
  result.scannedDepartures = counters.scannedDepartures;
  result.excludedDepartures = scan.excluded_departures();
  result.relaxedStops = counters.relaxedStops;
  result.expandedTripRuns = counters.expandedTripRuns;
  result.dominatedTripBoardings = counters.dominatedTripBoardings;
  result.explicitTransferChecks = counters.explicitTransferChecks;
  result.queryNs = elapsed_ns(start);
  return result;
}

}  // namespace

Result<TimetableArriveByQueryResult> route_arrive_by_csa(TimetableKernel& kernel,
                                                         const TimetableArriveByQueryInput& query) {
  return arrive_by_query(kernel, query, nullptr);
}

Result<TimetableArriveByQueryResult> route_arrive_by_csa_owned(TimetableKernel& kernel,
                                                               TimetableArriveByQueryInput query) {
  return arrive_by_query(kernel, query, &query);
}

Result<TimetableArriveByManyQueryResult> route_arrive_by_many_csa(TimetableKernel& kernel,
                                                                  const TimetableArriveByManyQueryInput& query) {
  return guard_query_memory([&]() -> Result<TimetableArriveByManyQueryResult> {
    const auto start = QueryClock::now();
    if (auto attached = kernel.check_columns_attached(); !attached) return std::move(attached).error();
    if (auto valid = validate_many_to_one_query(kernel, query); !valid) return std::move(valid).error();
    auto cap = check_maximum_boardings(query.maximumBoardings);
    if (!cap) return std::move(cap).error();
    return many_to_one(kernel, query, cap->value_or(0), start);
  });
}

Result<TimetableArriveByManyQueryResult> route_arrive_by_many_csa_owned(TimetableKernel& kernel,
                                                                        TimetableArriveByManyQueryInput query) {
  return route_arrive_by_many_csa(kernel, query);
}

}  // namespace kesu::timetable
