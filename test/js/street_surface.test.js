'use strict';
// CoordinateKernel.streetSurface: the request checks and their order, the result record,
// hand-computed rasters, envelopes and evidence on a three-node street, and the surface of
// random street graphs and of Monaco against a Dijkstra written here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, convertOsm, tempDir, readStreetGraph } = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { surfaceReference } = require('./helpers/surface');
const { random } = require('../../tools/lib/random');

const dir = tempDir('surface-js');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let files = 0;
function kernelOf(graph) {
  const file = path.join(dir, `graph-${files++}`);
  const layout = writeStreetSnapshot(graph, file);
  return { kernel: new CoordinateKernel(file), layout, file };
}

// Three nodes on an east-west street: A -100 m- B -100 m- C, both segments two-way.
const A = [8.47, 49.48];
const B = [8.4714, 49.48];
const C = [8.4728, 49.48];
const line = kernelOf({ nodes: [A, B, C], twoWay: [[0, 1, 100], [1, 2, 100]], cellDegrees: 0.001 });

// Four columns of 0.001 degrees around the street, one row; 6 km/h is 0.01 minutes per metre.
function request(fields = {}) {
  return {
    bounds: [8.4695, 49.4795, 8.4735, 49.4805],
    width: 4,
    height: 1,
    seedCoordinates: [...A],
    seedDurationsMinutes: [0],
    maximumWalkM: 150,
    walkSpeedKph: 6,
    maximumDurationMinutes: 60,
    independentTerminalWalk: false,
    includeNodes: false,
    nodeEvidenceLimit: 0,
    includeEdges: false,
    edgeEvidenceLimit: 0,
    expandBoundsToReachedEdges: false,
    ...fields,
  };
}
const surface = (fields) => line.kernel.streetSurface(request(fields));

const BOUNDS = 'Ondu street surface requires valid bounds and a raster no larger than 1024 by 1024.';
const LIMITS = 'Ondu street-analysis limits must be finite and nonnegative.';
const SEED_COORDINATES = 'Ondu surface seed coordinate arrays are inconsistent.';
const SEED_VALUES = 'Street surface seed durations or walking distances are inconsistent.';
const MEMBERS = 'Street surface member seeds are inconsistent.';
const NO_PROFILE = 'Street surface member seeds require a prepared access profile.';
const WALKS = 'Street surface walking distances are inconsistent.';
const NOT_FINITE = 'Coordinate longitude and latitude must be finite.';

test('request checks in their order, with exact messages', () => {
  const cases = [
    [{ width: 1025 }, BOUNDS],
    [{ height: 0 }, BOUNDS],
    [{ bounds: [8.47, 49.47, 8.47, 49.49] }, BOUNDS],
    [{ bounds: [8.46, 49.47, 8.48, 49.49, 0] }, BOUNDS],
    [{ bounds: [8.46, NaN, 8.48, 49.49] }, BOUNDS],
    [{ bounds: [8.46, 49.49, 8.48, 49.47] }, BOUNDS],
    [{ walkSpeedKph: 0 }, LIMITS],
    [{ maximumDurationMinutes: 0 }, LIMITS],
    [{ maximumWalkM: -1 }, LIMITS],
    [{ maximumWalkM: Infinity }, LIMITS],
    [{ walkSpeedKph: NaN, width: 0 }, BOUNDS],
    [{ seedCoordinates: [8.47] }, SEED_COORDINATES],
    [{ seedCoordinates: [8.47, 49.48, 8.47, 49.48] }, SEED_COORDINATES],
    [{ seedDurationsMinutes: [-0.5] }, SEED_VALUES],
    [{ seedDurationsMinutes: [NaN] }, SEED_VALUES],
    [{ seedWalkDistancesM: [-1] }, SEED_VALUES],
    [{ seedWalkDistancesM: [Infinity] }, SEED_VALUES],
    // Seed preparation runs first: its failures win over every request check.
    [{ seedWalkDistancesM: [0, 0], width: 0 }, WALKS],
    [{ seedCoordinates: [Infinity, 49.48], width: 0 }, NOT_FINITE],
    [{ seedCoordinates: [Infinity, 49.48], seedMemberIndices: [4294967295], width: 0 }, MEMBERS],
    [{ seedMemberIndices: [0, 1] }, MEMBERS],
    [{ seedMemberIndices: [0], seedWalkDistancesM: [0] }, MEMBERS],
    [{ seedMemberIndices: [0], seedDurationsMinutes: [-1] }, MEMBERS],
    [{ seedMemberIndices: [4294967295] }, NO_PROFILE],
    [{ seedMemberIndices: [0], width: 0 }, NO_PROFILE],
  ];
  for (const [fields, message] of cases) {
    assert.throws(() => surface(fields), (e) => e.message === message && e.code === 'GenericFailure',
      `${JSON.stringify(fields)} -> ${message}`);
  }
  // The edges of what passes.
  for (const fields of [{ width: 1024, height: 1024, seedCoordinates: [], seedDurationsMinutes: [] },
    { maximumWalkM: 0 }, { seedDurationsMinutes: [-0] }, { seedMemberIndices: undefined }]) {
    assert.doesNotThrow(() => surface(fields), JSON.stringify(fields));
  }
});

