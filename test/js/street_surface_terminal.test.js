'use strict';
// streetSurface with a terminal access overlay installed: a hand-made overlay (a private node,
// walkways to twinned street nodes, a boundary street reached only over a walkway, a seed
// beside a walkway), then random streets with random overlays and Monaco with its footways as
// the overlay against a Dijkstra over the joined graph written here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, tempDir } = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { readStreetGraph } = require('./helpers/access_reference');
const { randomStreets } = require('./helpers/random_streets');
const { MinHeap } = require('./helpers/surface');
const { execFileSync } = require('node:child_process');
const { random } = require('../../tools/lib/random');

const dir = tempDir('surface-terminal');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
let files = 0;
const file = (name) => path.join(dir, `${name}-${files++}`);
const NONE = 4294967295;

// A kernel on `streets` with the overlay `make(layout)` installed (none when make is null).
function kernelOf(streets, make) {
  const snapshot = file('streets');
  const layout = writeStreetSnapshot(streets, snapshot);
  const graph = readStreetGraph(snapshot);
  const kernel = new CoordinateKernel(snapshot);
  let overlay = null;
  if (make) {
    overlay = {
      schemaVersion: 'kesu.street.terminal-access.v1', publicNodeCount: layout.nodeCount,
      publicEdgeCount: layout.edgeCount, ...make(layout, graph),
    };
    const overlayFile = file('overlay.json');
    fs.writeFileSync(overlayFile, JSON.stringify(overlay));
    kernel.configureTerminalAccess(overlayFile);
  }
  return { kernel, layout, graph, overlay, snapshot };
}

const LAT0 = 49.48;
const lon = (east) => 8.47 + east / (111320 * Math.cos(LAT0 * Math.PI / 180));
const lat = (north) => LAT0 + north / 110574;

// Street A (0, 0) - B (100, 0) both ways; boundary street C (0, 300) -> D (100, 300) one way.
// Overlay: twins of B, C and D, a private node P (100, 150); walkways B <-> P 150 m, P -> C
// 200 m, D -> P 180 m.
const handNodes = [[lon(0), lat(0)], [lon(100), lat(0)], [lon(0), lat(300)], [lon(100), lat(300)]];
const handStreets = { nodes: handNodes, twoWay: [[0, 1, 100]], edges: [[2, 3, 100]], cellDegrees: 0.001 };
function handKernel(withOverlay = true) {
  const nodes = handNodes;
  return kernelOf(handStreets, withOverlay ? (layout, graph) => {
    const [, b, c, d] = layout.nodeOfInput;
    return {
      nodeLons: [nodes[1][0], lon(100), nodes[2][0], nodes[3][0]],
      nodeLats: [nodes[1][1], lat(150), nodes[2][1], nodes[3][1]],
      publicNodes: [b, NONE, c, d],
      edgeSources: [0, 1, 1, 3], edgeTargets: [1, 0, 2, 1], edgeDistancesM: [150, 150, 200, 180],
      boundaryComponents: [graph.components[c]],
    };
  } : null);
}
const hand = handKernel();

