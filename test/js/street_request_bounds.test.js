'use strict';
// What one street request may cost: walks whose labels no other label beats grow with seeds x
// nodes, and stop at a documented bound instead of filling the host. Each call runs in a child
// confined to 1 GiB (a memory control group where one can be made, an address-space limit
// elsewhere) and a minute of CPU time: it must answer or refuse with its bound's message, at a
// small peak. Without the bounds these children are killed at a limit, or answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { assertConfined, confinedCall, confinementSkip } = require('./helpers/confined');
const { writeStreetSnapshot, tempDir } = require('./helpers/street');

const dir = tempDir('street-bounds');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A grid of 150 x 150 street corners, every block side walkable both ways (22,500 nodes), with
// its south-west corner at GRID_CORNER and its corners `lonStep` and `latStep` degrees apart,
// written at `file`.
const SIDE = 150;
const GRID_CORNER = [8.4, 49.4];
function writeGrid(file, lonStep, latStep, cellDegrees) {
  writeStreetSnapshot({
    nodes: Array.from({ length: SIDE * SIDE }, (_, k) => [GRID_CORNER[0] + (k % SIDE) * lonStep, GRID_CORNER[1] + Math.floor(k / SIDE) * latStep]),
    twoWay: Array.from({ length: SIDE * SIDE }, (_, k) => [
      ...(k % SIDE + 1 < SIDE ? [[k, k + 1]] : []),
      ...(k + SIDE < SIDE * SIDE ? [[k, k + SIDE]] : []),
    ]).flat(),
    cellDegrees,
  }, file);
}
// Its corners about 70 m apart.
const grid = path.join(dir, 'grid');
writeGrid(grid, 0.001, 0.0006, 0.005);

// Runs `body(kernel, attempt, native)` in a confined child on a CoordinateKernel over the grid
// (or the snapshot `file`; the text of a function of the kernel, `attempt` and the module, see
// confinedCall) and asserts that the child finished within 1 GiB and a minute of CPU time, its
// peak below `peakMiB`.
function onTheGrid(body, { peakMiB = 384, file = grid } = {}) {
  return assertConfined(confinedCall(`(native, attempt) => {
    const kernel = new native.CoordinateKernel(${JSON.stringify(file)});
    return (${body})(kernel, attempt, native);
  }`, { cpuSeconds: 60 }), peakMiB);
}

// `n` seeds at the grid's corner, the k-th starting k / 100 minutes later than the first and
// with a metre less behind it: none beats another anywhere, so every node keeps a label of
// each seed.
const RISING = `(n) => ({
  coordinates: Array.from({ length: 2 * n }, (_, k) => ${JSON.stringify(GRID_CORNER)}[k % 2]),
  minutes: Array.from({ length: n }, (_, k) => k / 100),
  walks: Array.from({ length: n }, (_, k) => n - k),
})`;

test('streetSurface stops at 2^27 label comparisons', { skip: confinementSkip }, () => {
  const surface = `(kernel, seeds, fields = {}) => kernel.streetSurface({
    bounds: [8.39, 49.39, 8.56, 49.5], width: 256, height: 256,
    seedCoordinates: seeds.coordinates, seedDurationsMinutes: seeds.minutes, seedWalkDistancesM: seeds.walks,
    maximumWalkM: 1e6, walkSpeedKph: 4.8, maximumDurationMinutes: 1e5, independentTerminalWalk: false,
    includeNodes: false, nodeEvidenceLimit: 0, includeEdges: false, edgeEvidenceLimit: 0, expandBoundsToReachedEdges: false,
    ...fields })`;
  // 1,000 seeds (a request of 37 kB): 22.5 million labels, each compared with up to 1,000.
  const refused = onTheGrid(`(kernel, attempt) => [false, true].map((independentTerminalWalk) =>
    attempt(() => (${surface})(kernel, (${RISING})(1000), { independentTerminalWalk }).retainedLabels))`);
  assert.deepEqual(refused, Array(2).fill({ code: 'GenericFailure', message: 'Street surface: more than 134217728 label comparisons.' }));

  // Member seeds expand into the anchors of their member and of the stops its stop links to: a
  // member linked to 10,000 stops, given as 20,000 seeds (a request of 500 kB), would be 200
  // million seeds; given as 100 seeds, a million (of which only the first of each point starts
  // a walk: the other 99 are no earlier and have walked no less).
  const members = onTheGrid(`(kernel, attempt) => {
    const ids = Array.from({ length: 10001 }, (_, k) => k), links = ids.slice(1);
    const lons = ids.map((k) => ${GRID_CORNER[0]} + (k % ${SIDE}) * 0.001);
    const lats = ids.map((k) => ${GRID_CORNER[1]} + Math.floor(k / ${SIDE}) * 0.0006);
    kernel.setAccessProfile({ profileKey: 'linked', anchorLons: lons, anchorLats: lats, anchorMemberOffsets: [...ids, 10001],
      anchorMemberIndices: ids, memberLons: lons, memberLats: lats, memberOriginEligible: ids.map(() => 1),
      memberDestinationEligible: ids.map(() => 1), transferFromStopKeys: links.map(() => 0), transferToStopKeys: links,
      transferToStationKeys: links, transferMinDurations: links.map(() => 60), transferOsmCertified: links.map(() => 0),
      transferPathDistancesM: links.map(() => 10) });
    return [20000, 100].map((n) => attempt(() => (${surface})(kernel, { coordinates: Array(2 * n).fill(0),
      minutes: Array(n).fill(0) }, { seedWalkDistancesM: undefined, seedMemberIndices: Array(n).fill(0), maximumWalkM: 100 }).snappedSeeds));
  }`);
  assert.deepEqual(members, [{ code: 'GenericFailure', message: 'Street surface: more than 4194304 seeds.' }, { value: 10001 }]);

  // Twelve such seeds answer, each labelling every node.
  const answered = onTheGrid(`(kernel, attempt) => attempt(() => {
    const r = (${surface})(kernel, (${RISING})(12));
    return [r.retainedLabels, r.settledLabels, r.reachedPixels > 0];
  })`);
  assert.deepEqual(answered, { value: [12 * SIDE * SIDE, 12 * SIDE * SIDE, true] });
});

