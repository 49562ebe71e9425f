'use strict';
// CoordinateKernel.routeEndpointsTimetableScalar: its checks in order, the compact answer of a
// journey with one or two rides (value rows, two walking paths, candidate indices renumbered to
// 0) and the full one otherwise, the direct walk that makes the timetable unnecessary, the
// latest-departure pass, and the best arrival against a brute-force search (whole-graph
// Dijkstra access, then a round-by-round timetable search) on seeded random inputs.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel, TimetableKernel } = require('../..');
const { preparedStreets, tempDir } = require('./helpers/street');
const { random } = require('../../tools/lib/random');
const { readStreetGraph, referenceProfile, referenceAccess, accessSeconds } = require('./helpers/access_reference');
const { randomStreets, randomProfile, nearNode } = require('./helpers/random_streets');
const { randomCity } = require('./helpers/random_city');
const { timetable } = require('./helpers/timetable');
const { earliestArrivalReference } = require('./helpers/earliest_reference');

const NONE = 0xFFFFFFFF;
const dir = tempDir('coordinate-scalar');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let files = 0;
function prepared(graph) {
  const { k, snapshot } = preparedStreets(path.join(dir, `streets-${files++}`), { graph });
  return { k, snapshot, g: readStreetGraph(snapshot) };
}

function fails(call, message, code = 'GenericFailure') {
  assert.throws(call, (e) => e.code === code && e.message === message, message);
}

// A street west to east with nodes at 0, 100, 6000 and 6100 m; a member at each node: 0 and 3
// without a timetable stop, 1 at stop 0 and 2 at stop 3.
const LAT = 49.48;
const lonAt = (m) => 8.47 + m / (111320 * Math.cos(LAT * Math.PI / 180));
const at = [0, 100, 6000, 6100];
const streets = { nodes: at.map((m) => [lonAt(m), LAT]), twoWay: [[0, 1, 100], [1, 2, 5900], [2, 3, 100]] };
const profile = {
  profileKey: 'street', anchorLons: at.map(lonAt), anchorLats: at.map(() => LAT),
  anchorMemberOffsets: [0, 1, 2, 3, 4], anchorMemberIndices: [0, 1, 2, 3],
  memberLons: at.map(lonAt), memberLats: at.map(() => LAT),
  memberOriginEligible: [1, 1, 1, 1], memberDestinationEligible: [1, 1, 1, 1],
};
const memberTimetableStops = Uint32Array.from([NONE, 0, 3, NONE]);
const oneRide = new TimetableKernel(timetable({ stopCount: 4, trips: [{ stops: [0, 3], times: [[1000, 2000]] }] }));
const threeRides = new TimetableKernel(timetable({
  stopCount: 4,
  trips: [{ stops: [0, 1], times: [[1000, 1100]] }, { stops: [1, 2], times: [[1200, 1300]] }, { stops: [2, 3], times: [[1400, 1500]] }],
}));
let street = null;
function kernel() {
  street ??= prepared(streets);
  const k = CoordinateKernel.openPrepared(street.snapshot, { structurePath: `${street.snapshot}.cch`, metricPath: `${street.snapshot}.metric` });
  k.setAccessProfile(profile);
  return k;
}

function input(overrides = {}) {
  return {
    originLon: lonAt(0), originLat: LAT, destinationLon: lonAt(6100), destinationLat: LAT, maximumWalkM: 500,
    memberTimetableStops, departure: 0, horizon: 5000, allowPreRideTransfers: false, retainFullFrontier: false,
    enableDirectWalkDominance: true, ...overrides,
  };
}

const ALWAYS = [
  'directWalkCchChecked', 'directWalkQueryNs', 'directWalkPathChecked', 'directWalkPathQueryNs', 'directWalkAccessDominates',
  'compactFrontier', 'originCandidateCount', 'destinationCandidateCount', 'queryNs', 'accessNs', 'timetableNs', 'arriveByNs',
  'forwardTimetableNs',
];

