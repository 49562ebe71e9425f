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

// Writes the snapshot of `graph` to `file` (`options`: the writer's options after the files,
// such as ['--islands', 'join']); returns the writer's summary (nodeCount, edgeCount, bytes,
// nodeOfInput, edgeOfInput).
function writeStreetSnapshot(graph, file, options = []) {
  const out = execFileSync(WRITER, ['-', file, ...options], { input: JSON.stringify(graph) });
  return JSON.parse(out.toString());
}

// Converts an .osm.pbf extract; returns the summary.
function convertOsm(pbf, file, options = []) {
  return JSON.parse(execFileSync(WRITER, [pbf, file, ...options]).toString());
}

// Writes the street CCH index (structure and metric file) of a snapshot's graph; returns its
// nodeCount and cchArcCount.
function writeStreetCch(snapshot, structure, metric) {
  return JSON.parse(execFileSync(CCH_WRITER, [snapshot, structure, metric]).toString());
}

// A kernel over a snapshot written at `snapshot` (from `graph`, or converted from the extract
// `osm`, with the writer's `options`) with its street CCH built beside it and attached by
// openPrepared.
function preparedStreets(snapshot, { graph, osm, options = [] }) {
  const { CoordinateKernel } = require('../../..');
  const summary = osm ? convertOsm(osm, snapshot, options) : writeStreetSnapshot(graph, snapshot, options);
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

// Writes a crafted snapshot straight from its columns, for files the snapshot tool would never
// write: `lats`, `lons` (Float64Array), `sources` and `targets` (Uint32Array, edges sorted by
// source) and `flags` (Uint8Array) of the directed edges; the grid as `cellDegrees`, `minLat`,
// `minLon`, `rows`, `columns` and its `spatialOffsets` (default: one cell holding every node).
// The file is then extended to `length` bytes with a hole. Edge lengths are planar metres.
function writeCraftedSnapshot(file, {
  lats, lons, sources, targets, flags, cellDegrees, minLat = 0, minLon = 0, rows = 1, columns = 1,
  spatialOffsets = Uint32Array.of(0, lats.length), length = 0,
}) {
  const n = lats.length;
  const m = targets.length;
  const edgeOffsets = new Uint32Array(n + 1);
  for (let e = 0; e < m; e++) edgeOffsets[sources[e] + 1]++;
  for (let u = 0; u < n; u++) edgeOffsets[u + 1] += edgeOffsets[u];
  const distances = new Float64Array(m);
  const reverseOffsets = new Uint32Array(n + 1);
  for (let e = 0; e < m; e++) {
    const u = sources[e], v = targets[e];
    const dx = (lons[v] - lons[u]) * 111320 * Math.cos((lats[u] * Math.PI) / 180);
    const dy = (lats[v] - lats[u]) * 110574;
    distances[e] = Math.sqrt(dx * dx + dy * dy);
    reverseOffsets[v + 1]++;
  }
  for (let u = 0; u < n; u++) reverseOffsets[u + 1] += reverseOffsets[u];
  const reverseSources = new Uint32Array(m);
  const reverseEdgeIndices = new Uint32Array(m);
  const next = reverseOffsets.slice(0, n);
  for (let e = 0; e < m; e++) {
    const k = next[targets[e]]++;
    reverseSources[k] = sources[e];
    reverseEdgeIndices[k] = e;
  }
  const arrays = {
    nodeLats: lats, nodeLons: lons, edgeOffsets, edgeTargets: targets, edgeDistances: distances,
    spatialOffsets, reverseOffsets, reverseSources, reverseEdgeIndices, reciprocalEdgeFlags: flags,
    componentByNode: new Int32Array(n),
  };
  const header = {
    magic: 'kesu.street.accelerator', version: 7, nodeCount: n, edgeCount: m, spatialMinLat: minLat,
    spatialMinLon: minLon, spatialCellDegrees: cellDegrees, spatialRows: rows, spatialColumns: columns,
    spatialNodeOrder: 'cell_then_source_node_id', arrays: {},
  };
  let offset = 4096;
  for (const [name, values] of Object.entries(arrays)) {
    offset = Math.ceil(offset / 8) * 8;
    header.arrays[name] = { type: values.constructor.name, offset, length: values.length };
    offset += values.byteLength;
  }
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, Buffer.from(JSON.stringify(header).padEnd(4096, ' ')), 0, 4096, 0);
    for (const [name, values] of Object.entries(arrays)) {
      fs.writeSync(fd, new Uint8Array(values.buffer, values.byteOffset, values.byteLength), 0, values.byteLength,
        header.arrays[name].offset);
    }
    fs.ftruncateSync(fd, Math.max(offset, length));
  } finally {
    fs.closeSync(fd);
  }
  return Math.max(offset, length);
}

module.exports = {
  writeStreetSnapshot, writeCraftedSnapshot, writeStreetCch, convertOsm, preparedStreets, tempDir, headerOf, withHeaderText, withHeader, withElement, WRITER,
  readStreetGraph,
};
