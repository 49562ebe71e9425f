'use strict';
// Builds DriveKernelInput records from readable edge lists, for the tests.
//
//   driveGraph(3, [[0, 1, time, distance], ...])            // times and distances in units
//   driveGraph(3, edges, { metres: true })                   // seconds and metres as floats
//
// Edges are laid out as CSR by tail, keeping their order within a tail; `edgeOrder[k]` is the
// CSR position of the k-th listed edge.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CLOSED = 2147483647;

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

module.exports = { CLOSED, driveGraph, query, matrixQuery, scratchDir, artifactPaths };
