// The three builders of the round restrictions and the figures that measure them. Layers are
// counted by boardings still allowed: round r of a search bounded by Q boardings reads stop
// layer Q - r and run layer Q - r, its origins stop layer Q. Every builder only widens what
// a real journey could need, so the rounds lose no journey to it.
#include "timetable/rounds/round_restriction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kesu::timetable {

namespace {

// A time as a whole second (rounded by `round`), clamped into the u32 range.
template <class Round>
std::uint32_t saturating_seconds(double time, Round round) {
  // Rounds by the caller's `round` first. Zero, negatives and NaN all fail the test below and give
  // 0, and anything at or above 4294967295 gives the u32 maximum. For example, 3.7 floored gives 3
  // and -2.5 gives 0.
  const double value = round(time);
  if (!(value > 0)) return 0;
  return value >= 4294967295.0 ? 0xFFFFFFFFu : std::uint32_t(value);
}

// The query departure floored to a whole second, saturated like every other time here. The
// corridor compares event times and deadlines against it.
std::uint32_t departure_floor(double departure) {
  return saturating_seconds(departure, [](double t) { return std::floor(t); });
}

// Bits 0 to bound - 1, one per count of boardings made before a ride, so bound 3 gives 0b111. From
// 32 on every bit is set, because a 32-bit shift by 32 or more is undefined.
std::uint32_t boarding_mask(std::uint32_t bound) { return bound >= 32 ? 0xFFFFFFFFu : (1u << bound) - 1; }

}  // namespace

// Sizes the per-stop and per-run masks. build_forward_round_envelope only zeroes them, so this
// call must come first with the same stop and run counts.
void new_forward_envelope(ForwardEnvelope& envelope, std::size_t stops, std::size_t runs) {
  envelope = ForwardEnvelope{};
  envelope.stopMasks.assign(stops, 0);
  envelope.runMasks.assign(runs, 0);
}

// Sums capacities, not sizes, so the figure counts reserved memory: flag layers at one byte per
// run, touched stops at eight bytes per entry, and arrivals and masks at four bytes per entry.
std::uint64_t forward_envelope_bytes(const ForwardEnvelope& envelope) {
  std::uint64_t bytes = 0;
  for (const auto& layer : envelope.runFlagLayers) bytes += layer.capacity();
  bytes += 8 * std::uint64_t(envelope.touchedStops.capacity());
  bytes += 4 * (std::uint64_t(envelope.earliestArrivals.capacity()) + envelope.rideArrivals.capacity() +
                envelope.stopMasks.capacity() + envelope.runMasks.capacity());
  return bytes;
}

RoundRestriction build_anchor_restriction(std::uint32_t stopCount, std::uint32_t runCount, std::uint32_t bound,
                                          const ForwardFilter& forward) {
  RoundRestriction restriction;
  // Every stop stays open in all bound + 1 layers, so only the run flags narrow anything. Without
  // a forward filter every run may be ridden in every layer; with one, each flag comes from
  // ForwardFilter::allows.
  restriction.stopDeadlines.assign(std::size_t(bound) + 1, std::vector<std::uint32_t>(stopCount, kOpenStop));
  restriction.runFlags.assign(bound, std::vector<std::uint8_t>(runCount, forward.applies ? 0 : 1));
  if (forward.applies) {
    for (std::uint32_t left = 0; left < bound; ++left) {
      std::vector<std::uint8_t>& flags = restriction.runFlags[left];
      for (std::uint32_t run = 0; run < runCount; ++run) flags[run] = forward.allows(run, left, bound) ? 1 : 0;
    }
  }
  return restriction;
}

