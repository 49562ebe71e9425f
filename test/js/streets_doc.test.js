'use strict';
// doc/streets.md against the module: the surface example runs as written and prints what the
// page shows; every field that routePath (with routeStopTransferPath and routeAccessMemberPath),
// materializePath, streetSurface and timedConnectors return is in the page's tables, of the type
// and present when the table says (records inside a result under their own path), and every
// documented field is returned in some state; each input table lists the fields its method
// reads, in order, a required one missing when left out and an optional one not, a mistyped one
// named. The timed connectors' refusals, exact-point rule and engines are the page's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { preparedStreets, tempDir } = require('./helpers/street');
const { docFieldTables, valueType, docCodeBlocks, runPageExample, fieldsRead, checkInputFields, thrown } = require('./helpers/doc_tables');

const ROOT = path.join(__dirname, '..', '..');
// The page's text with its line breaks as spaces, for the messages it quotes.
const PAGE = fs.readFileSync(path.join(ROOT, 'doc', 'streets.md'), 'utf8').replace(/\s+/g, ' ');
const TABLES = docFieldTables('streets.md');
const EXAMPLE = Object.fromEntries(docCodeBlocks('streets.md')
  .filter((block) => block.heading === 'A surface over a small grid').map((block) => [block.lang, block.code]));

const dir = tempDir('streets-doc');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The page's grid with its street CCH, and a profile of three members: the north-east and
// south-east corners, and one far from every street.
const { k, snapshot } = preparedStreets(path.join(dir, 'grid.snapshot'), { graph: JSON.parse(EXAMPLE.json) });
// The same grid without its street CCH index: every timed connector from the label search.
const bare = new CoordinateKernel(snapshot);
const MEMBERS = [[-87.4028, 39.4736], [-87.4028, 39.47], [9, 50]];
k.setAccessProfile({
  profileKey: 'doc', anchorLons: MEMBERS.map((m) => m[0]), anchorLats: MEMBERS.map((m) => m[1]),
  anchorMemberOffsets: [0, 1, 2, 3], anchorMemberIndices: [0, 1, 2],
  memberLons: MEMBERS.map((m) => m[0]), memberLats: MEMBERS.map((m) => m[1]),
  memberOriginEligible: [1, 1, 1], memberDestinationEligible: [1, 1, 1],
});

// The example's request: the south-west corner at minute 0, the north street's third corner at 4.
const surfaceRequest = (fields = {}) => ({
  bounds: [-87.4104, 39.4697, -87.4024, 39.4739], width: 10, height: 7,
  seedCoordinates: [-87.41, 39.47, -87.4052, 39.4736], seedDurationsMinutes: [0, 4],
  maximumWalkM: 1000, walkSpeedKph: 4.8, maximumDurationMinutes: 8, independentTerminalWalk: false,
  includeNodes: false, nodeEvidenceLimit: 0, includeEdges: false, edgeEvidenceLimit: 0, expandBoundsToReachedEdges: false,
  ...fields,
});
// From a point on the west street, 11 m north of the south-west corner, to the north-east corner.
const WALK = {
  originLon: -87.41, originLat: 39.4701, destinationLon: -87.4028, destinationLat: 39.4736, maximumDistanceM: 2000, maximumPoints: 16,
};
// Timed connectors on the grid: a seed 2 m north of the south street, 140 m east of the
// south-west corner, and targets 52 m east of it beside the same street, at the north-east corner
// and far from every street; the second seed (at the far target's point) starts at minute 2.
const SEED = [-87.4094, 39.47002];
const FAR = [9, 50];
const connectorRequest = (fields = {}) => ({
  seedCoordinates: [...SEED], seedDurationsMinutes: [0], seedMaximumWalkM: [1000], seedIndices: [7],
  targetCoordinates: [-87.4088, 39.47002, -87.4028, 39.4736, ...FAR], defaultMaximumWalkM: 1000, walkSpeedKph: 4.8,
  maximumDurationMinutes: 15, includeTargetMatrix: false, ...fields,
});
const twoSeeds = { seedCoordinates: [...SEED, ...FAR], seedDurationsMinutes: [0, 2], seedMaximumWalkM: [1000, 0], seedIndices: [7, 8] };
const endpoint = (role) => k.routeEndpoint({ longitude: WALK.originLon, latitude: WALK.originLat, maximumWalkM: 2000, role });

// The field rows of a table, one per field.
const rowsOf = (key) => (TABLES[key] ?? []).flatMap((row) => row.fields.map((field) => ({ field, cells: row.cells })));

// The code a value of the wrong kind gets, by the table's type.
const WRONG_TYPE_CODE = {
  number: 'NumberExpected', integer: 'NumberExpected', boolean: 'BooleanExpected', string: 'StringExpected',
  'array of numbers': 'ArrayExpected', 'array of integers': 'ArrayExpected',
};


