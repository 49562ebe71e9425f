'use strict';
// The round queries through the JavaScript surface: result shapes, errors and outcomes with
// their exact texts, reuse of the scalar envelope, the label budget, the capped scalar query,
// alternatives, and the kernel diagnostics.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel } = require('../..');
const { timetable, smallCity, scalarQuery } = require('./helpers/timetable');

// smallCity: 0 -> 2 (trip 0), 2 -> 3 (trip 1), walk 3 -> 4, 4 -> 5 (trip 2): at 5 by 560.
function paretoQuery(overrides = {}) {
  return {
    ...scalarQuery(), earliestArrival: 560, boardingUpperBound: 3, candidateDestinationIndex: 9,
    candidateWalkingSeconds: 1000, arrivalSlackSeconds: 0, transferPenaltySeconds: 0, walkReluctance: 0, ...overrides,
  };
}

function alternativeQuery(overrides = {}) {
  return { ...scalarQuery(), earliestArrival: 560, arrivalSlackSeconds: 0, bestBoardings: 3, ...overrides };
}

const fails = (call, code, message) =>
  assert.throws(call, (e) => e instanceof Error && e.code === code && e.message === message, message);

const FIXED_KEYS = [
  'supported', 'status', 'improvedCandidate', 'chainKinds', 'chainFromStops', 'chainToStops', 'chainTripOrCandidate',
  'chainBoardSequences', 'chainAlightSequences', 'chainDurations', 'chainArrivals', 'queryNs', 'corridorNs',
  'forwardNs', 'reverseNs', 'roundNs', 'corridorExitEvents', 'corridorRunSegments', 'corridorTransferEdges',
  'forwardDepartureEvents', 'forwardRunSegments', 'forwardTransferEdges', 'scannedDepartures', 'relaxedStops',
  'expandedTripRuns', 'dominatedTripBoardings', 'explicitTransferChecks', 'dominatedCandidateLabels',
  'dominatedExistingLabels', 'terminalCandidatesEvaluated', 'paretoLabels', 'runProfiles', 'restrictionMode',
  'forwardRestrictionApplied', 'reverseRestrictionApplied', 'scalarEnvelopeReused', 'forwardEnvelopeBuilt',
  'reverseCorridorBuilt', 'retainedRunLayerMemberships', 'totalRunLayerMemberships',
  'retainedSegmentLayerMemberships', 'totalSegmentLayerMemberships', 'retainedStopDeadlineMemberships',
  'totalStopDeadlineMemberships', 'retainedUniqueRuns', 'restrictionBytes', 'labelBytes',
];
const BEST_KEYS = ['bestArrival', 'bestBoardings', 'bestDestinationIndex', 'bestWalkingSeconds', 'bestGeneralizedSeconds'];

// What a query answers, without its timings and work figures.
const answerOf = (r) => ({
  status: r.status, improvedCandidate: r.improvedCandidate, chainKinds: r.chainKinds, chainToStops: r.chainToStops,
  chainTripOrCandidate: r.chainTripOrCandidate, chainArrivals: r.chainArrivals,
  best: BEST_KEYS.map((k) => r[k]), alternatives: r.alternatives,
});

test('a ready result lists its fields in order and carries the journey', () => {
  const kernel = new TimetableKernel(smallCity());
  const result = kernel.routeParetoRoundCsa(paretoQuery({ restrictionMode: undefined }));
  assert.deepEqual(Object.keys(result), [...FIXED_KEYS, ...BEST_KEYS]);
  assert.equal(result.restrictionMode, 'anchor+both');
  assert.equal(result.forwardRestrictionApplied && result.reverseRestrictionApplied && result.reverseCorridorBuilt, true);
  assert.equal(result.improvedCandidate, true);
  assert.deepEqual(result.chainKinds, [3, 2, 2, 1, 2]);
  assert.deepEqual(result.chainFromStops, [-1, 0, 2, 3, 4]);
  assert.deepEqual(result.chainTripOrCandidate, [0, 0, 1, -1, 2]);
  assert.deepEqual(result.chainArrivals, [0, 230, 360, 420, 560]);
  assert.deepEqual(BEST_KEYS.map((k) => result[k]), [560, 3, 0, 60, 560]);
  assert.equal(result.labelBytes, 56 * result.paretoLabels);
  assert.equal(result.runProfiles, result.expandedTripRuns);

  // A journey equal to the candidate does not replace it; the candidate's values come back.
  const same = kernel.routeParetoRoundCsa(paretoQuery({ candidateWalkingSeconds: 60 }));
  assert.equal(same.improvedCandidate, false);
  assert.deepEqual(same.chainKinds, []);
  assert.deepEqual(BEST_KEYS.map((k) => same[k]), [560, 3, 9, 60, 560]);
  // The deadline objective takes a journey with fewer rides however late (within the slack).
  const fewer = kernel.routeParetoRoundCsa(paretoQuery({
    destinationStops: [3], earliestArrival: 360, boardingUpperBound: 2, deadlineObjective: true,
  }));
  assert.equal(fewer.bestBoardings, 2);
});

