'use strict';
// buildStopTransferGraph against a brute-force reference on random street graphs (no limit,
// one neighbour, 5000 counting as 4096), and the street-access diagnosis words with the
// public components they rest on.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kernel = require('../..');
const { writeStreetSnapshot, withElement, tempDir } = require('./helpers/street');
const { random } = require('../../tools/lib/random');
const { readStreetGraph, referenceProfile, referenceFrontier } = require('./helpers/access_reference');
const { randomStreets, randomProfile } = require('./helpers/random_streets');

const dir = tempDir('access-transfers');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The member's street seeds: its anchors' snaps, the least distance per node.
function memberSeeds(p, m) {
  const best = new Map();
  for (const a of p.memberAnchors[m]) {
    for (const s of p.anchorSnaps[a]) if (!best.has(s.node) || s.d < best.get(s.node)) best.set(s.node, s.d);
  }
  return [...best].map(([node, d]) => ({ d, node })).sort((x, y) => x.d - y.d || x.node - y.node);
}

// Per source member, the reference walks to the other members: [{to, d}] nearest first.
function referencePairs(g, p, walk) {
  const { input } = p;
  const bySource = new Map();
  for (let s = 0; s < input.memberLons.length; s++) {
    if (!input.memberDestinationEligible[s] || !p.snapped(s)) continue;
    const { hits, ambiguous } = referenceFrontier(g, p, input.memberLons[s], input.memberLats[s], walk, 0, memberSeeds(p, s));
    hits.delete(s);
    bySource.set(s, { pairs: [...hits].map(([to, d]) => ({ to, d })).sort((x, y) => x.d - y.d || x.to - y.to), ambiguous });
  }
  return bySource;
}

test('buildStopTransferGraph equals the reference walks, nearest first per source', () => {
  const rnd = random(77);
  let pairs = 0;
  for (let round = 0; round < 30; round++) {
    const graph = randomStreets(rnd);
    const file = path.join(dir, `streets-${round}`);
    writeStreetSnapshot(graph, file);
    const k = new kernel.CoordinateKernel(file);
    const input = randomProfile(rnd, graph);
    k.setAccessProfile(input);
    const g = readStreetGraph(file);
    const walk = 200 + rnd() * 900;
    const expected = referencePairs(g, referenceProfile(g, input), walk);
    const all = k.buildStopTransferGraph({ maximumWalkM: walk, maximumNeighbors: 0 });
    assert.deepEqual(k.buildStopTransferGraph({ maximumWalkM: walk, maximumNeighbors: 5000 }).distancesM, all.distancesM);
    const nearest = k.buildStopTransferGraph({ maximumWalkM: walk, maximumNeighbors: 1 });
    assert.equal(all.fromMemberIndices.length, all.toMemberIndices.length);
    assert.equal(all.distancesM.length, all.toMemberIndices.length);
    // Ordered by (from, to), each pair once.
    for (let i = 1; i < all.fromMemberIndices.length; i++) {
      const a = [all.fromMemberIndices[i - 1], all.toMemberIndices[i - 1]], b = [all.fromMemberIndices[i], all.toMemberIndices[i]];
      assert.ok(a[0] < b[0] || (a[0] === b[0] && a[1] < b[1]), `round ${round}: order at ${i}`);
    }
    const got = new Map();
    for (let i = 0; i < all.fromMemberIndices.length; i++) {
      const s = all.fromMemberIndices[i];
      if (!got.has(s)) got.set(s, new Map());
      got.get(s).set(all.toMemberIndices[i], all.distancesM[i]);
    }
    for (const [s, { pairs: want, ambiguous }] of expected) {
      const have = got.get(s) ?? new Map();
      for (const { to, d } of want) {
        if (ambiguous.has(to)) continue;
        assert.ok(have.has(to), `round ${round}: pair ${s} -> ${to} (${d} m) missing`);
        assert.ok(Math.abs(have.get(to) - d) <= 1e-6, `round ${round}: pair ${s} -> ${to}: ${have.get(to)} vs ${d}`);
      }
      for (const [to] of have) {
        assert.ok(ambiguous.has(to) || want.some((w) => w.to === to), `round ${round}: extra pair ${s} -> ${to}`);
      }
      // With one neighbour, the source keeps a nearest one.
      const kept = nearest.fromMemberIndices.flatMap((f, i) => (f === s ? [nearest.distancesM[i]] : []));
      if (want.length > 0 && ambiguous.size === 0) {
        assert.equal(kept.length, 1);
        assert.ok(Math.abs(kept[0] - want[0].d) <= 1e-6);
      }
      pairs += want.length;
    }
    for (const s of got.keys()) assert.ok(expected.has(s), `round ${round}: source ${s} is not destination-eligible`);
    assert.ok(all.sourceSearches <= expected.size);
    assert.ok(all.candidatePairs >= all.fromMemberIndices.length);
  }
  assert.ok(pairs > 100, `${pairs} reference pairs`);
});

