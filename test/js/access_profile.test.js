'use strict';
// setAccessProfile: every check's message in order (one mutation of a valid input each), the
// defaults, stations and linked access as the reduction sees them, the diagnostics, and a failed
// install that leaves the previous profile answering.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kernel = require('../..');
const { writeStreetSnapshot, writeStreetCch, tempDir } = require('./helpers/street');

const dir = tempDir('access-profile');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A street west to east: nodes 100 m apart, and one node far off in a field.
const lonAt = (m) => 8.47 + m / (111320 * Math.cos(49.48 * Math.PI / 180));
const nodes = [[lonAt(0), 49.48], [lonAt(100), 49.48], [lonAt(200), 49.48], [lonAt(300), 49.48]];
const snapshot = path.join(dir, 'street');
writeStreetSnapshot({ nodes, twoWay: [[0, 1, 100], [1, 2, 100], [2, 3, 100]] }, snapshot);
const node = (i) => nodes[i];

// Four members at nodes 0..3 (anchor a at node a serves member a; anchor 4, in the middle of
// the first street, serves members 0 and 1; anchor 5 lies far from any street), two stops per
// station key 0 (members 0 and 1), member 3 its own station, and one transfer from stop 2 to
// station 3.
function valid() {
  return {
    profileKey: 'stops',
    anchorLons: [...nodes.map((n) => n[0]), lonAt(50), 8.6], anchorLats: [...nodes.map((n) => n[1]), 49.48, 49.6],
    anchorMemberOffsets: [0, 1, 2, 3, 4, 6, 7], anchorMemberIndices: [0, 1, 2, 3, 0, 1, 3],
    memberLons: nodes.map((n) => n[0]), memberLats: nodes.map((n) => n[1]),
    memberOriginEligible: [1, 1, 1, 1], memberDestinationEligible: [1, 1, 1, 0],
    memberOriginExpansionEligible: [1, 1, 1, 1], memberDestinationExpansionEligible: [1, 1, 1, 1],
    memberStopKeys: [0, 1, 2, 3], memberStationKeys: [0, 0, 0xFFFFFFFF, 3],
    stopLons: nodes.map((n) => n[0]), stopLats: nodes.map((n) => n[1]),
    transferFromStopKeys: [2], transferToStopKeys: [3], transferToStationKeys: [3], transferMinDurations: [60],
    transferOsmCertified: [1], transferPathDistancesM: [-1],
    walkingSpeedKph: 4.8, accessPaddingFactor: 1, accessOverheadSeconds: 0, prepareCchBuckets: true,
  };
}

const ARRAYS = 'Ondu routing access profile arrays are inconsistent.';
const KEY = 'Ondu routing access profile key is required.';
const REDUCTION = 'Ondu routing access-reduction profile arrays are inconsistent.';