ForwardCounts build_forward_round_envelope(TimetableKernel& kernel, std::uint32_t bound,
                                           const std::vector<std::uint32_t>& originStops,
                                           const std::vector<double>& originWalkSeconds, double departure,
                                           double deadline, bool allowPreRideTransfers) {
  // Arrivals are indexed stop + stops * k, where k counts boardings made so far (0 to bound).
  // runFlagLayers[k] flags runs boarded after k boardings, which ForwardFilter::allows reads as
  // layer bound - 1 - left.
  ForwardEnvelope& e = kernel.forward;
  const std::size_t stops = kernel.stopCount;
  e.runFlagLayers.resize(bound);
  for (auto& layer : e.runFlagLayers) layer.assign(kernel.runCount, 0);
  e.earliestArrivals.assign(stops * (std::size_t(bound) + 1), kNone);
  e.rideArrivals.assign(stops * (std::size_t(bound) + 1), kNone);
  std::fill(e.stopMasks.begin(), e.stopMasks.end(), 0);
  std::fill(e.runMasks.begin(), e.runMasks.end(), 0);
  e.touchedStops.clear();
  e.changeCount = 0;

  ForwardCounts counts;
  // The deadline rounded up, so an arrival in the same second as a fractional deadline still fits.
  // Every arrival after it is discarded below.
  const std::uint32_t last = saturating_seconds(deadline, [](double t) { return std::ceil(t); });
  std::uint32_t* earliest = e.earliestArrivals.data();
  std::uint32_t* stopMasks = e.stopMasks.data();

  // One footpath hop from `stop` reached at `time` with k boardings (transfers do not chain).
  auto relax = [&](std::uint32_t stop, std::uint32_t time, std::uint32_t k) {
    const std::uint32_t begin = kernel.transferOffset[stop], end = kernel.transferOffset[stop + 1];
    counts.transferEdges += end - begin;
    for (std::uint32_t j = begin; j < end; ++j) {
      const TransferWord transfer = kernel.transfers[j];
      const std::uint64_t sum = std::uint64_t(time) + transfer.seconds();
      const std::uint32_t at = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(sum);
      // The hop writes only the earliest arrival, never rideArrivals, so a stop reached on foot
      // cannot start a second hop.
      std::uint32_t& held = earliest[transfer.other() + stops * k];
      if (at <= last && at < held) {
        held = at;
        // Bit k records that layer k holds an arrival at the stop; layers from 32 on keep their
        // arrival but get no bit.
        if (k < 32) stopMasks[transfer.other()] |= 1u << k;
      }
    }
  };

  // Origins seed layer 0 at the departure plus their walk, floored. An origin listed twice keeps
  // its earlier time, and touchedStops takes a stop only when it gets its first mask bit.
  for (std::size_t i = 0; i < originStops.size(); ++i) {
    const std::uint32_t stop = originStops[i];
    const std::uint32_t at =
        saturating_seconds(departure + originWalkSeconds[i], [](double t) { return std::floor(t); });
    if (at > last || at >= earliest[stop]) continue;
    earliest[stop] = at;
    if (stopMasks[stop] == 0) e.touchedStops.push_back(stop);
    stopMasks[stop] |= 1;
  }
  // Walking on from an origin before any ride stays in layer 0 and is a single hop from the
  // origins' own arrivals.
  if (allowPreRideTransfers) {
    for (std::uint64_t stop : e.touchedStops) relax(std::uint32_t(stop), earliest[stop], 0);
  }

  // A ride improvement at (stop, k): earliest arrival, then the ride arrival that lets it walk on.
  auto reach = [&](std::uint32_t stop, std::uint32_t k, std::uint32_t time) {
    // Each (stop, k) keeps two arrivals: earliest lets later connections board, and rideArrivals
    // lets a footpath start. A ride beaten to the stop by a walk can still improve rideArrivals
    // and so still walk on. Every change bumps changeCount for the loop below.
    std::uint32_t& held = earliest[stop + stops * k];
    if (time < held) {
      held = time;
      if (k < 32) stopMasks[stop] |= 1u << k;
      ++e.changeCount;
    }
    std::uint32_t& ridden = e.rideArrivals[stop + stops * k];
    if (time < ridden) {
      ridden = time;
      ++e.changeCount;
      relax(stop, time, k);
    }
  };

  // Only layers 0 to bound - 1 may board, so a ride ends at most in layer bound.
  const std::uint32_t mask = boarding_mask(bound);
  // Connections come in groups of one departure second, from the first group at or after the
  // departure to the last one not after the deadline.
  for (std::size_t group = lower_bound_seconds(kernel.departureGroupSeconds, departure);
       group < kernel.group_count() && kernel.departureGroupSeconds[group] <= last; ++group) {
    const std::uint32_t second = kernel.departureGroupSeconds[group];
    const std::uint32_t begin = kernel.departureGroupStart[group], end = kernel.departureGroupStart[group + 1];
    const bool flagged = kernel.departureGroupFlags[group] != 0;
    std::uint64_t before;
    // A flagged group is scanned again until a pass changes nothing. This lets an arrival made
    // within the group's own second still board a connection listed earlier in the group.
    do {
      before = e.changeCount;
      counts.departureEvents += end - begin;
      for (std::uint32_t position = begin; position < end; ++position) {
        const ConnectionWord word = kernel.connectionWords[position];
        const std::uint32_t from = word.from_stop(), run = word.run();
        std::uint32_t& runMask = e.runMasks[run];
        if (word.can_board()) {
          // These are the layers where the stop has an arrival and the run has not yet been
          // boarded, lowest first. Example: stopMasks 0b101, runMask 0b001 and bound 3 give open
          // 0b100, so only k = 2 is tried.
          for (std::uint32_t open = mask & stopMasks[from] & ~runMask; open != 0; open &= open - 1) {
            const auto k = std::uint32_t(std::countr_zero(open));
            if (earliest[from + stops * k] > second) continue;
            // Once boarded at k, the run stays ridden at k for each later connection of the run;
            // this is how a boarding rides along the run.
            runMask |= 1u << k;
            e.runFlagLayers[k][run] = 1;
            ++e.changeCount;
          }
        }
        // Each layer the run was boarded in rides on, and its rider lands in layer k + 1.
        const std::uint32_t ridden = mask & runMask;
        if (ridden == 0) continue;
        ++counts.runSegments;
        const ConnectionArrival arrival = kernel.connectionArrivals[position];
        for (std::uint32_t left = ridden; left != 0; left &= left - 1) {
          const auto k = std::uint32_t(std::countr_zero(left)) + 1;
          // At an in-run stop change the rider gets off at the departure stop, at the departure
          // second.
          if (word.stop_change()) reach(from, k, second);
          if (word.can_alight() && arrival.arrival <= last) reach(arrival.toStop, k, arrival.arrival);
        }
      }
    } while (flagged && e.changeCount != before);
  }
  return counts;
}

