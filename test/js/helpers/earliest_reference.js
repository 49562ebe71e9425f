'use strict';
// A plain round-by-round earliest-arrival reference for the differential tests, straight from
// the timetable kernel's input columns: one round per ride. It shares nothing with the kernel.

// Earliest arrival per round: phases 0 origin walk, 1 walked before riding, 2 walked after a
// ride, 3 alighted.
function earliestArrivalReference(t, { origins, departure, horizon, pre, excluded = new Set() }) {
  const S = t.stopCount;
  const fresh = () => Array.from({ length: S }, () => [Infinity, Infinity, Infinity, Infinity]);
  const source = [];
  for (let s = 0; s < S; s += 1) for (let j = t.transferOffset[s]; j < t.transferOffset[s + 1]; j += 1) source[j] = s;
  const start = fresh();
  for (const [stop, walk] of origins) start[stop][0] = Math.min(start[stop][0], departure + walk);
  if (pre) {
    t.transferTo.forEach((to, j) => { start[to][1] = Math.min(start[to][1], start[source[j]][0] + t.transferDuration[j]); });
  }
  const buffer = t.minimumTransferBufferSeconds ?? 0;
  const ready = (stop, phase, at) => {
    if (phase < 2) return at;
    if (phase === 2) return at + buffer;
    if (t.forbiddenSameStop[stop] === 1) return Infinity;
    return at + buffer + (t.sameStopTransferMinimum ? t.sameStopTransferMinimum[stop] : 0);
  };
  const n = t.departureSeconds.length;
  const stopChange = (i) => i > 0 && t.continuityBreak[i] === 0 && t.segmentRun[i - 1] === t.segmentRun[i]
    && t.toStop[i - 1] !== t.fromStop[i];
  const rounds = [start];
  const best = start.map((phases) => [...phases]);
  for (let ride = 1; ride <= 40; ride += 1) {
    const from = rounds[rounds.length - 1];
    const next = fresh();
    for (let b = 0; b < n; b += 1) {
      if (t.canBoard[b] !== 1 || excluded.has(t.segmentTrip[b]) || t.departureSeconds[b] > horizon) continue;
      const stop = t.fromStop[b];
      if (!from[stop].some((at, p) => ready(stop, p, at) <= t.departureSeconds[b])) continue;
      for (let i = b; i < n && t.segmentRun[i] === t.segmentRun[b]; i += 1) {
        if (t.departureSeconds[i] > horizon) break;
        if (i > b && stopChange(i)) next[t.fromStop[i]][3] = Math.min(next[t.fromStop[i]][3], t.departureSeconds[i]);
        if (t.canAlight[i] === 1 && t.arrivalSeconds[i] <= horizon) {
          next[t.toStop[i]][3] = Math.min(next[t.toStop[i]][3], t.arrivalSeconds[i]);
        }
      }
    }
    t.transferTo.forEach((to, j) => { next[to][2] = Math.min(next[to][2], next[source[j]][3] + t.transferDuration[j]); });
    let improved = false;
    for (let s = 0; s < S; s += 1) {
      for (const p of [2, 3]) {
        if (next[s][p] < best[s][p]) { best[s][p] = next[s][p]; improved = true; } else next[s][p] = Infinity;
      }
    }
    if (!improved) break;
    rounds.push(next);
  }
  // Earliest arrival at a destination (list of [stop, walk]) with at most `cap` rides.
  return (destination, post, cap = Infinity) => {
    let arrival = Infinity;
    for (let ride = 1; ride < rounds.length && ride <= cap; ride += 1) {
      for (const [stop, walk] of destination) {
        arrival = Math.min(arrival, rounds[ride][stop][3] + walk);
        if (post) arrival = Math.min(arrival, rounds[ride][stop][2] + walk);
      }
    }
    return arrival;
  };
}

// Latest departure from `origins`, not before `earliest`, whose reference arrival at the
// destination makes `deadline`; -Infinity when none. Arrival grows with the departure, and the
// best departure reaches its first boarding just in time, so a binary search over those
// departure times finds it.
function latestDepartureReference(t, { origins, earliest, deadline, pre }, destination, post, cap = Infinity) {
  const candidates = new Set();
  const boardingsAt = (stop, access) => {
    for (let b = 0; b < t.departureSeconds.length; b += 1) {
      const departure = t.departureSeconds[b] - access;
      if (t.canBoard[b] === 1 && t.fromStop[b] === stop && earliest <= departure && departure <= deadline) {
        candidates.add(departure);
      }
    }
  };
  for (const [stop, walk] of origins) {
    boardingsAt(stop, walk);
    if (!pre) continue;
    for (let j = t.transferOffset[stop]; j < t.transferOffset[stop + 1]; j += 1) {
      boardingsAt(t.transferTo[j], walk + t.transferDuration[j]);
    }
  }
  const sorted = [...candidates].sort((a, b) => a - b);
  const makesIt = (departure) => earliestArrivalReference(t, { origins, departure, horizon: deadline, pre })(destination, post, cap) <= deadline;
  let low = 0;
  let high = sorted.length; // sorted[0, low) make it, sorted[high, end) do not
  while (low < high) {
    const middle = (low + high) >> 1;
    if (makesIt(sorted[middle])) low = middle + 1; else high = middle;
  }
  return low === 0 ? -Infinity : sorted[low - 1];
}

module.exports = { earliestArrivalReference, latestDepartureReference };
