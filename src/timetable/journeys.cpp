// Matrix journey certification. One search per source group (an origin group forward, a
// destination group arrive-by) rebuilds journeys round by round: round r rides the runs that
// the labels of round r - 1 can board (arrive-by: the runs that lead into them) and so makes
// the labels with r rides. Labels stay Pareto-optimal in (time key, rides, walking seconds) in
// bags per stop, so every cell of the row or column is answered from one search, and each
// answer must meet the cell's exact scan value.
//
// Both orientations share the code: arrive-by runs the same search backwards in time, with
// time keys negated (minus the departure from a stop), footpaths taken against their
// direction and runs walked from their last segment to their first.
#include "timetable/journeys.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "timetable/matrix.h"

namespace kesu::timetable {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A key whose integer order is the IEEE 754 total order of the doubles.
std::int64_t total_order(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}

std::size_t group_count(const std::vector<std::uint32_t>& offsets) { return offsets.empty() ? 0 : offsets.size() - 1; }

// The label that currently rides along a run.
struct JourneyCandidate {
  std::uint32_t label = kNone;
  std::uint32_t segment = 0;  // forward: where it boarded; arrive-by: where it alights
  double time = 0;            // of that event (arrive-by: negated)
  double sequence = 0;
  double secondary = 0;       // arrive-by tie-break
};

// Search bounds of one source group, in time keys except the segment window.
struct SourceBounds {
  double m = 0;  // forward: the row's largest finite cell; arrive-by: the column's smallest
  double seedKey = 0;
  double windowLow = 0;
  double windowHigh = 0;
  double labelBound = 0;
  double transferBound = 0;
};

// The best entry of a target group.
struct Witness {
  std::uint32_t label = kNone;
  std::uint32_t seedStop = 0;
  double seedWalk = 0;
  double extra = 0;  // seed walk, plus a footpath's seconds when reached through one
  bool viaFootpath = false;
  std::int64_t time = 0, walking = 0, arrival = 0;  // total-order keys
  std::uint32_t boardings = 0;

  bool beaten_by(const Witness& other) const {
    if (label == kNone) return true;
    if (other.time != time) return other.time < time;
    if (other.boardings != boardings) return other.boardings < boardings;
    if (other.walking != walking) return other.walking < walking;
    return other.arrival < arrival;
  }
};

template <bool kArriveBy>
class JourneySearch {
 public:
  JourneySearch(const TimetableKernel& kernel, MatrixJourneyWorkspace& ws, const TimetableMatrixQueryInput& query,
                TimetableMatrixQueryResult& matrix)
      : kernel_(kernel),
        ws_(ws),
        q_(query),
        matrix_(matrix),
        stops_(kernel.stopCount),
        buffer_(double(kernel.minimumTransferBufferSeconds)),
        destinations_(group_count(query.destinationOffsets)) {}

  Result<void> certify() {
    ws_.arriveBy = kArriveBy;
    const bool allPreOff = std::none_of(q_.allowPreRideTransfers.begin(), q_.allowPreRideTransfers.end(),
                                        [](bool flag) { return flag; });
    const bool allPostOff = q_.allowPostRideTransfers &&
                            std::none_of(q_.allowPostRideTransfers->begin(), q_.allowPostRideTransfers->end(),
                                         [](bool flag) { return flag; });
    endTransfersOff_ = allPreOff && allPostOff;
    roundLimit_ = q_.maximumBoardings.value_or(0xFFFFFFFFu);
    matrix_.journeys.emplace(matrix_.times.size());
    for (std::size_t g = 0; g < group_count(source_offsets()); ++g) {
      if (auto within = check_matrix_scans(matrix_); !within) return within;
      if (auto done = certify_source(g); !done) return done;
    }
    return {};
  }

 private:
  // ---- orientation ----

