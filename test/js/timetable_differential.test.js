'use strict';
// routeScalarCsa and routeManyCsa against a plain round-by-round reference on seeded random
// timetables: zero-duration rides, same-second chains, stop changes inside runs, footpaths,
// closed stops, change times and boarding buffers. The reference shares nothing with the
// kernel: one round per ride, straight from the columns.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel } = require('../..');
const { randomCity } = require('./helpers/random_city');
const { random } = require('../../tools/lib/random');

// Earliest arrival per round: phases 0 origin walk, 1 walked before riding, 2 walked after a
// ride, 3 alighted.
function reference(t, { origins, departure, horizon, pre, excluded = new Set() }) {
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

test('earliest arrivals agree with the reference on random timetables', () => {
  const rand = random(7);
  let ready = 0;
  for (let round = 0; round < 150; round += 1) {
    const t = randomCity(rand);
    const kernel = new TimetableKernel(t);
    const int = (n) => Math.floor(rand() * n);
    for (let q = 0; q < 6; q += 1) {
      const origins = [[int(t.stopCount), 10 * int(3)]];
      const departure = 10 * int(40);
      const horizon = departure + 10 * int(80);
      const pre = rand() < 0.5;
      const post = rand() < 0.7;
      const destinations = Array.from({ length: 1 + int(4) }, () => [[int(t.stopCount), 10 * int(2)]]);
      const arrivalOf = reference(t, { origins, departure, horizon, pre });

      // One-to-many, uncapped and capped.
      for (const cap of [undefined, 1, 2, 3]) {
        const many = kernel.routeManyCsa({
          originStops: origins.map((o) => o[0]), originWalkSeconds: origins.map((o) => o[1]),
          destinationOffsets: destinations.map((_, d) => d).concat(destinations.length),
          destinationStops: destinations.map((d) => d[0][0]), destinationWalkSeconds: destinations.map((d) => d[0][1]),
          excludedTrips: [], departure, horizon, allowPreRideTransfers: pre,
          allowPostRideTransfers: destinations.map(() => post),
          ...(cap ? { maximumBoardings: cap } : {}),
        });
        assert.deepEqual(many.bestArrivals, destinations.map((d) => arrivalOf(d, post, cap)), `round ${round} cap ${cap}`);
      }
      // Scalar to the first destination equals the reference and one-to-many.
      const [[stop, walk]] = destinations[0];
      const scalar = kernel.routeScalarCsa({
        originStops: origins.map((o) => o[0]), originWalkSeconds: origins.map((o) => o[1]),
        originCandidateIndices: [0], destinationStops: [stop], destinationWalkSeconds: [walk],
        destinationCandidateIndices: [3], departure, horizon, allowPreRideTransfers: pre, allowPostRideTransfers: post,
      });
      const expected = arrivalOf(destinations[0], post);
      if (expected === Infinity) {
        assert.equal(scalar.status, 'blocked', `round ${round}`);
      } else {
        ready += 1;
        assert.equal(scalar.status, 'ready', `round ${round}`);
        assert.equal(scalar.bestArrival, expected, `round ${round}`);
        assert.equal(scalar.bestDestinationIndex, 3);
        assert.equal(scalar.chainArrivals.at(-1) + walk, expected);
      }
    }
  }
  assert.ok(ready > 100, `only ${ready} reachable queries`);
});
