'use strict';
// The walkways of a prepared folder, for the walkway benchmarks (walkway_riders.js,
// walkway_barriers.js): the edges of its streets.snapshot flagged as not reciprocal, the
// snapshot tool's walkways (tools/street_islands.h), each once whichever way it runs.
const fs = require('node:fs');
const path = require('node:path');
const { readStreetGraph } = require('../tools/lib/street-graph');

// The walkways of the folder `dir`: a Map from a key of their ends to [lonA, latA, lonB, latB]
// and their metres, the ends in longitude order.
function preparedWalkways(dir) {
  const file = path.join(dir, 'streets.snapshot');
  const bytes = fs.readFileSync(file);
  const { offset, length } = JSON.parse(bytes.subarray(0, 4096).toString('utf8')).arrays.reciprocalEdgeFlags;
  const flags = bytes.subarray(offset, offset + length);
  const graph = readStreetGraph(file);
  const out = new Map();
  for (let u = 0; u + 1 < graph.edgeOffsets.length; u++) {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e++) {
      if (flags[e] !== 0) continue;
      const v = graph.edgeTargets[e];
      const ends = [[graph.nodeLons[u], graph.nodeLats[u]], [graph.nodeLons[v], graph.nodeLats[v]]].sort((a, b) => a[0] - b[0] || a[1] - b[1]);
      out.set(ends.map(([lon, lat]) => `${lon.toFixed(7)},${lat.toFixed(7)}`).join(' '), { ends: ends.flat(), metres: graph.edgeDistances[e] });
    }
  }
  return out;
}

module.exports = { preparedWalkways };
