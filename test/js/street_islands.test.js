'use strict';
// Street islands: the snapshot tool's pruning of the fragments of street joined to no other,
// against a small reference on seeded random graphs (those no stop snaps onto left out, those a
// stop snaps onto joined by walkways to the nearest points of the streets beside them that stops
// stand on, or of the islands joined to those, a street split where a walkway meets it between
// its nodes, never to a network without one, or kept as they are; and the networks a stop snaps
// onto apart from the city's streets joined to them within 80 m first), and what it mends: a point
// or stop beside the city's streets whose nearest street is such a fragment reaches the city's
// streets and stops, every walk on the streets left stays as long as it was, and an extract's
// islands are pruned unless the tool is told to keep them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { writeStreetSnapshot, preparedStreets, tempDir, headerOf, readStreetGraph, WRITER } = require('./helpers/street');
const { writeOsmPbf } = require('./helpers/osm_pbf');
const { random } = require('../../tools/lib/random');
const { stopsWithoutStreetAccess, nearestStreets, ISLAND_NODES: REPORT_ISLAND_NODES, ISLAND_METRES: REPORT_ISLAND_METRES,
} = require('../../tools/lib/stop-street-access');
const { flatPlane, nearestOnSegment } = require('../../tools/lib/footpaths');

const dir = tempDir('islands');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const PRUNE = ['--islands', 'prune'];
const ISLAND_NODES = 50, ISLAND_METRES = 2000, WALKWAY_METRES = 80, SNAP_METRES = 160;

// The writer's great-circle metres.
function metres([lonA, latA], [lonB, latB]) {
  const rad = Math.PI / 180;
  const h = Math.sin(((latB - latA) * rad) / 2) ** 2
    + Math.cos(latA * rad) * Math.cos(latB * rad) * Math.sin(((lonB - lonA) * rad) / 2) ** 2;
  return 2 * 6371008.8 * Math.asin(Math.min(1, Math.sqrt(h)));
}

// A point `east` and `north` metres from (8.47, 49.48).
const LAT = 49.48;
const at = (east, north) => [8.47 + east / (111194.93 * Math.cos((LAT * Math.PI) / 180)), LAT + north / 111194.93];

