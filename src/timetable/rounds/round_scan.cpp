// The round scan. The frontier is regrouped by slot through the labels' own links, runs are
// collected once per round through the per-stop departure index, and each run is walked
// once with a single boarding label: the frontier label with the least walking that can
// board so far. Labels equal in everything but walking make the same rides, so nothing else
// needs to ride along.
#include "timetable/rounds/round_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kesu::timetable {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Latest departure a round-r journey with `walking` seconds walked can still use under the
// cost bound. A bound beyond the range of doubles (infinity minus infinity) prunes nothing.
double cost_departure_limit(const RoundInsertContext& c, std::uint16_t round, double walking) {
  // The cost left for the departure after round - 1 transfer penalties and reluctance-weighted
  // walking. Example: bound 5000, penalty 120, round 3, reluctance 2 and walking 300 give 5000 -
  // 240 - 600 = 4160.
  const double limit = c.best.cost_bound() - c.penalty * double(round - 1) - c.reluctance * walking;
  return std::isnan(limit) ? kInfinity : limit;
}


// One round's scan over a frontier. scan_pareto_round builds a fresh one per call, so runs_ starts
// empty and leastFrontierWalking_ starts at infinity.
class RoundScan {
 public:
  RoundScan(const TimetableKernel& kernel, RoundInsertContext& context, std::uint16_t round,
            const std::vector<std::uint32_t>& stopLayer, const std::vector<std::uint8_t>& runLayer)
      : kernel_(kernel),
        c_(context),
        ws_(context.ws),
        round_(round),
        stopLayer_(stopLayer),
        runLayer_(runLayer),
        buffer_(double(kernel.minimumTransferBufferSeconds)),
        window_(std::min(context.deadline, context.best.roundHorizon)) {}

  std::vector<std::uint32_t> run(std::vector<std::uint32_t> frontier);

 private:
  // Seconds at which a label of the given slot flags can board at its stop.
  double boarding_time(const RoundLabel& label) const {
    // A slot is stop * 8 + flags. Flags 4 to 7 wait the minimum transfer buffer, and 5 and 7 also
    // wait the stop's same-stop minimum. For example, arrival 1000, buffer 60, same-stop 120 and
    // flags 5 give 1180.
    const unsigned flags = label.slot & 7;
    double time = label.arrival;
    if (flags >= 4) time += buffer_;
    if (flags == 5 || flags == 7) time += double(kernel_.sameStopTransferMinimum[label.stop()]);
    return time;
  }
  // The stop's frontier slots a label may board from (alighted-like slots are closed where
  // the stop forbids boarding again straight after alighting).
  unsigned boardable_slots(std::uint32_t stop) const {
    // 0x5F clears bits 5 and 7, the same two flag values that wait the same-stop minimum.
    return kernel_.forbiddenSameStop[stop] == 1 ? 0x5Fu : 0xFFu;
  }
  template <class Visit>
  void for_each_frontier_label(std::uint32_t stop, Visit visit) const {
    for (unsigned open = boardable_slots(stop); open != 0; open &= open - 1) {
      const std::uint32_t slot = stop * 8 + unsigned(std::countr_zero(open));
      // A slot not stamped with this round's generation has no list, whatever its head still
      // holds.
      if (ws_.frontierStamps[slot] != c_.generation) continue;
      for (std::int32_t index = ws_.frontierHeads[slot]; index >= 0; index = ws_.labels[std::size_t(index)].next) {
        visit(std::uint32_t(index));
      }
    }
  }
  void collect_runs(const std::vector<std::uint32_t>& stops);
  void ride(std::uint32_t run);
  void alight(std::uint32_t stop, double arrival, std::uint32_t boardLabel, std::uint32_t boardSegment,
              double alightSequence, std::uint32_t segment);

  const TimetableKernel& kernel_;
  RoundInsertContext& c_;
  RoundWorkspace& ws_;
  std::uint16_t round_;
  const std::vector<std::uint32_t>& stopLayer_;
  const std::vector<std::uint8_t>& runLayer_;
  double buffer_;
  double window_;  // no boarding or alighting after min(deadline, horizon)
  double leastFrontierWalking_ = kInfinity;
  std::vector<std::uint32_t> runs_;
};

