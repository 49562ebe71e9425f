'use strict';
// CoordinateKernel.timedConnectors: the input checks and their order, the result record, the
// edge cases of the label search, and random street graphs and Monaco against a brute-force
// walk from every seed written here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const {
  writeStreetSnapshot, writeStreetCch, convertOsm, tempDir, readStreetGraph,
} = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { connectorReference } = require('./helpers/surface');
const { random } = require('../../tools/lib/random');

const dir = tempDir('connectors-js');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let files = 0;
// The graph's snapshot, a kernel on it, and a second kernel with its street CCH attached.
function kernelOf(graph) {
  const file = path.join(dir, `graph-${files++}`);
  writeStreetSnapshot(graph, file);
  const index = { structurePath: `${file}.structure`, metricPath: `${file}.metric` };
  writeStreetCch(file, index.structurePath, index.metricPath);
  return { kernel: new CoordinateKernel(file), cch: CoordinateKernel.openPrepared(file, index), file };
}

// A -100 m- B -100 m- C on one street; 6 km/h is 0.01 minutes per metre.
const A = [8.47, 49.48];
const B = [8.4714, 49.48];
const C = [8.4728, 49.48];
const line = kernelOf({ nodes: [A, B, C], twoWay: [[0, 1, 100], [1, 2, 100]], cellDegrees: 0.001 });

function input(fields = {}) {
  return {
    seedCoordinates: [...A],
    seedDurationsMinutes: [5],
    seedMaximumWalkM: [150],
    seedIndices: [7],
    targetCoordinates: [...B, ...C],
    defaultMaximumWalkM: 1000,
    walkSpeedKph: 6,
    maximumDurationMinutes: 60,
    includeTargetMatrix: false,
    ...fields,
  };
}
const connect = (fields) => line.kernel.timedConnectors(input(fields));

const SEED_COORDINATES = 'Ondu connector seed coordinate arrays are inconsistent.';
const TARGET_COORDINATES = 'Ondu connector target coordinate arrays are inconsistent.';
const SEEDS = 'Ondu timed-connector seed arrays are inconsistent.';
const MATRIX = 'Directed street connector matrices are limited to 256 targets.';
const LIMITS = 'Ondu street-analysis limits must be finite and nonnegative.';

test('input checks in their order, with exact messages', () => {
  const many = (n) => Array.from({ length: 2 * n }, (_, i) => (i % 2 ? 49.48 : 8.47 + i * 1e-6));
  const cases = [
    [{ seedCoordinates: [8.47] }, SEED_COORDINATES],
    [{ seedCoordinates: [8.47, NaN] }, SEED_COORDINATES],
    [{ seedCoordinates: [8.47, 49.48, 8.47, 49.48], targetCoordinates: [1] }, SEED_COORDINATES],
    [{ targetCoordinates: [8.47], seedIndices: [] }, TARGET_COORDINATES],
    [{ targetCoordinates: [8.47, Infinity] }, TARGET_COORDINATES],
    [{ seedMaximumWalkM: [] }, SEEDS],
    [{ seedIndices: [1, 2] }, SEEDS],
    [{ seedDurationsMinutes: [-1] }, SEEDS],
    [{ seedDurationsMinutes: [60 + 1e-12] }, SEEDS],
    [{ seedMaximumWalkM: [-1] }, SEEDS],
    [{ seedMaximumWalkM: [Infinity] }, SEEDS],
    [{ maximumDurationMinutes: NaN }, SEEDS],
    [{ maximumDurationMinutes: NaN, seedCoordinates: [], seedDurationsMinutes: [], seedMaximumWalkM: [], seedIndices: [] }, LIMITS],
    [{ includeTargetMatrix: true, targetCoordinates: many(257), seedDurationsMinutes: [-1] }, SEEDS],
    [{ includeTargetMatrix: true, targetCoordinates: many(257), walkSpeedKph: 0 }, MATRIX],
    [{ walkSpeedKph: 0 }, LIMITS],
    [{ walkSpeedKph: -0 }, LIMITS],
    [{ defaultMaximumWalkM: -1 }, LIMITS],
    [{ defaultMaximumWalkM: NaN }, LIMITS],
  ];
  for (const [fields, message] of cases) {
    assert.throws(() => connect(fields), (e) => e.message === message && e.code === 'GenericFailure',
      `${JSON.stringify(fields)} -> ${message}`);
  }
  for (const fields of [{ seedDurationsMinutes: [60] }, { seedDurationsMinutes: [-0] }, { defaultMaximumWalkM: 0 },
    { includeTargetMatrix: true, targetCoordinates: many(256) }, { targetCoordinates: many(257) }]) {
    assert.doesNotThrow(() => connect(fields), JSON.stringify(fields));
  }
  const missing = input();
  delete missing.walkSpeedKph;
  assert.throws(() => line.kernel.timedConnectors(missing), { code: 'InvalidArg', message: 'Missing field `walkSpeedKph`' });
  assert.throws(() => connect({ seedCoordinates: new Float64Array(2) }),
    (e) => e.message.endsWith(' on TimedConnectorInput.seedCoordinates'));
  assert.throws(() => connect({ includeTargetMatrix: null }), (e) => e.message.endsWith(' on TimedConnectorInput.includeTargetMatrix'));
});

