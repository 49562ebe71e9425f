'use strict';
// The round queries against a brute-force multi-criteria reference on seeded random
// timetables: routeParetoRoundCsa in all four restriction modes and both objectives (also
// straight after a matching scalar query, whose envelope it reuses), the capped
// routeScalarCsa, and the Pareto and ranked alternatives.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel } = require('../..');
const { randomCity } = require('./helpers/random_city');
const { roundReference, paretoEnds, bestAnswer, chainProblem } = require('./helpers/round_reference');
const { random } = require('../../tools/lib/random');

const MODES = ['anchor+both', 'anchor+forward', 'anchor+reverse', 'anchor-only'];
const UNUSABLE_ID = 2 ** 31 + 5;

// Random seeds and time window: `q` for the reference, `fields` for the kernel's records.
function randomQuery(rand, t) {
  const int = (n) => Math.floor(rand() * n);
  const origins = Array.from({ length: 1 + int(2) }, (_, i) => [int(t.stopCount), 10 * int(4) + (rand() < 0.2 ? 0.5 : 0), 40 + i]);
  const destinations = Array.from({ length: 1 + int(3) }, (_, i) => [int(t.stopCount), 10 * int(3) + (rand() < 0.2 ? 2.5 : 0), 7 + i]);
  // Now and then a seed whose id reads as negative, with a smaller walk, on a destination stop.
  if (rand() < 0.25) destinations.push([destinations[0][0], 0, UNUSABLE_ID]);
  const departure = 10 * int(40);
  const horizon = departure + 10 * int(80);
  const pre = rand() < 0.5;
  const post = rand() < 0.7;
  return {
    q: { origins, destinations, departure, horizon, pre, post },
    fields: {
      originStops: origins.map((o) => o[0]), originWalkSeconds: origins.map((o) => o[1]),
      originCandidateIndices: origins.map((o) => o[2]),
      destinationStops: destinations.map((d) => d[0]), destinationWalkSeconds: destinations.map((d) => d[1]),
      destinationCandidateIndices: destinations.map((d) => d[2]),
      departure, horizon, allowPreRideTransfers: pre, allowPostRideTransfers: post,
    },
  };
}

function sameAnswer(result, expected, message) {
  if (result.status === 'unsupported') {
    // The restriction (or the deadline) left no origin: then no journey can beat the candidate.
    assert.equal(result.reason, 'origin_outside_kernel', message);
    assert.equal(expected.improved, false, message);
    return;
  }
  assert.equal(result.status, 'ready', message);
  assert.equal(result.improvedCandidate, expected.improved, message);
  assert.equal(result.bestArrival, expected.best.arrival, message);
  assert.equal(result.bestBoardings, expected.best.boardings, message);
  assert.equal(result.bestWalkingSeconds, expected.best.walking, message);
  assert.equal(result.bestGeneralizedSeconds, expected.cost, message);
  if (!expected.improved) {
    assert.equal(result.chainKinds.length, 0, message);
  } else if (new Set(expected.ties).size === 1) {
    assert.equal(result.bestDestinationIndex, expected.best.id, message);
  }
}

test('the round query equals the reference in every mode and objective', () => {
  const rand = random(1601);
  const int = (n) => Math.floor(rand() * n);
  let improved = 0;
  let reused = 0;
  for (let round = 0; round < 120; round += 1) {
    const t = randomCity(rand);
    const kernel = new TimetableKernel(t);
    for (let k = 0; k < 5; k += 1) {
      const { q: base, fields } = randomQuery(rand, t);
      const bound = 1 + int(4);
      const penalty = [0, 0, 30, 120][int(4)];
      const reluctance = [0, 0, 0.5, 2][int(4)];
      const deadlineObjective = rand() < 0.3;
      // The candidate: sometimes the scalar answer (whose envelope the query may reuse), else made up.
      const scalar = kernel.routeScalarCsa(fields);
      const fromScalar = scalar.status === 'ready' && rand() < 0.6;
      const earliestArrival = fromScalar ? scalar.bestArrival : base.departure + 10 * int(100);
      const candidateWalkingSeconds = rand() < 0.5 ? 1e6 : 10 * int(10);
      const arrivalSlackSeconds = rand() < 0.5 ? 0 : 10 * int(50);
      const query = {
        ...fields, earliestArrival, boardingUpperBound: bound, candidateDestinationIndex: 3, candidateWalkingSeconds,
        arrivalSlackSeconds, transferPenaltySeconds: penalty, walkReluctance: reluctance, deadlineObjective,
      };
      const q = { ...base, deadline: earliestArrival + arrivalSlackSeconds, bound };
      const ends = roundReference(t, q);
      const candidate = { arrival: earliestArrival, boardings: bound, walking: candidateWalkingSeconds, id: 3 };
      const expected = bestAnswer(ends, { penalty, reluctance, deadlineObjective, candidate });
      if (expected.improved) improved += 1;
      for (const restrictionMode of MODES) {
        // The first query straight after the scalar one may reuse its envelope; repeat it afterwards.
        const result = kernel.routeParetoRoundCsa({ ...query, restrictionMode });
        const message = `round ${round} query ${k} ${restrictionMode}`;
        if (result.scalarEnvelopeReused) reused += 1;
        sameAnswer(result, expected, message);
        if (expected.improved) assert.equal(chainProblem(t, q, result), null, message);
      }
    }
  }
  assert.ok(improved > 150, `only ${improved} improved answers`);
  assert.ok(reused > 50, `only ${reused} envelope reuses`);
});