test('buildStopTransferGraph checks its input and handles an empty profile', () => {
  const file = path.join(dir, 'two');
  writeStreetSnapshot({ nodes: [[8.47, 49.48], [8.471, 49.48]], twoWay: [[0, 1]] }, file);
  const k = new kernel.CoordinateKernel(file);
  assert.throws(() => k.buildStopTransferGraph({ maximumWalkM: 100, maximumNeighbors: 0 }),
    { message: 'Ondu routing access profile is not configured.' });
  for (const walk of [0, -1, NaN, Infinity]) {
    assert.throws(() => k.buildStopTransferGraph({ maximumWalkM: walk, maximumNeighbors: 0 }),
      { message: 'maximumWalkM must be a positive finite number.' });
  }
  assert.throws(() => k.buildStopTransferGraph({ maximumWalkM: 100 }), { message: 'Missing field `maximumNeighbors`' });
  k.setAccessProfile({
    profileKey: 'none', anchorLons: [], anchorLats: [], anchorMemberOffsets: [0], anchorMemberIndices: [],
    memberLons: [], memberLats: [], memberOriginEligible: [], memberDestinationEligible: [],
  });
  const empty = k.buildStopTransferGraph({ maximumWalkM: 100, maximumNeighbors: 3 });
  assert.deepEqual(Object.keys(empty), ['fromMemberIndices', 'toMemberIndices', 'distancesM', 'sourceSearches',
    'candidatePairs', 'settledNodes', 'relaxedEdges', 'buildNs']);
  assert.deepEqual([empty.fromMemberIndices, empty.sourceSearches, empty.candidatePairs], [[], 0, 0]);
});

test('diagnoseEndpointStreetAccess names the first reason; publicAccessComponents the boundary', () => {
  // Two streets 3 km apart (two components); the profile's anchors sit on the eastern one.
  const file = path.join(dir, 'islands');
  writeStreetSnapshot({ nodes: [[8.40, 49.48], [8.401, 49.48], [8.44, 49.48], [8.441, 49.48]], twoWay: [[0, 1], [2, 3]] }, file);
  const k = new kernel.CoordinateKernel(file);
  const west = [8.4005, 49.48], east = [8.4405, 49.48], water = [8.42, 49.49];
  assert.throws(() => k.publicAccessComponents(), { message: 'Access profile is required to identify the public transit boundary.' });
  assert.equal(k.diagnoseEndpointStreetAccess(...west, []), 'none_within_walk_budget');
  assert.equal(k.diagnoseEndpointStreetAccess(...water, []), 'no_street_attachment');
  const profile = (lons) => ({
    profileKey: 'p', anchorLons: lons, anchorLats: lons.map(() => 49.48), anchorMemberOffsets: [0, ...lons.map((_, i) => i + 1)],
    anchorMemberIndices: lons.map((_, i) => i), memberLons: lons, memberLats: lons.map(() => 49.48),
    memberOriginEligible: lons.map(() => 1), memberDestinationEligible: lons.map(() => 1),
  });
  k.setAccessProfile(profile([8.4401, 8.4409]));
  assert.deepEqual(k.publicAccessComponents(), [1]);
  const cases = [
    [west, [], 'disconnected_street_attachment'],
    [east, [], 'none_within_walk_budget'],
    [water, [], 'no_street_attachment'],
    [east, [8.45], 'outside_coverage'],  // only the west edge is tested
    [east, [8.43, 49.49], 'outside_coverage'],
    [east, [8.43, 49.47, 8.44], 'outside_coverage'],
    [east, [8.43, 49.47, 8.45, 49.479], 'outside_coverage'],
    [east, [8.43, 49.47, 8.45, 49.49, 0, 0], 'none_within_walk_budget'],  // entries past the fourth are ignored
    [[Infinity, 49.48], [8, 49, 9], 'outside_coverage'],
  ];
  for (const [[lon, lat], bounds, word] of cases) assert.equal(k.diagnoseEndpointStreetAccess(lon, lat, bounds), word);
  assert.throws(() => k.diagnoseEndpointStreetAccess(NaN, 49.48, [8, 49, 9, 50]), { message: 'Coordinate longitude and latitude must be finite.' });
  assert.throws(() => k.diagnoseEndpointStreetAccess(8.4, 49.48, new Float64Array(4)), { code: 'ArrayExpected' });
  assert.throws(() => k.diagnoseEndpointStreetAccess('8.4', 49.48, []), { code: 'NumberExpected' });
  // A profile whose anchors reach no street has no public component at all.
  k.setAccessProfile(profile([8.42]));
  assert.deepEqual(k.publicAccessComponents(), []);
  assert.equal(k.diagnoseEndpointStreetAccess(...east, []), 'disconnected_street_attachment');
});

test('publicAccessComponents lists component ids as unsigned values, -1 last', () => {
  const file = path.join(dir, 'minus');
  writeStreetSnapshot({ nodes: [[8.40, 49.48], [8.401, 49.48], [8.44, 49.48], [8.441, 49.48]], twoWay: [[0, 1], [2, 3]] }, file);
  let bytes = fs.readFileSync(file);
  bytes = withElement(bytes, 'componentByNode', 2, Int32Array, -1);
  bytes = withElement(bytes, 'componentByNode', 3, Int32Array, -1);
  fs.writeFileSync(file, bytes);
  const k = new kernel.CoordinateKernel(file);
  k.setAccessProfile({
    profileKey: 'p', anchorLons: [8.40, 8.441], anchorLats: [49.48, 49.48], anchorMemberOffsets: [0, 1, 2],
    anchorMemberIndices: [0, 1], memberLons: [8.40, 8.441], memberLats: [49.48, 49.48],
    memberOriginEligible: [1, 1], memberDestinationEligible: [1, 1],
  });
  assert.deepEqual(k.publicAccessComponents(), [0, 4294967295]);
});
