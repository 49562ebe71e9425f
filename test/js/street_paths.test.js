'use strict';
// Walking paths with geometry: routePath (street CCH), routeStopTransferPath and
// routeAccessMemberPath (goal-directed search) against a Dijkstra between the seed lists the
// test snaps itself, on seeded random street graphs and on Monaco; their geometry walks street
// edges; thinning; the checks in their order; materializePath's refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { preparedStreets, tempDir } = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { random } = require('../../tools/lib/random');
const { readStreetGraph, snap, dijkstra, sameEdgeDistance, referenceProfile, haversine } = require('./helpers/access_reference');
const { randomStreets, randomProfile } = require('./helpers/random_streets');

const dir = tempDir('street-paths');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let files = 0;
function prepared(graph, osm) {
  const { k, snapshot, summary } = preparedStreets(path.join(dir, `streets-${files++}`), { graph, osm });
  return { k, g: readStreetGraph(snapshot), snapshot, summary };
}

const ALL_POINTS = 4294967295;

// The least walk from seed list `from` at point p to seed list `to` at point q within `bound`
// (through the street graph, or along one shared edge), or null.
function referenceWalk(g, from, p, to, q, bound) {
  const dist = dijkstra(g, from, true, bound);
  let best = Infinity;
  for (const s of to) best = Math.min(best, dist[s.node] + s.d);
  const same = sameEdgeDistance(g, from, p, to, q, bound);
  if (same !== null) best = Math.min(best, same);
  return best <= bound ? best : null;
}

function edgeLength(g, u, v) {
  let best = Infinity;
  for (let e = g.offsets[u]; e < g.offsets[u + 1]; e++) if (g.targets[e] === v) best = Math.min(best, g.lengths[e]);
  return best;
}

// The node positions a geometry passes (joins to the points, which are no nodes, left out) and
// the length of the walk along them, each step the shortest edge between nodes at its two
// positions (several nodes can share one); Infinity when no edge joins two of them.
function walkOf(g, coordinates, nodeAt) {
  const nodes = [];
  for (let i = 0; i < coordinates.length; i += 2) {
    const at = nodeAt.get(`${coordinates[i]},${coordinates[i + 1]}`);
    if (at !== undefined) nodes.push(at);
  }
  let length = 0;
  for (let i = 0; i + 1 < nodes.length; i++) {
    let step = Infinity;
    for (const u of nodes[i]) for (const v of nodes[i + 1]) step = Math.min(step, edgeLength(g, u, v));
    length += step;
  }
  return { nodes, length };
}

function nodeIndex(g) {
  const nodeAt = new Map();
  for (let u = 0; u < g.n; u++) {
    const key = `${g.lons[u]},${g.lats[u]}`;
    if (!nodeAt.has(key)) nodeAt.set(key, []);
    nodeAt.get(key).push(u);
  }
  return nodeAt;
}

// One path result against the reference distance: found exactly when there is one, the
// distance within `tolerance`, and (for a node path) geometry along edges summing to it.
function assertPath(g, nodeAt, result, expected, tolerance, context) {
  assert.equal(result.found, expected !== null, `${context}: found (reference ${expected})`);
  if (expected === null) {
    assert.deepEqual([result.distanceM, result.coordinates.length, result.settledNodes, result.cchAccelerated], [0, 0, 0, false], context);
    return;
  }
  assert.ok(Math.abs(result.distanceM - expected) <= tolerance, `${context}: ${result.distanceM} vs ${expected}`);
  const walk = walkOf(g, result.coordinates, nodeAt);
  if (walk.nodes.length === 0) return;  // a walk along one street edge
  const total = walk.length + result.originSnapDistanceM + result.destinationSnapDistanceM;
  assert.ok(Math.abs(total - result.distanceM) <= 1e-6, `${context}: geometry walks ${total}, not ${result.distanceM}`);
}

