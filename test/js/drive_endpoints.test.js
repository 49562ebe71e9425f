'use strict';
// DriveEndpoints (tools/lib/drive-endpoints.js) on seeded random street grids with one-way and
// two-way streets: whatever the size of its cells, a coordinate gets the candidates of a plain
// scan over every edge, and routeExact from those candidates equals brute force over the graph
// with the coordinate joined to it where it projects on its nearest edges (the stretch from
// the coordinate to a node counted at the kernel's snap speed). The example of doc/drive.md
// "From a coordinate to nodes" runs as written and prints what the page shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { DriveKernel } = require('../..');
const { DriveEndpoints, matrixGroups } = require('../../tools/lib/drive-endpoints');
const { greatCircleMetres } = require('../../tools/lib/footpaths');
const { random } = require('../../tools/lib/random');
const { driveGraph, referenceRoute, units, snapTime, scratchDir } = require('./helpers/drive');
const { docCodeBlocks, runPageExample } = require('./helpers/doc_tables');

const SPEEDS_KMH = [15, 30, 50, 80];

// A grid of side x side jittered nodes about 80 m apart; each pair of neighbours (and some
// diagonals) a two-way street, a one-way street either way, or nothing (in up to
// `mostMissing` of the pairs). Edges are [from, to, seconds, metres].
function randomStreets(next, mostMissing) {
  const side = 3 + Math.floor(next() * 4);
  const missing = next() * mostMissing;
  const lons = [];
  const lats = [];
  for (let i = 0; i < side; i += 1) {
    for (let j = 0; j < side; j += 1) {
      lons.push(8.6 + 0.0011 * j + (next() - 0.5) * 0.0006);
      lats.push(49.4 + 0.0008 * i + (next() - 0.5) * 0.0005);
    }
  }
  const edges = [];
  const street = (a, b) => {
    const metres = greatCircleMetres(lons[a], lats[a], lons[b], lats[b]);
    const seconds = (metres * 3.6) / SPEEDS_KMH[Math.floor(next() * SPEEDS_KMH.length)];
    const [kind, way] = [next(), next()];
    if (kind < missing) return;
    if (kind < 0.7 || way < 0.5) edges.push([a, b, seconds, metres]);
    if (kind < 0.7 || way >= 0.5) edges.push([b, a, seconds, metres]);
  };
  for (let i = 0; i < side; i += 1) {
    for (let j = 0; j < side; j += 1) {
      const v = i * side + j;
      if (j + 1 < side) street(v, v + 1);
      if (i + 1 < side) street(v, v + side);
      if (i + 1 < side && j + 1 < side && next() < 0.2) street(v, v + side + 1);
    }
  }
  const graph = driveGraph(lons.length, edges, { metres: true });
  graph.nodeLons = Float64Array.from(lons);
  graph.nodeLats = Float64Array.from(lats);
  return graph;
}

// Every edge as { edge, tail, head, along, metres }, its nearest point to (lon, lat) found by
// ternary search on the flat plane around the point (the distance along a segment is convex).
function measuredEdges(graph, lon, lat) {
  const metresPerLat = (6371008.8 * Math.PI) / 180;
  const metresPerLon = metresPerLat * Math.cos((lat * Math.PI) / 180);
  const out = [];
  for (let u = 0; u < graph.nodeCount; u += 1) {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) {
      const v = graph.edgeTargets[e];
      const at = (s) => Math.hypot(
        (graph.nodeLons[u] + s * (graph.nodeLons[v] - graph.nodeLons[u]) - lon) * metresPerLon,
        (graph.nodeLats[u] + s * (graph.nodeLats[v] - graph.nodeLats[u]) - lat) * metresPerLat);
      let [lo, hi] = [0, 1];
      for (let k = 0; k < 80; k += 1) {
        const [a, b] = [lo + (hi - lo) / 3, hi - (hi - lo) / 3];
        if (at(a) <= at(b)) hi = b; else lo = a;
      }
      const along = [0, 1, (lo + hi) / 2].reduce((best, s) => (at(s) < at(best) ? s : best));
      out.push({ edge: e, tail: u, head: v, along, metres: at(along) });
    }
  }
  return out;
}

