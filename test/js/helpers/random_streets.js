'use strict';
// Seeded random street graphs and access profiles for the differential tests: jittered
// lattices far apart (several components), with one-way streets, two-way streets of unequal
// lengths each way, streets split into chains of degree-two nodes, rings, and gaps; lengths at
// least the great-circle length, so no walk within a limit leaves the search window.
const { haversine } = require('./access_reference');

function randomStreets(rnd) {
  const nodes = [], twoWay = [], edges = [];
  const length = (a, b) => haversine(nodes[a][1], nodes[a][0], nodes[b][1], nodes[b][0]) * (1 + 0.4 * rnd());
  // Joins a and b, possibly through a chain of new nodes, in one or both directions.
  const join = (a, b, both) => {
    const chain = [a];
    const inner = rnd() < 0.35 ? 1 + Math.floor(rnd() * 3) : 0;
    for (let k = 1; k <= inner; k++) {
      const f = k / (inner + 1);
      nodes.push([nodes[a][0] + f * (nodes[b][0] - nodes[a][0]) + (rnd() - 0.5) * 0.0002,
        nodes[a][1] + f * (nodes[b][1] - nodes[a][1]) + (rnd() - 0.5) * 0.0002]);
      chain.push(nodes.length - 1);
    }
    chain.push(b);
    for (let k = 0; k + 1 < chain.length; k++) {
      const [x, y] = [chain[k], chain[k + 1]];
      if (!both) edges.push([x, y, length(x, y)]);
      else if (rnd() < 0.2) edges.push([x, y, length(x, y)], [y, x, length(x, y)]);
      else twoWay.push([x, y, length(x, y)]);
    }
  };
  const components = 2 + Math.floor(rnd() * 3);
  for (let c = 0; c < components; c++) {
    const rows = 2 + Math.floor(rnd() * 4), cols = 2 + Math.floor(rnd() * 4);
    const spacing = 0.0007 + rnd() * 0.0009;
    const base = nodes.length, lon0 = 8.40 + c * 0.03, lat0 = 49.40 + rnd() * 0.01;
    for (let r = 0; r < rows; r++) {
      for (let k = 0; k < cols; k++) {
        nodes.push([lon0 + (k + (rnd() - 0.5) * 0.4) * spacing * 1.5, lat0 + (r + (rnd() - 0.5) * 0.4) * spacing]);
      }
    }
    const at = (r, k) => base + r * cols + k;
    for (let r = 0; r < rows; r++) {
      for (let k = 0; k < cols; k++) {
        for (const [rr, kk] of [[r, k + 1], [r + 1, k]]) {
          if (rr >= rows || kk >= cols) continue;
          const x = rnd();
          if (x < 0.6) join(at(r, k), at(rr, kk), true);
          else if (x < 0.8) rnd() < 0.5 ? join(at(r, k), at(rr, kk), false) : join(at(rr, kk), at(r, k), false);
        }
      }
    }
    if (rnd() < 0.5) {
      // A ring of degree-two nodes hung on one lattice node.
      const hub = at(Math.floor(rnd() * rows), Math.floor(rnd() * cols)), ring = [];
      for (let k = 0; k < 4; k++) {
        nodes.push([nodes[hub][0] + 0.0006 * Math.cos(k * Math.PI / 2) + 0.0009, nodes[hub][1] + 0.0004 * Math.sin(k * Math.PI / 2)]);
        ring.push(nodes.length - 1);
      }
      for (let k = 0; k < 4; k++) twoWay.push([ring[k], ring[(k + 1) % 4], length(ring[k], ring[(k + 1) % 4])]);
      twoWay.push([hub, ring[2], length(hub, ring[2])]);
    }
  }
  return { nodes, twoWay, edges, cellDegrees: 0.0005 + rnd() * 0.0025 };
}

// A point near node `n` (within about 40 m), or the node itself.
function nearNode(rnd, graph, n, exact) {
  const [lon, lat] = graph.nodes[n];
  return exact ? [lon, lat] : [lon + (rnd() - 0.5) * 0.0011, lat + (rnd() - 0.5) * 0.0007];
}

// Anchors at or near random nodes, members with one or two of them, random eligibility.
function randomProfile(rnd, graph, key = 'random') {
  const n = graph.nodes.length;
  const anchorCount = 4 + Math.floor(rnd() * 16), memberCount = 3 + Math.floor(rnd() * 12);
  const anchors = [];
  for (let a = 0; a < anchorCount; a++) anchors.push(nearNode(rnd, graph, Math.floor(rnd() * n), rnd() < 0.5));
  const lists = Array.from({ length: anchorCount }, () => []);
  const memberLons = [], memberLats = [];
  for (let m = 0; m < memberCount; m++) {
    const first = Math.floor(rnd() * anchorCount);
    lists[first].push(m);
    if (rnd() < 0.4) {
      // A second anchor nearby (a member's anchors lie together, within its search window).
      const gap = (a) => Math.hypot(anchors[a][0] - anchors[first][0], anchors[a][1] - anchors[first][1]);
      const second = anchors.map((_, a) => a).filter((a) => a !== first).sort((a, b) => gap(a) - gap(b))[0];
      if (second !== undefined && gap(second) < 0.004) lists[second].push(m);
    }
    // At its first anchor, or a few metres off (a member's walks start at its anchors' snaps,
    // inside the search window around the member).
    const [lon, lat] = rnd() < 0.6 ? anchors[first]
      : [anchors[first][0] + (rnd() - 0.5) * 0.0004, anchors[first][1] + (rnd() - 0.5) * 0.0003];
    memberLons.push(lon);
    memberLats.push(lat);
  }
  const anchorMemberOffsets = [0], anchorMemberIndices = [];
  for (const list of lists) {
    anchorMemberIndices.push(...list);
    anchorMemberOffsets.push(anchorMemberIndices.length);
  }
  const flags = () => Array.from({ length: memberCount }, () => (rnd() < 0.75 ? 1 : 0));
  return {
    profileKey: key,
    anchorLons: anchors.map((p) => p[0]), anchorLats: anchors.map((p) => p[1]),
    anchorMemberOffsets, anchorMemberIndices, memberLons, memberLats,
    memberOriginEligible: flags(), memberDestinationEligible: flags(),
  };
}

module.exports = { randomStreets, randomProfile, nearNode };
