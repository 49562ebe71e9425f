'use strict';
// routeEndpoint and routeEndpoints against a brute-force reference on seeded random street
// graphs (one-way streets, chains of degree-two nodes, rings, several components) with random
// profiles, both roles; access seconds; coincident anchors; the checks in their order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kernel = require('../..');
const { writeStreetSnapshot, tempDir } = require('./helpers/street');
const { random } = require('../../tools/lib/random');
const { readStreetGraph, referenceProfile, referenceAccess, accessSeconds } = require('./helpers/access_reference');
const { randomStreets, randomProfile, nearNode } = require('./helpers/random_streets');

const dir = tempDir('access-endpoint');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let files = 0;
function kernelOf(graph) {
  const file = path.join(dir, `streets-${files++}`);
  writeStreetSnapshot(graph, file);
  return { k: new kernel.CoordinateKernel(file), g: readStreetGraph(file) };
}

// One access result against the reference: the same members (apart from those a rounding error
// could tip either way), their distances, kinds and seconds, in the result's order.
function assertMatches(result, expected, context) {
  const { access, ambiguous } = expected;
  const seen = new Set();
  for (let i = 0; i < result.memberIndices.length; i++) {
    const m = result.memberIndices[i], d = result.distancesM[i];
    seen.add(m);
    assert.equal(result.pathMemberIndices[i], m, context);
    assert.equal(result.accessSeconds[i], result.candidateKinds[i] === 2 ? 0 : accessSeconds(d), context);
    if (i > 0) {
      const [pd, pm] = [result.distancesM[i - 1], result.memberIndices[i - 1]];
      assert.ok(pd < d || (pd === d && pm < m), `${context}: order at ${i}`);
    }
    if (ambiguous.has(m)) continue;
    assert.ok(access.has(m), `${context}: member ${m} at ${d} m is not in the reference`);
    assert.ok(Math.abs(access.get(m).distance - d) <= 1e-6, `${context}: member ${m}: ${d} vs ${access.get(m).distance}`);
    assert.equal(result.candidateKinds[i], access.get(m).kind, `${context}: kind of member ${m}`);
  }
  for (const m of access.keys()) {
    if (!ambiguous.has(m)) assert.ok(seen.has(m), `${context}: member ${m} missing (${access.get(m).distance} m)`);
  }
}

test('routeEndpoint equals the reference on random street graphs, both roles', () => {
  const rnd = random(20240611);
  let compared = 0, reached = 0, coincident = 0, cases = 0;
  for (let round = 0; round < 40; round++) {
    const graph = randomStreets(rnd);
    const { k, g } = kernelOf(graph);
    const input = randomProfile(rnd, graph);
    k.setAccessProfile(input);
    const p = referenceProfile(g, input);
    for (let q = 0; q < 24; q++) {
      const pick = rnd();
      const [lon, lat] = pick < 0.2
        ? [input.anchorLons[Math.floor(rnd() * input.anchorLons.length)], input.anchorLats[Math.floor(rnd() * input.anchorLats.length)]]
        : nearNode(rnd, graph, Math.floor(rnd() * graph.nodes.length), pick < 0.6);
      const walk = 80 + rnd() * 1200;
      for (const [role, name] of [[0, 'origin'], [1, 'destination']]) {
        const context = `round ${round} query ${q} ${name} (${lon}, ${lat}) ${walk} m`;
        const result = k.routeEndpoint({ longitude: lon, latitude: lat, maximumWalkM: walk, role: name, disableCache: rnd() < 0.5 });
        assertMatches(result, referenceAccess(g, p, lon, lat, walk, role), context);
        assert.equal(result.rawCandidates >= 0, true);
        compared++;
        reached += result.memberIndices.length;
        coincident += result.candidateKinds.filter((kind) => kind === 2).length;
        cases++;
      }
    }
  }
  // The random cases reach members and meet coincident anchors, not only empty answers.
  assert.ok(reached > compared, `${reached} members over ${compared} queries`);
  assert.ok(coincident > 10, `${coincident} coincident candidates`);
  assert.equal(cases, 40 * 24 * 2);
});

// Two streets in a row west to east, 400 m and 100 m between anchors on the graph.
function line() {
  const lon = (m) => 8.47 + m / (111320 * Math.cos(49.48 * Math.PI / 180));
  const nodes = [[lon(0), 49.48], [lon(400), 49.48], [lon(500), 49.48]];
  return { nodes, twoWay: [[0, 1, 400], [1, 2, 100]], lon };
}

