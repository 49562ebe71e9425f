'use strict';
// Realtime timetables, station paths and their validation, and transfer paths across the
// boundary: result names and kinds, the failure texts and statuses, nested record errors,
// and a realtime result handed unchanged to the TimetableKernel constructor.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  compileRealtimeTimetable, compileStationPaths, validateStationPaths, compileTransferPaths, TimetableKernel,
} = require('../..');
const { timetable } = require('./helpers/timetable');

const u32 = (...values) => Uint32Array.from(values);
const u8 = (...values) => Uint8Array.from(values);
const f64 = (...values) => Float64Array.from(values);
const throwsWith = (fn, code, message) => assert.throws(fn, (e) => e.code === code && e.message === message, message);

// Three trips over five stops; trip 1 has base runs [7, 7, 9] and breaks at its second segment.
function base(overrides = {}) {
  return {
    stopCount: 5,
    departureSeconds: u32(100, 160, 300, 360, 410, 500),
    arrivalSeconds: u32(150, 200, 350, 400, 450, 550),
    fromStop: u32(0, 1, 2, 3, 4, 0),
    toStop: u32(1, 2, 3, 4, 0, 4),
    sequence: u32(1, 2, 4, 5, 6, 1),
    segmentRun: u32(0, 0, 7, 7, 9, 3),
    continuityBreak: u8(1, 0, 0, 1, 0, 1),
    canBoard: u8(1, 1, 1, 1, 1, 1),
    canAlight: u8(1, 1, 1, 1, 1, 1),
    tripStart: u32(0, 2, 5, 6),
    canceled: u8(0, 0, 0),
    replacements: [],
    ...overrides,
  };
}
const call = (stop, arrival, departure, sequence, canBoard = true, canAlight = true) => ({
  stop, arrival, departure, sequence, canBoard, canAlight,
});

test('realtime compilation renumbers runs, cancels and replaces trips, and builds a kernel', () => {
  const plain = compileRealtimeTimetable(base());
  assert.deepEqual(Object.keys(plain), ['departureSeconds', 'arrivalSeconds', 'fromStop', 'toStop', 'sequence',
    'segmentTrip', 'segmentRun', 'continuityBreak', 'canBoard', 'canAlight', 'tripStart', 'departureOffset',
    'departureOrder', 'runCount', 'activeSegmentCount', 'realtimeTripIndices']);
  assert.ok(plain.canAlight instanceof Uint8Array && plain.realtimeTripIndices instanceof Uint32Array);
  assert.deepEqual([...plain.segmentRun], [0, 0, 1, 2, 3, 4]);  // trip 1 gets r, r+1, r+2
  assert.deepEqual([...compileRealtimeTimetable(base({ continuityBreak: u8(1, 0, 0, 0, 0, 1) })).segmentRun],
    [0, 0, 1, 1, 2, 3]);  // r, r, r+1
  assert.equal(plain.runCount, 5);

  const changed = compileRealtimeTimetable(base({
    canceled: u8(1, 0, 0),
    replacements: [{ trip: 1, stops: [call(4, 600, 610, 3), call(2, 620, 630, 8, false), call(0, 640, 640, 9)] }],
  }));
  assert.deepEqual([...changed.tripStart], [0, 0, 2, 3]);
  assert.deepEqual([...changed.departureSeconds], [610, 630, 500]);
  assert.deepEqual([...changed.segmentRun], [0, 0, 1]);
  assert.deepEqual([...changed.canBoard], [1, 0, 1]);
  assert.deepEqual([...changed.realtimeTripIndices], [1]);
  assert.equal(changed.activeSegmentCount, 3);

  // The compiled columns with the caller's unchanged transfer index build a kernel.
  const kernelInput = timetable({ stopCount: 5, transfers: [[1, 3, 60]] });
  const kernel = new TimetableKernel({ ...kernelInput, ...changed, stopCount: 5 });
  const answer = kernel.routeScalarCsa({
    originStops: [4], originWalkSeconds: [0], originCandidateIndices: [0],
    destinationStops: [0], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
    departure: 0, horizon: 3600, allowPreRideTransfers: true,
  });
  assert.equal(answer.bestArrival, 640);
  assert.deepEqual([...answer.chainTripOrCandidate].filter((_, k) => answer.chainKinds[k] === 2), [1]);

  const empty = compileRealtimeTimetable(base({
    departureSeconds: u32(), arrivalSeconds: u32(), fromStop: u32(), toStop: u32(), sequence: u32(),
    segmentRun: u32(), continuityBreak: u8(), canBoard: u8(), canAlight: u8(), tripStart: u32(0), canceled: u8(),
  }));
  assert.deepEqual([...empty.departureOffset], [0, 0, 0, 0, 0, 0]);
  assert.equal(empty.runCount, 0);
  assert.equal(empty.activeSegmentCount, 0);
});

