'use strict';
// The transit queries from coordinates: routeEndpointTimetableMany and
// routeEndpointsTimetableMatrix against routeManyCsa and routeMatrixCsa fed by hand with
// routeEndpoint columns on seeded random streets, profiles and timetables (an arrival past the
// horizon being none); their checks in order; one search per distinct coordinate; the
// direct-walk matrix and when it reuses seeds.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel, TimetableKernel } = require('../..');
const { preparedStreets, tempDir } = require('./helpers/street');
const { random } = require('../../tools/lib/random');
const { randomStreets, randomProfile, nearNode } = require('./helpers/random_streets');
const { randomCity } = require('./helpers/random_city');
const { timetable } = require('./helpers/timetable');

const NONE = 0xFFFFFFFF;
const dir = tempDir('coordinate-transit');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let files = 0;
function prepared(graph) {
  return preparedStreets(path.join(dir, `streets-${files++}`), { graph });
}

const withoutTimes = (o) => JSON.parse(JSON.stringify(o, (key, v) => (/Ns$/.test(key) ? undefined : v)));

function fails(call, message, code = 'GenericFailure') {
  assert.throws(call, (e) => e.code === code && e.message === message, message);
}

// The stop groups of routeEndpoint columns, built by hand.
function groupsOf(k, points, role, walk, memberStops) {
  const offsets = [0], stops = [], seconds = [];
  for (const [lon, lat] of points) {
    const a = k.routeEndpoint({ longitude: lon, latitude: lat, maximumWalkM: walk, role, disableCache: true });
    a.memberIndices.forEach((m, i) => {
      if (memberStops[m] === NONE) return;
      stops.push(memberStops[m]);
      seconds.push(a.accessSeconds[i]);
    });
    offsets.push(stops.length);
  }
  return { offsets, stops, seconds };
}

test('one-to-many and matrices equal the timetable queries fed with routeEndpoint columns', () => {
  const rnd = random(19);
  let reached = 0, cells = 0, pastHorizon = 0;
  for (let round = 0; round < 12; round++) {
    const graph = randomStreets(rnd);
    const { k } = prepared(graph);
    const profile = randomProfile(rnd, graph);
    k.setAccessProfile(profile);
    const city = randomCity(rnd);
    const t = new TimetableKernel(city);
    const memberStops = Uint32Array.from(profile.memberLons, () => (rnd() < 0.15 ? NONE : Math.floor(rnd() * city.stopCount)));
    const point = () => nearNode(rnd, graph, Math.floor(rnd() * graph.nodes.length), rnd() < 0.3);
    const walk = 300 + rnd() * 1500;

    for (let q = 0; q < 4; q++) {
      const [lon, lat] = point();
      const targets = Uint32Array.from({ length: 1 + Math.floor(rnd() * 5) }, () => Math.floor(rnd() * city.stopCount));
      const post = [undefined, true, false][Math.floor(rnd() * 3)], pre = rnd() < 0.5;
      const many = k.routeEndpointTimetableMany(t, {
        originLon: lon, originLat: lat, maximumWalkM: walk, memberTimetableStops: memberStops,
        targetTimetableStops: targets, excludedTrips: new Uint32Array(), departure: 0, horizon: 2000,
        allowPreRideTransfers: pre, allowPostRideTransfers: post,
      });
      const access = k.routeEndpoint({ longitude: lon, latitude: lat, maximumWalkM: walk, role: 'origin', disableCache: true });
      assert.deepEqual(withoutTimes(many.access), withoutTimes({ ...access, queryToken: many.access.queryToken }));
      const origin = groupsOf(k, [[lon, lat]], 'origin', walk, memberStops);
      const expected = t.routeManyCsa({
        originStops: origin.stops, originWalkSeconds: origin.seconds,
        destinationOffsets: [...targets.keys(), targets.length], destinationStops: [...targets],
        destinationWalkSeconds: [...targets].map(() => 0), excludedTrips: [], departure: 0, horizon: 2000,
        allowPreRideTransfers: pre,
        ...(post === undefined ? {} : { allowPostRideTransfers: [...targets].map(() => post) }),
      });
      // A stop the scan reaches only past the horizon, by a walk between stops after the last
      // ride, is not reached by then.
      expected.bestArrivals = expected.bestArrivals.map((arrival) => (arrival > 2000 ? Infinity : arrival));
      assert.deepEqual(withoutTimes(many.timetable), withoutTimes(expected), `round ${round} query ${q}`);
      assert.equal(many.originCandidateCount, access.memberIndices.length);
      assert.equal(many.projectedOriginCount, origin.stops.length);
      assert.equal(many.targetCount, targets.length);
      reached += many.timetable.bestArrivals.filter(Number.isFinite).length;
    }

    const origins = Array.from({ length: 1 + Math.floor(rnd() * 4) }, point);
    const destinations = Array.from({ length: 1 + Math.floor(rnd() * 4) }, point);
    if (rnd() < 0.5) destinations.push(destinations[0]);
    // Forward with a horizon no arrival comes near and one among the rides' arrivals.
    for (const [arriveBy, horizon] of [[false, 2000], [false, 700], [true, 2000]]) {
      const matrix = k.routeEndpointsTimetableMatrix(t, {
        originCoordinates: origins.flat(), destinationCoordinates: destinations.flat(), maximumWalkM: walk,
        memberTimetableStops: memberStops, departure: 0, horizon, arriveBy, includeJourneys: true,
      });
      const o = groupsOf(k, origins, 'origin', walk, memberStops);
      const d = groupsOf(k, destinations, 'destination', walk, memberStops);
      const expected = t.routeMatrixCsa({
        originOffsets: o.offsets, originStops: o.stops, originWalkSeconds: o.seconds,
        allowPreRideTransfers: origins.map(() => false),
        destinationOffsets: d.offsets, destinationStops: d.stops, destinationWalkSeconds: d.seconds,
        allowPostRideTransfers: destinations.map(() => false),
        departure: 0, horizon, arriveBy, includeJourneys: true,
      });
      // A cell the scan reaches only past the horizon, by the walk from the last stop to the
      // destination point, is not reached by then and has no journey.
      expected.times.forEach((time, cell) => {
        if (arriveBy || time <= horizon || time === Infinity) return;
        expected.times[cell] = Infinity;
        expected.journeys[cell] = null;
        pastHorizon += 1;
      });
      assert.deepEqual(withoutTimes(matrix.timetable), withoutTimes(expected), `round ${round} arriveBy ${arriveBy} horizon ${horizon}`);
      cells += matrix.timetable.times.filter(Number.isFinite).length;
    }
  }
  assert.ok(reached > 5, `${reached} targets reached`);
  assert.ok(cells > 5, `${cells} cells reached`);
  assert.ok(pastHorizon > 5, `${pastHorizon} cells reached only past the horizon`);
});

