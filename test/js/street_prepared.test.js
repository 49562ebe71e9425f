'use strict';
// CoordinateKernel.openPrepared, diagnostics, memoryUsageJson and streetCchLoadDiagnostics.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, writeStreetCch, tempDir } = require('./helpers/street');

const dir = tempDir('street-prepared');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

function lattice(size) {
  const nodes = [];
  const twoWay = [];
  for (let r = 0; r < size; r++) {
    for (let c = 0; c < size; c++) {
      nodes.push([8.47 + c * 0.0014, 49.48 + r * 0.0009]);
      if (c + 1 < size) twoWay.push([r * size + c, r * size + c + 1]);
      if (r + 1 < size) twoWay.push([r * size + c, (r + 1) * size + c]);
    }
  }
  return { nodes, twoWay };
}

const snapshot = file('lattice');
const { nodeCount, edgeCount } = writeStreetSnapshot(lattice(4), snapshot);
const index = { structurePath: file('lattice.structure'), metricPath: file('lattice.metric') };
const { cchArcCount } = writeStreetCch(snapshot, index.structurePath, index.metricPath);
writeStreetSnapshot(lattice(3), file('small'));
const otherIndex = { structurePath: file('small.structure'), metricPath: file('small.metric') };
writeStreetCch(file('small'), otherIndex.structurePath, otherIndex.metricPath);
const size = (f) => fs.statSync(f).size;

async function collect() {
  for (let i = 0; i < 10; i++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test('openPrepared opens a snapshot with its index attached', () => {
  const kernel = CoordinateKernel.openPrepared(snapshot, index);
  assert.ok(kernel instanceof CoordinateKernel);
  const loaded = kernel.streetCchLoadDiagnostics();
  assert.deepEqual(Object.keys(loaded), ['nodeCount', 'cchArcCount', 'distanceUnitsPerMeter', 'workspaceBytes', 'loadNs']);
  assert.equal(loaded.nodeCount, nodeCount);
  assert.equal(loaded.cchArcCount, cchArcCount);
  assert.equal(loaded.distanceUnitsPerMeter, 10000);
  assert.equal(loaded.workspaceBytes, 0);
  assert.ok(loaded.loadNs > 0);
  const memory = JSON.parse(kernel.memoryUsageJson());
  assert.equal(memory.sharedMappedFileBytes, size(snapshot) + size(index.structurePath) + size(index.metricPath));
  assert.equal(memory.cchPathScratchBytes, 0);

  const again = CoordinateKernel.openPrepared(snapshot, index);
  assert.equal(again.diagnostics().sharedStreetOwners, 2);
  assert.equal(new CoordinateKernel(snapshot).streetCchLoadDiagnostics(), null);
});

test('openPrepared refuses bad arguments and files, keeping nothing', () => {
  const missing = file('missing');
  assert.throws(() => CoordinateKernel.openPrepared(missing, { structurePath: index.structurePath }),
    { code: 'InvalidArg', message: 'Missing field `metricPath`' });
  assert.throws(() => CoordinateKernel.openPrepared(snapshot, { structurePath: 7, metricPath: index.metricPath }),
    { code: 'StringExpected', message: 'Expected a string for text, got Number 7 on StreetCchLoadInput.structurePath' });
  assert.throws(() => CoordinateKernel.openPrepared(42, index), { code: 'StringExpected' });

  const kept = new CoordinateKernel(snapshot);
  const before = kept.diagnostics().sharedStreetOwners;
  assert.throws(() => CoordinateKernel.openPrepared(snapshot, otherIndex),
    { code: 'GenericFailure', message: 'Street CCH index does not match the active street snapshot.' });
  assert.throws(() => CoordinateKernel.openPrepared(dir, { structurePath: missing, metricPath: missing }),
    { code: 'GenericFailure', message: 'Unable to open street snapshot: not a regular file' });
  assert.throws(() => CoordinateKernel.openPrepared(snapshot, { structurePath: missing, metricPath: missing }),
    { code: 'GenericFailure', message: 'No such file or directory' });
  assert.equal(kept.diagnostics().sharedStreetOwners, before, 'failed openings hold no share of the snapshot');
});

test('diagnostics and memoryUsageJson of a new kernel', () => {
  const kernel = new CoordinateKernel(snapshot);
  const d = kernel.diagnostics();
  assert.deepEqual(Object.keys(d), [
    'sharedStreetOwners', 'snapshotVersion', 'snapshotBytes', 'nodeCount', 'edgeCount', 'reverseEdgeCount',
    'reverseGraphBytes', 'workspaceBytes', 'accessProfileBytes', 'nativeResidentBytes',
  ]);
  assert.equal(d.snapshotVersion, 7);
  assert.equal(d.snapshotBytes, size(snapshot));
  assert.equal(d.nodeCount, nodeCount);
  assert.equal(d.edgeCount, edgeCount);
  assert.equal(d.reverseEdgeCount, edgeCount);
  for (const key of ['reverseGraphBytes', 'workspaceBytes', 'accessProfileBytes', 'nativeResidentBytes']) {
    assert.equal(d[key], 0, key);
  }
  const text = kernel.memoryUsageJson();
  assert.ok(text.startsWith('{"accessHeapBytes":'));
  assert.doesNotMatch(text, /\s/);
  const memory = JSON.parse(text);
  const keys = Object.keys(memory);
  assert.deepEqual(keys, [...keys].sort());
  assert.equal(keys.length, 10);
  for (const [key, value] of Object.entries(memory)) {
    if (key === 'sharedMappedFileBytes') assert.equal(value, size(snapshot));
    else if (key === 'sharedHeapBytes') assert.ok(value > 0);
    else assert.equal(value, 0, key);
  }
});

test('two kernels on one file report two owners, then one once a kernel is collected', async () => {
  const own = file('owners');
  writeStreetSnapshot(lattice(2), own);
  const link = file('owners-link');
  fs.symlinkSync(own, link);
  const first = new CoordinateKernel(own);
  (() => {
    const second = new CoordinateKernel(link);
    assert.equal(second.diagnostics().sharedStreetOwners, 2);
    assert.equal(first.diagnostics().sharedStreetOwners, 2);
  })();
  await collect();
  assert.equal(first.diagnostics().sharedStreetOwners, 1);
});