test('errors come in order with their exact texts', () => {
  const kernel = new TimetableKernel(smallCity());
  const mode = (text) => `Unknown Pareto restriction mode ${text}; expected anchor-only, anchor+forward, anchor+reverse, or anchor+both.`;
  const inconsistent = 'Ondu round timetable query arrays or bounds are inconsistent.';
  const cases = [
    [{ restrictionMode: 'Anchor-only' }, mode('"Anchor-only"')],
    [{ restrictionMode: 'anchor+both ' }, mode('"anchor+both "')],
    [{ restrictionMode: 'a"b\\c\td\ne' }, mode('"a\\"b\\\\c\\td\\ne"')],
    [{ restrictionMode: 'both', boardingUpperBound: 0 }, mode('"both"')],
    [{ boardingUpperBound: 0 }, inconsistent],
    [{ boardingUpperBound: 33 }, inconsistent],
    [{ earliestArrival: -1 }, inconsistent],
    [{ horizon: -1 }, inconsistent],
    [{ originWalkSeconds: [-0.5] }, inconsistent],
    [{ destinationWalkSeconds: [Infinity] }, inconsistent],
    [{ originCandidateIndices: [] }, inconsistent],
    [{ destinationStops: [6] }, inconsistent],
    [{ walkReluctance: -1 }, inconsistent],
    [{ transferPenaltySeconds: NaN }, inconsistent],
    [{ candidateWalkingSeconds: Infinity }, inconsistent],
    [{ collectAlternatives: true, alternativeRanking: 'Ranked' }, 'Alternative ranking must be pareto or ranked.'],
  ];
  for (const [change, message] of cases) {
    fails(() => kernel.routeParetoRoundCsa(paretoQuery(change)), 'GenericFailure', message);
  }
  fails(() => kernel.routeParetoRoundCsa({}), 'InvalidArg', 'Missing field `originStops`');
  fails(() => kernel.routeParetoRoundCsa(paretoQuery({ restrictionMode: 3 })), 'StringExpected',
    'Expected a string for text, got Number 3 on TimetableParetoQueryInput.restrictionMode');
  // Accepted edges: the bounds 1 and 32, -0 walks, an earliest arrival at the departure,
  // a horizon before the earliest arrival, a bad ranking when nothing is collected.
  for (const change of [{ boardingUpperBound: 1 }, { boardingUpperBound: 32 }, { originWalkSeconds: [-0] },
    { earliestArrival: 0 }, { horizon: 400 }, { alternativeRanking: 'bogus' }]) {
    const result = kernel.routeParetoRoundCsa(paretoQuery({ ...change, restrictionMode: 'anchor-only' }));
    assert.equal(result.status, 'ready', JSON.stringify(change));
  }
});