  const std::vector<std::uint32_t>& source_offsets() const {
    return kArriveBy ? q_.destinationOffsets : q_.originOffsets;
  }
  const std::vector<std::uint32_t>& source_stops() const { return kArriveBy ? q_.destinationStops : q_.originStops; }
  const std::vector<double>& source_walks() const {
    return kArriveBy ? q_.destinationWalkSeconds : q_.originWalkSeconds;
  }
  const std::vector<std::uint32_t>& target_offsets() const {
    return kArriveBy ? q_.originOffsets : q_.destinationOffsets;
  }
  const std::vector<std::uint32_t>& target_stops() const { return kArriveBy ? q_.originStops : q_.destinationStops; }
  const std::vector<double>& target_walks() const {
    return kArriveBy ? q_.originWalkSeconds : q_.destinationWalkSeconds;
  }
  std::size_t cell(std::size_t source, std::size_t target) const {
    return kArriveBy ? target * destinations_ + source : source * destinations_ + target;
  }
  // The time key a cell must be met by.
  static double cell_key(double cell) { return kArriveBy ? -cell : cell; }
  bool post_ride_allowed(std::size_t destination) const {
    return !q_.allowPostRideTransfers || (*q_.allowPostRideTransfers)[destination];
  }

  // A stop read from a kept column: the host could have written any number into it since the
  // build, so it is tested before it indexes anything. kNone when out of range.
  std::uint32_t stop_of(const Column<std::uint32_t>& column, std::size_t segment) const {
    const std::uint32_t stop = column[segment];
    return stop < stops_ ? stop : kNone;
  }

  // ---- one source group ----

  Result<void> certify_source(std::size_t g) {
    const std::size_t targets = group_count(target_offsets());
    SourceBounds b;
    bool anyFinite = false;
    b.m = kArriveBy ? kInfinity : -kInfinity;
    for (std::size_t j = 0; j < targets; ++j) {
      const double value = matrix_.times[cell(g, j)];
      if (!std::isfinite(value)) continue;
      anyFinite = true;
      b.m = kArriveBy ? std::min(b.m, value) : std::max(b.m, value);
    }
    if (!anyFinite) return {};
    if constexpr (kArriveBy) {
      b.seedKey = -q_.horizon;
      b.windowLow = b.m;
      b.windowHigh = q_.horizon;
      b.labelBound = b.transferBound = -b.m;
    } else {
      b.seedKey = q_.departure;
      b.windowLow = q_.departure;
      b.windowHigh = b.labelBound = std::min(b.m, q_.horizon);
      b.transferBound = b.m;
    }
    bounds_ = b;

    reset_store();
    const std::uint32_t seedBegin = source_offsets()[g];
    const std::uint32_t seedEnd = source_offsets()[g + 1];
    for (std::uint32_t i = seedBegin; i < seedEnd; ++i) {
      MatrixJourneyLabel seed;
      seed.stop = source_stops()[i];
      seed.timeKey = b.seedKey + source_walks()[i];
      seed.walkingSeconds = source_walks()[i];
      seed.legTo = seed.stop;
      seed.legArrival = source_walks()[i];
      if (!insert(seed)) return CallError::generic(kJourneyCapacityMessage);
    }
    const bool endTransfers = kArriveBy ? post_ride_allowed(g) : bool(q_.allowPreRideTransfers[g]);
    if (endTransfers) {
      const auto seeds = std::uint32_t(ws_.labels.size());
      for (std::uint32_t label = 0; label < seeds; ++label) {
        if (!ws_.labels[label].alive) continue;
        if (!relax_footpaths(label, b.labelBound)) return CallError::generic(kJourneyCapacityMessage);
      }
    }

    std::uint32_t roundFrom = 0;
    for (std::uint32_t round = 1; round <= roundLimit_; ++round) {
      const auto roundStart = std::uint32_t(ws_.labels.size());
      if (!collect_round_labels(roundFrom, roundStart)) break;
      roundFrom = roundStart;
      collect_runs();
      matrix_.expandedTripRuns += double(ws_.runs.size());
      for (std::uint32_t run : ws_.runs) {
        if (!ride_run(run, round)) return CallError::generic(kJourneyCapacityMessage);
      }
      const auto footpathsFrom = std::uint32_t(ws_.labels.size());
      for (std::uint32_t label = roundStart; label < footpathsFrom; ++label) {
        const MatrixJourneyLabel& made = ws_.labels[label];
        if (!made.alive || made.timeKey > b.labelBound) continue;
        if (!relax_footpaths(label, b.transferBound)) return CallError::generic(kJourneyCapacityMessage);
      }
      if (endTransfersOff_ && every_cell_met(g)) break;
    }
    matrix_.relaxedStops += double(ws_.labels.size());

    auto& journeys = *matrix_.journeys;
    for (std::size_t j = 0; j < targets; ++j) {
      const Witness best = best_witness(j);
      if (best.label == kNone) continue;
      const std::size_t at = cell(g, j);
      const double key = kArriveBy ? -(best.extra + ws_.labels[best.label].timeKey)
                                   : best.extra + ws_.labels[best.label].timeKey;
      if (!std::isfinite(matrix_.times[at]) || std::abs(matrix_.times[at] - key) > kJourneyTolerance) {
        return CallError::generic(kJourneyDisagreesMessage);
      }
      auto journey = build_journey(best, key);
      if (!journey) return std::move(journey).error();
      journeys[at] = std::move(journey).value();
    }
    for (std::size_t j = 0; j < targets; ++j) {
      const std::size_t at = cell(g, j);
      if (std::isfinite(matrix_.times[at]) && !journeys[at]) return CallError::generic(kJourneyMissingMessage);
    }
    if constexpr (kArriveBy) {
      ++matrix_.reverseSearches;
    } else {
      ++matrix_.forwardSearches;
    }
    return {};
  }

