'use strict';
// The earliest-arrival and one-to-many queries across the boundary: result shapes per
// status, chain columns, absent optional fields, errors, and the kernel staying usable.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { TimetableKernel } = require('../..');
const { timetable, smallCity, scalarQuery } = require('./helpers/timetable');

const SCALAR_KEYS = [
  'supported', 'status', 'chainKinds', 'chainFromStops', 'chainToStops', 'chainTripOrCandidate',
  'chainBoardSequences', 'chainAlightSequences', 'chainDurations', 'chainArrivals', 'queryNs',
  'destinationSeedNs', 'originSeedNs', 'scanNs', 'chainNs', 'poppedStates', 'scannedDepartures', 'relaxedStops',
  'expandedTripRuns', 'dominatedTripBoardings', 'explicitTransferChecks',
];

function manyQuery(overrides = {}) {
  return {
    originStops: [0], originWalkSeconds: [0], destinationOffsets: [0, 1, 2], destinationStops: [2, 5],
    destinationWalkSeconds: [0, 30], excludedTrips: [], departure: 0, horizon: 86400,
    allowPreRideTransfers: true, ...overrides,
  };
}

test('a ready journey carries its chain, best values and counters', () => {
  const kernel = new TimetableKernel(smallCity());
  const result = kernel.routeScalarCsa(scalarQuery({ originWalkSeconds: [12.5], originCandidateIndices: [4294967295] }));
  assert.deepEqual(Object.keys(result), [...SCALAR_KEYS, 'bestArrival', 'bestBoardings', 'bestDestinationIndex']);
  assert.equal(result.supported, true);
  assert.equal(result.status, 'ready');
  assert.equal(result.bestArrival, 560);
  assert.equal(result.bestBoardings, 3);
  assert.equal(result.bestDestinationIndex, 0);
  // origin walk, ride 0->2, ride 2->3, transfer 3->4, ride 4->5
  assert.deepEqual(result.chainKinds, [3, 2, 2, 1, 2]);
  assert.deepEqual(result.chainFromStops, [-1, 0, 2, 3, 4]);
  assert.deepEqual(result.chainToStops, [0, 2, 3, 4, 5]);
  assert.deepEqual(result.chainTripOrCandidate, [-1, 0, 1, -1, 2]);
  assert.deepEqual(result.chainBoardSequences, [0, 1, 1, 0, 1]);
  assert.deepEqual(result.chainAlightSequences, [0, 2, 1, 0, 1]);
  assert.deepEqual(result.chainDurations, [13, 0, 0, 60, 0]);
  assert.deepEqual(result.chainArrivals, [12.5, 230, 360, 420, 560]);
  assert.equal(result.poppedStates, 0);
  assert.ok(result.queryNs > 0 && result.scannedDepartures > 0);
});

test('the step kinds doc/timetable.md names are the ones a chain holds, with the columns it gives them', () => {
  const doc = fs.readFileSync(path.join(__dirname, '..', '..', 'doc', 'timetable.md'), 'utf8');
  const section = doc.slice(doc.indexOf('## Journey chains'), doc.indexOf('## Realtime'));
  // Kind, step, from stop, to stop, trip or candidate, duration.
  const rows = [...section.matchAll(/^\| (\d+) \|(.*)\|$/gm)].map((m) => [Number(m[1]), ...m[2].split('|').map((c) => c.trim())]);
  // Origin walk, pre-ride transfer, ride, transfer, ride.
  const kernel = new TimetableKernel(timetable({
    stopCount: 5,
    trips: [{ stops: [1, 2], times: [[100, 200]] }, { stops: [3, 4], times: [[300, 400]] }],
    transfers: [[0, 1, 60], [2, 3, 30]],
  }));
  const r = kernel.routeScalarCsa(scalarQuery({ destinationStops: [4], originWalkSeconds: [9.5], originCandidateIndices: [7] }));
  assert.deepEqual([...new Set(r.chainKinds)].sort(), rows.map((row) => row[0]).sort());
  for (const [kind, , from, , trip, duration] of rows) {
    r.chainKinds.forEach((k, i) => {
      if (k !== kind) return;
      if (from === '−1') assert.equal(r.chainFromStops[i], -1, `kind ${kind}`);
      if (trip === '−1') assert.equal(r.chainTripOrCandidate[i], -1, `kind ${kind}`);
      if (duration === '0') assert.equal(r.chainDurations[i], 0, `kind ${kind}`);
    });
  }
  assert.deepEqual(r.chainKinds, [3, 1, 2, 1, 2]);
  assert.deepEqual([r.chainTripOrCandidate[0], r.chainDurations[0], r.chainDurations[1], r.chainDurations[3]], [7, 10, 60, 30]);
});

