'use strict';
// A host that rebuilds its kernels on a timer and drops the old ones must see them collected:
// each class tells the engine what its native object holds, so the engine collects the
// dropped ones without being asked. Each kind runs in a child process without --expose-gc
// (helpers/rebuild_host.js): 60 rebuilds with a short wait between them must run finalizers
// along the way and keep the process within the engine's collection slack (64 MiB of reported
// memory past the low mark since its last full collection) plus a few objects, and the figure
// reported for an object must be within a factor of two of what it makes the process grow by.
// The objects are synthetic and large enough (5 to 15 MB) that 60 of them would far exceed the
// bound. The full-size runs on real data are bench/host_memory.js. A worker thread that draws
// street surfaces gives back what they took, and a surface's minutes take 8 bytes each of the
// JavaScript heap.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const kernel = require('../..');
const { writeRecord, rebuildReport, keepReport } = require('./helpers/rebuild_host');
const { timetable } = require('./helpers/timetable');
const { writeStreetCch, tempDir, WRITER } = require('./helpers/street');
const { random } = require('../../tools/lib/random');

const dir = tempDir('host-memory');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const REBUILDS = 60;
const ENGINE_SLACK_MB = 64;

// ---- inputs, each written once into `dir` ----------------------------------------------

// 3,000 trips of 40 stops over 2,000 stops: 120,000 connections.
function timetableJob() {
  const next = random(37);
  const trips = [];
  for (let t = 0; t < 3000; t += 1) {
    const stops = [Math.floor(next() * 2000)];
    const times = [];
    let clock = 18000 + Math.floor(next() * 54000);
    for (let k = 0; k < 40; k += 1) {
      stops.push((stops[k] + 1 + Math.floor(next() * 40)) % 2000);
      times.push([clock, clock + 60 + Math.floor(next() * 120)]);
      clock = times[k][1] + 20;
    }
    trips.push({ stops, times });
  }
  const record = path.join(dir, 'timetable.record');
  writeRecord(record, timetable({ stopCount: 2000, trips, transfers: [[0, 1, 60], [1, 0, 60]] }));
  return { kind: 'timetable', record };
}

// A 70 by 70 street grid; each rebuild builds its hierarchy in memory.
function driveJob() {
  const side = 70, n = side * side;
  const offsets = new Uint32Array(n + 1), targets = [], seconds = [], metres = [];
  for (let v = 0; v < n; v += 1) {
    const r = Math.floor(v / side), c = v % side;
    for (const [dr, dc] of [[0, 1], [1, 0], [0, -1], [-1, 0]]) {
      if (r + dr < 0 || r + dr >= side || c + dc < 0 || c + dc >= side) continue;
      targets.push((r + dr) * side + c + dc);
      metres.push(100 + ((v * 7) % 13));
      seconds.push(8 + ((v * 5) % 11));
    }
    offsets[v + 1] = targets.length;
  }
  const record = path.join(dir, 'drive.record');
  writeRecord(record, {
    nodeCount: n,
    nodeLats: Float64Array.from({ length: n }, (_, v) => 49.4 + 0.001 * Math.floor(v / side)),
    nodeLons: Float64Array.from({ length: n }, (_, v) => 8.6 + 0.0015 * (v % side)),
    edgeOffsets: offsets,
    edgeTargets: Uint32Array.from(targets),
    edgeDistances: Float64Array.from(metres),
    edgeTravelTimes: Float64Array.from(seconds),
  });
  return { kind: 'drive', record };
}

// 12,000 stops and as many stop areas.
function faresJob() {
  const stops = [], areas = [];
  for (let i = 0; i < 12000; i += 1) {
    const id = `place-${String(i).padStart(6, '0')}-platform`;
    stops.push({ stop_id: id, stop_name: `Synthetic stop number ${i}`, stop_lat: 42 + i * 1e-5, stop_lon: -71 - i * 1e-5 });
    areas.push({ area_id: `area-${i % 40}`, stop_id: id });
  }
  const text = path.join(dir, 'fares.json');
  fs.writeFileSync(text, JSON.stringify({ version: 1, tables: { stops, stop_areas: areas } }));
  return { kind: 'fares', text };
}

