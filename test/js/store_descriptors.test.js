'use strict';
// The kernel's readers of prepared files as the module shows them: a store is read through the
// descriptor the reader opened, so one cut short or written over in place since is an error of
// the read, never a signal that ends the process; and a descriptor's name (/proc/self/fd/<n>), as
// a host hands over the files it opened, is that very descriptor: every reader reads the file it
// holds, whatever was renamed in at its name since, and opens no name for it. readServiceTimetable
// also gives the store's side tables, read through the same open, where storeTables asks.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const Database = require('better-sqlite3');
const { writeStreetSnapshot, writeStreetCch } = require('./helpers/street');
const { DESCRIPTORS } = require('./helpers/descriptors');
const { readServiceTimetable } = require('../..');
const { shapeStatement, storeStatement } = require('./helpers/stores');

const ROOT = path.resolve(__dirname, '..', '..');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-store-descriptors-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A shape database of one shape of `points` points whose longitudes are all `lon`.
function shapeDatabase(file, points = 3000, lon = 1) {
  const db = new Database(file);
  db.exec(`${shapeStatement('shape_points')}
    WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < ${points})
    INSERT INTO shape_points SELECT 's', k, ${lon}, k * 1e-4 FROM r`);
  db.close();
  return file;
}

// What the script `script` prints as JSON, run in a node child that must end by itself: not by a
// signal (the wall clock only as a guard against a hang).
function childAnswer(script, ...args) {
  const child = spawnSync(process.execPath, ['-e', script, ...args], { timeout: 120_000, encoding: 'utf8' });
  assert.equal(child.signal, null, `the child was ended by ${child.signal}`);
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('a shape database cut short or written over in place after it was opened fails the read, and the process lives', (t) => {
  const dir = tempDir(t);
  const other = path.join(dir, 'other.bin');
  fs.writeFileSync(other, Buffer.alloc(1 << 20, 7));
  for (const name of ['cut', 'overwritten']) {
    const file = shapeDatabase(path.join(dir, `${name}.sqlite`));
    const answer = childAnswer(`
      const { ShapeGeometrySource } = require(${JSON.stringify(ROOT)});
      const fs = require('node:fs');
      const [file, change, other] = process.argv.slice(1);
      const source = new ShapeGeometrySource(file);
      if (change === 'cut') fs.truncateSync(file, 0);
      else fs.copyFileSync(other, file);
      const said = [];
      for (let k = 0; k < 2; ++k) {
        try {
          said.push(source.readShape('s').pointCount);
        } catch (e) {
          said.push(e.code + ': ' + e.message);
        }
      }
      source.close();
      console.log(JSON.stringify(said));
    `, file, name, other);
    const failure = 'GenericFailure: Native shape geometry: database disk image is malformed';
    assert.deepEqual(answer, [failure, failure], name);
  }
});

// A street snapshot and its index of `nodes` nodes in a row, a store of `hops` connections and a
// shape database of `points` points, in `dir`: what the readers are handed.
function preparedFiles(dir, { nodes, hops, points }) {
  fs.mkdirSync(dir, { recursive: true });
  const streets = path.join(dir, 'streets');
  const { nodeCount, edgeCount } = writeStreetSnapshot({
    nodes: Array.from({ length: nodes }, (_, k) => [8.47 + k * 0.001, 49.48]),
    twoWay: Array.from({ length: nodes - 1 }, (_, k) => [k, k + 1]),
  }, streets);
  writeStreetCch(streets, `${streets}.cch`, `${streets}.metric`);
  // A terminal access file of no walkways, for these streets only.
  fs.writeFileSync(path.join(dir, 'terminal.json'), JSON.stringify({
    schemaVersion: 'kesu.street.terminal-access.v1', publicNodeCount: nodeCount, publicEdgeCount: edgeCount,
    nodeLons: [], nodeLats: [], publicNodes: [], edgeSources: [], edgeTargets: [], edgeDistancesM: [], boundaryComponents: [0],
  }));
  const store = new Database(path.join(dir, 'timetable.sqlite'));
  store.exec(storeStatement('connections'));
  for (let k = 0; k < hops; ++k) store.prepare("INSERT INTO connections VALUES('T','R','S',NULL,?,?,?,?,?)").run(`s${k}`, `s${k + 1}`, k, k + 1, k + 1);
  store.close();
  shapeDatabase(path.join(dir, 'shapes.sqlite'), points);
  return ['streets', 'streets.cch', 'streets.metric', 'terminal.json', 'timetable.sqlite', 'shapes.sqlite'];
}

const straceSkip = spawnSync('strace', ['-f', '-e', 'trace=openat', 'true']).status === 0 ? false : 'strace cannot trace here';

test('the readers given a descriptor\'s name read the file it holds, though another was renamed in at its name, and open no name', (t) => {
  const dir = tempDir(t);
  // The child opens every file as a host does, then the other preparation's files are renamed in
  // over them, and the readers are handed the descriptors' names; each tells what it read.
  const script = `
    const native = require(${JSON.stringify(ROOT)});
    const fs = require('node:fs');
    const path = require('node:path');
    const [held, renamed, ...names] = process.argv.slice(1);
    const fd = Object.fromEntries(names.map((name) => [name, fs.openSync(path.join(held, name), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK)]));
    for (const name of names) fs.renameSync(path.join(renamed, name), path.join(held, name));
    const named = (name) => '/proc/self/fd/' + fd[name];
    const said = (read) => {
      try {
        return read();
      } catch (e) {
        return e.code + ': ' + e.message;
      }
    };
    const kernel = new native.CoordinateKernel(named('streets'));
    const prepared = native.CoordinateKernel.openPrepared(named('streets'), { structurePath: named('streets.cch'), metricPath: named('streets.metric') });
    const read = {
      kernel: kernel.diagnostics().nodeCount,
      byPath: new native.CoordinateKernel(path.join(held, 'streets')).diagnostics().nodeCount,
      prepared: prepared.diagnostics().nodeCount,
      index: said(() => kernel.loadStreetCchIndex({ structurePath: named('streets.cch'), metricPath: named('streets.metric') }).nodeCount),
      terminal: said(() => kernel.configureTerminalAccess(named('terminal.json')) ?? 'configured'),
      store: said(() => native.readServiceTimetable({ storePath: named('timetable.sqlite'), stopIds: [], serviceIds: ['S'], hasConnectionPermissions: false }).departureSeconds.length),
      shapes: said(() => new native.ShapeGeometrySource(named('shapes.sqlite')).readShape('s').pointCount),
    };
    for (const name of names) fs.closeSync(fd[name]);
    console.log(JSON.stringify({ read, descriptors: fd }));
  `;
  // The arguments of one run: its own two preparations, made afresh.
  let runs = 0;
  const handOver = () => {
    const run = path.join(dir, `run-${++runs}`);
    const names = preparedFiles(path.join(run, 'held'), { nodes: 3, hops: 1, points: 2 });
    preparedFiles(path.join(run, 'renamed'), { nodes: 5, hops: 4, points: 6 });
    return [path.join(run, 'held'), path.join(run, 'renamed'), ...names];
  };
  const expected = { kernel: 3, byPath: 5, prepared: 3, index: 3, terminal: 'configured', store: 1, shapes: 2 };
  assert.deepEqual(childAnswer(script, ...handOver()).read, expected);

  if (straceSkip) {
    t.diagnostic(straceSkip);
    return;
  }
  // The same run traced: the only opens of the files' names are the child's own, one each, and the
  // kernel's one of the snapshot it was handed by its name (its prefetch opens nothing); no reader
  // opens a descriptor's name.
  const trace = path.join(dir, 'trace');
  const [held, renamed, ...names] = handOver();
  const traced = spawnSync('strace', ['-f', '-qq', '-e', 'trace=open,openat,openat2', '-o', trace, process.execPath, '-e', script,
    held, renamed, ...names], { timeout: 120_000, encoding: 'utf8' });
  assert.equal(traced.status, 0, traced.stderr);
  const { read, descriptors } = JSON.parse(traced.stdout);
  assert.deepEqual(read, expected);
  const opens = fs.readFileSync(trace, 'utf8').split('\n').filter((line) => /\bopen(at2?)?\(/.test(line));
  const opened = (file) => opens.filter((line) => line.includes(`"${file}"`)).length;
  for (const name of names) {
    assert.equal(opened(path.join(held, name)), name === 'streets' ? 2 : 1, name);
    for (const prefix of ['/proc/self/fd/', '/dev/fd/']) assert.equal(opened(prefix + descriptors[name]), 0, `${prefix} of ${name}`);
  }
});

test('readServiceTimetable gives the store\'s side tables as storeTablesJson where storeTables asks, and only then', (t) => {
  const file = path.join(tempDir(t), 'timetable.sqlite');
  const db = new Database(file);
  db.exec(`${storeStatement('connections')} INSERT INTO connections VALUES('T@00:00:05','R','S',NULL,'a','b',5,6,1);
    ${storeStatement('store_info')} INSERT INTO store_info VALUES('store_id', 'x1');`);
  db.close();
  const read = (fields) => readServiceTimetable({ storePath: file, stopIds: [], serviceIds: ['S'], hasConnectionPermissions: false, ...fields });
  for (const fields of [{}, { storeTables: false }, { storeTables: undefined }]) {
    const result = read(fields);
    assert.equal(result.departureSeconds.length, 1);
    assert.equal('storeTablesJson' in result, false, JSON.stringify(fields));
  }
  const { storeTablesJson } = read({ storeTables: true });
  assert.equal(typeof storeTablesJson, 'string');
  assert.deepEqual(JSON.parse(storeTablesJson), {
    filledStopTimes: null, frequencyRuns: null, storeInfo: [['store_id', 'x1']], storedTemplates: [], storedTrips: [['T@00:00:05', 5, 1, 0]],
  });
  for (const kind of [1, 'true', null, {}]) {
    assert.throws(() => read({ storeTables: kind }),
      { code: 'BooleanExpected', message: 'Expected a boolean value on ServiceTimetableInput.storeTables' }, String(kind));
  }
});

test('a reader that finds the process out of descriptors says so in its own words and gives the errno, and reads the same file once one is free', (t) => {
  const dir = tempDir(t);
  const names = preparedFiles(path.join(dir, 'files'), { nodes: 3, hops: 1, points: 2 });
  // The child holds each file open, as a host does, then every descriptor the process may still
  // open (its limit lowered, so that they are few), and hands each reader a descriptor's name: the
  // reader's duplicate of it finds none free. Then, one free again, each reads.
  const script = `
    const native = require(${JSON.stringify(ROOT)});
    const fs = require('node:fs');
    const path = require('node:path');
    const [held, ...names] = process.argv.slice(1);
    const fd = Object.fromEntries(names.map((name) => [name, fs.openSync(path.join(held, name), 'r')]));
    const named = (name) => '/proc/self/fd/' + fd[name];
    // Opened so, a kernel starts no prefetch thread, whose descriptor it would close at any time.
    const kernel = native.CoordinateKernel.openPrepared(named('streets'), { structurePath: named('streets.cch'), metricPath: named('streets.metric') });
    const reads = {
      kernel: () => new native.CoordinateKernel(named('streets')).diagnostics().nodeCount,
      prepared: () => native.CoordinateKernel.openPrepared(named('streets'), { structurePath: named('streets.cch'), metricPath: named('streets.metric') }).diagnostics().nodeCount,
      index: () => kernel.loadStreetCchIndex({ structurePath: named('streets.cch'), metricPath: named('streets.metric') }).nodeCount,
      terminal: () => kernel.configureTerminalAccess(named('terminal.json')) ?? 'configured',
      store: () => native.readServiceTimetable({ storePath: named('timetable.sqlite'), stopIds: [], serviceIds: ['S'], hasConnectionPermissions: false }).departureSeconds.length,
      shapes: () => new native.ShapeGeometrySource(named('shapes.sqlite')).readShape('s').pointCount,
    };
    const said = (read) => {
      try {
        return read();
      } catch (e) {
        return [e.code, e.errno, e.message];
      }
    };
    const out = {};
    const filler = require(${JSON.stringify(DESCRIPTORS)}).takeDescriptors();
    for (const [name, read] of Object.entries(reads)) out[name] = [said(read)];
    filler.forEach((n) => fs.closeSync(n));
    for (const [name, read] of Object.entries(reads)) out[name].push(said(read));
    console.log(JSON.stringify(out));
  `;
  const child = spawnSync('/bin/sh', ['-c', 'ulimit -n 64 && exec "$@"', 'sh', process.execPath, '-e', script, path.join(dir, 'files'), ...names],
    { timeout: 120_000, encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  const EMFILE = -os.constants.errno.EMFILE;
  const none = 'Too many open files';
  assert.deepEqual(JSON.parse(child.stdout), {
    kernel: [['GenericFailure', EMFILE, none], 3],
    prepared: [['GenericFailure', EMFILE, none], 3],
    index: [['GenericFailure', EMFILE, none], 3],
    terminal: [['GenericFailure', EMFILE, none], 'configured'],
    store: [['GenericFailure', EMFILE, `Native service timetable: ${none}`], 1],
    shapes: [['GenericFailure', EMFILE, `Native shape geometry: ${none}`], 2],
  });
});
