'use strict';
// What one request may cost is bounded before anything is sized by it. Each call runs as a host
// in a container does: in a child confined to 1 GiB (a memory control group where this machine
// allows one, an address-space limit elsewhere, see helpers/confined.js) and a time limit. A
// count that slipped past its bound gets the child killed, or fails there as an allocation
// failure, instead of filling the machine; each call must finish, with the bound's error or an
// answer, and a small peak.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { confinementSkip, confinedCall, assertConfined } = require('./helpers/confined');
const { storeStatement } = require('./helpers/stores');

const skip = confinementSkip;

// Runs `body`, the text of a function taking the module, `attempt` and `context`, as
// `confinedCall` does and asserts that it finished within a minute of CPU time with a peak
// below `peakMiB` (the larger of the group's charge and the child's own peak resident memory;
// node alone takes about 45 MiB): what the call built up to its bound, and no more. Gives the
// body's value.
function confined(body, peakMiB, context = {}) {
  return assertConfined(confinedCall(`(kernel, attempt) => (${body})(kernel, attempt, ${JSON.stringify(context)})`), peakMiB);
}

// Asserts that every attempt of `value` failed with `code` and `message`.
function assertRefused(value, labels, code, message) {
  assert.equal(value.length, labels.length);
  value.forEach((seen, i) => assert.deepEqual(seen, { code, message }, labels[i]));
}

// The source of `onALine(n)`: n stops about a metre apart as flat (longitude, latitude) pairs.
const ON_A_LINE = '(n) => Float64Array.from({ length: 2 * n }, (_, k) => (k % 2 ? 0 : (k / 2) * 1e-5))';

// An empty base timetable (no trips, no segments) naming `stopCount` stops.
const EMPTY_REALTIME = `(stopCount) => ({
  stopCount, departureSeconds: new Uint32Array(), arrivalSeconds: new Uint32Array(), fromStop: new Uint32Array(),
  toStop: new Uint32Array(), sequence: new Uint32Array(), segmentRun: new Uint32Array(),
  continuityBreak: new Uint8Array(), canBoard: new Uint8Array(), canAlight: new Uint8Array(),
  tripStart: Uint32Array.of(0), canceled: new Uint8Array(), replacements: [] })`;

test('compileRealtimeTimetable refuses a stopCount above 2^24 before sizing its departure index', { skip }, () => {
  // -1 is a host's `stops.length - 1` of an empty list: 4294967295 once converted.
  const counts = [-1, 2 ** 31, 1e9, 3e8, 2 ** 24 + 1];
  const value = confined(`(kernel, attempt) => [${counts}].map((stopCount) =>
    attempt(() => kernel.compileRealtimeTimetable((${EMPTY_REALTIME})(stopCount)).runCount))`, 96);
  assertRefused(value, counts.map((c) => `stopCount ${c}`), 'InvalidArg',
    'Realtime timetable stopCount must be at most 16777216');

  // The bound itself compiles: its departure index is 64 MiB.
  const largest = assertConfined(confinedCall(`(kernel, attempt) =>
    attempt(() => kernel.compileRealtimeTimetable((${EMPTY_REALTIME})(2 ** 24)).departureOffset.length)`));
  assert.deepEqual(largest, { value: 2 ** 24 + 1 });
});

test('compileTransferPaths stops at 2^24 witness edges', { skip }, () => {
  // A chain of 2,000 stops joined both ways by pathway edges (a request of 50 kB): each pair
  // d stops apart gets a witness of d edges, 10 GiB of them in all.
  const value = confined(`(kernel, attempt) => {
    const n = 2000;
    const from = new Uint32Array(2 * (n - 1)), to = new Uint32Array(2 * (n - 1));
    for (let s = 0; s + 1 < n; s += 1) {
      from[2 * s] = s; to[2 * s] = s + 1;
      from[2 * s + 1] = s + 1; to[2 * s + 1] = s;
    }
    return [attempt(() => kernel.compileTransferPaths({
      eligible: new Uint8Array(n).fill(1), from, to, seconds: new Uint32Array(from.length).fill(60),
      pathway: new Uint8Array(from.length).fill(1), forbiddenFrom: new Uint32Array(), forbiddenTo: new Uint32Array(),
    }).pathEdges.length)];
  }`, 192);
  assertRefused(value, ['chain of 2000 stops'], 'GenericFailure', 'Transfer witness exceeds index capacity');
});

