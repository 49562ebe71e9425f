'use strict';
// CoordinateKernel.configureTerminalAccess and hasAuthorizedEndpointAccess: a table of terminal
// access files one change away from a valid one, each with its message; the flag before and
// after; kernels on other snapshots; and the footways of Monaco as a real overlay.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, tempDir, headerOf } = require('./helpers/street');
const { sharedData } = require('./helpers/data');

const dir = tempDir('terminal-access');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

// Two two-way streets about 300 m apart: two components.
function twoStreets(shift = 0) {
  return {
    nodes: [[8.47 + shift, 49.48], [8.4755 + shift, 49.48], [8.47 + shift, 49.4827], [8.4755 + shift, 49.4827]],
    twoWay: [[0, 1], [2, 3]],
  };
}
const snapshot = file('streets');
const { nodeCount, edgeCount, nodeOfInput } = writeStreetSnapshot(twoStreets(), snapshot);
const header = headerOf(fs.readFileSync(snapshot));
const componentCount = header.arrays.componentLengthKm.length;
const componentOf = (node) => fs.readFileSync(snapshot).readInt32LE(header.arrays.componentByNode.offset + 4 * node);
const [lon1, lat1] = twoStreets().nodes[1];
const [lon2, lat2] = twoStreets().nodes[2];

// Overlay: a twin of street node 1, a node of its own, a twin of street node 2; a two-way
// walkway, a one-way one and a self-loop; the second street's component is the boundary.
function validOverlay() {
  return {
    schemaVersion: 'kesu.street.terminal-access.v1',
    publicNodeCount: nodeCount,
    publicEdgeCount: edgeCount,
    nodeLons: [lon1, 8.473, lon2],
    nodeLats: [lat1, 49.4814, lat2],
    publicNodes: [nodeOfInput[1], 4294967295, nodeOfInput[2]],
    edgeSources: [0, 1, 1, 1],
    edgeTargets: [1, 0, 2, 1],
    edgeDistancesM: [180, 180, 160.5, 4],
    boundaryComponents: [componentOf(nodeOfInput[2])],
  };
}
const FIELDS = Object.keys(validOverlay());

function writeOverlay(name, content) {
  const target = file(name);
  fs.writeFileSync(target, typeof content === 'string' ? content : JSON.stringify(content));
  return target;
}
const edited = (edit) => {
  const overlay = validOverlay();
  edit(overlay);
  return overlay;
};
const dimensions = 'Terminal access graph dimensions or public graph identity differ.';
const nodeInvalid = 'Terminal access node is invalid or does not match its public node.';
const edgeInvalid = 'Terminal access edge is invalid.';
const invalid = (text) => new RegExp(`^Invalid terminal access graph: ${text}$`);

