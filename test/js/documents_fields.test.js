'use strict';
// doc/documents.md against formatPublicResult: every field its tables name is read (the
// document member the table names changes when the field is left out), the "when missing"
// column says what the document holds without it, and the unknown kinds and the error
// messages behave as written.
//
// Each table row names one field, or several that stand in for each other ("A, else B";
// "A or B"); a row is checked on the first sample of its section that holds all of them: with
// none of them the named member must differ from what each one alone gives.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { formatPublicResult } = require('../..');

const DOC = fs.readFileSync(path.join(__dirname, '..', '..', 'doc', 'documents.md'), 'utf8');
const format = (input) => JSON.parse(formatPublicResult(JSON.stringify(input)));

// Samples per section: each holds every field of the rows checked on it with distinct values.
const place = (id, name, lon) => ({ stopId: `F\u001f${id}`, name, coordinate: [lon, 39.47] });
const walk = (from, to, departure, arrival) => ({ kind: 'walk', from, to, departure, arrival });
const ride = {
  kind: 'ride', type: 'bus', from: place('7', 'Seventh', -87.41), to: place('9', 'Ninth', -87.4),
  departureMinutes: 485, startMinutes: 484, arrivalMinutes: 497, endMinutes: 496, departure: 29105, arrival: 29825,
  fromStopId: 'F\u001f7a', fromName: 'Seventh A', toStopId: 'F\u001f9a', toName: 'Ninth A',
  routeId: 'F\u001fR5', route: { shortName: '5', longName: 'Main', color: 'FF0000', type: 3 },
  routeShortName: '5X', routeColor: '00FF00', routeType: 700,
  tripId: 'F\u001fT1', serviceId: 'F\u001fWK', serviceDate: '2026-05-12', directionId: 1, headsign: 'Plaza',
  tripShortName: '51', fare: { amount: 1.75 }, distanceMeters: 3100.4, distanceKm: 3.3, geometrySource: 'shape',
  intermediateStops: [{ stopId: 'F\u001f8', name: 'Eighth', arrival: 29400, departure: 29430 }],
  sourceEqualTime: true, bridgedUntimedGapCount: 2,
  coordinates: [[-87.41, 39.47], [-87.405, 39.471], [-87.4, 39.47]],
};
const access = {
  ...walk(place('7', 'Seventh', -87.41), [-87.399, 39.469], 29825, 30105), type: 'walk',
  distanceKm: 0.41, durationMinutes: 6, streetSegmentVerified: true, streetPathVerified: true,
  stationAccessStatus: 'inferred', transferSource: 'gtfs_pathway_estimated', stationPathSources: ['gtfs_pathway_estimated'],
  accessCost: {
    street: { seconds: 200.4, distanceKm: 0.3, sources: ['osm', 'gtfs', 'osm'] },
    station: { seconds: 80, distanceKm: 0.1, sources: ['pathways'] },
  },
  endpointConnector: { coordinates: [[-87.399, 39.469], [-87.3991, 39.4692]] },
  coordinates: [[-87.4, 39.47], [-87.399, 39.469]],
};
const untimed = { kind: 'walk', from: 'F\u001f9', to: [-87.398, 39.468], durationMinutes: 2.5 };
const journey = (extra) => ({
  departure: 29000, departureMinutes: 480, departMinutes: 479, arrival: 30300, arrivalMinutes: 510, arriveMinutes: 511,
  legs: [walk([-87.42, 39.46], place('7', 'Seventh', -87.41), 29000, 29100), ride, access, untimed], ...extra,
});
// Another journey: another trip, arriving earlier.
const alternative = (trip, arrival) => journey({
  arrival, legs: [{ ...ride, tripId: `F\u001f${trip}`, arrival: arrival - 300 }, { ...access, departure: arrival - 300, arrival }],
});
const routeDocument = (durationSeconds, transfers) => ({
  schema: 'kesu.route.v1', status: 'ok', meta: { cityRevision: `r${transfers}` }, journey: { durationSeconds, transfers },
});
const reachDocument = (valuesSeconds) => ({
  schema: 'kesu.reach.v1', status: 'ok', surface: { width: 2, height: 2, bounds: [0, 0, 1, 1], valuesSeconds },
});
const matrixDocument = (durationsSeconds) => ({
  schema: 'kesu.matrix.v1', status: 'ok', query: { origins: [{ name: 'a' }], destinations: [{ name: 'b' }, { name: 'c' }] },
  durationsSeconds,
});
const surface = {
  width: 2, height: 1, bounds: [-87.5, 39.4, -87.3, 39.5], values: [3.5, -1], fullValues: [[1, 2], [3, null]],
  fullBounds: [-87.6, 39.3, -87.2, 39.6], edges: [[0, 1]], nodes: [4, 5],
};

