'use strict';
// new CoordinateKernel(path): snapshot files checked in order with their own messages,
// file errors, argument conversion, the endpoint-access pool, and real extracts converted
// by the snapshot tool.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const kernel = require('../..');
const {
  writeStreetSnapshot, convertOsm, tempDir, withHeaderText, withHeader, withElement, headerOf, sharedData,
} = require('./helpers/street');

const dir = tempDir('street-js');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A 3 x 3 lattice of two-way streets about 100 m apart, and one one-way street.
function lattice() {
  const nodes = [];
  const twoWay = [];
  for (let r = 0; r < 3; r++) {
    for (let c = 0; c < 3; c++) {
      nodes.push([8.47 + c * 0.0014, 49.48 + r * 0.0009]);
      if (c < 2) twoWay.push([r * 3 + c, r * 3 + c + 1]);
      if (r < 2) twoWay.push([r * 3 + c, (r + 1) * 3 + c]);
    }
  }
  return { nodes, twoWay, edges: [[8, 4]], cellDegrees: 0.001 };
}

let counter = 0;
function fileOf(bytes) {
  const file = path.join(dir, `snapshot-${counter++}`);
  fs.writeFileSync(file, bytes);
  return file;
}

const base = (() => {
  const file = path.join(dir, 'lattice');
  writeStreetSnapshot(lattice(), file);
  return fs.readFileSync(file);
})();

function construct(bytes) {
  return new kernel.CoordinateKernel(fileOf(bytes));
}

test('a valid snapshot constructs a CoordinateKernel', () => {
  const k = construct(base);
  assert.ok(k instanceof kernel.CoordinateKernel);
  const noComponents = withHeader(base, (h) => { delete h.arrays.componentByNode; });
  assert.ok(construct(noComponents) instanceof kernel.CoordinateKernel);
});

test('each check refuses its mutation with its message, in order', () => {
  const setArray = (name, member, value) => withHeader(base, (h) => { h.arrays[name][member] = value; });
  const set = (field, value) => withHeader(base, (h) => { h[field] = value; });
  const addArray = (name, d) => withHeader(base, (h) => { h.arrays[name] = d; });
  const replace = (from, to) => withHeaderText(base, base.subarray(0, 4096).toString().trim().replace(from, to));
  const utf8Split = Buffer.from(base);
  utf8Split[4095] = 0xc3;
  const topology = 'Street accelerator snapshot topology is inconsistent.';
  const cases = [
    [base.subarray(0, 4095), 'Street accelerator snapshot is truncated.'],
    [utf8Split, 'Street snapshot header is not UTF-8: incomplete utf-8 byte sequence from index 4095'],
    [withHeaderText(base, JSON.stringify(headerOf(base)), 0), /^Street snapshot header is invalid: trailing characters at line 1 column \d+$/],
    [withHeaderText(base, `\uFEFF${JSON.stringify(headerOf(base))}`), 'Street snapshot header is invalid: unexpected byte order mark at line 1 column 1'],
    [replace('"version":7', '"version":7.0'), /^Street snapshot header is invalid: invalid type: floating point `7.0`, expected u32 at line 1 column \d+$/],
    [set('version', 8), 'Unsupported street accelerator snapshot kesu.street.accelerator version 8.'],
    [setArray('nodeLats', 'length', 2 ** 61), 'Street snapshot nodeLats range overflows.'],
    [addArray('extra', { type: 'Uint8Array', offset: 4095, length: 0 }), 'Street snapshot extra exceeds its file.'],
    [addArray('extra', { type: 'Float64Array', offset: 4100, length: 1 }), 'Street snapshot extra is misaligned.'],
    [addArray('extra', { type: 'Uint8Array', offset: 4097, length: 1 }), 'Street snapshot arrays nodeLats and extra overlap.'],
    [withHeader(Buffer.concat([base, Buffer.alloc(2)]), (h) => {
      h.arrays['x{}y'] = { type: 'Uint8Array', offset: base.length, length: 2 };
      h.arrays.z = { type: 'Uint8Array', offset: base.length + 1, length: 1 };
    }), 'Street snapshot arrays x{}y and z overlap.'],
    [addArray('extra', { type: 'Int16Array', offset: 4096, length: 0 }), 'Street snapshot declares an unsupported array type.'],
    [withHeader(base, (h) => { delete h.arrays.reciprocalEdgeFlags; }), 'Street snapshot is missing required reciprocalEdgeFlags data.'],
    [setArray('reciprocalEdgeFlags', 'offset', 100), 'Street snapshot reciprocalEdgeFlags exceeds its file.'],
    [withHeader(base, (h) => { delete h.arrays.reverseSources; }), 'Street snapshot is missing reverseSources.'],
    [setArray('edgeTargets', 'type', 'Int32Array'), 'Street snapshot edgeTargets has type Int32Array, expected Uint32Array.'],
    [withElement(base, 'edgeOffsets', 1, Uint32Array, 99), topology],
    [withElement(base, 'edgeDistances', 0, Float64Array, -1e-300), topology],
    [withElement(base, 'reciprocalEdgeFlags', 0, Uint8Array, 2), topology],
    [set('spatialNodeOrder', 'cell_then_source_node'), topology],
  ];
  for (const [bytes, message] of cases) {
    assert.throws(() => construct(bytes), (e) => {
      assert.equal(e.code, 'GenericFailure');
      if (message instanceof RegExp) assert.match(e.message, message);
      else assert.equal(e.message, message);
      return true;
    });
  }
});