// Two-way streets west to east through nodes at 0, 400 and 500 m; one member at each node,
// members 0 and 1 at stops 0 and 4 of a small city, member 2 at none.
const LAT = 49.48;
const lonAt = (m) => 8.47 + m / (111320 * Math.cos(LAT * Math.PI / 180));
const lineStreets = { nodes: [[lonAt(0), LAT], [lonAt(400), LAT], [lonAt(500), LAT]], twoWay: [[0, 1, 400], [1, 2, 100]] };
const lineProfile = {
  profileKey: 'line', anchorLons: lineStreets.nodes.map((n) => n[0]), anchorLats: lineStreets.nodes.map((n) => n[1]),
  anchorMemberOffsets: [0, 1, 2, 3], anchorMemberIndices: [0, 1, 2],
  memberLons: lineStreets.nodes.map((n) => n[0]), memberLats: lineStreets.nodes.map((n) => n[1]),
  memberOriginEligible: [1, 1, 1], memberDestinationEligible: [1, 1, 1],
};
const lineStops = Uint32Array.from([0, 4, NONE]);
const city = new TimetableKernel(timetable({
  stopCount: 6,
  trips: [{ stops: [0, 1, 2], times: [[100, 160], [170, 230]] }, { stops: [4, 5], times: [[500, 560]] }],
}));
const lineKernel = (() => {
  let made = null;
  return () => {
    if (!made) made = prepared(lineStreets);
    const k = CoordinateKernel.openPrepared(made.snapshot, { structurePath: `${made.snapshot}.cch`, metricPath: `${made.snapshot}.metric` });
    k.setAccessProfile(lineProfile);
    return { k, snapshot: made.snapshot, summary: made.summary };
  };
})();

function manyInput(overrides = {}) {
  return {
    originLon: lonAt(0), originLat: LAT, maximumWalkM: 450, memberTimetableStops: lineStops,
    targetTimetableStops: Uint32Array.from([2, 5, 2]), excludedTrips: new Uint32Array(), departure: 0, horizon: 1000,
    allowPreRideTransfers: false, ...overrides,
  };
}