test('streetSurface and timedConnectors stop at 2^24 street grid entries their snaps look at', { skip: confinementSkip }, () => {
  // The grid's 22,500 corners squeezed into 108 x 100 m (a snapshot of 2 MB): every snap looks at
  // all of them, where a real extract files at most 1,412 in a snap's window.
  const dense = path.join(dir, 'dense');
  writeGrid(dense, 0.00001, 0.000006, 0.001);
  // `n` points about its middle.
  const points = `(n) => Array.from({ length: n }, (_, k) => [${GRID_CORNER[0]} + 0.00075 + (k % 71) * 1e-6,
    ${GRID_CORNER[1]} + 0.00045 + Math.floor(k / 71) * 1e-6]).flat()`;
  // A surface from `n` seeds there, a short walk each; each seed is snapped twice (where it
  // enters the street, then onto it).
  const surface = `(kernel, n) => kernel.streetSurface({
    bounds: [8.399, 49.399, 8.402, 49.401], width: 64, height: 64, seedCoordinates: (${points})(n),
    seedDurationsMinutes: Array(n).fill(0), maximumWalkM: 10, walkSpeedKph: 4.8, maximumDurationMinutes: 1,
    independentTerminalWalk: false, includeNodes: false, nodeEvidenceLimit: 0, includeEdges: false, edgeEvidenceLimit: 0,
    expandBoundsToReachedEdges: false }).snappedSeeds`;
  // Timed connectors from one seed to `n` targets there, each snapped once.
  const connect = `(kernel, n) => kernel.timedConnectors({
    seedCoordinates: (${points})(1), seedDurationsMinutes: [0], seedMaximumWalkM: [10], seedIndices: [0],
    targetCoordinates: (${points})(n), defaultMaximumWalkM: 10, walkSpeedKph: 4.8, maximumDurationMinutes: 1,
    includeTargetMatrix: false }).snappedTargets`;
  // 5,000 seeds (a request of 160 kB) would look at 225 million entries, 10,000 targets at the
  // same; 100 seeds, or 200 targets, look at 4.5 million.
  const outcome = onTheGrid(`(kernel, attempt) => [
    ...[5000, 100].map((n) => attempt(() => (${surface})(kernel, n))),
    ...[10000, 200].map((n) => attempt(() => (${connect})(kernel, n))),
  ]`, { file: dense });
  assert.deepEqual(outcome, [
    { code: 'GenericFailure', message: 'Street surface: more than 16777216 street grid entries looked at.' },
    { value: 100 },
    { code: 'GenericFailure', message: 'Timed connectors: more than 16777216 street grid entries looked at.' },
    { value: 200 },
  ]);
});