test('file errors: the system text for a missing file, the open error otherwise', () => {
  assert.throws(() => new kernel.CoordinateKernel(path.join(dir, 'missing')),
    { code: 'GenericFailure', message: 'No such file or directory' });
  assert.throws(() => new kernel.CoordinateKernel(dir),
    { code: 'GenericFailure', message: 'Unable to open street snapshot: not a regular file' });
  const locked = fileOf(base);
  fs.chmodSync(locked, 0);
  if (process.getuid() !== 0) {
    assert.throws(() => new kernel.CoordinateKernel(locked),
      { code: 'GenericFailure', message: 'Unable to open street snapshot: Permission denied' });
  }
  fs.writeFileSync(path.join(dir, 'empty'), '');
  assert.throws(() => new kernel.CoordinateKernel(path.join(dir, 'empty')),
    { message: 'Street accelerator snapshot is truncated.' });
});

test('long edges cannot make a small snapshot claim memory out of proportion to it', () => {
  // 20,000 two-way edges over one patch of 64 x 63 cells: 2 MB of file asking the long-edge
  // index for 80 million filed edges. Each load runs in a child so that its peak is its own.
  const nodes = [];
  const twoWay = [];
  for (let i = 0; i < 20000; i++) {
    const lon = 8 + (i % 100) * 1e-6;
    const lat = 49 + Math.floor(i / 100) * 1e-7;
    nodes.push([lon, lat], [lon + 63 * 0.0025 + 0.001, lat + 62 * 0.0025 + 0.001]);
    twoWay.push([2 * i, 2 * i + 1]);
  }
  const crafted = path.join(dir, 'overlapping-long-edges');
  assert.ok(writeStreetSnapshot({ nodes, twoWay, cellDegrees: 0.0025 }, crafted).bytes < 2.2e6);
  const load = (file) => {
    const script = `
      const { CoordinateKernel } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
      let message = null;
      try { new CoordinateKernel(${JSON.stringify(file)}); } catch (e) { message = e.message; }
      process.stdout.write(JSON.stringify({ message, peakKb: process.resourceUsage().maxRSS }));`;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
    assert.equal(child.status, 0, child.stderr);
    return JSON.parse(child.stdout);
  };
  const plain = load(fileOf(base));
  assert.equal(plain.message, null);
  const refused = load(crafted);
  assert.equal(refused.message, 'Street accelerator snapshot long edges cover too many grid cells.');
  const extraMb = (refused.peakKb - plain.peakKb) / 1024;
  assert.ok(extraMb < 64, `the refused load peaked ${extraMb.toFixed(0)} MB above a plain one`);
});

test('a path that is not a string fails its conversion before any file is touched', () => {
  assert.throws(() => new kernel.CoordinateKernel(42),
    { code: 'StringExpected', message: 'Expected a string for text, got Number 42' });
  assert.throws(() => new kernel.CoordinateKernel(), { code: 'StringExpected' });
});

test('constructing a kernel starts the named endpoint-access workers', { skip: os.platform() !== 'linux' }, () => {
  construct(base);
  const names = fs.readdirSync('/proc/self/task')
    .map((t) => { try { return fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim(); } catch { return ''; } });
  const workers = names.filter((n) => n === 'kesu-endpoint-a').length;
  const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  assert.equal(workers, cpus <= 1 ? 0 : Math.min(cpus, 4));
});

const extracts = [
  ['osm-extra', 'monaco.osm.pbf'],
  ['rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf'],
  ['terre-haute', 'terre-haute.osm.pbf'],
];
for (const parts of extracts) {
  const pbf = sharedData(...parts);
  test(`the converted ${parts[1]} constructs`, { skip: pbf ? false : 'extract missing' }, () => {
    const file = path.join(dir, `${parts[1]}.snapshot`);
    const summary = convertOsm(pbf, file);
    assert.ok(summary.nodeCount > 1000, `${summary.nodeCount} nodes`);
    assert.equal(fs.statSync(file).size, summary.bytes);
    assert.ok(new kernel.CoordinateKernel(file) instanceof kernel.CoordinateKernel);
  });
}