std::vector<std::uint32_t> RoundScan::run(std::vector<std::uint32_t> frontier) {
  std::vector<std::uint32_t> stops;
  for (std::uint32_t index : frontier) {
    RoundLabel& label = ws_.labels[index];
    if (!label.alive) continue;
    // The first label of a slot this round resets the slot's head. Labels are pushed on the front,
    // so a slot lists them in reverse frontier order, and dead labels join no list.
    if (ws_.frontierStamps[label.slot] != c_.generation) {
      ws_.frontierStamps[label.slot] = c_.generation;
      ws_.frontierHeads[label.slot] = -1;
      stops.push_back(label.stop());
    }
    label.next = ws_.frontierHeads[label.slot];
    ws_.frontierHeads[label.slot] = std::int32_t(index);
    leastFrontierWalking_ = std::min(leastFrontierWalking_, label.walkingSeconds);
  }
  // A stop is pushed once per slot it uses, hence the sort and unique.
  std::sort(stops.begin(), stops.end());
  stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  collect_runs(stops);

  // Runs are ridden in order of their first departure.
  std::sort(runs_.begin(), runs_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return kernel_.departureSeconds[kernel_.runFirstSegment[a]] < kernel_.departureSeconds[kernel_.runFirstSegment[b]];
  });
  // Every label inserted from here on was made this round.
  const auto firstNew = std::uint32_t(ws_.labels.size());
  for (std::uint32_t runId : runs_) {
    ride(runId);
    // Once the budget is exceeded, the round yields no frontier.
    if (ws_.budgetExceeded) return {};
  }

  // One transfer after every new ride label, earliest and least walked first.
  std::vector<std::uint32_t> rides;
  for (std::size_t i = firstNew; i < ws_.labels.size(); ++i) {
    if (ws_.labels[i].alive && ws_.labels[i].kind == kStepRide) rides.push_back(std::uint32_t(i));
  }
  std::sort(rides.begin(), rides.end(), [&](std::uint32_t a, std::uint32_t b) {
    const RoundLabel& x = ws_.labels[a];
    const RoundLabel& y = ws_.labels[b];
    const std::int64_t ax = total_order_key(x.arrival), ay = total_order_key(y.arrival);
    return ax != ay ? ax < ay : total_order_key(x.walkingSeconds) < total_order_key(y.walkingSeconds);
  });
  for (std::uint32_t index : rides) {
    // The label is copied, because the inserts below append to ws_.labels and can move its
    // elements.
    const RoundLabel label = ws_.labels[index];
    relax_round_transfers(kernel_, c_, label.stop(), label.arrival, stopLayer_, index, true);
    if (ws_.budgetExceeded) return {};
  }

  std::vector<std::uint32_t> next;
  // The next frontier holds the new labels still alive whose boardings equal the round number.
  for (std::size_t i = firstNew; i < ws_.labels.size(); ++i) {
    if (ws_.labels[i].alive && ws_.labels[i].boardings == round_) next.push_back(std::uint32_t(i));
  }
  return next;
}

void RoundScan::collect_runs(const std::vector<std::uint32_t>& stops) {
  for (std::uint32_t stop : stops) {
    // The earliest boarding time at the stop starts the departure search, and the least walking
    // gives the loosest cost limit. Together they keep every run that any frontier label there
    // could use.
    double earliest = kInfinity, leastWalking = kInfinity;
    for_each_frontier_label(stop, [&](std::uint32_t index) {
      const RoundLabel& label = ws_.labels[index];
      earliest = std::min(earliest, boarding_time(label));
      leastWalking = std::min(leastWalking, label.walkingSeconds);
    });
    if (!std::isfinite(earliest) || earliest > window_) continue;
    const double limit = std::min(window_, cost_departure_limit(c_, round_, leastWalking));
    const StopDeparture* first = kernel_.stopDepartures.data() + kernel_.stopDepartureOffset[stop];
    const StopDeparture* last = kernel_.stopDepartures.data() + kernel_.stopDepartureOffset[stop + 1];
    // The stop's departures must be sorted by departure for this search.
    const StopDeparture* departure = std::partition_point(
        first, last, [earliest](const StopDeparture& entry) { return double(entry.departure) < earliest; });
    for (; departure != last && double(departure->departure) <= limit; ++departure) {
      const RunId runId = departure->run;
      // A run is collected once per round, however many stops lead to it, and only if the run
      // layer allows it.
      if (!runLayer_[runId] || ws_.runStamps[runId] == c_.generation) continue;
      ws_.runStamps[runId] = c_.generation;
      runs_.push_back(runId);
    }
  }
}