test('the three path methods equal a Dijkstra between the seed lists on random street graphs', () => {
  const rnd = random(20261212);
  let found = 0, missing = 0;
  for (let round = 0; round < 14; round++) {
    const graph = randomStreets(rnd);
    const { k, g } = prepared(graph);
    const nodeAt = nodeIndex(g);
    // Points at or near a node; the second one mostly in the first one's component.
    const near = (u) => (rnd() < 0.3 ? [g.lons[u], g.lats[u]]
      : [g.lons[u] + (rnd() - 0.5) * 0.0011, g.lats[u] + (rnd() - 0.5) * 0.0007]);
    for (let q = 0; q < 25; q++) {
      const u = Math.floor(rnd() * g.n);
      const mates = [];
      for (let v = 0; v < g.n; v++) if (g.components[v] === g.components[u]) mates.push(v);
      const v = rnd() < 0.75 ? mates[Math.floor(rnd() * mates.length)] : Math.floor(rnd() * g.n);
      const p0 = near(u), p1 = rnd() < 0.1 ? [g.lons[v], g.lats[v]] : near(v);
      if (p0[0] === p1[0] && p0[1] === p1[1]) continue;
      const bound = 200 + rnd() * 1500;
      const from = snap(g, ...p0), to = snap(g, ...p1);
      const expected = referenceWalk(g, from, p0, to, p1, bound);
      if (expected !== null && Math.abs(expected - bound) < 0.05) continue;  // the index's rounding could tip it
      expected === null ? missing++ : found++;
      const input = { originLon: p0[0], originLat: p0[1], destinationLon: p1[0], destinationLat: p1[1], maximumDistanceM: bound, maximumPoints: ALL_POINTS };
      const context = `round ${round} pair ${q}`;
      assertPath(g, nodeAt, k.routeStopTransferPath(input), expected, 1e-6, `${context} transfer`);
      const cch = k.routePath(input);
      assertPath(g, nodeAt, cch, expected, 0.01, `${context} cch`);
      if (cch.found && cch.coordinates.length > 8) assert.equal(cch.cchAccelerated, true, context);
    }

    const profile = randomProfile(rnd, graph);
    k.setAccessProfile(profile);
    const p = referenceProfile(g, profile);
    const members = profile.memberLons.length;
    // A member's seeds: its anchors' snaps, each node once at its least distance.
    const seedsOf = (m) => {
      const best = new Map();
      for (const a of p.memberAnchors[m]) for (const s of p.anchorSnaps[a]) if (!(best.get(s.node) <= s.d)) best.set(s.node, s.d);
      return [...best].map(([node, d]) => ({ node, d }));
    };
    for (let q = 0; q < 10; q++) {
      const a = Math.floor(rnd() * members), b = Math.floor(rnd() * members);
      const bound = 200 + rnd() * 1500;
      const pa = [profile.memberLons[a], profile.memberLats[a]], pb = [profile.memberLons[b], profile.memberLats[b]];
      const expected = referenceWalk(g, seedsOf(a), pa, seedsOf(b), pb, bound);
      const result = k.routeAccessMemberPath({ originMemberIndex: a, destinationMemberIndex: b, maximumDistanceM: bound, maximumPoints: ALL_POINTS });
      assertPath(g, nodeAt, result, expected, 1e-6, `round ${round} members ${a} ${b}`);
    }
  }
  assert.ok(found > 150 && missing > 15, `${found} found, ${missing} missing`);
});

// Ten nodes on a straight two-way street, 30 m apart (about 25 m as the crow flies).
function line() {
  const nodes = [];
  for (let i = 0; i < 10; i++) nodes.push([8.47 + 0.00035 * i, 49.48]);
  return { nodes, twoWay: nodes.slice(1).map((_, i) => [i, i + 1, 30]), cellDegrees: 0.001 };
}

test('geometry is thinned to the point budget, keeping both ends', () => {
  const graph = line();
  const { k } = prepared(graph);
  const [first, last] = [graph.nodes[0], graph.nodes[9]];
  const ask = (maximumPoints) => k.routeStopTransferPath({
    originLon: first[0], originLat: first[1], destinationLon: last[0], destinationLat: last[1], maximumDistanceM: 1000, maximumPoints,
  });
  for (const [points, positions] of [[0, [0, 5, 9]], [1, [0, 5, 9]], [2, [0, 5, 9]], [3, [0, 4, 8, 9]], [ALL_POINTS, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]]]) {
    const result = ask(points);
    assert.equal(result.distanceM, 270);
    assert.deepEqual(result.coordinates, positions.flatMap((i) => graph.nodes[i]), `maximumPoints ${points}`);
    assert.equal(result.chainSkippedNodes + result.contractedArcRelaxations, 0);
    assert.ok(result.settledNodes >= 10 && result.relaxedEdges >= 9);
  }
  // Two points beside one street edge: the walk along it keeps its two feet, and routePath
  // puts each point in front of or behind its foot.
  const [a, b] = [[8.4701, 49.4801], [8.4703, 49.47995]];
  const same = { originLon: a[0], originLat: a[1], destinationLon: b[0], destinationLat: b[1], maximumDistanceM: 1000, maximumPoints: 0 };
  const transfer = k.routeStopTransferPath(same);
  assert.equal(transfer.coordinates.length, 4);
  assert.equal(transfer.cchAccelerated, false);
  const cch = k.routePath(same);
  assert.equal(cch.distanceM, transfer.distanceM);
  assert.deepEqual(cch.coordinates, [...a, ...transfer.coordinates, ...b]);
  // Equal points: the zero walk between them.
  const zero = k.routePath({ ...same, destinationLon: a[0], destinationLat: a[1] });
  assert.deepEqual([zero.found, zero.distanceM], [true, 0]);
  assert.deepEqual(zero.coordinates.slice(0, 2), a);
});

