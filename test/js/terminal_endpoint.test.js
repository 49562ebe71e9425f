'use strict';
// routeEndpoint through a terminal access overlay: which overlay positions take over from the
// street snap (nodes within 160 m, two-way edges within 80 m), one-way walkways that serve an
// origin and not a destination, endpoints on the boundary that keep their snap, and the caches
// and query token a configuration resets.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, tempDir, headerOf } = require('./helpers/street');

const dir = tempDir('terminal-endpoint');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

// Metres east and north of a base point on the overlay search's local plane.
const LAT0 = 49.48;
const lon = (east) => 8.47 + east / (111320 * Math.cos(LAT0 * Math.PI / 180));
const lat = (north) => LAT0 + north / 110574;
// Due south of a point by great-circle metres (radius 6371008.8 m).
const southOf = (latitude, metres) => latitude - metres / 111195.07973436875;

// A boundary street S from (0, 0) to (400, 0) and a street N from (0, 300) to (400, 300) that is
// no boundary.
const streets = { nodes: [[lon(0), lat(0)], [lon(400), lat(0)], [lon(0), lat(300)], [lon(400), lat(300)]],
  twoWay: [[0, 1, 400], [2, 3, 400]] };
const snapshot = file('streets');
const { nodeCount, edgeCount, nodeOfInput } = writeStreetSnapshot(streets, snapshot);
const header = headerOf(fs.readFileSync(snapshot));
const componentOf = (node) => fs.readFileSync(snapshot).readInt32LE(header.arrays.componentByNode.offset + 4 * node);

// The overlay: twins of S's and N's ends; T (520, 400) and U (520, 600) leading to N's east end;
// N's west end joined to S's west end; G (200, 600) with a one-way walkway to S's east end; a
// two-way walkway E0 (1000, 100) - E1 (1100, 100) joined to S's east end.
const overlay = {
  schemaVersion: 'kesu.street.terminal-access.v1', publicNodeCount: nodeCount, publicEdgeCount: edgeCount,
  nodeLons: [...streets.nodes.map((n) => n[0]), lon(520), lon(520), lon(200), lon(1000), lon(1100)],
  nodeLats: [...streets.nodes.map((n) => n[1]), lat(400), lat(600), lat(600), lat(100), lat(100)],
  publicNodes: [...nodeOfInput, 4294967295, 4294967295, 4294967295, 4294967295, 4294967295],
  edgeSources: [4, 5, 5, 3, 2, 0, 6, 7, 8, 8, 1],
  edgeTargets: [5, 4, 3, 5, 0, 2, 1, 8, 7, 1, 8],
  edgeDistancesM: [200, 200, 350, 350, 300, 300, 700, 100, 100, 800, 800],
  boundaryComponents: [componentOf(nodeOfInput[0])],
};
const overlayFile = file('overlay.json');
fs.writeFileSync(overlayFile, JSON.stringify(overlay));

// One member at each end of S.
const profile = {
  profileKey: 'terminal', anchorLons: [lon(0), lon(400)], anchorLats: [lat(0), lat(0)],
  anchorMemberOffsets: [0, 1, 2], anchorMemberIndices: [0, 1],
  memberLons: [lon(0), lon(400)], memberLats: [lat(0), lat(0)],
  memberOriginEligible: [1, 1], memberDestinationEligible: [1, 1],
};

function kernel(withOverlay = true) {
  const k = new CoordinateKernel(snapshot);
  k.setAccessProfile(profile);
  if (withOverlay) k.configureTerminalAccess(overlayFile);
  return k;
}
const route = (k, longitude, latitude, role = 'origin', maximumWalkM = 1000) =>
  k.routeEndpoint({ longitude, latitude, maximumWalkM, role, disableCache: true });
const near = (actual, expected, context) => assert.ok(Math.abs(actual - expected) < 1e-6, `${context}: ${actual}`);

test('an overlay node within 160 m takes over from the street; at 160.01 m it does not', () => {
  const k = kernel();
  // No street within reach; G due south by 159.99 m walks its walkway to S's east end.
  const within = route(k, lon(200), southOf(lat(600), 159.99));
  assert.deepEqual(within.memberIndices, [1]);
  near(within.distancesM[0], 159.99 + 700, 'via G');
  assert.deepEqual(route(k, lon(200), southOf(lat(600), 160.01)).memberIndices, []);
});

test('a two-way overlay edge within 80 m takes over; at 80.01 m the nearest end node does', () => {
  const k = kernel();
  // The foot 70 m along E0-E1: E1 by 30 m along the edge plus 79.99 m to it, then 800 m.
  const onEdge = route(k, lon(1070), lat(179.99));
  assert.deepEqual(onEdge.memberIndices, [1]);
  near(onEdge.distancesM[0], 30 + 79.99 + 800, 'via the foot on E0-E1');
  // Beyond 80 m: E1 itself (about 85.9 m away on the sphere), then 800 m.
  const offEdge = route(k, lon(1070), lat(180.01));
  assert.deepEqual(offEdge.memberIndices, [1]);
  assert.ok(offEdge.distancesM[0] > 885 && offEdge.distancesM[0] < 887, `via E1: ${offEdge.distancesM[0]}`);
});