test('checks come first and in their order', () => {
  const k = kernel();
  const bare = new CoordinateKernel(street.snapshot);
  const shape = 'Coordinate timetable projection or arrive-by bounds are inconsistent.';
  const boardings = 'maximumBoardings must be between 1 and 32.';
  const cases = [
    [bare, input({ departure: -1, maximumBoardings: 0 }), 'Ondu routing access profile is not configured.'],
    [k, input({ arriveByEarliest: 0 }), shape],
    [k, input({ arriveByDeadline: 10 }), shape],
    [k, input({ arriveByEarliest: 10, arriveByDeadline: 5 }), shape],
    [k, input({ arriveByEarliest: NaN, arriveByDeadline: 5 }), shape],
    [k, input({ memberTimetableStops: memberTimetableStops.subarray(1), maximumBoardings: 0 }), shape],
    [k, input({ departure: -1 }), shape],
    [k, input({ departure: Infinity, horizon: Infinity }), shape],
    [k, input({ horizon: -1 }), shape],
    [k, input({ maximumBoardings: 0 }), boardings],
    [k, input({ maximumBoardings: 33 }), boardings],
    // Not carried into the range by the 32-bit conversion.
    [k, input({ maximumBoardings: 2 ** 32 + 1 }), boardings],
    [k, input({ maximumBoardings: -4294967294 }), boardings],
    [k, input({ maximumBoardings: 1.5 }), boardings],
    [k, input({ maximumWalkM: 0 }), 'maximumWalkM must be a positive finite number.'],
    [k, input({ memberTimetableStops: Uint32Array.from([NONE, 4, 3, NONE]) }), 'Ondu timetable query arrays or bounds are inconsistent.'],
    [k, input({ memberTimetableStops: Uint32Array.from([NONE, 4, 3, NONE]), arriveByEarliest: 0, arriveByDeadline: 5000 }),
      'Ondu arrive-by query arrays or bounds are inconsistent.'],
    // A latest departure beyond the horizon is refused by the forward scan, not moved.
    [k, input({ horizon: 500, arriveByEarliest: 0, arriveByDeadline: 3000 }), 'Ondu timetable query arrays or bounds are inconsistent.'],
  ];
  for (const [kk, record, message] of cases) fails(() => kk.routeEndpointsTimetableScalar(oneRide, record), message);
  for (const maximumBoardings of [1, 32]) {
    assert.equal(k.routeEndpointsTimetableScalar(oneRide, input({ maximumBoardings })).timetable.status, 'ready');
  }
  fails(() => k.routeEndpointsTimetableScalar(k, input()), 'Value is not an instance of class `kesu_routing_kernel::timetable::TimetableKernel`', 'InvalidArg');
});