// Each input record with a base the module accepts, the calls that read it, where its errors
// say they are, and a value the module accepts for each optional field.
const RECORDS = {
  'routePath.input': {
    base: () => ({ ...WALK }), calls: [(r) => k.routePath(r), (r) => k.routeStopTransferPath(r)], where: 'StreetPathInput',
  },
  'routeAccessMemberPath.input': {
    base: () => ({ originMemberIndex: 0, destinationMemberIndex: 1, maximumDistanceM: 2000, maximumPoints: 16 }),
    calls: [(r) => k.routeAccessMemberPath(r)], where: 'AccessMemberPathInput',
  },
  'materializePath.input': {
    base: () => ({ queryToken: endpoint('origin').queryToken, role: 'origin', memberIndex: 0, maximumPoints: 16 }),
    calls: [(r) => k.materializePath(r)], where: 'MaterializePathInput',
  },
  'streetSurface.input': {
    base: () => surfaceRequest(), calls: [(r) => k.streetSurface(r)], where: 'StreetSurfaceInput',
    optional: { seedMemberIndices: [0xFFFFFFFF, 0], seedWalkDistancesM: [0, 50] },
  },
  'timedConnectors.input': {
    base: () => connectorRequest(), calls: [(r) => k.timedConnectors(r), (r) => bare.timedConnectors(r)],
    where: 'TimedConnectorInput',
  },
};

test('the surface example runs as written and prints what the page shows', () => {
  // What a reader of the page has: the package installed and the page's grid.json.
  const printed = runPageExample(path.join(dir, 'example'), { sh: EXAMPLE.sh, js: EXAMPLE.js, files: { 'grid.json': EXAMPLE.json } });
  assert.equal(printed, EXAMPLE.text);
});

test('the page tables the records of its methods, each field of a known type', () => {
  const inputs = Object.keys(TABLES).filter((key) => key.endsWith('.input'));
  assert.deepEqual(inputs.sort(), Object.keys(RECORDS).sort());
  for (const [key, rows] of Object.entries(TABLES)) {
    assert.ok(rows.length >= 1, key);
    const input = key.endsWith('.input');
    for (const { field, cells } of rowsOf(key)) {
      const type = cells[1];
      assert.equal(cells.length, input ? 6 : 5, `${key}.${field}: columns`);
      assert.ok(input ? type in WRONG_TYPE_CODE : valueType(type), `${key}.${field}: ${type}`);
      if (input) assert.equal(cells[3] === 'yes', cells[5] === 'required', `${key}.${field}: required and default`);
    }
  }
});