// What the writer should make of a JSON graph whose stops snap onto the nodes `stopNodes`: its
// directed edges as it reads them ("edges", then each "twoWay" pair both ways), components with
// directions ignored, each with its nodes and its metres (a segment run both ways counted
// once); the city's component (most nodes, then most metres, then the first node); islands;
// those without a stop node left out, and from each node of the others a walkway to the nearest
// point within 160 m of a component that is not an island and holds a stop node: a node (the
// smaller id of equals), or the point of a two-way segment nearest it in the plane about it, to
// the whole metre along the segment, where that lies a metre or more from both ends (nodes
// before points of equal metres), an island with a walkway of 80 m or less joined within 80 m;
// then the same from the islands still apart to those just joined, until none is; an island no
// walkway joins even so is kept as it is. Each point a walkway ends at is a node (numbered after
// the graph's, in the order of their segments' ends and metres along them), and each edge
// between its segment's ends is split there into pieces of its way, flag and share of metres.
// `besideStopless` counts the islands kept with a node within 80 m of a network that holds none,
// which no walkway joins. With `nodeToNode`, the walkways of the rule before: to nodes alone,
// from the nodes within 80 m of one where any island node is, else within 160 m.
function reference(graph, stopNodes = new Set(), { nodeToNode = false } = {}) {
  const { nodes } = graph;
  const edges = [];
  const edgeOf = ([from, to, m = null, flag = -1]) => ({ from, to, m: m ?? metres(nodes[from], nodes[to]), flag });
  for (const e of graph.edges ?? []) edges.push(edgeOf(e));
  for (const e of graph.twoWay ?? []) edges.push(edgeOf(e), { ...edgeOf(e), from: e[1], to: e[0] });
  const arcs = new Set(edges.map((e) => `${e.from}>${e.to}`));
  const parent = nodes.map((_, i) => i);
  const find = (x) => (parent[x] === x ? x : (parent[x] = find(parent[x])));
  for (const e of edges) {
    const [a, b] = [find(e.from), find(e.to)];
    parent[Math.max(a, b)] = Math.min(a, b);
  }
  const root = nodes.map((_, i) => find(i));
  const twoWay = (e) => (e.flag >= 0 ? e.flag === 1 : arcs.has(`${e.to}>${e.from}`));
  const count = new Map(), length = new Map();
  for (const r of root) count.set(r, (count.get(r) ?? 0) + 1);
  for (const e of edges) length.set(root[e.from], (length.get(root[e.from]) ?? 0) + e.m / (twoWay(e) ? 2 : 1));
  let city = 0;
  for (const r of count.keys()) {
    const [n, m] = [count.get(r), length.get(r) ?? 0];
    if (n > count.get(city) || (n === count.get(city) && m > (length.get(city) ?? 0))) city = r;
  }
  const island = (u) => root[u] !== city && count.get(root[u]) < ISLAND_NODES && (length.get(root[u]) ?? 0) < ISLAND_METRES;
  const held = new Set([...stopNodes].map((u) => root[u]));
  const pointAlong = (lo, hi, along) => {
    const f = along / metres(nodes[lo], nodes[hi]);
    return [nodes[lo][0] + f * (nodes[hi][0] - nodes[lo][0]), nodes[lo][1] + f * (nodes[hi][1] - nodes[lo][1])];
  };
  const ofStops = (v) => !island(v) && held.has(root[v]);
  const besideStopless = new Set(nodes.map((_, u) => u).filter((u) => island(u) && held.has(root[u])
    && nodes.some((v, k) => !island(k) && !held.has(root[k]) && metres(nodes[u], v) <= WALKWAY_METRES)).map((u) => root[u]));
  const walkwaysOf = (joining, isTarget, reach) => {
    const out = [];
    const segments = new Map();
    for (const e of edges) {
      const [lo, hi] = [Math.min(e.from, e.to), Math.max(e.from, e.to)];
      if (twoWay(e) && isTarget(e.from) && lo !== hi) segments.set(`${lo}>${hi}`, [lo, hi]);
    }
    const byKey = (a, b) => {
      const i = a.key.findIndex((k, j) => k !== b.key[j]);
      return i < 0 ? 0 : a.key[i] - b.key[i];
    };
    nodes.forEach((_, u) => {
      if (!joining.has(root[u])) return;
      const ends = [];
      nodes.forEach((__, v) => {
        const m = metres(nodes[u], nodes[v]);
        if (isTarget(v) && m <= reach) ends.push({ u, v, m, key: [0, v, 0, 0] });
      });
      const plane = flatPlane(...nodes[u]);
      for (const [lo, hi] of nodeToNode ? [] : segments.values()) {
        const length = metres(nodes[lo], nodes[hi]);
        const along = Math.round(nearestOnSegment(plane, ...nodes[lo], ...nodes[hi]).along * length);
        if (along < 1 || along > length - 1) continue;
        const point = pointAlong(lo, hi, along);
        const m = metres(nodes[u], point);
        if (m <= reach) ends.push({ u, v: null, point: { lo, hi, along, at: point }, m, key: [1, lo, hi, along] });
      }
      ends.sort((a, b) => a.m - b.m || byKey(a, b));
      if (ends.length > 0) out.push(ends[0]);
    });
    return out;
  };
  // Round after round, the networks of stops apart from the city's streets (where those hold a
  // stop) joined to them within 80 m, then to the networks the round before joined.
  const networkWalkways = [];
  const networksJoined = new Set();
  let networksApart = new Set([...held].filter((r) => !island(r) && r !== city && held.has(city)));
  for (let isTarget = (v) => root[v] === city; ;) {
    const round = nodeToNode ? [] : walkwaysOf(networksApart, isTarget, WALKWAY_METRES);
    networkWalkways.push(...round);
    if (round.length === 0) break;
    const joined = new Set(round.map(({ u }) => root[u]));
    joined.forEach((r) => networksJoined.add(r));
    networksApart = new Set([...networksApart].filter((r) => !joined.has(r)));
    isTarget = (v) => joined.has(root[v]);
  }
  // Round after round, the islands still apart joined to the streets of stops, then to the
  // islands the round before joined.
  const walkways = [];
  const joinedNear = new Set(), joinedFar = new Set();
  let apart = new Set([...held].filter((r) => island(r)));
  for (let isTarget = ofStops; ;) {
    const near = nodeToNode ? walkwaysOf(apart, isTarget, WALKWAY_METRES) : [];
    const nearRoots = new Set(near.map(({ u }) => root[u]));
    const round = [...near, ...walkwaysOf(new Set([...apart].filter((r) => !nearRoots.has(r))), isTarget, SNAP_METRES)];
    walkways.push(...round);
    if (round.length === 0) break;
    const joined = new Set(round.map(({ u }) => root[u]));
    round.forEach(({ u, m }) => { if (m <= WALKWAY_METRES) joinedNear.add(root[u]); });
    joined.forEach((r) => { if (!joinedNear.has(r)) joinedFar.add(r); });
    apart = new Set([...apart].filter((r) => !joined.has(r)));
    isTarget = (v) => joined.has(root[v]);
  }
  // The nodes of joined islands with a node or a two-way street of a network of stops within
  // 160 m (measured to the exact nearest point, a metre and a half short of the reach for the
  // walkways' rounding), each of which should have a walkway.
  const streetsOfStops = edges.filter((e) => twoWay(e) && ofStops(e.from));
  const besideStops = nodes.map((_, u) => u).filter((u) => island(u) && (joinedNear.has(root[u]) || joinedFar.has(root[u]))
    && Math.min(...nodes.map((v, k) => (ofStops(k) ? metres(nodes[u], v) : Infinity)),
      ...streetsOfStops.map((e) => nearestOnSegment(flatPlane(...nodes[u]), ...nodes[e.from], ...nodes[e.to]).metres)) <= SNAP_METRES - 1.5);
  const dropped = (u) => island(u) && !held.has(root[u]);
  const islands = new Set(root.filter((_, u) => island(u)));
  const left = new Set(root.filter((_, u) => dropped(u)));
  // The points along segments, once each, numbered after the nodes; each edge split at them.
  const allWalkways = [...networkWalkways, ...walkways];
  const points = [...new Map(allWalkways.filter((w) => w.point).map(({ point }) => [`${point.lo}>${point.hi}>${point.along}`, point])).values()]
    .sort((a, b) => a.lo - b.lo || a.hi - b.hi || a.along - b.along);
  const idOf = ({ lo, hi, along }) => nodes.length + points.findIndex((p) => p.lo === lo && p.hi === hi && p.along === along);
  for (const w of allWalkways) if (w.point) w.v = idOf(w.point);
  const pieces = edges.filter((e) => !dropped(e.from)).flatMap((e) => {
    const [lo, hi] = [Math.min(e.from, e.to), Math.max(e.from, e.to)];
    const on = points.filter((p) => p.lo === lo && p.hi === hi);
    if (on.length === 0) return [e];
    const length = metres(nodes[lo], nodes[hi]);
    const marks = [[lo, 0], ...on.map((p) => [idOf(p), e.m * (p.along / length)]), [hi, e.m]];
    return marks.slice(1).map(([to, m], k) => ({ from: marks[k][0], to, m: m - marks[k][1], flag: e.flag }))
      .map((piece) => (e.from === lo ? piece : { ...piece, from: piece.to, to: piece.from }));
  });
  return {
    nodesLeft: nodes.map((_, u) => !dropped(u)), points: points.map(({ at }) => at),
    edges: pieces, walkways, allWalkways, besideStopless: besideStopless.size, besideStops, root, joinedNear,
    summary: {
      islands: islands.size, islandsDropped: left.size, islandNodesDropped: nodes.filter((_, u) => dropped(u)).length,
      islandMetresDropped: Math.round([...left].reduce((sum, r) => sum + (length.get(r) ?? 0), 0)),
      islandsJoined: joinedNear.size + joinedFar.size, islandsJoinedWithin80m: joinedNear.size, islandsJoinedWithin160m: joinedFar.size,
      islandsKept: apart.size,
      islandWalkways: walkways.length, islandWalkwayMetres: Math.round(walkways.reduce((sum, w) => sum + w.m, 0)),
      islandStreetNodesAdded: points.length,
      networksJoined: networksJoined.size, networkWalkways: networkWalkways.length,
      networkWalkwayMetres: Math.round(networkWalkways.reduce((sum, w) => sum + w.m, 0)),
    },
  };
}