test('the capped scalar query equals the capped reference', () => {
  const rand = random(1602);
  const int = (n) => Math.floor(rand() * n);
  let ready = 0;
  for (let round = 0; round < 120; round += 1) {
    const t = randomCity(rand);
    const kernel = new TimetableKernel(t);
    for (let k = 0; k < 4; k += 1) {
      const { q: base, fields } = randomQuery(rand, t);
      const cap = 1 + int(3);
      const uncapped = kernel.routeScalarCsa(fields);
      const result = kernel.routeScalarCsa({ ...fields, maximumBoardings: cap });
      const message = `round ${round} query ${k} cap ${cap}`;
      if (uncapped.status === 'blocked') {
        assert.equal(result.status, 'blocked', message);
        assert.equal(result.reason, undefined, message);
        continue;
      }
      const q = { ...base, deadline: Infinity, bound: cap };
      const ends = roundReference(t, q);
      const arrival = Math.min(...ends.map((e) => e.arrival));
      if (arrival === Infinity) {
        assert.equal(result.status, 'blocked', message);
        assert.equal(result.reason, 'no_path_within_transfer_limit', message);
        continue;
      }
      ready += 1;
      assert.equal(result.status, 'ready', message);
      assert.equal(result.bestArrival, arrival, message);
      const fewest = Math.min(...ends.filter((e) => e.arrival === arrival).map((e) => e.boardings));
      assert.equal(result.bestBoardings, fewest, message);
      assert.equal(chainProblem(t, { ...q, deadline: arrival }, result), null, message);
    }
  }
  assert.ok(ready > 100, `only ${ready} capped answers`);
});

test('alternatives equal the reference Pareto set, and ranked ones come in order with distinct rides', () => {
  const rand = random(1603);
  const int = (n) => Math.floor(rand() * n);
  let journeys = 0;
  for (let round = 0; round < 120; round += 1) {
    const t = randomCity(rand);
    const kernel = new TimetableKernel(t);
    for (let k = 0; k < 4; k += 1) {
      const { q, fields } = randomQuery(rand, t);
      const scalar = kernel.routeScalarCsa(fields);
      if (scalar.status !== 'ready') continue;
      const slack = 10 * int(40);
      const query = { ...fields, earliestArrival: scalar.bestArrival, arrivalSlackSeconds: slack, bestBoardings: scalar.bestBoardings };
      const base = { ...q, deadline: scalar.bestArrival + slack };
      const message = `round ${round} query ${k}`;

      const pareto = kernel.routeAlternativesCsa(query);
      const expected = paretoEnds(roundReference(t, { ...base, bound: scalar.bestBoardings }));
      assert.deepEqual(pareto.alternatives.map((a) => [a.bestArrival, a.bestBoardings, a.bestWalkingSeconds]),
        expected.map((e) => [e.arrival, e.boardings, e.walking]), message);
      for (const a of pareto.alternatives) assert.equal(chainProblem(t, base, a), null, message);
      journeys += pareto.alternatives.length;

      const limit = rand() < 0.5 ? undefined : int(4);
      const ranked = kernel.routeAlternativesCsa({ ...query, ranking: 'ranked', ...(limit === undefined ? {} : { limit }) });
      const list = ranked.alternatives;
      if (limit !== undefined) assert.ok(list.length <= limit, message);
      const keys = new Set();
      for (let i = 0; i < list.length; i += 1) {
        const a = list[i];
        assert.equal(chainProblem(t, base, a), null, message);
        const key = a.chainTripOrCandidate.filter((_, s) => a.chainKinds[s] === 2)
          .filter((trip, s, rides) => s === 0 || rides[s - 1] !== trip).join(',');
        assert.ok(!keys.has(key), `${message}: ride key ${key} twice`);
        keys.add(key);
        if (i > 0) {
          const p = list[i - 1];
          assert.ok(p.bestArrival < a.bestArrival || (p.bestArrival === a.bestArrival
            && (p.bestBoardings < a.bestBoardings || (p.bestBoardings === a.bestBoardings && p.bestWalkingSeconds <= a.bestWalkingSeconds))), message);
        }
      }
      if (limit !== 0) {
        const first = paretoEnds(roundReference(t, { ...base, bound: Math.min(scalar.bestBoardings + 1, 32) }))[0];
        assert.deepEqual([list[0].bestArrival, list[0].bestBoardings, list[0].bestWalkingSeconds],
          [first.arrival, first.boardings, first.walking], message);
      }
    }
  }
  assert.ok(journeys > 150, `only ${journeys} Pareto alternatives`);
});