test('every field the methods return is tabled with its type and presence, and every tabled field is returned', () => {
  // Per result table: the records checked, and in how many each field was present.
  const seen = {};
  const check = (key, record) => {
    const rows = rowsOf(key);
    assert.ok(rows.length > 0, `no table for ${key}`);
    const fields = Object.keys(record);
    assert.deepEqual(fields, rows.map((r) => r.field).filter((f) => f in record), `${key}: undocumented or out of order`);
    const tally = (seen[key] ||= { records: 0, present: {} });
    tally.records += 1;
    for (const { field, cells: [, type] } of rows) {
      if (!(field in record)) continue;
      tally.present[field] = (tally.present[field] ?? 0) + 1;
      assert.ok(valueType(type)(record[field]), `${key}.${field} is not ${type}: ${record[field]}`);
      if (type === 'array of records') record[field].forEach((item) => check(`${key}.${field}`, item));
    }
  };

  // streetSurface: bare; with one node (limit 0); edges as records from two seeds; edges as
  // columns with the full surface; a seed far from every street.
  const surfaces = [
    [{}, (r) => assert.deepEqual([r.reachedPixels, r.nodeEvidence, r.edgeEvidence], [43, [], []])],
    [{ includeNodes: true }, (r) => assert.deepEqual([r.nodeEvidence.length, r.nodeEvidenceTruncated], [1, true])],
    [{ includeEdges: true, edgeEvidenceLimit: 1000 }, (r) => {
      // The first seed's pieces carry no start minute, the second's its minute 4.
      const arrivals = new Set(r.edgeEvidence.map((e) => e.transitArrivalMinutes));
      assert.deepEqual([...arrivals].sort(), [4, undefined]);
      assert.equal(r.edgeEvidenceTruncated, false);
    }],
    [{ includeEdges: true, edgeEvidenceLimit: 0, expandBoundsToReachedEdges: true }, (r) => {
      assert.deepEqual([r.edgeEvidence, r.edgeEvidenceTruncated, r.edgeEvidenceEndpoints.length], [[], false, 2 * r.edgeEvidenceIds.length]);
      assert.deepEqual(new Set(r.edgeEvidenceTransitArrivals), new Set([-1, 4]));
      assert.ok(Math.max(...r.edgeEvidenceEndpoints) < r.edgeEvidenceNodes.length / 2);
      assert.deepEqual(r.fullSurfaceBounds, [-87.41, 39.47, -87.4028, 39.4736]);
    }],
    [{ seedCoordinates: [9, 50], seedDurationsMinutes: [0] }, (r) => {
      assert.ok(r.values.every((v) => v === Infinity));
      assert.deepEqual([r.reachedPixels, r.snappedSeeds, r.reachedEdgeCount, Object.is(r.reachedEdgeLengthM, -0)], [0, 0, 0, true]);
    }],
  ];
  for (const [fields, expect] of surfaces) {
    const result = k.streetSurface(surfaceRequest(fields));
    check('streetSurface.result', result);
    expect(result);
  }

  // The walking paths, found and not: beyond the bound, from a point with no street, to a member
  // with none.
  const notFound = {
    found: false, distanceM: 0, originSnapDistanceM: 0, destinationSnapDistanceM: 0, coordinates: [], settledNodes: 0,
    relaxedEdges: 0, chainSkippedNodes: 0, contractedArcRelaxations: 0, cchAccelerated: false,
  };
  const counts = (r) => [r.settledNodes > 0, r.chainSkippedNodes, r.contractedArcRelaxations, r.cchAccelerated];
  const paths = [
    [k.routePath(WALK), (r) => assert.deepEqual([r.found, r.coordinates.slice(0, 2), ...counts(r)], [true, [-87.41, 39.4701], false, 0, 0, true])],
    [k.routeStopTransferPath(WALK), (r) => assert.deepEqual([r.found, ...counts(r)], [true, true, 0, 0, false])],
    [k.routeAccessMemberPath({ originMemberIndex: 0, destinationMemberIndex: 1, maximumDistanceM: 2000, maximumPoints: 16 }),
      (r) => assert.deepEqual([r.found, ...counts(r)], [true, true, 0, 0, false])],
    [k.routePath({ ...WALK, maximumDistanceM: 100 }), notFound],
    [k.routePath({ ...WALK, originLon: 9, originLat: 50 }), notFound],
    [k.routeStopTransferPath({ ...WALK, maximumDistanceM: 100 }), notFound],
    [k.routeAccessMemberPath({ originMemberIndex: 0, destinationMemberIndex: 2, maximumDistanceM: 2000, maximumPoints: 16 }), notFound],
  ];
  for (const [result, expect] of paths) {
    check('routePath.result', result);
    if (typeof expect === 'function') expect(result);
    else assert.deepEqual({ ...result, queryNs: undefined }, { ...expect, queryNs: undefined });
  }

  // timedConnectors: one seed over the street CCH and from the label search, two seeds, none;
  // the matrix over the street CCH and from the label search. Far from every street, the third
  // target is reached only by the seed standing at its point.
  const connectors = [
    [k.timedConnectors(connectorRequest()), (r) => assert.deepEqual([r.aggregateCchAccelerated, r.seedIndices, r.reachedTargets], [true, [7, 7, -1], 2])],
    [bare.timedConnectors(connectorRequest()), (r) => assert.deepEqual([r.aggregateCchAccelerated, r.settledLabels > 0], [false, true])],
    [k.timedConnectors(connectorRequest(twoSeeds)), (r) => {
      assert.deepEqual([r.aggregateCchAccelerated, r.seedIndices, r.durationsMinutes[2], r.walkDistancesM[2]], [false, [7, 7, 8], 2, 0]);
    }],
    [k.timedConnectors(connectorRequest({ seedCoordinates: [], seedDurationsMinutes: [], seedMaximumWalkM: [], seedIndices: [] })),
      (r) => assert.deepEqual([r.reachedTargets, r.seedIndices, r.snappedTargets], [0, [-1, -1, -1], 2])],
    [k.timedConnectors(connectorRequest({ includeTargetMatrix: true, maximumDurationMinutes: 0.5 })), (r) => {
      // 55.9 m is 0.7 min: its metres stay, its minutes pass the bound.
      assert.deepEqual([r.matrixCchAccelerated, r.searches, r.matrixReadyPairs, r.matrixDurationsMinutes[1]], [true, 4, 3, Infinity]);
      assert.ok(Number.isFinite(r.matrixWalkDistancesM[1]));
    }],
    [bare.timedConnectors(connectorRequest({ includeTargetMatrix: true })), (r) => {
      assert.deepEqual([r.matrixCchAccelerated, r.matrixCchQueryNs, r.matrixReadyPairs], [false, 0, 5]);
      assert.deepEqual([0, 4, 8].map((i) => r.matrixWalkDistancesM[i]), [0, 0, 0]);
    }],
  ];
  for (const [result, expect] of connectors) {
    check('timedConnectors.result', result);
    expect(result);
  }

  // materializePath of both roles; a member the query did not reach has no walk.
  for (const role of ['origin', 'destination']) {
    const { queryToken, pathMemberIndices } = endpoint(role);
    assert.ok(pathMemberIndices.includes(0) && !pathMemberIndices.includes(2), role);
    const result = k.materializePath({ queryToken, role, memberIndex: 0, maximumPoints: 16 });
    check('materializePath.result', result);
    const ends = [result.coordinates.slice(0, 2), result.coordinates.slice(-2)];
    assert.deepEqual(role === 'origin' ? ends : ends.reverse(), [[WALK.originLon, WALK.originLat], MEMBERS[0]], role);
    const refused = thrown(() => k.materializePath({ queryToken, role, memberIndex: 2, maximumPoints: 16 }));
    assert.ok(PAGE.includes(`"${refused?.message}"`), `${role}: ${refused?.message}`);
  }

  // Every result table was checked; a field tabled "never" absent was in every record of it,
  // any other in some and not in others.
  const results = Object.keys(TABLES).filter((key) => !key.endsWith('.input'));
  assert.deepEqual(Object.keys(seen).sort(), results.sort());
  for (const key of results) {
    const { records, present } = seen[key];
    for (const { field, cells } of rowsOf(key)) {
      const count = present[field] ?? 0;
      if (cells[4] === 'never') assert.equal(count, records, `${key}.${field} is tabled as always there`);
      else assert.ok(count > 0 && count < records, `${key}.${field}: in ${count} of ${records} records`);
    }
  }
});

