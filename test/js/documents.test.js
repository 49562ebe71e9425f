'use strict';
// Public result documents through the JavaScript surface: formatPublicResult for every kind
// and renderPublicText, against exact texts.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const kernel = require('../..');

const { formatPublicResult, renderPublicText } = kernel;

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
// The document of an input given as an object (or as raw text, to keep floats such as 7.0).
const format = (input) => JSON.parse(formatPublicResult(typeof input === 'string' ? input : JSON.stringify(input)));
const NOT_FOUND = { code: 'no_path', message: 'No journey found within the requested constraints.' };

function failure(fn, message) {
  assert.throws(fn, (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, message);
    return true;
  });
}

test('the empty input is a not-found route document with a generated id', () => {
  const text = formatPublicResult('{}');
  const document = JSON.parse(text);
  const id = document.meta.requestId;
  assert.match(id, new RegExp(`^kesu-${process.pid.toString(16)}-[0-9a-f]+-[0-9a-f]+$`));
  assert.equal(text.replace(id, 'ID'),
    '{"journey":null,"meta":{"cityRevision":null,"computeScope":"query_dispatch_including_materialization",'
    + `"computeUs":null,"engineVersion":"0.5.2","queryFingerprint":"${sha256('{"cityRevision":null,"kind":"route","query":null}')}",`
    + '"requestId":"ID"},"mode":"transit","query":{"dataMode":"scheduled","requestedTime":"08:00:00","serviceDate":null,'
    + '"timePreference":"depart_at"},"reason":{"code":"no_path","message":"No journey found within the requested constraints."},'
    + '"schema":"kesu.route.v1","status":"not_found"}');

  // Generated ids count up by one per document built, whatever its kind, except comparisons
  // and native documents (which build no meta).
  const counter = (d) => parseInt(d.meta.requestId.split('-').pop(), 16);
  const ids = [];
  for (const kind of ['route', 'reach', 'compare', 'native', 'matrix', 'info', 'unknown', 'route']) {
    const d = format({ kind });
    if (d && d.meta) ids.push(counter(d));
  }
  assert.deepEqual(ids.map((c) => c - ids[0]), [0, 1, 2, 5]);
});

test('request ids, kinds and option messages', () => {
  const withId = formatPublicResult('{"request":{"id":7.0}}');
  assert.match(withId, /"id":7\.0,/);
  assert.match(withId, /"requestId":7\}/);
  assert.equal(format('{"request":{"id":null}}').meta.requestId, null);

  assert.equal(format({ kind: 5 }).schema, 'kesu.route.v1');
  assert.equal(format({ kind: 'isochrone' }).schema, 'kesu.reach.v1');
  assert.equal(format({ kind: 'inspect' }).schema, 'kesu.info.v1');
  assert.equal(formatPublicResult('{"kind":"native","result":{"b":4294967295,"a":[1.0]}}'), '{"a":[1.0],"b":4294967295}');
  assert.deepEqual(format({ kind: 'mystery', result: { query: { a: 1 }, x: 2 } }), { query: null, x: 2 });
  assert.deepEqual(format({ kind: 'mystery', request: { diagnostics: 'trace' }, result: { query: { a: 1 }, x: 2 } }),
    { query: { a: 1 }, x: 2 });

  const cases = [
    [{ request: { diagnostics: null } }, 'diagnostics must be none, summary, profile, or trace'],
    [{ request: { diagnostics: 'all', reachFormat: 1 } }, 'diagnostics must be none, summary, profile, or trace'],
    [{ request: { reachFormat: null } }, 'reachFormat must be full or map'],
    [{ request: { reachFormat: 'map', includeNodes: true } }, 'Street edges and nodes require reachFormat full'],
    [{ request: { reachFormat: 'map', includeStreetEdges: true, includeGeometry: 'no' } }, 'Street edges and nodes require reachFormat full'],
    [{ request: { includeGeometry: null } }, 'includeGeometry must be boolean'],
    [{ request: { includeGeometry: true, includeLimitations: 0 } }, 'includeLimitations must be boolean'],
    [[], 'formatPublicResult expects a JSON object'],
  ];
  for (const [input, message] of cases) failure(() => formatPublicResult(JSON.stringify(input)), message);
  format({ request: { reachFormat: 'map', includeNodes: 'yes' } });
  failure(() => formatPublicResult('{"a":}'), 'parse error at line 1, column 6: syntax error while parsing value - unexpected \'}\'; expected \'[\', \'{\', or a literal');
  assert.throws(() => formatPublicResult(5), (e) => e.code === 'StringExpected');
});