test('the checks run in their order', () => {
  const graph = line();
  const { k, snapshot } = prepared(graph);
  const bare = new CoordinateKernel(snapshot);
  const [a, b] = [graph.nodes[0], graph.nodes[1]];
  const input = { originLon: a[0], originLat: a[1], destinationLon: b[0], destinationLat: b[1], maximumDistanceM: 100, maximumPoints: 2 };
  const fails = (call, message, code = 'GenericFailure') => assert.throws(call, { code, message });
  for (const bad of [0, -1, Infinity, NaN]) {
    // The bound is checked before the coordinates are snapped.
    for (const method of ['routePath', 'routeStopTransferPath']) {
      fails(() => k[method]({ ...input, originLon: NaN, maximumDistanceM: bad }), 'maximumDistanceM must be a positive finite number.');
    }
    fails(() => bare.routeAccessMemberPath({ originMemberIndex: 0, destinationMemberIndex: 0, maximumDistanceM: bad, maximumPoints: 2 }),
      'maximumDistanceM must be a positive finite number.');
  }
  assert.equal(k.routePath({ ...input, maximumDistanceM: 5e-324 }).found, false);
  fails(() => k.routePath({ ...input, originLon: NaN }), 'Coordinate longitude and latitude must be finite.');
  fails(() => bare.routePath(input), 'Ondu pedestrian point routing requires a loaded current CCH index.');
  assert.equal(bare.routeStopTransferPath(input).distanceM, 30);
  fails(() => k.routePath({ ...input, maximumPoints: undefined }), 'Missing field `maximumPoints`', 'InvalidArg');

  const members = { originMemberIndex: 0, destinationMemberIndex: 1, maximumDistanceM: 100, maximumPoints: 2 };
  fails(() => k.routeAccessMemberPath(members), 'Ondu routing access profile is not configured.');
  k.setAccessProfile({
    profileKey: 'line', anchorLons: [a[0], b[0]], anchorLats: [a[1], b[1]], anchorMemberOffsets: [0, 1, 2], anchorMemberIndices: [0, 1],
    memberLons: [a[0], b[0]], memberLats: [a[1], b[1]], memberOriginEligible: [1, 1], memberDestinationEligible: [1, 1],
  });
  fails(() => k.routeAccessMemberPath({ ...members, destinationMemberIndex: 2 }), 'Ondu access member path indices are outside the configured profile.');
  const walk = k.routeAccessMemberPath(members);
  assert.deepEqual([walk.found, walk.distanceM, walk.coordinates], [true, 30, [...a, ...b]]);
  assert.deepEqual(Object.keys(walk), ['found', 'distanceM', 'originSnapDistanceM', 'destinationSnapDistanceM', 'coordinates',
    'queryNs', 'settledNodes', 'relaxedEdges', 'chainSkippedNodes', 'contractedArcRelaxations', 'cchAccelerated']);
});