test('each input table lists the fields its method reads, in the order it reads them', () => {
  for (const [key, { base, calls }] of Object.entries(RECORDS)) {
    for (const call of calls) assert.deepEqual(fieldsRead(call, base()), rowsOf(key).map((r) => r.field), key);
  }
});

test('a required field left out is missing, an optional one is not; a mistyped one is named', () => {
  for (const [key, { calls: [run], ...record }] of Object.entries(RECORDS)) checkInputFields(key, rowsOf(key), { run, ...record }, WRONG_TYPE_CODE);
});

test('timed connectors: the refusals the page lists, in their order, and the walk beside one street edge by each engine', () => {
  const refusals = [
    [{ seedCoordinates: [...SEED, 1] }, 'Ondu connector seed coordinate arrays are inconsistent.'],
    [{ targetCoordinates: [NaN, 39.47], seedCoordinates: [NaN, 39.47] }, 'Ondu connector seed coordinate arrays are inconsistent.'],
    [{ targetCoordinates: [-87.4088] }, 'Ondu connector target coordinate arrays are inconsistent.'],
    [{ seedIndices: [] }, 'Ondu timed-connector seed arrays are inconsistent.'],
    [{ seedDurationsMinutes: [16] }, 'Ondu timed-connector seed arrays are inconsistent.'],
    [{ seedMaximumWalkM: [-1] }, 'Ondu timed-connector seed arrays are inconsistent.'],
    [{ includeTargetMatrix: true, targetCoordinates: Array(2 * 257).fill(39.47) }, 'Directed street connector matrices are limited to 256 targets.'],
    [{ defaultMaximumWalkM: -1 }, 'Ondu street-analysis limits must be finite and nonnegative.'],
    [{ walkSpeedKph: 0 }, 'Ondu street-analysis limits must be finite and nonnegative.'],
    [{ maximumDurationMinutes: Infinity }, 'Ondu street-analysis limits must be finite and nonnegative.'],
  ];
  for (const [fields, message] of refusals) {
    const refused = thrown(() => k.timedConnectors(connectorRequest(fields)));
    assert.deepEqual([refused?.code, refused?.message], ['GenericFailure', message], JSON.stringify(fields));
    assert.ok(PAGE.includes(`"${message}"`), message);
  }
  // 257 targets without the matrix, and a default walk of 0, are no error.
  assert.equal(thrown(() => k.timedConnectors(connectorRequest({ targetCoordinates: Array(2 * 257).fill(39.47), defaultMaximumWalkM: 0 }))), null);

  const metres = (kernel, fields) => kernel.timedConnectors(connectorRequest(fields)).walkDistancesM[0].toFixed(1);
  assert.deepEqual([metres(k, {}), metres(k, twoSeeds), metres(bare, {})], ['55.9', '55.9', '55.9']);
  assert.ok(PAGE.includes('the walk is 55.9 m from one seed, with a second seed anywhere in the request'));
});
