'use strict';
// A brute-force street matrix for the differential tests: whole-graph Dijkstra from each
// origin's seeds in street CCH units (edge lengths and seed distances rounded to 1/10000 m,
// as the index stores them), the walk along a shared edge, and 0 between equal points.
const { dijkstra, sameEdgeDistance } = require('./access_reference');

const units = (m) => Math.round(m * 10000);

// The graph with its edge lengths in units.
function inUnits(g) {
  return { ...g, lengths: Float64Array.from(g.lengths, units) };
}

// Origin-major distances in metres (Infinity where none within `bound`); `seeds` are the
// coordinates' [{d, node}] lists, origins then destinations.
function referenceStreetMatrix(g, origins, destinations, originSeeds, destinationSeeds, bound) {
  const gu = inUnits(g), limit = units(bound);
  const out = [];
  for (let i = 0; i < origins.length; i++) {
    const dist = dijkstra(gu, originSeeds[i].map((s) => ({ d: units(s.d), node: s.node })), true, limit);
    for (let j = 0; j < destinations.length; j++) {
      let best = Infinity;
      for (const s of destinationSeeds[j]) best = Math.min(best, dist[s.node] + units(s.d));
      let v = best <= limit ? best / 10000 : Infinity;
      const same = sameEdgeDistance(g, originSeeds[i], origins[i], destinationSeeds[j], destinations[j], bound);
      if (same !== null) v = Math.min(v, same);
      if (origins[i][0] === destinations[j][0] && origins[i][1] === destinations[j][1]) v = 0;
      out.push(v);
    }
  }
  return out;
}

module.exports = { referenceStreetMatrix, units };