test('the record reader: missing fields, wrong types and null', () => {
  const input = request();
  delete input.bounds;
  assert.throws(() => line.kernel.streetSurface(input), { code: 'InvalidArg', message: 'Missing field `bounds`' });
  assert.throws(() => surface({ width: '4' }), (e) => e.message.endsWith(' on StreetSurfaceInput.width'));
  assert.throws(() => surface({ seedMemberIndices: null }), (e) => e.message.endsWith(' on StreetSurfaceInput.seedMemberIndices'));
  assert.throws(() => surface({ bounds: new Float64Array(4) }), (e) => e.message.endsWith(' on StreetSurfaceInput.bounds'));
  assert.throws(() => surface({ expandBoundsToReachedEdges: 1 }),
    (e) => e.message.endsWith(' on StreetSurfaceInput.expandBoundsToReachedEdges'));
});

const FIRST_KEYS = ['seedNs', 'propagationNs', 'envelopeNs', 'rasterNs', 'values', 'snappedSeeds', 'settledLabels',
  'relaxedEdges', 'retainedLabels', 'reachedPixels', 'queryNs', 'nodeEvidence', 'nodeEvidenceTruncated',
  'reachedEdgeCount', 'reachedEdgeLengthM', 'edgeEvidence', 'edgeEvidenceTruncated'];
const COLUMNS = ['edgeEvidenceNodes', 'edgeEvidenceEndpoints', 'edgeEvidenceIds', 'edgeEvidenceDurations',
  'edgeEvidenceStartDurations', 'edgeEvidenceStartFractions', 'edgeEvidenceEndFractions',
  'edgeEvidenceWalkDistances', 'edgeEvidenceTransitArrivals'];

test('a hand-computed raster along the street', () => {
  const r = surface();
  assert.deepEqual(Object.keys(r), FIRST_KEYS);
  // A at 0 in column 0; A-B enters column 1 at 8.4705 (0.357 min); B-C, walked to its middle,
  // enters column 2 at 8.4715 (1 min at B plus 0.1 of 0.7 of the way); column 3 is beyond reach.
  assert.equal(r.values[0], 0);
  assert.ok(Math.abs(r.values[1] - 0.5 / 1.4) < 1e-9, `${r.values[1]}`);
  assert.ok(Math.abs(r.values[2] - (1 + 0.1 / 1.4)) < 1e-9, `${r.values[2]}`);
  assert.equal(r.values[3], Infinity);
  assert.equal(r.reachedPixels, 3);
  assert.equal(r.snappedSeeds, 1);
  assert.equal(r.retainedLabels, 2);
  assert.equal(r.settledLabels, 2);
  assert.equal(r.relaxedEdges, 3);
  assert.equal(r.reachedEdgeCount, 3);
  assert.equal(r.reachedEdgeLengthM, 200);
  assert.deepEqual(r.nodeEvidence, []);
  assert.deepEqual(r.edgeEvidence, []);
  assert.equal(r.edgeEvidenceTruncated, false);
  for (const key of ['queryNs', 'seedNs', 'rasterNs']) assert.ok(r[key] > 0);

  // Within 1.05 minutes B-C is walked for 5 m only, short of column 2.
  const short = surface({ maximumDurationMinutes: 1.05 });
  assert.equal(short.values[2], Infinity);
  assert.ok(Math.abs(short.reachedEdgeLengthM - 110) < 1e-9);
});

