'use strict';
// What one drive request or graph may cost is bounded before memory runs out or seconds pass:
// each call runs in a child confined as a host in a container is (1 GiB, see
// helpers/confined.js) and must answer, or refuse with the bound's message, within its time
// limit and with a small peak.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { assertConfined, confinementSkip, confinedCall } = require('./helpers/confined');

const skip = confinementSkip;
const MiB = 1024 * 1024;

// The source of `grid(width, height)`: a DriveKernelInput of a grid of streets both ways, 100 m
// and 10 s a block, node y * width + x.
const GRID = `(width, height) => {
  const n = width * height;
  const offsets = new Uint32Array(n + 1), targets = [];
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const v = y * width + x;
      if (x > 0) targets.push(v - 1);
      if (x + 1 < width) targets.push(v + 1);
      if (y > 0) targets.push(v - width);
      if (y + 1 < height) targets.push(v + width);
      offsets[v + 1] = targets.length;
    }
  }
  return {
    nodeCount: n,
    nodeLats: Float64Array.from({ length: n }, (_, v) => 49 + Math.floor(v / width) * 0.0009),
    nodeLons: Float64Array.from({ length: n }, (_, v) => 8 + (v % width) * 0.0014),
    edgeOffsets: offsets, edgeTargets: Uint32Array.from(targets),
    edgeDistances: new Float64Array(targets.length).fill(100), edgeTravelTimes: new Float64Array(targets.length).fill(10),
  };
}`;

test('routeExact prices a node listed many times once, and refuses more than 65,536 pairs of distinct nodes', { skip }, () => {
  const outcome = confinedCall(`(kernel, attempt) => {
    const drive = new kernel.DriveKernel((${GRID})(40, 40));
    const route = (origins, targets, snap = (k) => 1 + (k % 7)) => attempt(() => {
      const r = drive.routeExact({
        originNodes: origins, originSnapMeters: origins.map((_, k) => snap(k)),
        targetNodes: targets, targetSnapMeters: targets.map((_, k) => snap(k)),
        maximumDistanceMeters: 100000,
      });
      return [r.status, r.algorithm, r.durationSeconds, r.distanceMeters, r.originSnapMeters, r.targetSnapMeters,
        r.nodeIndices.join(' ')];
    });
    const range = (from, count) => Array.from({ length: count }, (_, k) => from + k);
    return {
      // 20,000 copies of one origin and of one target (220 kB), their least snap 1 m.
      copies: route(new Array(20000).fill(41), new Array(20000).fill(1558)),
      once: route([41], [1558], () => 1),
      atTheBound: route(range(0, 256), range(1000, 256)).value?.[0],
      pastTheBound: route(range(0, 257), range(1000, 256)),
    };
  }`, { timeoutMs: 30_000 });
  assertConfined(outcome, 256);
  const { copies, once, atTheBound, pastTheBound } = outcome.value;
  assert.deepEqual(copies, once);
  assert.equal(copies.value[0], 'ready');
  assert.equal(atTheBound, 'ready');
  assert.deepEqual(pastTheBound, {
    code: 'GenericFailure', message: 'Ondu drive query candidates exceed 65536 pairs of distinct origin and target nodes.',
  });
});