test('compileStationPaths stops at 2^21 station arcs', { skip }, () => {
  // One station group of 8,000 platforms (a request of 200 kB): a fallback walk for each of
  // its 64 million ordered pairs.
  const value = confined(`(kernel, attempt) => {
    const n = 8000;
    return [attempt(() => kernel.compileStationPaths({
      coordinates: (${ON_A_LINE})(n), platforms: new Uint8Array(n).fill(1), edges: [],
      groups: [{ members: Array.from({ length: n }, (_, i) => i), declared: false }],
      forbiddenFrom: new Uint32Array(), forbiddenTo: new Uint32Array(), fallbackSource: 1, walkingSpeedKph: 4.8,
    }).pathStops.length)];
  }`, 288);
  assertRefused(value, ['group of 8000 platforms'], 'InvalidArg', 'Station paths: more than 2097152 station arcs');
});

test('prepareTimetableIndexes stops at 2^21 station walks', { skip }, () => {
  // One station of 8,000 stops (a request of 170 kB): a walk for each of its 64 million
  // ordered pairs.
  const value = confined(`(kernel, attempt) => {
    const n = 8000;
    return [attempt(() => kernel.prepareTimetableIndexes({
      departureSeconds: new Uint32Array(), fromStop: new Uint32Array(), canBoard: new Uint8Array(),
      retainedStops: new Uint8Array(n).fill(1), coordinates: (${ON_A_LINE})(n), transferFrom: new Uint32Array(),
      transferTo: new Uint32Array(), transferSeconds: new Float64Array(), forbiddenFrom: new Uint32Array(),
      forbiddenTo: new Uint32Array(), stationOffset: Uint32Array.of(0, n),
      stationMembers: Uint32Array.from({ length: n }, (_, i) => i), walkingSpeedKph: 4.8,
    }).transferTo.length)];
  }`, 256);
  assertRefused(value, ['station of 8000 stops'], 'InvalidArg', 'Timetable preparation: more than 2097152 station walks');
});