// The directed edges of a snapshot as [from, to, metres, flag], nodes named by their input
// index, the nodes added at `points` ([lon, lat] each) by their input count and position there,
// sorted.
function snapshotEdges(file, nodeOfInput, points = []) {
  const bytes = fs.readFileSync(file);
  const { offset, length } = headerOf(bytes).arrays.reciprocalEdgeFlags;
  const flags = bytes.subarray(offset, offset + length);
  const { edgeOffsets, edgeTargets, edgeDistances, nodeLons, nodeLats } = readStreetGraph(file);
  const input = [];
  nodeOfInput.forEach((k, i) => { if (k !== null) input[k] = i; });
  for (let k = 0; k < nodeLons.length; k++) {
    if (input[k] !== undefined) continue;
    const j = points.findIndex(([lon, lat]) => Math.abs(lon - nodeLons[k]) < 1e-9 && Math.abs(lat - nodeLats[k]) < 1e-9);
    if (j >= 0) input[k] = nodeOfInput.length + j;
  }
  const out = [];
  for (let u = 0; u + 1 < edgeOffsets.length; u++) {
    for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; e++) out.push([input[u], input[edgeTargets[e]], edgeDistances[e], flags[e]]);
  }
  return sortEdges(out);
}
const sortEdges = (edges) => edges.sort((a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2]);