test('a journey of one ride comes compact: one value row and one path per role, indices renumbered', () => {
  const k = kernel();
  const result = k.routeEndpointsTimetableScalar(oneRide, input());
  assert.deepEqual(Object.keys(result), [...ALWAYS, 'compactEndpoints', 'timetable', 'minimumOriginAccessSeconds', 'minimumDestinationAccessSeconds']);
  assert.equal(result.compactFrontier, true);
  assert.equal(result.originCandidateCount, 2);
  assert.equal(result.destinationCandidateCount, 2);
  assert.equal(result.minimumOriginAccessSeconds, 0);
  const t = result.timetable;
  assert.equal(t.status, 'ready');
  const walk100 = accessSeconds(100);
  assert.equal(t.bestArrival, 2000 + walk100);
  assert.equal(t.bestDestinationIndex, 0);
  assert.equal(t.chainTripOrCandidate[t.chainKinds.indexOf(3)], 0);
  const detail = result.compactEndpoints;
  // The same query in full: member 1 is origin candidate 1, member 2 destination candidate 1.
  const full = k.routeEndpointsTimetableScalar(oneRide, input({ retainFullFrontier: true }));
  const e = full.endpoints;
  assert.equal(full.compactFrontier, false);
  assert.equal('compactEndpoints' in full, false);
  assert.equal(full.timetable.bestDestinationIndex, 1);
  assert.equal(full.timetable.chainTripOrCandidate[full.timetable.chainKinds.indexOf(3)], 1);
  const row = (role, k) => ['MemberIndices', 'PathMemberIndices', 'DistancesM', 'AccessSeconds', 'CandidateKinds',
    'LinkFromStopKeys', 'LinkToStopKeys', 'LinkDurations', 'LinkPathDistancesM', 'LinkStreetVerified'].map((c) => e[`${role}${c}`][k]);
  assert.deepEqual(detail.originValues, row('origin', 1));
  assert.deepEqual(detail.destinationValues, row('destination', 1));
  assert.deepEqual(detail.originValues.slice(0, 4), [1, 1, 100, walk100]);
  // The paths are the members' walks of that query, thinned to 512 points.
  const walk = (token, role, memberIndex) => k.materializePath({ queryToken: token, role, memberIndex, maximumPoints: 512 }).coordinates;
  const again = k.routeEndpointsTimetableScalar(oneRide, input());
  assert.deepEqual(again.compactEndpoints.originPathCoordinates, walk(again.compactEndpoints.queryToken, 'origin', 1));
  assert.deepEqual(again.compactEndpoints.destinationPathCoordinates, walk(again.compactEndpoints.queryToken, 'destination', 2));
  assert.ok(detail.originPathCoordinates.length >= 4);
  for (const key of Object.keys(detail).filter((name) => !/Values$|PathCoordinates$|Ns$|queryToken|CacheHit|cacheHit/.test(name))) {
    assert.equal(detail[key], e[key], key);
  }
  // Transfers before the ride keep the full answer too.
  assert.equal('endpoints' in k.routeEndpointsTimetableScalar(oneRide, input({ allowPreRideTransfers: true })), true);
});

test('a journey of three rides keeps the full access columns', () => {
  const result = kernel().routeEndpointsTimetableScalar(threeRides, input());
  assert.equal(result.timetable.status, 'ready');
  assert.equal(result.timetable.chainKinds.filter((kind) => kind === 2).length, 3);
  assert.equal(result.compactFrontier, false);
  assert.deepEqual(result.endpoints.originMemberIndices, [0, 1]);
  assert.equal('compactEndpoints' in result, false);
});

test('the latest-departure pass sets the departure of the forward scan, or ends the query', () => {
  const k = kernel();
  const late = k.routeEndpointsTimetableScalar(oneRide, input({ arriveByEarliest: 0, arriveByDeadline: 2100 }));
  assert.equal(late.arriveBy.latestDeparture, 1000 - accessSeconds(100));
  assert.equal(late.timetable.bestArrival, 2000 + accessSeconds(100));
  assert.ok(late.arriveByNs > 0 && late.forwardTimetableNs > 0);
  const none = k.routeEndpointsTimetableScalar(oneRide, input({ arriveByEarliest: 0, arriveByDeadline: 2000 }));
  assert.equal('latestDeparture' in none.arriveBy, false);
  assert.equal('timetable' in none, false);
  assert.equal(none.forwardTimetableNs, 0);
  assert.ok(none.timetableNs > 0);
  assert.equal('endpoints' in none, true);
});