const KEYS = ['durationsMinutes', 'walkDistancesM', 'seedIndices', 'matrixDurationsMinutes', 'matrixWalkDistancesM',
  'matrixReadyPairs', 'searches', 'snappedSeeds', 'snappedTargets', 'reachedTargets', 'settledLabels', 'relaxedEdges',
  'retainedLabels', 'aggregateCchAccelerated', 'aggregateCchQueryNs', 'matrixCchAccelerated', 'matrixCchQueryNs', 'queryNs'];

test('the result record, by hand on one street', () => {
  const r = connect();
  assert.deepEqual(Object.keys(r), KEYS);
  // B at 100 m (6 minutes); C at 200 m is beyond the seed's 150 m.
  assert.deepEqual(r.durationsMinutes, [6, Infinity]);
  assert.deepEqual(r.walkDistancesM, [100, Infinity]);
  assert.deepEqual(r.seedIndices, [7, -1]);
  assert.deepEqual([r.reachedTargets, r.snappedTargets, r.snappedSeeds, r.searches], [1, 2, 1, 1]);
  assert.deepEqual([r.matrixDurationsMinutes, r.matrixWalkDistancesM, r.matrixReadyPairs], [[], [], 0]);
  assert.equal(r.aggregateCchAccelerated, false);
  assert.equal(r.matrixCchAccelerated, false);
  assert.equal(r.aggregateCchQueryNs, 0);
  assert.ok(r.queryNs > 0 && r.settledLabels > 0 && r.relaxedEdges > 0 && r.retainedLabels > 0);

  // The matrix: A, B, C as targets, within 150 m and 60 minutes.
  const m = connect({ targetCoordinates: [...A, ...B, ...C], includeTargetMatrix: true, defaultMaximumWalkM: 150 });
  assert.deepEqual(m.matrixWalkDistancesM, [0, 100, Infinity, 100, 0, 100, Infinity, 100, 0]);
  assert.deepEqual(m.matrixDurationsMinutes, [0, 1, Infinity, 1, 0, 1, Infinity, 1, 0]);
  assert.equal(m.matrixReadyPairs, 7);
  assert.equal(m.searches, 4);

  // No targets, and no seeds.
  const none = connect({ targetCoordinates: [], includeTargetMatrix: true });
  assert.deepEqual([none.durationsMinutes, none.matrixDurationsMinutes, none.reachedTargets, none.matrixReadyPairs], [[], [], 0, 0]);
  const unseeded = connect({ seedCoordinates: [], seedDurationsMinutes: [], seedMaximumWalkM: [], seedIndices: [] });
  assert.deepEqual([unseeded.durationsMinutes, unseeded.seedIndices, unseeded.settledLabels], [[Infinity, Infinity], [-1, -1], 0]);
});