// A city of `side` x `side` two-way streets 100 m apart, and chains of nodes about it: islands
// of 2 to 60 nodes and 10 m to 3 km (some at 49 or 50 nodes, some near 2 km, some one-way), a
// few metres to a few hundred from the city, and now and then a network too large to be one.
// `chains` lists each chain's first node and node count.
function randomGraph(rnd) {
  const nodes = [];
  const twoWay = [], edges = [];
  const side = 3 + Math.floor(rnd() * 3);
  for (let r = 0; r < side; r++) {
    for (let c = 0; c < side; c++) {
      nodes.push(at(c * 100, r * 100));
      if (c > 0) twoWay.push([nodes.length - 2, nodes.length - 1]);
      if (r > 0) twoWay.push([nodes.length - 1 - side, nodes.length - 1]);
    }
  }
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const chains = [];
  for (let i = 0, count = 2 + Math.floor(rnd() * 8); i < count; i++) {
    const count = pick([2, 2, 3, 5, 9, 17, 48, 49, 50, 51, 60]);
    const total = pick([10, 40, 150, 600, 1500, 1990, 2010, 3000]);
    const step = total / (count - 1);
    const [east, north] = [-150 + rnd() * (side * 100 + 200), -150 + rnd() * (side * 100 + 200)];
    const angle = rnd() * 2 * Math.PI;
    const first = nodes.length;
    for (let k = 0; k < count; k++) nodes.push(at(east + Math.cos(angle) * step * k, north + Math.sin(angle) * step * k));
    const oneWay = rnd() < 0.2;
    for (let k = first + 1; k < nodes.length; k++) (oneWay ? edges : twoWay).push([k - 1, k, ...(rnd() < 0.3 ? [step] : [])]);
    chains.push([first, count]);
  }
  if (rnd() < 0.3) nodes.push(at(-300, -300));  // a node on no street: an island of one node
  return { graph: { nodes, twoWay, edges, cellDegrees: 0.001 }, chains };
}

// Checks the snapshot `file` the writer made of `graph` with its islands pruned, the stops
// snapping onto `stopNodes`, and its summary: the nodes and edges left out exactly those of the
// islands the reference leaves out, the rest as they were, and each walkway the reference finds
// an edge each way that no snap lands on (flag 0). Returns what the reference expected.
function checkPruned(graph, stopNodes, file, summary, where) {
  const expected = reference(graph, stopNodes);
  assert.deepEqual(islandFields(summary), expected.summary, where);
  assert.deepEqual(summary.nodeOfInput.map((k) => k !== null), expected.nodesLeft, where);
  const want = sortEdges([
    ...expected.edges.map((e) => [e.from, e.to, e.m, e.flag >= 0 ? e.flag : null]),
    ...expected.allWalkways.flatMap(({ u, v, m }) => [[u, v, m, 0], [v, u, m, 0]]),
  ]);
  const got = snapshotEdges(file, summary.nodeOfInput, expected.points);
  assert.equal(got.length, want.length, where);
  got.forEach((edge, i) => {
    assert.deepEqual(edge.slice(0, 2), want[i].slice(0, 2), where);
    assert.ok(Math.abs(edge[2] - want[i][2]) < 1e-6, `${where}: ${edge} against ${want[i]}`);
    if (want[i][3] !== null) assert.equal(edge[3], want[i][3], `${where}: ${edge}`);
  });
  // Every node of a joined island with a street of stops within 160 m has a walkway: an edge
  // flagged 0 that the graph does not have.
  const arcs = new Set([...graph.edges ?? [], ...graph.twoWay ?? []].flatMap(([a, b]) => [`${a}>${b}`, `${b}>${a}`]));
  const walked = new Set(got.filter(([u, v, , flag]) => flag === 0 && !arcs.has(`${u}>${v}`)).map(([u]) => u));
  for (const u of expected.besideStops) assert.ok(walked.has(u), `${where}: node ${u} of a joined island has no walkway`);
  return expected;
}

const islandFields = (summary) => Object.fromEntries(['islands', 'islandsDropped', 'islandNodesDropped', 'islandMetresDropped',
  'islandsJoined', 'islandsJoinedWithin80m', 'islandsJoinedWithin160m', 'islandsKept', 'islandWalkways', 'islandWalkwayMetres',
  'islandStreetNodesAdded', 'networksJoined', 'networkWalkways', 'networkWalkwayMetres']
  .map((key) => [key, summary[key]]));

// Writes the stops' points as the tool reads them; returns the options that name the file.
function stopsOption(points, name) {
  const file = path.join(dir, `${name}-stops.json`);
  fs.writeFileSync(file, JSON.stringify(points));
  return ['--stops', file];
}