test('unsupported outcomes keep their mode and nothing else', () => {
  const kernel = new TimetableKernel(smallCity());
  const cases = [
    // No destination comes before the ranking check.
    [{ destinationStops: [], destinationWalkSeconds: [], destinationCandidateIndices: [], collectAlternatives: true,
      alternativeRanking: 'bogus', restrictionMode: 'anchor+forward' }, 'destination_outside_kernel', 'anchor+forward'],
    [{ originStops: [], originWalkSeconds: [], originCandidateIndices: [], restrictionMode: 'anchor-only' },
      'origin_outside_kernel', 'anchor-only'],
    // The reverse corridor closes an origin that nothing useful leaves after the departure.
    [{ originStops: [1], departure: 200 }, 'origin_outside_kernel', 'anchor+both'],
  ];
  for (const [change, reason, restrictionMode] of cases) {
    const result = kernel.routeParetoRoundCsa(paretoQuery(change));
    assert.deepEqual(Object.keys(result), [...FIXED_KEYS, 'reason']);
    assert.equal(result.supported, false);
    assert.equal(result.status, 'unsupported');
    assert.equal(result.reason, reason);
    assert.equal(result.restrictionMode, restrictionMode);
    assert.equal(result.forwardRestrictionApplied, restrictionMode !== 'anchor-only' && restrictionMode !== 'anchor+reverse');
    assert.ok(result.queryNs > 0);
    for (const key of FIXED_KEYS.slice(12)) {
      if (!['restrictionMode', 'forwardRestrictionApplied', 'reverseRestrictionApplied'].includes(key)) {
        assert.ok(result[key] === 0 || result[key] === false, key);
      }
    }
  }
  // Outside the corridor but fine under the anchor alone.
  assert.equal(kernel.routeParetoRoundCsa(paretoQuery({ originStops: [1], departure: 200, restrictionMode: 'anchor-only' })).status, 'ready');
});

test('finite but extreme numbers neither close the corridor nor stop the rounds', () => {
  const kernel = new TimetableKernel(smallCity());
  // earliestArrival + slack overflows to an infinite deadline: every stop stays open.
  const late = kernel.routeParetoRoundCsa(paretoQuery({
    earliestArrival: 1e308, arrivalSlackSeconds: Number.MAX_VALUE, deadlineObjective: true,
  }));
  assert.deepEqual([late.status, late.improvedCandidate, late.bestArrival], ['ready', true, 560]);
  // A penalty so large that the cost bound is infinite minus infinite prunes nothing.
  const costly = kernel.routeParetoRoundCsa(paretoQuery({ transferPenaltySeconds: 1e308 }));
  assert.deepEqual([costly.improvedCandidate, costly.bestBoardings, costly.bestGeneralizedSeconds], [true, 3, Infinity]);
  // A candidate id of 2^32 - 1 comes back whole.
  const unimproved = kernel.routeParetoRoundCsa(paretoQuery({ candidateDestinationIndex: 4294967295, earliestArrival: 500, restrictionMode: 'anchor-only' }));
  assert.equal(unimproved.bestDestinationIndex, 4294967295);
});

test('a matching Pareto query reuses the scalar envelope until another query drops it', () => {
  const kernel = new TimetableKernel(smallCity());
  const fresh = (query) => answerOf(new TimetableKernel(smallCity()).routeParetoRoundCsa(query));
  const flags = (r) => [r.scalarEnvelopeReused, r.forwardEnvelopeBuilt];
  const query = paretoQuery({ arrivalSlackSeconds: 100 });
  assert.equal(kernel.routeScalarCsa(scalarQuery()).bestArrival, 560);
  const first = kernel.routeParetoRoundCsa(query);
  assert.deepEqual(flags(first), [true, false]);
  assert.deepEqual(answerOf(first), fresh(query));
  assert.deepEqual(flags(kernel.routeParetoRoundCsa(query)), [true, false]);
  assert.deepEqual(flags(kernel.routeParetoRoundCsa({ ...query, restrictionMode: 'anchor+forward' })), [true, false]);
  // An anchor-only query in between drops the envelope.
  kernel.routeParetoRoundCsa({ ...query, restrictionMode: 'anchor-only' });
  assert.deepEqual(flags(kernel.routeParetoRoundCsa(query)), [false, true]);
  // -0 against a stored +0 departure does not match; -0 against +0 walks does.
  kernel.routeScalarCsa(scalarQuery());
  const negative = kernel.routeParetoRoundCsa({ ...query, departure: -0 });
  assert.deepEqual(flags(negative), [false, true]);
  assert.deepEqual(answerOf(negative), fresh({ ...query, departure: -0 }));
  kernel.routeScalarCsa(scalarQuery());
  assert.deepEqual(flags(kernel.routeParetoRoundCsa({ ...query, originWalkSeconds: [-0] })), [true, false]);
  // An earliest arrival before the scalar one, or other seeds, do not match either.
  kernel.routeScalarCsa(scalarQuery());
  assert.deepEqual(flags(kernel.routeParetoRoundCsa({ ...query, earliestArrival: 559, walkReluctance: 1 })), [false, true]);
  kernel.routeScalarCsa(scalarQuery());
  assert.deepEqual(flags(kernel.routeParetoRoundCsa({ ...query, allowPostRideTransfers: false })), [false, true]);
  // A blocked scalar query leaves no envelope.
  kernel.routeScalarCsa(scalarQuery({ destinationStops: [0] }));
  assert.deepEqual(flags(kernel.routeParetoRoundCsa(query)), [false, true]);
});