  void reset_store() {
    for (std::uint32_t bag : ws_.touchedBags) ws_.bags[bag].clear();
    ws_.touchedBags.clear();
    ws_.labels.clear();
    clear_stop_lists();
  }

  void clear_stop_lists() {
    for (std::uint32_t stop : ws_.touchedStops) ws_.stopLabels[stop].clear();
    ws_.touchedStops.clear();
  }

  // Lists the alive labels made since `from` at their stops; false when there is none.
  bool collect_round_labels(std::uint32_t from, std::uint32_t end) {
    clear_stop_lists();
    for (std::uint32_t label = from; label < end; ++label) {
      const MatrixJourneyLabel& made = ws_.labels[label];
      if (!made.alive) continue;
      std::vector<std::uint32_t>& list = ws_.stopLabels[made.stop];
      if (list.empty()) ws_.touchedStops.push_back(made.stop);
      list.push_back(label);
    }
    return !ws_.touchedStops.empty();
  }

  // The runs the listed labels can reach, once each, ascending.
  void collect_runs() {
    if (++ws_.runGeneration == 0) {
      std::fill(ws_.runMarks.begin(), ws_.runMarks.end(), 0);
      ws_.runGeneration = 1;
    }
    ws_.runs.clear();
    auto note = [&](std::uint32_t run) {
      if (ws_.runMarks[run] == ws_.runGeneration) return;
      ws_.runMarks[run] = ws_.runGeneration;
      ws_.runs.push_back(run);
    };
    for (std::uint32_t stop : ws_.touchedStops) {
      double ready = kInfinity;
      const double sameStop = double(kernel_.sameStopTransferMinimum[stop]);
      for (std::uint32_t label : ws_.stopLabels[stop]) {
        const MatrixJourneyLabel& l = ws_.labels[label];
        const bool ridden = l.boardings > 0;
        ready = std::min(ready, (ridden ? buffer_ : 0.0) + (l.timeKey + (ridden && !l.viaTransfer ? sameStop : 0.0)));
      }
      if (!std::isfinite(ready)) continue;
      if constexpr (kArriveBy) {
        // Runs that can be left here no earlier than the window and in time for a label.
        const double lowest = std::ceil(bounds_.m);
        if (!(lowest <= 4294967295.0)) continue;
        const auto low = std::uint32_t(std::max(0.0, lowest));
        const AlightEvent* first = kernel_.alightEvents.data() + kernel_.alightOffsets[stop];
        const AlightEvent* last = kernel_.alightEvents.data() + kernel_.alightOffsets[stop + 1];
        first = std::partition_point(first, last, [low](AlightEvent e) { return e.time() < low; });
        for (; first != last && double(first->time()) <= -ready; ++first) note(first->run());
      } else {
        const StopDeparture* first = kernel_.stopDepartures.data() + kernel_.stopDepartureOffset[stop];
        const StopDeparture* last = kernel_.stopDepartures.data() + kernel_.stopDepartureOffset[stop + 1];
        first = std::partition_point(first, last, [ready](StopDeparture d) { return double(d.departure) < ready; });
        for (; first != last && double(first->departure) <= bounds_.labelBound; ++first) note(first->run);
      }
    }
    std::sort(ws_.runs.begin(), ws_.runs.end());
  }

