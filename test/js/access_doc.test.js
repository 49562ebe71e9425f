'use strict';
// The input and result tables of doc/access.md against the module: each input table lists the
// fields its method reads, in order, with their JavaScript types (a required one missing when
// left out, a mistyped one named with its record, a plain array refused where a Uint32Array is
// read). On a small city, in every state it
// shows (stops found and none, compact and full answers, a dominating walk, the latest-departure
// pass, each timetable status, matrices with and without journeys), every field a coordinate
// method returns is in its table and every field of a table is returned, with the table's type
// and presence; a value row holds the columns its table names; the no-answer states are the
// ones the page lists; and the page's two examples run as written on the same city.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { TimetableKernel } = require('../..');
const { preparedStreets, tempDir } = require('./helpers/street');
const { timetable } = require('./helpers/timetable');
const {
  docFieldTables, documentedFields, valueType, docExample, runDocExample, fieldRows, checkInputFields, checkFieldsReadInOrder,
} = require('./helpers/doc_tables');

const NONE = 0xFFFFFFFF;
const dir = tempDir('access-doc');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A street west to east with nodes at 0, 100, 300, 6000 and 6100 m, and a side street 1.1 km
// north from 6000 m (so that the streets' box has a height). Members 0 to 4 stand at the street
// nodes (0 and 3 without a timetable stop); member 5 stands 1.1 km north of 100 m, away from
// every street, and is reached only by the profile's linked transfer from member 1's stop.
const LAT = 49.48;
const lonAt = (m) => 8.47 + m / (111320 * Math.cos(LAT * Math.PI / 180));
const streets = {
  nodes: [[lonAt(0), LAT], [lonAt(100), LAT], [lonAt(300), LAT], [lonAt(6000), LAT], [lonAt(6100), LAT], [lonAt(6000), LAT + 0.01]],
  twoWay: [[0, 1, 100], [1, 2, 200], [2, 3, 5700], [3, 4, 100], [3, 5]],
};
const memberLons = [lonAt(0), lonAt(100), lonAt(6000), lonAt(6100), lonAt(300), lonAt(100)];
const memberLats = [LAT, LAT, LAT, LAT, LAT, LAT + 0.01];
const profile = {
  profileKey: 'doc', anchorLons: memberLons, anchorLats: memberLats,
  anchorMemberOffsets: [0, 1, 2, 3, 4, 5, 6], anchorMemberIndices: [0, 1, 2, 3, 4, 5],
  memberLons, memberLats, memberOriginEligible: [1, 1, 1, 1, 1, 1], memberDestinationEligible: [1, 1, 1, 1, 1, 1],
  memberStopKeys: [0, 1, 2, 3, 4, 5], memberStationKeys: [NONE, NONE, NONE, NONE, NONE, 5],
  stopLons: memberLons, stopLats: memberLats,
  transferFromStopKeys: [1], transferToStopKeys: [5], transferToStationKeys: [5], transferMinDurations: [60],
  transferOsmCertified: [1], transferPathDistancesM: [50],
};
const memberTimetableStops = Uint32Array.from([NONE, 0, 3, NONE, 1, 2]);
// Timetable stops 0 to 3: a ride from 2 (member 5) to 3 (member 2), and one from 0 to 1.
const transitInput = timetable({
  stopCount: 4, trips: [{ stops: [2, 3], times: [[1000, 1900]] }, { stops: [0, 1], times: [[1000, 1100]] }],
});
const transit = new TimetableKernel(transitInput);
const { k: city, snapshot } = preparedStreets(path.join(dir, 'streets'), { graph: streets });
city.setAccessProfile(profile);