function request(seed, fields = {}) {
  return {
    bounds: [lon(-50), lat(-50), lon(150), lat(350)], width: 8, height: 16,
    seedCoordinates: seed, seedDurationsMinutes: [0],
    maximumWalkM: 1000, walkSpeedKph: 6, maximumDurationMinutes: 60, independentTerminalWalk: false,
    includeNodes: true, nodeEvidenceLimit: 100, includeEdges: true, edgeEvidenceLimit: 0,
    expandBoundsToReachedEdges: false, ...fields,
  };
}
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} vs ${expected}`);

test('a seed on a public street walks into the overlay and seeds the boundary street it reaches', () => {
  const { kernel, layout } = hand;
  const r = kernel.streetSurface(request([lon(0), lat(0)]));
  // A 0, B 100, P 250 (a private node, at its overlay coordinates); C only through the seed's
  // attachment (450 m), D after it along the street.
  assert.deepEqual(r.nodeEvidence.map((e) => e.walkDistanceM), [0, 100, 250, 450, 550]);
  near(r.nodeEvidence[2].longitude, lon(100), 'P longitude');
  near(r.nodeEvidence[2].latitude, lat(150), 'P latitude');
  r.nodeEvidence.forEach((e) => near(e.durationMinutes, e.walkDistanceM / 100, 'duration'));
  // Three street edges, then the four walkways, ids from publicEdgeCount on.
  const q = layout.edgeCount;
  assert.equal(r.reachedEdgeCount, 7);
  near(r.reachedEdgeLengthM, 980, 'reached metres');
  assert.deepEqual([...r.edgeEvidenceIds].slice(3), [q, q + 1, q + 2, q + 3]);
  assert.ok([...r.edgeEvidenceIds].slice(0, 3).every((id) => id < q));
  assert.deepEqual([...r.edgeEvidenceEndFractions], [1, 1, 1, 1, 1, 1, 1]);
  assert.equal(r.snappedSeeds, 1);
  // relaxedEdges counts street and walkway steps from every settled label: A 1, B 2, P 2, C 1, D 1.
  assert.equal(r.settledLabels, 5);
  assert.equal(r.relaxedEdges, 7);
});

test('a seed beside a two-way walkway starts on it, both ways, instead of on the street', () => {
  const { kernel, layout } = hand;
  // The overlay measures across with the cosine of the point's latitude, not of the base
  // latitude these metres were laid out with: a tenth of a millimetre apart.
  const close = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-3, `${what}: ${actual} vs ${expected}`);
  // 10 m east of the middle of B - P; the street is 75 m away. The walkway's ends are seeded at
  // 75 m along it + 10 m across, and each direction of it from the foot with the 10 m already walked.
  const r = kernel.streetSurface(request([lon(110), lat(75)], { maximumWalkM: 600 }));
  const walks = r.nodeEvidence.map((e) => e.walkDistanceM);
  [85, 85, 185, 285, 385].forEach((w, i) => close(walks[i], w, `walk ${i}`));
  const q = layout.edgeCount;
  const pieces = [...r.edgeEvidenceIds].map((id, i) => ({ id, from: r.edgeEvidenceStartFractions[i],
    to: r.edgeEvidenceEndFractions[i], start: r.edgeEvidenceStartDurations[i], end: r.edgeEvidenceDurations[i] }));
  for (const edge of [q, q + 1]) {
    const [first, second] = pieces.filter((x) => x.id === edge);
    // From the far end's label up to the foot, then from the foot on.
    close(first.from, 0, 'first piece');
    close(first.to, 0.5, 'split at the foot');
    close(first.start, 0.85, 'label at the end');
    close(second.start, 0.1, 'at the foot');
    close(second.end, 0.85, 'at the end');
  }
  assert.equal(r.reachedEdgeCount, 7);
  close(r.reachedEdgeLengthM, 980, 'reached metres');
  assert.equal(r.snappedSeeds, 1);
});

test('a walkway paints its way onto a boundary street but does not label the node it ends at', () => {
  const { kernel, layout } = hand;
  // D lies on the boundary street: its snap stands. D -> P -> B -> A; P -> C reaches C only
  // over a walkway and the one-way street does not lead back from D.
  const r = kernel.streetSurface(request([lon(100), lat(300)], { edgeEvidenceLimit: 100 }));
  assert.deepEqual(r.nodeEvidence.map((e) => e.walkDistanceM), [0, 180, 330, 430]);
  assert.equal(r.reachedEdgeCount, 6);
  near(r.reachedEdgeLengthM, 880, 'reached metres');
  const toC = r.edgeEvidence.find((e) => Math.abs(e.toLatitude - lat(300)) < 1e-12 && Math.abs(e.toLongitude - lon(0)) < 1e-12);
  assert.ok(toC, 'the walkway to C is in the edge evidence');
  near(toC.durationMinutes, 3.8, 'at C');
  // C's cell (column 2, row 2) is painted by the walkway although C holds no label.
  const atC = r.values[2 + 8 * 2];
  assert.ok(atC > 1.8 && atC <= 3.8 + 1e-9, `C cell ${atC}`);
  assert.equal(r.edgeEvidence.length, 6);
  assert.ok(layout.edgeCount > 0);
  // Without the overlay the same seed reaches nothing beyond D.
  const alone = handKernel(false).kernel.streetSurface(request([lon(100), lat(300)]));
  assert.deepEqual(alone.nodeEvidence.map((e) => e.walkDistanceM), [0]);
});

test('with member seeds only the first coordinate seed enters through the overlay', () => {
  const { kernel } = handKernel();
  // Members at A and D, so both streets are open to access.
  kernel.setAccessProfile({
    profileKey: 'surface-terminal', anchorLons: [lon(0), lon(100)], anchorLats: [lat(0), lat(300)],
    anchorMemberOffsets: [0, 1, 2], anchorMemberIndices: [0, 1], memberLons: [lon(0), lon(100)],
    memberLats: [lat(0), lat(300)], memberOriginEligible: [1, 1], memberDestinationEligible: [1, 1],
  });
  {
    // Seed 0 at D (no attachment: its snap stands); seed 1 at A is not permitted, so C is not
    // seeded through the overlay and stays unlabelled.
    const r = kernel.streetSurface(request([lon(100), lat(300), lon(0), lat(0)], {
      seedDurationsMinutes: [0, 0], seedMemberIndices: [NONE, NONE],
    }));
    const walks = r.nodeEvidence.map((e) => e.walkDistanceM);
    assert.deepEqual(walks, [0, 0, 100, 180]);
    // The same seeds without member indices: both permitted, C is seeded from A at 450 m.
    const all = kernel.streetSurface(request([lon(100), lat(300), lon(0), lat(0)], { seedDurationsMinutes: [0, 0] }));
    assert.deepEqual(all.nodeEvidence.map((e) => e.walkDistanceM), [0, 0, 100, 180, 450]);
  }
});

test('validation comes first, in the same order as without an overlay', () => {
  const { kernel } = hand;
  assert.throws(() => kernel.streetSurface(request([lon(0), lat(0)], { width: 1025 })),
    { message: 'Ondu street surface requires valid bounds and a raster no larger than 1024 by 1024.' });
  assert.throws(() => kernel.streetSurface(request([lon(0), lat(0)], { walkSpeedKph: 0 })),
    { message: 'Ondu street-analysis limits must be finite and nonnegative.' });
  assert.throws(() => kernel.streetSurface(request([lon(0)])),
    { message: 'Ondu surface seed coordinate arrays are inconsistent.' });
  assert.throws(() => kernel.streetSurface(request([lon(0), lat(0)], { seedDurationsMinutes: [-1] })),
    { message: 'Street surface seed durations or walking distances are inconsistent.' });
});

// The joined graph's out-edges per vertex id: street edges (public ids), then the overlay
// edges of the vertex's overlay node; `offer` false where a walkway ends on a boundary node.
function joinedGraph(graph, overlay) {
  const p = graph.n, q = graph.targets.length, count = overlay.publicNodes.length;
  const overlayOf = new Map();
  overlay.publicNodes.forEach((t, i) => { if (t !== NONE) overlayOf.set(t, i); });
  const id = (i) => (overlay.publicNodes[i] !== NONE ? overlay.publicNodes[i] : p + i);
  const boundary = new Set(overlay.boundaryComponents);
  const isBoundary = (v) => v < p && boundary.has(graph.components[v]);
  const out = Array.from({ length: p + count }, () => []);
  for (let u = 0; u < p; u++) {
    for (let e = graph.offsets[u]; e < graph.offsets[u + 1]; e++) {
      out[u].push({ target: graph.targets[e], length: graph.lengths[e], street: true });
    }
  }
  overlay.edgeSources.forEach((s, j) => {
    const target = id(overlay.edgeTargets[j]);
    out[id(s)].push({ target, length: overlay.edgeDistancesM[j], street: false, edge: q + j });
  });
  // The vertices that exist (P + i of a twinned overlay node is nobody) and their coordinates.
  const vertices = [];
  for (let v = 0; v < p; v++) vertices.push(v);
  overlay.publicNodes.forEach((t, i) => { if (t === NONE) vertices.push(p + i); });
  const lonOf = (v) => (v < p ? graph.lons[v] : overlay.nodeLons[v - p]);
  const latOf = (v) => (v < p ? graph.lats[v] : overlay.nodeLats[v - p]);
  return { graph, out, isBoundary, size: p + count, overlayOf, vertices, lonOf, latOf };
}

function dijkstra(size, sources, next) {
  const best = new Float64Array(size).fill(Infinity);
  const heap = new MinHeap();
  for (const [v, d] of sources) {
    if (d < best[v]) {
      best[v] = d;
      heap.push(d, v);
    }
  }
  while (heap.size > 0) {
    const [d, u] = heap.pop();
    if (d !== best[u]) continue;
    for (const [v, w] of next(u, d)) {
      if (w < best[v]) {
        best[v] = w;
        heap.push(w, v);
      }
    }
  }
  return best;
}

// The surface from a seed on vertex `seed` (start 0), by definition: the overlay's
// attachment search first (unless the seed's street is a boundary street), then a walk over the
// joined graph in which a walkway never labels a boundary node. Returns the walks and the
// reached-edge figures (every edge walked from a labelled tail).
function joinedReference(j, seed, { m, maximumWalkM, maximumDurationMinutes }) {
  let sources = [[seed, 0]];
  if (!j.isBoundary(seed)) {
    const reach = dijkstra(j.size, sources, (u, d) => (j.isBoundary(u) ? [] : j.out[u]
      .map((e) => [e.target, d + e.length]).filter(([, w]) => w <= maximumWalkM)));
    reach.forEach((d, v) => { if (d < Infinity && j.isBoundary(v)) sources.push([v, d]); });
  }
  sources = sources.filter(([, d]) => d <= maximumWalkM + 1e-6 && m * d <= maximumDurationMinutes + 1e-9);
  const remainingAt = (w) => Math.min(maximumWalkM - w, (maximumDurationMinutes - m * w) / m);
  const walk = dijkstra(j.size, sources, (u, w) => {
    const remaining = remainingAt(w);
    if (!(remaining > 1e-6)) return [];
    return j.out[u].filter((e) => (e.length <= 0 ? 1 : Math.min(remaining / e.length, 1)) === 1 && (e.street || !j.isBoundary(e.target)))
      .map((e) => [e.target, w + e.length]);
  });
  let count = 0, metres = 0;
  walk.forEach((w, u) => {
    if (w === Infinity || !(remainingAt(w) > 1e-6)) return;
    for (const e of j.out[u]) {
      count++;
      metres += e.length * (e.length <= 0 ? 1 : Math.min(remainingAt(w) / e.length, 1));
    }
  });
  return { walk, count, metres };
}

// Node evidence and reached edges of a surface from vertex `seed`, against the reference.
function checkJoined(kernel, j, seed, walkSpeedKph, limits, [west, south, east, north], context) {
  const r = kernel.streetSurface({
    bounds: [west - 1e-4, south - 1e-4, east + 1e-4, north + 1e-4], width: 64, height: 64,
    seedCoordinates: [j.lonOf(seed), j.latOf(seed)], seedDurationsMinutes: [0],
    maximumWalkM: limits.maximumWalkM, walkSpeedKph, maximumDurationMinutes: limits.maximumDurationMinutes,
    independentTerminalWalk: false, includeNodes: true, nodeEvidenceLimit: 100000, includeEdges: false,
    edgeEvidenceLimit: 0, expandBoundsToReachedEdges: false,
  });
  const ref = joinedReference(j, seed, limits);
  const expected = [...ref.walk].filter((w) => w !== Infinity).sort((a, b) => a - b);
  const walks = r.nodeEvidence.map((e) => e.walkDistanceM).sort((a, b) => a - b);
  assert.equal(walks.length, expected.length, `${context}: labelled vertices`);
  walks.forEach((w, i) => assert.ok(Math.abs(w - expected[i]) <= 1e-6, `${context}: walk ${w} vs ${expected[i]}`));
  for (const e of r.nodeEvidence) {
    assert.ok(Math.abs(e.durationMinutes - limits.m * e.walkDistanceM) <= 1e-9 * (1 + e.durationMinutes), `${context}: duration`);
  }
  assert.equal(r.reachedEdgeCount, ref.count, `${context}: reached edges`);
  assert.ok(Math.abs(r.reachedEdgeLengthM - ref.metres) <= 1e-6 * (1 + ref.metres), `${context}: ${r.reachedEdgeLengthM} vs ${ref.metres}`);
}

// The bounds of every street and overlay node.
function extent(graph, overlay) {
  let west = Infinity, south = Infinity, east = -Infinity, north = -Infinity;
  const widen = (x, y) => { west = Math.min(west, x); east = Math.max(east, x); south = Math.min(south, y); north = Math.max(north, y); };
  for (let v = 0; v < graph.n; v++) widen(graph.lons[v], graph.lats[v]);
  overlay.nodeLons.forEach((x, i) => widen(x, overlay.nodeLats[i]));
  return [west, south, east, north];
}

test('random streets with random overlays: node evidence and reached edges equal a Dijkstra over the joined graph', () => {
  const rand = random(907);
  let boundarySeeds = 0, attachedSeeds = 0;
  for (let round = 0; round < 30; round++) {
    const streets = randomStreets(rand);
    const { kernel, graph, overlay } = kernelOf(streets, (layout, g) => {
      const lons = [], lats = [], twins = [], used = new Set();
      const count = 3 + Math.floor(rand() * 12);
      for (let i = 0; i < count; i++) {
        const v = Math.floor(rand() * g.n);
        if (rand() < 0.5 && !used.has(v)) {
          used.add(v);
          lons.push(g.lons[v]); lats.push(g.lats[v]); twins.push(v);
        } else {
          const u = Math.floor(rand() * g.n);
          lons.push(g.lons[u] + (rand() - 0.5) * 0.004); lats.push(g.lats[u] + (rand() - 0.5) * 0.003); twins.push(NONE);
        }
      }
      const sources = [], targets = [], lengths = [];
      for (let k = 0; k < 2 * count; k++) {
        sources.push(Math.floor(rand() * count)); targets.push(Math.floor(rand() * count)); lengths.push(5 + rand() * 400);
      }
      const components = [...new Set(g.components)].filter((c) => c >= 0);
      const boundary = components.filter(() => rand() < 0.4);
      return {
        nodeLons: lons, nodeLats: lats, publicNodes: twins, edgeSources: sources, edgeTargets: targets,
        edgeDistancesM: lengths, boundaryComponents: boundary.length > 0 ? boundary : [components[0]],
      };
    });
    const j = joinedGraph(graph, overlay);
    const box = extent(graph, overlay);
    for (let k = 0; k < 4; k++) {
      const seed = j.vertices[Math.floor(rand() * j.vertices.length)];
      if (j.isBoundary(seed)) boundarySeeds++; else attachedSeeds++;
      const walkSpeedKph = 3 + rand() * 3, m = 60 / (walkSpeedKph * 1000);
      const limits = { m, maximumWalkM: 50 + rand() * 1500, maximumDurationMinutes: rand() < 0.5 ? 1e6 : 3 + rand() * 10 };
      checkJoined(kernel, j, seed, walkSpeedKph, limits, box, `round ${round} seed ${seed}`);
    }
  }
  assert.ok(boundarySeeds > 5 && attachedSeeds > 5, `${boundarySeeds} boundary and ${attachedSeeds} attached seeds`);
});

test('Monaco: 15-minute surfaces over its footways as an overlay equal the reference', (t) => {
  const pbf = sharedData('osm-extra', 'monaco.osm.pbf');
  if (!pbf) return t.skip('the Monaco extract is not in the shared data folder');
  const streets = file('monaco-streets');
  const footways = file('monaco-footways.json');
  execFileSync(path.join(__dirname, '..', '..', 'build', 'tools', 'kesu_terminal_overlay'), [pbf, streets, footways]);
  const kernel = new CoordinateKernel(streets);
  kernel.configureTerminalAccess(footways);
  const graph = readStreetGraph(streets);
  const overlay = JSON.parse(fs.readFileSync(footways, 'utf8'));
  const j = joinedGraph(graph, overlay);
  const box = extent(graph, overlay);
  // Seeds on street and footway nodes that share their coordinate with no other node, so the
  // snap, or the overlay's nearest node, takes it.
  const count = new Map();
  const key = (v) => `${j.lonOf(v)},${j.latOf(v)}`;
  for (const v of j.vertices) count.set(key(v), (count.get(key(v)) || 0) + 1);
  const rand = random(77);
  let attached = 0;
  for (let q = 0; q < 40;) {
    const v = j.vertices[Math.floor(rand() * j.vertices.length)];
    if (count.get(key(v)) !== 1) continue;
    if (!j.isBoundary(v)) attached++;
    const m = 60 / 4800;
    checkJoined(kernel, j, v, 4.8, { m, maximumWalkM: 1e6, maximumDurationMinutes: 15 }, box, `Monaco seed ${v}`);
    q++;
  }
  assert.ok(attached > 5, `${attached} seeds on footway nodes or streets outside the boundary`);
});