test('edge cases of the label search', () => {
  // A target at the seed's very point: walk 0 at the seed's minute, whatever the snap.
  const far = [8.5, 49.5];
  const at = connect({ seedCoordinates: far, targetCoordinates: [...far, ...B] });
  assert.deepEqual([at.durationsMinutes, at.walkDistancesM, at.seedIndices], [[5, Infinity], [0, Infinity], [7, -1]]);
  assert.equal(at.snappedSeeds, 0);
  // Allowance 0: only the seed's own point and candidates within 1e-6 m.
  const still = connect({ seedMaximumWalkM: [0], targetCoordinates: [...A, ...B] });
  assert.deepEqual(still.walkDistancesM, [0, Infinity]);
  // Equal minute and walk: the smaller seed index wins, whichever seed comes first.
  const tie = connect({ seedCoordinates: [...A, ...A], seedDurationsMinutes: [5, 5], seedMaximumWalkM: [150, 150],
    seedIndices: [9, 4], targetCoordinates: [...A] });
  assert.deepEqual(tie.seedIndices, [4]);
  // A later seed with more walking left still reaches what the earlier one cannot.
  const later = connect({ seedCoordinates: [...A, ...A], seedDurationsMinutes: [5, 6], seedMaximumWalkM: [150, 250],
    seedIndices: [1, 2] });
  assert.deepEqual([later.durationsMinutes, later.seedIndices], [[6, 8], [1, 2]]);
  // Seed indices of 2^31 and above read back as negative numbers.
  assert.deepEqual(connect({ seedIndices: [2147483648] }).seedIndices, [-2147483648, -1]);
  // The diagonal is 0 even for a target that snaps nowhere.
  const lost = connect({ targetCoordinates: [...far, ...A], includeTargetMatrix: true });
  assert.deepEqual(lost.matrixWalkDistancesM, [0, Infinity, Infinity, 0]);
  assert.equal(lost.snappedTargets, 1);
});

test('the street CCH engine: one seed, any matrix; and walks along a shared street in both engines', () => {
  const viaCch = (fields) => line.cch.timedConnectors(input(fields));
  const one = viaCch();
  assert.deepEqual(Object.keys(one), KEYS);
  assert.deepEqual([one.durationsMinutes, one.walkDistancesM, one.seedIndices], [[6, Infinity], [100, Infinity], [7, -1]]);
  assert.deepEqual([one.aggregateCchAccelerated, one.matrixCchAccelerated, one.searches, one.snappedSeeds], [true, false, 1, 1]);
  assert.deepEqual([one.settledLabels, one.relaxedEdges, one.retainedLabels], [0, 0, 0]);
  assert.ok(one.aggregateCchQueryNs > 0 && one.queryNs >= one.aggregateCchQueryNs);

  // Two seeds: the label search for the aggregate, the street CCH for the matrix.
  const two = viaCch({ seedCoordinates: [...A, ...C], seedDurationsMinutes: [5, 5], seedMaximumWalkM: [150, 150],
    seedIndices: [1, 2], targetCoordinates: [...A, ...B, ...C], includeTargetMatrix: true, defaultMaximumWalkM: 150 });
  assert.deepEqual([two.aggregateCchAccelerated, two.matrixCchAccelerated, two.searches], [false, true, 4]);
  assert.ok(two.settledLabels > 0 && two.matrixCchQueryNs > 0);
  assert.deepEqual(two.seedIndices, [1, 1, 2]);
  assert.deepEqual(two.matrixWalkDistancesM, [0, 100, Infinity, 100, 0, 100, Infinity, 100, 0]);
  assert.equal(two.matrixReadyPairs, 7);
  // A pair whose walk fits but whose minutes do not keeps its walk.
  const slow = viaCch({ targetCoordinates: [...A, ...B], includeTargetMatrix: true, maximumDurationMinutes: 0.5,
    seedDurationsMinutes: [0] });
  assert.deepEqual([slow.matrixWalkDistancesM, slow.matrixDurationsMinutes], [[0, 100, 100, 0], [0, Infinity, Infinity, 0]]);

  // Seed and target beside one street: both engines walk straight along it, from one seed or
  // two, in the aggregate and in the matrix.
  const p = [8.4702, 49.48];
  const q = [8.4710, 49.48];
  const straight = (0.0008 / 0.0014) * 100;
  const along = viaCch({ seedCoordinates: p, targetCoordinates: q });
  assert.ok(Math.abs(along.walkDistancesM[0] - straight) < 0.01, `${along.walkDistancesM[0]}`);
  const twoSeeds = { seedCoordinates: [...p, ...C], seedDurationsMinutes: [5, 5], seedMaximumWalkM: [150, 150], seedIndices: [7, 8] };
  const walks = [
    connect({ seedCoordinates: p, targetCoordinates: q }).walkDistancesM[0],
    connect({ ...twoSeeds, targetCoordinates: q }).walkDistancesM[0],
    viaCch({ ...twoSeeds, targetCoordinates: q }).walkDistancesM[0],
    connect({ targetCoordinates: [...p, ...q], includeTargetMatrix: true }).matrixWalkDistancesM[1],
    viaCch({ targetCoordinates: [...p, ...q], includeTargetMatrix: true }).matrixWalkDistancesM[1],
  ];
  for (const walk of walks) assert.ok(Math.abs(walk - straight) < 0.01, `${walks}`);
});