test('routeMatrix refuses a group of more than 1,024 distinct nodes and more than 2^25 candidate pairs', { skip }, () => {
  const outcome = confinedCall(`(kernel, attempt) => {
    const drive = new kernel.DriveKernel((${GRID})(150, 150));
    const range = (from, count) => Array.from({ length: count }, (_, k) => from + k);
    // Groups of consecutive nodes (round the grid's 22,500), 'size' each, from 'from' on.
    const side = (groups, size, from) => ({
      offsets: range(0, groups + 1).map((g) => g * size), nodes: range(from, groups * size).map((v) => v % 22500),
      snaps: new Array(groups * size).fill(2),
    });
    const matrix = (origins, targets) => attempt(() => {
      const r = drive.routeMatrix({
        originOffsets: origins.offsets, originNodes: origins.nodes, originSnapMeters: origins.snaps,
        targetOffsets: targets.offsets, targetNodes: targets.nodes, targetSnapMeters: targets.snaps,
        maximumDistanceMeters: 100000,
      });
      return [r.readyPairs, r.durationsS[0]];
    });
    return {
      // One cell whose two groups hold 11,000 nodes each (165 kB).
      wide: matrix(side(1, 11000, 0), side(1, 11000, 11000)),
      atTheGroupBound: matrix(side(1, 1024, 0), side(1, 1024, 20000)),
      pastThePairBound: matrix(side(33, 1024, 0), side(1, 1024, 20000)),
      // Every group of a side counts, also one that repeats another.
      repeatedGroups: matrix({ offsets: range(0, 34).map((g) => g * 1024), nodes: new Array(33).fill(range(0, 1024)).flat(),
        snaps: new Array(33 * 1024).fill(2) }, side(1, 1024, 20000)),
    };
  }`, { timeoutMs: 60_000 });
  assertConfined(outcome, 384);
  const { wide, atTheGroupBound, pastThePairBound, repeatedGroups } = outcome.value;
  assert.deepEqual(wide, { code: 'GenericFailure', message: 'Ondu drive matrix group holds more than 1024 distinct nodes.' });
  assert.equal(atTheGroupBound.value[0], 1);
  const pairs = {
    code: 'GenericFailure',
    message: 'Ondu drive matrix candidates exceed 33554432 pairs of distinct origin and target nodes over its cells.',
  };
  assert.deepEqual(pastThePairBound, pairs);
  assert.deepEqual(repeatedGroups, pairs);
});

// The source of `randomGraph(n, m, seed, degrees)`: n nodes scattered over a square of
// `degrees`, m edges between nodes drawn at random. No road network looks like this:
// contracted, it fills in towards a clique.
const RANDOM_GRAPH = `(n, m, seed, degrees) => {
  let state = seed;
  const random = () => (state = (state * 1103515245 + 12345) % 2147483648) / 2147483648;
  const nodeLats = Float64Array.from({ length: n }, () => 49.3 + random() * degrees);
  const nodeLons = Float64Array.from({ length: n }, () => 8.4 + random() * degrees);
  const heads = Array.from({ length: m }, () => Math.floor(random() * n));
  const tails = Array.from({ length: m }, () => Math.floor(random() * n)).sort((a, b) => a - b);
  const edgeOffsets = new Uint32Array(n + 1);
  for (const t of tails) edgeOffsets[t + 1] += 1;
  for (let v = 0; v < n; v += 1) edgeOffsets[v + 1] += edgeOffsets[v];
  return { nodeCount: n, nodeLats, nodeLons, edgeOffsets, edgeTargets: Uint32Array.from(heads),
    edgeDistances: new Float64Array(m).fill(250), edgeTravelTimes: new Float64Array(m).fill(20) };
}`;

test('a hierarchy that fills a graph in past its limits is refused before memory or time runs out', { skip }, () => {
  // 20,000 nodes and 50,000 edges: 1.4 MB of arrays.
  const outcome = confinedCall(`(kernel, attempt) => {
    const graph = (${RANDOM_GRAPH})(20000, 50000, 11, 0.2);
    return attempt(() => new kernel.DriveKernel(graph).diagnostics().cchArcCount);
  }`, { timeoutMs: 30_000 });
  assertConfined(outcome, 256);
  assert.deepEqual(outcome.value, {
    code: 'GenericFailure',
    message: 'Unable to build the Drive CCH: contraction hierarchy would exceed its limit of 271908864 lower triangles',
  });

});

// Writes a gzip stream of an 8-byte length and that many zero bytes to `file`'s end: a stream
// of a megabyte that holds a gigabyte.
async function appendZeroBomb(file, bytes) {
  const zlib = require('node:zlib');
  const gzip = zlib.createGzip({ level: 9 });
  const out = fs.createWriteStream(file, { flags: 'a' });
  const done = new Promise((resolve, reject) => out.on('finish', resolve).on('error', reject));
  gzip.pipe(out);
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(bytes));
  gzip.write(length);
  const zeros = Buffer.alloc(1 << 24);
  for (let left = bytes; left > 0; left -= zeros.length) {
    if (!gzip.write(zeros.subarray(0, Math.min(left, zeros.length)))) await new Promise((r) => gzip.once('drain', r));
  }
  gzip.end();
  await done;
}