test('access seconds follow speed, padding and overhead; coincident anchors cost nothing', () => {
  const { nodes, twoWay } = line();
  const { k } = kernelOf({ nodes, twoWay });
  const profile = {
    profileKey: 'line', anchorLons: nodes.map((n) => n[0]), anchorLats: nodes.map((n) => n[1]),
    anchorMemberOffsets: [0, 1, 2, 3], anchorMemberIndices: [0, 1, 2],
    memberLons: nodes.map((n) => n[0]), memberLats: nodes.map((n) => n[1]),
    memberOriginEligible: [1, 1, 1], memberDestinationEligible: [1, 1, 0],
  };
  k.setAccessProfile(profile);
  const at = (node, extra = {}) => k.routeEndpoint({
    longitude: nodes[node][0], latitude: nodes[node][1], maximumWalkM: 1000, role: 'origin', ...extra,
  });
  const first = at(0);
  assert.deepEqual(first.memberIndices, [0, 1, 2]);
  assert.deepEqual(first.distancesM, [0, 400, 500]);
  assert.deepEqual(first.accessSeconds, [0, 301, 375]);
  assert.deepEqual(first.candidateKinds, [2, 0, 0]);
  assert.deepEqual(at(1).accessSeconds, [0, 76, 301]);  // 100 m and 400 m
  // Overrides apply to walked candidates only; the coincident one stays at 0 s.
  assert.deepEqual(at(0, { walkingSpeedKph: 2.4, accessPaddingFactor: 1.5, accessOverheadSeconds: 60 }).accessSeconds,
    [0, 961, 1185]);
  assert.deepEqual(at(0, { accessOverheadSeconds: -0 }).accessSeconds, [0, 301, 375]);
  // A destination search only offers destination-eligible members.
  const back = k.routeEndpoint({ longitude: nodes[2][0], latitude: nodes[2][1], maximumWalkM: 1000, role: 'destination' });
  assert.deepEqual(back.memberIndices, [1, 0]);
  assert.deepEqual(back.distancesM, [100, 500]);
  // One bit away from the anchor is no longer coincident.
  const near = k.routeEndpoint({ longitude: nodes[0][0] + 1e-12, latitude: nodes[0][1], maximumWalkM: 1000, role: 'origin' });
  assert.equal(near.candidateKinds[0], 0);
  assert.equal(near.accessSeconds[0], 1);
  // The walk limit is inclusive.
  assert.deepEqual(at(0, { maximumWalkM: 400 }).memberIndices, [0, 1]);
  assert.deepEqual(at(0, { maximumWalkM: 399.999 }).memberIndices, [0]);
});

test('routeEndpoint checks walk, role, profile and timing in that order', () => {
  const { nodes, twoWay } = line();
  const { k } = kernelOf({ nodes, twoWay });
  const base = { longitude: nodes[0][0], latitude: nodes[0][1], maximumWalkM: 500, role: 'origin' };
  const cases = [
    [{ maximumWalkM: 0, role: 'Origin' }, 'maximumWalkM must be a positive finite number.'],
    [{ maximumWalkM: NaN }, 'maximumWalkM must be a positive finite number.'],
    [{ maximumWalkM: Infinity }, 'maximumWalkM must be a positive finite number.'],
    [{ role: 'Origin' }, 'Endpoint role must be origin or destination.'],
    [{ walkingSpeedKph: 0 }, 'Ondu routing access profile is not configured.'],
  ];
  for (const [change, message] of cases) {
    assert.throws(() => k.routeEndpoint({ ...base, ...change }), { message, code: 'GenericFailure' });
  }
  k.setAccessProfile({
    profileKey: 'p', anchorLons: [], anchorLats: [], anchorMemberOffsets: [0], anchorMemberIndices: [],
    memberLons: [], memberLats: [], memberOriginEligible: [], memberDestinationEligible: [],
  });
  for (const change of [{ walkingSpeedKph: 0 }, { walkingSpeedKph: NaN }, { accessPaddingFactor: -1 },
    { accessOverheadSeconds: -1 }, { accessOverheadSeconds: Infinity }]) {
    assert.throws(() => k.routeEndpoint({ ...base, ...change }),
      { message: 'Ondu query-scoped access timing parameters are inconsistent.' });
  }
  assert.throws(() => k.routeEndpoint({ ...base, longitude: NaN }), { message: 'Coordinate longitude and latitude must be finite.' });
  assert.throws(() => k.routeEndpoint({ ...base, role: 1 }), { code: 'StringExpected' });
  assert.throws(() => k.routeEndpoint({ latitude: 1 }), { message: 'Missing field `longitude`', code: 'InvalidArg' });
  // A failed query hands out no token.
  assert.equal(k.routeEndpoint(base).queryToken, 1);
});