test('realtime failures', () => {
  const trip = (t, reason) => `Invalid realtime timetable trip ${t}: ${reason}.`;
  const long = Array.from({ length: 32769 }, (_, k) => call(k % 5, k, k, k));
  assert.equal(compileRealtimeTimetable(base({ replacements: [{ trip: 0, stops: long }] })).activeSegmentCount, 32772);
  const cases = [
    [{ replacements: [{ trip: 0, stops: [...long, call(0, 32769, 32769, 32769)] }] }, trip(0, 'unsupported stop count')],
    [{ replacements: [{ trip: 2, stops: [call(0, 0, 1048576, 1)] }] }, trip(2, 'non-monotonic or unsupported event time')],
    [{ replacements: [{ trip: 2, stops: [call(0, 3.5, 4, 1)] }] }, trip(2, 'non-monotonic or unsupported event time')],
    [{ replacements: [{ trip: 2, stops: [call(0, 0, 0, 2), call(1, 0, 0, 2)] }] },
      trip(2, 'non-increasing or unsupported stop sequence')],
    [{ replacements: [{ trip: 2, stops: [call(5, 0, 0, 1)] }] }, trip(2, 'unknown stop index')],
    [{ replacements: [{ trip: 2, stops: [call(9, 0, 0, 1)] }, { trip: 1, stops: [call(0, 0, 0, -1)] }] },
      trip(1, 'non-increasing or unsupported stop sequence')],
    [{ canceled: u8(0, 1, 0), replacements: [{ trip: 1, stops: [] }, { trip: 1, stops: [] }] },
      trip(1, 'unknown or duplicate original trip index')],
    [{ replacements: [{ trip: 3, stops: [] }] }, trip(3, 'unknown or duplicate original trip index')],
    [{ canBoard: u8(1, 1, 2, 1, 1, 1) }, 'Malformed base realtime timetable arrays'],
    [{ tripStart: u32(0, 5, 2, 6) }, 'Malformed base realtime timetable arrays'],
    [{ toStop: u32(1, 2, 3, 4, 0, 5) }, 'Malformed base realtime timetable arrays'],
  ];
  for (const [overrides, message] of cases) throwsWith(() => compileRealtimeTimetable(base(overrides)), 'InvalidArg', message);
  assert.equal(compileRealtimeTimetable(base({
    replacements: [{ trip: 2, stops: [call(0, 1048575, 1048575, 0), call(1, 1048575, 1048575, 4294967295)] }],
  })).departureSeconds[5], 1048575);
  throwsWith(() => compileRealtimeTimetable(base({ replacements: [{ trip: 2, stops: [{ ...call(0, 0, 0, 1), canBoard: 1 }] }] })),
    'BooleanExpected', 'Expected a boolean value on RealtimeCallInput.canBoard on RealtimeTripInput.stops'
      + ' on RealtimeTimetableInput.replacements');
  throwsWith(() => compileRealtimeTimetable(base({ replacements: [{ stops: [] }] })), 'InvalidArg',
    'Missing field `trip` on RealtimeTimetableInput.replacements');

  // A getter inside a replacement call that detaches a base column fails the call.
  const detaching = base();
  const stop = call(0, 0, 0, 1);
  Object.defineProperty(stop, 'canAlight', { enumerable: true, get: () => {
    const { port1 } = new MessageChannel();
    port1.postMessage(detaching.departureSeconds.buffer, [detaching.departureSeconds.buffer]);
    port1.close();
    return true;
  } });
  detaching.replacements = [{ trip: 2, stops: [stop] }];
  throwsWith(() => compileRealtimeTimetable(detaching), 'GenericFailure',
    'Ondu timetable kernel arrays were detached or resized.');
});

// Five stops on a line at the equator, 100 m apart.
function stations(overrides = {}) {
  const coordinates = new Float64Array(10);
  for (let i = 0; i < 5; i += 1) coordinates[2 * i] = (i * 100) / (6371008.8 * Math.PI / 180);
  return {
    coordinates, platforms: u8(1, 1, 1, 1, 1), edges: [], groups: [], forbiddenFrom: u32(), forbiddenTo: u32(),
    fallbackSource: 99, walkingSpeedKph: 4.8, ...overrides,
  };
}
const edge = (from, to, seconds, distance, source = 1, street = false) => ({ from, to, seconds, distance, source, street });
const validationOf = (paths, stopCount) => ({ stopCount, sourceCount: paths.sourceIds.length, ...paths });