const SAMPLES = {
  'Every enveloped document': [
    {
      kind: 'route',
      request: {
        id: 'req-1', diagnostics: 'profile', includeGeometry: false, includeLimitations: true,
        realtimeSnapshot: { feed: 'rt', at: 1 }, scenario: { closed: ['S1'] },
        origin: place('1', 'Home', -87.42), destination: { label: 'Work', coordinate: [-87.398, 39.468] },
        time: '08:30', timeMinutes: 600, timePreference: 'arrive', serviceDate: '2026-05-12',
        routingDataMode: 'realtime', dataMode: 'frozen', mode: 'walk_transit',
      },
      result: {
        result: {
          ...journey(),
          mode: 'transit_plus', travelMode: 'bus',
          diagnostics: {
            realtime: { feed: 'rt' }, realtimeRouting: { feed: 'routing' },
            timeReserves: { arrivalBufferMinutes: 5, planningArrivalMinutes: 505 },
            scannedDepartures: 120.4, expandedTripRuns: 7, relaxedStops: 33, dominatedTripBoardings: 2,
            explicitTransferChecks: 11, forwardSearches: 1, reverseSearches: 3,
            originAccess: { memberIndices: [4, 5, 6], cchAccelerated: true }, originStopCandidates: 9,
            destinationAccess: { memberIndices: [1] }, destinationStopCandidates: [1, 2],
            algorithm: 'ondu_csa_v1', scanNs: 120000,
          },
        },
        serviceDate: '2026-05-13', cityRevision: 'rev-a', revisionId: 'rev-b', city: { revisionId: 'rev-c' },
        timing: { computeMs: 2.5, totalMs: 4, openMs: 0.25 },
        warnings: [{ code: 'partial_feed' }], sequence: 3,
      },
    },
    {
      request: { id: 1, time: '07:00', routingDataMode: 'realtime' },
      result: { query: { time: '09:15' }, dataMode: 'replay' },
    },
  ],
  Places: [{ request: { id: 1, origin: { stopId: 'F\u001f1', stop: { feed: 'G', id: '2' }, name: 'Home', label: 'Maison', coordinate: [-87.4, 39.5] } } }],
  Route: [
    {
      request: { id: 1, alternatives: 2, alternativeRanking: 'ranked', alternativeSlackMinutes: 10 },
      result: {
        result: { ...journey(), boardings: 2.7, transfers: 0.4, diagnostics: { clockDate: '2026-05-14' } },
        choices: [alternative('T2', 30200), alternative('T3', 30100)], journeys: [alternative('T4', 30000)],
        alternativeSearch: { status: 'truncated', reason: 'budget' },
        clockDate: '2026-05-12', serviceDate: '2026-05-11',
      },
    },
    { request: { id: 1 }, result: { result: { departure: 29000, arrival: 30000, status: 'blocked' } } },
    {
      request: { id: 1 },
      result: { result: { departure: 29000, arrival: 30000, segments: [{ departure: 29000, arrival: 30000, legs: [ride] }] } },
    },
    {
      request: { id: 1 },
      result: {
        result: {
          departure: 29000, arrival: 30000, walkingSeconds: 100, walkMinutes: 3, waitingSeconds: 200, waitMinutes: 4,
          rideSeconds: 300, rideMinutes: 6,
        },
      },
    },
    { request: { id: 1 }, result: { result: { reason: 'no_path_within_transfer_limit', access: { origin: 'no_stop' } } } },
    {
      request: { id: 1, alternatives: 1 },
      result: { result: journey(), window: { from: '08:00', to: '09:00' }, alternativeSearch: { status: 'complete' } },
    },
  ],
  'Journey legs': [{ request: { id: 1 }, result: { result: journey() } }],
  'Reach, full format': [
    {
      kind: 'reach',
      request: { id: 1, cutoffsMinutes: [10, 20] },
      result: {
        cutoffsMinutes: [5, 15, -1], surface: { ...surface },
        stops: [{ stopId: 'F\u001f7', name: 'Seventh', durationMinutes: 4.5 }],
        scenarioStops: [{ stopId: 'F\u001f8', durationMinutes: 9 }],
        contours: ['c'], areas: ['a'], fullContours: ['fc'], fullAreas: ['fa'],
      },
    },
  ],
  'Reach, map format': [
    {
      kind: 'isochrone',
      request: { id: 1, reachFormat: 'map', cutoffsMinutes: [10] },
      result: { cutoffsMinutes: [5], fullAreas: ['fa'], areas: ['a'], mapBounds: [0, 0, 1, 1], surface: { ...surface } },
    },
  ],
  Matrix: [
    {
      kind: 'matrix',
      request: {
        id: 1,
        origins: [{ point: place('1', 'Home', -87.42), id: 'o1' }, { point: [-87.41, 39.46], id: 'o2' }],
        destinations: [{ point: place('9', 'Ninth', -87.4), id: 'd1' }],
      },
      result: {
        durationsMinutes: [[21.5], [null]], journeys: [[journey()], [null]],
        distancesMeters: [[3100], [null]], access: { originStops: 3 },
      },
    },
    {
      kind: 'matrix',
      request: { id: 1, origins: ['F\u001f1', 'F\u001f2'], destinations: ['F\u001f9', 'F\u001f8'] },
      result: {
        rows: [
          { originIndex: 1, destinationIndex: 0, durationMinutes: 12 },
          { originIndex: 0, destinationIndex: 1, durationMinutes: 30, journey: journey() },
        ],
      },
    },
  ],
  Info: [
    {
      kind: 'info',
      request: { id: 1 },
      result: {
        name: 'Terre Haute', cityRevision: 'rev-a', revisionId: 'rev-b', city: { revisionId: 'rev-c' },
        memory: { bytes: 10 }, counts: { routes: 12 },
        sources: { gtfs: [{ name: 'ISU', scope: 'th', feed: 'terre-haute' }], osm: { name: 'indiana.osm.pbf' } },
        datasetLimitations: ['no realtime'], warnings: ['partial'], resourcePolicy: { maxBytes: 1 },
      },
    },
    {
      kind: 'inspect',
      request: { id: 1 },
      result: {
        routing: { routeCount: 12, stopCount: 115, tripCount: 300, connectionCount: 9000 },
        streets: { nodeCount: 5000, edgeCount: 12000 },
      },
    },
  ],
  Comparison: [
    { kind: 'compare', result: { before: routeDocument(1800, 1), after: routeDocument(1500, 0) } },
    { kind: 'compare', result: { before: reachDocument([10, null, 30, 40]), after: reachDocument([5, 20, null, 40]) } },
    { kind: 'compare', result: { before: matrixDocument([[60, 120]]), after: matrixDocument([[30, null]]) } },
    {
      kind: 'compare',
      result: { commonCells: 10, newlyReachableCells: 2, noLongerReachableCells: 1, meanChangeMinutes: 0.5 },
    },
  ],
};

