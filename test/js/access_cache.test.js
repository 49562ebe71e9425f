'use strict';
// Endpoint caches and the query token: hits, disableCache, signed zeros, clearing, eviction
// of the oldest entry past 100,000, the byte budget read from KESU_ENDPOINT_CACHE_MAX_BYTES (in
// child processes), and routeEndpoints as two routeEndpoint calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const kernel = require('../..');
const { writeStreetSnapshot, tempDir } = require('./helpers/street');

const dir = tempDir('access-cache');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A 4 x 4 lattice about 100 m apart with an anchor (and member) at every node.
const nodes = [];
const twoWay = [];
for (let r = 0; r < 4; r++) {
  for (let c = 0; c < 4; c++) {
    nodes.push([8.47 + c * 0.0014, 49.48 + r * 0.0009]);
    if (c < 3) twoWay.push([r * 4 + c, r * 4 + c + 1]);
    if (r < 3) twoWay.push([r * 4 + c, (r + 1) * 4 + c]);
  }
}
const snapshot = path.join(dir, 'lattice');
writeStreetSnapshot({ nodes, twoWay, cellDegrees: 0.001 }, snapshot);
const profile = {
  profileKey: 'lattice', anchorLons: nodes.map((n) => n[0]), anchorLats: nodes.map((n) => n[1]),
  anchorMemberOffsets: nodes.map((_, i) => i).concat(nodes.length), anchorMemberIndices: nodes.map((_, i) => i),
  memberLons: nodes.map((n) => n[0]), memberLats: nodes.map((n) => n[1]),
  memberOriginEligible: nodes.map(() => 1), memberDestinationEligible: nodes.map(() => 1),
};
function ready() {
  const k = new kernel.CoordinateKernel(snapshot);
  k.setAccessProfile(profile);
  return k;
}
const point = { longitude: 8.4721, latitude: 49.48135, maximumWalkM: 300, role: 'origin' };
const columns = (r) => [r.memberIndices, r.distancesM, r.accessSeconds, r.candidateKinds];

test('a repeated query is a cache hit with the same answer and a new token', () => {
  const k = ready();
  const first = k.routeEndpoint(point), second = k.routeEndpoint(point);
  assert.equal(first.cacheHit, false);
  assert.equal(second.cacheHit, true);
  assert.deepEqual(columns(second), columns(first));
  assert.ok(first.memberIndices.length > 2);
  assert.equal(second.queryToken, first.queryToken + 1);
  assert.equal(second.snapNs, 0);
  assert.equal(second.searchNs, 0);
  assert.equal(second.settledNodes, first.settledNodes);
  assert.equal(second.relaxedEdges, first.relaxedEdges);
  assert.equal(second.rawCandidates, first.rawCandidates);
  // The destination role has its own cache; another limit is another key, and so is -0.
  assert.equal(k.routeEndpoint({ ...point, role: 'destination' }).cacheHit, false);
  assert.equal(k.routeEndpoint({ ...point, maximumWalkM: 301 }).cacheHit, false);
  const zero = { ...point, longitude: 0, latitude: 0 };
  k.routeEndpoint(zero);
  assert.equal(k.routeEndpoint({ ...zero, longitude: -0 }).cacheHit, false);
  assert.equal(k.routeEndpoint({ ...zero, longitude: -0 }).cacheHit, true);
  assert.equal(k.profileDiagnostics().endpointCacheEntries, 5);
  assert.ok(k.profileDiagnostics().endpointCacheEstimatedBytes > 0);
});

test('disableCache neither reads nor writes; clearing makes a miss and stales tokens', () => {
  const k = ready();
  const off = { ...point, disableCache: true };
  assert.equal(k.routeEndpoint(off).cacheHit, false);
  assert.equal(k.routeEndpoint(off).cacheHit, false);
  assert.equal(k.profileDiagnostics().endpointCacheEntries, 0);
  const before = k.routeEndpoint(point).queryToken;
  assert.equal(k.routeEndpoint(off).cacheHit, false, 'a cached entry is not read either');
  assert.equal(k.clearEndpointCaches(), undefined);
  assert.equal(k.profileDiagnostics().endpointCacheEntries, 0);
  const after = k.routeEndpoint(point);
  assert.equal(after.cacheHit, false);
  assert.equal(after.queryToken, before + 3, 'clearing advanced the token once');
  // Installing a profile empties the caches but keeps the token.
  k.setAccessProfile(profile);
  assert.equal(k.profileDiagnostics().endpointCacheEntries, 0);
  assert.equal(k.routeEndpoint(point).queryToken, after.queryToken + 1);
});

test('the 100,001st distinct entry evicts the oldest one', () => {
  const k = ready();
  const query = (i) => ({ longitude: 8.47 + i * 1e-9, latitude: 49.4805, maximumWalkM: 50, role: 'origin' });
  for (let i = 0; i <= 100000; i++) k.routeEndpoint(query(i));
  assert.equal(k.profileDiagnostics().endpointCacheEntries, 100000);
  assert.equal(k.routeEndpoint(query(1)).cacheHit, true);
  assert.equal(k.routeEndpoint(query(100000)).cacheHit, true);
  assert.equal(k.routeEndpoint(query(0)).cacheHit, false, 'the first entry went first');
});