test('query echo and meta', () => {
  const cases = [
    [{ request: { time: '8:30' } }, 'requestedTime', '8:30'],
    [{ request: { time: '08:30' } }, 'requestedTime', '08:30:00'],
    [{ request: { timeMinutes: 510 } }, 'requestedTime', '08:30:00'],
    [{ request: { time: 510 } }, 'requestedTime', '08:30:00'],
    [{ request: { timeMinutes: '510' } }, 'requestedTime', '08:00:00'],
    [{ request: { timePreference: 'arrive' } }, 'timePreference', 'arrive_by'],
    [{ request: { timePreference: 'arrive_by' } }, 'timePreference', 'arrive_by'],
    [{ request: { serviceDate: '2026-05-12' } }, 'serviceDate', '2026-05-12'],
    [{ request: { routingDataMode: 'realtime', dataMode: 'x' } }, 'dataMode', 'realtime'],
    [{ request: { dataMode: 'realtime' }, result: { dataMode: null } }, 'dataMode', 'realtime'],
    [{ request: { dataMode: 'realtime' }, result: { dataMode: 'scheduled' } }, 'dataMode', 'scheduled'],
    [{ request: { origin: { stopId: 'f\u001fA', name: 'Home', extra: 1 } } }, 'origin', { name: 'Home', stop: { feed: 'f', id: 'A' } }],
  ];
  for (const [input, key, value] of cases) assert.deepEqual(format(input).query[key], value, JSON.stringify(input));

  const timings = [
    [{ computeMs: 2.5, openMs: 0.25 }, 2750],
    [{ totalMs: 1 }, 1000],
    [{ computeMs: 'x', totalMs: 1 }, null],
    [{ computeMs: 1e300 }, 9223372036854775807],
  ];
  for (const [timing, us] of timings) assert.equal(format({ result: { timing } }).meta.computeUs, us);

  const meta = format({ request: { scenario: { closed: ['A'] }, realtimeSnapshot: 'rt-1' }, result: { revisionId: 'r9' } }).meta;
  assert.equal(meta.cityRevision, 'r9');
  assert.equal(meta.scenarioFingerprint, sha256('{"closed":["A"]}'));
  assert.equal(meta.realtimeSnapshotFingerprint, sha256('"rt-1"'));
  assert.equal(meta.queryFingerprint, sha256('{"cityRevision":"r9","kind":"route","query":{"realtimeSnapshot":"rt-1","scenario":{"closed":["A"]}}}'));
});

