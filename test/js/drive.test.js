'use strict';
// DriveKernel across the boundary: construction checks and diagnostics, persisted
// hierarchies, the outcomes of routeExact, traffic snapshots and routeMatrix.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { DriveKernel } = require('../..');
const { CLOSED, driveGraph, query, matrixQuery, scratchDir, artifactPaths } = require('./helpers/drive');

const INCONSISTENT = 'Ondu drive kernel arrays are inconsistent.';
const REPRESENTATION = 'Ondu drive kernel requires one complete edge-weight representation.';
const INVALID_WEIGHTS = 'Ondu drive kernel edge weights are invalid.';
const QUERY = 'Ondu drive query candidates or distance bound are inconsistent.';
const MATRIX = 'Ondu drive matrix candidate arrays or bounds are inconsistent.';
const TRAFFIC = 'Ondu drive traffic metric input is inconsistent.';
const MISMATCH = 'Drive CCH artifacts do not match the resident drive graph.';
const domain = (label) => `${label} exceeds the exact fixed-point CCH domain.`;

function fails(call, message, code = 'GenericFailure') {
  assert.throws(call, (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

// 0 -> 1 fast and long, 0 -> 2 -> 1 slow and short, 0 -> 4 -> 1 shortest but closed at
// 0 -> 4, 1 -> 5 too long for the distance metric, 3 unreachable (units: 1/100 s, 1/100 m).
const SAMPLE = [
  [0, 1, 1000, 100000], [0, 2, 2000, 15000], [2, 1, 2000, 15000],
  [0, 4, CLOSED, 1000], [4, 1, 100, 1000], [1, 5, 1000, CLOSED],
];
const sample = () => new DriveKernel(driveGraph(6, SAMPLE));

test('construction refuses inconsistent graphs and weights', () => {
  const base = () => driveGraph(3, [[0, 1, 100, 100], [1, 2, 100, 100]], { metres: true });
  const units = () => driveGraph(3, [[0, 1, 100, 100], [1, 2, 100, 100]]);
  const cases = [
    ['nodeCount 0 with empty arrays', { ...base(), nodeCount: 0, nodeLats: new Float64Array(0), nodeLons: new Float64Array(0),
      edgeOffsets: new Uint32Array([0]), edgeTargets: new Uint32Array(0), edgeDistances: new Float64Array(0),
      edgeTravelTimes: new Float64Array(0) }, INCONSISTENT],
    ['a latitude too few', { ...base(), nodeLats: new Float64Array(2) }, INCONSISTENT],
    ['a NaN longitude', { ...base(), nodeLons: new Float64Array([8, NaN, 8]) }, INCONSISTENT],
    ['offsets not starting at 0', { ...base(), edgeOffsets: new Uint32Array([1, 1, 2, 2]) }, INCONSISTENT],
    ['offsets not ending at m', { ...base(), edgeOffsets: new Uint32Array([0, 1, 2, 1]) }, INCONSISTENT],
    ['decreasing offsets', { ...base(), edgeOffsets: new Uint32Array([0, 2, 1, 2]) }, INCONSISTENT],
    ['a target beyond the nodes', { ...base(), edgeTargets: new Uint32Array([1, 3]) }, INCONSISTENT],
    ['no weights', { ...base(), edgeDistances: undefined, edgeTravelTimes: undefined }, REPRESENTATION],
    ['all four weight arrays', { ...base(), edgeDistanceUnits: new Uint32Array(2), edgeTimeUnits: new Uint32Array(2) },
      REPRESENTATION],
    ['metres with time units', { ...base(), edgeTravelTimes: undefined, edgeTimeUnits: new Uint32Array(2) }, REPRESENTATION],
    ['seconds of the wrong length', { ...base(), edgeTravelTimes: new Float64Array(3) }, REPRESENTATION],
    ['time units alone', { ...units(), edgeDistanceUnits: undefined }, REPRESENTATION],
    ['-0.001 m', { ...base(), edgeDistances: new Float64Array([1, -0.001]) }, INVALID_WEIGHTS],
    ['NaN seconds', { ...base(), edgeTravelTimes: new Float64Array([NaN, 1]) }, INVALID_WEIGHTS],
    ['infinite seconds', { ...base(), edgeTravelTimes: new Float64Array([1, Infinity]) }, INVALID_WEIGHTS],
    ['21474836.47 m', { ...base(), edgeDistances: new Float64Array([21474836.47, 1]) }, domain('Drive edge distance')],
    ['21474836.47 s', { ...base(), edgeTravelTimes: new Float64Array([1, 21474836.47]) }, domain('Drive edge travel time')],
    ['time units past 2^31 - 1', { ...units(), edgeTimeUnits: new Uint32Array([2147483648, 1]) }, INVALID_WEIGHTS],
    ['distance units past 2^31 - 1', { ...units(), edgeDistanceUnits: new Uint32Array([1, 4294967295]) }, INVALID_WEIGHTS],
    ['one artefact path', { ...base(), cchStructurePath: '/nonexistent/structure.cch' },
      'Drive CCH requires all three immutable artifact paths or none.'],
    ['two artefact paths', { ...base(), cchTimeMetricPath: 'a', cchDistanceMetricPath: 'b' },
      'Drive CCH requires all three immutable artifact paths or none.'],
  ];
  for (const [name, input, message] of cases) {
    assert.throws(() => new DriveKernel(input), (e) => {
      assert.equal(e.message, message, name);
      assert.equal(e.code, 'GenericFailure', name);
      return true;
    });
  }
  // Accepted at the edges of the domain: -0, 21474836.46 m, a closed edge in units, one node.
  new DriveKernel({ ...base(), edgeDistances: new Float64Array([-0, 21474836.46]) });
  new DriveKernel({ ...units(), edgeTimeUnits: new Uint32Array([CLOSED, 1]), edgeDistanceUnits: new Uint32Array([CLOSED, 1]) });
  new DriveKernel(driveGraph(1, [], { metres: true }));
});

test('record conversion errors name DriveKernelInput and the field', () => {
  const base = driveGraph(2, [[0, 1, 1, 1]]);
  const cases = [
    [{}, 'InvalidArg', 'Missing field `nodeCount`'],
    [{ ...base, edgeTargets: undefined }, 'InvalidArg', 'Missing field `edgeTargets`'],
    [{ ...base, nodeLats: new Float32Array(2) }, 'InvalidArg',
      'Expected Float64Array, got Float32Array on DriveKernelInput.nodeLats'],
    [{ ...base, edgeTimeUnits: [1] }, 'InvalidArg', 'Get TypedArray info failed on DriveKernelInput.edgeTimeUnits'],
    [{ ...base, nodeCount: 'two' }, 'NumberExpected',
      'Expected a number for an unsigned 32-bit integer, got String on DriveKernelInput.nodeCount'],
  ];
  for (const [input, code, message] of cases) fails(() => new DriveKernel(input), message, code);
  assert.throws(() => new DriveKernel(), TypeError);
});

test('diagnostics report the representation, the hierarchy and the units in order', () => {
  const edges = [[0, 1, 100, 100], [1, 2, 100, 100], [2, 0, 100, 100]];
  const floats = new DriveKernel(driveGraph(3, edges, { metres: true })).diagnostics();
  assert.deepEqual(Object.keys(floats), [
    'sourceArrayBytes', 'borrowedSourceBytes', 'zeroCopyArrays', 'cchArcCount', 'nodeCount', 'edgeCount',
    'cchAccelerated', 'cchSource', 'timeUnitsPerSecond', 'distanceUnitsPerMeter',
  ]);
  assert.deepEqual({ ...floats, cchArcCount: undefined }, {
    sourceArrayBytes: 4 * (4 + 3 * 3), borrowedSourceBytes: 4 * (4 + 3), zeroCopyArrays: false, cchArcCount: undefined,
    nodeCount: 3, edgeCount: 3, cchAccelerated: true, cchSource: 'in_memory', timeUnitsPerSecond: 100,
    distanceUnitsPerMeter: 100,
  });
  assert.ok(floats.cchArcCount >= 3);
  const units = new DriveKernel(driveGraph(3, edges)).diagnostics();
  assert.equal(units.sourceArrayBytes, 4 * (4 + 3 * 3));
  assert.equal(units.borrowedSourceBytes, units.sourceArrayBytes);
  assert.equal(units.zeroCopyArrays, true);
});

test('seconds and metres become hundredths, halves away from zero', () => {
  const cases = [[0.125, 0.13], [0.124, 0.12], [0.005, 0.01], [-0, 0]];
  for (const [seconds, expected] of cases) {
    const kernel = new DriveKernel(driveGraph(2, [[0, 1, seconds, 1.125]], { metres: true }));
    const r = kernel.routeExact(query([[0, 0]], [[1, 0]], 10));
    assert.equal(r.durationSeconds, expected, `${seconds} s`);
    assert.equal(r.distanceMeters, 1.13);
  }
});

test('routeExact: every outcome row', () => {
  const kernel = sample();
  const rows = [
    // name, query, supported, status, reason, algorithm, fallbackUsed, route
    ['no origin', query([], [[1, 0]], 2000), false, 'blocked', 'street_snap_failed', 'ondu_cch_drive_input_guard', false],
    ['no target', query([[0, 0]], [], 2000), false, 'blocked', 'street_snap_failed', 'ondu_cch_drive_input_guard', false],
    ['unreachable', query([[0, 0]], [[3, 0]], 2000), true, 'blocked', 'no_path', 'ondu_cch_time_no_path', false],
    ['fastest within the bound', query([[0, 0]], [[1, 0]], 2000), true, 'ready', undefined,
      'ondu_cch_time_distance_certified', false, [[0, 1], 1000, 10]],
    ['no path on the distance metric', query([[0, 0]], [[5, 0]], 2000), true, 'blocked', 'no_path',
      'ondu_cch_distance_no_path', false],
    ['even the shortest is too long', query([[0, 0]], [[1, 0]], 15), true, 'blocked', 'no_path',
      'ondu_cch_distance_infeasible', false],
    ['a slower route within the bound', query([[0, 0]], [[1, 0]], 700), true, 'ready', undefined,
      'ondu_cch_candidate_exact_resource_constrained_fallback', true, [[0, 2, 1], 300, 40]],
    ['only a closed route within the bound', query([[0, 0]], [[1, 0]], 100), true, 'blocked', 'no_path',
      'ondu_cch_candidate_exact_resource_constrained_fallback', true],
  ];
  for (const [name, q, supported, status, reason, algorithm, fallbackUsed, route] of rows) {
    const r = kernel.routeExact(q);
    assert.equal(r.supported, supported, name);
    assert.equal(r.status, status, name);
    assert.equal(r.reason, reason, name);
    assert.equal(r.algorithm, algorithm, name);
    assert.equal(r.fallbackUsed, fallbackUsed, name);
    assert.equal(r.fallbackQueryNs > 0, fallbackUsed, name);
    assert.equal(r.cchSource, 'in_memory');
    assert.equal(r.trafficApplied, false);
    assert.equal('trafficSnapshotKey' in r, false);
    if (route) {
      assert.deepEqual([r.nodeIndices, r.distanceMeters, r.durationSeconds], route, name);
      assert.deepEqual([r.originSnapMeters, r.targetSnapMeters], [0, 0], name);
    } else {
      assert.deepEqual(r.nodeIndices, [], name);
      assert.equal('distanceMeters' in r, false, name);
    }
  }
  const guard = kernel.routeExact(query([], [[1, 0]], 2000));
  assert.deepEqual(Object.keys(guard), [
    'supported', 'status', 'nodeIndices', 'settledLabels', 'relaxedEdges', 'generatedLabels', 'dominatedLabels',
    'fastPathQueryNs', 'distancePathQueryNs', 'fallbackQueryNs', 'fallbackUsed', 'cchAccelerated',
    'cchCandidateQueries', 'cchSource', 'trafficApplied', 'trafficUpdatedEdges', 'trafficCustomizationNs',
    'trafficMetricReused', 'queryNs', 'algorithm', 'reason',
  ]);
  assert.equal(guard.cchCandidateQueries, 0);
  const fallback = kernel.routeExact(query([[0, 0]], [[1, 0]], 700));
  assert.ok(fallback.fastPathQueryNs > 0 && fallback.distancePathQueryNs > 0);
  assert.ok(fallback.settledLabels > 0 && fallback.generatedLabels > 0 && fallback.relaxedEdges > 0);
  assert.equal(fallback.cchCandidateQueries, 2);
});

test('routeExact: snaps, candidate pairs, parallel and closed edges', () => {
  const kernel = sample();
  const same = kernel.routeExact(query([[2, 10]], [[2, 20]], 30));
  assert.deepEqual([same.status, same.algorithm, same.nodeIndices, same.distanceMeters, same.durationSeconds],
    ['ready', 'ondu_cch_time_distance_certified', [2], 30, 5.4]);
  assert.deepEqual([same.originSnapMeters, same.targetSnapMeters], [10, 20]);
  // A pair whose snaps alone break the bound is never asked for.
  const far = kernel.routeExact(query([[0, 20]], [[1, 15]], 30));
  assert.deepEqual([far.status, far.algorithm, far.cchCandidateQueries], ['blocked', 'ondu_cch_time_no_path', 0]);
  // Of two origins, the one whose route is faster with its snap; only it is unpacked.
  const pair = kernel.routeExact(query([[0, 100], [2, 5]], [[1, 0]], 2000));
  assert.deepEqual([pair.nodeIndices, pair.durationSeconds, pair.cchCandidateQueries], [[2, 1], 20.9, 1]);

  // Parallel 0 -> 1 edges: fast and long, slow and short, closed and shortest.
  const parallel = new DriveKernel(driveGraph(2, [[0, 1, 300, 9000], [0, 1, 500, 5000], [0, 1, CLOSED, 10]]));
  const fast = parallel.routeExact(query([[0, 0]], [[1, 0]], 100));
  assert.deepEqual([fast.algorithm, fast.durationSeconds, fast.distanceMeters],
    ['ondu_cch_time_distance_certified', 3, 90]);
  const short = parallel.routeExact(query([[0, 0]], [[1, 0]], 60));
  assert.deepEqual([short.fallbackUsed, short.durationSeconds, short.distanceMeters], [true, 5, 50]);
  const none = parallel.routeExact(query([[0, 0]], [[1, 0]], 40));
  assert.deepEqual([none.status, none.fallbackUsed], ['blocked', true]);
});

test('routeExact refuses inconsistent queries', () => {
  const kernel = sample();
  const ok = query([[0, 0]], [[1, 0]], 1000);
  const cases = [
    [{ ...ok, originSnapMeters: [0, 1] }, QUERY],
    [{ ...ok, targetNodes: [6] }, QUERY],
    [{ ...ok, originSnapMeters: [-1] }, QUERY],
    [{ ...ok, targetSnapMeters: [NaN] }, QUERY],
    [{ ...ok, maximumDistanceMeters: 0 }, QUERY],
    [{ ...ok, maximumDistanceMeters: -5 }, QUERY],
    [{ ...ok, maximumDistanceMeters: NaN }, QUERY],
    [{ ...ok, maximumDistanceMeters: Infinity }, QUERY],
    [{ ...ok, maximumDistanceMeters: 21474836.47 }, domain('Drive maximum distance')],
    [{ ...ok, originSnapMeters: [21474836.47] }, domain('Drive origin snap distance')],
    [{ ...ok, targetSnapMeters: [21474836.47] }, domain('Drive target snap distance')],
  ];
  for (const [q, message] of cases) fails(() => kernel.routeExact(q), message);
  fails(() => kernel.routeExact({ ...ok, originNodes: undefined }), 'Missing field `originNodes`', 'InvalidArg');
  fails(() => kernel.routeExact({ ...ok, originNodes: new Uint32Array([0]) }),
    'Failed to get Array length on DriveQueryInput.originNodes', 'ArrayExpected');
  // A negative zero snap is a zero snap.
  assert.equal(kernel.routeExact({ ...ok, originSnapMeters: [-0] }).status, 'ready');
});

test('traffic snapshots: keys, entries, reuse and the base times', () => {
  // 0 -> 1 is 5 s (edge 0); the detour 0 -> 2 -> 1 is 8 s.
  const kernel = new DriveKernel(driveGraph(3, [[0, 1, 500, 100], [0, 2, 400, 100], [2, 1, 400, 100]]));
  const route = (traffic) => kernel.routeExact(query([[0, 0]], [[1, 0]], 1000, traffic));
  const jam = { snapshotKey: ' \u3000jam\t', edgeIndices: [0, 0], edgeTimeUnits: [900, 700] };

  const first = route(jam);
  assert.deepEqual([first.trafficApplied, first.trafficMetricReused, first.trafficUpdatedEdges, first.trafficSnapshotKey],
    [true, false, 2, 'jam']);
  assert.ok(first.trafficCustomizationNs > 0);
  assert.equal(first.durationSeconds, 7);  // 700 units on edge 0 beat the 800 of the detour
  // The same key, trimmed, names the same snapshot whatever its entries.
  const again = route({ snapshotKey: 'jam', edgeIndices: [1], edgeTimeUnits: [CLOSED] });
  assert.deepEqual([again.trafficMetricReused, again.trafficCustomizationNs, again.trafficUpdatedEdges, again.durationSeconds],
    [true, 0, 2, 7]);
  // Without traffic the base times; the earlier key is still there afterwards.
  const plain = route(undefined);
  assert.deepEqual([plain.trafficApplied, plain.durationSeconds, 'trafficSnapshotKey' in plain], [false, 5, false]);
  assert.equal(route({ ...jam, snapshotKey: 'jam' }).trafficMetricReused, true);
  // A closed edge routes around; entries no slower than the base change nothing and forget the key.
  assert.equal(route({ snapshotKey: 'closed', edgeIndices: [0], edgeTimeUnits: [CLOSED] }).durationSeconds, 8);
  const same = route({ snapshotKey: 'calm', edgeIndices: [0, 1], edgeTimeUnits: [1, 400] });
  assert.deepEqual([same.trafficApplied, same.trafficUpdatedEdges, 'trafficSnapshotKey' in same, same.durationSeconds],
    [false, 0, false, 5]);
  assert.equal(route({ snapshotKey: 'closed', edgeIndices: [0], edgeTimeUnits: [600] }).trafficMetricReused, false);

  const bad = [
    { ...jam, snapshotKey: ' \u2003\n ' },
    { ...jam, snapshotKey: 'é'.repeat(128) + 'x' },  // 257 bytes
    { ...jam, edgeIndices: [] , edgeTimeUnits: [] },
    { ...jam, edgeTimeUnits: [900] },
    { ...jam, edgeIndices: [0, 0, 0, 0], edgeTimeUnits: [1, 1, 1, 1] },  // more entries than edges
    { ...jam, edgeIndices: [0, 3] },
    { ...jam, edgeTimeUnits: [900, 0] },
    { ...jam, edgeTimeUnits: [900, 2147483648] },
  ];
  for (const traffic of bad) fails(() => route(traffic), TRAFFIC);
  assert.equal(route({ ...jam, snapshotKey: 'é'.repeat(128) }).trafficSnapshotKey, 'é'.repeat(128));
  fails(() => route({ snapshotKey: 'x', edgeIndices: [0] }), 'Missing field `edgeTimeUnits` on DriveQueryInput.traffic',
    'InvalidArg');
});

test('routeMatrix: groups, candidates, bounds and counters', () => {
  const kernel = sample();
  const cells = (r) => r.durationsS.map((s, i) => [s, r.distancesM[i]]);
  const r = kernel.routeMatrix(matrixQuery([[[0, 0]], [], [[2, 30], [2, 10]]], [[[1, 0]], [[2, 0]]], 2000));
  assert.deepEqual(Object.keys(r), [
    'distancesM', 'durationsS', 'readyPairs', 'cchCandidateQueries', 'pathQueries', 'queryNs', 'cchAccelerated',
    'trafficApplied', 'trafficUpdatedEdges', 'trafficCustomizationNs', 'trafficMetricReused', 'algorithm',
  ]);
  assert.deepEqual(cells(r), [[10, 1000], [20, 150], [Infinity, Infinity], [Infinity, Infinity], [21.8, 160], [1.8, 10]]);
  assert.deepEqual([r.readyPairs, r.pathQueries, r.cchCandidateQueries, r.algorithm, r.trafficApplied],
    [4, 4, 2 * 2 + 4, 'ondu_cch_drive_time_matrix_v1', false]);
  // The fastest route breaks the bound: Infinity, though a slower one would keep it.
  assert.deepEqual(cells(kernel.routeMatrix(matrixQuery([[[0, 0]]], [[[1, 0]]], 700))), [[Infinity, Infinity]]);

  // 3 distinct origins, 4 distinct targets and 5 path queries (0 and 2 tie towards 1).
  const ties = new DriveKernel(driveGraph(8, [
    [0, 1, 100, 10], [2, 1, 100, 20], [3, 4, 100, 10], [3, 5, 100, 10], [3, 6, 100, 10],
  ]));
  const t = ties.routeMatrix(matrixQuery([[[0, 0], [2, 0], [3, 0]]], [[[1, 0]], [[4, 0]], [[5, 0]], [[6, 0]]], 100));
  assert.deepEqual([t.cchCandidateQueries, t.pathQueries, t.readyPairs], [17, 5, 4]);
  assert.deepEqual(t.distancesM, [0.1, 0.1, 0.1, 0.1]);

  const ok = matrixQuery([[[0, 0]]], [[[1, 0]]], 2000);
  const zeros = (k) => new Array(k).fill(0);
  const cases = [
    { ...ok, originOffsets: [0] },
    { ...ok, targetOffsets: [] },
    { ...ok, originOffsets: zeros(3), originNodes: [], originSnapMeters: [], targetOffsets: zeros(50002), targetNodes: [],
      targetSnapMeters: [] },
    { ...ok, originOffsets: zeros(65537), originNodes: [], originSnapMeters: [], targetOffsets: zeros(65538),
      targetNodes: [], targetSnapMeters: [] },
    { ...ok, originOffsets: [1, 1] },
    { ...ok, originOffsets: [0, 2] },
    { ...ok, originOffsets: [0, 1, 0] },
    { ...ok, targetSnapMeters: [] },
    { ...ok, targetNodes: [9] },
    { ...ok, originSnapMeters: [-2] },
    { ...ok, maximumDistanceMeters: 0 },
    { ...ok, maximumDistanceMeters: Infinity },
  ];
  for (const q of cases) fails(() => kernel.routeMatrix(q), MATRIX);
  fails(() => kernel.routeMatrix({ ...ok, originSnapMeters: [3e7] }), domain('Drive snap distance'));
  fails(() => kernel.routeMatrix({ ...ok, maximumDistanceMeters: 3e7 }), domain('Drive maximum distance'));
  // 1 x 100,000 cells are allowed.
  const wide = kernel.routeMatrix({ ...ok, targetOffsets: zeros(100001), targetNodes: [], targetSnapMeters: [] });
  assert.equal(wide.durationsS.length, 100000);
  assert.equal(wide.readyPairs, 0);
  assert.equal(wide.durationsS.every((s) => s === Infinity), true);

  const jam = kernel.routeMatrix(matrixQuery([[[0, 0]]], [[[1, 0]]], 2000,
    { snapshotKey: 'm', edgeIndices: [0], edgeTimeUnits: [5000] }));
  assert.deepEqual([jam.durationsS, jam.distancesM, jam.trafficApplied, jam.trafficSnapshotKey], [[40], [300], true, 'm']);
});

test('persisted hierarchies: built, mapped again, and refused when they do not fit', () => {
  const dir = scratchDir();
  const input = driveGraph(6, SAMPLE);
  const inMemory = new DriveKernel(input);
  const built = new DriveKernel({ ...input, ...artifactPaths(dir) });
  assert.equal(built.diagnostics().cchSource, 'built_mmap');
  assert.deepEqual(fs.readdirSync(dir).sort(), ['distance.metric', 'structure.cch', 'time.metric']);
  const mapped = new DriveKernel({ ...input, ...artifactPaths(dir) });
  assert.equal(mapped.diagnostics().cchSource, 'existing_mmap');
  assert.equal(mapped.diagnostics().cchArcCount, inMemory.diagnostics().cchArcCount);
  const queries = [
    query([[0, 0]], [[1, 0]], 2000), query([[0, 0]], [[1, 0]], 700), query([[0, 3]], [[5, 1]], 2000),
    query([[0, 0], [2, 1]], [[1, 2], [4, 0]], 500, { snapshotKey: 'k', edgeIndices: [0], edgeTimeUnits: [3000] }),
  ];
  for (const q of queries) {
    const expected = inMemory.routeExact(q);
    for (const kernel of [built, mapped]) {
      const r = kernel.routeExact(q);
      for (const key of ['status', 'algorithm', 'nodeIndices', 'distanceMeters', 'durationSeconds', 'trafficUpdatedEdges']) {
        assert.deepEqual(r[key], expected[key], key);
      }
    }
  }
  const m = matrixQuery([[[0, 0]], [[2, 5]]], [[[1, 0]], [[4, 0]]], 2000);
  for (const key of ['durationsS', 'distancesM']) assert.deepEqual(mapped.routeMatrix(m)[key], inMemory.routeMatrix(m)[key]);

  // A path names one set of weights: travel times changed under the same paths (a speed
  // update), and the time and distance metric files given in swapped order, are refused
  // before any query runs.
  const open = SAMPLE.filter(([, , time, distance]) => time !== CLOSED && distance !== CLOSED);
  const seconds = (slowdown) => driveGraph(6, open.map(([from, to, time, distance], k) =>
    [from, to, (k % 2 === 0 ? slowdown : 1) * time / 100, distance / 100]), { metres: true });
  const speeds = scratchDir();
  assert.equal(new DriveKernel({ ...seconds(1), ...artifactPaths(speeds) }).diagnostics().cchSource, 'built_mmap');
  assert.equal(new DriveKernel({ ...seconds(1), ...artifactPaths(speeds) }).diagnostics().cchSource, 'existing_mmap');
  fails(() => new DriveKernel({ ...seconds(4), ...artifactPaths(speeds) }), MISMATCH);
  const files = artifactPaths(dir);
  fails(() => new DriveKernel({ ...input, ...files, cchTimeMetricPath: files.cchDistanceMetricPath,
    cchDistanceMetricPath: files.cchTimeMetricPath }), MISMATCH);

  // Only the structure present: refused, and the structure left as it was.
  const partial = scratchDir();
  fs.copyFileSync(path.join(dir, 'structure.cch'), path.join(partial, 'structure.cch'));
  const before = fs.statSync(path.join(partial, 'structure.cch'));
  fails(() => new DriveKernel({ ...input, ...artifactPaths(partial) }),
    'Drive CCH artifacts are incomplete; rebuild the structure and both metrics together.');
  assert.deepEqual(fs.readdirSync(partial), ['structure.cch']);
  assert.equal(fs.statSync(path.join(partial, 'structure.cch')).mtimeMs, before.mtimeMs);

  // A failed persist leaves no file behind.
  const missing = path.join(partial, 'missing');
  assert.throws(() => new DriveKernel({ ...input, ...artifactPaths(missing) }),
    (e) => e.message.startsWith('Unable to persist the Drive CCH artifacts atomically: No such file or directory'));
  assert.deepEqual(fs.readdirSync(partial), ['structure.cch']);

  // Files of another graph: another node count is refused at once; a parallel copy of an edge
  // changes no metric, so its files route right, and only traffic, which needs the structure
  // file's own input arcs, refuses them.
  fails(() => new DriveKernel({ ...driveGraph(7, SAMPLE), ...artifactPaths(dir) }), MISMATCH);
  const doubled = new DriveKernel({ ...driveGraph(6, [...SAMPLE, SAMPLE[0]]), ...artifactPaths(dir) });
  assert.equal(doubled.routeExact(query([[0, 0]], [[1, 0]], 2000)).durationSeconds, 10);
  fails(() => doubled.routeExact(query([[0, 0]], [[1, 0]], 2000, { snapshotKey: 'k', edgeIndices: [0], edgeTimeUnits: [3000] })),
    'Persisted Drive CCH traffic metric does not match the resident input graph.');

  // Unreadable artefacts, each in its own message; a FIFO is refused without waiting.
  const broken = scratchDir();
  for (const name of ['structure.cch', 'time.metric', 'distance.metric']) {
    fs.copyFileSync(path.join(dir, name), path.join(broken, name));
  }
  const paths = artifactPaths(broken);
  fs.writeFileSync(paths.cchDistanceMetricPath, 'not a metric');
  assert.throws(() => new DriveKernel({ ...input, ...paths }),
    (e) => e.message.startsWith('Unable to mmap Drive distance metric: '));
  fs.copyFileSync(paths.cchDistanceMetricPath, paths.cchTimeMetricPath);
  assert.throws(() => new DriveKernel({ ...input, ...paths }), (e) => e.message.startsWith('Unable to mmap Drive time metric: '));
  fs.rmSync(paths.cchStructurePath);
  execFileSync('mkfifo', [paths.cchStructurePath]);
  assert.throws(() => new DriveKernel({ ...input, ...paths }),
    (e) => e.message.startsWith('Unable to mmap Drive CCH structure: '));
});

test('a detached or shrunk kernel array gives an error instead of a read of freed memory', () => {
  const input = driveGraph(6, SAMPLE);
  const kernel = new DriveKernel(input);
  structuredClone(input.edgeTargets.buffer, { transfer: [input.edgeTargets.buffer] });
  fails(() => kernel.routeExact(query([[0, 0]], [[1, 0]], 2000)), 'Ondu drive kernel arrays were detached or resized.');
  fails(() => kernel.routeMatrix(matrixQuery([[[0, 0]]], [[[1, 0]]], 2000)), 'Ondu drive kernel arrays were detached or resized.');
  assert.equal(kernel.diagnostics().edgeCount, SAMPLE.length);

  // A getter of a later field that detaches a column read before it.
  const sneaky = driveGraph(6, SAMPLE);
  const units = sneaky.edgeTimeUnits;
  Object.defineProperty(sneaky, 'edgeTimeUnits', {
    enumerable: true,
    get() { structuredClone(sneaky.edgeTargets.buffer, { transfer: [sneaky.edgeTargets.buffer] }); return units; },
  });
  fails(() => new DriveKernel(sneaky), 'Ondu drive kernel arrays were detached or resized.');
  // Columns over shared memory are copied once and work as any other.
  const shared = driveGraph(6, SAMPLE);
  const sab = new Uint32Array(new SharedArrayBuffer(shared.edgeTargets.byteLength));
  sab.set(shared.edgeTargets);
  const sharedKernel = new DriveKernel({ ...shared, edgeTargets: sab });
  sab.fill(0);
  assert.equal(sharedKernel.routeExact(query([[0, 0]], [[1, 0]], 2000)).durationSeconds, 10);

  const resizable = new ArrayBuffer(input.edgeOffsets.byteLength, { maxByteLength: 64 });
  const offsets = new Uint32Array(resizable);
  offsets.set(driveGraph(6, SAMPLE).edgeOffsets);
  const shrinking = new DriveKernel({ ...driveGraph(6, SAMPLE), edgeOffsets: offsets });
  resizable.resize(8);
  fails(() => shrinking.routeExact(query([[0, 0]], [[1, 0]], 2000)), 'Ondu drive kernel arrays were detached or resized.');
});