test('blocked and unsupported results leave their absent fields out', () => {
  const kernel = new TimetableKernel(smallCity());
  const blocked = kernel.routeScalarCsa(scalarQuery({ departure: 600 }));
  assert.equal(blocked.status, 'blocked');
  assert.equal(blocked.supported, true);
  assert.deepEqual(Object.keys(blocked), SCALAR_KEYS);
  assert.equal('reason' in blocked, false);
  assert.deepEqual(blocked.chainKinds, []);

  const outside = kernel.routeScalarCsa(scalarQuery({ originStops: [], originWalkSeconds: [], originCandidateIndices: [] }));
  assert.equal(outside.status, 'unsupported');
  assert.equal(outside.supported, false);
  assert.equal(outside.reason, 'origin_outside_kernel');
  assert.equal('bestArrival' in outside, false);
  const noDestination = kernel.routeScalarCsa(scalarQuery({
    destinationStops: [], destinationWalkSeconds: [], destinationCandidateIndices: [],
  }));
  assert.equal(noDestination.reason, 'destination_outside_kernel');
});

test('one-to-many answers every destination and agrees with the scalar query', () => {
  const kernel = new TimetableKernel(smallCity());
  const many = kernel.routeManyCsa(manyQuery());
  assert.equal(many.status, 'complete');
  assert.equal(many.algorithm, 'ondu_resident_generation_tagged_connection_scan_one_to_many');
  assert.deepEqual(many.bestArrivals, [230, 590]);
  assert.equal('bestDestinationIndex' in many, false);
  const unreachable = kernel.routeManyCsa(manyQuery({ originStops: [3], departure: 400 }));
  assert.deepEqual(unreachable.bestArrivals, [Infinity, 590]);
  const far = kernel.routeManyCsa(manyQuery({ departure: 600 }));
  assert.deepEqual(far.bestArrivals, [Infinity, Infinity]);
  const single = kernel.routeScalarCsa(scalarQuery({ destinationWalkSeconds: [30] }));
  assert.equal(single.bestArrival, 590);
});

test('query errors come before the receiver is used, and the kernel stays usable', () => {
  const kernel = new TimetableKernel(smallCity());
  const cases = [
    [() => kernel.routeScalarCsa({}), 'InvalidArg', 'Missing field `originStops`'],
    [() => kernel.routeScalarCsa(scalarQuery({ allowPreRideTransfers: undefined })), 'InvalidArg',
      'Missing field `allowPreRideTransfers`'],
    [() => kernel.routeScalarCsa(scalarQuery({ maximumBoardings: 0 })), 'GenericFailure',
      'maximumBoardings must be between 1 and 32.'],
    [() => kernel.routeScalarCsa(scalarQuery({ maximumBoardings: 33 })), 'GenericFailure',
      'maximumBoardings must be between 1 and 32.'],
    [() => kernel.routeScalarCsa(scalarQuery({ originWalkSeconds: [] })), 'GenericFailure',
      'Ondu timetable query arrays or bounds are inconsistent.'],
    [() => kernel.routeManyCsa(manyQuery({ allowPostRideTransfers: null })), 'ArrayExpected',
      'Failed to get Array length on TimetableManyQueryInput.allowPostRideTransfers'],
    [() => kernel.routeManyCsa(manyQuery({ allowPostRideTransfers: [true, 1] })), 'BooleanExpected',
      'Expected a boolean value on TimetableManyQueryInput.allowPostRideTransfers'],
  ];
  for (const [call, code, message] of cases) {
    assert.throws(call, (e) => e instanceof Error && e.code === code && e.message === message, message);
    assert.equal(kernel.routeScalarCsa(scalarQuery()).bestArrival, 560, 'usable after a failure');
  }
});

test('sequences of 2^31 and above come back exact', () => {
  const big = 2 ** 31 + 7;
  const kernel = new TimetableKernel(timetable({
    stopCount: 3,
    trips: [{ stops: [0, 1, 2], times: [[10, 20], [20, 30]], firstSequence: big }],
  }));
  const result = kernel.routeScalarCsa(scalarQuery({ destinationStops: [2] }));
  assert.deepEqual(result.chainBoardSequences, [0, big]);
  assert.deepEqual(result.chainAlightSequences, [0, big + 1]);
});