test('integralisation, limitations, trace, id and sequence', () => {
  const text = formatPublicResult(`{"request":{"id":4294967295.0,"diagnostics":"trace","includeLimitations":true},
    "result":{"mode":3.0,"sequence":7,"warnings":[4294967295,2.0,2.5,9007199254740992.0],"legs":[]}}`);
  const document = JSON.parse(text);
  assert.equal(document.mode, 3);
  assert.match(text, /"datasetLimitations":\[null,2,2\.5,9007199254740992\.0\]/);
  assert.match(text, /"id":4294967295\.0/);
  assert.match(text, /"requestId":null/);
  assert.match(text, /"trace":\{"legs":\[\],"mode":3\.0,"sequence":7,/);
  assert.equal(document.sequence, 7);
  assert.equal('sequence' in format({ result: { sequence: -1 } }), false);
  assert.deepEqual(format({ request: { includeLimitations: true } }).datasetLimitations, []);
});

const at = (h, m = 0) => h * 3600 + m * 60;
const ride = (trip, from, to, departure, arrival, extra = {}) => ({ kind: 'ride', tripId: trip, fromStopId: from, toStopId: to, departure, arrival, ...extra });
const walk = (from, to, departure, arrival, extra = {}) => ({ kind: 'walk', fromStopId: from, toStopId: to, departure, arrival, ...extra });
const journey = (...legs) => ({ departure: legs[0].departure, arrival: legs[legs.length - 1].arrival, legs });

test('route documents: journeys and legs', () => {
  const engine = journey(
    walk(undefined, 'A', at(8), at(8, 5), { stationAccessStatus: 'mapped', coordinates: [[8.4, 49.4], [8.41, 49.41]] }),
    ride('T1', 'A', 'B', at(8, 7), at(8, 20), { routeId: 'f\u001fR1', route: { shortName: '5', color: 'e30613' }, headsign: 'North' }),
    walk('B', 'W', at(8, 20), at(8, 26), { stationAccessStatus: 'inferred_from_path', accessCost: { street: { seconds: 30.5, distanceKm: 0.25, sources: ['b', 'a', 'b'] } } }),
  );
  const document = format({ request: { origin: { name: 'Home', coordinate: [8.4, 49.4] }, destination: 'W', serviceDate: '2026-05-12' }, result: { result: engine } });
  assert.equal(document.status, 'ok');
  assert.deepEqual(document.warnings, [{ code: 'station_path_inferred', message: 'Part of this journey uses inferred station access; physical passage is not fully verified.' }]);
  const j = document.journey;
  assert.deepEqual([j.departureTime, j.arrivalTime, j.durationSeconds, j.walkingSeconds, j.ridingSeconds, j.waitingSeconds, j.boardings, j.transfers, j.clockDate],
    ['08:00:00', '08:26:00', 1560, 660, 780, 120, 1, 0, '2026-05-12']);
  assert.deepEqual(j.legs.map((leg) => leg.type), ['walk', 'transit', 'walk']);
  assert.deepEqual(j.legs[0].from, { coordinate: [8.4, 49.4], name: 'Home' });
  assert.deepEqual(j.legs[0].geometry, { coordinates: [[8.4, 49.4], [8.41, 49.41]], type: 'LineString' });
  assert.deepEqual(j.legs[1].route, { color: 'e30613', id: { feed: 'f', id: 'R1' }, longName: null, name: '5', shortName: '5', type: null });
  assert.deepEqual(j.legs[2].components, [{ distanceMeters: 250, durationSeconds: 31, sources: ['a', 'b'], type: 'street' }]);
  assert.deepEqual(j.legs[2].to, { stop: { feed: null, id: 'W' } });
  assert.equal('geometry' in format({ request: { includeGeometry: false }, result: engine }).journey.legs[0], false);

  const notFound = [
    [null, NOT_FOUND, undefined],
    [{ status: 'blocked', departure: 1, arrival: 2, reason: 'no_path_within_transfer_limit', access: { walk: [] } },
      { ...NOT_FOUND, code: 'no_path_within_transfer_limit' }, { walk: [] }],
    [{ result: { departure: 1, reason: 7 } }, NOT_FOUND, undefined],
  ];
  for (const [result, reason, access] of notFound) {
    const d = format({ result });
    assert.equal(d.status, 'not_found');
    assert.deepEqual(d.reason, reason);
    assert.deepEqual(d.access, access);
  }
});

test('route documents: alternatives, window and clock dates', () => {
  const primary = journey(ride('T1', 'A', 'B', at(8), at(8, 30)));
  const later = journey(ride('T2', 'A', 'B', at(8, 10), at(8, 40)));
  const fewerWalks = journey(ride('T3', 'A', 'B', at(8, 5), at(8, 50)));
  const blocked = { ...later, status: 'blocked' };
  const choices = [primary, later, { ...later }, blocked, fewerWalks, { ...primary, extra: 1 }];
  const trips = (d) => (d.alternatives ?? []).map((a) => a.legs[0].trip.id);

  assert.deepEqual(trips(format({ result: { result: primary, choices } })), ['T2', 'T3']);
  assert.deepEqual(trips(format({ result: { result: primary, choices: [], journeys: choices } })), []);
  assert.equal('alternatives' in format({ result: { result: primary, choices: [primary] } }), false);
  const ranked = format({ request: { alternatives: 1, alternativeRanking: 'ranked' }, result: { result: primary, choices, alternativeSearch: {} } });
  assert.deepEqual(trips(ranked), ['T2']);
  assert.deepEqual(ranked.alternativeSearch, { arrivalSlackMinutes: 15, coverage: 'requested_time', maximumJourneys: 2, ranking: 'ranked', status: 'complete' });
  const windowed = format({ request: { alternatives: 1, alternativeRanking: 'ranked' }, result: { result: primary, choices, alternativeSearch: {}, window: { minutes: 30 } } });
  assert.deepEqual(windowed.alternativeSearch, { minutes: 30 });
  assert.deepEqual(trips(windowed), ['T2']);
  const badOptions = format({ request: { alternatives: 1, timePreference: 'arrive' }, result: { result: primary, choices, alternativeSearch: {} } });
  assert.deepEqual(trips(badOptions), ['T2', 'T3']);
  assert.equal('alternativeSearch' in badOptions, false);

  const dates = [
    [{ clockDate: '2026-05-13', result: primary }, '2026-05-13'],
    [{ clockDate: 5, result: { ...primary, diagnostics: { clockDate: null } } }, null],
    [{ serviceDate: '2026-05-14', result: primary, choices: [later] }, '2026-05-14'],
  ];
  for (const [result, date] of dates) {
    const d = format({ result });
    assert.equal(d.journey.clockDate, date);
    for (const alternative of d.alternatives ?? []) assert.equal(alternative.clockDate, date);
  }
});

test('diagnostics levels', () => {
  const result = { timing: { computeMs: 10, openMs: 1.5 }, diagnostics: { native: { scanNs: 123456 }, algorithm: 'csa' } };
  assert.equal('diagnostics' in format({ request: { diagnostics: 'none' }, result }), false);
  const summary = format({ request: { diagnostics: 'summary' }, result });
  assert.deepEqual([summary.diagnostics, 'profile' in summary], [{ algorithm: 'csa' }, false]);
  const profile = format({ request: { diagnostics: 'profile' }, result });
  assert.deepEqual(profile.profile, {
    note: 'Measured scopes may overlap. Compute excludes public formatting, JSON serialization, queueing and network time.',
    timingsUs: { 'diagnostics.native.scanUs': 123, 'timing.computeUs': 10000, 'timing.openUs': 1500 },
  });
  assert.deepEqual(format({ request: { diagnostics: 'trace' }, result: { ...result, query: { a: 1 } } }).trace, { ...result, query: { a: 1 } });
  assert.deepEqual(format({ request: { diagnostics: 'summary' } }).diagnostics, {});
});

test('reach documents', () => {
  const result = {
    cutoffsMinutes: [5, 10, -1], areas: [1], fullAreas: null, contours: { c: 1 },
    stops: [{ stopId: 'S', name: 'Stop', durationMinutes: 1.5 }],
    surface: { width: 2, height: 1, bounds: [0, 0, 1, 1], fullBounds: [0, 0, 2, 2], values: [[1, 2.5]], fullValues: [[3, null]], edges: null, nodes: [] },
  };
  const map = format({ kind: 'reach', request: { reachFormat: 'map' }, result });
  assert.deepEqual([map.cutoffsSeconds, map.areas, map.bounds, 'surface' in map, 'stops' in map], [[300, 600, null], [1], [0, 0, 2, 2], false, false]);
  const full = format({ kind: 'isochrone', result });
  assert.deepEqual(full.surface, { bounds: [0, 0, 1, 1], height: 1, nodes: [], valuesSeconds: [[60, 150]], width: 2 });
  assert.deepEqual(full.fullSurface, { bounds: [0, 0, 2, 2], height: 1, valuesSeconds: [[180, null]], width: 2 });
  assert.deepEqual(full.stops, [{ durationSeconds: 90, name: 'Stop', stop: { feed: null, id: 'S' } }]);
  assert.deepEqual([full.contours, full.fullAreas, full.areas], [{ c: 1 }, null, [1]]);
  assert.deepEqual(format({ kind: 'reach' }).surface, { bounds: null, height: null, valuesSeconds: null, width: null });
  assert.deepEqual(format({ kind: 'reach', request: { cutoffsMinutes: [2] } }).cutoffsSeconds, [120]);
});

test('matrix documents', () => {
  const request = { origins: [{ point: { stopId: 'O1' }, id: 'a' }, 'O2'], destinations: [[8, 49], { name: 'D' }, { id: 7 }] };
  const sparse = format({ kind: 'matrix', request, result: { distancesMeters: [1], rows: [
    { originIndex: 1, destinationIndex: 2, durationMinutes: 4 },
    { originIndex: 2, destinationIndex: 0, durationMinutes: 1 },
    { originIndex: -1, destinationIndex: 0, durationMinutes: 1 },
  ] } });
  assert.deepEqual(sparse.durationsSeconds, [[null, null, null], [null, null, 240]]);
  assert.equal('journeys' in sparse, false);
  assert.deepEqual(sparse.distancesMeters, [1]);
  assert.deepEqual(sparse.query.origins, [{ id: 'a', stop: { feed: null, id: 'O1' } }, { stop: { feed: null, id: 'O2' } }]);
  assert.deepEqual(sparse.query.destinations, [{ coordinate: [8, 49] }, { name: 'D' }, { id: 7 }]);
  const skipped = formatPublicResult(`{"kind":"matrix","request":${JSON.stringify(request)},`
    + '"result":{"rows":[{"originIndex":1.0,"destinationIndex":0,"durationMinutes":1}]}}');
  assert.deepEqual(JSON.parse(skipped).durationsSeconds, [[null, null, null], [null, null, null]]);
  assert.deepEqual(format({ kind: 'matrix', result: { rows: [] } }).durationsSeconds, []);
  // A sparse grid larger than the kernels' own matrices is refused before it is filled.
  const many = Array.from({ length: 20000 }, (_, i) => i);
  failure(() => formatPublicResult(JSON.stringify({ kind: 'matrix', request: { origins: many, destinations: many }, result: { rows: [] } })),
    'matrix origins x destinations must be at most 100000 cells');

  const cell = journey(ride('T', 'x', 'y', at(8), at(8, 9)));
  const dense = format({ kind: 'matrix', request, result: { durationsMinutes: [[1, null, 2.5], [-1, 0, 'x']], journeys: [[cell, null], 5], access: { a: 1 } } });
  assert.deepEqual(dense.durationsSeconds, [[60, null, 150], [null, 0, null]]);
  assert.deepEqual(dense.access, { a: 1 });
  assert.equal(dense.journeys[1], null);
  assert.deepEqual(dense.journeys[0][0].legs[0].from, { stop: { feed: null, id: 'x' } });  // the leg's own stop wins
});

test('a dense matrix of 100 rows equals its rows formatted one by one', () => {
  const rows = 100;
  const cols = 70;
  const endpoints = (n, prefix) => Array.from({ length: n }, (_, i) => ({ stopId: `${prefix}${i}`, name: `${prefix} ${i}` }));
  const request = { id: 'm', includeGeometry: true, origins: endpoints(rows, 'O'), destinations: endpoints(cols, 'D') };
  const cellAt = (i, j) => ((i + j) % 4 === 0 ? null : journey(
    walk(undefined, `A${j}`, at(7, i % 60), at(7, i % 60) + 120, { coordinates: [[8 + i / 100, 49], [8, 49 + j / 100]] }),
    ride(`T${j}`, `A${j}`, undefined, at(7, i % 60) + 180, at(8, j % 60)),
  ));
  const durations = Array.from({ length: rows }, (_, i) => Array.from({ length: cols }, (_, j) => (i * cols + j) / 7));
  const cells = Array.from({ length: rows }, (_, i) => Array.from({ length: cols }, (_, j) => cellAt(i, j)));
  const whole = format({ kind: 'matrix', request, result: { durationsMinutes: durations, journeys: cells } });
  for (let i = 0; i < rows; ++i) {
    const alone = format({ kind: 'matrix', request: { ...request, origins: [request.origins[i]] },
      result: { durationsMinutes: [durations[i]], journeys: [cells[i]] } });
    assert.deepEqual(alone.journeys[0], whole.journeys[i], `row ${i}`);
    assert.deepEqual(alone.durationsSeconds[0], whole.durationsSeconds[i], `row ${i}`);
  }
  assert.deepEqual(whole.journeys[3][2].legs[0].from, { name: 'O 3', stop: { feed: null, id: 'O3' } });
  assert.deepEqual(whole.journeys[3][2].legs[1].to, { name: 'D 2', stop: { feed: null, id: 'D2' } });
});

test('info documents', () => {
  const info = format({ kind: 'inspect', request: { id: 1 }, result: {
    name: 'City', cityRevision: 'r1', counts: null, routing: { routeCount: 12 },
    sources: { gtfs: [{ name: 'A', scope: 's', feed: 'f' }, { name: 'B' }], osm: { name: 'o', size: 1 } }, warnings: ['w'],
  } });
  assert.deepEqual(info, {
    counts: { connections: null, routes: 12, stops: null, streetEdges: null, streetNodes: null, trips: null },
    datasetLimitations: ['w'], engineVersion: '0.5.2', id: 1, memory: null, name: 'City', revision: 'r1',
    schema: 'kesu.info.v1', sources: { gtfs: [{ feed: 's', name: 'A' }, { feed: null, name: 'B' }], osm: { name: 'o' } }, status: 'ok',
  });
});

test('comparisons', () => {
  const grid = (values, extra = {}) => ({ schema: 'kesu.reach.v1', surface: { width: 2, height: 2, bounds: [0, 0, 1, 1], valuesSeconds: values, ...extra } });
  const compare = (before, after) => JSON.parse(formatPublicResult(JSON.stringify({ kind: 'compare', result: { before, after } })));
  assert.deepEqual(compare(grid([[10, null], [30, 40]]), grid([[5, 20], [null, 40]])), {
    afterStatus: null, beforeStatus: null, cityRevisions: { after: null, before: null },
    counts: { comparable: 2, faster: 1, newlyReachable: 1, noLongerReachable: 1, slower: 0, unchanged: 1 },
    meanChangeSeconds: -2.5, schema: 'kesu.compare.v1', status: 'ok',
  });
  const route = (durationSeconds, transfers) => ({ schema: 'kesu.route.v1', status: 'ok', meta: { cityRevision: 'r' }, journey: { durationSeconds, transfers } });
  assert.deepEqual(compare(route(1800, 1), route(1500, 0)), {
    afterStatus: 'ok', beforeStatus: 'ok', cityRevisions: { after: 'r', before: 'r' },
    durationChangeSeconds: -300, schema: 'kesu.compare.v1', status: 'ok', transferChange: -1,
  });

  const failures = [
    [route(1, 1), grid([1]), 'compare requires results from the same query family'],
    [{ schema: 'kesu.info.v1' }, { schema: 'kesu.info.v1' }, 'Unsupported public result schema for compare'],
    [grid([1, 2, 3, 4]), grid([1, 2, 3, 4], { width: 3 }), 'Reach results require the same grid'],
    [{ schema: 'kesu.matrix.v1', query: { origins: [1, 2] } }, { schema: 'kesu.matrix.v1', query: { origins: [2, 1] } }, 'Matrix results require the same ordered endpoints'],
    [grid(null), grid([1]), 'Comparison requires result arrays'],
    [grid([-1]), grid([1]), 'Comparison values must be nonnegative integer seconds or null'],
    [grid(['1']), grid([1]), 'Comparison values must be nonnegative integer seconds or null'],
    [grid([]), grid([]), 'Comparison dimensions differ or are empty'],
    [grid([1, 2, 3, 4, 5], { height: 3 }), grid([1, 2, 3, 4, 5], { height: 3 }), 'Invalid Reach dimensions'],
  ];
  for (const [before, after, message] of failures) {
    assert.deepEqual(compare(before, after), { error: { code: 'invalid_request', message }, schema: 'kesu.error.v1', status: 'error' });
  }
  assert.equal(formatPublicResult('{"kind":"compare","result":{"before":{"schema":"kesu.reach.v1","surface":{"width":2.0,"height":1,"valuesSeconds":[1,1.5]}},'
    + '"after":{"schema":"kesu.reach.v1","surface":{"width":2.0,"height":1,"valuesSeconds":[1,2]}}}}'),
  '{"error":{"code":"invalid_request","message":"Comparison values must be nonnegative integer seconds or null"},"schema":"kesu.error.v1","status":"error"}');
  assert.equal(formatPublicResult('{"kind":"compare","result":{"meanChangeMinutes":0.5,"commonCells":3}}'),
    '{"counts":{"comparable":3,"newlyReachable":null,"noLongerReachable":null},"meanChangeSeconds":30.0,"schema":"kesu.compare.v1","status":"ok"}');
});

test('renderPublicText', () => {
  const document = (journeyValue, extra = {}) => JSON.stringify({ schema: 'kesu.route.v1', status: 'ok', journey: journeyValue, ...extra });
  const legs = [
    { type: 'walk', departureTime: '08:00:00', durationSeconds: 15, from: { name: 'Home' }, to: { name: 'A' } },
    { type: 'transit', departureTime: '08:01:00', durationSeconds: 45, route: { name: '5' }, from: { name: 'A' }, to: {} },
    { type: 'transit', durationSeconds: 90, route: {} },
    { type: 'walk', durationSeconds: 0 },
    { durationSeconds: null },
  ];
  const j = { departureTime: '08:00:00', arrivalTime: '08:30:00', durationSeconds: 1800, transfers: 1, legs };
  assert.equal(renderPublicText(document(j, { warnings: [{ message: 'one' }, { message: 2 }, { message: 'two' }] })),
    '08:00:00 \u2192 08:30:00 \u00b7 30.0 min \u00b7 1 transfer(s)\n'
    + '  08:00:00  walk  Home \u2192 A (0.2 min)\n'
    + '  08:01:00  5  A \u2192 Destination (0.8 min)\n'
    + '    Transit  Origin \u2192 Destination (1.5 min)\n'
    + '    Travel  Origin \u2192 Destination (0.0 min)\n'
    + 'Note: one\nNote: two\n');
  // 0.0 is kept (only the integer 0 is skipped); text keeps floats apart from integers.
  const zero = '{"schema":"kesu.route.v1","journey":{"departureTime":"a","arrivalTime":"b","durationSeconds":45,"legs":[{"type":"walk","durationSeconds":0.0}]}}';
  assert.equal(renderPublicText(zero), 'a \u2192 b \u00b7 0.8 min \u00b7 null transfer(s)\n    walk  Origin \u2192 Destination (0.0 min)\n');

  const nulls = [
    document(j, { diagnostics: null }),
    JSON.stringify({ schema: 'kesu.reach.v1', journey: j }),
    JSON.stringify({ schema: 'kesu.error.v1', status: 'error' }),
    document({ ...j, arrivalTime: 5 }),
    document({ ...j, durationSeconds: '1800' }),
    document({ ...j, legs: {} }),
    '[]',
  ];
  for (const text of nulls) assert.equal(renderPublicText(text), null, text);
  assert.equal(renderPublicText(JSON.stringify({ schema: 'kesu.route.v1', status: 'not_found', journey: j })), 'No journey found within the requested constraints.\n');
  failure(() => renderPublicText('{'), 'parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal');

  // A formatted route document renders.
  const formatted = formatPublicResult(JSON.stringify({ result: journey(ride('T1', 'A', 'B', at(8), at(8, 30), { route: { shortName: '7' }, fromName: 'Alpha', toName: 'Beta' })) }));
  assert.equal(renderPublicText(formatted), '08:00:00 \u2192 08:30:00 \u00b7 30.0 min \u00b7 0 transfer(s)\n  08:00:00  7  Alpha \u2192 Beta (30.0 min)\n');
});
