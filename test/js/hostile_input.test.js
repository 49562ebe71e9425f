'use strict';
// Input a hostile or careless host can hand the module: getters that detach or shrink a column
// borrowed earlier in the same record, columns over shared memory that another thread writes
// while the kernel is built, and paths of stores and prepared files that name something other
// than a regular file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { TimetableKernel, DriveKernel, prepareTimetableIndexes } = require('../..');
const { smallCity, scalarQuery } = require('./helpers/timetable');
const { driveGraph, artifactPaths } = require('./helpers/drive');
const { writeStreetSnapshot, writeStreetCch } = require('./helpers/street');
const { storeStatement } = require('./helpers/stores');

const DETACHED = 'Ondu timetable kernel arrays were detached or resized.';
const isDetached = (e) => e.code === 'GenericFailure' && e.message === DETACHED;

function preparationInput() {
  return {
    departureSeconds: Uint32Array.of(100, 170, 300),
    fromStop: Uint32Array.of(0, 1, 1),
    canBoard: Uint8Array.of(1, 1, 1),
    retainedStops: new Uint8Array(4).fill(1),
    coordinates: Float64Array.from([0, 0, 0.001, 0, 0.002, 0, 0.003, 0]),
    transferFrom: Uint32Array.of(2),
    transferTo: Uint32Array.of(3),
    transferSeconds: Float64Array.of(45),
    forbiddenFrom: new Uint32Array(0),
    forbiddenTo: new Uint32Array(0),
    stationOffset: Uint32Array.of(0),
    stationMembers: new Uint32Array(0),
    walkingSpeedKph: 5,
  };
}

// Puts `field` (an early column) on a resizable buffer with a length-tracking view, so that a
// shrink changes its length without detaching it.
function onResizableBuffer(input, field) {
  const values = input[field];
  const buffer = new ArrayBuffer(values.byteLength, { maxByteLength: values.byteLength * 2 });
  const tracking = new values.constructor(buffer);
  tracking.set(values);
  input[field] = tracking;
}

// Replaces `field` (read after `early`) with a getter that changes `early` when it is read.
function changeOnRead(input, field, change) {
  const value = input[field];
  Object.defineProperty(input, field, { enumerable: true, get: () => { change(); return value; } });
}

test('a getter that detaches or shrinks a column borrowed earlier in the record fails the call', () => {
  const calls = [
    ['new TimetableKernel', smallCity, 'forbiddenSameStop', (input) => new TimetableKernel(input)],
    ['prepareTimetableIndexes', preparationInput, 'walkingSpeedKph', prepareTimetableIndexes],
  ];
  const changes = [
    ['transferred to a MessagePort', (input) => {
      const { port1 } = new MessageChannel();
      port1.postMessage(input.departureSeconds.buffer, [input.departureSeconds.buffer]);
      port1.close();
    }],
    ['shrunk in place', (input) => input.departureSeconds.buffer.resize(4)],
  ];
  for (const [callName, makeInput, lateField, call] of calls) {
    for (const [changeName, change] of changes) {
      const name = `${callName}: ${changeName}`;
      const input = makeInput();
      onResizableBuffer(input, 'departureSeconds');
      assert.doesNotThrow(() => call(makeInput()), name);
      changeOnRead(input, lateField, () => change(input));
      assert.throws(() => call(input), isDetached, name);
    }
  }
});

test('a getter that only reads leaves the call working', () => {
  const input = smallCity();
  changeOnRead(input, 'forbiddenSameStop', () => input.departureSeconds[0]);
  assert.equal(new TimetableKernel(input).routeScalarCsa(scalarQuery()).bestArrival, 560);
});

// Every column of the record on one SharedArrayBuffer each.
function onSharedMemory(input) {
  const shared = { ...input };
  for (const [name, value] of Object.entries(input)) {
    if (!ArrayBuffer.isView(value)) continue;
    const copy = new value.constructor(new SharedArrayBuffer(Math.max(value.byteLength, 8)), 0, value.length);
    copy.set(value);
    shared[name] = copy;
  }
  return shared;
}

// A query result without its timings.
function answerOf(result) {
  return Object.fromEntries(Object.entries(result).filter(([key]) => !key.endsWith('Ns')));
}