// Random two-way streets with one-way streets between them; targets on nodes and on streets.
function randomCity(rand) {
  const n = 10 + Math.floor(rand() * 30);
  const nodes = [];
  for (let i = 0; i < n; i++) nodes.push([8.47 + rand() * 0.006, 49.48 + rand() * 0.004]);
  const twoWay = [];
  const edges = [];
  const pairs = new Set();  // one street per pair of nodes, so a point's street is unambiguous
  for (let i = 0; i < 2 * n; i++) {
    const a = Math.floor(rand() * n);
    const b = Math.floor(rand() * n);
    const pair = `${Math.min(a, b)} ${Math.max(a, b)}`;
    if (a === b || pairs.has(pair)) continue;
    pairs.add(pair);
    (rand() < 0.7 ? twoWay : edges).push([a, b, 30 + rand() * 300]);
  }
  return { nodes, twoWay, edges, cellDegrees: 0.002 };
}

// A point at a node (its only candidate at 0 m), or at fraction f along a street from u to v
// (both ends at the projection's costs, computed on the kernel's local plane, and the street
// it stands on).
function pointAtNode(g, v) {
  return { point: [g.nodeLons[v], g.nodeLats[v]], candidates: [[0, v]] };
}
function pointOnStreet(g, u, v, f, length) {
  const lon = g.nodeLons[u] + (g.nodeLons[v] - g.nodeLons[u]) * f;
  const lat = g.nodeLats[u] + (g.nodeLats[v] - g.nodeLats[u]) * f;
  const kx = 111.32 * Math.cos((lat * Math.PI) / 180);
  const ky = 110.574;
  const xu = kx * (g.nodeLons[u] - lon), yu = ky * (g.nodeLats[u] - lat);
  const dx = kx * (g.nodeLons[v] - lon) - xu, dy = ky * (g.nodeLats[v] - lat) - yu;
  const t = -(xu * dx + yu * dy) / (dx * dx + dy * dy);
  const street = { lower: Math.min(u, v), upper: Math.max(u, v), length, fraction: u < v ? t : 1 - t, metres: 0 };
  return { point: [lon, lat], candidates: [[t * length, u], [(1 - t) * length, v]], street };
}

function close(a, b, tolerance) {
  return a === b || Math.abs(a - b) <= tolerance;
}

// `tolerance` widens the comparison of walks (metres) for the street CCH, whose lengths are
// rounded to 1/10000 m per edge.
function checkConnectors(kernel, g, seeds, targets, { walkSpeedKph, maximumDurationMinutes, defaultMaximumWalkM, matrix },
  tolerance = 1e-6) {
  const m = 60 / (walkSpeedKph * 1000);
  const r = kernel.timedConnectors({
    seedCoordinates: seeds.flatMap((s) => s.point),
    seedDurationsMinutes: seeds.map((s) => s.start),
    seedMaximumWalkM: seeds.map((s) => s.maximumWalkM),
    seedIndices: seeds.map((s) => s.index),
    targetCoordinates: targets.flatMap((t) => t.point),
    defaultMaximumWalkM, walkSpeedKph, maximumDurationMinutes, includeTargetMatrix: matrix,
  });
  const expected = connectorReference(g, seeds, targets, { m, limitMinutes: maximumDurationMinutes });
  expected.forEach(([d, w, k], t) => {
    assert.ok(close(r.durationsMinutes[t], d, 1e-9 * (1 + d) + m * tolerance), `target ${t}: ${r.durationsMinutes[t]} vs ${d}`);
    assert.ok(close(r.walkDistancesM[t], w, tolerance), `target ${t}: ${r.walkDistancesM[t]} m vs ${w}`);
    assert.equal(r.seedIndices[t], k, `target ${t}`);
  });
  assert.equal(r.reachedTargets, expected.filter(([d]) => d !== Infinity).length);
  if (!matrix) return r;
  const n = targets.length;
  assert.equal(r.searches, n + 1);
  let ready = 0;
  targets.forEach((from, i) => {
    const row = connectorReference(g, [{ ...from, start: 0, maximumWalkM: defaultMaximumWalkM, index: i }], targets,
      { m, limitMinutes: maximumDurationMinutes });
    row[i] = [0, 0, i];
    row.forEach(([d, w], j) => {
      assert.ok(close(r.matrixDurationsMinutes[i * n + j], d, 1e-9 * (1 + d) + m * tolerance),
        `${i} -> ${j}: ${r.matrixDurationsMinutes[i * n + j]} vs ${d}`);
      assert.ok(close(r.matrixWalkDistancesM[i * n + j], w, tolerance), `${i} -> ${j}: ${r.matrixWalkDistancesM[i * n + j]} m vs ${w}`);
      if (d !== Infinity) ready++;
    });
  });
  assert.equal(r.matrixReadyPairs, ready);
  return r;
}