test('a search needing more than 2,000,000 labels stops with the budget outcome and leaves the kernel as new', () => {
  // 40 origins, each with its own run to stop X; the earlier a run arrives the more its
  // rider walked, so X holds 40 labels that all survive, and so do the 50,000 stops one
  // footpath away from X. The destination (an origin) is never reached, so nothing prunes.
  const origins = 40;
  const targets = 50000;
  const X = origins;
  const input = timetable({
    stopCount: origins + 1 + targets,
    trips: Array.from({ length: origins }, (_, i) => ({ stops: [i, X], times: [[1000 + i, 2000 + i]] })),
    transfers: Array.from({ length: targets }, (_, k) => [X, X + 1 + k, 1]),
  });
  const query = {
    originStops: Array.from({ length: origins }, (_, i) => i),
    originWalkSeconds: Array.from({ length: origins }, (_, i) => 200 - i),
    originCandidateIndices: Array.from({ length: origins }, (_, i) => i),
    destinationStops: [0], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
    departure: 0, horizon: 10000, allowPreRideTransfers: false, earliestArrival: 10000, boardingUpperBound: 1,
    candidateDestinationIndex: 0, candidateWalkingSeconds: 1e9, arrivalSlackSeconds: 0, transferPenaltySeconds: 0,
    walkReluctance: 0, restrictionMode: 'anchor-only',
  };
  const kernel = new TimetableKernel(input);
  const result = kernel.routeParetoRoundCsa(query);
  assert.equal(result.status, 'unsupported');
  assert.equal(result.reason, 'native_round_workspace_budget_exceeded');
  assert.ok(kernel.diagnostics().workspaceBytes > 56 * 2000000);

  const small = {
    ...query, originStops: [7], originWalkSeconds: [3], originCandidateIndices: [7], destinationStops: [X],
    restrictionMode: 'anchor+both',
  };
  const again = kernel.routeParetoRoundCsa(small);
  assert.deepEqual(answerOf(again), answerOf(new TimetableKernel(input).routeParetoRoundCsa(small)));
  assert.equal(again.bestArrival, 2007);
});