test('one change away from a valid terminal access file', () => {
  const valid = JSON.stringify(validOverlay());
  const cases = [
    ['valid', validOverlay(), null],
    ['array form', JSON.stringify(FIELDS.map((k) => validOverlay()[k])), null],
    ['unknown key', edited((o) => { o.comment = { anything: [1, 'two', null] }; }), null],
    ['twin 5e-11 degrees off', edited((o) => { o.nodeLats[0] += 5e-11; }), null],
    ['self-loop only', edited((o) => { o.edgeSources = [1]; o.edgeTargets = [1]; o.edgeDistancesM = [4]; }), null],
    ['no overlay at all', edited((o) => { for (const k of FIELDS.slice(3, 9)) o[k] = []; }), null],
    ['repeated boundary component', edited((o) => { o.boundaryComponents.push(o.boundaryComponents[0]); }), null],

    ['schema', edited((o) => { o.schemaVersion = 'kesu.street.terminal-access.v2'; }), dimensions],
    ['public node count', edited((o) => { o.publicNodeCount += 1; }), dimensions],
    ['public edge count', edited((o) => { o.publicEdgeCount -= 1; }), dimensions],
    ['short nodeLats', edited((o) => { o.nodeLats.pop(); }), dimensions],
    ['short publicNodes', edited((o) => { o.publicNodes.pop(); }), dimensions],
    ['short edgeTargets', edited((o) => { o.edgeTargets.pop(); }), dimensions],
    ['long edgeDistancesM', edited((o) => { o.edgeDistancesM.push(1); }), dimensions],
    ['no boundary component', edited((o) => { o.boundaryComponents = []; }), dimensions],
    ['boundary component past the table', edited((o) => { o.boundaryComponents = [componentCount]; }), dimensions],

    ['twin 2e-10 degrees off', edited((o) => { o.nodeLons[2] += 2e-10; }), nodeInvalid],
    ['duplicate twin', edited((o) => {
      o.publicNodes[2] = o.publicNodes[0];
      o.nodeLons[2] = lon1;
      o.nodeLats[2] = lat1;
    }), nodeInvalid],
    ['twin past the street nodes', edited((o) => { o.publicNodes[1] = nodeCount; }), nodeInvalid],
    ['latitude beyond 90', edited((o) => { o.nodeLats[1] = 90.5; }), nodeInvalid],
    ['longitude beyond 180', edited((o) => { o.nodeLons[1] = -180.25; }), nodeInvalid],

    ['zero-length edge', edited((o) => { o.edgeDistancesM[1] = 0; }), edgeInvalid],
    ['negative edge', edited((o) => { o.edgeDistancesM[0] = -3; }), edgeInvalid],
    ['edge from a missing node', edited((o) => { o.edgeSources[2] = 3; }), edgeInvalid],
    ['edge to a missing node', edited((o) => { o.edgeTargets[3] = 3; }), edgeInvalid],

    ['missing field', edited((o) => { delete o.edgeTargets; }),
      invalid('missing field `edgeTargets` at line 1 column \\d+')],
    ['duplicate field', valid.replace('"nodeLons"', '"nodeLats":[0],"nodeLons"'),
      invalid('duplicate field `nodeLats` at line 1 column \\d+')],
    ['fraction in an integer field', valid.replace('"edgeSources":[0', '"edgeSources":[0.0'),
      invalid('invalid type: floating point `0.0`, expected u32 at line 1 column \\d+')],
    ['exponent in an integer field', valid.replace('"edgeSources":[0', '"edgeSources":[0e0'),
      invalid('invalid type: floating point `0e0`, expected u32 at line 1 column \\d+')],
    ['negative integer', valid.replace('"edgeSources":[0', '"edgeSources":[-1'),
      invalid('invalid value: integer `-1`, expected u32 at line 1 column \\d+')],
    ['array form of nine', JSON.stringify(FIELDS.slice(0, 9).map((k) => validOverlay()[k])),
      invalid('invalid length 9, expected struct TerminalAccessFile with 10 elements at line 1 column \\d+')],
    ['a string', '"kesu.street.terminal-access.v1"',
      invalid('invalid type: string "kesu.street.terminal-access.v1", expected struct TerminalAccessFile '
        + 'at line 1 column \\d+')],
    ['trailing text', `${valid}\n}`,
      invalid('parse error at line 2, column 1: syntax error while parsing value - unexpected \'}\'; '
        + 'expected end of input')],
    ['byte order mark', `\uFEFF${valid}`, invalid('unexpected byte order mark at line 1 column 1')],
    ['NUL after the document', `${valid}\0}`, invalid(`trailing characters at line 1 column ${valid.length + 1}`)],
    ['truncated', valid.slice(0, -1),
      invalid('parse error at line 1, column \\d+: syntax error while parsing object - unexpected end of input; '
        + 'expected \'}\'')],
  ];
  for (const [name, content, message] of cases) {
    const overlay = writeOverlay(`case-${name.replace(/\W+/g, '-')}.json`, content);
    const kernel = new CoordinateKernel(snapshot);
    if (message === null) {
      kernel.configureTerminalAccess(overlay);
      assert.equal(kernel.hasAuthorizedEndpointAccess(), true, name);
    } else {
      assert.throws(() => kernel.configureTerminalAccess(overlay), { code: 'GenericFailure', message }, name);
      assert.equal(kernel.hasAuthorizedEndpointAccess(), false, name);
    }
  }
});