test('station paths: Pareto walks, forbidden pairs, street edges and fallback walks, then validation', () => {
  const pareto = compileStationPaths(stations({
    edges: [edge(0, 1, 50, 150, 10), edge(0, 2, 75, 100, 20), edge(0, 3, 50, 150, 30),
      edge(1, 4, 50, 150, 11), edge(2, 4, 75, 100, 21), edge(3, 4, 50, 150, 31)],
  }));
  assert.deepEqual(Object.keys(pareto), ['offsets', 'pathOffsets', 'from', 'to', 'seconds', 'distanceM', 'pathStops',
    'pathSources', 'sourceIds']);
  assert.ok(pareto.seconds instanceof Float64Array && pareto.sourceIds instanceof Uint32Array);
  const toFour = [...pareto.to.keys()].filter((p) => pareto.from[p] === 0 && pareto.to[p] === 4);
  assert.deepEqual(toFour.map((p) => [pareto.seconds[p], pareto.distanceM[p]]), [[100, 300], [150, 200]]);
  assert.equal(validateStationPaths(validationOf(pareto, 5)), undefined);

  const forbidden = compileStationPaths(stations({
    edges: [edge(0, 1, 10, 10), edge(0, 2, 10, 10), edge(2, 1, 10, 10)], forbiddenFrom: u32(0), forbiddenTo: u32(1),
  }));
  assert.deepEqual([...forbidden.pathStops.slice(forbidden.pathOffsets[1], forbidden.pathOffsets[2])], [0, 2, 1]);

  // Platforms 10 m apart walk 120 s; a street edge blocks only its own ordered pair's walk.
  const near = stations({ groups: [{ members: [0, 1], declared: false }], edges: [edge(1, 0, 1, 1, 5, true)] });
  near.coordinates[2] /= 10;
  const walks = compileStationPaths(near);
  assert.deepEqual([...walks.from], [0]);
  assert.deepEqual([...walks.to], [1]);
  assert.equal(walks.seconds[0], 120);
  assert.ok(Math.abs(walks.distanceM[0] - 10) < 1e-6);
  assert.deepEqual([...walks.sourceIds], [99]);
  assert.equal(validateStationPaths(validationOf(walks, 5)), undefined);

  // Negative zero costs pass, and so do the columns carrying them.
  const zero = compileStationPaths(stations({ edges: [edge(0, 1, -0, -0)] }));
  assert.deepEqual([...zero.to], [1]);
  assert.equal(validateStationPaths(validationOf(zero, 5)), undefined);

  const reasons = [
    [{ platforms: u8(1, 1, 1, 1, 2) }, 'invalid dimensions, platform mask or walking speed'],
    [{ walkingSpeedKph: 0 }, 'invalid dimensions, platform mask or walking speed'],
    [{ forbiddenFrom: u32(5), forbiddenTo: u32(0) }, 'forbidden endpoint out of range'],
    [{ edges: [edge(0, 5, 1, 1)] }, 'edge endpoint out of range'],
    [{ edges: [edge(0, 1, -1, 1)] }, 'non-finite or negative edge cost'],
    [{ groups: [{ members: [0, 5], declared: true }] }, 'station member out of range'],
    [{ coordinates: f64(0, 0, NaN, 0, 0, 0, 0, 0, 0, 0), groups: [{ members: [0, 1], declared: false }] },
      'invalid station coordinates'],
    [{ edges: [edge(0, 1, 1.7e308, 1), edge(1, 2, 1.7e308, 1)] }, 'path cost overflow'],
  ];
  for (const [overrides, reason] of reasons) {
    throwsWith(() => compileStationPaths(stations(overrides)), 'InvalidArg', `Station paths: ${reason}`);
  }
  throwsWith(() => compileStationPaths(stations({ edges: [{ ...edge(0, 1, 1, 1), distance: null }] })), 'NumberExpected',
    'Expected a number for a 64-bit float, got Null on StationEdge.distance on StationPathsInput.edges');
});

