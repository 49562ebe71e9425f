'use strict';
// Street snapshots for the tests: small JSON street graphs written by the tools' snapshot
// writer (build/tools/kesu_street_snapshot), and one-field mutations of a written snapshot.
//
//   const { nodeOfInput } = writeStreetSnapshot({
//     nodes: [[8.47, 49.48], [8.4714, 49.48]],   // [lon, lat] (optionally a third value: source id)
//     twoWay: [[0, 1]],                          // [a, b] or [a, b, metres]: both directions
//     edges: [[1, 0, 120]],                      // one direction; a fourth value forces the flag
//     cellDegrees: 0.001,                        // optional grid cell size
//   }, file);
//   writeStreetCch(file, structureFile, metricFile);  // its street CCH index
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { readStreetGraph } = require('../../../tools/lib/street-graph');

const ROOT = path.join(__dirname, '..', '..', '..');
const WRITER = path.join(ROOT, 'build', 'tools', 'kesu_street_snapshot');
const CCH_WRITER = path.join(ROOT, 'build', 'tools', 'kesu_street_cch');

// Writes the snapshot of `graph` to `file`; returns the writer's summary (nodeCount,
// edgeCount, bytes, nodeOfInput, edgeOfInput).
function writeStreetSnapshot(graph, file) {
  const out = execFileSync(WRITER, ['-', file], { input: JSON.stringify(graph) });
  return JSON.parse(out.toString());
}

// Converts an .osm.pbf extract; returns the summary.
function convertOsm(pbf, file) {
  return JSON.parse(execFileSync(WRITER, [pbf, file]).toString());
}

// Writes the street CCH index (structure and metric file) of a snapshot's graph; returns its
// nodeCount and cchArcCount.
function writeStreetCch(snapshot, structure, metric) {
  return JSON.parse(execFileSync(CCH_WRITER, [snapshot, structure, metric]).toString());
}

// A kernel over a snapshot written at `snapshot` (from `graph`, or converted from the extract
// `osm`) with its street CCH built beside it and attached by openPrepared.
function preparedStreets(snapshot, { graph, osm }) {
  const { CoordinateKernel } = require('../../..');
  const summary = osm ? convertOsm(osm, snapshot) : writeStreetSnapshot(graph, snapshot);
  const index = { structurePath: `${snapshot}.cch`, metricPath: `${snapshot}.metric` };
  new CoordinateKernel(snapshot).buildStreetCchIndex(index);
  return { k: CoordinateKernel.openPrepared(snapshot, index), snapshot, summary };
}

function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kesu-${tag}-`));
}

// The header of snapshot bytes as an object.
function headerOf(bytes) {
  return JSON.parse(bytes.subarray(0, 4096).toString('utf8'));
}

// A copy of `bytes` whose header area holds `text` padded with `pad` bytes.
function withHeaderText(bytes, text, pad = 0x20) {
  const out = Buffer.from(bytes);
  out.fill(pad, 0, 4096);
  Buffer.from(text, 'utf8').copy(out, 0);
  return out;
}

function withHeader(bytes, edit) {
  const header = headerOf(bytes);
  edit(header);
  return withHeaderText(bytes, JSON.stringify(header));
}

// A copy with element `index` of array `name` set to `value` through a typed array of `Type`.
function withElement(bytes, name, index, Type, value) {
  const out = Buffer.from(bytes);
  const { offset } = headerOf(bytes).arrays[name];
  new Type(out.buffer, out.byteOffset + offset + index * Type.BYTES_PER_ELEMENT, 1)[0] = value;
  return out;
}

// The shared data folder beside the checkout (or beside the folder of worktrees), or null.
function sharedData(...parts) {
  for (const up of [['..'], ['..', '..']]) {
    const file = path.join(ROOT, ...up, 'shared', 'data', ...parts);
    if (fs.existsSync(file)) return file;
  }
  return null;
}

module.exports = {
  writeStreetSnapshot, writeStreetCch, convertOsm, preparedStreets, tempDir, headerOf, withHeaderText, withHeader, withElement, sharedData, WRITER,
  readStreetGraph,
};