test('node and edge evidence: limits and forms', () => {
  const nodes = surface({ includeNodes: true, nodeEvidenceLimit: 5 });
  assert.deepEqual(nodes.nodeEvidence, [
    { longitude: A[0], latitude: A[1], durationMinutes: 0, walkDistanceM: 0 },
    { longitude: B[0], latitude: B[1], durationMinutes: 1, walkDistanceM: 100 },
  ]);
  assert.equal(nodes.nodeEvidenceTruncated, false);
  const one = surface({ includeNodes: true, nodeEvidenceLimit: 0 });
  assert.equal(one.nodeEvidence.length, 1);
  assert.equal(one.nodeEvidenceTruncated, true);
  // A node outside the box is never evidence.
  assert.equal(surface({ includeNodes: true, nodeEvidenceLimit: 5, bounds: [8.4705, 49.4795, 8.4735, 49.4805] })
    .nodeEvidence.length, 1);

  const objects = surface({ includeEdges: true, edgeEvidenceLimit: 2 });
  assert.equal(objects.edgeEvidence.length, 2);
  assert.equal(objects.edgeEvidenceTruncated, true);
  assert.deepEqual(Object.keys(objects.edgeEvidence[0]), ['fromLongitude', 'fromLatitude', 'toLongitude',
    'toLatitude', 'durationMinutes', 'fromDurationMinutes', 'walkDistanceM']);
  assert.equal(surface({ includeEdges: true, edgeEvidenceLimit: 3 }).edgeEvidenceTruncated, false);
  for (const key of COLUMNS) assert.equal(key in objects, false);

  const columns = surface({ includeEdges: true, edgeEvidenceLimit: 0 });
  assert.deepEqual(Object.keys(columns), [...FIRST_KEYS, ...COLUMNS]);
  assert.deepEqual(columns.edgeEvidence, []);
  assert.equal(columns.edgeEvidenceTruncated, false);
  assert.ok(columns.edgeEvidenceNodes instanceof Float64Array);
  assert.ok(columns.edgeEvidenceIds instanceof Uint32Array);
  assert.equal(columns.edgeEvidenceIds.length, 3);
  assert.equal(columns.edgeEvidenceEndpoints.length, 6);
  assert.deepEqual([...columns.edgeEvidenceTransitArrivals], [-1, -1, -1]);
  assert.deepEqual([...columns.edgeEvidenceWalkDistances].sort((a, b) => a - b), [100, 150, 150]);
  assert.deepEqual([...columns.edgeEvidenceEndFractions].sort(), [0.5, 0.5, 1]);
  assert.equal(columns.edgeEvidenceNodes.length, 6, 'the three nodes, each once');
  // Whatever the limit says, no evidence without includeEdges.
  const none = surface({ includeEdges: false, edgeEvidenceLimit: 0 });
  assert.deepEqual(Object.keys(none), FIRST_KEYS);

  // A second seed's segments carry its start minute; seed 0's carry none.
  const two = surface({ seedCoordinates: [...A, ...C], seedDurationsMinutes: [0, 0.25], includeEdges: true, edgeEvidenceLimit: 10 });
  const arrivals = two.edgeEvidence.map((e) => e.transitArrivalMinutes);
  assert.ok(arrivals.includes(undefined) && arrivals.includes(0.25));
  assert.ok(two.edgeEvidence.filter((e) => e.transitArrivalMinutes === undefined)
    .every((e) => !('transitArrivalMinutes' in e)));
});