test('timedConnectors stops at 2^27 label comparisons, and its searches at 2^22 labels together', { skip: confinementSkip }, () => {
  const connect = `(kernel, seeds, targets, fields = {}) => kernel.timedConnectors({
    seedCoordinates: seeds.coordinates, seedDurationsMinutes: seeds.minutes, seedMaximumWalkM: seeds.walks.map((w) => 1e6 - w),
    seedIndices: seeds.minutes.map((_, k) => k), targetCoordinates: targets, defaultMaximumWalkM: 1e6, walkSpeedKph: 4.8,
    maximumDurationMinutes: 1e5, includeTargetMatrix: false, ...fields })`;
  // `n` targets spread over the grid.
  const spread = `(n) => Array.from({ length: n }, (_, t) => [${GRID_CORNER[0]} + ((t * 37) % ${SIDE}) * 0.001,
    ${GRID_CORNER[1]} + ((t * 61) % ${SIDE}) * 0.0006]).flat()`;
  const outcome = onTheGrid(`(kernel, attempt) => [
    // 1,000 seeds whose allowances rise with their start minutes (a request of 40 kB).
    attempt(() => (${connect})(kernel, (${RISING})(1000), (${spread})(10)).reachedTargets),
    // The matrix of 256 targets with a walk across the grid: a search of the whole grid for
    // each, 5.8 million labels.
    attempt(() => (${connect})(kernel, (${RISING})(1), (${spread})(256), { includeTargetMatrix: true }).matrixReadyPairs),
    // Below both: twelve seeds, and the matrix of 100 targets (2.3 million labels).
    attempt(() => (${connect})(kernel, (${RISING})(12), (${spread})(10)).reachedTargets),
    attempt(() => (${connect})(kernel, (${RISING})(1), (${spread})(100), { includeTargetMatrix: true }).matrixReadyPairs),
  ]`);
  assert.deepEqual(outcome, [
    { code: 'GenericFailure', message: 'Timed connectors: more than 134217728 label comparisons.' },
    { code: 'GenericFailure', message: 'Timed connectors: more than 4194304 labels.' },
    { value: 10 },
    { value: 100 * 100 },
  ]);
});

test('buildStopTransferGraph stops at 2^25 relaxed street edges and 2^22 access grid entries', { skip: confinementSkip }, () => {
  // A profile whose members stand at `points` (flat longitude, latitude pairs), one anchor each,
  // every member one can alight and board at.
  const profile = `(points) => {
    const n = points.length / 2;
    const ids = Array.from({ length: n }, (_, k) => k);
    const lons = ids.map((k) => points[2 * k]), lats = ids.map((k) => points[2 * k + 1]);
    return { profileKey: 'bounds', anchorLons: lons, anchorLats: lats, anchorMemberOffsets: [...ids, n],
      anchorMemberIndices: ids, memberLons: lons, memberLats: lats, memberOriginEligible: ids.map(() => 1),
      memberDestinationEligible: ids.map(() => 1) };
  }`;
  // A member at every fifth corner of every fifth street, 900 in all; 3,000 at one corner.
  const everyFifth = `Array.from({ length: 900 }, (_, k) => [${GRID_CORNER[0]} + (k % 30) * 0.005,
    ${GRID_CORNER[1]} + Math.floor(k / 30) * 0.003]).flat()`;
  const oneCorner = `Array.from({ length: 3000 }, () => ${JSON.stringify(GRID_CORNER)}).flat()`;
  const outcome = onTheGrid(`(kernel, attempt) => {
    const graph = (maximumWalkM) => attempt(() => {
      const r = kernel.buildStopTransferGraph({ maximumWalkM, maximumNeighbors: 0 });
      return [r.fromMemberIndices.length, r.sourceSearches];
    });
    kernel.setAccessProfile((${profile})(${everyFifth}));
    // A walk across the grid (a request of 46 bytes): 900 walks over all of it.
    const across = graph(1e7);
    // Walks of 400 m: each member reaches the four beside it.
    const near = graph(400);
    kernel.setAccessProfile((${profile})(${oneCorner}));
    // 3,000 members within reach of each other, 9 million pairs.
    const crowded = graph(100);
    return [across, near, crowded];
  }`);
  assert.deepEqual(outcome, [
    { code: 'GenericFailure', message: 'Stop transfer graph: more than 33554432 relaxed street edges.' },
    { value: [4 * 900 - 4 * 30, 900] },
    { code: 'GenericFailure', message: 'Stop transfer graph: more than 4194304 access grid entries looked at.' },
  ]);
});