test('a direct walk that beats any access dominates; without dominance the access stays in full', () => {
  const k = kernel();
  // Two points 50 m apart on the long street, no member within the walk: the walk along their
  // shared edge beats an access that does not exist.
  const near = input({ originLon: lonAt(3000), destinationLon: lonAt(3050) });
  const walked = k.routeEndpointsTimetableScalar(oneRide, near);
  assert.equal(walked.originCandidateCount, 0);
  assert.equal(walked.directWalkCchChecked, true);
  assert.ok(Math.abs(walked.directWalkDistanceM - 50) < 1e-3);
  assert.equal(walked.directWalkPathChecked, true);
  assert.equal(walked.directWalkAccessDominates, true);
  assert.equal(walked.directWalkPath.found, true);
  assert.equal(walked.compactFrontier, false);
  assert.deepEqual(Object.keys(walked), [...ALWAYS, 'compactEndpoints', 'directWalkDistanceM', 'directWalkPath']);
  assert.deepEqual(walked.compactEndpoints.originValues, []);
  assert.deepEqual(walked.compactEndpoints.destinationPathCoordinates, []);
  const off = k.routeEndpointsTimetableScalar(oneRide, { ...near, enableDirectWalkDominance: false });
  assert.equal(off.directWalkPathChecked, false);
  assert.equal('directWalkPath' in off, false);
  assert.equal('timetable' in off, false);
  assert.equal(off.timetableNs, 0);
  assert.equal('endpoints' in off, true);
  assert.equal('minimumOriginAccessSeconds' in off, false);
  // Equal points meet along their own edge at 0 m, even beyond the street CCH's 5000 m.
  const same = k.routeEndpointsTimetableScalar(oneRide, input({ destinationLon: lonAt(0), maximumWalkM: 5000.5 }));
  assert.equal(same.directWalkCchChecked, false);
  assert.equal(same.directWalkDistanceM, 0);
});

test('the best arrival equals a brute-force search on random streets and timetables', () => {
  const rnd = random(8109);
  let ready = 0, compared = 0;
  for (let round = 0; round < 25; round++) {
    const graph = randomStreets(rnd);
    const { k, g } = prepared(graph);
    const input0 = randomProfile(rnd, graph);
    k.setAccessProfile(input0);
    const p = referenceProfile(g, input0);
    const city = randomCity(rnd);
    const t = new TimetableKernel(city);
    const stops = Uint32Array.from(input0.memberLons, () => (rnd() < 0.1 ? NONE : Math.floor(rnd() * city.stopCount)));
    const point = () => nearNode(rnd, graph, Math.floor(rnd() * graph.nodes.length), rnd() < 0.3);
    for (let q = 0; q < 6; q++) {
      const [o, d] = [point(), point()];
      const walk = 300 + rnd() * 1200, departure = 10 * Math.floor(rnd() * 30);
      const result = k.routeEndpointsTimetableScalar(t, {
        originLon: o[0], originLat: o[1], destinationLon: d[0], destinationLat: d[1], maximumWalkM: walk,
        memberTimetableStops: stops, departure, horizon: departure + 3000, allowPreRideTransfers: false,
        retainFullFrontier: rnd() < 0.5, enableDirectWalkDominance: false, disableCache: rnd() < 0.5,
      });
      const origin = referenceAccess(g, p, o[0], o[1], walk, 0), destination = referenceAccess(g, p, d[0], d[1], walk, 1);
      if (origin.ambiguous.size || destination.ambiguous.size) continue;
      const seeds = (access) => [...access.access].filter(([m]) => stops[m] !== NONE)
        .map(([m, a]) => [stops[m], a.kind === 2 ? 0 : accessSeconds(a.distance)]);
      const arrivalOf = earliestArrivalReference(city, { origins: seeds(origin), departure, horizon: departure + 3000, pre: false });
      const expected = origin.access.size && destination.access.size ? arrivalOf(seeds(destination), false) : Infinity;
      const actual = result.timetable?.status === 'ready' ? result.timetable.bestArrival : Infinity;
      assert.equal(actual, expected, `round ${round} query ${q}`);
      compared++;
      if (Number.isFinite(expected)) ready++;
    }
  }
  assert.ok(compared > 100, `${compared} queries compared`);
  assert.ok(ready > 15, `${ready} journeys found`);
});