test('materializePath rebuilds a member walk of the last endpoint query and refuses the rest', () => {
  const graph = line();
  const { k } = prepared(graph);
  const [a, far] = [graph.nodes[0], graph.nodes[6]];
  k.setAccessProfile({
    profileKey: 'line', anchorLons: [far[0], 9], anchorLats: [far[1], 50], anchorMemberOffsets: [0, 1, 2], anchorMemberIndices: [0, 1],
    memberLons: [far[0], 9], memberLats: [far[1], 50], memberOriginEligible: [1, 1], memberDestinationEligible: [1, 1],
  });
  const endpoint = { longitude: a[0], latitude: a[1], maximumWalkM: 500 };
  const { queryToken } = k.routeEndpoint({ ...endpoint, role: 'destination' });
  const ask = (input) => k.materializePath({ queryToken, role: 'destination', memberIndex: 0, maximumPoints: 0, ...input });
  // Walking order: from the member to the endpoint.
  assert.deepEqual(ask({ maximumPoints: 100 }).coordinates, [6, 5, 4, 3, 2, 1, 0].flatMap((i) => graph.nodes[i]));
  assert.deepEqual(ask({}).coordinates, [6, 2, 0].flatMap((i) => graph.nodes[i]));
  for (const [input, message] of [
    [{ queryToken: queryToken + 1 }, 'Ondu street predecessor token is stale; the route must be materialized before another coordinate query.'],
    [{ role: 'Origin' }, 'Ondu street path role must be origin or destination.'],
    [{ role: 'origin' }, 'Ondu street path frontier is unavailable.'],
    [{ memberIndex: 1 }, 'Ondu street path is unavailable for this stop label.'],
  ]) {
    assert.throws(() => ask(input), { code: 'GenericFailure', message });
  }
  k.routeEndpoint({ ...endpoint, role: 'origin' });
  assert.throws(() => ask({}), { message: /token is stale/ });
});

test('materializePath from an endpoint exactly on the node where the member walk ends, or on the member\'s own point, walks to the anchor', () => {
  // A street 2 - 0 - 1 and an anchor just beyond its east end, node 1.
  const graph = { nodes: [[8.47, 49.48], [8.471, 49.48], [8.469, 49.48]], twoWay: [[0, 1], [2, 0]], cellDegrees: 0.001 };
  const [west, east] = graph.nodes;
  const anchor = [8.4712, 49.4801];
  const length = (c) => {
    let sum = 0;
    for (let i = 2; i < c.length; i += 2) sum += haversine(c[i - 1], c[i - 2], c[i + 1], c[i]);
    return sum;
  };
  // The member at its anchor with the endpoint on node 1; then the member west of node 0 with
  // the endpoint on the member's own point (its 11 m snap to the street is measured on the
  // kernel's local plane, a few centimetres off the great circle). Never the zero walk [P, P].
  const cases = [
    { name: 'node', member: anchor, endpoint: east, walk: [east, anchor], snapM: 0, tolerance: 1e-4 },
    { name: 'member', member: [8.4695, 49.4801], endpoint: [8.4695, 49.4801], walk: [[8.4695, 49.48], west, east, anchor],
      snapM: haversine(49.4801, 8.4695, 49.48, 8.4695), tolerance: 0.1 },
  ];
  for (const { name: place, member, endpoint, walk, snapM, tolerance } of cases) {
    const { k, snapshot } = prepared(graph);
    const profile = {
      profileKey: place, anchorLons: [anchor[0]], anchorLats: [anchor[1]], anchorMemberOffsets: [0, 1], anchorMemberIndices: [0],
      memberLons: [member[0]], memberLats: [member[1]], memberOriginEligible: [1], memberDestinationEligible: [1],
    };
    k.setAccessProfile(profile);
    const targets = CoordinateKernel.openPrepared(snapshot, { structurePath: `${snapshot}.cch`, metricPath: `${snapshot}.metric` });
    targets.setAccessProfile({ ...profile, prepareCchBuckets: false });
    // The street CCH frontier (with buckets and without) and the local search's, past 5000 m.
    for (const [name, kernel, maximumWalkM, cch] of [['buckets', k, 500, true], ['targets', targets, 500, true], ['local', k, 5001, false]]) {
      for (const role of ['origin', 'destination']) {
        const context = `${place}: ${name} ${role}`;
        const found = kernel.routeEndpoint({ longitude: endpoint[0], latitude: endpoint[1], maximumWalkM, role, disableCache: true });
        assert.deepEqual([found.cchAccelerated, found.memberIndices], [cch, [0]], context);
        const { coordinates } = kernel.materializePath({ queryToken: found.queryToken, role, memberIndex: 0, maximumPoints: 64 });
        assert.deepEqual(coordinates, (role === 'origin' ? walk : [...walk].reverse()).flat(), context);
        const walked = snapM + length(coordinates);
        assert.ok(Math.abs(walked - found.distancesM[0]) < tolerance, `${context}: ${walked} vs ${found.distancesM[0]}`);
      }
    }
  }
});