test('station path validation rules', () => {
  // Two stops: a path 0 -> 1, and 1 -> 0 -> 1; negative zero costs pass.
  const valid = () => ({
    stopCount: 2, sourceCount: 2, offsets: u32(0, 1, 2), pathOffsets: u32(0, 2, 5), from: u32(0, 1), to: u32(1, 1),
    seconds: f64(-0, 3), distanceM: f64(4, -0), pathStops: u32(0, 1, 1, 0, 1), pathSources: u32(0, 1, 0),
  });
  assert.equal(validateStationPaths(valid()), undefined);
  assert.equal(validateStationPaths({ ...valid(), stopCount: 0, sourceCount: 0, offsets: u32(0), pathOffsets: u32(0),
    from: u32(), to: u32(), seconds: f64(), distanceM: f64(), pathStops: u32(), pathSources: u32() }), undefined);
  const mutations = [
    { offsets: u32() }, { stopCount: 3 }, { offsets: u32(0, 1, 1) },            // 1
    { to: u32(1) }, { seconds: f64(1, 2, 3) },                                  // 2
    { pathOffsets: u32(1, 2, 5) }, { pathOffsets: u32(0, 2) },                  // 3
    { pathSources: u32(0, 1) },                                                 // 4
    { offsets: u32(0, 3, 2) },                                                  // 5
    { pathOffsets: u32(0, 1, 5) },                                              // 6
    { from: u32(0, 0) }, { to: u32(2, 1) }, { seconds: f64(-1, 3) }, { distanceM: f64(4, Infinity) },
    { pathStops: u32(1, 1, 1, 0, 1) }, { pathStops: u32(0, 1, 1, 0, 0) },       // 7
    { pathStops: u32(0, 1, 1, 2, 1) },                                          // 8
    { sourceCount: 1 },                                                         // 9
  ];
  for (const mutation of mutations) {
    throwsWith(() => validateStationPaths({ ...valid(), ...mutation }), 'InvalidArg', 'Prepared station paths are invalid.');
  }
});

test('transfer paths', () => {
  // edges: [from, to, seconds, pathway]
  const compile = (n, edges, forbidden = []) => compileTransferPaths({
    eligible: new Uint8Array(n).fill(1),
    from: u32(...edges.map((e) => e[0])), to: u32(...edges.map((e) => e[1])),
    seconds: u32(...edges.map((e) => e[2])), pathway: u8(...edges.map((e) => e[3])),
    forbiddenFrom: u32(...forbidden.map((f) => f[0])), forbiddenTo: u32(...forbidden.map((f) => f[1])),
  });
  const records = (r) => [...r.from].map((from, k) => [from, r.to[k], r.seconds[k],
    [...r.pathEdges.slice(r.pathOffsets[k], r.pathOffsets[k + 1])]]);

  const empty = compile(0, []);
  assert.deepEqual(Object.keys(empty), ['from', 'to', 'seconds', 'pathOffsets', 'pathEdges']);
  assert.ok(empty.pathEdges instanceof Uint32Array);
  assert.deepEqual([...empty.pathOffsets], [0]);
  // A target reached by one edge gets no record, even when longer walks reach it.
  assert.deepEqual(records(compile(3, [[0, 2, 10, 1], [0, 1, 3, 1], [1, 2, 9, 1]])), []);
  // Two non-pathway edges are never combined; one is.
  assert.deepEqual(records(compile(3, [[0, 1, 1, 0], [1, 2, 1, 0]])), []);
  assert.deepEqual(records(compile(3, [[0, 1, 1, 0], [1, 2, 1, 1]])), [[0, 2, 2, [0, 1]]]);
  // Equal seconds: the pathway-only walk wins; a forbidden pair drops its record and its edges.
  const square = [[0, 1, 5, 1], [1, 3, 5, 1], [0, 2, 4, 0], [2, 3, 6, 1]];
  assert.deepEqual(records(compile(4, square)), [[0, 3, 10, [0, 1]]]);
  assert.deepEqual(records(compile(4, square, [[0, 3]])), []);
  assert.deepEqual(records(compile(4, square, [[0, 1]])), [[0, 3, 10, [2, 3]]]);
  // Sums of 2^32 are dropped without error.
  assert.deepEqual(records(compile(3, [[0, 1, 0xffffffff, 1], [1, 2, 1, 1]])), []);

  throwsWith(() => compile(2, [[0, 2, 1, 1]]), 'GenericFailure', 'Invalid transfer path arrays');
  throwsWith(() => compile(2, [[0, 1, 1, 2]]), 'GenericFailure', 'Invalid transfer path arrays');
});