test('random street graphs: aggregate and matrix equal a walk from every seed', () => {
  const rand = random(7112);
  for (let round = 0; round < 40; round++) {
    const city = randomCity(rand);
    const { kernel, cch, file } = kernelOf(city);
    const g = readStreetGraph(file);
    // Points are taken from the snapshot's own numbering: nodes, and the middles of two-way
    // streets found in its CSR.
    const twoWayEdges = [];
    for (let u = 0; u < g.nodeLons.length; u++) {
      for (let e = g.edgeOffsets[u]; e < g.edgeOffsets[u + 1]; e++) {
        const v = g.edgeTargets[e];
        if (u >= v) continue;
        let back = -1;
        for (let f = g.edgeOffsets[v]; f < g.edgeOffsets[v + 1]; f++) if (g.edgeTargets[f] === u) back = f;
        if (back >= 0 && g.edgeDistances[back] === g.edgeDistances[e]) twoWayEdges.push([u, v, g.edgeDistances[e]]);
      }
    }
    const point = () => {
      if (twoWayEdges.length > 0 && rand() < 0.4) {
        const [u, v, length] = twoWayEdges[Math.floor(rand() * twoWayEdges.length)];
        return pointOnStreet(g, u, v, 0.2 + rand() * 0.6, length);
      }
      return pointAtNode(g, Math.floor(rand() * g.nodeLons.length));
    };
    const maximumDurationMinutes = 20 + rand() * 20;
    const seeds = Array.from({ length: Math.floor(rand() * 4) }, (_, i) => ({
      ...point(), start: rand() * 10, maximumWalkM: rand() * 1200, index: 100 + i,
    }));
    const targets = Array.from({ length: 1 + Math.floor(rand() * 12) }, point);
    const limits = {
      walkSpeedKph: 3 + rand() * 3, maximumDurationMinutes, defaultMaximumWalkM: rand() * 800, matrix: rand() < 0.6,
    };
    checkConnectors(kernel, g, seeds, targets, limits);
    // The street CCH engine: one seed for its aggregate in every other round.
    checkConnectors(cch, g, seeds.slice(0, 1 + (round % 2)), targets, limits, 0.01);
  }
});

const monaco = sharedData('osm-extra', 'monaco.osm.pbf');
test('Monaco: 100 random connector sets equal the reference, in both engines', { skip: !monaco && 'the Monaco extract is not in the shared data folder' }, () => {
  const file = path.join(dir, 'monaco');
  convertOsm(monaco, file);
  const index = { structurePath: `${file}.structure`, metricPath: `${file}.metric` };
  writeStreetCch(file, index.structurePath, index.metricPath);
  const g = readStreetGraph(file);
  const kernel = new CoordinateKernel(file);
  const cch = CoordinateKernel.openPrepared(file, index);
  const count = new Map();
  const key = (v) => `${g.nodeLons[v]},${g.nodeLats[v]}`;
  for (let v = 0; v < g.nodeLons.length; v++) count.set(key(v), (count.get(key(v)) || 0) + 1);
  const rand = random(111);
  const node = () => {
    for (;;) {
      const v = Math.floor(rand() * g.nodeLons.length);
      if (count.get(key(v)) === 1) return pointAtNode(g, v);
    }
  };
  for (let q = 0; q < 100; q++) {
    const seeds = Array.from({ length: 1 + Math.floor(rand() * 3) }, (_, i) => ({
      ...node(), start: rand() * 5, maximumWalkM: 1200, index: i,
    }));
    // Every tenth set asks for a matrix of 40 targets: the street CCH answers it from buckets.
    const matrix = q % 10 === 0;
    const targets = Array.from({ length: matrix ? 40 : 20 }, node);
    const limits = { walkSpeedKph: 4.8, maximumDurationMinutes: 15, defaultMaximumWalkM: 1200, matrix };
    checkConnectors(kernel, g, seeds, targets, limits);
    checkConnectors(cch, g, seeds, targets, limits, 0.01);
  }
});