test('routePath on Monaco equals a Dijkstra between the seed lists', (t) => {
  const pbf = sharedData('osm-extra', 'monaco.osm.pbf');
  if (!pbf) return t.skip('the Monaco extract is not in the shared data folder');
  const { k, g } = prepared(null, pbf);
  const nodeAt = nodeIndex(g);
  const rnd = random(377);
  let found = 0;
  for (let pair = 0; pair < 1000; pair++) {
    const u = Math.floor(rnd() * g.n);
    let v;
    do v = Math.floor(rnd() * g.n); while (haversine(g.lats[u], g.lons[u], g.lats[v], g.lons[v]) > 3000);
    const jitter = () => (rnd() < 0.5 ? 0 : (rnd() - 0.5) * 0.0004);
    const p0 = [g.lons[u] + jitter(), g.lats[u] + jitter()], p1 = [g.lons[v] + jitter(), g.lats[v] + jitter()];
    if (p0[0] === p1[0] && p0[1] === p1[1]) continue;
    const bound = 5000;
    const expected = referenceWalk(g, snap(g, ...p0), p0, snap(g, ...p1), p1, bound);
    const result = k.routePath({ originLon: p0[0], originLat: p0[1], destinationLon: p1[0], destinationLat: p1[1], maximumDistanceM: bound, maximumPoints: ALL_POINTS });
    assertPath(g, nodeAt, result, expected, 0.01, `pair ${pair}`);
    if (expected !== null) found++;
  }
  assert.ok(found > 700, `${found} found`);
});

test('routePath walks terminal overlays: through their chains to the street, or straight between two attachments', () => {
  // Metres east and north of a base point on the overlay search's local plane.
  const lon = (east) => 8.47 + east / (111320 * Math.cos(49.48 * Math.PI / 180));
  const lat = (north) => 49.48 + north / 110574;
  // A boundary street S (0, 0) - (400, 0) and a street N (0, 300) - (400, 300) that is none;
  // overlay nodes T (520, 400) and U (520, 600) joined to each other and U to N's east end, N's
  // west end to S's west end, and G (200, 600) with a one-way walkway to S's east end.
  const streets = { nodes: [[lon(0), lat(0)], [lon(400), lat(0)], [lon(0), lat(300)], [lon(400), lat(300)]],
    twoWay: [[0, 1, 400], [2, 3, 400]] };
  const { k, snapshot, summary: { nodeCount, edgeCount, nodeOfInput } } = prepared(streets);
  const header = JSON.parse(fs.readFileSync(snapshot).subarray(0, 4096).toString('utf8'));
  const component = fs.readFileSync(snapshot).readInt32LE(header.arrays.componentByNode.offset + 4 * nodeOfInput[0]);
  const overlay = path.join(dir, 'overlay.json');
  fs.writeFileSync(overlay, JSON.stringify({
    schemaVersion: 'kesu.street.terminal-access.v1', publicNodeCount: nodeCount, publicEdgeCount: edgeCount,
    nodeLons: [...streets.nodes.map((n) => n[0]), lon(520), lon(520), lon(200)],
    nodeLats: [...streets.nodes.map((n) => n[1]), lat(400), lat(600), lat(600)],
    publicNodes: [...nodeOfInput, 4294967295, 4294967295, 4294967295],
    edgeSources: [4, 5, 5, 3, 2, 0, 6], edgeTargets: [5, 4, 3, 5, 0, 2, 1],
    edgeDistancesM: [200, 200, 350, 350, 300, 300, 700], boundaryComponents: [component],
  }));
  k.configureTerminalAccess(overlay);
  const ask = (from, to) => k.routePath({ originLon: from[0], originLat: from[1], destinationLon: to[0], destinationLat: to[1], maximumDistanceM: 3000, maximumPoints: 100 });

  // From 159.99 m south of G: its walkway to S's east end, then S to its west end.
  const viaStreet = ask([lon(200), lat(600) - 159.99 / 111195.07973436875], [lon(0), lat(0)]);
  assert.ok(Math.abs(viaStreet.distanceM - (159.99 + 700 + 400)) < 1e-6, `${viaStreet.distanceM}`);
  assert.ok(Math.abs(viaStreet.originSnapDistanceM - 159.99) < 1e-6);
  assert.deepEqual(viaStreet.coordinates, [lon(200), lat(600), lon(400), lat(0), lon(0), lat(0)]);
  assert.equal(viaStreet.cchAccelerated, true);
  // Between points 10 m east of U and of T: straight from U to T, not out to S and back.
  const direct = ask([lon(530), lat(600)], [lon(530), lat(400)]);
  assert.deepEqual([direct.found, direct.cchAccelerated], [true, false]);
  assert.ok(Math.abs(direct.distanceM - 220) < 0.05, `${direct.distanceM}`);  // 10 m on the local plane each end
  assert.deepEqual(direct.coordinates, [lon(520), lat(600), lon(520), lat(400)]);
});