test('shared columns are copied once: writes after the call change nothing', () => {
  const input = onSharedMemory(smallCity());
  const kernel = new TimetableKernel(input);
  const before = answerOf(kernel.routeScalarCsa(scalarQuery()));
  assert.equal(before.bestArrival, 560);
  // Forbidding same-stop transfers would break the journey if the kernel still read this memory.
  input.forbiddenSameStop.fill(1);
  for (const value of Object.values(input)) if (value !== input.forbiddenSameStop && ArrayBuffer.isView(value)) value.fill(0xff);
  assert.deepEqual(answerOf(kernel.routeScalarCsa(scalarQuery())), before);

  const indexes = prepareTimetableIndexes(onSharedMemory(preparationInput()));
  assert.deepEqual([...indexes.transferTo], [3]);
});

test('a worker flipping a shared transfer target during 300 constructions never breaks the build', async () => {
  const input = onSharedMemory(smallCity());
  assert.equal(input.transferTo.length, 1);
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(`
    const { workerData, parentPort } = require('node:worker_threads');
    const target = new Uint32Array(workerData.buffer);
    const stop = new Int32Array(workerData.stop);
    Atomics.store(target, 0, 1);
    parentPort.postMessage('flipping');
    while (Atomics.load(stop, 0) === 0) {
      Atomics.store(target, 0, 3000000);
      Atomics.store(target, 0, 1);
    }
  `, { eval: true, workerData: { buffer: input.transferTo.buffer, stop: stop.buffer } });
  await new Promise((resolve) => worker.once('message', resolve));
  const plain = smallCity();
  plain.transferTo[0] = 1;
  const expected = answerOf(new TimetableKernel(plain).routeScalarCsa(scalarQuery()));
  const counts = { built: 0, refused: 0 };
  try {
    for (let i = 0; i < 300; i += 1) {
      let kernel;
      try {
        kernel = new TimetableKernel(input);
      } catch (e) {
        assert.equal(e.code, 'GenericFailure');
        assert.match(e.message, /^Ondu timetable /);
        counts.refused += 1;
        continue;
      }
      // Built from a copy that held 1: it answers as a kernel of plain columns holding 1.
      assert.deepEqual(answerOf(kernel.routeScalarCsa(scalarQuery())), expected);
      counts.built += 1;
    }
  } finally {
    Atomics.store(stop, 0, 1);
    await worker.terminate();
  }
  assert.equal(counts.built + counts.refused, 300);
});

function makeStore(dir) {
  const Database = require('better-sqlite3');
  const file = path.join(dir, 'timetable.sqlite');
  const db = new Database(file);
  db.exec(`${storeStatement('connections')} INSERT INTO connections VALUES ('T1','R1','WD','0','A','B',100,160,1)`);
  db.close();
  return file;
}