test('files that cannot be read and snapshots without components', () => {
  const kernel = new CoordinateKernel(snapshot);
  assert.throws(() => kernel.configureTerminalAccess(file('missing.json')),
    { code: 'GenericFailure', message: 'No such file or directory' });
  assert.throws(() => kernel.configureTerminalAccess(dir),
    { code: 'GenericFailure', message: 'Cannot open terminal access graph: not a regular file' });
  assert.throws(() => kernel.configureTerminalAccess(7), { code: 'StringExpected' });
  assert.throws(() => kernel.configureTerminalAccess(), { code: 'StringExpected' });

  const bare = file('bare-streets');
  writeStreetSnapshot({ ...twoStreets(), components: false }, bare);
  assert.throws(() => new CoordinateKernel(bare).configureTerminalAccess(writeOverlay('bare.json', validOverlay())),
    { code: 'GenericFailure', message: 'Street snapshot is missing componentLengthKm.' });
});

test('the access flag: off, on, and on after a failed reconfiguration', () => {
  const kernel = new CoordinateKernel(snapshot);
  assert.equal(kernel.hasAuthorizedEndpointAccess(), false);
  const overlay = writeOverlay('flag.json', validOverlay());
  assert.equal(kernel.configureTerminalAccess(overlay), undefined);
  assert.equal(kernel.hasAuthorizedEndpointAccess(), true);
  assert.throws(() => kernel.configureTerminalAccess(writeOverlay('flag-broken.json', '{')));
  assert.equal(kernel.hasAuthorizedEndpointAccess(), true);
  // Configuring the same file again is fine too.
  kernel.configureTerminalAccess(overlay);
  assert.equal(kernel.hasAuthorizedEndpointAccess(), true);
});

test('kernels share a graph over one snapshot; another snapshot checks the file afresh', () => {
  const overlay = writeOverlay('shared.json', validOverlay());
  const first = new CoordinateKernel(snapshot);
  const second = new CoordinateKernel(snapshot);
  const heap = (k) => JSON.parse(k.memoryUsageJson()).sharedHeapBytes;
  const before = heap(first);
  first.configureTerminalAccess(overlay);
  second.configureTerminalAccess(overlay);
  assert.ok(heap(first) > before);
  assert.equal(heap(second), heap(first));

  // While `first` holds the graph: a snapshot whose twins lie elsewhere, and one of other counts.
  const shifted = file('shifted-streets');
  writeStreetSnapshot(twoStreets(0.00001), shifted);
  assert.throws(() => new CoordinateKernel(shifted).configureTerminalAccess(overlay),
    { code: 'GenericFailure', message: nodeInvalid });
  const bigger = file('bigger-streets');
  writeStreetSnapshot({ ...twoStreets(), edges: [[0, 3]] }, bigger);
  assert.throws(() => new CoordinateKernel(bigger).configureTerminalAccess(overlay),
    { code: 'GenericFailure', message: dimensions });
  assert.equal(first.hasAuthorizedEndpointAccess(), true);
});

test('the footways of Monaco load as an overlay over its other streets', (t) => {
  const pbf = sharedData('osm-extra', 'monaco.osm.pbf');
  if (!pbf) return t.skip('the Monaco extract is not in the shared data folder');
  const tool = path.join(__dirname, '..', '..', 'build', 'tools', 'kesu_terminal_overlay');
  const streets = file('monaco-streets');
  const overlay = file('monaco-footways.json');
  const summary = JSON.parse(execFileSync(tool, [pbf, streets, overlay]).toString());
  assert.ok(summary.overlayNodes > 1000 && summary.twins > 100 && summary.overlayEdges > 2000);
  const kernel = new CoordinateKernel(streets);
  kernel.configureTerminalAccess(overlay);
  assert.equal(kernel.hasAuthorizedEndpointAccess(), true);
});