function nearest(graph, lon, lat) {
  const all = measuredEdges(graph, lon, lat);
  const least = Math.min(...all.map((m) => m.metres));
  return { least, edges: all.filter((m) => m.metres <= least + 1e-6) };
}

// The candidates a plain scan gives: per node the least of road metres + metres along the edge.
function scannedCandidates(graph, lon, lat, role) {
  const { least, edges } = nearest(graph, lon, lat);
  const byNode = new Map();
  for (const { edge, tail, head, along } of edges) {
    const [node, share] = role === 'origin' ? [head, 1 - along] : [tail, along];
    const snap = least + share * graph.edgeDistances[edge];
    byNode.set(node, Math.min(byNode.get(node) ?? Infinity, snap));
  }
  return { roadMeters: least, candidates: [...byNode].sort((a, b) => a[0] - b[0]) };
}

// The graph in hundredths with the origin coordinate (node n) and the target coordinate (node
// n + 1) joined to it: each coordinate reaches the point where it projects on each nearest
// edge, which splits that edge; the pieces next to a coordinate are driven at snap speed.
function graphWithPoints(graph, from, to) {
  const n = graph.nodeCount;
  const rows = [];
  for (let u = 0; u < n; u += 1) {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) {
      rows.push([u, graph.edgeTargets[e], units(graph.edgeTravelTimes[e]), units(graph.edgeDistances[e])]);
    }
  }
  let next = n + 2;
  const piece = (a, b, metres) => rows.push([a, b, snapTime(metres), units(metres)]);
  const join = (point, role) => {
    const { least, edges } = nearest(graph, point[0], point[1]);
    for (const { edge, tail, head, along } of edges) {
      const split = next;
      next += 1;
      const length = graph.edgeDistances[edge];
      if (role === 'origin') {
        piece(n, split, least);
        piece(split, head, (1 - along) * length);
      } else {
        piece(tail, split, along * length);
        piece(split, n + 1, least);
      }
    }
  };
  join(from, 'origin');
  join(to, 'target');
  return { nodeCount: next, rows };
}

test('a coordinate gets the candidates of a scan over every edge, whatever the cells', () => {
  let candidates = 0;
  for (let seed = 1; seed <= 40; seed += 1) {
    const next = random(seed);
    // Sparse grids leave the nearest street of a point several cells away.
    const graph = randomStreets(next, 0.6);
    const indexes = [0.0005, 0.002, 1].map((cellDegrees) => new DriveEndpoints(graph, { cellDegrees }));
    const tails = [];
    for (let u = 0; u < graph.nodeCount; u += 1) {
      for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) tails[e] = u;
    }
    for (let q = 0; q < 12; q += 1) {
      // Points over the grid and up to about 200 m beyond it.
      const lon = 8.598 + next() * (0.0011 * 6 + 0.004);
      const lat = 49.398 + next() * (0.0008 * 6 + 0.004);
      for (const role of ['origin', 'target']) {
        const scanned = scannedCandidates(graph, lon, lat, role);
        for (const endpoints of indexes) {
          const got = endpoints[role](lon, lat);
          const where = `seed ${seed} point ${q} ${role} cell ${endpoints.cellDegrees}`;
          assert.ok(Math.abs(got.roadMeters - scanned.roadMeters) < 1e-6, where);
          const pairs = got.nodes.map((node, k) => [node, got.snapMeters[k]]).sort((a, b) => a[0] - b[0]);
          assert.deepEqual(pairs.map((p) => p[0]), scanned.candidates.map((c) => c[0]), where);
          // The search finds where along an edge to within a few micrometres of its length.
          pairs.forEach(([, snap], k) => assert.ok(Math.abs(snap - scanned.candidates[k][1]) < 1e-3, where));
          assert.deepEqual([...got.snapMeters].sort((a, b) => a - b), got.snapMeters, where);
          got.edges.forEach((edge, k) => assert.equal(role === 'origin' ? graph.edgeTargets[edge] : tails[edge], got.nodes[k], where));
          candidates += got.nodes.length;
        }
      }
    }
  }
  assert.ok(candidates > 2000, `${candidates} candidates`);
});