// Runs `body(dir, fifo)` over a fresh directory that holds a FIFO, and removes the directory.
function withFifo(body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-hostile-'));
  try {
    const fifo = path.join(dir, 'fifo');
    execFileSync('mkfifo', [fifo]);
    body(dir, fifo);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What `script` prints, as JSON. It runs in a child process, so that a reader stuck in an open
// fails the test instead of hanging it (within two minutes of the wall clock: a backstop far
// above the second the child works).
function childAnswer(script) {
  const child = spawnSync(process.execPath, ['-e', script], { timeout: 120_000, encoding: 'utf8' });
  assert.equal(child.signal, null, 'an open of a FIFO blocked');
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('a store path that is not a regular file fails at once, by the kernel\'s reader and the tools\'; a link to a store is read', () => {
  withFifo((dir, fifo) => {
    const store = makeStore(dir);
    const [link, fifoLink] = [path.join(dir, 'link.sqlite'), path.join(dir, 'fifo-link.sqlite')];
    fs.symlinkSync(store, link);
    fs.symlinkSync(fifo, fifoLink);
    // A socket, which an open refuses with ENXIO (bound, then left without a listener).
    const socket = path.join(dir, 'socket.sqlite');
    assert.equal(spawnSync('python3', ['-c', 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])', socket]).status, 0);
    const answer = childAnswer(`
      const root = ${JSON.stringify(path.resolve(__dirname, '../..'))};
      const { readServiceTimetable } = require(root);
      const { FilledStopTimes } = require(root + '/tools/lib/filled-times');
      const said = (read) => (storePath) => {
        try {
          return read(storePath);
        } catch (e) {
          return (e.code === undefined ? '' : e.code + ': ') + e.message;
        }
      };
      const kernel = said((storePath) => readServiceTimetable({ storePath, stopIds: [], serviceIds: ['WD'], hasConnectionPermissions: false })
        .departureSeconds.length);
      const tools = said((storePath) => FilledStopTimes.read(storePath).trips.size);
      const paths = ${JSON.stringify([fifo, fifoLink, dir, socket, link])};
      console.log(JSON.stringify([paths.map(kernel), paths.map(tools)]));
    `);
    const notRegular = (file) => `ENOTREG: cannot open the timetable store ${file}: it is not a regular file`;
    assert.deepEqual(answer, [[
      'GenericFailure: Native service timetable: not a regular file',
      'GenericFailure: Native service timetable: not a regular file',
      'GenericFailure: Native service timetable: not a regular file',
      'GenericFailure: Native service timetable: not a regular file',
      1,
    ], [notRegular(fifo), notRegular(fifoLink), notRegular(dir), notRegular(socket), 0]]);
  });
});

test('a FIFO or a device at a prepared file path is named as not a regular file; an empty database path is refused', () => {
  withFifo((dir, fifo) => {
    const roads = [[0, 1, 100, 100], [1, 2, 100, 100]];
    const drive = artifactPaths(dir);
    new DriveKernel({ ...driveGraph(3, roads), ...drive });
    const snapshot = path.join(dir, 'streets');
    writeStreetSnapshot({ nodes: [[8.47, 49.48], [8.471, 49.48]], twoWay: [[0, 1]] }, snapshot);
    writeStreetCch(snapshot, `${snapshot}.cch`, `${snapshot}.metric`);
    const answer = childAnswer(`
      const root = ${JSON.stringify(path.resolve(__dirname, '../..'))};
      const { DriveKernel, CoordinateKernel, ShapeGeometrySource, readServiceTimetable } = require(root);
      const { driveGraph } = require(root + '/test/js/helpers/drive');
      const [roads, drive, snapshot, fifo] = ${JSON.stringify([roads, drive, snapshot, fifo])};
      const graph = { ...driveGraph(3, roads), ...drive };
      const kernel = new CoordinateKernel(snapshot);
      const index = { structurePath: snapshot + '.cch', metricPath: snapshot + '.metric' };
      const special = [fifo, '/dev/null'];
      const calls = {
        driveStructure: [special, (p) => new DriveKernel({ ...graph, cchStructurePath: p })],
        driveTime: [special, (p) => new DriveKernel({ ...graph, cchTimeMetricPath: p })],
        driveDistance: [special, (p) => new DriveKernel({ ...graph, cchDistanceMetricPath: p })],
        streetStructure: [special, (p) => kernel.loadStreetCchIndex({ ...index, structurePath: p })],
        streetMetric: [special, (p) => CoordinateKernel.openPrepared(snapshot, { ...index, metricPath: p })],
        accessProfile: [special, (p) => kernel.loadAccessProfileSnapshot(p, 'key')],
        shapes: [[...special, ''], (p) => new ShapeGeometrySource(p)],
        store: [[...special, ''],
          (p) => readServiceTimetable({ storePath: p, stopIds: [], serviceIds: ['WD'], hasConnectionPermissions: false })],
      };
      const out = {};
      for (const [name, [paths, call]] of Object.entries(calls)) {
        out[name] = paths.map((p) => {
          try {
            call(p);
            return 'no error';
          } catch (e) {
            return e.code + ': ' + e.message;
          }
        });
      }
      console.log(JSON.stringify(out));
    `);
    const both = (message) => [`GenericFailure: ${message}`, `GenericFailure: ${message}`];
    assert.deepEqual(answer, {
      driveStructure: both('Unable to mmap Drive CCH structure: not a regular file'),
      driveTime: both('Unable to mmap Drive time metric: not a regular file'),
      driveDistance: both('Unable to mmap Drive distance metric: not a regular file'),
      streetStructure: both('not a regular file'),
      streetMetric: both('not a regular file'),
      accessProfile: both('Persisted native access profile is empty or exceeds its size guard.'),
      shapes: [...both('Native shape geometry: not a regular file'),
        'GenericFailure: Native shape geometry: unable to open database file'],
      store: [...both('Native service timetable: not a regular file'),
        'GenericFailure: Native service timetable: unable to open database file'],
    });
  });
});