test('buildStreetCchIndex refuses a street graph that fills in towards a clique as its hierarchy is built', { skip: confinementSkip }, () => {
  // 10,000 street corners within 200 m, each linked to three at random (a snapshot of 1.5 MB):
  // no order keeps such a graph sparse, and it fills in towards a clique of 25 million arcs.
  const { random } = require('../../tools/lib/random');
  const rnd = random(5);
  const tangleDir = path.join(dir, 'tangle');
  fs.mkdirSync(tangleDir);
  const tangle = path.join(tangleDir, 'streets.snapshot');
  const n = 10000;
  writeStreetSnapshot({
    nodes: Array.from({ length: n }, () => [8.4 + rnd() * 0.002, 49.4 + rnd() * 0.002]),
    twoWay: Array.from({ length: 3 * n }, (_, k) => [Math.floor(k / 3), Math.floor(rnd() * n)]).filter(([a, b]) => a !== b),
    cellDegrees: 0.01,
  }, tangle);
  const outcome = confinedCall(`(native, attempt) => [${JSON.stringify(tangle)}, ${JSON.stringify(grid)}].map((file) =>
    attempt(() => new native.CoordinateKernel(file).buildStreetCchIndex({
      structurePath: file + '.cch', metricPath: file + '.metric' })))`, { timeoutMs: 60_000 });
  const [refused, { value: built }] = assertConfined(outcome, 256);
  assert.equal(refused.code, 'GenericFailure');
  assert.match(refused.message, /^contraction hierarchy would exceed its limit of \d+ (upward arcs|lower triangles)$/);
  // Refused, it leaves no index behind, nor a temporary file.
  assert.deepEqual(fs.readdirSync(tangleDir), ['streets.snapshot']);
  // The grid, a street network as dense as they come (no corner has fewer than two streets),
  // contracts to about 7 upward arcs per street arc (road extracts to about 2.5): within the limit
  // of 32 per input arc and 2^20 more (and of 4,096 lower triangles per input arc and 2^26).
  assert.ok(built, JSON.stringify(outcome.value[1]));
  assert.equal(built.edgeCount, 4 * SIDE * (SIDE - 1));
  assert.ok(built.cchArcCount <= 32 * built.edgeCount + 2 ** 20, JSON.stringify(built));
});

test('routeEndpointsTimetableMatrix stops at 2^25 stops in its access groups and 2^24 relaxed street edges', { skip: confinementSkip }, () => {
  const timetableHelper = JSON.stringify(path.join(__dirname, 'helpers', 'timetable.js'));
  const outcome = onTheGrid(`(kernel, attempt, native) => {
    const { timetable } = require(${timetableHelper});
    // 900 stops, at every fifth corner of every fifth street; one bus between the first two.
    const ids = Array.from({ length: 900 }, (_, k) => k);
    const lons = ids.map((k) => ${GRID_CORNER[0]} + (k % 30) * 0.005);
    const lats = ids.map((k) => ${GRID_CORNER[1]} + Math.floor(k / 30) * 0.003);
    kernel.setAccessProfile({ profileKey: 'stops', anchorLons: lons, anchorLats: lats, anchorMemberOffsets: [...ids, 900],
      anchorMemberIndices: ids, memberLons: lons, memberLats: lats, memberOriginEligible: ids.map(() => 1),
      memberDestinationEligible: ids.map(() => 1) });
    const transit = new native.TimetableKernel(timetable({ stopCount: 900, trips: [{ stops: [0, 1], times: [[28800, 29100]] }] }));
    const corners = (n) => Array.from({ length: n }, (_, k) => [lons[k % 900] + 0.0002, lats[k % 900]]).flat();
    const matrix = (origins, destinations, maximumWalkM) => attempt(() => kernel.routeEndpointsTimetableMatrix(transit, {
      originCoordinates: origins, destinationCoordinates: destinations, maximumWalkM,
      memberTimetableStops: Uint32Array.from(ids), departure: 28000, horizon: 36000, arriveBy: false,
    }).timetable.times.filter(Number.isFinite).length);
    return [
      // One destination 100,000 times (a request of 1.6 MB) with a walk across the grid: each
      // copy lists all 900 stops.
      matrix(corners(1), Array(100000).fill(corners(1)).flat(), 1e6),
      // 2,000 destinations with that walk: a search of the whole grid from each.
      matrix(corners(1), corners(2000), 1e6),
      // 30 x 30 with walks of 400 m.
      matrix(corners(30), corners(30), 400),
    ];
  }`, { peakMiB: 640 });  // the groups up to the bound take 400 MB
  assert.deepEqual(outcome.slice(0, 2), [
    { code: 'GenericFailure', message: 'Coordinate Matrix: more than 33554432 stops in its access groups.' },
    { code: 'GenericFailure', message: 'Coordinate Matrix: more than 16777216 relaxed street edges.' },
  ]);
  assert.ok(outcome[2].value > 0, JSON.stringify(outcome[2]));
});