test('routeEndpointTimetableMany: its record, its checks, the scan it runs', () => {
  const { k, snapshot } = lineKernel();
  const result = k.routeEndpointTimetableMany(city, manyInput());
  assert.deepEqual(Object.keys(result), [
    'access', 'timetable', 'originCandidateCount', 'projectedOriginCount', 'targetCount', 'queryNs', 'accessNs', 'timetableNs',
  ]);
  // Members 0 (0 m) and 1 (400 m) are in reach, only they have stops; 0 -> 2 by the first trip.
  assert.deepEqual(result.access.memberIndices, [0, 1]);
  assert.equal(result.originCandidateCount, 2);
  assert.equal(result.projectedOriginCount, 2);
  assert.equal(result.targetCount, 3);
  assert.deepEqual(result.timetable.bestArrivals, [230, 560, 230]);
  assert.ok(Array.isArray(result.timetable.chainKinds));
  // A member without a stop is no origin: from the east end only member 2 is within 50 m.
  const none = k.routeEndpointTimetableMany(city, manyInput({ originLon: lonAt(500), maximumWalkM: 50 }));
  assert.equal(none.originCandidateCount, 1);
  assert.equal(none.projectedOriginCount, 0);
  assert.equal(none.timetable.status, 'unsupported');
  assert.equal(none.timetable.reason, 'origin_outside_kernel');
  assert.deepEqual(none.timetable.bestArrivals, [Infinity, Infinity, Infinity]);

  const bare = new CoordinateKernel(snapshot);
  const shape = 'Coordinate one-to-many timetable projection or target arrays are inconsistent.';
  const scan = 'Ondu one-to-many timetable query arrays or bounds are inconsistent.';
  const cases = [
    [bare, manyInput({ memberTimetableStops: new Uint32Array(), targetTimetableStops: new Uint32Array() }), 'Ondu routing access profile is not configured.'],
    [k, manyInput({ memberTimetableStops: lineStops.subarray(1) }), shape],
    [k, manyInput({ targetTimetableStops: new Uint32Array() }), shape],
    [k, manyInput({ targetTimetableStops: Uint32Array.from([6]) }), scan],
    [k, manyInput({ departure: -1 }), scan],
    [k, manyInput({ horizon: -1 }), scan],
    [k, manyInput({ maximumBoardings: 0 }), 'maximumBoardings must be between 1 and 32.'],
    [k, manyInput({ maximumBoardings: 2 ** 32 + 2 }), 'maximumBoardings must be between 1 and 32.'],
    [k, manyInput({ maximumWalkM: 0 }), 'maximumWalkM must be a positive finite number.'],
  ];
  for (const [kernel, input, message] of cases) fails(() => kernel.routeEndpointTimetableMany(city, input), message);
  fails(() => k.routeEndpointTimetableMany(city, manyInput({ targetTimetableStops: [2] })),
    'Get TypedArray info failed on CoordinateTimetableManyInput.targetTimetableStops', 'InvalidArg');
});

function matrixInput(overrides = {}) {
  return {
    originCoordinates: [lonAt(0), LAT], destinationCoordinates: [lonAt(500), LAT], maximumWalkM: 450,
    memberTimetableStops: lineStops, departure: 0, horizon: 1000, arriveBy: false, ...overrides,
  };
}

test('a timetable-kernel argument of another class, or none, is named by its native type', () => {
  const { k } = lineKernel();
  const native = 'kesu_routing_kernel::timetable::TimetableKernel';
  const methods = ['routeEndpointTimetableMany', 'routeEndpointsTimetableScalar', 'routeEndpointsTimetableMatrix'];
  // The kernel argument is read before the record, so an empty record does not matter.
  for (const method of methods) {
    fails(() => k[method](k, {}), `Value is not an instance of class \`${native}\``, 'InvalidArg');
    fails(() => k[method]({}, {}), `Unwrap value [${native}] from class failed`, 'InvalidArg');
    fails(() => k[method](undefined, {}), `Unwrap value [${native}] from class failed`, 'InvalidArg');
  }
});

// A copy of `record` whose `departure` (read after the timetable-kernel argument) runs
// `onRead` first.
function withGetter(record, onRead) {
  const copy = { ...record };
  Object.defineProperty(copy, 'departure', { enumerable: true, get: () => { onRead(); return record.departure; } });
  return copy;
}