test('islands no stop snaps onto are left out, the others joined to the streets of stops beside them or kept, as a reference finds them', () => {
  let dropped = 0, near = 0, far = 0, kept = 0, besideStopless = 0, alongStreets = 0, beyondNear = 0, networks = 0;
  for (let seed = 1; seed <= 40; seed++) {
    const rnd = random(seed);
    const { graph, chains } = randomGraph(rnd);
    // Stops at a few nodes of the city and of half the chains (islands and networks), at a
    // corner of the city, and far from any street.
    const stopNodes = new Set([0]);
    const cityNodes = graph.nodes.length - chains.reduce((sum, [, count]) => sum + count, 0);
    const stopAt = (u, p) => { if (rnd() < p) stopNodes.add(u); };
    for (let u = 0; u < cityNodes; u++) stopAt(u, 0.05);
    for (const [first, count] of chains) {
      if (rnd() < 0.5) for (let u = first; u < first + count; u++) stopAt(u, 0.1);
    }
    const points = [...[...stopNodes].map((u) => graph.nodes[u]), at(5000, 5000)];
    const file = path.join(dir, `random-${seed}`);
    const summary = writeStreetSnapshot(graph, file, [...PRUNE, ...stopsOption(points, `random-${seed}`)]);
    const where = `seed ${seed}`;
    const expected = checkPruned(graph, stopNodes, file, summary, where);
    assert.equal(summary.edgeOfInput.length, graph.edges.length + 2 * graph.twoWay.length, where);
    const { summary: { islands, islandsDropped, islandsJoinedWithin80m, islandsJoinedWithin160m, islandsKept } } = expected;
    assert.equal(islandsDropped + islandsJoinedWithin80m + islandsJoinedWithin160m + islandsKept, islands, where);
    dropped += islandsDropped;
    near += islandsJoinedWithin80m;
    far += islandsJoinedWithin160m;
    kept += islandsKept;
    besideStopless += expected.besideStopless;
    alongStreets += expected.summary.islandStreetNodesAdded;
    networks += expected.summary.networksJoined;
    // Against the rule before (walkways to nodes alone, from only the nodes within 80 m of one
    // where an island had any): no node that had a walkway has none now or a longer one, so no
    // island joined then is apart now or has fewer walkways.
    const now = new Map(expected.walkways.map(({ u, m }) => [u, m]));
    for (const { u, m } of reference(graph, stopNodes, { nodeToNode: true }).walkways) {
      assert.ok(now.get(u) <= m, `${where}: node ${u}'s walkway of ${m} m is ${now.get(u)} m now`);
    }
    beyondNear += expected.walkways.filter(({ u, m }) => m > WALKWAY_METRES && expected.joinedNear.has(expected.root[u])).length;
    // Without stops every island is left out; without the option a JSON graph keeps them.
    const bare = writeStreetSnapshot(graph, `${file}-bare`, PRUNE);
    checkPruned(graph, new Set(), `${file}-bare`, bare, `${where}, no stops`);
    const unpruned = writeStreetSnapshot(graph, `${file}-kept`);
    assert.equal(unpruned.edgeCount, graph.edges.length + 2 * graph.twoWay.length, where);
    assert.equal('islands' in unpruned, false, where);
  }
  assert.ok(dropped > 40 && near > 10 && far > 3 && kept > 3 && besideStopless > 5 && alongStreets > 150 && beyondNear > 50 && networks > 5,
    `${dropped} islands dropped, ${near} joined within 80 m, ${far} within 160 m, ${kept} kept, ${besideStopless} beside a network without stops, `
    + `${alongStreets} nodes added along streets, ${beyondNear} walkways beyond 80 m from islands joined within it, ${networks} networks joined`);
});

// A city of 4 x 4 two-way streets 100 m apart, with the stops G1 and G2 beside two of its
// corners; a car park A, 10 m west of its west street, with stop S on it (2 m from the car
// park, 12 m from the street); a driveway B off its north-west corner whose far end is more
// than 80 m from every street of the city; and a fragment C 600 m east. P stands 3 m from the
// car park and 13 m from the street, Q 14 m beyond the driveway's end and 134 m from the city's
// nearest node.
function islandCity() {
  const nodes = [];
  const twoWay = [];
  for (let r = 0; r < 4; r++) {
    for (let c = 0; c < 4; c++) {
      nodes.push(at(c * 100, r * 100));
      if (c > 0) twoWay.push([nodes.length - 2, nodes.length - 1]);
      if (r > 0) twoWay.push([nodes.length - 5, nodes.length - 1]);
    }
  }
  const chain = (...points) => {
    const first = nodes.length;
    nodes.push(...points.map(([east, north]) => at(east, north)));
    for (let k = first + 1; k < nodes.length; k++) twoWay.push([k - 1, k]);
  };
  chain([-10, 130], [-10, 170], [-40, 170]);  // A
  chain([-60, 340], [-90, 380]);              // B
  chain([900, 100], [930, 100]);              // C
  return { nodes, twoWay, cellDegrees: 0.001 };
}
const STOPS = { S: at(-12, 150), G1: at(100, 103), G2: at(203, 200) };
const P = at(-13, 160), Q = at(-100, 390);