// A street grid of `side` by `side` nodes about 100 m apart.
function streetGrid(file, side) {
  const nodes = [], twoWay = [];
  for (let r = 0; r < side; r += 1) {
    for (let c = 0; c < side; c += 1) {
      nodes.push([8.47 + c * 0.001, 49.48 + r * 0.001]);
      if (c > 0) twoWay.push([r * side + c - 1, r * side + c]);
      if (r > 0) twoWay.push([(r - 1) * side + c, r * side + c]);
    }
  }
  execFileSync(WRITER, ['-', file], { input: JSON.stringify({ nodes, twoWay }), maxBuffer: 64 << 20 });
}

// Kernels that share one snapshot of a 250 by 250 grid, each of which then sizes its street
// search workspaces for the whole grid: all a kernel holds of its own comes from a call after
// it was made, and the snapshot counts once however many kernels share it.
function streetsJob() {
  const snapshot = path.join(dir, 'wide-streets');
  streetGrid(snapshot, 250);
  return { kind: 'streets', snapshot, reserveM: 1e6 };
}

// A 40 by 40 street grid with its street index, and a persisted profile of 40,000 anchors.
function preparedJob() {
  const snapshot = path.join(dir, 'streets');
  streetGrid(snapshot, 40);
  const structure = `${snapshot}.cch`, metric = `${snapshot}.metric`;
  writeStreetCch(snapshot, structure, metric);
  const anchors = 40000;
  const lons = Array.from({ length: anchors }, (_, a) => 8.47 + (a % 200) * 0.0002);
  const lats = Array.from({ length: anchors }, (_, a) => 49.48 + Math.floor(a / 200) * 0.0002);
  const members = Array.from({ length: anchors }, (_, a) => a);
  const ones = members.map(() => 1);
  const k = kernel.CoordinateKernel.openPrepared(snapshot, { structurePath: structure, metricPath: metric });
  k.setAccessProfile({
    profileKey: 'rebuilds', anchorLons: lons, anchorLats: lats,
    anchorMemberOffsets: [...members, anchors], anchorMemberIndices: members,
    memberLons: lons, memberLats: lats, memberOriginEligible: ones, memberDestinationEligible: ones,
  });
  const profile = path.join(dir, 'streets.profile');
  k.persistAccessProfileSnapshot(profile);
  return { kind: 'prepared', snapshot, structure, metric, profile, key: 'rebuilds' };
}

// A shape of 150,000 points.
function shapeJob() {
  const coordinates = new Float64Array(300000);
  for (let i = 0; i < 150000; i += 1) {
    coordinates[2 * i] = 8.4 + i * 1e-5;
    coordinates[2 * i + 1] = 49.4 + Math.sin(i / 500) * 0.01;
  }
  const record = path.join(dir, 'shape.record');
  writeRecord(record, { coordinates });
  return { kind: 'shape', record };
}

// ---- the runs ----------------------------------------------------------------------------

// Rebuilds, and keeps four objects to weigh one; both child runs at once.
async function measure(job) {
  const [rebuilt, kept] = await Promise.all([
    rebuildReport({ ...job, count: REBUILDS, waitMs: 5 }),
    keepReport({ ...job, count: 4, waitMs: 20 }),
  ]);
  return { rebuilt, kept };
}

function check({ rebuilt, kept }, label) {
  const figures = JSON.stringify({ rebuilt, kept });
  assert.ok(kept.growthMB >= 4, `${label}: an object should weigh several MB: ${figures}`);
  // At least one finalizer per four rebuilds: the engine collected along the way.
  assert.ok(rebuilt.finalized >= REBUILDS / 4, `${label}: too few finalized: ${figures}`);
  // The engine's slack, three objects (the live one, one being built, one awaiting its
  // finalizer) and 32 MB for the allocator and the engine's own heap. Without the reports the
  // process grows by every object made: 60 times its weight.
  const boundMB = ENGINE_SLACK_MB + 3 * kept.growthMB + 32;
  assert.ok(rebuilt.growthMB <= boundMB, `${label}: grew ${rebuilt.growthMB} MB, bound ${boundMB} MB: ${figures}`);
  assert.ok(kept.ratio >= 0.5 && kept.ratio <= 2, `${label}: reported ${kept.estimateMB} MB for ${kept.growthMB} MB: ${figures}`);
}

for (const [label, make] of [
  ['TimetableKernel', timetableJob],
  ['DriveKernel', driveJob],
  ['FareCatalog', faresJob],
  ['CoordinateKernel.openPrepared with a loaded access profile', preparedJob],
  ['ShapeGeometry', shapeJob],
]) {
  test(`${label}: rebuilt and dropped ${REBUILDS} times, the dropped ones are collected`, async (t) => {
    const figures = await measure(make());
    t.diagnostic(JSON.stringify(figures));
    check(figures, label);
  });
}