test('the capped scalar query: blocked outcomes, the witness chain and destination ids of 2^31', () => {
  const kernel = new TimetableKernel(smallCity());
  const plain = (r) => ({ status: r.status, reason: r.reason, supported: r.supported });
  // Blocked without the cap: that result as it is, with no reason.
  assert.deepEqual(plain(kernel.routeScalarCsa(scalarQuery({ originStops: [5], maximumBoardings: 3 }))),
    { status: 'blocked', reason: undefined, supported: true });
  // Beyond the cap, or with no origin at all: blocked, no path within the limit.
  for (const change of [{ maximumBoardings: 2 }, { originStops: [], originWalkSeconds: [], originCandidateIndices: [], maximumBoardings: 3 },
    { destinationStops: [], destinationWalkSeconds: [], destinationCandidateIndices: [], maximumBoardings: 3 }]) {
    const result = kernel.routeScalarCsa(scalarQuery(change));
    assert.deepEqual(plain(result), { status: 'blocked', reason: 'no_path_within_transfer_limit', supported: true });
    assert.deepEqual([result.scanNs, result.relaxedStops, result.chainKinds.length], [0, 0, 0]);
  }
  const capped = kernel.routeScalarCsa(scalarQuery({ maximumBoardings: 3 }));
  const uncapped = kernel.routeScalarCsa(scalarQuery());
  for (const key of ['status', 'bestArrival', 'bestBoardings', 'bestDestinationIndex', 'chainKinds', 'chainArrivals']) {
    assert.deepEqual(capped[key], uncapped[key], key);
  }
  assert.deepEqual([capped.destinationSeedNs, capped.originSeedNs, capped.chainNs, capped.poppedStates], [0, 0, 0, 0]);

  // Stop 1 is reached first but only by a seed whose id reads as negative; stop 2 by two rides
  // at 200 or one at 300. Capped at one ride, the answer is 300 at stop 2.
  const ids = new TimetableKernel(timetable({
    stopCount: 4,
    trips: [
      { stops: [0, 1], times: [[50, 100]] }, { stops: [0, 2], times: [[60, 300]] },
      { stops: [0, 3], times: [[70, 120]] }, { stops: [3, 2], times: [[150, 200]] },
    ],
  }));
  const big = 2 ** 31;
  const toTwo = scalarQuery({ destinationStops: [2, 1, 2], destinationWalkSeconds: [10, 0, 0], destinationCandidateIndices: [5, big, big + 1] });
  const oneRide = ids.routeScalarCsa({ ...toTwo, maximumBoardings: 1 });
  assert.deepEqual([oneRide.status, oneRide.bestArrival, oneRide.bestBoardings, oneRide.bestDestinationIndex], ['ready', 310, 1, 5]);
  const scalar = ids.routeScalarCsa(toTwo);
  assert.deepEqual([scalar.bestArrival, scalar.bestBoardings, scalar.bestDestinationIndex], [210, 2, 5]);
  const pareto = ids.routeParetoRoundCsa({ ...paretoQuery(), ...toTwo, earliestArrival: 210, boardingUpperBound: 2 });
  assert.deepEqual([pareto.bestArrival, pareto.bestDestinationIndex], [210, 5]);
  // Only unusable ids: the destination is counted, never reached.
  const none = { ...toTwo, destinationStops: [1], destinationWalkSeconds: [0], destinationCandidateIndices: [big] };
  assert.equal(ids.routeScalarCsa(none).status, 'blocked');
  assert.equal(ids.routeParetoRoundCsa({ ...paretoQuery(), ...none, earliestArrival: 100, boardingUpperBound: 1 }).improvedCandidate, false);
});

test('alternatives: the boarding bound, rankings, the limit and the anchor-only rerun', () => {
  const kernel = new TimetableKernel(smallCity());
  // No journey arrives by 500, so the result repeats the candidate with its boarding bound.
  const bound = (change) => {
    const r = kernel.routeAlternativesCsa(alternativeQuery({ earliestArrival: 500, ...change }));
    assert.deepEqual([r.improvedCandidate, r.bestArrival, r.bestWalkingSeconds, r.bestDestinationIndex, r.bestGeneralizedSeconds],
      [false, 500, 1.7976931348623157e308, 0, 500]);
    assert.deepEqual(r.alternatives, []);
    return r.bestBoardings;
  };
  assert.equal(bound({ ranking: 'ranked', bestBoardings: 2 }), 3);
  assert.equal(bound({ ranking: 'ranked', bestBoardings: 2, maximumBoardings: 2 }), 2);
  assert.equal(bound({ ranking: 'ranked', bestBoardings: 35, maximumBoardings: 40 }), 32);
  assert.equal(bound({ ranking: 'ranked', bestBoardings: 0 }), 1);
  assert.equal(bound({ ranking: 'pareto', bestBoardings: 3, maximumBoardings: 1 }), 3);
  const inconsistent = 'Ondu round timetable query arrays or bounds are inconsistent.';
  fails(() => kernel.routeAlternativesCsa(alternativeQuery({ bestBoardings: 0 })), 'GenericFailure', inconsistent);
  fails(() => kernel.routeAlternativesCsa(alternativeQuery({ ranking: 'ranked', maximumBoardings: 0 })), 'GenericFailure', inconsistent);
  fails(() => kernel.routeAlternativesCsa(alternativeQuery({ ranking: 'Ranked', bestBoardings: 40 })), 'GenericFailure', inconsistent);
  fails(() => kernel.routeAlternativesCsa(alternativeQuery({ ranking: 'Ranked' })), 'GenericFailure',
    'Alternative ranking must be pareto or ranked.');

  const pareto = kernel.routeAlternativesCsa(alternativeQuery({ arrivalSlackSeconds: 1000 }));
  assert.deepEqual(Object.keys(pareto), [...FIXED_KEYS, ...BEST_KEYS, 'alternatives']);
  assert.deepEqual(Object.keys(pareto.alternatives[0]), ['bestArrival', 'bestBoardings', 'bestDestinationIndex',
    'bestWalkingSeconds', 'chainKinds', 'chainFromStops', 'chainToStops', 'chainTripOrCandidate', 'chainBoardSequences',
    'chainAlightSequences', 'chainDurations', 'chainArrivals']);
  assert.deepEqual(pareto.alternatives.map((a) => [a.bestArrival, a.bestBoardings, a.bestWalkingSeconds]), [[560, 3, 60]]);
  assert.deepEqual(kernel.routeAlternativesCsa(alternativeQuery({ ranking: 'ranked', limit: 0 })).alternatives, []);
  assert.equal(kernel.routeAlternativesCsa(alternativeQuery({ ranking: 'ranked', limit: 5 })).alternatives.length, 1);

  // Every origin outside the corridor: one rerun with the anchor alone, which reports its mode.
  const rerun = kernel.routeAlternativesCsa(alternativeQuery({ originStops: [1], departure: 200 }));
  assert.deepEqual([rerun.status, rerun.restrictionMode, rerun.improvedCandidate], ['ready', 'anchor-only', false]);
  assert.deepEqual(rerun.alternatives, []);
  const nowhere = kernel.routeAlternativesCsa(alternativeQuery({ originStops: [], originWalkSeconds: [], originCandidateIndices: [] }));
  assert.deepEqual([nowhere.status, nowhere.reason, nowhere.restrictionMode, 'alternatives' in nowhere],
    ['unsupported', 'origin_outside_kernel', 'anchor-only', false]);
});