  bool stop_change(std::uint32_t run, std::size_t segment) const {
    return segment != kernel_.runFirstSegment[run] && kernel_.continuityBreak[segment] == 0 &&
           kernel_.toStop[segment - 1] != kernel_.fromStop[segment];
  }

  // The label-making steps return false when the store is full.
  bool ride_run(std::uint32_t run, std::uint32_t round) {
    JourneyCandidate candidate;
    const std::size_t first = kernel_.runFirstSegment[run];
    const std::size_t end = kernel_.runEndSegment[run];
    for (std::size_t step = 0; step < end - first; ++step) {
      const std::size_t k = kArriveBy ? end - 1 - step : first + step;
      const double departure = double(kernel_.departureSeconds[k]);
      // Departures along a run never decrease: past the window's far end nothing follows.
      if (kArriveBy ? departure < bounds_.windowLow : departure > bounds_.windowHigh) break;
      if (departure < bounds_.windowLow || departure > bounds_.windowHigh) continue;
      matrix_.scannedDepartures += 1;
      const std::uint32_t from = stop_of(kernel_.fromStop, k);
      if constexpr (kArriveBy) {
        const double arrival = double(kernel_.arrivalSeconds[k]);
        const std::uint32_t to = stop_of(kernel_.toStop, k);
        if (kernel_.canAlight[k] == 1 && arrival <= q_.horizon && to != kNone) {
          choose_candidate(to, k, -arrival, double(kernel_.sequence[k]), candidate);
        }
        if (candidate.label != kNone && kernel_.canBoard[k] == 1 && from != kNone) {
          if (!ride_label(candidate, from, departure, double(kernel_.sequence[k]), round)) return false;
        }
        if (from != kNone && stop_change(run, k)) {
          choose_candidate(from, k - 1, -departure, double(kernel_.sequence[k - 1]) + 0.5, candidate);
        }
      } else {
        // Nothing rides before the first boarding.
        if (candidate.label != kNone && from != kNone && stop_change(run, k)) {
          if (!ride_label(candidate, from, departure, double(kernel_.sequence[k - 1]) + 0.5, round)) return false;
        }
        if (kernel_.canBoard[k] == 1 && from != kNone) {
          choose_candidate(from, k, departure, double(kernel_.sequence[k]), candidate);
        }
        if (candidate.label == kNone || kernel_.canAlight[k] != 1) continue;
        const double arrival = double(kernel_.arrivalSeconds[k]);
        const std::uint32_t to = stop_of(kernel_.toStop, k);
        if (arrival <= bounds_.windowHigh && to != kNone) {
          if (!ride_label(candidate, to, arrival, double(kernel_.sequence[k]), round)) return false;
        }
      }
    }
    return true;
  }

  // Offers the labels listed at `stop` as the run's rider at event time `time` (arrive-by:
  // minus the alighting time); the one walking least is kept.
  void choose_candidate(std::uint32_t stop, std::size_t segment, double time, double sequence,
                        JourneyCandidate& candidate) const {
    const bool closed = kernel_.forbiddenSameStop[stop] != 0;
    const double sameStop = double(kernel_.sameStopTransferMinimum[stop]);
    for (std::uint32_t index : ws_.stopLabels[stop]) {
      const MatrixJourneyLabel& label = ws_.labels[index];
      bool feasible;
      if (label.boardings > 0) {
        // Straight from a ride only where the stop allows changing without a footpath.
        if (closed && !label.viaTransfer) continue;
        feasible = (label.timeKey + (label.viaTransfer ? 0.0 : sameStop)) + buffer_ <= time;
      } else {
        feasible = label.timeKey <= time;
      }
      if (!feasible) continue;
      const double secondary = kArriveBy && label.boardings == 0 ? label.walkingSeconds - time : label.arrivalKey;
      if (candidate.label != kNone) {
        const MatrixJourneyLabel& held = ws_.labels[candidate.label];
        const bool better = label.walkingSeconds < held.walkingSeconds ||
                            (kArriveBy && label.walkingSeconds == held.walkingSeconds && secondary < candidate.secondary);
        if (!better) continue;
      }
      candidate = {index, std::uint32_t(segment), time, sequence, secondary};
    }
  }