std::uint64_t relax_corridor_transfers(std::vector<std::uint32_t>& deadlines, std::vector<std::uint32_t>& touched,
                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                       const std::vector<std::uint32_t>& reverseTransferOffsets,
                                       const std::vector<TransferWord>& reverseTransfers, std::uint32_t departureFloor) {
  std::uint64_t examined = 0;
  // Hops start only from the given pairs, and raised sources never join `pairs`, so walks do not
  // chain within one call.
  for (const auto& [stop, value] : pairs) {
    const std::uint32_t begin = reverseTransferOffsets[stop], end = reverseTransferOffsets[stop + 1];
    examined += end - begin;
    for (std::uint32_t j = begin; j < end; ++j) {
      const TransferWord transfer = reverseTransfers[j];
      const std::uint32_t source = transfer.other();
      // Plus-one form: arriving at the source by (value - 1) - seconds still makes it.
      const std::uint32_t reach = transfer.seconds() >= value ? 0 : value - transfer.seconds();
      // Values are kept only above the departure floor and above what the source holds, so
      // deadlines only grow. A source joins `touched` when it first becomes nonzero.
      if (reach > departureFloor && reach > deadlines[source]) {
        if (deadlines[source] == 0) touched.push_back(source);
        deadlines[source] = reach;
      }
    }
  }
  return examined;
}