test('each faulty field gives its check\'s message, in the checks\' order', () => {
  const k = new kernel.CoordinateKernel(snapshot);
  const cases = [
    [(p) => p.anchorLats.pop(), ARRAYS],
    [(p) => p.anchorMemberOffsets.pop(), ARRAYS],
    [(p) => { p.anchorMemberOffsets = [1, 2, 3, 4, 5, 7, 7]; }, ARRAYS],  // does not start at 0
    [(p) => { p.anchorMemberOffsets = [0, 1, 3, 2, 4, 6, 7]; }, ARRAYS],  // decreases
    [(p) => p.memberLats.pop(), ARRAYS],
    [(p) => p.memberOriginEligible.pop(), ARRAYS],
    [(p) => p.memberDestinationEligible.push(1), ARRAYS],
    [(p) => p.anchorMemberIndices.pop(), ARRAYS],
    [(p) => { p.anchorMemberIndices[2] = 4; }, ARRAYS],
    [(p) => { p.anchorLats.pop(); p.profileKey = ' '; }, ARRAYS],
    [(p) => { p.profileKey = ''; }, KEY],
    [(p) => { p.profileKey = ' \t\u3000\u2028 '; }, KEY],
    [(p) => { p.profileKey = ''; p.walkingSpeedKph = 0; }, KEY],
    [(p) => p.memberOriginExpansionEligible.pop(), REDUCTION],
    [(p) => p.memberDestinationExpansionEligible.push(0), REDUCTION],
    [(p) => p.memberStopKeys.pop(), REDUCTION],
    [(p) => p.memberStationKeys.pop(), REDUCTION],
    [(p) => p.stopLats.pop(), REDUCTION],
    [(p) => { delete p.stopLats; p.stopLons.push(8.5); }, REDUCTION],
    [(p) => { p.memberStopKeys[0] = 4; }, REDUCTION],
    [(p) => { p.memberStationKeys[3] = 4; }, REDUCTION],
    [(p) => p.transferToStopKeys.push(0), REDUCTION],
    [(p) => p.transferToStationKeys.pop(), REDUCTION],
    [(p) => p.transferMinDurations.pop(), REDUCTION],
    [(p) => p.transferOsmCertified.pop(), REDUCTION],
    [(p) => p.transferPathDistancesM.pop(), REDUCTION],
    [(p) => { delete p.transferFromStopKeys; }, REDUCTION],
    [(p) => { p.transferFromStopKeys[0] = 4; }, REDUCTION],
    [(p) => { p.transferToStopKeys[0] = 7; }, REDUCTION],
    [(p) => { p.transferToStationKeys[0] = 4; }, REDUCTION],
    [(p) => { p.stopLons[1] = NaN; }, REDUCTION],
    [(p) => { p.stopLats[1] = -Infinity; }, REDUCTION],
    ...[0, -0, -1, Infinity, NaN].map((v) => [(p) => { p.walkingSpeedKph = v; }, REDUCTION]),
    ...[0, -1, Infinity].map((v) => [(p) => { p.accessPaddingFactor = v; }, REDUCTION]),
    ...[-0.5, Infinity, NaN].map((v) => [(p) => { p.accessOverheadSeconds = v; }, REDUCTION]),
    [(p) => { p.anchorLons[5] = NaN; }, 'GenericFailure, Coordinate longitude and latitude must be finite.'],
  ];
  for (const [mutate, message] of cases) {
    const input = valid();
    mutate(input);
    assert.throws(() => k.setAccessProfile(input), { message, code: 'GenericFailure' }, String(mutate));
  }
  assert.throws(() => k.setAccessProfile({ ...valid(), profileKey: undefined }),
    { message: 'Missing field `profileKey`', code: 'InvalidArg' });
  assert.throws(() => k.setAccessProfile({ ...valid(), anchorLons: new Float64Array(7) }), { message: /on AccessProfileInput\.anchorLons$/ });
  assert.throws(() => k.setAccessProfile({ ...valid(), memberStopKeys: ['x'] }), { message: /on AccessProfileInput\.memberStopKeys$/ });
  assert.equal(k.profileDiagnostics().configured, false, 'no failed call installed anything');
  // Accepted edge values: -0 overhead, station keys of none, a key with blanks kept as given.
  const accepted = { ...valid(), profileKey: '  stops ', accessOverheadSeconds: -0 };
  assert.equal(k.setAccessProfile(accepted).profileKey, '  stops ');
});

test('diagnostics count the profile as installed; an install empties the caches', () => {
  const k = new kernel.CoordinateKernel(snapshot);
  const fresh = k.profileDiagnostics();
  assert.equal(fresh.configured, false);
  assert.equal('profileKey' in fresh, false);
  assert.equal(fresh.snapStorageDeduplicationRatio, 1);
  assert.equal(fresh.endpointCacheMaximumEntriesPerRole, 100000);
  const d = k.setAccessProfile(valid());
  assert.deepEqual(Object.keys(d), [
    'configured', 'anchorCount', 'memberCount', 'snappedMemberCount', 'snapCount', 'snapReferenceCount',
    'snapStorageDeduplicationRatio', 'gridCellCount', 'stationGroupCount', 'linkedAccessEdgeCount', 'cchTargetNodeCount',
    'cchBucketEntries', 'cchBucketBytes', 'cchBucketBuildNs', 'estimatedBytes', 'endpointCacheEntries',
    'endpointCacheEstimatedBytes', 'endpointCacheMaximumEntriesPerRole', 'endpointCacheMaximumBytesPerRole', 'profileKey']);
  // Anchors 0..3 snap to one node each, anchor 4 to both ends of the first street, anchor 5 to nothing.
  assert.equal(d.anchorCount, 6);
  assert.equal(d.memberCount, 4);
  assert.equal(d.snappedMemberCount, 4);
  assert.equal(d.snapCount, 6);
  assert.equal(d.snapReferenceCount, 8);  // anchor 4 serves two members
  assert.equal(d.snapStorageDeduplicationRatio, 8 / 6);
  assert.equal(d.stationGroupCount, 2);
  assert.equal(d.linkedAccessEdgeCount, 1);
  assert.equal(d.cchTargetNodeCount, 4);
  assert.deepEqual([d.cchBucketEntries, d.cchBucketBytes, d.cchBucketBuildNs], [0, 0, 0]);
  assert.ok(d.estimatedBytes > 0);
  assert.equal(d.gridCellCount > 0, true);
  assert.deepEqual(k.profileDiagnostics(), d);
  const token = k.routeEndpoint({ longitude: node(0)[0], latitude: node(0)[1], maximumWalkM: 500, role: 'origin' }).queryToken;
  assert.equal(k.profileDiagnostics().endpointCacheEntries, 1);
  assert.equal(k.setAccessProfile(valid()).endpointCacheEntries, 0);
  assert.equal(k.routeEndpoint({ longitude: node(0)[0], latitude: node(0)[1], maximumWalkM: 500, role: 'origin' }).queryToken,
    token + 1, 'the install kept the token');
});