  // The label of riding the candidate's run to (arrive-by: from) `stop` at `time`.
  bool ride_label(const JourneyCandidate& candidate, std::uint32_t stop, double time, double sequence,
                  std::uint32_t round) {
    if (candidate.label == kNone) return true;
    const MatrixJourneyLabel& rider = ws_.labels[candidate.label];
    const std::uint32_t riderStop = rider.stop;  // the store may move while the label is added
    JourneyBagEntry keys;
    keys.boardings = round;
    keys.walkingSeconds = rider.walkingSeconds;
    if constexpr (kArriveBy) {
      keys.timeKey = -time;
      keys.arrivalKey = rider.boardings > 0 ? rider.arrivalKey : rider.walkingSeconds - candidate.time;
    } else {
      keys.timeKey = time;
      keys.arrivalKey = rider.arrivalKey;
    }
    return offer(stop, false, keys, [&](MatrixJourneyLabel& label) {
      label.parent = candidate.label;
      label.ride = true;
      label.legTrip = kernel_.segmentTrip[candidate.segment];
      if constexpr (kArriveBy) {
        label.legFrom = stop;
        label.legTo = riderStop;
        label.legDeparture = time;
        label.legArrival = -candidate.time;
        label.legBoardSequence = sequence;
        label.legAlightSequence = candidate.sequence;
      } else {
        label.legFrom = riderStop;
        label.legTo = stop;
        label.legDeparture = candidate.time;
        label.legArrival = time;
        label.legBoardSequence = candidate.sequence;
        label.legAlightSequence = sequence;
      }
    });
  }

  // Footpaths from a label: forward out of its stop, arrive-by into it. A label at a stop
  // that forbids changing without a footpath relaxes them too: that is how such a stop is
  // changed at.
  bool relax_footpaths(std::uint32_t index, double bound) {
    const MatrixJourneyLabel source = ws_.labels[index];
    const auto& offsets = kArriveBy ? kernel_.reverseTransferOffsets : kernel_.transferOffset;
    const auto& footpaths = kArriveBy ? kernel_.reverseTransfers : kernel_.transfers;
    for (std::uint32_t j = offsets[source.stop]; j < offsets[source.stop + 1]; ++j) {
      const TransferWord footpath = footpaths[j];
      const double seconds = double(footpath.seconds());
      if (source.timeKey + seconds > bound) continue;
      const JourneyBagEntry keys{0, source.boardings, source.timeKey + seconds, source.walkingSeconds + seconds,
                                 source.arrivalKey};
      const bool kept = offer(footpath.other(), true, keys, [&](MatrixJourneyLabel& label) {
        label.alive = source.alive;
        label.parent = index;
        label.legFrom = source.stop;
        label.legTo = footpath.other();
        label.legArrival = seconds;
      });
      if (!kept) return false;
    }
    return true;
  }

  // Whether `a` makes `b` (in the same bag) redundant.
  static bool dominates(const JourneyBagEntry& a, const JourneyBagEntry& b) {
    if (!(a.timeKey <= b.timeKey && a.boardings <= b.boardings && a.walkingSeconds <= b.walkingSeconds)) return false;
    if constexpr (kArriveBy) {
      return a.walkingSeconds < b.walkingSeconds || a.boardings < b.boardings || a.arrivalKey <= b.arrivalKey;
    }
    return true;
  }

  // Stores a label with these keys at `stop` unless an entry of its bag is at least as good,
  // and drops the entries it beats; `make` fills in the rest of the label, only when it is
  // kept. False when the store is full.
  template <class Make>
  bool offer(std::uint32_t stop, bool viaTransfer, JourneyBagEntry keys, Make&& make) {
    const std::uint32_t bagIndex = stop * 4 + (keys.boardings > 0 ? 2 : 0) + (viaTransfer ? 1 : 0);
    std::vector<JourneyBagEntry>& bag = ws_.bags[bagIndex];
    keys.label = std::uint32_t(ws_.labels.size());
    for (const JourneyBagEntry& held : bag) {
      if (dominates(held, keys)) return true;
    }
    std::erase_if(bag, [&](const JourneyBagEntry& held) {
      if (!dominates(keys, held)) return false;
      ws_.labels[held.label].alive = false;
      return true;
    });
    if (ws_.labels.size() >= kMatrixJourneyLabelCapacity) return false;
    // In this order a failed allocation leaves at worst an entry in a touched bag, which the
    // next reset clears.
    if (bag.empty()) ws_.touchedBags.push_back(bagIndex);
    bag.push_back(keys);
    MatrixJourneyLabel& label = ws_.labels.emplace_back();
    label.stop = stop;
    label.timeKey = keys.timeKey;
    label.walkingSeconds = keys.walkingSeconds;
    label.arrivalKey = keys.arrivalKey;
    label.boardings = keys.boardings;
    label.viaTransfer = viaTransfer;
    make(label);
    return true;
  }