test('envelopes: the earlier of two seeds keeps a whole edge, as one segment', () => {
  // Seeds at A at 3 and 2 minutes: every walked edge keeps the earlier seed alone.
  const r = surface({ seedCoordinates: [...A, ...A], seedDurationsMinutes: [3, 2], includeEdges: true, edgeEvidenceLimit: 0 });
  assert.equal(r.edgeEvidenceIds.length, 3);
  assert.deepEqual([...r.edgeEvidenceTransitArrivals], [2, 2, 2]);
  assert.equal(r.snappedSeeds, 2);
  // The other way round the later seed labels nothing and does not count.
  assert.equal(surface({ seedCoordinates: [...A, ...A], seedDurationsMinutes: [2, 3] }).snappedSeeds, 1);
  // A second seed in the middle of A-B: both directions of that street split there, the
  // half beyond the seed going to it (its own edge spans are earlier there).
  const mid = [8.4707, 49.48];
  const meet = surface({ seedCoordinates: [...A, ...mid], seedDurationsMinutes: [0, 0], includeEdges: true,
    edgeEvidenceLimit: 0, maximumWalkM: 300 });
  const ids = [...meet.edgeEvidenceIds];
  assert.equal(ids.length, 6);
  assert.equal(ids.filter((id, i) => ids.indexOf(id) !== i).length, 2, 'two edges in two segments each');
  const split = ids.map((id, i) => [id, meet.edgeEvidenceStartFractions[i], meet.edgeEvidenceEndFractions[i]])
    .filter(([id]) => ids.filter((x) => x === id).length === 2);
  const half = (f) => Math.abs(f - 0.5) < 1e-6;
  for (const [, from, to] of split) assert.ok((from === 0 && half(to)) || (half(from) && to === 1), `${from} ${to}`);
});

test('independent terminal walks paint the start minute of the earliest seed', () => {
  const r = surface({ seedCoordinates: [...A, ...C], seedDurationsMinutes: [10, 20], independentTerminalWalk: true });
  assert.deepEqual(r.values, [10, 10, 10, 20]);
});

test('full surfaces: bounds widened to what was reached', () => {
  const r = surface({ expandBoundsToReachedEdges: true });
  assert.deepEqual(Object.keys(r), [...FIRST_KEYS, 'fullSurfaceValues', 'fullSurfaceBounds']);
  const [w, s, e, n] = r.fullSurfaceBounds;
  assert.equal(w, A[0]);
  assert.ok(Math.abs(e - (B[0] + 0.0007)) < 1e-12, 'the middle of B-C');
  assert.equal(s, A[1] - 1e-7);
  assert.equal(n, A[1] + 1e-7);
  assert.equal(r.fullSurfaceValues.length, 4);
  assert.equal(r.fullSurfaceValues[0], 0);
  assert.equal(r.fullSurfaceValues.filter(Number.isFinite).length, 4);

  // Nothing reached: the seed point widened; reachedEdgeLengthM is -0.
  const lost = surface({ seedCoordinates: [8.5, 49.5], expandBoundsToReachedEdges: true });
  assert.equal(lost.snappedSeeds, 0);
  assert.equal(lost.reachedEdgeCount, 0);
  assert.ok(Object.is(lost.reachedEdgeLengthM, -0));
  assert.deepEqual(lost.fullSurfaceBounds, [8.5 - 1e-7, 49.5 - 1e-7, 8.5 + 1e-7, 49.5 + 1e-7]);
  // No seeds: the request's bounds, nothing reached.
  const empty = surface({ seedCoordinates: [], seedDurationsMinutes: [], expandBoundsToReachedEdges: true });
  assert.deepEqual(empty.fullSurfaceBounds, request().bounds);
  assert.ok(empty.fullSurfaceValues.every((v) => v === Infinity));
  assert.deepEqual([empty.snappedSeeds, empty.settledLabels, empty.relaxedEdges, empty.retainedLabels, empty.reachedPixels],
    [0, 0, 0, 0, 0]);
});