const CHICAGO = [-87.6298, 41.8781];
const scalarInput = (overrides = {}) => ({
  originLon: lonAt(0), originLat: LAT, destinationLon: lonAt(6100), destinationLat: LAT, maximumWalkM: 500,
  memberTimetableStops, departure: 0, horizon: 5000, allowPreRideTransfers: false, retainFullFrontier: false,
  enableDirectWalkDominance: true, ...overrides,
});
const scalar = (overrides = {}) => city.routeEndpointsTimetableScalar(transit, scalarInput(overrides));
const targetTimetableStops = Uint32Array.of(0, 1, 2, 3);
const manyInput = (overrides = {}) => ({
  originLon: lonAt(0), originLat: LAT, maximumWalkM: 500, memberTimetableStops, targetTimetableStops,
  excludedTrips: new Uint32Array(), departure: 0, horizon: 5000, allowPreRideTransfers: false, ...overrides,
});
const many = (overrides = {}) => city.routeEndpointTimetableMany(transit, manyInput(overrides));
const transitMatrixInput = (overrides = {}) => ({
  originCoordinates: [lonAt(0), LAT], destinationCoordinates: [lonAt(6100), LAT, ...CHICAGO], maximumWalkM: 500,
  memberTimetableStops, departure: 0, horizon: 5000, arriveBy: false, ...overrides,
});
const transitMatrix = (overrides = {}) => city.routeEndpointsTimetableMatrix(transit, transitMatrixInput(overrides));
const noOriginStop = Uint32Array.from([NONE, NONE, 3, NONE, NONE, NONE]);

// Each documented method in the states that show its fields.
const STATES = {
  'routeEndpoint()': () => [
    city.routeEndpoint({ longitude: lonAt(0), latitude: LAT, maximumWalkM: 500, role: 'origin' }),
    city.routeEndpoint({ longitude: lonAt(6100), latitude: LAT, maximumWalkM: 500, role: 'destination' }),
    city.routeEndpoint({ longitude: CHICAGO[0], latitude: CHICAGO[1], maximumWalkM: 500, role: 'origin' }),
  ],
  'routeEndpoints()': () => [
    city.routeEndpoints({ originLon: lonAt(0), originLat: LAT, destinationLon: lonAt(6100), destinationLat: LAT, maximumWalkM: 500 }),
    city.routeEndpoints({ originLon: CHICAGO[0], originLat: CHICAGO[1], destinationLon: lonAt(6100), destinationLat: LAT, maximumWalkM: 500 }),
  ],
  'routeEndpointsTimetableScalar()': () => [
    scalar(),                                                          // compact
    scalar({ retainFullFrontier: true }),                              // full
    scalar({ originLon: lonAt(30), destinationLon: lonAt(60) }),       // walking beats every access
    scalar({ originLon: CHICAGO[0], originLat: CHICAGO[1] }),          // no origin candidate
    scalar({ arriveByEarliest: 0, arriveByDeadline: 3000 }),           // a latest departure
    scalar({ arriveByEarliest: 0, arriveByDeadline: 1500 }),           // none
    scalar({ departure: 3000 }),                                       // blocked
    scalar({ memberTimetableStops: noOriginStop }),                    // unsupported
    scalar({ memberTimetableStops: noOriginStop, maximumBoardings: 1 }),  // blocked within the cap
  ],
  'routeEndpointTimetableMany()': () => [many(), many({ memberTimetableStops: noOriginStop })],
  'routeStreetMatrix()': () => [
    city.routeStreetMatrix({ originCoordinates: [lonAt(0), LAT], destinationCoordinates: [lonAt(100), LAT, ...CHICAGO], maximumDistanceM: 500 }),
  ],
  'routeEndpointsTimetableMatrix()': () => [
    transitMatrix(),
    transitMatrix({ includeJourneys: true, directWalkMaximumM: 1000 }),
    transitMatrix({ arriveBy: true, includeJourneys: true }),
  ],
};

const TABLES = docFieldTables('access.md');
const RECORDS = Object.keys(TABLES).filter((key) => key.includes('()'));
const INPUTS = Object.keys(TABLES).filter((key) => key.endsWith('.input'));

