'use strict';
// Reads a drive graph file (written by osm-to-drive-graph, layout in tools/drive_graph_file.h)
// into the arrays of a DriveKernelInput: coordinates, CSR offsets and targets, metres and
// seconds per edge.
const fs = require('node:fs');

function readDriveGraph(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length < 32 || bytes.toString('latin1', 0, 8) !== 'KESUDRG1') {
    throw new Error(`${file}: not a drive graph file`);
  }
  const nodeCount = bytes.readUInt32LE(8);
  const edgeCount = bytes.readUInt32LE(12);
  let offset = 32;
  // Each array is copied out, so its buffer is aligned and belongs to it alone.
  const take = (Type, count) => {
    const length = count * Type.BYTES_PER_ELEMENT;
    if (offset + length > bytes.length) throw new Error(`${file}: truncated`);
    const array = new Type(count);
    new Uint8Array(array.buffer).set(bytes.subarray(offset, offset + length));
    offset += Math.ceil(length / 8) * 8;
    return array;
  };
  return {
    nodeCount,
    nodeLats: take(Float64Array, nodeCount),
    nodeLons: take(Float64Array, nodeCount),
    edgeOffsets: take(Uint32Array, nodeCount + 1),
    edgeTargets: take(Uint32Array, edgeCount),
    edgeDistances: take(Float64Array, edgeCount),
    edgeTravelTimes: take(Float64Array, edgeCount),
  };
}

module.exports = { readDriveGraph };