test('the byte budget comes from KESU_ENDPOINT_CACHE_MAX_BYTES, read once', () => {
  const script = `
    const kernel = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const k = new kernel.CoordinateKernel(${JSON.stringify(snapshot)});
    k.setAccessProfile(${JSON.stringify(profile)});
    const point = ${JSON.stringify(point)};
    const hits = [k.routeEndpoint(point).cacheHit, k.routeEndpoint(point).cacheHit];
    process.env.KESU_ENDPOINT_CACHE_MAX_BYTES = '5';
    const later = new kernel.CoordinateKernel(${JSON.stringify(snapshot)}).profileDiagnostics();
    console.log(JSON.stringify([k.profileDiagnostics().endpointCacheMaximumBytesPerRole, later.endpointCacheMaximumBytesPerRole, hits[1]]));
  `;
  const run = (value) => {
    const env = { ...process.env };
    if (value === undefined) delete env.KESU_ENDPOINT_CACHE_MAX_BYTES;
    else env.KESU_ENDPOINT_CACHE_MAX_BYTES = value;
    return JSON.parse(execFileSync(process.execPath, ['-e', script], { env }).toString());
  };
  const cases = [
    [undefined, 67108864], ['+1048576', 1048576], ['1048576 ', 67108864], [' 1048576', 67108864], ['-1', 67108864],
    ['', 67108864], ['+', 67108864], ['1e6', 67108864], ['999999999999', 268435456], ['000123', 123], ['++5', 67108864],
    ['18446744073709551616', 67108864], ['18446744073709551615', 268435456], ['0', 0],
  ];
  for (const [value, budget] of cases) {
    const [first, later, hit] = run(value);
    assert.equal(first, budget, `setting ${JSON.stringify(value)}`);
    assert.equal(later, budget, 'read once per process');
    // Below a frontier's size (or with the budget 0) nothing stays cached.
    assert.equal(hit, budget > 1000, `setting ${JSON.stringify(value)}`);
  }
});

test('routeEndpoints answers as two routeEndpoint calls; the origin error comes first', () => {
  const k = ready(), single = ready();
  const route = { originLon: 8.4721, originLat: 49.48135, destinationLon: 8.4749, destinationLat: 49.4822, maximumWalkM: 300 };
  single.routeEndpoint({ longitude: route.destinationLon, latitude: route.destinationLat, maximumWalkM: 300, role: 'destination' });
  const o = single.routeEndpoint({ longitude: route.originLon, latitude: route.originLat, maximumWalkM: 300, role: 'origin' });
  const d = single.routeEndpoint({ longitude: route.destinationLon, latitude: route.destinationLat, maximumWalkM: 300, role: 'destination' });
  // Only the destination cached beforehand.
  k.routeEndpoint({ longitude: route.destinationLon, latitude: route.destinationLat, maximumWalkM: 300, role: 'destination' });
  const both = k.routeEndpoints(route);
  assert.equal(Object.keys(both).length, 41);
  assert.deepEqual([both.cacheHit, both.originCacheHit, both.destinationCacheHit], [false, false, true]);
  assert.equal(both.queryToken, 2);
  for (const name of ['MemberIndices', 'PathMemberIndices', 'DistancesM', 'AccessSeconds', 'CandidateKinds',
    'LinkFromStopKeys', 'LinkToStopKeys', 'LinkDurations', 'LinkPathDistancesM', 'LinkStreetVerified']) {
    const plain = name[0].toLowerCase() + name.slice(1);
    assert.deepEqual(both[`origin${name}`], o[plain], name);
    assert.deepEqual(both[`destination${name}`], d[plain], name);
  }
  assert.equal(both.originSettledNodes, o.settledNodes);
  assert.equal(both.destinationSearchNs, 0);
  assert.ok(both.accessReductionNs >= both.originAccessReductionNs && both.accessReductionNs >= both.destinationAccessReductionNs);
  assert.equal(k.routeEndpoints(route).cacheHit, true);

  // A failing role fails the call, leaves the token, and the other role still ran (and cached).
  const fresh = ready();
  assert.throws(() => fresh.routeEndpoints({ ...route, originLon: NaN }), { message: 'Coordinate longitude and latitude must be finite.' });
  assert.throws(() => fresh.routeEndpoints({ ...route, destinationLat: Infinity }), { message: 'Coordinate longitude and latitude must be finite.' });
  const next = fresh.routeEndpoint({ longitude: route.destinationLon, latitude: route.destinationLat, maximumWalkM: 300, role: 'destination' });
  assert.equal(next.cacheHit, true);
  assert.equal(next.queryToken, 1);
  assert.throws(() => fresh.routeEndpoints({ ...route, maximumWalkM: -1 }), { message: 'maximumWalkM must be a positive finite number.' });
  assert.throws(() => new kernel.CoordinateKernel(snapshot).routeEndpoints(route), { message: 'Ondu routing access profile is not configured.' });
  assert.throws(() => fresh.routeEndpoints({ ...route, accessPaddingFactor: 0 }),
    { message: 'Ondu query-scoped access timing parameters are inconsistent.' });
});