test('omitted optional fields give one stop per member and no stations or transfers', () => {
  const k = new kernel.CoordinateKernel(snapshot);
  const input = valid();
  for (const name of Object.keys(input)) {
    if (!['profileKey', 'anchorLons', 'anchorLats', 'anchorMemberOffsets', 'anchorMemberIndices', 'memberLons', 'memberLats',
      'memberOriginEligible', 'memberDestinationEligible'].includes(name)) delete input[name];
  }
  const d = k.setAccessProfile(input);
  assert.deepEqual([d.stationGroupCount, d.linkedAccessEdgeCount], [0, 0]);
  const r = k.routeEndpoint({ longitude: node(0)[0], latitude: node(0)[1], maximumWalkM: 250, role: 'origin' });
  // Member 1 is served by anchor 4 as well, 50 m along the street.
  assert.deepEqual(r.memberIndices, [0, 1, 2]);
  assert.deepEqual(r.distancesM, [0, 50, 200]);
  assert.deepEqual(r.accessSeconds, [0, 38, 151]);
  assert.deepEqual(r.linkedStations, 0);
});

test('stations expand to their members; linked access adds transfer stops', () => {
  const k = new kernel.CoordinateKernel(snapshot);
  k.setAccessProfile(valid());
  // From node 1: member 1 and (through station 0) member 0 share member 1's walk; member 2 is
  // walked to; the transfer from stop 2 reaches station 3 after the great-circle 100 m and 60 s,
  // sooner than the 200 m walk to it (151 s).
  const r = k.routeEndpoint({ longitude: node(1)[0], latitude: node(1)[1], maximumWalkM: 250, role: 'origin' });
  assert.deepEqual(r.memberIndices, [0, 1, 2, 3]);
  assert.deepEqual(r.pathMemberIndices, [1, 1, 2, 2]);
  assert.deepEqual(r.candidateKinds, [2, 2, 0, 1]);
  assert.deepEqual(r.accessSeconds, [0, 0, 76, 136]);
  assert.deepEqual(r.linkFromStopKeys, [0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2]);
  assert.deepEqual(r.linkToStopKeys, [0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3]);
  assert.deepEqual(r.linkDurations, [0, 0, 0, 60]);
  assert.deepEqual(r.linkPathDistancesM, [-1, -1, -1, -1]);
  assert.deepEqual(r.linkStreetVerified, [0, 0, 0, 1]);
  assert.equal(r.linkedStations, 1);
  assert.ok(Math.abs(r.distancesM[3] - 200) < 0.5, `${r.distancesM[3]}`);
  assert.deepEqual(r.distancesM.slice(0, 3), [0, 0, 100]);
  // The transfer's total must stay within the walk (plus a micrometre).
  const short = k.routeEndpoint({ longitude: node(1)[0], latitude: node(1)[1], maximumWalkM: 150, role: 'origin' });
  assert.deepEqual(short.memberIndices, [0, 1, 2]);
});

test('a failed install keeps the previous profile, caches and token', () => {
  const k = new kernel.CoordinateKernel(snapshot);
  k.setAccessProfile(valid());
  const query = { longitude: node(3)[0], latitude: node(3)[1], maximumWalkM: 150, role: 'origin' };
  const before = k.routeEndpoint(query);
  const broken = { ...valid(), profileKey: 'broken', anchorLons: valid().anchorLons.map(() => NaN) };
  assert.throws(() => k.setAccessProfile(broken), { message: 'GenericFailure, Coordinate longitude and latitude must be finite.' });
  const d = k.profileDiagnostics();
  assert.equal(d.profileKey, 'stops');
  assert.equal(d.endpointCacheEntries, 1);
  const after = k.routeEndpoint(query);
  assert.equal(after.cacheHit, true);
  assert.deepEqual(after.memberIndices, before.memberIndices);
  assert.equal(after.queryToken, before.queryToken + 1);
});

test('with a street index attached, an install builds the role target buckets unless told not to', () => {
  const structurePath = path.join(dir, 'street.structure'), metricPath = path.join(dir, 'street.metric');
  writeStreetCch(snapshot, structurePath, metricPath);
  const k = kernel.CoordinateKernel.openPrepared(snapshot, { structurePath, metricPath });
  const built = k.setAccessProfile(valid());
  assert.ok(built.cchBucketEntries > 0);
  assert.ok(built.cchBucketBytes >= 8 * built.cchBucketEntries);
  assert.ok(built.cchBucketBuildNs > 0);
  const skipped = k.setAccessProfile({ ...valid(), prepareCchBuckets: false });
  assert.deepEqual([skipped.cchBucketEntries, skipped.cchBucketBytes, skipped.cchBucketBuildNs], [0, 0, 0]);
  // The endpoint queries answer (by the local search) either way.
  const r = k.routeEndpoint({ longitude: node(0)[0], latitude: node(0)[1], maximumWalkM: 250, role: 'origin' });
  assert.deepEqual(r.memberIndices.slice(0, 2), [0, 1]);
  assert.equal(k.setAccessProfile(valid()).cchBucketEntries, built.cchBucketEntries);
});
