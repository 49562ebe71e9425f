'use strict';
// CoordinateKernel.buildStreetCchIndex: the record it reads, its failures in order, the unit
// rounding of edge lengths as written to the metric file, and the result it reports.
// CoordinateKernel.probeStreetCch on indexes attached by openPrepared: its checks, and every
// pair of nodes forward and reverse against a Dijkstra on seeded random street graphs.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, tempDir } = require('./helpers/street');
const { random } = require('../../tools/lib/random');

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

// A street graph of `n` nodes over about 700 m: random streets, most two-way, lengths with
// repeats and zeros, a few loops; sparse ones fall apart into components.
function randomGraph(next, n) {
  const nodes = [];
  for (let i = 0; i < n; i++) nodes.push([8.47 + next() * 0.01, 49.48 + next() * 0.01]);
  const length = () => {
    const p = next();
    if (p < 0.05) return 0;
    if (p < 0.15) return 100;
    return Math.round(next() * 4e6) / 1e4 + 0.00005 * (next() < 0.1);
  };
  const edges = [];
  const streets = Math.floor(next() * 2 * n);
  for (let s = 0; s < streets; s++) {
    const a = Math.floor(next() * n);
    const b = next() < 0.03 ? a : Math.floor(next() * n);
    const m = length();
    edges.push([a, b, m]);
    if (next() < 0.7) edges.push([b, a, next() < 0.1 ? length() : m]);
  }
  return { nodes, edges, cellDegrees: 0.002 };
}

// Street distances in units from `source` over the graph's input nodes, following the edges
// forward or backward; Infinity when unreached.
function dijkstraUnits(graph, source, reverse) {
  const n = graph.nodes.length;
  const dist = new Array(n).fill(Infinity);
  const done = new Array(n).fill(false);
  dist[source] = 0;
  for (;;) {
    let u = -1;
    for (let v = 0; v < n; v++) if (!done[v] && dist[v] < Infinity && (u < 0 || dist[v] < dist[u])) u = v;
    if (u < 0) return dist;
    done[u] = true;
    for (const [a, b, m] of graph.edges) {
      const [from, to] = reverse ? [b, a] : [a, b];
      if (from === u) dist[to] = Math.min(dist[to], dist[u] + Math.round(m * 10000));
    }
  }
}

// A kernel over `graph` opened with its index attached.
function prepared(graph, name) {
  const snapshot = target(`${name}.snapshot`);
  const { nodeOfInput } = writeStreetSnapshot(graph, snapshot);
  const index = { structurePath: target(`${name}.cch`), metricPath: target(`${name}.metric`) };
  new CoordinateKernel(snapshot).buildStreetCchIndex(index);
  return { kernel: CoordinateKernel.openPrepared(snapshot, index), nodeOfInput, snapshot, index };
}

test('probes check their input, then the index', () => {
  const { kernel, snapshot } = prepared({ nodes: [[8.47, 49.48], [8.471, 49.48]], twoWay: [[0, 1, 70]] }, 'checks');
  const bare = new CoordinateKernel(snapshot);
  const inconsistent = 'Street CCH probe sources or targets are inconsistent.';
  const outside = 'Street CCH probe node is outside the active snapshot.';
  const cases = [
    [{ sourceNodes: [], sourceDistancesM: [], targetNodes: [0] }, inconsistent],
    [{ sourceNodes: [0, 1], sourceDistancesM: [0], targetNodes: [0] }, inconsistent],
    [{ sourceNodes: [0], sourceDistancesM: [0], targetNodes: [] }, inconsistent],
    [{ sourceNodes: [0], sourceDistancesM: [NaN], targetNodes: [5] }, inconsistent],
    [{ sourceNodes: [0], sourceDistancesM: [-1], targetNodes: [0] }, inconsistent],
    [{ sourceNodes: [2], sourceDistancesM: [0], targetNodes: [0] }, outside],
    [{ sourceNodes: [0], sourceDistancesM: [0], targetNodes: [0, 2] }, outside],
  ];
  for (const [input, message] of cases) {
    fails(() => bare.probeStreetCch(input), 'GenericFailure', message);
    fails(() => kernel.probeStreetCch(input), 'GenericFailure', message);
  }
  const fine = { sourceNodes: [0], sourceDistancesM: [-0], targetNodes: [0, 1] };
  fails(() => bare.probeStreetCch(fine), 'GenericFailure', 'Street CCH index is not loaded.');
  const result = kernel.probeStreetCch(fine);
  assert.deepEqual(Object.keys(result), ['distancesM', 'queryNs', 'sourceCount', 'targetCount']);
  assert.deepEqual(result.distancesM, [0, 70]);
  assert.ok(Array.isArray(result.distancesM));
  assert.equal(result.sourceCount, 1);
  assert.equal(result.targetCount, 2);
  assert.deepEqual(kernel.probeStreetCch({ ...fine, sourceDistancesM: [300000] }).distancesM, [214748.3646, -1]);
  fails(() => kernel.probeStreetCch({ sourceDistancesM: [0], targetNodes: [0] }), 'InvalidArg',
    'Missing field `sourceNodes`');
});

test('probes equal a Dijkstra for every pair, forward and reverse', () => {
  const next = random(1312);
  for (let g = 0; g < 16; g++) {
    const graph = randomGraph(next, 2 + Math.floor(next() * 24));
    const { kernel, nodeOfInput } = prepared(graph, `random-${g}`);
    const n = graph.nodes.length;
    const all = nodeOfInput.slice();
    for (const reverse of [false, true]) {
      for (let s = 0; s < n; s++) {
        const expected = dijkstraUnits(graph, s, reverse).map((u) => (u < 0x7fffffff ? u / 10000 : -1));
        const found = kernel.probeStreetCch({
          sourceNodes: [nodeOfInput[s]], sourceDistancesM: [0], targetNodes: all, reverse,
        });
        assert.deepEqual(found.distancesM, expected, `graph ${g} source ${s} reverse ${reverse}`);
      }
    }
  }
});

test('rebuilding the files of an attached index leaves its kernel answering', () => {
  const next = random(77);
  const first = prepared(randomGraph(next, 20), 'rebuilt');
  const all = first.nodeOfInput.slice();
  const probe = () => first.kernel.probeStreetCch({ sourceNodes: [all[0]], sourceDistancesM: [0], targetNodes: all });
  const before = probe().distancesM;
  const otherSnapshot = target('other.snapshot');
  writeStreetSnapshot(randomGraph(next, 40), otherSnapshot);
  new CoordinateKernel(otherSnapshot).buildStreetCchIndex({ ...first.index, orderStrategy: 'degree' });
  assert.deepEqual(probe().distancesM, before);
  const other = CoordinateKernel.openPrepared(otherSnapshot, first.index);
  assert.equal(other.streetCchLoadDiagnostics().nodeCount, 40);
  assert.deepEqual(probe().distancesM, before);
});
