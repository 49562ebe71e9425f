'use strict';
// DriveEndpoints (tools/lib/drive-endpoints.js) on seeded random street grids with one-way and
// two-way streets, and on long straight roads: whatever the size of its cells, its radius and
// its cap, a coordinate gets the candidates of a plain scan over every edge (with the main part
// found by brute force), a long edge is filed in a cell per cell it crosses (at most 16, in a
// coarser grid when it crosses more, so that roads from pole to pole build in little memory
// and a point far from them snaps without reading every cell), and routeExact from the
// candidates equals brute force over the graph with the coordinate joined to it where it
// projects on each edge the snap uses (the stretch from the coordinate to a node counted at
// the kernel's snap speed). A coordinate or a graph that is not on the globe is refused with a
// clear error. The example of doc/drive.md "From a coordinate to nodes" runs as written and
// prints what the page shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const vm = require('node:vm');
const { DriveKernel } = require('../..');
const { DriveEndpoints, matrixGroups } = require('../../tools/lib/drive-endpoints');
const { greatCircleMetres } = require('../../tools/lib/footpaths');
const { random } = require('../../tools/lib/random');
const { driveGraph, referenceRoute, units, snapTime, scratchDir } = require('./helpers/drive');
const { docCodeBlocks, runPageExample } = require('./helpers/doc_tables');
const { confinementSkip, runCommandConfined, howItEnded } = require('./helpers/confined');

const SPEEDS_KMH = [15, 30, 50, 80];