test('a one-way walkway serves an origin, not a destination', () => {
  const k = kernel();
  const origin = route(k, lon(200), lat(600), 'origin');
  assert.deepEqual(origin.memberIndices, [1]);
  assert.deepEqual(origin.distancesM, [700]);
  assert.deepEqual(route(k, lon(200), lat(600), 'destination').memberIndices, []);
  // Through T, U and N both ways: the same walk in both roles (to S's west end, then along S).
  const viaT = route(k, lon(520), lat(300), 'origin', 2000);
  const back = route(k, lon(520), lat(300), 'destination', 2000);
  assert.deepEqual(viaT.memberIndices, [0, 1]);
  assert.deepEqual(back.memberIndices, viaT.memberIndices);
  near(back.distancesM[0], viaT.distancesM[0], 'both roles');
});

test('an endpoint on the boundary street keeps its street snap', () => {
  const plain = kernel(false), through = kernel();
  for (const role of ['origin', 'destination']) {
    const a = route(plain, lon(100), lat(5), role), b = route(through, lon(100), lat(5), role);
    assert.deepEqual(b.memberIndices, a.memberIndices);
    assert.deepEqual(b.distancesM, a.distancesM);
  }
});

test('configuring clears the endpoint caches and advances the query token', () => {
  const k = kernel(false);
  const input = { longitude: lon(200), latitude: lat(600), maximumWalkM: 2000, role: 'origin' };
  const before = k.routeEndpoint(input);
  assert.deepEqual(before.memberIndices, []);
  assert.equal(k.routeEndpoint(input).cacheHit, true);
  const token = k.routeEndpoint(input).queryToken;
  k.configureTerminalAccess(overlayFile);
  const after = k.routeEndpoint(input);
  assert.equal(after.cacheHit, false);
  assert.equal(after.queryToken, token + 2);  // one for the configuration, one for the query
  assert.deepEqual(after.memberIndices, [1, 0]);
  assert.deepEqual(after.distancesM, [700, 1100]);
  // A failed configuration keeps the caches and the token.
  assert.throws(() => k.configureTerminalAccess(file('missing.json')));
  const again = k.routeEndpoint(input);
  assert.equal(again.cacheHit, true);
  assert.equal(again.queryToken, after.queryToken + 1);
});

test('a file beyond the size limit, or one a hole ends, is refused without reading on; the overlay stays', () => {
  const k = kernel();
  const input = { longitude: lon(200), latitude: lat(600), maximumWalkM: 2000, role: 'origin' };
  const through = () => route(k, lon(200), southOf(lat(600), 159.99));
  const fresh = through();
  assert.deepEqual(fresh.memberIndices, [1]);
  let token = k.routeEndpoint(input).queryToken;

  // Sparse files: their length costs no disk, and a hole reads as NUL bytes.
  const LIMIT = 67108864;
  const sparse = (name, text, length) => {
    const target = file(name);
    fs.writeFileSync(target, text);
    fs.truncateSync(target, length);
    return target;
  };
  const start = '{"schemaVersion":"kesu.street.terminal-access.v1","nodeLons":[';
  const cases = [
    [sparse('beyond.json', start, LIMIT + 1),
      `Cannot open terminal access graph: the file holds ${LIMIT + 1} bytes, more than the ${LIMIT} bytes (64 MiB) `
        + 'a terminal access file may hold'],
    [sparse('hole.json', '', LIMIT), 'Invalid terminal access graph: unexpected character NUL at line 1 column 1'],
    [sparse('start-then-hole.json', start, LIMIT),
      `Invalid terminal access graph: unexpected character NUL at line 1 column ${start.length + 1}`],
  ];
  for (const [overlay, message] of cases) {
    const peakKb = process.resourceUsage().maxRSS;
    const started = process.cpuUsage();
    assert.throws(() => k.configureTerminalAccess(overlay), { code: 'GenericFailure', message });
    // Reading the file's length would take 64 MB (and far more time).
    const grownMb = (process.resourceUsage().maxRSS - peakKb) / 1024;
    assert.ok(grownMb < 16, `${message}: the peak grew by ${grownMb} MB`);
    const { user, system } = process.cpuUsage(started);
    assert.ok((user + system) / 1e6 < 10, `${message}: hang guard, in CPU time`);
    // The installed overlay still answers, from the cache and afresh.
    const cached = k.routeEndpoint(input);
    assert.equal(cached.cacheHit, true);
    assert.equal(cached.queryToken, ++token);
    assert.deepEqual(cached.memberIndices, [1, 0]);
    assert.deepEqual(through().distancesM, fresh.distancesM);
    token++;  // the fresh search's
  }
});