// Node evidence and reached edges of a surface from one node, against the reference.
function checkAgainstReference(kernel, graph, seedNode, { start, walkSpeedKph, maximumWalkM, maximumDurationMinutes }) {
  const m = 60 / (walkSpeedKph * 1000);
  let west = Infinity, south = Infinity, east = -Infinity, north = -Infinity;
  for (let v = 0; v < graph.nodeLons.length; v++) {
    west = Math.min(west, graph.nodeLons[v]); east = Math.max(east, graph.nodeLons[v]);
    south = Math.min(south, graph.nodeLats[v]); north = Math.max(north, graph.nodeLats[v]);
  }
  const r = kernel.streetSurface({
    bounds: [west - 1e-4, south - 1e-4, east + 1e-4, north + 1e-4], width: 64, height: 64,
    seedCoordinates: [graph.nodeLons[seedNode], graph.nodeLats[seedNode]], seedDurationsMinutes: [start],
    maximumWalkM, walkSpeedKph, maximumDurationMinutes, independentTerminalWalk: false,
    includeNodes: true, nodeEvidenceLimit: 100000, includeEdges: false, edgeEvidenceLimit: 0,
    expandBoundsToReachedEdges: false,
  });
  const ref = surfaceReference(graph, seedNode, { start, m, maximumWalkM, maximumDurationMinutes });
  // Nodes may share coordinates, so the records are compared as sorted walks.
  const expected = [...ref.walk].filter((w) => w !== Infinity).sort((a, b) => a - b);
  const walks = r.nodeEvidence.map((e) => e.walkDistanceM).sort((a, b) => a - b);
  assert.equal(walks.length, expected.length, 'labelled nodes');
  walks.forEach((w, i) => assert.ok(Math.abs(w - expected[i]) <= 1e-6, `walk ${w} vs ${expected[i]}`));
  for (const e of r.nodeEvidence) {
    assert.ok(Math.abs(e.durationMinutes - (start + m * e.walkDistanceM)) <= 1e-9 * (1 + e.durationMinutes),
      `duration ${e.durationMinutes} vs ${start + m * e.walkDistanceM}`);
  }
  assert.equal(r.reachedEdgeCount, ref.reachedEdgeCount);
  assert.ok(Math.abs(r.reachedEdgeLengthM - ref.reachedEdgeLengthM) <= 1e-6 * (1 + ref.reachedEdgeLengthM),
    `${r.reachedEdgeLengthM} vs ${ref.reachedEdgeLengthM}`);
  return r;
}

test('random street graphs: node evidence and reached edges equal a Dijkstra', () => {
  const rand = random(2020);
  for (let round = 0; round < 40; round++) {
    const n = 10 + Math.floor(rand() * 40);
    const nodes = [];
    for (let i = 0; i < n; i++) nodes.push([8.47 + rand() * 0.008, 49.48 + rand() * 0.005]);
    const twoWay = [];
    const edges = [];
    for (let i = 0; i < 2 * n; i++) {
      const a = Math.floor(rand() * n);
      const b = Math.floor(rand() * n);
      if (a === b) continue;
      const metres = rand() < 0.05 ? 0 : 50 + rand() * 400;
      (rand() < 0.7 ? twoWay : edges).push([a, b, metres]);
    }
    const { kernel, file } = kernelOf({ nodes, twoWay, edges, cellDegrees: 0.002 });
    const graph = readStreetGraph(file);
    for (let q = 0; q < 5; q++) {
      const seedNode = Math.floor(rand() * n);
      checkAgainstReference(kernel, graph, seedNode, {
        start: rand() * 10, walkSpeedKph: 3 + rand() * 3, maximumWalkM: 50 + rand() * 1500,
        maximumDurationMinutes: rand() < 0.5 ? 1e6 : 15 + rand() * 10,
      });
    }
  }
});

const monaco = sharedData('osm-extra', 'monaco.osm.pbf');
test('Monaco: 100 random 15-minute surfaces equal the reference', { skip: !monaco && 'the Monaco extract is not in the shared data folder' }, () => {
  const file = path.join(dir, 'monaco');
  convertOsm(monaco, file);
  const graph = readStreetGraph(file);
  const kernel = new CoordinateKernel(file);
  // Seeds on nodes no other node shares a coordinate with, so the snap takes that node.
  const count = new Map();
  for (let v = 0; v < graph.nodeLons.length; v++) {
    const key = `${graph.nodeLons[v]},${graph.nodeLats[v]}`;
    count.set(key, (count.get(key) || 0) + 1);
  }
  const rand = random(15);
  for (let q = 0; q < 100;) {
    const v = Math.floor(rand() * graph.nodeLons.length);
    if (count.get(`${graph.nodeLons[v]},${graph.nodeLats[v]}`) !== 1) continue;
    checkAgainstReference(kernel, graph, v, { start: 0, walkSpeedKph: 4.8, maximumWalkM: 1e6, maximumDurationMinutes: 15 });
    q++;
  }
});