// A grid of side x side jittered nodes about 80 m apart; each pair of neighbours (and some
// diagonals) a two-way street, a one-way street either way, or nothing (in up to
// `mostMissing` of the pairs). Edges are [from, to, seconds, metres]. With `lattice` (degrees)
// the nodes lie on a square lattice of that step instead, unjittered: its streets run exactly
// north-south and east-west, and diagonally through the lattice's corners.
function randomStreets(next, mostMissing, lattice = null) {
  const side = 3 + Math.floor(next() * 4);
  const missing = next() * mostMissing;
  const lons = [];
  const lats = [];
  for (let i = 0; i < side; i += 1) {
    for (let j = 0; j < side; j += 1) {
      const [lon, lat] = [8.6 + 0.0011 * j + (next() - 0.5) * 0.0006, 49.4 + 0.0008 * i + (next() - 0.5) * 0.0005];
      lons.push(lattice ? 8.6 + lattice * j : lon);
      lats.push(lattice ? 49.4 + lattice * i : lat);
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

// Graphs measured across the 180th meridian: each edge from the copy of its tail nearest the
// point round the globe, to its head the short way.
const ACROSS_MERIDIAN = new WeakSet();

// Every edge as { edge, tail, head, along, metres }, its nearest point to (lon, lat) found by
// ternary search on the flat plane around the point (the distance along a segment is convex).
function measuredEdges(graph, lon, lat) {
  const metresPerLat = (6371008.8 * Math.PI) / 180;
  const metresPerLon = metresPerLat * Math.cos((lat * Math.PI) / 180);
  const across = ACROSS_MERIDIAN.has(graph);
  const out = [];
  for (let u = 0; u < graph.nodeCount; u += 1) {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) {
      const v = graph.edgeTargets[e];
      const tailLon = across ? graph.nodeLons[u] - 360 * Math.round((graph.nodeLons[u] - lon) / 360) : graph.nodeLons[u];
      const east = graph.nodeLons[v] - graph.nodeLons[u];
      const headLon = tailLon + (across ? east - 360 * Math.round(east / 360) : east);
      const at = (s) => Math.hypot(
        (tailLon + s * (headLon - tailLon) - lon) * metresPerLon,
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

// measuredEdges, once per graph and point.
const MEASURED = new WeakMap();
function measuredOnce(graph, lon, lat) {
  if (!MEASURED.has(graph)) MEASURED.set(graph, new Map());
  const points = MEASURED.get(graph);
  const key = `${lon} ${lat}`;
  if (!points.has(key)) points.set(key, measuredEdges(graph, lon, lat));
  return points.get(key);
}

// The graph's main part by brute force: per node the nodes it reaches; the largest set of
// nodes that all reach each other (of two as large the one with the lower node), when it holds
// two nodes or more.
const MAIN_PARTS = new WeakMap();
function mainPart(graph) {
  if (MAIN_PARTS.has(graph)) return MAIN_PARTS.get(graph);
  const reaches = [];
  for (let s = 0; s < graph.nodeCount; s += 1) {
    const seen = new Set([s]);
    const todo = [s];
    while (todo.length > 0) {
      const u = todo.pop();
      for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) {
        if (!seen.has(graph.edgeTargets[e])) { seen.add(graph.edgeTargets[e]); todo.push(graph.edgeTargets[e]); }
      }
    }
    reaches.push(seen);
  }
  let best = new Set();
  for (let v = 0; v < graph.nodeCount; v += 1) {
    const part = new Set([...reaches[v]].filter((u) => reaches[u].has(v)));
    if (part.size > best.size) best = part;
  }
  MAIN_PARTS.set(graph, best.size >= 2 ? best : new Set());
  return MAIN_PARTS.get(graph);
}

// The edges a snap uses as `role`: every edge within `radiusMeters` of the point, the nearest
// ones, and the nearest ones whose node for the role lies in the main part.
function nearEdges(graph, lon, lat, radiusMeters, role) {
  const main = mainPart(graph);
  const all = measuredOnce(graph, lon, lat).map((m) => ({ ...m, node: role === 'origin' ? m.head : m.tail }));
  const least = Math.min(...all.map((m) => m.metres));
  const mainLeast = Math.min(...all.filter((m) => main.has(m.node)).map((m) => m.metres));
  const edges = all.filter((m) => m.metres <= Math.max(radiusMeters, least + 1e-6)
    || (main.has(m.node) && m.metres <= mainLeast + 1e-6));
  return { least, edges, main };
}

// The candidates a plain scan gives: per node the least of its edge's metres + metres along
// the edge, least snap first, cut at the cap; the last place goes to the least snap into the
// main part when none before it leads there.
function scannedCandidates(graph, lon, lat, role, radiusMeters, maxCandidates = Infinity) {
  const { least, edges, main } = nearEdges(graph, lon, lat, radiusMeters, role);
  const byNode = new Map();
  for (const { edge, node, along, metres } of edges) {
    const snap = metres + (role === 'origin' ? 1 - along : along) * graph.edgeDistances[edge];
    byNode.set(node, Math.min(byNode.get(node) ?? Infinity, snap));
  }
  const sorted = [...byNode].sort((a, b) => a[1] - b[1] || a[0] - b[0]);
  const kept = sorted.slice(0, maxCandidates);
  const intoMain = sorted.find(([node]) => main.has(node));
  if (intoMain && !kept.some(([node]) => main.has(node))) kept[kept.length - 1] = intoMain;
  return { roadMeters: least, candidates: kept, all: new Map(sorted), main };
}

// The graph in hundredths with the origin coordinate (node n) and the target coordinate (node
// n + 1) joined to it: each coordinate reaches the point where it projects on each edge the
// snap uses, which splits that edge; the pieces next to a coordinate are driven at snap speed.
function graphWithPoints(graph, from, to, radiusMeters) {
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
    for (const { edge, tail, head, along, metres } of nearEdges(graph, point[0], point[1], radiusMeters, role).edges) {
      const split = next;
      next += 1;
      const length = graph.edgeDistances[edge];
      if (role === 'origin') {
        piece(n, split, metres);
        piece(split, head, (1 - along) * length);
      } else {
        piece(tail, split, along * length);
        piece(split, n + 1, metres);
      }
    }
  };
  join(from, 'origin');
  join(to, 'target');
  return { nodeCount: next, rows };
}

// The edge tails of a graph, by edge.
function edgeTails(graph) {
  const tails = [];
  for (let u = 0; u < graph.nodeCount; u += 1) {
    for (let e = graph.edgeOffsets[u]; e < graph.edgeOffsets[u + 1]; e += 1) tails[e] = u;
  }
  return tails;
}

// What `endpoints` answers for (lon, lat) as `role` against the plain scan: the same road
// metres, and the candidates the scan keeps, least snap first (where two snaps tie within the
// search's precision at the cap, either may stay), each from its own edge.
function assertScanned(graph, tails, endpoints, lon, lat, role, where) {
  const { radiusMeters, maxCandidates } = endpoints;
  const scanned = scannedCandidates(graph, lon, lat, role, radiusMeters, maxCandidates);
  const got = endpoints[role](lon, lat);
  assert.ok(Math.abs(got.roadMeters - scanned.roadMeters) < 1e-6, where);
  assert.equal(got.nodes.length, scanned.candidates.length, where);
  // The ternary search finds where along an edge to within a few micrometres of its length
  // (less closely on an edge far away, where the distance hardly changes along it: within
  // about 1e-8 of the metres to it).
  const close = 1e-2 + 1e-7 * scanned.roadMeters;
  got.nodes.forEach((node, k) => {
    assert.ok(Math.abs(got.snapMeters[k] - scanned.all.get(node)) < close, `${where}: node ${node}`);
    assert.ok(Math.abs(got.snapMeters[k] - scanned.candidates[k][1]) < close, `${where}: candidate ${k}`);
  });
  assert.equal(got.nodes.some((node) => scanned.main.has(node)), scanned.candidates.some(([node]) => scanned.main.has(node)), where);
  assert.deepEqual([...got.snapMeters].sort((x, y) => x - y), got.snapMeters, where);
  got.edges.forEach((edge, k) => assert.equal(role === 'origin' ? graph.edgeTargets[edge] : tails[edge], got.nodes[k], where));
  return got.nodes.length;
}

// assertScanned of (lon, lat) as an origin and as a target on each of `indexes`: the candidates
// they all got.
function assertScannedByEach(graph, tails, indexes, lon, lat, point) {
  let candidates = 0;
  for (const role of ['origin', 'target']) {
    for (const endpoints of indexes) {
      const { cellDegrees, radiusMeters, maxCandidates } = endpoints;
      const where = `${point} ${role} cell ${cellDegrees} radius ${radiusMeters} cap ${maxCandidates}`;
      candidates += assertScanned(graph, tails, endpoints, lon, lat, role, where);
    }
  }
  return candidates;
}

test('a coordinate gets the candidates of a scan over every edge, whatever the cells, radius and cap', () => {
  let candidates = 0;
  for (let seed = 1; seed <= 40; seed += 1) {
    const next = random(seed);
    // Sparse grids leave the nearest street of a point several cells away.
    const graph = randomStreets(next, 0.6);
    const tails = edgeTails(graph);
    const indexes = [0.0005, 0.002, 1].flatMap((cellDegrees) => [[0, 16], [100, 16], [250, 5]]
      .map(([radiusMeters, maxCandidates]) => new DriveEndpoints(graph, { cellDegrees, radiusMeters, maxCandidates })));
    for (let q = 0; q < 12; q += 1) {
      // Points over the grid and up to about 200 m beyond it.
      const lon = 8.598 + next() * (0.0011 * 6 + 0.004);
      const lat = 49.398 + next() * (0.0008 * 6 + 0.004);
      candidates += assertScannedByEach(graph, tails, indexes, lon, lat, `seed ${seed} point ${q}`);
    }
  }
  assert.ok(candidates > 20000, `${candidates} candidates`);
});

test('roads that run exactly north-south or east-west, or through cell corners, are found from every cell they cross', () => {
  // Streets on lattices whose step is a whole number of cells, or not; points beside the
  // middle of a street, on a street, at a lattice corner, or anywhere over the grid.
  let candidates = 0;
  for (let seed = 1; seed <= 30; seed += 1) {
    const next = random(2000 + seed);
    const step = [0.001, 0.0015, 0.0011, 0.002][seed % 4];
    const graph = randomStreets(next, 0.3, step);
    const tails = edgeTails(graph);
    const indexes = [0.0005, 0.001].flatMap((cellDegrees) => [0, 100]
      .map((radiusMeters) => new DriveEndpoints(graph, { cellDegrees, radiusMeters })));
    for (let q = 0; q < 16; q += 1) {
      const e = Math.floor(next() * graph.edgeTargets.length);
      const [u, v] = [tails[e], graph.edgeTargets[e]];
      const [s, off] = [[0.5, next()][q % 2], [0, (next() - 0.5) * 0.0004][Math.floor(q / 2) % 2]];
      const [lon, lat] = [
        [graph.nodeLons[u] + s * (graph.nodeLons[v] - graph.nodeLons[u]) + off, graph.nodeLats[u] + s * (graph.nodeLats[v] - graph.nodeLats[u]) - off],
        [8.6 + step * Math.floor(next() * 4), 49.4 + step * Math.floor(next() * 4)],
        [8.599 + next() * 7 * step, 49.399 + next() * 7 * step],
      ][q % 3];
      candidates += assertScannedByEach(graph, tails, indexes, lon, lat, `seed ${seed} point ${q}`);
    }
  }
  assert.ok(candidates > 5000, `${candidates} candidates`);
});

test('an edge across the 180th meridian is filed and measured the short way, and a graph round the globe is refused', () => {
  // Jittered grids whose second column of nodes lies across the meridian, their longitudes
  // written from -180 to 180.
  let candidates = 0;
  for (let seed = 1; seed <= 20; seed += 1) {
    const next = random(3000 + seed);
    const graph = randomStreets(next, 0.1);
    const start = 179.9987 - next() * 0.0004;
    const wrap = (lon) => (lon > 180 ? lon - 360 : lon);
    graph.nodeLons = graph.nodeLons.map((lon) => wrap(lon - 8.6 + start));
    ACROSS_MERIDIAN.add(graph);
    const tails = edgeTails(graph);
    const endpoints = new DriveEndpoints(graph, { cellDegrees: [0.0005, 0.005][seed % 2], radiusMeters: [0, 100][seed % 2] });
    assert.notEqual(endpoints.seam, null, `seed ${seed}`);
    // An edge gets a few cells, not a column for every cell round the globe.
    assert.ok(endpoints.filed < 40 * graph.edgeTargets.length, `seed ${seed}: ${endpoints.filed} cells filed`);
    for (let q = 0; q < 12; q += 1) {
      // Points over the grid and up to about 200 m beyond it, and one about 53 km north.
      const [lon, lat] = [wrap(start - 0.002 + next() * 0.011), q === 0 ? 49.88 : 49.398 + next() * 0.009];
      for (const role of ['origin', 'target']) {
        candidates += assertScanned(graph, tails, endpoints, lon, lat, role, `seed ${seed} point ${q} ${role}`);
      }
    }
  }
  assert.ok(candidates > 1000, `${candidates} candidates`);

  // Three roads a third of the way round the equator each leave no longitude free of edges.
  const round = driveGraph(3, [[0, 1, 1e4, 1e7], [1, 2, 1e4, 1e7], [2, 0, 1e4, 1e7]], { metres: true });
  round.nodeLons = Float64Array.of(0, 120, -120);
  round.nodeLats = Float64Array.of(0, 0, 0);
  assert.throws(() => new DriveEndpoints(round), { name: 'RangeError', message: /^graph\.edgeTargets join nodes round the whole globe/ });
});

// Random straight roads up to `longest` degrees long, both ways, with the metres of their
// flat length.
function longRoads(next, count, longest) {
  const lons = [];
  const lats = [];
  const edges = [];
  for (let k = 0; k < count; k += 1) {
    const [lon, lat] = [8.6 + (next() - 0.5) * longest, 49.4 + (next() - 0.5) * longest];
    lons.push(lon, lon + (next() - 0.5) * longest);
    lats.push(lat, lat + (next() - 0.5) * longest * (next() < 0.2 ? 0 : 1));
    const metres = greatCircleMetres(lons[2 * k], lats[2 * k], lons[2 * k + 1], lats[2 * k + 1]);
    edges.push([2 * k, 2 * k + 1, metres / 10, metres], [2 * k + 1, 2 * k, metres / 10, metres]);
  }
  const graph = driveGraph(lons.length, edges, { metres: true });
  graph.nodeLons = Float64Array.from(lons);
  graph.nodeLats = Float64Array.from(lats);
  return graph;
}

test('a long edge is filed in the cells it passes through, and found from each of them', () => {
  let filed = 0;
  let bound = 0;
  for (let seed = 1; seed <= 30; seed += 1) {
    const next = random(500 + seed);
    const graph = longRoads(next, 1 + Math.floor(next() * 4), 0.05);
    const tails = edgeTails(graph);
    const cellDegrees = [0.0005, 0.0011, 0.003][seed % 3];
    const endpoints = new DriveEndpoints(graph, { cellDegrees, radiusMeters: [0, 80][seed % 2] });
    // A segment crosses a column or a row at each cell it enters; where it runs through a
    // corner or ends on a border it is filed on both sides too.
    for (let e = 0; e < graph.edgeTargets.length; e += 1) {
      const [u, v] = [tails[e], graph.edgeTargets[e]];
      bound += 2 * (Math.abs(graph.nodeLons[u] - graph.nodeLons[v]) / cellDegrees
        + Math.abs(graph.nodeLats[u] - graph.nodeLats[v]) / cellDegrees) + 5;
    }
    filed += endpoints.filed;
    for (let q = 0; q < 20; q += 1) {
      // Points beside a road, a few cells off it at most.
      const e = Math.floor(next() * graph.edgeTargets.length);
      const s = next();
      const [u, v] = [tails[e], graph.edgeTargets[e]];
      const lon = graph.nodeLons[u] + s * (graph.nodeLons[v] - graph.nodeLons[u]) + (next() - 0.5) * 0.004;
      const lat = graph.nodeLats[u] + s * (graph.nodeLats[v] - graph.nodeLats[u]) + (next() - 0.5) * 0.004;
      for (const role of ['origin', 'target']) {
        assertScanned(graph, tails, endpoints, lon, lat, role, `seed ${seed} point ${q} ${role} cell ${cellDegrees}`);
      }
    }
  }
  assert.ok(filed <= bound, `${filed} cells filed, ${bound} crossed`);
});

test('a road from (0, 0) to Terre Haute and a 2-degree diagonal in small cells build, and snap near and far', () => {
  const cases = [
    { lons: [0, -87.4105], lats: [0, 39.4668], cellDegrees: 0.005, point: [-43.7, 19.7] },
    { lons: [8, 10], lats: [49, 51], cellDegrees: 0.0005, point: [9.001, 50] },
  ];
  for (const { lons, lats, cellDegrees, point } of cases) {
    const metres = greatCircleMetres(lons[0], lats[0], lons[1], lats[1]);
    const graph = driveGraph(2, [[0, 1, metres / 30, metres], [1, 0, metres / 30, metres]], { metres: true });
    graph.nodeLons = Float64Array.from(lons);
    graph.nodeLats = Float64Array.from(lats);
    const endpoints = new DriveEndpoints(graph, { cellDegrees });
    // Both directions, each at most two cells per column and row it crosses (it runs through
    // corners).
    const crossed = 2 * (2 * (Math.abs(lons[1] - lons[0]) + Math.abs(lats[1] - lats[0])) / cellDegrees + 5);
    assert.ok(endpoints.filed <= crossed, `${endpoints.filed} cells for ${crossed} crossed`);
    // A point beside the road, and points far from it, whose rings would number hundreds of
    // thousands in cells this small.
    for (const [lon, lat] of [point, [-170, -80], [179.9, 89.9], [120, 0]]) {
      const scanned = scannedCandidates(graph, lon, lat, 'origin', 100);
      const got = endpoints.origin(lon, lat);
      const where = `${lons} ${lats} from ${lon} ${lat}`;
      assert.ok(Math.abs(got.roadMeters - scanned.roadMeters) < 1e-6 * Math.max(1, got.roadMeters), `${where}: ${got.roadMeters} ${scanned.roadMeters}`);
      assert.deepEqual(got.nodes.sort(), scanned.candidates.map((c) => c[0]).sort(), where);
    }
  }
});

// Graph `a` with graph `b` beside it, b's nodes numbered after a's.
function joined(a, b) {
  return {
    nodeCount: a.nodeCount + b.nodeCount,
    nodeLons: Float64Array.from([...a.nodeLons, ...b.nodeLons]),
    nodeLats: Float64Array.from([...a.nodeLats, ...b.nodeLats]),
    edgeOffsets: Uint32Array.from([...a.edgeOffsets, ...[...b.edgeOffsets].slice(1).map((o) => o + a.edgeTargets.length)]),
    edgeTargets: Uint32Array.from([...a.edgeTargets, ...[...b.edgeTargets].map((v) => v + a.nodeCount)]),
    edgeDistances: Float64Array.from([...a.edgeDistances, ...b.edgeDistances]),
    edgeTravelTimes: Float64Array.from([...a.edgeTravelTimes, ...b.edgeTravelTimes]),
  };
}

test('streets with roads thousands of cells long through them file at most 16 cells an edge, and snap as a scan does', () => {
  let [candidates, grids] = [0, 0];
  for (let seed = 1; seed <= 30; seed += 1) {
    const next = random(4000 + seed);
    const longest = [0.05, 1, 30][seed % 3];
    const graph = joined(randomStreets(next, 0.3), longRoads(next, 1 + Math.floor(next() * 6), longest));
    const tails = edgeTails(graph);
    const indexes = [0.0005, 0.005].map((cellDegrees) => new DriveEndpoints(graph, { cellDegrees, radiusMeters: [0, 100][seed % 2] }));
    for (const endpoints of indexes) {
      assert.ok(endpoints.filed <= 16 * graph.edgeTargets.length, `seed ${seed}: ${endpoints.filed} cells filed`);
      grids = Math.max(grids, endpoints.grids.length);
    }
    for (let q = 0; q < 12; q += 1) {
      // Points over the streets, beside a road, or anywhere within `longest` of the streets.
      const e = Math.floor(next() * graph.edgeTargets.length);
      const [u, v, s] = [tails[e], graph.edgeTargets[e], next()];
      const [lon, lat] = [
        [8.598 + next() * 0.011, 49.398 + next() * 0.009],
        [graph.nodeLons[u] + s * (graph.nodeLons[v] - graph.nodeLons[u]) + (next() - 0.5) * 0.004,
          graph.nodeLats[u] + s * (graph.nodeLats[v] - graph.nodeLats[u]) + (next() - 0.5) * 0.004],
        [8.6 + (next() - 0.5) * 2 * longest, 49.4 + (next() - 0.5) * 2 * longest],
      ][q % 3];
      candidates += assertScannedByEach(graph, tails, indexes, lon, lat, `seed ${seed} point ${q}`);
    }
  }
  assert.ok(candidates > 3000 && grids >= 4, `${candidates} candidates, at most ${grids} grids`);
});

// The source of `globeRoads(kind, greatCircleMetres)`: a graph of two-way roads of two nodes
// each, from latitude -89 to 89: along a meridian ('poles', 50 roads), diagonally ('diagonal',
// 100 roads), or across the 180th meridian ('meridian', 100 roads). In cells of 0.005 degrees
// each road passes through 35,600 cells or more.
const GLOBE_ROADS = `(kind, greatCircleMetres) => {
  const ends = {
    poles: (i) => [8 + 0.01 * i, -89, 8 + 0.01 * i, 89],
    diagonal: (i) => [-89 + 0.01 * i, -89, 89 - 0.01 * i, 89],
    meridian: (i) => [179.99 - 0.0001 * i, -89 + 0.001 * i, -179.99, 89 - 0.001 * i],
  }[kind];
  const n = kind === 'poles' ? 100 : 200;
  const graph = {
    nodeCount: n, nodeLons: new Float64Array(n), nodeLats: new Float64Array(n),
    edgeOffsets: Uint32Array.from({ length: n + 1 }, (_, v) => v),
    edgeTargets: Uint32Array.from({ length: n }, (_, v) => v ^ 1),
    edgeDistances: new Float64Array(n), edgeTravelTimes: new Float64Array(n),
  };
  for (let v = 0; v < n; v += 2) {
    const [lonA, latA, lonB, latB] = ends(v / 2);
    [graph.nodeLons[v], graph.nodeLats[v], graph.nodeLons[v + 1], graph.nodeLats[v + 1]] = [lonA, latA, lonB, latB];
    graph.edgeDistances[v] = graph.edgeDistances[v + 1] = greatCircleMetres(lonA, latA, lonB, latB);
    graph.edgeTravelTimes[v] = graph.edgeTravelTimes[v + 1] = graph.edgeDistances[v] / 8;
  }
  return graph;
}`;

test('roads from pole to pole and across the 180th meridian build in little memory, and a point far from them snaps without reading every cell', { skip: confinementSkip }, () => {
  // Each graph is built and snapped from 200 places round the globe, in a child confined as a
  // host in a container is, and limited to 20 s of processor time. Filing every cell such a
  // road passes through took 15 s and more than 600 MiB for the 50 roads, and reading every
  // cell of the roads across the meridian 50 to 700 ms a snap.
  const lib = path.join(__dirname, '..', '..', 'tools', 'lib');
  const script = `'use strict';
const { DriveEndpoints } = require(${JSON.stringify(path.join(lib, 'drive-endpoints'))});
const { greatCircleMetres } = require(${JSON.stringify(path.join(lib, 'footpaths'))});
const out = {};
for (const kind of ['poles', 'diagonal', 'meridian']) {
  const graph = (${GLOBE_ROADS})(kind, greatCircleMetres);
  const endpoints = new DriveEndpoints(graph);
  const answers = [];
  for (let k = 0; k < 200; k += 1) {
    const [lon, lat] = [-179.5 + ((k * 37.3) % 359), -89.5 + ((k * 13.7) % 179)];
    answers.push([lon, lat, endpoints.origin(lon, lat), endpoints.target(lon, lat)]);
  }
  out[kind] = { filed: endpoints.filed, answers: answers.filter((_, k) => k % 10 === 0) };
}
process.stdout.write(JSON.stringify(out));`;
  const child = runCommandConfined([process.execPath, '-e', script], { cpuSeconds: 20 });
  assert.equal(child.status, 0, `the child did not finish (${howItEnded(child)}): ${child.stderr.slice(-2000)}`);
  if (child.peakBytes !== null) assert.ok(child.peakBytes < 200 * 2 ** 20, `peak ${child.peakBytes} bytes`);
  const out = JSON.parse(child.stdout);
  for (const kind of ['poles', 'diagonal', 'meridian']) {
    const graph = vm.runInNewContext(`(${GLOBE_ROADS})`)(kind, greatCircleMetres);
    if (kind === 'meridian') ACROSS_MERIDIAN.add(graph);
    assert.ok(out[kind].filed <= 16 * graph.nodeCount, `${kind}: ${out[kind].filed} cells filed`);
    for (const [lon, lat, origin, target] of out[kind].answers) {
      for (const [role, got] of [['origin', origin], ['target', target]]) {
        const scanned = scannedCandidates(graph, lon, lat, role, 100, 16);
        const where = `${kind} ${role} at ${lon} ${lat}`;
        assert.ok(Math.abs(got.roadMeters - scanned.roadMeters) <= 1e-9 * scanned.roadMeters + 1e-6, `${where}: ${got.roadMeters} ${scanned.roadMeters}`);
        assert.deepEqual([...got.nodes].sort((a, b) => a - b), scanned.candidates.map((c) => c[0]).sort((a, b) => a - b), where);
      }
    }
  }
});

test('a coordinate that is not a number on the globe is refused with its argument named', () => {
  const graph = randomStreets(random(7), 0);
  const endpoints = new DriveEndpoints(graph);
  const cases = [
    [[Infinity, 49.4], RangeError, 'lon'], [[8.6, -Infinity], RangeError, 'lat'], [[8.6, 1e20], RangeError, 'lat'],
    [[8.6, 5e13], RangeError, 'lat'], [[1e20, 49.4], RangeError, 'lon'], [[NaN, 49.4], RangeError, 'lon'],
    [[8.6, NaN], RangeError, 'lat'], [[180.001, 49.4], RangeError, 'lon'], [[8.6, -90.5], RangeError, 'lat'],
    [[null, 49.4], TypeError, 'lon'], [['8.6', 49.4], TypeError, 'lon'], [[8.6, undefined], TypeError, 'lat'],
    [[8.6, 49n], TypeError, 'lat'], [[new Number(8.6), 49.4], TypeError, 'lon'],
  ];
  for (const [args, Type, name] of cases) {
    for (const role of ['origin', 'target']) {
      assert.throws(() => endpoints[role](...args), (e) => e instanceof Type && e.message.startsWith(`${name} must be`),
        `${role}(${args.map(String)})`);
    }
  }
  // The ends of the ranges are places; one far from every road gets the nearest roads.
  for (const point of [[180, 90], [-180, -90], [0, 0], [8.6, 49.4]]) {
    const got = endpoints.origin(...point);
    const scanned = scannedCandidates(graph, ...point, 'origin', 100);
    assert.ok(Math.abs(got.roadMeters - scanned.roadMeters) < 1e-6, `${point}: ${got.roadMeters} ${scanned.roadMeters}`);
    assert.ok(got.nodes.length > 0, `${point}`);
  }
});

test('a graph whose arrays do not fit together, or whose nodes leave the globe, is refused', () => {
  const graph = () => randomStreets(random(8), 0);
  const cases = [
    [(g) => { g.nodeLons[3] = 1e20; }, RangeError, 'graph.node 3'],
    [(g) => { g.nodeLats[0] = NaN; }, RangeError, 'graph.node 0'],
    [(g) => { g.nodeLats = g.nodeLats.subarray(1); }, RangeError, 'graph.nodeLons and nodeLats'],
    [(g) => { g.edgeTargets[2] = g.nodeCount; }, RangeError, 'graph.edgeTargets[2]'],
    [(g) => { g.edgeOffsets[1] = g.edgeOffsets[2] + 1; }, RangeError, 'graph.edgeOffsets'],
    [(g) => { g.edgeOffsets = g.edgeOffsets.subarray(1); }, RangeError, 'graph.edgeOffsets'],
    [(g) => { g.edgeDistances[0] = -1; }, RangeError, 'graph.edgeDistances[0]'],
    [(g) => { g.edgeDistances = g.edgeDistances.subarray(1); }, RangeError, 'graph.edgeDistances'],
    [(g) => { g.nodeCount = 1.5; }, RangeError, 'graph.nodeCount'],
    [(g) => { delete g.edgeTargets; }, TypeError, 'graph.edgeTargets'],
    [(g) => { delete g.edgeDistances; g.edgeDistanceUnits = { length: 1e12 }; }, TypeError, 'graph.edgeDistances'],
  ];
  for (const [spoil, Type, start] of cases) {
    const g = graph();
    spoil(g);
    assert.throws(() => new DriveEndpoints(g), (e) => e instanceof Type && e.message.startsWith(start), spoil.toString());
  }
  for (const options of [{ cellDegrees: 0.0001 }, { radiusMeters: -1 }, { radiusMeters: NaN }, { maxCandidates: 0 }, { maxCandidates: 2.5 }]) {
    assert.throws(() => new DriveEndpoints(graph(), options), RangeError, JSON.stringify(options));
  }
});

test('routing from the candidates equals brute force from the coordinates themselves', () => {
  const counts = { certified: 0, fallback: 0, blocked: 0 };
  for (let seed = 1; seed <= 40; seed += 1) {
    const next = random(1000 + seed);
    const graph = randomStreets(next, 0.15);
    const kernel = new DriveKernel(graph);
    // Without a cap, every edge within the radius is a way onto the graph.
    const radiusMeters = [0, 60, 150][seed % 3];
    const endpoints = new DriveEndpoints(graph, { radiusMeters, maxCandidates: 1000 });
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
      const joined = graphWithPoints(graph, from, to, radiusMeters);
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