// A path's segments; "body." is the result body of the sample, a trailing "[]" names the array.
function segments(text, sample) {
  let rest = text;
  if (rest.startsWith('body.')) {
    const wrapped = sample && sample.result && typeof sample.result.result === 'object' && sample.result.result !== null;
    rest = (wrapped ? 'result.result.' : 'result.') + rest.slice(5);
  }
  const out = [];
  for (const part of rest.split('.')) {
    const m = /^([^[]+)((?:\[\])*)$/.exec(part);
    assert.ok(m, `path ${text}`);
    out.push(m[1], ...Array(m[2].length / 2).fill('[]'));
  }
  while (out[out.length - 1] === '[]') out.pop();
  return out;
}

function holds(value, segs) {
  if (segs.length === 0) return true;
  if (value === null || typeof value !== 'object') return false;
  const [head, ...rest] = segs;
  if (head === '[]') return Array.isArray(value) && value.some((element) => holds(element, rest));
  return Object.prototype.hasOwnProperty.call(value, head) && holds(value[head], rest);
}

function remove(value, segs) {
  if (value === null || typeof value !== 'object') return;
  const [head, ...rest] = segs;
  if (head === '[]') {
    if (Array.isArray(value)) for (const element of value) remove(element, rest);
  } else if (rest.length === 0) {
    delete value[head];
  } else if (Object.prototype.hasOwnProperty.call(value, head)) {
    remove(value[head], rest);
  }
}

// The member at a document path: one value, or with "[]" the values of every element.
function pick(value, segs) {
  if (segs.length === 0) return value;
  const [head, ...rest] = segs;
  if (head === '[]') {
    if (!Array.isArray(value)) return [];
    return rest.includes('[]') ? value.flatMap((element) => pick(element, rest)) : value.map((element) => pick(element, rest));
  }
  if (value === null || typeof value !== 'object') return undefined;
  return pick(value[head], rest);
}

// A JSON literal's value, or null for text that is not one (a document member's name).
function parsed(text) {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

const tokens = (cell) => [...cell.matchAll(/`([^`]+)`/g)].map((m) => m[1]);
const isField = (token) => /^(request|result|body)\.[A-Za-z]/.test(token);

// The field tables of the document, by section.
function fieldTables() {
  const sections = [];
  let current = null;
  const lines = DOC.split('\n');
  for (let i = 0; i < lines.length; ++i) {
    const heading = /^###? (.+)$/.exec(lines[i]);
    if (heading) {
      current = { name: heading[1], rows: [] };
      sections.push(current);
      continue;
    }
    if (!lines[i].startsWith('| Field |')) continue;
    const header = lines[i].split('|').slice(1, -1).map((c) => c.trim());
    assert.deepEqual(header, ['Field', 'Type', 'Unit', 'Required', 'In the document', 'When missing'], current.name);
    for (i += 2; i < lines.length && lines[i].startsWith('|'); ++i) {
      const cells = lines[i].split('|').slice(1, -1).map((c) => c.trim());
      assert.equal(cells.length, 6, lines[i]);
      const fields = tokens(cells[0]).filter(isField);
      assert.ok(fields.length > 0, `no field in: ${lines[i]}`);
      const out = /^`([^`]+)`/.exec(cells[4]);
      assert.ok(out, `the document member comes first in: ${lines[i]}`);
      current.rows.push({ line: lines[i], fields, required: cells[3] === 'yes', out: out[1], missing: cells[5] });
    }
  }
  return sections.filter((s) => s.rows.length > 0);
}

// What the "when missing" column promises, as a check of the document without the fields
// (null when it is prose that no check reads).
function missingCheck(row, sample) {
  const cell = row.missing;
  const out = segments(row.out);
  // The values present at the member (one per element with "[]").
  const defined = (doc) => (out.includes('[]') ? pick(doc, out) : [pick(doc, out)]).filter((v) => v !== undefined);
  const literal = /^`([^`]+)`$/.exec(cell);
  const expected = literal && parsed(literal[1]);
  if (expected) {
    return (doc) => {
      const values = defined(doc);
      assert.ok(values.length > 0, row.line);
      for (const v of values) assert.deepEqual(v, expected.value, row.line);
    };
  }
  if (cell.startsWith('left out')) {
    return (doc) => assert.deepEqual(defined(doc), [], row.line);
  }
  const pairs = [...cell.matchAll(/`([^`]+)` is `([^`]+)`/g)];
  if (pairs.length > 0) {
    return (doc) => {
      for (const [, member, value] of pairs) assert.deepEqual(pick(doc, segments(member)), JSON.parse(value), row.line);
    };
  }
  if (cell === 'the entry is skipped') {
    // As if the entry were not in its array at all.
    const field = segments(row.fields[0], sample);
    const entries = field.slice(0, field.lastIndexOf('[]'));
    const without = structuredClone(sample);
    pick(without, entries.slice(0, -1))[entries[entries.length - 1]] = [];
    const expected = pick(format(without), out);
    return (doc) => assert.deepEqual(pick(doc, out), expected, row.line);
  }
  return null;
}

test('every field the document tables name is read, and its absence gives what they say', () => {
  const sections = fieldTables();
  assert.deepEqual(sections.map((s) => s.name), Object.keys(SAMPLES));
  let checked = 0;
  for (const section of sections) {
    for (const row of section.rows) {
      const sample = SAMPLES[section.name].find((s) => row.fields.every((f) => holds(s, segments(f, s))));
      assert.ok(sample, `no sample of "${section.name}" holds ${row.fields.join(', ')}`);
      const without = (kept) => {
        const input = structuredClone(sample);
        for (const f of row.fields) if (f !== kept) remove(input, segments(f, sample));
        return format(input);
      };
      const none = without(null);
      for (const field of row.fields) {
        assert.notDeepEqual(pick(without(field), segments(row.out)), pick(none, segments(row.out)),
          `${field} does not change ${row.out}`);
      }
      const check = missingCheck(row, sample);
      assert.ok(check || !row.required, `a required field needs a checked "when missing": ${row.line}`);
      if (check) check(none);
      checked += 1;
    }
  }
  assert.ok(checked > 100, String(checked));
});

test('unknown kinds give the result back, and failed comparisons the documented error messages', () => {
  // "error" is no kind of its own: like any unknown kind it returns the result, with an object
  // query nulled and nothing rewritten; without a result, null.
  for (const kind of ['error', 'mystery']) {
    assert.equal(formatPublicResult(JSON.stringify({ kind, result: { a: 1.5, b: 4294967295, query: { x: 1 } } })),
      '{"a":1.5,"b":4294967295,"query":null}');
    assert.equal(formatPublicResult(JSON.stringify({ kind })), 'null');
  }
  assert.equal(formatPublicResult('{"kind":"native","result":{"a":1.0,"query":{"x":1}}}'), '{"a":1.0,"query":{"x":1}}');

  const table = DOC.slice(DOC.indexOf('### Error documents'), DOC.indexOf('## Route choices'));
  const documented = [...table.matchAll(/^\| "([^"]+)" \|/gm)].map((m) => m[1]);
  const failing = [
    [routeDocument(1, 1), reachDocument([1, 2, 3, 4])],
    [{ schema: 'kesu.info.v1' }, { schema: 'kesu.info.v1' }],
    [reachDocument([1, 2, 3, 4]), { ...reachDocument([1, 2, 3, 4]), surface: { width: 4, height: 1, bounds: [0, 0, 1, 1], valuesSeconds: [1, 2, 3, 4] } }],
    [matrixDocument([[1, 2]]), { ...matrixDocument([[1, 2]]), query: { origins: [{ name: 'z' }], destinations: [] } }],
    [matrixDocument([[1, 2]]), matrixDocument(5)],
    [matrixDocument([[1, 2]]), matrixDocument([[1, 2.5]])],
    [matrixDocument([[1, 2]]), matrixDocument([[1]])],
    [{ ...reachDocument([1, 2, 3]), surface: { width: 2, height: 2, bounds: [0, 0, 1, 1], valuesSeconds: [1, 2, 3] } },
      { ...reachDocument([1, 2, 3]), surface: { width: 2, height: 2, bounds: [0, 0, 1, 1], valuesSeconds: [1, 2, 3] } }],
  ];
  const messages = failing.map(([before, after]) => {
    const doc = format({ kind: 'compare', result: { before, after } });
    assert.deepEqual([doc.schema, doc.status, doc.error.code], ['kesu.error.v1', 'error', 'invalid_request']);
    return doc.error.message;
  });
  assert.deepEqual(messages, documented);
});