test('diagnostics: thirteen fields, fixed counts, and workspace bytes that grow with the round queries', () => {
  const kernel = new TimetableKernel(smallCity());
  const first = kernel.diagnostics();
  assert.deepEqual(Object.keys(first), ['stopCount', 'stateCount', 'segmentCount', 'tripCount', 'runCount',
    'transferCount', 'transferBoardSlackSeconds', 'workspaceBytes', 'sourceArrayBytes', 'nativeIndexBytes',
    'arrayBytes', 'zeroCopyArrays', 'algorithm']);
  assert.deepEqual(kernel.diagnostics(), first);
  // 7 segment columns and tripStart at 4 bytes, 4 flag columns at 1, the same-stop minimums at 4 per stop.
  const { stopCount, stateCount, segmentCount, tripCount, runCount, transferCount, sourceArrayBytes } = first;
  assert.deepEqual([stopCount, stateCount, segmentCount, tripCount, runCount, transferCount], [6, 48, 4, 3, 3, 1]);
  assert.equal(sourceArrayBytes, 4 * (7 * 4 + 4) + (3 * 4 + 6) + 4 * 6);
  assert.equal(first.arrayBytes, first.sourceArrayBytes + first.nativeIndexBytes);
  assert.deepEqual([first.zeroCopyArrays, first.algorithm], [true, 'exact_connection_scan_no_heuristic']);

  kernel.routeParetoRoundCsa(paretoQuery());
  const after = kernel.diagnostics();
  assert.ok(after.workspaceBytes > first.workspaceBytes);
  assert.deepEqual({ ...after, workspaceBytes: 0 }, { ...first, workspaceBytes: 0 });
  // The first matrix with journeys makes its workspace, which counts from then on.
  kernel.routeMatrixCsa({
    originOffsets: [0, 1], originStops: [0], originWalkSeconds: [0], allowPreRideTransfers: [false],
    destinationOffsets: [0, 1], destinationStops: [5], destinationWalkSeconds: [0], departure: 0, horizon: 600,
    arriveBy: false, includeJourneys: true,
  });
  assert.ok(kernel.diagnostics().workspaceBytes > after.workspaceBytes);

  const empty = new TimetableKernel(timetable({ stopCount: 2, minimumTransferBufferSeconds: 45 })).diagnostics();
  assert.deepEqual([empty.segmentCount, empty.tripCount, empty.runCount, empty.transferBoardSlackSeconds], [0, 0, 0, 45]);
});