function stopProfile() {
  const points = Object.values(STOPS);
  return {
    profileKey: 'stops', anchorLons: points.map((p) => p[0]), anchorLats: points.map((p) => p[1]),
    anchorMemberOffsets: [0, 1, 2, 3], anchorMemberIndices: [0, 1, 2],
    memberLons: points.map((p) => p[0]), memberLats: points.map((p) => p[1]),
    memberOriginEligible: [1, 1, 1], memberDestinationEligible: [1, 1, 1],
  };
}

test('a point and a stop beside a car park, and a point beside a driveway, reach the city\'s streets once the islands are pruned', () => {
  const names = Object.keys(STOPS);
  const stops = stopsOption(Object.values(STOPS), 'island-city');
  const cities = Object.fromEntries([['kept', []], ['pruned', [...PRUNE, ...stops]]].map(([name, options]) => {
    const snapshot = path.join(dir, `island-city-${name}`);
    const { k, summary } = preparedStreets(snapshot, { graph: islandCity(), options });
    return [name, { k, summary, snapshot }];
  }));
  const walk = (k, from, to) => k.routePath({ originLon: from[0], originLat: from[1], destinationLon: to[0], destinationLat: to[1],
    maximumDistanceM: 5000, maximumPoints: 2 });
  const { kept, pruned } = cities;

  // The walkways are walked, never snapped onto, and the islands left out held no snap that
  // walked anywhere: every point whose snap walked to the city's far corner walks there as far
  // as it did, those on a walkway's line among them (no walkway here is a shortcut between two of
  // the city's nodes; the west street, split where A's walkways meet it, walks as far in pieces,
  // and a snap onto a piece counts its way to the piece's end); the others walk there now.
  const rnd = random(57);
  const corner = at(300, 300);
  const points = [at(-5, 115), at(-5, 185), at(-20, 185), ...Array.from({ length: 200 }, () => at(-150 + rnd() * 500, -100 + rnd() * 600))];
  let before = 0;
  for (const point of points) {
    const [was, is] = [kept, pruned].map(({ k }) => walk(k, point, corner));
    if (!was.found) continue;
    before += 1;
    assert.ok(is.found && Math.abs(is.distanceM - was.distanceM) < 1e-6, `${point}: ${is.distanceM} m, ${was.distanceM} m before`);
  }
  assert.ok(before > 100 && before < points.length - 5, `${before} of ${points.length} points walked to the corner before`);

  // S snaps onto A, whose three nodes lie within 80 m of the city's; B and C hold no stop.
  const { islands, islandsDropped, islandsJoined, islandWalkways } = pruned.summary;
  assert.deepEqual([islands, islandsDropped, islandsJoined, islandWalkways], [3, 2, 1, 3]);

  for (const { k } of [kept, pruned]) k.setAccessProfile(stopProfile());
  const reached = (k, [lon, lat]) => k.routeEndpoint({ longitude: lon, latitude: lat, maximumWalkM: 1000, role: 'origin', disableCache: true })
    .memberIndices.map((m) => names[m]).sort();
  const report = ({ k, snapshot }) => stopsWithoutStreetAccess(k, names.map((name) => ({ stopId: name, name, lon: STOPS[name][0], lat: STOPS[name][1] })),
    readStreetGraph(snapshot)).map((stop) => [stop.stopId, stop.reason]);

  // Kept: P's nearest street is the car park, which holds S, so P stays there and reaches S
  // alone; Q's is the driveway, which holds no stop and lies more than 80 m from the city's
  // streets, so Q reaches none; S is a stop no walk from the city reaches.
  assert.deepEqual(reached(kept.k, P), ['S']);
  assert.equal(kept.k.diagnoseEndpointStreetAccess(...Q, []), 'disconnected_street_attachment');
  assert.equal(walk(kept.k, P, STOPS.G2).found, false);
  assert.deepEqual(report(kept), [['S', 'street_island']]);

  // Pruned: P walks from the car park to the city, Q snaps to the city's corner 134 m away.
  assert.deepEqual(reached(pruned.k, P), ['G1', 'G2', 'S']);
  assert.deepEqual(reached(pruned.k, Q), ['G1', 'G2', 'S']);
  assert.equal(pruned.k.diagnoseEndpointStreetAccess(...Q, []), 'none_within_walk_budget');
  assert.equal(walk(pruned.k, P, STOPS.G2).found, true);
  assert.deepEqual(report(pruned), []);
});