  // A seed: at its stop after the walk from the source point.
  bool insert(const MatrixJourneyLabel& seed) {
    const JourneyBagEntry keys{0, 0, seed.timeKey, seed.walkingSeconds, seed.arrivalKey};
    return offer(seed.stop, false, keys, [&](MatrixJourneyLabel& label) { label = seed; });
  }

  // Without end transfers: whether every finite cell of the group already has an entry at
  // one of its target stops that meets it.
  bool every_cell_met(std::size_t g) const {
    for (std::size_t j = 0; j < group_count(target_offsets()); ++j) {
      const double value = matrix_.times[cell(g, j)];
      if (!std::isfinite(value)) continue;
      const double key = cell_key(value);
      bool met = false;
      for (std::uint32_t i = target_offsets()[j]; i < target_offsets()[j + 1] && !met; ++i) {
        const double walk = target_walks()[i];
        for (const JourneyBagEntry& entry : ws_.bags[target_stops()[i] * 4 + 2]) {
          if (entry.timeKey + walk <= key) {
            met = true;
            break;
          }
        }
      }
      if (!met) return false;
    }
    return true;
  }

  void consider(Witness& best, std::uint32_t place, std::uint32_t bagOffset, std::uint32_t seedStop, double seedWalk,
                double extra, bool viaFootpath) const {
    for (const JourneyBagEntry& entry : ws_.bags[place * 4 + bagOffset]) {
      if (kArriveBy && extra + entry.timeKey > bounds_.labelBound) continue;
      Witness offer;
      offer.label = entry.label;
      offer.seedStop = seedStop;
      offer.seedWalk = seedWalk;
      offer.extra = extra;
      offer.viaFootpath = viaFootpath;
      offer.time = total_order(extra + entry.timeKey);
      offer.boardings = entry.boardings;
      offer.walking = total_order(extra + entry.walkingSeconds);
      offer.arrival = total_order(entry.arrivalKey);
      if (best.beaten_by(offer)) best = offer;
    }
  }

  Witness best_witness(std::size_t j) const {
    Witness best;
    const bool targetTransfers = kArriveBy ? bool(q_.allowPreRideTransfers[j]) : post_ride_allowed(j);
    for (std::uint32_t i = target_offsets()[j]; i < target_offsets()[j + 1]; ++i) {
      const std::uint32_t stop = target_stops()[i];
      const double walk = target_walks()[i];
      consider(best, stop, 2, stop, walk, walk, false);
      if (!targetTransfers) continue;
      if constexpr (kArriveBy) {
        // The origin may walk one footpath on to where the journey boards.
        for (std::uint32_t k = kernel_.transferOffset[stop]; k < kernel_.transferOffset[stop + 1]; ++k) {
          const TransferWord footpath = kernel_.transfers[k];
          consider(best, footpath.other(), 2, stop, walk, walk + double(footpath.seconds()), true);
        }
      } else {
        consider(best, stop, 3, stop, walk, walk, false);
      }
    }
    return best;
  }

  static TimetableJourneyLeg walk_leg(std::uint32_t from, std::uint32_t to, double seconds) {
    TimetableJourneyLeg leg;
    leg.departure = 0;
    leg.arrival = seconds;
    if (from != kNone) leg.fromStop = from;
    if (to != kNone) leg.toStop = to;
    return leg;
  }

