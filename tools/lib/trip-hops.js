'use strict';
// Turns the stop times of one trip into its hops: one hop per pair of consecutive stop times,
// leaving the first at its departure and reaching the second at its arrival.
//
// Blank times are filled in linearly by stop order between the nearest timed stop times
// before and after (rounded to whole seconds); stop times before the first or after the last
// timed one cannot be placed and are left out. Times are then made non-decreasing along the
// trip, because a hop that leaves before the previous one arrives is not a vehicle run the
// timetable kernel accepts; every raised value is counted so that bad data stays visible.
//
// Which kept stop times had a time filled in is returned too, so that the rider can be told
// which times are estimates rather than the timetable's.

const NO_PICKUP = '1';

// stopTimes: [{ stopId, sequence, arrival, departure, pickupType, dropOffType }] in any order;
// arrival and departure are seconds or null. Returns { hops, filled, interpolated, untimedDropped,
// raised }; `filled` lists the kept stop times the feed left a time blank at, in stop order, as
// { sequence, arrival, departure } with true for each time that was filled in.
function tripHops(stopTimes) {
  const times = [...stopTimes].sort((a, b) => a.sequence - b.sequence);
  for (let i = 1; i < times.length; ++i) {
    if (times[i].sequence === times[i - 1].sequence) {
      throw new Error(`stop_sequence ${times[i].sequence} occurs twice`);
    }
  }
  const stats = { interpolated: 0, untimedDropped: 0, raised: 0 };
  const timed = [];
  for (const st of times) {
    // One blank time of a pair takes the other one.
    const arrival = st.arrival ?? st.departure;
    const departure = st.departure ?? st.arrival;
    timed.push({ ...st, arrival, departure, arrivalFilled: st.arrival === null, departureFilled: st.departure === null });
  }
  const known = [];
  timed.forEach((st, i) => { if (st.arrival !== null) known.push(i); });
  if (known.length === 0) {
    stats.untimedDropped = timed.length;
    return { hops: [], filled: [], ...stats };
  }
  for (let k = 0; k + 1 < known.length; ++k) {
    const lo = known[k];
    const hi = known[k + 1];
    const start = timed[lo].departure;
    const end = timed[hi].arrival;
    for (let i = lo + 1; i < hi; ++i) {
      const t = Math.round(start + ((end - start) * (i - lo)) / (hi - lo));
      timed[i].arrival = t;
      timed[i].departure = t;
      ++stats.interpolated;
    }
  }
  const first = known[0];
  const last = known[known.length - 1];
  stats.untimedDropped = first + (timed.length - 1 - last);
  const kept = timed.slice(first, last + 1);

  let floor = -Infinity;
  for (const st of kept) {
    if (st.arrival < floor) { st.arrival = floor; ++stats.raised; }
    floor = st.arrival;
    if (st.departure < floor) { st.departure = floor; ++stats.raised; }
    floor = st.departure;
  }

  const hops = [];
  for (let i = 0; i + 1 < kept.length; ++i) {
    const from = kept[i];
    const to = kept[i + 1];
    hops.push({
      fromStopId: from.stopId,
      toStopId: to.stopId,
      departure: from.departure,
      arrival: to.arrival,
      sequence: from.sequence,
      canBoard: from.pickupType === NO_PICKUP ? 0 : 1,
      canAlight: to.dropOffType === NO_PICKUP ? 0 : 1,
    });
  }
  const filled = kept.filter((st) => st.arrivalFilled || st.departureFilled)
    .map((st) => ({ sequence: st.sequence, arrival: st.arrivalFilled, departure: st.departureFilled }));
  return { hops, filled, ...stats };
}

module.exports = { tripHops };