test('a getter of the record may query the timetable kernel the call was given', () => {
  // A fresh coordinate kernel per query, so that no answer comes from another's cache.
  const fresh = () => lineKernel().k;
  const scalar = {
    originLon: lonAt(0), originLat: LAT, destinationLon: lonAt(500), destinationLat: LAT, maximumWalkM: 450,
    memberTimetableStops: lineStops, departure: 0, horizon: 1000, allowPreRideTransfers: false,
    retainFullFrontier: false, enableDirectWalkDominance: false,
  };
  const ride = {
    originStops: [0], originWalkSeconds: [0], originCandidateIndices: [0], destinationStops: [2],
    destinationWalkSeconds: [0], destinationCandidateIndices: [0], departure: 0, horizon: 1000,
    allowPreRideTransfers: false, allowPostRideTransfers: false,
  };
  const expectedRide = withoutTimes(city.routeScalarCsa(ride));
  assert.equal(expectedRide.bestArrival, 230);
  const calls = [
    ['routeEndpointTimetableMany', manyInput()],
    ['routeEndpointsTimetableScalar', scalar],
    ['routeEndpointsTimetableMatrix', matrixInput({ includeJourneys: true })],
  ];
  for (const [method, record] of calls) {
    const expected = withoutTimes(fresh()[method](city, record));
    // The getter's query (an exclusive use of the kernel) ends before the call's own body starts,
    // so both answer as they do alone.
    let answered = null;
    const answer = fresh()[method](city, withGetter(record, () => { answered = withoutTimes(city.routeScalarCsa(ride)); }));
    assert.deepEqual(answered, expectedRide, method);
    assert.deepEqual(withoutTimes(answer), expected, method);
    // The same for a getter that runs a whole coordinate query on the kernel.
    let nested = null;
    const outer = fresh()[method](city, withGetter(record, () => { nested = withoutTimes(fresh()[method](city, record)); }));
    assert.deepEqual(nested, expected, method);
    assert.deepEqual(withoutTimes(outer), expected, method);
    // The kernel can never be both the argument and the receiver: the host refuses a receiver of
    // another class before the call starts, and the argument must carry the timetable kernel's tag.
    assert.throws(() => CoordinateKernel.prototype[method].call(city, city, record), TypeError);
  }
});

test('routeEndpointsTimetableMatrix: its checks in order and the pair limit', () => {
  const { k, snapshot } = lineKernel();
  const bare = new CoordinateKernel(snapshot);
  const shape = 'Coordinate Matrix requires valid coordinates, a matching stop projection, and at most 100,000 pairs.';
  const repeat = (n, p = [lonAt(0), LAT]) => Array.from({ length: n }, () => p).flat();
  const cases = [
    [bare, matrixInput({ directWalkMaximumM: 0, originCoordinates: [] }), 'Matrix direct-walk limit must be positive and finite.'],
    [k, matrixInput({ directWalkMaximumM: NaN }), 'Matrix direct-walk limit must be positive and finite.'],
    [bare, matrixInput({ originCoordinates: [] }), 'Ondu routing access profile is not configured.'],
    [k, matrixInput({ originCoordinates: [] }), shape],
    [k, matrixInput({ destinationCoordinates: [] }), shape],
    [k, matrixInput({ originCoordinates: [lonAt(0), LAT, 8] }), shape],
    [k, matrixInput({ destinationCoordinates: [lonAt(0), 90.5] }), shape],
    [k, matrixInput({ originCoordinates: [180.5, LAT] }), shape],
    [k, matrixInput({ memberTimetableStops: undefined }), shape],
    [k, matrixInput({ memberTimetableStops: lineStops.subarray(1) }), shape],
    [k, matrixInput({ originCoordinates: repeat(317), destinationCoordinates: repeat(316) }), shape],
    [k, matrixInput({ originCoordinates: repeat(100001) }), shape],
    [k, matrixInput({ maximumWalkM: -1 }), 'maximumWalkM must be a positive finite number.'],
    [k, matrixInput({ horizon: -5 }), 'Ondu one-to-many timetable query arrays or bounds are inconsistent.'],
  ];
  for (const [kernel, input, message] of cases) fails(() => kernel.routeEndpointsTimetableMatrix(city, input), message);

  const square = k.routeEndpointsTimetableMatrix(city, matrixInput({ originCoordinates: repeat(316), destinationCoordinates: repeat(316) }));
  assert.equal(square.timetable.times.length, 316 * 316);
  const tall = k.routeEndpointsTimetableMatrix(city, matrixInput({ originCoordinates: repeat(100000), arriveBy: true }));
  assert.equal(tall.timetable.times.length, 100000);
  assert.deepEqual(Object.keys(tall), ['originCacheHits', 'destinationCacheHits', 'cacheDisabled', 'timetable', 'accessNs', 'queryNs']);
});