// A row's type: its kind and, for "object (`other()`)", the record whose table it shares.
function typeOf(row) {
  const [, kind, alias] = /^(.*?)(?: \(`([^`]+)`\))?$/.exec(row.cells[1]);
  return { kind, alias };
}

// Files `value` as a sample of record `key`, and its nested records that have a table here
// (a record documented elsewhere, such as a routePath() result, is checked as an object only).
function collect(samples, key, value) {
  (samples[key] ??= []).push(value);
  for (const row of TABLES[key]) {
    const { kind, alias } = typeOf(row);
    for (const field of row.fields.filter((f) => f in value)) {
      const nested = alias ?? `${key}.${field}`;
      if (kind === 'object' && nested in TABLES) collect(samples, nested, value[field]);
      if (kind.startsWith('Array of objects')) {
        for (const item of value[field]) if (item !== null) collect(samples, `${key}.${field}[]`, item);
      }
    }
  }
}

let collected = null;
function samples() {
  if (!collected) {
    collected = {};
    for (const [key, run] of Object.entries(STATES)) for (const result of run()) collect(collected, key, result);
  }
  return collected;
}

test('the page tables each method\'s result and nested records, with known types and a presence rule', () => {
  assert.deepEqual(Object.keys(STATES).filter((key) => !RECORDS.includes(key)), []);
  for (const key of RECORDS) {
    assert.ok(TABLES[key].length >= 3, key);
    for (const row of TABLES[key]) {
      assert.equal(row.cells.length, 5, `${key}.${row.fields}`);
      const { kind, alias } = typeOf(row);
      assert.ok(valueType(kind), `${key}.${row.fields}: ${kind}`);
      assert.ok(alias === undefined || alias === 'routePath()' || alias in TABLES, `${key}.${row.fields}: ${alias}`);
      assert.ok(row.cells[4].length > 0, `${key}.${row.fields}: when absent`);
    }
  }
});

test('every field returned is documented, and every documented field is returned in some state', () => {
  const all = samples();
  for (const key of RECORDS) {
    assert.ok(all[key]?.length > 0, `${key} never returned`);
    const documented = documentedFields(TABLES[key]);
    const returned = new Set(all[key].flatMap((value) => Object.keys(value)));
    assert.deepEqual([...returned].filter((f) => !documented.has(f)), [], `${key}: returned, not documented`);
    assert.deepEqual([...documented].filter((f) => !returned.has(f)), [], `${key}: documented, never returned`);
  }
});

test('each value has its table\'s type, and a field never absent is in every sample', () => {
  const all = samples();
  for (const key of RECORDS) {
    for (const row of TABLES[key]) {
      const check = valueType(typeOf(row).kind);
      const always = row.cells[4].startsWith('never');
      for (const field of row.fields) {
        for (const value of all[key]) {
          if (!(field in value)) {
            assert.ok(!always, `${key}.${field} is absent, but documented as never absent`);
            continue;
          }
          assert.ok(check(value[field]), `${key}.${field}: ${row.cells[1]}, got ${JSON.stringify(value[field])}`);
        }
      }
    }
  }
});

test('a value row holds, position by position, the columns its table names', () => {
  const rows = TABLES.originValues;
  assert.deepEqual(rows.map((row) => Number(row.cells[1])), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  const compact = scalar();
  const full = scalar({ retainFullFrontier: true });
  assert.equal(compact.compactFrontier, true);
  const { chainKinds, chainTripOrCandidate, bestDestinationIndex } = full.timetable;
  const ends = { origin: chainTripOrCandidate[chainKinds.indexOf(3)], destination: bestDestinationIndex };
  for (const [role, candidate] of Object.entries(ends)) {
    const values = compact.compactEndpoints[`${role}Values`];
    const expected = rows.map((row) => full.endpoints[row.fields.find((f) => f.startsWith(role))][candidate]);
    assert.deepEqual(values, expected, role);
  }
  // The journey starts with the linked candidate (member 5: 100 m to member 1, then the 50 m,
  // 60 s transfer from stop 1 to stop 5) and ends with one walked to (member 2, 100 m).
  assert.deepEqual(compact.compactEndpoints.originValues, [5, 1, 150, 136, 1, 1, 5, 60, 50, 1]);
  assert.deepEqual(compact.compactEndpoints.destinationValues, [2, 2, 100, 76, 0, NONE, NONE, 0, -1, 0]);
  assert.deepEqual([compact.timetable.chainTripOrCandidate[0], compact.timetable.bestDestinationIndex], [0, 0]);
});

test('the no-answer states of the scalar query are the ones the page lists', () => {
  const cases = [
    // [answer, directWalkAccessDominates, has timetable, status, supported, reason]
    [scalar(), false, true, 'ready', true, undefined],
    [scalar({ originLon: lonAt(30), destinationLon: lonAt(60) }), true, false],
    [scalar({ originLon: CHICAGO[0], originLat: CHICAGO[1] }), false, false],
    [scalar({ arriveByEarliest: 0, arriveByDeadline: 1500 }), false, false],
    [scalar({ departure: 3000 }), false, true, 'blocked', true, undefined],
    [scalar({ memberTimetableStops: noOriginStop, maximumBoardings: 1 }), false, true, 'blocked', true, 'no_path_within_transfer_limit'],
    [scalar({ memberTimetableStops: noOriginStop }), false, true, 'unsupported', false, 'origin_outside_kernel'],
    [scalar({ memberTimetableStops: Uint32Array.from([NONE, 0, NONE, NONE, 1, 2]) }), false, true, 'unsupported', false, 'destination_outside_kernel'],
  ];
  for (const [answer, dominates, hasTimetable, status, supported, reason] of cases) {
    const t = answer.timetable;
    assert.deepEqual([answer.directWalkAccessDominates, 'timetable' in answer], [dominates, hasTimetable]);
    if (t) assert.deepEqual([t.status, t.supported, t.reason], [status, supported, reason]);
  }
  const walk = cases[1][0];
  assert.deepEqual([walk.directWalkPath.found, walk.compactEndpoints.originValues, walk.compactFrontier], [true, [], false]);
  assert.deepEqual([cases[2][0].originCandidateCount, cases[2][0].endpoints.originMemberIndices], [0, []]);
  assert.equal(cases[3][0].arriveBy.status, 'blocked');
  // The transit matrix marks a cell without a journey by ±Infinity and null.
  assert.deepEqual(transitMatrix({ includeJourneys: true }).timetable.times[1], Infinity);
  const latest = transitMatrix({ arriveBy: true, includeJourneys: true }).timetable;
  assert.deepEqual([latest.times[1], latest.journeys[1]], [-Infinity, null]);
});

test('arrivals on foot: bestArrivals counts rides only; the recipe the page points to adds the walks, all the way and after a ride', () => {
  const departure = 100;
  const result = many({ departure });
  // By ride only: stop 0 and stop 2 are reached on foot alone, stop 1 is walked to long
  // before its ride arrives.
  assert.deepEqual(result.timetable.bestArrivals, [Infinity, 1100, Infinity, 1900]);
  const { stopsWithin } = runDocExample(docExample('back-end.md', 'Stops within N minutes'), { module: {} }, ['stopsWithin']);
  // The city as openCoordinateCity opens it: timetable stop k stands at the point of the member
  // whose stop it is.
  const memberOf = [1, 4, 5, 2];
  const stopCity = {
    streets: city, transit, memberTimetableStops, walkingSpeedKph: 4.8, timetable: { stopCount: 4 },
    transfers: { offsets: transitInput.transferOffset, to: transitInput.transferTo, seconds: transitInput.transferDuration },
    stop: (k) => ({ stopId: `s${k}`, name: `stop ${k}`, lon: memberLons[memberOf[k]], lat: memberLats[memberOf[k]] }),
  };
  const arrivals = (minutes) => Object.fromEntries(stopsWithin(stopCity, { lon: lonAt(0), lat: LAT }, departure, minutes)
    .map(({ stopId, arrival, onFoot }) => [stopId, [arrival, onFoot]]));
  // Walked all the way at 4.8 km/h: stop 0 100 m (75 s), stop 1 300 m (225 s); stop 2 stands
  // 1.1 km from every street, so no walk all the way reaches it (the profile's linked transfer
  // leads there, but a journey without a ride is a walk); stop 3 by its ride at 1900.
  assert.deepEqual(arrivals(30), { s0: [departure + 75, true], s1: [departure + 225, true], s3: [1900, false] });
  assert.deepEqual(arrivals(2), { s0: [departure + 75, true] });
});

test('endpoints the city does not cover: what each method answers, and the diagnosis with the city\'s bounds, short bounds and points with access', () => {
  const { cityBounds, whyNoAccess } = runDocExample(docExample('access.md', 'Endpoints the city does not cover'),
    { streets: city, snapshotPath: snapshot }, ['cityBounds', 'whyNoAccess']);
  assert.deepEqual(cityBounds, [lonAt(0), LAT, lonAt(6100), LAT + 0.01]);
  const refused = 'Coordinate Matrix requires valid coordinates, a matching stop projection, and at most 100,000 pairs.';
  const outside = { Chicago: CHICAGO, 'null island': [0, 0], 'latitude 95': [lonAt(0), 95], swapped: [LAT, lonAt(0)] };
  for (const [name, [lon, lat]] of Object.entries(outside)) {
    assert.deepEqual(city.routeEndpoint({ longitude: lon, latitude: lat, maximumWalkM: 500, role: 'origin' }).memberIndices, [], name);
    const journey = scalar({ originLon: lon, originLat: lat });
    assert.deepEqual([journey.originCandidateCount, journey.endpoints.originMemberIndices, 'timetable' in journey,
      'minimumOriginAccessSeconds' in journey], [0, [], false, false], name);
    const reach = many({ originLon: lon, originLat: lat });
    assert.deepEqual([reach.originCandidateCount, reach.timetable.status, reach.timetable.reason, reach.timetable.bestArrivals],
      [0, 'unsupported', 'origin_outside_kernel', [Infinity, Infinity, Infinity, Infinity]], name);
    const walks = city.routeStreetMatrix({ originCoordinates: [lon, lat], destinationCoordinates: [lonAt(0), LAT, lonAt(100), LAT], maximumDistanceM: 500 });
    assert.deepEqual([walks.distancesM, walks.sourceCandidates], [[Infinity, Infinity], 0], name);
    if (Math.abs(lat) > 90) {
      assert.throws(() => transitMatrix({ originCoordinates: [lon, lat] }), { message: refused }, name);
    } else {
      const cells = transitMatrix({ originCoordinates: [lon, lat], includeJourneys: true }).timetable;
      assert.deepEqual([cells.times, cells.journeys], [[Infinity, Infinity], [null, null]], name);
    }
    assert.equal(city.diagnoseEndpointStreetAccess(lon, lat, []), 'no_street_attachment', name);
    assert.equal(whyNoAccess(lon, lat), 'outside_coverage', name);
  }
  // Inside the box but more than the snapping limit from every street: no street either way.
  assert.equal(whyNoAccess(lonAt(50), LAT + 0.005), 'no_street_attachment');
  // A point with stops within its walk, a member's own point among them, is not explained away:
  // the diagnosis looks for no stop and answers its last word.
  for (const lon of [lonAt(0), lonAt(50)]) {
    assert.ok(city.routeEndpoint({ longitude: lon, latitude: LAT, maximumWalkM: 500, role: 'origin' }).memberIndices.length > 0);
    assert.deepEqual([whyNoAccess(lon, LAT), city.diagnoseEndpointStreetAccess(lon, LAT, [])],
      ['none_within_walk_budget', 'none_within_walk_budget']);
  }
  // A short bounds list tests only the edges it gives, and entries past the fourth are ignored:
  // a point north of the box and one east of it, far from every street.
  const [north, east] = [[lonAt(0), LAT + 1], [lonAt(200000), LAT]];
  const bounded = (bounds) => [north, east].map(([lon, lat]) => city.diagnoseEndpointStreetAccess(lon, lat, bounds));
  assert.deepEqual(bounded([...cityBounds, 0]), ['outside_coverage', 'outside_coverage']);
  assert.deepEqual(bounded(cityBounds.slice(0, 3)), ['no_street_attachment', 'outside_coverage']);
  assert.deepEqual(bounded(cityBounds.slice(0, 1)), ['no_street_attachment', 'no_street_attachment']);
  // Coordinates that are not finite are refused.
  const notFinite = [
    [() => city.routeEndpoint({ longitude: NaN, latitude: LAT, maximumWalkM: 500, role: 'origin' }), 'Coordinate longitude and latitude must be finite.'],
    [() => scalar({ originLon: Infinity }), 'Coordinate longitude and latitude must be finite.'],
    [() => many({ originLat: NaN }), 'Coordinate longitude and latitude must be finite.'],
    [() => city.routeStreetMatrix({ originCoordinates: [NaN, LAT], destinationCoordinates: [lonAt(0), LAT], maximumDistanceM: 500 }),
      'Street matrix coordinates or distance bound are inconsistent.'],
    [() => transitMatrix({ originCoordinates: [NaN, LAT] }), refused],
  ];
  for (const [call, message] of notFinite) assert.throws(call, { code: 'GenericFailure', message });
});

// Each input table's method: a record it accepts, the call, the record its errors name, a value
// it accepts for each optional field, and what leaving out an optional field it needs gives.
const REFUSED_MATRIX = 'Coordinate Matrix requires valid coordinates, a matching stop projection, and at most 100,000 pairs.';
const REFUSED_ARRIVE_BY = 'Coordinate timetable projection or arrive-by bounds are inconsistent.';
const TIMING = { walkingSpeedKph: 4.8, accessPaddingFactor: 1, accessOverheadSeconds: 0 };
const INPUT_CALLS = {
  'routeEndpointsTimetableScalar.input': {
    // With both arrive-by bounds, which go together.
    base: () => scalarInput({ arriveByEarliest: 0, arriveByDeadline: 3000 }),
    run: (r) => city.routeEndpointsTimetableScalar(transit, r), where: 'CoordinateTimetableInput',
    optional: { ...TIMING, arriveByEarliest: 0, arriveByDeadline: 3000, disableCache: true, maximumBoardings: 2 },
    leftOut: { arriveByEarliest: REFUSED_ARRIVE_BY, arriveByDeadline: REFUSED_ARRIVE_BY },
  },
  'routeEndpointTimetableMany.input': {
    base: manyInput, run: (r) => city.routeEndpointTimetableMany(transit, r), where: 'CoordinateTimetableManyInput',
    optional: { ...TIMING, allowPostRideTransfers: false, disableCache: true, maximumBoardings: 2 },
  },
  'routeStreetMatrix.input': {
    base: () => ({ originCoordinates: [lonAt(0), LAT], destinationCoordinates: [lonAt(100), LAT], maximumDistanceM: 500 }),
    run: (r) => city.routeStreetMatrix(r), where: 'StreetMatrixInput', optional: { disableCache: true },
  },
  'routeEndpointsTimetableMatrix.input': {
    base: transitMatrixInput, run: (r) => city.routeEndpointsTimetableMatrix(transit, r), where: 'CoordinateTimetableMatrixInput',
    optional: { ...TIMING, memberTimetableStops, maximumBoardings: 2, includeJourneys: true, disableCache: true, directWalkMaximumM: 1000 },
    leftOut: { memberTimetableStops: REFUSED_MATRIX },
  },
};

// The code a value of the wrong kind (true, or 1 for a boolean) gets, by the table's type.
const WRONG_TYPE_CODE = {
  number: 'NumberExpected', integer: 'NumberExpected', boolean: 'BooleanExpected', 'array of numbers': 'ArrayExpected',
  Uint32Array: 'InvalidArg',
};
const inputRows = (key) => fieldRows(TABLES, key);
// A typed array is no plain array, and a plain array no Uint32Array.
const OTHER_ARRAYS = { Uint32Array: [[[0, 1], 'Get TypedArray info failed']], 'array of numbers': [[Float64Array.of(lonAt(0), LAT), null]] };

test('the page tables the input of each transit method, each field with its JavaScript type', () => {
  assert.deepEqual(INPUTS.sort(), Object.keys(INPUT_CALLS).sort());
  for (const key of INPUTS) {
    for (const { field, cells } of inputRows(key)) {
      assert.equal(cells.length, 6, `${key}.${field}: columns`);
      assert.ok(cells[1] in WRONG_TYPE_CODE, `${key}.${field}: ${cells[1]}`);
      assert.equal(cells[3] === 'yes', cells[5] === 'required', `${key}.${field}: required and default`);
    }
  }
  // The columns of stops and trips are Uint32Arrays, the coordinates plain arrays.
  const typeOfField = (key, field) => inputRows(key).find((row) => row.field === field)?.cells[1];
  assert.deepEqual(['memberTimetableStops', 'targetTimetableStops', 'excludedTrips'].map((f) => typeOfField('routeEndpointTimetableMany.input', f)),
    ['Uint32Array', 'Uint32Array', 'Uint32Array']);
  assert.equal(typeOfField('routeEndpointsTimetableMatrix.input', 'originCoordinates'), 'array of numbers');
});

test('each input table lists the fields its method reads, in the order it reads them', () => {
  checkFieldsReadInOrder(TABLES, INPUT_CALLS);
});

test('a required input field left out is missing, an optional one is not; a value of another type is named', () => {
  for (const [key, record] of Object.entries(INPUT_CALLS)) checkInputFields(key, inputRows(key), record, WRONG_TYPE_CODE, OTHER_ARRAYS);
});