RoundRestriction build_reverse_round_corridor(const TimetableKernel& kernel, const ForwardFilter& forward,
                                              const CorridorQuery& query) {
  const std::uint32_t bound = query.bound;
  const std::size_t stops = kernel.stopCount, runs = kernel.runCount;
  RoundRestriction restriction;
  // All stops start closed. Layer `left` holds the latest arrivals, plus one, from which a journey
  // with `left` boardings still allowed reaches a destination. runFlags[left] marks runs whose
  // ride leaves `left` boardings.
  restriction.stopDeadlines.assign(std::size_t(bound) + 1, std::vector<std::uint32_t>(stops, 0));
  restriction.runFlags.assign(bound, std::vector<std::uint8_t>(runs, 0));
  const std::uint32_t floor = departure_floor(query.departure);
  const auto& destinationStops = *query.destinationStops;
  const auto& destinationWalks = *query.destinationWalkSeconds;

  // Latest useful arrival (plus one) at a destination stop with `left` boardings still
  // allowed: the walk must fit before the deadline and the journey within the cost bound.
  auto seed_value = [&](std::uint32_t left, double walk) -> std::uint32_t {
    // With `left` boardings allowed, bound - left have been made, so bound - left - 1 penalties
    // apply. The walk counts once as time and reluctance times more. Example: deadline 3600, walk
    // 100, costBound 4000, penalty 300, reluctance 2, bound 3, left 0: min(3500, 3100) = 3100,
    // stored 3101.
    const double penalties = query.penalty * double(bound > left + 1 ? bound - left - 1 : 0);
    const double x = std::fmin(query.deadline - walk, query.costBound - penalties - (query.reluctance + 1) * walk);
    // A NaN or negative limit closes the stop.
    if (std::isnan(x) || x < 0) return 0;
    // Beyond the largest storable deadline, +infinity included: the stop stays open.
    if (x > 4294967293.0) return kOpenStop;
    return std::uint32_t(std::ceil(x)) + 1;
  };
  auto raise = [](std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& list, std::uint32_t stop,
                  std::uint32_t value) {
    // Raises a plus-one value and lists the stop when it first turns nonzero, so each list holds a
    // stop once.
    if (value <= values[stop]) return;
    if (values[stop] == 0) list.push_back(stop);
    values[stop] = value;
  };

  std::vector<std::uint32_t> touched;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  {
    // Layer 0 takes the destination seeds and then one walk hop into them; no ride fits here.
    std::vector<std::uint32_t>& layer = restriction.stopDeadlines[0];
    for (std::size_t i = 0; i < destinationStops.size(); ++i) {
      raise(layer, touched, destinationStops[i], seed_value(0, destinationWalks[i]));
    }
    for (std::uint32_t stop : touched) pairs.emplace_back(stop, layer[stop]);
    restriction.transferEdges += relax_corridor_transfers(layer, touched, pairs, kernel.reverseTransferOffsets,
                                                          kernel.reverseTransfers, floor);
  }

  // Without forward layers the corridor grows layer by layer: run flags and extents carry
  // over, and only stops whose deadline grew are examined again.
  const bool incremental = forward.layers == nullptr;
  // scanFrom and scanTo bound each run's segments still to walk, and a run is listed while scanTo
  // exceeds scanFrom. `boarding` holds this layer's boarding-point values apart from `next`, so
  // the transfer hop starts only from boardings and destination seeds.
  std::vector<std::uint32_t> scanFrom(runs, 0), scanTo(runs, 0);
  std::vector<std::uint32_t> boarding(stops, 0);
  std::vector<std::uint32_t> boardingStops, listed;
  // Each pass reads layer left, builds layer left + 1, and flags the runs whose ride leaves `left`
  // boardings.
  for (std::uint32_t left = 0; left < bound; ++left) {
    std::vector<std::uint8_t>& flags = restriction.runFlags[left];
    if (incremental) {
      // In incremental mode, a run flagged with fewer boardings left stays flagged and its scan
      // extents carry over. Otherwise every layer rescans runs from their start, since the forward
      // layers can allow a different set of runs per layer.
      if (left > 0) flags = restriction.runFlags[left - 1];
    } else {
      for (std::uint32_t run : listed) scanFrom[run] = scanTo[run] = 0;
    }
    listed.clear();

    const std::vector<std::uint32_t>& layer = restriction.stopDeadlines[left];
    for (std::uint32_t stop : touched) {
      const std::uint32_t value = layer[stop];
      if (value == 0) continue;
      std::uint32_t windowStart = floor;
      // Only a stop whose deadline grew since the last layer is examined again, and only its
      // alight events from the old value on. Those are exactly the times the old limit of previous
      // - 1 did not allow.
      if (incremental && left > 0) {
        const std::uint32_t previous = restriction.stopDeadlines[left - 1][stop];
        if (value <= previous) continue;
        windowStart = std::max(floor, previous);
      }
      const AlightEvent* first = kernel.alightEvents.data() + kernel.alightOffsets[stop];
      const AlightEvent* last = kernel.alightEvents.data() + kernel.alightOffsets[stop + 1];
      // The stop's alight events must be sorted by time for these searches; they select times in
      // [windowStart, value - 1].
      const AlightEvent* lo = std::partition_point(first, last, [&](AlightEvent e) { return e.time() < windowStart; });
      const AlightEvent* hi = std::partition_point(lo, last, [&](AlightEvent e) { return e.time() <= value - 1; });
      restriction.exitEvents += std::uint64_t(hi - lo);
      for (const AlightEvent* event = lo; event != hi; ++event) {
        const RunId run = event->run();
        if (forward.applies && !forward.allows(run, left, bound)) continue;
        // One past the exit segment: a ride reaching this stop boards before `end`. scanTo keeps
        // each run's farthest such end.
        const std::uint32_t end = kernel.runFirstSegment[run] + event->offset() + 1;
        if (end <= scanTo[run]) continue;
        const bool wasListed = scanTo[run] > scanFrom[run];
        scanTo[run] = end;
        if (!wasListed) listed.push_back(run);
      }
    }

    // The next layer starts as a copy, so allowing one more boarding never shrinks a deadline.
    restriction.stopDeadlines[left + 1] = restriction.stopDeadlines[left];
    std::vector<std::uint32_t>& next = restriction.stopDeadlines[left + 1];
    for (std::uint32_t stop : boardingStops) boarding[stop] = 0;
    boardingStops.clear();

    // Each listed run is walked backward from its farthest exit. Every boardable segment opens its
    // departure stop in the next layer until that departure, stored as departure + 1.
    for (std::uint32_t run : listed) {
      const std::uint32_t runFirst = kernel.runFirstSegment[run];
      std::uint32_t lo = std::max(runFirst, scanFrom[run]);
      const std::uint32_t hi = scanTo[run];
      // Segments below the run's minimum boarding sequence are skipped; the search needs
      // kernel.sequence ascending within the run.
      if (query.minBoardSequence && (*query.minBoardSequence)[run] != kNone) {
        const std::uint32_t minimum = (*query.minBoardSequence)[run];
        const std::uint32_t* sequences = kernel.sequence.data();
        lo = std::uint32_t(std::partition_point(sequences + lo, sequences + hi,
                                                [minimum](std::uint32_t s) { return s < minimum; }) -
                           sequences);
      }
      restriction.runSegments += hi - lo;
      for (std::uint32_t j = hi; j-- > lo;) {
        const std::uint32_t departure = kernel.departureSeconds[j];
        // Walking backward, the first departure before the floor ends this run's walk.
        if (departure < floor) break;
        if (kernel.canBoard[j] != 1) continue;
        const std::uint32_t stop = kernel.fromStop[j];
        raise(boarding, boardingStops, stop, departure + 1);
        raise(next, touched, stop, departure + 1);
        // The ride on this run, leaving `left` boardings, can lead to a destination.
        flags[run] = 1;
      }
      // The walked range is used up; in incremental mode the next layer walks only segments past
      // it.
      scanFrom[run] = scanTo[run];
    }

    // Destinations are seeded again with the smaller penalty count of layer left + 1.
    for (std::size_t i = 0; i < destinationStops.size(); ++i) {
      const std::uint32_t value = seed_value(left + 1, destinationWalks[i]);
      raise(boarding, boardingStops, destinationStops[i], value);
      raise(next, touched, destinationStops[i], value);
    }
    // Sorting makes the hop, and the order in which stops join `touched`, independent of the order
    // the runs were walked.
    std::sort(boardingStops.begin(), boardingStops.end());
    pairs.clear();
    for (std::uint32_t stop : boardingStops) pairs.emplace_back(stop, boarding[stop]);
    restriction.transferEdges +=
        relax_corridor_transfers(next, touched, pairs, kernel.reverseTransferOffsets, kernel.reverseTransfers, floor);
  }
  return restriction;
}

