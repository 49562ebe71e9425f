'use strict';
// Reads the forward street graph of a snapshot file straight from its arrays: node coordinates,
// the CSR of edges (edge id = CSR position) and, when the snapshot has them, componentByNode
// and componentLengthKm.

const fs = require('node:fs');

const ARRAY_TYPES = { Float64Array, Uint32Array, Int32Array, Uint8Array };

function readStreetGraph(file) {
  const bytes = fs.readFileSync(file);
  const { arrays } = JSON.parse(bytes.subarray(0, 4096).toString('utf8'));
  const view = (name) => {
    if (!arrays[name]) return null;
    const { type, offset, length } = arrays[name];
    const Type = ARRAY_TYPES[type];
    const start = bytes.byteOffset + offset;
    return new Type(bytes.buffer.slice(start, start + length * Type.BYTES_PER_ELEMENT));
  };
  return {
    nodeLons: view('nodeLons'), nodeLats: view('nodeLats'), edgeOffsets: view('edgeOffsets'),
    edgeTargets: view('edgeTargets'), edgeDistances: view('edgeDistances'), componentByNode: view('componentByNode'),
    componentLengthKm: view('componentLengthKm'),
  };
}

module.exports = { readStreetGraph };