test('an extract\'s islands are pruned unless the tool is told to keep them; wrong options and stops are refused', () => {
  // The city above as an extract: residential streets, the car park and the driveways as
  // service ways. Its islands are pruned as the reference prunes those of the graph kept as it
  // is: all of them without stops, all but the car park with a stop on the car park's corner,
  // which is joined only once a stop stands on the city's streets too.
  const graph = islandCity();
  const pbf = path.join(dir, 'islands.osm.pbf');
  const ways = graph.twoWay.map(([a, b], i) => ({ id: i + 1, refs: [a + 1, b + 1], tags: { highway: i < 24 ? 'residential' : 'service' } }));
  writeOsmPbf(pbf, { nodes: graph.nodes.map(([lon, lat], i) => ({ id: i + 1, lon, lat })), ways });
  // The wall clock only as a backstop against a tool that waits for a writer of a FIFO.
  const run = (args) => spawnSync(WRITER, args, { encoding: 'utf8', timeout: 120000 });
  const keptRun = run([pbf, path.join(dir, 'extract-kept'), '--islands', 'keep']);
  assert.equal(keptRun.status, 0, keptRun.stderr);
  assert.equal('islands' in JSON.parse(keptRun.stdout), false);
  const kept = readStreetGraph(path.join(dir, 'extract-kept'));
  const bytes = fs.readFileSync(path.join(dir, 'extract-kept'));
  const { offset } = headerOf(bytes).arrays.reciprocalEdgeFlags;
  const keptGraph = { nodes: Array.from(kept.nodeLons, (lon, u) => [lon, kept.nodeLats[u]]), edges: [] };
  for (let u = 0; u + 1 < kept.edgeOffsets.length; u++) {
    for (let e = kept.edgeOffsets[u]; e < kept.edgeOffsets[u + 1]; e++) {
      keptGraph.edges.push([u, kept.edgeTargets[e], kept.edgeDistances[e], bytes[offset + e]]);
    }
  }
  const nodeAt = (point) => keptGraph.nodes.findIndex(([lon, lat]) => metres([lon, lat], point) < 0.1);
  const [carPark, corner] = [nodeAt(at(-40, 170)), nodeAt(at(300, 300))];
  for (const [name, stops, stopNodes, expected] of [
    ['bare', [], new Set(), [3, 3, 0, 0]],
    // The car park is joined only to streets a stop stands on.
    ['car park', stopsOption([keptGraph.nodes[carPark]], 'extract-car-park'), new Set([carPark]), [3, 2, 0, 0]],
    ['stops', stopsOption([keptGraph.nodes[carPark], keptGraph.nodes[corner]], 'extract'), new Set([carPark, corner]), [3, 2, 1, 3]],
  ]) {
    const file = path.join(dir, `extract-${name}`);
    const pruned = run([pbf, file, ...stops]);
    assert.equal(pruned.status, 0, pruned.stderr);
    const summary = JSON.parse(pruned.stdout);
    const left = readStreetGraph(file);
    const nodeOfInput = keptGraph.nodes.map(([lon, lat]) => {
      const k = left.nodeLons.findIndex((x, i) => x === lon && left.nodeLats[i] === lat);
      return k < 0 ? null : k;
    });
    checkPruned(keptGraph, stopNodes, file, { ...summary, nodeOfInput }, name);
    assert.deepEqual([summary.islands, summary.islandsDropped, summary.islandsJoined, summary.islandWalkways], expected, name);
  }

  const badStops = (name, text) => {
    const file = path.join(dir, `${name}.json`);
    fs.writeFileSync(file, text);
    return file;
  };
  const stopsFile = badStops('one-pair', '[[8.47, 49.48], [8.47]]');
  const notJson = badStops('not-json', '[[8.47, 49.48]');
  const notArray = badStops('not-array', '{"stops": [[8.47, 49.48]]}');
  // Only a regular file is read (a FIFO would block the tool), and one past 64 MiB not at all.
  const fifo = path.join(dir, 'stops-fifo.json');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const large = badStops('large', '');
  fs.truncateSync(large, 64 * 1024 * 1024 + 1);
  for (const [args, message] of [
    [[pbf, path.join(dir, 'x'), '--islands', 'drop'], 'kesu_street_snapshot: --islands takes keep or prune, not drop\n'],
    [[pbf, path.join(dir, 'x'), '--isles', 'keep'], 'kesu_street_snapshot: unknown option --isles\n'],
    [[pbf, path.join(dir, 'x'), '--stops', stopsFile],
      `kesu_street_snapshot: ${stopsFile}: stop 1 is not a [longitude, latitude] pair of finite numbers\n`],
    [[pbf, path.join(dir, 'x'), '--stops', notJson], new RegExp(`^kesu_street_snapshot: ${notJson}: \\[json\\.exception\\.parse_error`)],
    [[pbf, path.join(dir, 'x'), '--stops', path.join(dir, 'absent.json')], `kesu_street_snapshot: cannot read ${path.join(dir, 'absent.json')}\n`],
    [[pbf, path.join(dir, 'x'), '--stops', notArray], `kesu_street_snapshot: ${notArray}: not an array of [longitude, latitude] pairs\n`],
    [[pbf, path.join(dir, 'x'), '--stops', dir], `kesu_street_snapshot: cannot read ${dir}\n`],
    [[pbf, path.join(dir, 'x'), '--stops', fifo], `kesu_street_snapshot: cannot read ${fifo}\n`],
    [[pbf, path.join(dir, 'x'), '--stops', large], `kesu_street_snapshot: ${large}: more than 67108864 bytes, the most a stops file may hold\n`],
  ]) {
    const refused = run(args);
    assert.equal(refused.status, 1, args.join(' '));
    if (message instanceof RegExp) assert.match(refused.stderr, message);
    else assert.equal(refused.stderr, message);
    assert.equal(fs.existsSync(path.join(dir, 'x')), false);
  }
  assert.equal(run([pbf, path.join(dir, 'x'), '--islands']).status, 2);
});