RestrictionMemberships restriction_memberships(const RoundRestriction& restriction,
                                               const std::vector<std::uint32_t>& runFirstSegment,
                                               const std::vector<std::uint32_t>& runEndSegment) {
  RestrictionMemberships m;
  const std::size_t runs = runFirstSegment.size();
  const std::uint64_t layers = restriction.runFlags.size();
  auto segments = [&](std::size_t run) -> std::uint64_t {
    return runEndSegment[run] > runFirstSegment[run] ? runEndSegment[run] - runFirstSegment[run] : 0;
  };
  std::uint64_t allSegments = 0;
  for (std::size_t run = 0; run < runs; ++run) allSegments += segments(run);
  m.totalRunLayerMemberships = runs * layers;
  m.totalSegmentLayerMemberships = layers * allSegments;

  // Run flags are bytes of 0 or 1, read eight at a time: a restriction usually flags few runs.
  const std::size_t words = (runs + 7) / 8;
  std::vector<std::uint64_t> flaggedOnce(words, 0);
  for (const auto& layer : restriction.runFlags) {
    m.restrictionBytes += layer.size();
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t word = 0;
      // A final word shorter than eight bytes is copied only in part, and the rest of `word` stays
      // zero.
      std::memcpy(&word, layer.data() + 8 * w, std::min<std::size_t>(8, layer.size() - 8 * w));
      if (word == 0) continue;
      flaggedOnce[w] |= word;
      // Each flagged byte holds 1, so it sets exactly its lowest bit, and countr_zero / 8 turns
      // that bit back into the byte's run offset.
      for (std::uint64_t left = word; left != 0; left &= left - 1) {
        ++m.retainedRunLayerMemberships;
        m.retainedSegmentLayerMemberships += segments(8 * w + std::size_t(std::countr_zero(left)) / 8);
      }
    }
  }
  // OR over all layers, then popcount: each run flagged in at least one layer counts once, since a
  // flag byte holds only 0 or 1.
  for (std::uint64_t word : flaggedOnce) m.retainedUniqueRuns += std::uint32_t(std::popcount(word));
  for (const auto& deadlines : restriction.stopDeadlines) {
    m.restrictionBytes += 4 * std::uint64_t(deadlines.size());
    m.totalStopDeadlineMemberships += deadlines.size();
    // Nonzero deadlines count as retained, kOpenStop included.
    m.retainedStopDeadlineMemberships += deadlines.size() - std::count(deadlines.begin(), deadlines.end(), 0u);
  }
  return m;
}

}  // namespace kesu::timetable