test('a persisted structure is read for traffic only when it is made for as many edges as the graph has', { skip }, async () => {
  // A structure file whose header names 250 million input arcs, with a payload of a megabyte
  // that would inflate to a gigabyte; its query sections are the graph's own.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-drive-bounds-'));
  try {
    const paths = {
      cchStructurePath: path.join(dir, 'roads.cch'), cchTimeMetricPath: path.join(dir, 'roads.time'),
      cchDistanceMetricPath: path.join(dir, 'roads.distance'),
    };
    const graph = vm.runInNewContext(`(${GRID})`)(20, 20);
    const kernel = require('../..');
    new kernel.DriveKernel({ ...graph, ...paths });
    const bytes = fs.readFileSync(paths.cchStructurePath);
    const nodes = Number(bytes.readBigUInt64LE(16)), arcs = Number(bytes.readBigUInt64LE(24));
    const payload = 40 + 7 * 8 + 4 * (4 * nodes + 2 + 3 * arcs);
    const header = Buffer.from(bytes.subarray(0, payload));
    header.writeBigUInt64LE(250_000_000n, 32);
    fs.writeFileSync(paths.cchStructurePath, header);
    await appendZeroBomb(paths.cchStructurePath, 1_000_000_000);
    assert.ok(fs.statSync(paths.cchStructurePath).size < 2 * MiB);

    const outcome = confinedCall(`(kernel, attempt) => {
      const drive = new kernel.DriveKernel({ ...(${GRID})(20, 20), ...${JSON.stringify(paths)} });
      return [drive.diagnostics().cchSource, attempt(() => drive.routeExact({
        originNodes: [0], originSnapMeters: [0], targetNodes: [399], targetSnapMeters: [0], maximumDistanceMeters: 100000,
        traffic: { snapshotKey: 'slow', edgeIndices: [0], edgeTimeUnits: [5000] },
      }).status)];
    }`, { timeoutMs: 30_000 });
    assertConfined(outcome, 256);
    assert.deepEqual(outcome.value, ['existing_mmap', {
      code: 'GenericFailure', message: 'Persisted Drive CCH traffic metric does not match the resident input graph.',
    }]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a hub of many edges is priced by head, not scanned once per neighbour', { skip }, () => {
  // A star of 40,000 streets both ways (1.8 MB); every matrix under a new traffic snapshot sums
  // the steps of each hierarchy arc again, two per street, one of them from the hub.
  const outcome = confinedCall(`(kernel, attempt) => {
    const leaves = 40000, n = leaves + 1;
    const edgeOffsets = new Uint32Array(n + 1), edgeTargets = new Uint32Array(2 * leaves);
    for (let v = 1; v <= leaves; v += 1) {
      edgeTargets[v - 1] = v;
      edgeTargets[leaves + v - 1] = 0;
      edgeOffsets[v + 1] = leaves + v;
    }
    edgeOffsets[1] = leaves;
    const drive = new kernel.DriveKernel({
      nodeCount: n, nodeLats: Float64Array.from({ length: n }, (_, v) => 49 + (v % 200) * 1e-4),
      nodeLons: Float64Array.from({ length: n }, (_, v) => 8 + Math.floor(v / 200) * 1e-4), edgeOffsets, edgeTargets,
      edgeTimeUnits: new Uint32Array(2 * leaves).fill(100), edgeDistanceUnits: new Uint32Array(2 * leaves).fill(1000),
    });
    const durations = [];
    for (let k = 0; k < 40; k += 1) {
      durations.push(drive.routeMatrix({
        originOffsets: [0, 1], originNodes: [1 + k], originSnapMeters: [0], targetOffsets: [0, 1], targetNodes: [leaves - k],
        targetSnapMeters: [0], maximumDistanceMeters: 100000,
        traffic: { snapshotKey: 'snapshot ' + k, edgeIndices: [k], edgeTimeUnits: [300] },
      }).durationsS[0]);
    }
    return durations;
  }`, { timeoutMs: 30_000 });
  assertConfined(outcome, 256);
  assert.deepEqual(outcome.value, new Array(40).fill(2));
});