  Result<TimetableJourney> build_journey(const Witness& best, double key) const {
    std::vector<TimetableJourneyLeg> legs;
    // Every parent was stored before its child, so the walk ends at a seed.
    for (std::uint32_t index = best.label; index != kNone; index = ws_.labels[index].parent) {
      const MatrixJourneyLabel& label = ws_.labels[index];
      if (!label.ride) {
        legs.push_back(kArriveBy ? walk_leg(label.legTo, label.legFrom, label.legArrival)
                                 : walk_leg(label.legFrom, label.legTo, label.legArrival));
        continue;
      }
      TimetableJourneyLeg leg;
      leg.ride = true;
      leg.departure = label.legDeparture;
      leg.arrival = label.legArrival;
      leg.fromStop = label.legFrom;
      leg.toStop = label.legTo;
      leg.trip = label.legTrip;
      leg.boardSequence = label.legBoardSequence;
      leg.alightSequence = label.legAlightSequence;
      legs.push_back(leg);
    }
    const std::uint32_t bestStop = ws_.labels[best.label].stop;
    double start;
    if constexpr (kArriveBy) {
      std::vector<TimetableJourneyLeg> front;
      front.push_back(walk_leg(kNone, best.viaFootpath ? best.seedStop : bestStop, best.seedWalk));
      if (best.viaFootpath) front.push_back(walk_leg(best.seedStop, bestStop, best.extra - best.seedWalk));
      legs.insert(legs.begin(), front.begin(), front.end());
      start = key;
    } else {
      std::reverse(legs.begin(), legs.end());
      legs.push_back(walk_leg(bestStop, kNone, best.seedWalk));
      start = q_.departure;
    }

    TimetableJourney journey;
    double t = start, walking = 0, ride = 0;
    for (TimetableJourneyLeg& leg : legs) {
      if (!leg.ride) {
        const double seconds = leg.arrival - leg.departure;
        leg.departure = t;
        leg.arrival = t + seconds;
        walking += seconds;
        t += seconds;
        continue;
      }
      ride += leg.arrival - leg.departure;
      if (leg.departure + kJourneyTolerance < t) return CallError::generic(kJourneyInfeasibleMessage);
      t = leg.arrival;
    }
    journey.departure = start;
    journey.arrival = t;
    journey.boardings = ws_.labels[best.label].boardings;
    journey.walkingSeconds = walking;
    journey.rideSeconds = ride;
    journey.waitingSeconds = std::max(0.0, ((t - start) - walking) - ride);
    journey.legs = std::move(legs);
    return journey;
  }

  const TimetableKernel& kernel_;
  MatrixJourneyWorkspace& ws_;
  const TimetableMatrixQueryInput& q_;
  TimetableMatrixQueryResult& matrix_;
  std::size_t stops_;
  double buffer_;
  std::size_t destinations_;
  bool endTransfersOff_ = false;
  std::uint32_t roundLimit_ = 0;
  SourceBounds bounds_;
};

MatrixJourneyWorkspace& journey_workspace(TimetableKernel& kernel) {
  if (!kernel.matrixJourneys) {
    MatrixJourneyWorkspace ws;
    ws.bags.resize(std::size_t(kernel.stopCount) * 4);
    ws.stopLabels.resize(kernel.stopCount);
    ws.runMarks.assign(kernel.runCount, 0);
    kernel.matrixJourneys.emplace(std::move(ws));
  }
  return *kernel.matrixJourneys;
}

}  // namespace

Result<void> certify_matrix_journeys(TimetableKernel& kernel, const TimetableMatrixQueryInput& query,
                                     TimetableMatrixQueryResult& matrix) {
  if (auto attached = kernel.check_columns_attached(); !attached) return attached;
  MatrixJourneyWorkspace& ws = journey_workspace(kernel);
  Result<void> out = query.arriveBy ? JourneySearch<true>(kernel, ws, query, matrix).certify()
                                    : JourneySearch<false>(kernel, ws, query, matrix).certify();
  ws.bytesAfterSearch = matrix_journey_workspace_bytes(ws);
  return out;
}

std::uint64_t matrix_journey_workspace_bytes(const MatrixJourneyWorkspace& ws) {
  std::uint64_t bytes = 136 * std::uint64_t(ws.labels.capacity());
  bytes += 24 * std::uint64_t(ws.bags.capacity());
  for (const auto& bag : ws.bags) bytes += 40 * std::uint64_t(bag.capacity());
  bytes += 24 * std::uint64_t(ws.stopLabels.capacity());
  for (const auto& list : ws.stopLabels) bytes += 8 * std::uint64_t(list.capacity());
  bytes += 8 * (std::uint64_t(ws.touchedBags.capacity()) + ws.touchedStops.capacity() + ws.runs.capacity());
  bytes += 4 * std::uint64_t(ws.runMarks.capacity());
  return bytes;
}

}  // namespace kesu::timetable