void RoundScan::ride(std::uint32_t runId) {
  // The run carries one boarding label at a time and alights it at every allowed exit.
  const std::uint32_t first = kernel_.runFirstSegment[runId], end = kernel_.runEndSegment[runId];
  std::uint32_t boardLabel = kNoLabel, boardSegment = 0;
  double boardWalking = kInfinity;
  for (std::uint32_t j = first; j < end; ++j) {
    const double departure = double(kernel_.departureSeconds[j]);
    // The cost bound shrinks while the round improves the incumbent: read it again each time.
    if (departure > std::min(window_, cost_departure_limit(c_, round_, leastFrontierWalking_))) break;
    ++c_.counters.scannedDepartures;

    const std::uint32_t carried = boardLabel, carriedSegment = boardSegment;
    if (kernel_.canBoard[j] == 1) {
      // A label takes the run over only if it can board by this departure with strictly less
      // walking than the carrier, so a tie keeps the carrier.
      std::uint32_t found = kNoLabel;
      double foundWalking = boardWalking;
      for_each_frontier_label(kernel_.fromStop[j], [&](std::uint32_t index) {
        const RoundLabel& label = ws_.labels[index];
        if (boarding_time(label) <= departure && label.walkingSeconds < foundWalking) {
          found = index;
          foundWalking = label.walkingSeconds;
        }
      });
      if (found != kNoLabel) {
        boardLabel = found;
        boardSegment = j;
        boardWalking = foundWalking;
        add_saturating(c_.counters.expandedTripRuns, 1);
      } else if (boardLabel != kNoLabel) {
        add_saturating(c_.counters.dominatedTripBoardings, 1);
      }
    }
    if (boardLabel == kNoLabel) continue;

    // Leaving at an in-run stop change needs a boarding at an earlier segment. When a label
    // took the run over at this very segment, the boarding it replaced still carries its
    // rider off here.
    const bool stopChange = j > first && kernel_.continuityBreak[j] == 0 && kernel_.toStop[j - 1] != kernel_.fromStop[j];
    if (stopChange) {
      const bool boardedBefore = boardSegment < j;
      const std::uint32_t carrier = boardedBefore ? boardLabel : carried;
      if (carrier != kNoLabel) {
        // The stop-change exit lies between segments j - 1 and j. Its sequence is the earlier one
        // plus 0.5, and its arrival is this segment's departure.
        alight(kernel_.fromStop[j], departure, carrier, boardedBefore ? boardSegment : carriedSegment,
               double(kernel_.sequence[j - 1]) + 0.5, j);
        if (ws_.budgetExceeded) return;
      }
    }
    if (kernel_.canAlight[j] == 1) {
      const double arrival = double(kernel_.arrivalSeconds[j]);
      // An arrival after min(deadline, horizon) makes no label.
      if (arrival <= window_) alight(kernel_.toStop[j], arrival, boardLabel, boardSegment, double(kernel_.sequence[j]), j);
    }
    if (ws_.budgetExceeded) return;
  }
}

void RoundScan::alight(std::uint32_t stop, double arrival, std::uint32_t boardLabel, std::uint32_t boardSegment,
                       double alightSequence, std::uint32_t segment) {
  const std::uint32_t deadline = stopLayer_[stop];
  // An exit beyond the stop layer's deadline is dropped before any insert work.
  if (deadline == 0 || arrival > double(deadline - 1)) return;
  // A ride offer sets both flag bits, has the boarding label as parent, and takes its trip from
  // the exit segment.
  insert_round_label(c_, {stop, true, 1, 1, arrival, double(kernel_.sequence[boardSegment]), alightSequence,
                          boardLabel, kStepRide, kernel_.segmentTrip[segment], 0});
}

}  // namespace

std::vector<std::uint32_t> scan_pareto_round(const TimetableKernel& kernel, RoundInsertContext& context,
                                             std::vector<std::uint32_t> frontier, std::uint16_t round,
                                             const std::vector<std::uint32_t>& stopLayer,
                                             const std::vector<std::uint8_t>& runLayer) {
  return RoundScan(kernel, context, round, stopLayer, runLayer).run(std::move(frontier));
}

void relax_round_transfers(const TimetableKernel& kernel, RoundInsertContext& context, std::uint32_t stop,
                           double arrival, const std::vector<std::uint32_t>& stopLayer, std::uint32_t parent,
                           bool afterRide) {
  // The counter includes the entries that the deadline test below skips.
  const std::uint32_t begin = kernel.transferOffset[stop], end = kernel.transferOffset[stop + 1];
  add_saturating(context.counters.explicitTransferChecks, end - begin);
  const std::vector<std::uint8_t>& markers = context.ws.transferMarkers;
  for (std::uint32_t p = begin; p < end; ++p) {
    const TransferWord transfer = kernel.transfers[p];
    const std::uint32_t deadline = stopLayer[transfer.other()];
    const double at = arrival + double(transfer.seconds());
    if (deadline == 0 || at > double(deadline - 1)) continue;
    // Entries past the end of transferMarkers read as 0.
    const std::uint8_t marker = p < markers.size() ? markers[p] : 0;
    // Before a ride, the offer is not ridden, with bit1 0 and bit0 1. After one, bit1 is 1 and
    // bit0 comes from the transfer's marker. Sequences are 0 and the duration is the walk's
    // seconds.
    insert_round_label(context, {transfer.other(), afterRide, std::uint8_t(afterRide ? 1 : 0),
                                 std::uint8_t(afterRide ? marker : 1), at, 0, 0, parent, kStepTransfer, kNone,
                                 transfer.seconds()});
    if (context.ws.budgetExceeded) return;
  }
}

}  // namespace kesu::timetable