test('the preparation\'s report measures the nearest street of the components asked for as a search of every segment does, and calls islands what the tool calls islands', () => {
  // The tool's island, in its header, is the report's.
  const header = fs.readFileSync(path.join(__dirname, '..', '..', 'tools', 'street_islands.h'), 'utf8');
  assert.deepEqual([Number(/kIslandNodes = (\d+);/.exec(header)[1]), Number(/kIslandMetres = (\d+);/.exec(header)[1])],
    [REPORT_ISLAND_NODES, REPORT_ISLAND_METRES]);
  assert.deepEqual([ISLAND_NODES, ISLAND_METRES], [REPORT_ISLAND_NODES, REPORT_ISLAND_METRES]);

  const rnd = random(64);
  const everySegment = ({ nodeLons, nodeLats, edgeOffsets, edgeTargets, componentByNode }, point, accept) => {
    const plane = flatPlane(point.lon, point.lat);
    const best = { metres: Infinity, component: null };
    for (let u = 0; u + 1 < edgeOffsets.length; u++) {
      if (!accept(componentByNode[u])) continue;
      for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; e++) {
        const v = edgeTargets[e];
        const { metres } = nearestOnSegment(plane, nodeLons[u], nodeLats[u], nodeLons[v], nodeLats[v]);
        if (metres < best.metres) Object.assign(best, { metres, component: componentByNode[u] });
      }
    }
    return best;
  };
  let found = 0;
  const check = (graph, [west, south, east, north], where) => {
    const nearest = nearestStreets(graph);
    const components = [...new Set(graph.componentByNode)];
    for (let i = 0; i < 30; i++) {
      // Points in the graph's box and up to as far again beyond it.
      const [w, h] = [east - west, north - south];
      const point = { lon: west - w + rnd() * 3 * w, lat: south - h + rnd() * 3 * h };
      const one = components[Math.floor(rnd() * components.length)];
      for (const accept of [() => true, (c) => c === components[0], (c) => c !== components[0], (c) => c === one, () => false]) {
        const expected = everySegment(graph, point, accept);
        assert.deepEqual(nearest(point, accept), expected, `${where}: ${point.lon}, ${point.lat}`);
        if (expected.component !== null) found += 1;
      }
    }
  };
  for (let seed = 1; seed <= 10; seed++) {
    const { graph } = randomGraph(random(seed));
    const file = path.join(dir, `nearest-${seed}`);
    writeStreetSnapshot(graph, file);
    const lons = graph.nodes.map(([lon]) => lon), lats = graph.nodes.map(([, lat]) => lat);
    check(readStreetGraph(file), [Math.min(...lons), Math.min(...lats), Math.max(...lons), Math.max(...lats)], `seed ${seed}`);
  }
  // A segment across more cells than it may be listed in, and streets on three continents, for
  // which the grid's cells widen.
  const arrays = (nodes, arcs, components) => {
    arcs.sort(([a], [b]) => a - b);
    return {
      nodeLons: Float64Array.from(nodes, ([lon]) => lon), nodeLats: Float64Array.from(nodes, ([, lat]) => lat),
      edgeOffsets: Uint32Array.from(nodes.map((_, u) => arcs.filter(([a]) => a < u).length).concat(arcs.length)),
      edgeTargets: Uint32Array.from(arcs.map(([, b]) => b)), componentByNode: Int32Array.from(components),
    };
  };
  const local = [[8.47, 49.48], [8.48, 49.481], [8.9, 49.9], [8.6, 49.7], [8.601, 49.7]];
  check(arrays(local, [[0, 1], [1, 0], [0, 2], [2, 0], [3, 4]], [0, 0, 0, 3, 3]), [8.47, 49.48, 8.9, 49.9], 'long segment');
  const spread = [...local, [-120, 35], [-119.9, 35.05], [150, -30], [150.01, -30.02]];
  check(arrays(spread, [[0, 1], [1, 0], [0, 2], [3, 4], [4, 3], [5, 6], [7, 8]], [0, 0, 0, 3, 3, 5, 5, 7, 7]), [-120, -30, 150, 49.9], 'spread');
  check(arrays([], [], []), [0, 0, 1, 1], 'no streets');
  assert.ok(found > 1000, `${found}`);
});