test('CoordinateKernels that share a snapshot count it once; workspaces a call sizes are counted', async (t) => {
  const job = streetsJob();
  const [figures, shared] = await Promise.all([measure(job), keepReport({ ...job, reserveM: 0, count: 4, waitMs: 20 })]);
  t.diagnostic(JSON.stringify({ ...figures, shared }));
  check(figures, 'CoordinateKernel');
  // Four kernels over one 7 MB snapshot hold it once: counted per kernel, the engine would be
  // told four times what the process holds.
  assert.ok(shared.ratio >= 0.5 && shared.ratio <= 2, `shared snapshot: ${JSON.stringify(shared)}`);
});

// A street surface over a 1024 x 1024 raster, from a seed or two on the 250 by 250 grid.
const SURFACE = `(i) => ({
  bounds: [8.47, 49.48, 8.72, 49.73], width: 1024, height: 1024,
  seedCoordinates: [8.5 + (i % 7) * 0.02, 49.5 + (i % 5) * 0.03, 8.6, 49.6], seedDurationsMinutes: [0, 5],
  maximumWalkM: 3000, walkSpeedKph: 4.8, maximumDurationMinutes: 40, independentTerminalWalk: false, includeNodes: false,
  nodeEvidenceLimit: 0, includeEdges: false, edgeEvidenceLimit: 0, expandBoundsToReachedEdges: false,
})`;

let wideStreets = null;
const wideGrid = () => (wideStreets ??= streetsJob()).snapshot;

test('a street surface hands its million minutes over as numbers, 8 bytes each and room to grow, not as an object each', () => {
  const snapshot = wideGrid();
  const script = `
    const { CoordinateKernel } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const k = new CoordinateKernel(${JSON.stringify(snapshot)});
    const surface = ${SURFACE};
    k.streetSurface({ ...surface(0), width: 8, height: 8 });
    global.gc();
    const before = process.memoryUsage().heapUsed;
    const { values } = k.streetSurface(surface(0));
    global.gc();
    console.log(JSON.stringify({ cells: values.length, heapMiB: (process.memoryUsage().heapUsed - before) / 1048576 }));`;
  const { cells, heapMiB } = JSON.parse(execFileSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' }));
  assert.equal(cells, 1024 * 1024);
  // 8 MiB of numbers; made with its length, the array held a pointer and a number object each: 24 MiB.
  assert.ok(heapMiB < 14, `${heapMiB} MiB`);
});

test('a worker thread that draws street surfaces gives back what they took: after 20 of them the process holds what it held before the first', () => {
  const snapshot = wideGrid();
  // The worker draws the surfaces; the main thread collects the garbage of both threads and
  // weighs the process, until it is back within BOUND of what it held before, or 20 s have gone.
  const host = `
    const { Worker } = require('node:worker_threads');
    const BOUND = 32 * 1048576;
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const { CoordinateKernel } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
      const k = new CoordinateKernel(${JSON.stringify(snapshot)});
      const surface = ${SURFACE};
      k.streetSurface({ ...surface(0), width: 8, height: 8 });
      parentPort.on('message', (count) => {
        for (let i = 0; i < count; i += 1) k.streetSurface(surface(i));
        global.gc();
        parentPort.postMessage('drawn');
      });
      parentPort.postMessage('open');\`, { eval: true });
    const next = () => new Promise((resolve) => worker.once('message', resolve));
    const weigh = () => { global.gc(); return process.memoryUsage().rss; };
    (async () => {
      await next();
      worker.postMessage(0);
      await next();
      const before = weigh();
      worker.postMessage(20);
      await next();
      let after = weigh();
      for (const begun = Date.now(); after - before > BOUND && Date.now() - begun < 20000; after = weigh()) {
        worker.postMessage(0);
        await next();
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      await worker.terminate();
      console.log(JSON.stringify({ grewMiB: Math.round((after - before) / 1048576) }));
    })();`;
  const { grewMiB } = JSON.parse(execFileSync(process.execPath, ['--expose-gc', '-e', host], { encoding: 'utf8' }));
  // The worker's malloc arena kept the blocks the surfaces freed: 94 MiB at once, 62 to 66 MiB seconds on.
  assert.ok(grewMiB <= 32, `grew ${grewMiB} MiB`);
});
