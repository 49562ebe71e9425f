'use strict';
// CoordinateKernel.buildStreetCchIndex: the record it reads, its failures in order, the unit
// rounding of edge lengths as written to the metric file, and the result it reports.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, tempDir } = require('./helpers/street');

const dir = tempDir('street-cch-js');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let counter = 0;
// A kernel over two nodes joined by a two-way street of `meters`.
function oneStreet(meters) {
  const file = path.join(dir, `street-${counter++}`);
  writeStreetSnapshot({ nodes: [[8.47, 49.48], [8.471, 49.48]], twoWay: [[0, 1, meters]] }, file);
  return new CoordinateKernel(file);
}

function fails(call, code, message) {
  assert.throws(call, (e) => {
    assert.equal(e.code, code);
    assert.equal(e.message, message);
    return true;
  });
}

const target = (name) => path.join(dir, name);

test('the build reads its record and reports the files it wrote', () => {
  const k = oneStreet(0.00025);
  const result = k.buildStreetCchIndex({ structurePath: target('a.cch'), metricPath: target('a.metric') });
  assert.deepEqual(Object.keys(result), [
    'nodeCount', 'edgeCount', 'cchArcCount', 'distanceUnitsPerMeter', 'orderNs', 'structureNs',
    'customizationNs', 'persistenceNs', 'totalNs', 'structureBytes', 'metricBytes',
  ]);
  assert.equal(result.nodeCount, 2);
  assert.equal(result.edgeCount, 2);
  assert.equal(result.cchArcCount, 1);
  assert.equal(result.distanceUnitsPerMeter, 10000);
  assert.equal(result.structureBytes, fs.statSync(target('a.cch')).size);
  assert.equal(result.metricBytes, fs.statSync(target('a.metric')).size);
  for (const key of ['orderNs', 'structureNs', 'customizationNs', 'persistenceNs', 'totalNs']) {
    assert.equal(typeof result[key], 'number');
  }
  // 0.00025 m is 2.5 units, rounded half away from zero; the forward weights start at byte 32.
  assert.equal(fs.readFileSync(target('a.metric')).readUInt32LE(32), 3);
  assert.equal(fs.readdirSync(dir).filter((f) => f.endsWith('.tmp')).length, 0);

  const degree = k.buildStreetCchIndex({
    structurePath: target('b.cch'), metricPath: target('b.metric'), orderStrategy: 'degree',
  });
  assert.equal(degree.cchArcCount, 1);
  k.buildStreetCchIndex({ structurePath: target('c.cch'), metricPath: target('c.metric'), orderStrategy: undefined });
  assert.deepEqual(fs.readFileSync(target('c.cch')), fs.readFileSync(target('a.cch')));
});

test('failures come in their order', () => {
  const good = oneStreet(50);
  const tooLong = oneStreet(214748.3647);
  const missing = 'Street CCH destination directory does not exist.';
  const edge = 'Street CCH metric requires finite non-negative edges no longer than 214748.365 m.';
  const strategy = 'Street CCH orderStrategy must be inertial or degree.';
  const ok = { structurePath: target('e.cch'), metricPath: target('e.metric') };
  const cases = [
    [tooLong, { ...ok, structurePath: 'bare.cch', orderStrategy: 'x' }, missing],
    [tooLong, { ...ok, metricPath: target('none/e.metric'), orderStrategy: 'x' }, missing],
    [tooLong, { ...ok, orderStrategy: 'x' }, edge],
    [good, { ...ok, structurePath: './bare.cch', orderStrategy: 'Inertial' }, strategy],
    [good, { ...ok, orderStrategy: '' }, strategy],
    [good, { ...ok, metricPath: ok.structurePath },
      'Unable to persist street CCH index: structurePath and metricPath name the same file'],
  ];
  for (const [k, input, message] of cases) fails(() => k.buildStreetCchIndex(input), 'GenericFailure', message);
  assert.equal(fs.existsSync(ok.structurePath), false);

  fails(() => good.buildStreetCchIndex({ metricPath: ok.metricPath }), 'InvalidArg', 'Missing field `structurePath`');
  fails(() => good.buildStreetCchIndex({ ...ok, orderStrategy: 7 }), 'StringExpected',
    'Expected a string for text, got Number 7 on StreetCchBuildInput.orderStrategy');
});