// A timetable store written by `sql` in a fresh folder; `body(file)` runs, then the folder goes.
function withStore(sql, body) {
  const Database = require('better-sqlite3');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bounds-'));
  try {
    const file = path.join(dir, 'timetable.sqlite');
    const db = new Database(file);
    db.exec(sql);
    db.close();
    return body(file);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const CONNECTIONS = storeStatement('connections');

test('readServiceTimetable refuses instances that would have SQLite order more than the store allows', { skip }, () => {
  // One service of 50 trips of 30 hops (1,500 connections, as Terre Haute's largest), listed
  // at 28,000 distinct offsets: 42 million rows to order for a request of 2 MB.
  const rows = [];
  for (let t = 0; t < 50; t += 1) {
    for (let k = 0; k < 30; k += 1) {
      rows.push(`('trip-${t}','route-${t % 7}','weekday','0','stop-${k}','stop-${k + 1}',${21600 + 900 * t + 60 * k},`
        + `${21660 + 900 * t + 60 * k},${k + 1})`);
    }
  }
  withStore(`${CONNECTIONS} INSERT INTO connections VALUES ${rows.join(',')};`, (storePath) => {
    const value = confined(`(kernel, attempt, { storePath }) => {
      const read = (instances, extra = {}) => attempt(() => kernel.readServiceTimetable({
        storePath, stopIds: [], serviceIds: [], hasConnectionPermissions: false, ...extra,
        serviceInstances: Array.from({ length: instances }, (_, i) => ({ serviceId: 'weekday', offsetSeconds: 60 * i,
          serviceDate: '2017-09-26' })),
      }).departureSeconds.length);
      return [read(28000), read(28000, { segmentCount: 1000 }), read(28000, { maximumDepartureSeconds: 86400 }),
        read(200)];
    }`, 384, { storePath });
    const refused = { code: 'GenericFailure',
      message: 'Native service timetable: the service instances select more than 67108864 bytes of connections' };
    assert.deepEqual(value.slice(0, 2), [refused, refused]);
    // Below a departure bound of a day, the query weighs every instance for each connection and
    // keeps few: it stops at its budget of steps.
    assert.deepEqual(value[2], { code: 'GenericFailure', message: 'Native service timetable: interrupted' });
    assert.deepEqual(value[3], { value: 300000 });  // 200 instances read as they did
  });
});

// A view would make connections without end, or too many to order: a store is read only as
// gtfs-to-store writes it, its tables, and such a store is refused before anything is read of it.
test('readServiceTimetable refuses unread a store whose connections are a view that never ends', { skip }, () => {
  const crossJoin = (serviceId) => `CREATE TABLE n(k INTEGER);
    WITH RECURSIVE r(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM r WHERE x < 199) INSERT INTO n SELECT x FROM r;
    CREATE VIEW connections AS SELECT 't' || a.k AS trip_id, 'r' AS route_id, ${serviceId} AS service_id,
    NULL AS direction_id, 'a' AS from_stop_id, 'b' AS to_stop_id, b.k AS departure, c.k AS arrival,
    d.k AS stop_sequence FROM n a, n b, n c, n d`;
  const stores = {
    // A recursive view that never yields a row.
    recursive: `CREATE VIEW connections AS WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r)
      SELECT 't' AS trip_id, 'r' AS route_id, 's' AS service_id, NULL AS direction_id, 'a' AS from_stop_id,
      'b' AS to_stop_id, x AS departure, x AS arrival, x AS stop_sequence FROM r WHERE x < 0`,
    // The cross join of four copies of a table of 200 rows (a file of 12 kB): 1.6 billion
    // connections, of services no instance names, or of the one the read asks for.
    crossJoin: crossJoin("'s' || (a.k + b.k + c.k + d.k)"),
    selectedCrossJoin: crossJoin("'s'"),
  };
  for (const [name, sql] of Object.entries(stores)) {
    withStore(sql, (storePath) => {
      const value = confined(`(kernel, attempt, { storePath }) => attempt(() => kernel.readServiceTimetable({
        storePath, stopIds: [], serviceIds: ['s'], hasConnectionPermissions: false, segmentCount: 1000,
      }).departureSeconds.length)`, 256, { storePath });
      assert.deepEqual(value, { code: 'GenericFailure',
        message: 'Native service timetable: store with view connections, which is not read: a timetable store holds no view' }, name);
    });
  }
});

test('prepareTimetableIndexes counts the station pairs it passes over against its walks', { skip }, () => {
  const value = confined(`(kernel, attempt) => {
    const prepare = (stops, coordinates, stationOffset, stationMembers) => attempt(() => kernel.prepareTimetableIndexes({
      departureSeconds: new Uint32Array(), fromStop: new Uint32Array(), canBoard: new Uint8Array(),
      retainedStops: new Uint8Array(stops).fill(1), coordinates, transferFrom: new Uint32Array(),
      transferTo: new Uint32Array(), transferSeconds: new Float64Array(), forbiddenFrom: new Uint32Array(),
      forbiddenTo: new Uint32Array(), stationOffset, stationMembers, walkingSpeedKph: 4.8,
    }).transferTo.length);
    // One station of 90,000 stops without coordinates (1.9 MB): no pair gets a walk.
    const n = 90000;
    const unplaced = prepare(n, new Float64Array(2 * n).fill(NaN), Uint32Array.of(0, n),
      Uint32Array.from({ length: n }, (_, i) => i));
    // 700 stations listing the same 700 stops (2 MB): the first one joins every pair.
    const m = 700;
    const again = prepare(m, Float64Array.from({ length: 2 * m }, (_, k) => (k % 2 ? 0 : (k / 2) * 1e-5)),
      Uint32Array.from({ length: m + 1 }, (_, g) => g * m), Uint32Array.from({ length: m * m }, (_, i) => i % m));
    return [unplaced, again];
  }`, 256);
  const refused = { code: 'InvalidArg', message: 'Timetable preparation: more than 2097152 station walks' };
  assert.deepEqual(value, [refused, refused]);
});

test('compileStationPaths pairs each platform of a group once and counts the pairs it passes over', { skip }, () => {
  const value = confined(`(kernel, attempt) => {
    const compile = (n, groups) => attempt(() => kernel.compileStationPaths({
      coordinates: Float64Array.from({ length: 2 * n }, (_, k) => (k % 2 ? 0 : (k / 2) * 1e-5)),
      platforms: new Uint8Array(n).fill(1), edges: [], groups, forbiddenFrom: new Uint32Array(),
      forbiddenTo: new Uint32Array(), fallbackSource: 1, walkingSpeedKph: 4.8,
    }).from.length);
    // One group listing platform 0 a million times (2 MB), beside platform 1.
    const repeated = compile(2, [{ members: [...new Array(1e6).fill(0), 1, 0], declared: false }]);
    // 700 groups of the same 700 platforms (2 MB): the first one joins every pair.
    const members = Array.from({ length: 700 }, (_, i) => i);
    const again = compile(700, Array.from({ length: 700 }, () => ({ members, declared: false })));
    return [repeated, again];
  }`, 512);
  assert.deepEqual(value, [{ value: 2 }, { code: 'InvalidArg', message: 'Station paths: more than 2097152 station arcs' }]);
});

test('compileTransferPaths stops its searches at 2^27 steps', { skip }, () => {
  // 70,000 eligible stops, each with one edge into a chain of 70,000 others (a request of
  // 2 MB): each search walks the chain and finds nothing to record.
  const value = confined(`(kernel, attempt) => {
    const n = 70000;
    const from = new Uint32Array(2 * n - 1), to = new Uint32Array(2 * n - 1);
    for (let s = 0; s < n; s += 1) { from[s] = s; to[s] = n; }
    for (let k = 0; k + 1 < n; k += 1) { from[n + k] = n + k; to[n + k] = n + k + 1; }
    const eligible = new Uint8Array(2 * n);
    eligible.fill(1, 0, n);
    return attempt(() => kernel.compileTransferPaths({
      eligible, from, to, seconds: new Uint32Array(from.length).fill(10), pathway: new Uint8Array(from.length).fill(1),
      forbiddenFrom: new Uint32Array(), forbiddenTo: new Uint32Array(),
    }).from.length);
  }`, 256);
  assert.deepEqual(value, { code: 'GenericFailure', message: 'Transfer path searches take more than 134217728 steps' });
});

test('routeOverlayManyCsa expands a run at the cost of what it gives, not of its direction', { skip }, () => {
  // A direction of 100,000 positions (a request of 1.5 MB) run every half second, with a query
  // window of one second near its end: each run gives a connection or two, and one in two (with
  // positions two seconds apart) gives none at all.
  const value = confined(`(kernel, attempt) => {
    const { timetable } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'timetable'))});
    const resident = new kernel.TimetableKernel(timetable({ stopCount: 2 }));
    const n = 100000, departure = 400000;
    return [1, 2].map((spacing) => attempt(() => {
      const result = resident.routeOverlayManyCsa({
        originStops: [2], originWalkSeconds: [0], destinationOffsets: [0, 1], destinationStops: [3],
        destinationWalkSeconds: [0], excludedTrips: [], departure, horizon: departure + 1, allowPreRideTransfers: false,
        overlayStopCount: 2, overlayBaseStops: [-1, -1], directionOffsets: [0, n],
        directionStops: Array.from({ length: n }, (_, i) => i % 2),
        directionStopOffsetsSeconds: Array.from({ length: n }, (_, i) => i * spacing), serviceStartSeconds: [0],
        serviceEndSeconds: [departure + 1], serviceHeadwaySeconds: [0.5],
        supplementalTransferOffsets: [0, 0, 0, 0, 0], supplementalTransferTo: [], supplementalTransferDuration: [],
      });
      return [result.overlayConnections, result.overlayRuns];
    }));
  }`, 256);
  assert.deepEqual(value, [{ value: [299997, 199999] }, { value: [299997, 299997] }]);
});

test('routeMatrixCsa starts no search once its searches have scanned 2^29 departures', { skip }, () => {
  // 50,000 trips from stop 0 to stop 1, one a second, and a matrix of 100,000 one-stop rows
  // (1.5 MB) towards stop 2, which none reaches: each row scans every trip, 5 billion departures.
  const value = confined(`(kernel, attempt) => {
    const { timetable } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'timetable'))});
    const trips = Array.from({ length: 50000 }, (_, t) => ({ stops: [0, 1], times: [[t, t + 60]] }));
    const resident = new kernel.TimetableKernel(timetable({ stopCount: 3, trips }));
    const matrix = (rows) => attempt(() => resident.routeMatrixCsa({
      originOffsets: Array.from({ length: rows + 1 }, (_, i) => i), originStops: new Array(rows).fill(0),
      originWalkSeconds: new Array(rows).fill(0), allowPreRideTransfers: new Array(rows).fill(false),
      destinationOffsets: [0, 1], destinationStops: [2], destinationWalkSeconds: [0], departure: 0, horizon: 86400,
      arriveBy: false,
    }).scannedDepartures);
    return [matrix(100000), matrix(1000)];
  }`, 256);
  assert.deepEqual(value, [
    { code: 'GenericFailure', message: 'Ondu timetable matrix scans more than 536870912 departures.' },
    { value: 50000000 },
  ]);
});
