'use strict';
// Builds DriveKernelInput records from readable edge lists, for the tests.
//
//   driveGraph(3, [[0, 1, time, distance], ...])            // times and distances in units
//   driveGraph(3, edges, { metres: true })                   // seconds and metres as floats
//
// Edges are laid out as CSR by tail, keeping their order within a tail; `edgeOrder[k]` is the
// CSR position of the k-th listed edge. `referenceRoute` is the brute-force route the
// differential tests hold the kernel's answers against.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CLOSED = 2147483647;

// Metres as the kernel's hundredths, and a snap's metres as hundredths of a second at its
// snap speed (20 km/h).
const units = (metres) => Math.round(metres * 100);
const snapTime = (metres) => Math.round((metres / 5.555555555555555) * 100);

function driveGraph(nodeCount, edges, { metres = false } = {}) {
  const order = edges.map((e, k) => k).sort((a, b) => edges[a][0] - edges[b][0] || a - b);
  const edgeOrder = new Array(edges.length);
  order.forEach((k, position) => { edgeOrder[k] = position; });
  const edgeOffsets = new Uint32Array(nodeCount + 1);
  for (const [from] of edges) edgeOffsets[from + 1] += 1;
  for (let v = 0; v < nodeCount; v += 1) edgeOffsets[v + 1] += edgeOffsets[v];
  const sorted = order.map((k) => edges[k]);
  const input = {
    nodeCount,
    nodeLats: Float64Array.from({ length: nodeCount }, (_, v) => 49.4 + 0.001 * (v % 11)),
    nodeLons: Float64Array.from({ length: nodeCount }, (_, v) => 8.6 + 0.001 * Math.floor(v / 11)),
    edgeOffsets,
    edgeTargets: Uint32Array.from(sorted, (e) => e[1]),
  };
  if (metres) {
    input.edgeTravelTimes = Float64Array.from(sorted, (e) => e[2]);
    input.edgeDistances = Float64Array.from(sorted, (e) => e[3]);
  } else {
    input.edgeTimeUnits = Uint32Array.from(sorted, (e) => e[2]);
    input.edgeDistanceUnits = Uint32Array.from(sorted, (e) => e[3]);
  }
  Object.defineProperty(input, 'edgeOrder', { value: edgeOrder, enumerable: false });
  return input;
}

function query(origins, targets, maximumDistanceMeters, traffic) {
  const q = {
    originNodes: origins.map((o) => o[0]),
    originSnapMeters: origins.map((o) => o[1]),
    targetNodes: targets.map((t) => t[0]),
    targetSnapMeters: targets.map((t) => t[1]),
    maximumDistanceMeters,
  };
  if (traffic) q.traffic = traffic;
  return q;
}

// The fastest route by brute force: labels (time, distance) in hundredths over `edges` as
// [from, to, time, distance] rows of n nodes, from `origins` to `targets` as [node, snap
// metres], keeping the distance bound `bound` (hundredths, snaps included). Returns the least
// time { t, d } with the least distance of that time, or null.
function referenceRoute(n, edges, origins, targets, bound) {
  const labels = Array.from({ length: n }, () => []);
  const queue = [];
  const offer = (v, t, d) => {
    if (labels[v].some((l) => l.t <= t && l.d <= d)) return;
    labels[v] = labels[v].filter((l) => !(t <= l.t && d <= l.d));
    const label = { t, d };
    labels[v].push(label);
    queue.push([v, label]);
  };
  for (const [node, snap] of origins) if (units(snap) <= bound) offer(node, snapTime(snap), units(snap));
  while (queue.length > 0) {
    const [v, label] = queue.shift();
    if (!labels[v].includes(label)) continue;
    for (const [from, to, t, d] of edges) {
      if (from === v && t !== CLOSED && label.d + d <= bound) offer(to, label.t + t, label.d + d);
    }
  }
  let best = null;
  for (const [node, snap] of targets) {
    if (units(snap) > bound) continue;
    for (const l of labels[node]) {
      const d = l.d + units(snap);
      const t = l.t + snapTime(snap);
      if (d <= bound && (!best || t < best.t || (t === best.t && d < best.d))) best = { t, d };
    }
  }
  return best;
}

// Groups as lists of [node, snap metres].
function matrixQuery(originGroups, targetGroups, maximumDistanceMeters, traffic) {
  const side = (groups) => {
    const offsets = [0];
    const nodes = [];
    const snaps = [];
    for (const group of groups) {
      for (const [node, snap] of group) { nodes.push(node); snaps.push(snap); }
      offsets.push(nodes.length);
    }
    return { offsets, nodes, snaps };
  };
  const o = side(originGroups);
  const t = side(targetGroups);
  const q = {
    originOffsets: o.offsets, originNodes: o.nodes, originSnapMeters: o.snaps,
    targetOffsets: t.offsets, targetNodes: t.nodes, targetSnapMeters: t.snaps,
    maximumDistanceMeters,
  };
  if (traffic) q.traffic = traffic;
  return q;
}

// A fresh directory removed when the process exits.
function scratchDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-drive-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function artifactPaths(dir, prefix = '') {
  return {
    cchStructurePath: path.join(dir, `${prefix}structure.cch`),
    cchTimeMetricPath: path.join(dir, `${prefix}time.metric`),
    cchDistanceMetricPath: path.join(dir, `${prefix}distance.metric`),
  };
}

module.exports = {
  CLOSED, driveGraph, query, matrixQuery, scratchDir, artifactPaths, referenceRoute, units, snapTime,
};