test('one access search per distinct coordinate; caches counted per search', () => {
  const { k } = lineKernel();
  const token = () => k.routeEndpoint({ longitude: lonAt(0), latitude: LAT, maximumWalkM: 1, role: 'origin', disableCache: true }).queryToken;
  const before = token();
  const east = [lonAt(500), LAT], west = [lonAt(0), LAT];
  const input = matrixInput({ originCoordinates: [...west, ...west], destinationCoordinates: [...east, ...east, ...east, ...west] });
  const first = k.routeEndpointsTimetableMatrix(city, input);
  // Two destination searches, one origin search, then the probe's own.
  assert.equal(token(), before + 4);
  assert.equal(first.originCacheHits, 0);
  assert.equal(first.destinationCacheHits, 0);
  assert.equal(first.cacheDisabled, false);
  // Stop 0 -> 2 (230), member 1's stop 4 is no destination here: west to east arrives at none.
  const row = first.timetable.times.slice(0, 4);
  assert.deepEqual(first.timetable.times.slice(4), row);
  assert.equal(row[0], row[1]);
  const second = k.routeEndpointsTimetableMatrix(city, input);
  assert.equal(second.originCacheHits, 1);
  assert.equal(second.destinationCacheHits, 2);
  assert.deepEqual(second.timetable.times, first.timetable.times);
  const fresh = k.routeEndpointsTimetableMatrix(city, { ...input, disableCache: true });
  assert.equal(fresh.originCacheHits + fresh.destinationCacheHits, 0);
  assert.equal(fresh.cacheDisabled, true);
  // 0.0 and -0.0 are two coordinates.
  const signed = k.routeEndpointsTimetableMatrix(city, matrixInput({ destinationCoordinates: [0, LAT, -0, LAT] }));
  assert.deepEqual(signed.timetable.times, [Infinity, Infinity]);
});

test('the direct-walk matrix: only when asked, from the access seeds unless an overlay needs a longer walk', () => {
  const { k, snapshot, summary } = lineKernel();
  const input = matrixInput({ originCoordinates: [lonAt(0), LAT, lonAt(400), LAT], destinationCoordinates: [lonAt(500), LAT] });
  assert.equal('directWalk' in k.routeEndpointsTimetableMatrix(city, input), false);
  const walked = k.routeEndpointsTimetableMatrix(city, { ...input, directWalkMaximumM: 450 });
  assert.deepEqual(Object.keys(walked).slice(-1), ['directWalk']);
  assert.deepEqual(walked.directWalk.distancesM, [Infinity, 100]);
  assert.equal(walked.directWalk.reusedEndpointSnaps, 3);
  // Without an overlay the seeds serve any limit.
  const longer = k.routeEndpointsTimetableMatrix(city, { ...input, directWalkMaximumM: 600 });
  assert.deepEqual(longer.directWalk.distancesM, [500, 100]);
  assert.equal(longer.directWalk.reusedEndpointSnaps, 3);

  // An overlay of the three street nodes' twins, the street a boundary component.
  const component = fs.readFileSync(snapshot).readInt32LE(
    JSON.parse(fs.readFileSync(snapshot).subarray(0, 4096).toString()).arrays.componentByNode.offset);
  const overlay = path.join(dir, 'overlay.json');
  fs.writeFileSync(overlay, JSON.stringify({
    schemaVersion: 'kesu.street.terminal-access.v1', publicNodeCount: summary.nodeCount, publicEdgeCount: summary.edgeCount,
    nodeLons: lineStreets.nodes.map((n) => n[0]), nodeLats: lineStreets.nodes.map((n) => n[1]),
    publicNodes: summary.nodeOfInput, edgeSources: [], edgeTargets: [], edgeDistancesM: [], boundaryComponents: [component],
  }));
  k.configureTerminalAccess(overlay);
  const within = k.routeEndpointsTimetableMatrix(city, { ...input, directWalkMaximumM: 450 });
  assert.equal(within.directWalk.reusedEndpointSnaps, 3);
  const beyond = k.routeEndpointsTimetableMatrix(city, { ...input, directWalkMaximumM: 600 });
  assert.equal(beyond.directWalk.reusedEndpointSnaps, 0);
  assert.deepEqual(beyond.directWalk.distancesM, [500, 100]);
});