test('routing from the candidates equals brute force from the coordinates themselves', () => {
  const counts = { certified: 0, fallback: 0, blocked: 0 };
  for (let seed = 1; seed <= 40; seed += 1) {
    const next = random(1000 + seed);
    const graph = randomStreets(next, 0.15);
    const kernel = new DriveKernel(graph);
    const endpoints = new DriveEndpoints(graph);
    const point = () => [8.599 + next() * 0.0075, 49.399 + next() * 0.0058];
    for (let q = 0; q < 10; q += 1) {
      const [from, to] = [point(), point()];
      const origin = endpoints.origin(...from);
      const target = endpoints.target(...to);
      // Bounds from below the straight line to well above the fastest route's length.
      const bound = 50 + greatCircleMetres(...from, ...to) * (0.9 + next() * 2);
      const route = kernel.routeExact({
        originNodes: origin.nodes, originSnapMeters: origin.snapMeters,
        targetNodes: target.nodes, targetSnapMeters: target.snapMeters, maximumDistanceMeters: bound,
      });
      const joined = graphWithPoints(graph, from, to);
      const best = referenceRoute(joined.nodeCount, joined.rows, [[graph.nodeCount, 0]], [[graph.nodeCount + 1, 0]],
        units(bound));
      const where = `seed ${seed} query ${q} ${route.algorithm}`;
      if (!best) {
        // A route the pieces' rounding puts a hundredth past the bound may still fit.
        assert.ok(route.status === 'blocked' || route.distanceMeters * 100 > units(bound) - 4, where);
        counts.blocked += 1;
        continue;
      }
      assert.equal(route.status, 'ready', where);
      // The kernel rounds each snap once, the reference each of its two pieces.
      assert.ok(Math.abs(route.durationSeconds * 100 - best.t) <= 2, `${where}: ${route.durationSeconds} ${best.t}`);
      if (route.fallbackUsed) {
        assert.ok(Math.abs(route.distanceMeters * 100 - best.d) <= 2, `${where}: ${route.distanceMeters} ${best.d}`);
        counts.fallback += 1;
      } else {
        assert.ok(route.distanceMeters * 100 >= best.d - 2, where);
        counts.certified += 1;
      }
    }
  }
  assert.ok(counts.certified > 100 && counts.fallback > 5 && counts.blocked > 5, JSON.stringify(counts));
});

test('a graph without edges gives no candidates, which routeExact answers as a failed snap', () => {
  const graph = driveGraph(2, [], { metres: true });
  const endpoints = new DriveEndpoints(graph);
  const none = endpoints.origin(8.6, 49.4);
  assert.deepEqual(none, { nodes: [], snapMeters: [], edges: [], roadMeters: Infinity });
  const route = new DriveKernel(graph).routeExact({
    originNodes: none.nodes, originSnapMeters: none.snapMeters, targetNodes: [1], targetSnapMeters: [0],
    maximumDistanceMeters: 1000,
  });
  assert.equal(route.reason, 'street_snap_failed');
  assert.deepEqual(matrixGroups([none, endpoints.target(8.6, 49.4)]), { offsets: [0, 0, 0], nodes: [], snapMeters: [] });
});

// The section's shell block, its js block and the block after it (what the example prints).
function docExample() {
  const blocks = docCodeBlocks('drive.md').filter((block) => block.heading === 'From a coordinate to nodes');
  const js = blocks.findIndex((b) => b.lang === 'js');
  return { sh: blocks.find((b) => b.lang === 'sh').code, js: blocks[js].code, printed: blocks[js + 1].code };
}

test('the example of doc/drive.md runs as written and prints what the page shows', () => {
  const example = docExample();
  // A back end's folder with the package installed, as npm links a checkout.
  assert.equal(runPageExample(scratchDir(), example), example.printed);
});
