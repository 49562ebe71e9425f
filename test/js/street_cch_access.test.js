'use strict';
// A street CCH attached to a kernel that serves walking access: loadStreetCchIndex and what a
// load replaces, routeEndpoint over the hierarchy (target buckets, or one elimination-tree
// query without them) against the local street search on seeded random graphs, and
// access-profile snapshots (round trip, refusals, the kernel unchanged after each).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { CoordinateKernel } = require('../..');
const { writeStreetSnapshot, tempDir } = require('./helpers/street');
const { random } = require('../../tools/lib/random');
const { randomStreets, randomProfile, nearNode } = require('./helpers/random_streets');

const dir = tempDir('street-cch-access');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const file = (name) => path.join(dir, name);

function fails(call, message) {
  assert.throws(call, (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.equal(e.message, message);
    return true;
  });
}

// Street lengths in whole street CCH units, so that sums over the hierarchy and over the
// local search differ only by the rounding of the two snap distances.
function wholeUnits(graph) {
  const round = ([a, b, m]) => [a, b, Math.round(m * 1e4) / 1e4];
  return { ...graph, twoWay: graph.twoWay.map(round), edges: graph.edges.map(round) };
}

// A snapshot of `graph` and its built index.
function indexed(graph, name) {
  const snapshot = file(`${name}.snapshot`);
  writeStreetSnapshot(graph, snapshot);
  const index = { structurePath: file(`${name}.cch`), metricPath: file(`${name}.metric`) };
  new CoordinateKernel(snapshot).buildStreetCchIndex(index);
  return { snapshot, index };
}

const endpoint = (lon, lat, walk, role, extra = {}) => ({
  longitude: lon, latitude: lat, maximumWalkM: walk, role, disableCache: true, ...extra,
});
const members = (r) => new Map(r.memberIndices.map((m, i) => [m, r.distancesM[i]]));

// The same members at the same distances (within 1e-4 m), but for members so near the walk
// limit that the rounding may tip them either way.
function assertSameAccess(found, expected, walk, context) {
  const a = members(found), b = members(expected);
  const near = (d) => Math.abs(d - walk) <= 2e-4;
  for (const [m, d] of b) {
    if (near(d)) continue;
    assert.ok(a.has(m), `${context}: member ${m} at ${d} m missing`);
    assert.ok(Math.abs(a.get(m) - d) <= 1e-4, `${context}: member ${m}: ${a.get(m)} vs ${d}`);
  }
  for (const [m, d] of a) if (!near(d)) assert.ok(b.has(m), `${context}: member ${m} at ${d} m is extra`);
}

// `profile` with one more member, eligible for both roles, whose anchor lies a kilometre north
// of every street: it never snaps, so only an endpoint exactly on it reaches the member.
function offStreetMember(profile, graph) {
  const lat = Math.max(...graph.nodes.map((n) => n[1])) + 0.01, lon = graph.nodes[0][0];
  const member = profile.memberLons.length;
  return {
    ...profile,
    anchorLons: [...profile.anchorLons, lon], anchorLats: [...profile.anchorLats, lat],
    anchorMemberOffsets: [...profile.anchorMemberOffsets, profile.anchorMemberIndices.length + 1],
    anchorMemberIndices: [...profile.anchorMemberIndices, member],
    memberLons: [...profile.memberLons, lon], memberLats: [...profile.memberLats, lat],
    memberOriginEligible: [...profile.memberOriginEligible, 1], memberDestinationEligible: [...profile.memberDestinationEligible, 1],
  };
}

test('routeEndpoint over the street CCH equals the local search, with and without buckets', () => {
  const rnd = random(5000);
  let hits = 0, coincident = 0;
  for (let round = 0; round < 24; round++) {
    const graph = wholeUnits(randomStreets(rnd));
    const { snapshot, index } = indexed(graph, `diff-${round}`);
    const input = offStreetMember(randomProfile(rnd, graph), graph);
    const local = new CoordinateKernel(snapshot);
    local.setAccessProfile(input);
    const buckets = CoordinateKernel.openPrepared(snapshot, index);
    buckets.setAccessProfile(input);
    const targets = CoordinateKernel.openPrepared(snapshot, index);
    targets.setAccessProfile({ ...input, prepareCchBuckets: false });
    assert.ok(buckets.profileDiagnostics().cchBucketEntries > 0);
    assert.equal(targets.profileDiagnostics().cchBucketEntries, 0);
    for (let q = 0; q < 12; q++) {
      // Some endpoints stand exactly on an anchor (the off-street one among them).
      const a = Math.floor(rnd() * input.anchorLons.length);
      const [lon, lat] = rnd() < 0.3 ? [input.anchorLons[a], input.anchorLats[a]]
        : nearNode(rnd, graph, Math.floor(rnd() * graph.nodes.length), rnd() < 0.3);
      const walk = [150, 400, 900, 2500, 5000][Math.floor(rnd() * 5)];
      for (const role of ['origin', 'destination']) {
        const expected = local.routeEndpoint(endpoint(lon, lat, walk, role));
        assert.equal(expected.cchAccelerated, false);
        hits += expected.memberIndices.length;
        for (const [name, k] of [['local', local], ['buckets', buckets], ['targets', targets]]) {
          const found = name === 'local' ? expected : k.routeEndpoint(endpoint(lon, lat, walk, role));
          assert.equal(found.cchAccelerated, name !== 'local');
          assertSameAccess(found, expected, walk, `round ${round} query ${q} ${role} ${name} ${walk} m`);
          // Every member reached has a walk to replay, also one that ends at a member's second
          // anchor, away from the member's own point; a member reached through an anchor at the
          // endpoint itself (kind 2, 0 m) has the zero walk there.
          found.pathMemberIndices.forEach((memberIndex, i) => {
            const context = `round ${round} query ${q} ${role} ${name}: member ${memberIndex}`;
            const { coordinates } = k.materializePath({ queryToken: found.queryToken, role, memberIndex, maximumPoints: 64 });
            if (found.candidateKinds[i] !== 2) assert.ok(coordinates.length >= 2, context);
            else {
              coincident++;
              assert.deepEqual([found.distancesM[i], coordinates], [0, [lon, lat, lon, lat]], context);
            }
          });
        }
      }
    }
    // Past 5000 m the local search answers, even with an index attached.
    const [lon, lat] = graph.nodes[0];
    const past = buckets.routeEndpoint(endpoint(lon, lat, 5000.000001, 'origin'));
    assert.equal(past.cchAccelerated, false);
    assertSameAccess(past, local.routeEndpoint(endpoint(lon, lat, 5000, 'origin')), 5000, `round ${round} past`);
    const both = buckets.routeEndpoints({
      originLon: lon, originLat: lat, destinationLon: lon, destinationLat: lat, maximumWalkM: 900, disableCache: true,
    });
    assert.equal(both.originCchAccelerated, true);
    assert.equal(both.destinationCchAccelerated, true);
  }
  assert.ok(hits > 500, `only ${hits} members reached`);
  assert.ok(coincident > 100, `only ${coincident} members reached at the endpoint`);
});

test('loadStreetCchIndex attaches an index, and a refused one leaves the old in place', () => {
  const rnd = random(31);
  const graph = wholeUnits(randomStreets(rnd));
  const { snapshot, index } = indexed(graph, 'load');
  const other = indexed(wholeUnits(randomStreets(rnd)), 'load-other');
  const k = new CoordinateKernel(snapshot);
  assert.equal(k.streetCchLoadDiagnostics(), null);
  const input = randomProfile(rnd, graph);
  k.setAccessProfile({ ...input, prepareCchBuckets: false });
  const [lon, lat] = graph.nodes[1];
  const query = endpoint(lon, lat, 1200, 'origin', { disableCache: false });
  const before = k.routeEndpoint(query);
  assert.equal(before.cchAccelerated, false);
  const token = before.queryToken;

  const loaded = k.loadStreetCchIndex(index);
  assert.deepEqual(Object.keys(loaded), ['nodeCount', 'cchArcCount', 'distanceUnitsPerMeter', 'workspaceBytes', 'loadNs']);
  assert.equal(loaded.nodeCount, graph.nodes.length);
  assert.equal(loaded.distanceUnitsPerMeter, 10000);
  assert.equal(loaded.workspaceBytes, 0);
  assert.deepEqual(k.streetCchLoadDiagnostics(), loaded);
  // An installed profile gets its buckets at attach, whatever it asked for; no cached frontier survives.
  assert.ok(k.profileDiagnostics().cchBucketEntries > 0);
  assert.ok(k.profileDiagnostics().queryToken !== token);
  const after = k.routeEndpoint(query);
  assert.equal(after.cacheHit, false);
  assert.equal(after.cchAccelerated, true);
  assertSameAccess(after, before, 1200, 'after load');
  assert.equal(k.routeEndpoint(query).cacheHit, true);

  const mismatch = 'Street CCH index does not match the active street snapshot.';
  fails(() => k.loadStreetCchIndex(other.index), mismatch);
  fails(() => k.loadStreetCchIndex({ ...index, metricPath: other.index.metricPath }), mismatch);
  assert.deepEqual(k.streetCchLoadDiagnostics(), loaded);
  assert.equal(k.routeEndpoint(query).cacheHit, true);
  assertSameAccess(k.routeEndpoint({ ...query, disableCache: true }), before, 1200, 'after refusal');

  // The structure is opened first: its error wins over the metric's.
  fs.writeFileSync(file('short.metric'), Buffer.alloc(10));
  fails(() => k.loadStreetCchIndex({ ...index, metricPath: file('short.metric') }),
    'metric bundle too small to contain header');
  assert.throws(() => k.loadStreetCchIndex({ structurePath: file('none.cch'), metricPath: file('short.metric') }),
    /No such file or directory/);
  assert.throws(() => k.loadStreetCchIndex({ structurePath: index.structurePath }), /Missing field `metricPath`/);
  assert.deepEqual(k.streetCchLoadDiagnostics(), loaded);
});

// ---- snapshots -------------------------------------------------------------------------

// The header fields of a snapshot file, and the file rebuilt from them with another body.
function header(bytes) {
  return {
    flag: bytes.readUInt32LE(12), bodyLength: Number(bytes.readBigUInt64LE(16)), total: Number(bytes.readBigUInt64LE(72)),
  };
}
function withBody(bytes, body) {
  const { bodyLength, total } = header(bytes);
  assert.equal(header(bytes).flag, 0, 'only files without buckets are rebuilt');
  assert.equal(total, 80 + Math.ceil(bodyLength / 4) * 4);
  const out = Buffer.alloc(80 + Math.ceil(body.length / 4) * 4);
  bytes.copy(out, 0, 0, 80);
  body.copy(out, 80);
  out.writeBigUInt64LE(BigInt(body.length), 16);
  out.writeBigUInt64LE(BigInt(out.length), 72);
  return out;
}

test('a snapshot round-trips and a loaded one answers like the built one', () => {
  const rnd = random(808);
  const graph = wholeUnits(randomStreets(rnd));
  const { snapshot, index } = indexed(graph, 'round');
  const input = randomProfile(rnd, graph, 'round key');
  const a = CoordinateKernel.openPrepared(snapshot, index);
  a.setAccessProfile(input);
  const target = file('round.profile');
  const persisted = a.persistAccessProfileSnapshot(target);
  assert.deepEqual(Object.keys(persisted), ['profileKey', 'snapshotBytes', 'elapsedNs']);
  assert.equal(persisted.profileKey, 'round key');
  assert.equal(persisted.snapshotBytes, fs.statSync(target).size);
  assert.equal(fs.readdirSync(dir).filter((f) => f.endsWith('.tmp')).length, 0);

  const b = CoordinateKernel.openPrepared(snapshot, index);
  b.setAccessProfile({ ...randomProfile(rnd, graph, 'other'), prepareCchBuckets: false });
  const queries = [];
  for (let q = 0; q < 10; q++) {
    const [lon, lat] = nearNode(rnd, graph, Math.floor(rnd() * graph.nodes.length), false);
    queries.push(endpoint(lon, lat, 1500, q % 2 ? 'destination' : 'origin', { disableCache: false }));
  }
  for (const q of queries) b.routeEndpoint(q);
  const token = b.profileDiagnostics().queryToken;
  const loaded = b.loadAccessProfileSnapshot(target, 'round key');
  assert.equal(loaded.profileKey, 'round key');
  assert.equal(loaded.snapshotBytes, persisted.snapshotBytes);
  const diagnostics = b.profileDiagnostics();
  assert.equal(diagnostics.cchBucketBuildNs, 0);
  assert.equal(diagnostics.cchBucketEntries, a.profileDiagnostics().cchBucketEntries);
  assert.equal(diagnostics.endpointCacheEntries, 0);
  assert.equal(diagnostics.queryToken, token);
  for (const q of queries) {
    const found = b.routeEndpoint(q);
    assert.equal(found.cacheHit, false);
    assert.deepEqual(members(found), members(a.routeEndpoint(q)));
  }
  // Written again from buckets read in place, the file is the same.
  b.persistAccessProfileSnapshot(file('round-again.profile'));
  assert.deepEqual(fs.readFileSync(file('round-again.profile')), fs.readFileSync(target));
  // Attaching the same files again replaces the buckets read in place by built ones.
  b.loadStreetCchIndex(index);
  assert.ok(b.profileDiagnostics().cchBucketBuildNs > 0);
  assert.equal(b.profileDiagnostics().cchBucketEntries, diagnostics.cchBucketEntries);
});

test('snapshot refusals leave the kernel as it was', () => {
  const rnd = random(909);
  const graph = wholeUnits(randomStreets(rnd));
  const { snapshot, index } = indexed(graph, 'refuse');
  const input = randomProfile(rnd, graph, 'key');
  const withIndex = CoordinateKernel.openPrepared(snapshot, index);
  const plain = new CoordinateKernel(snapshot);
  fails(() => plain.persistAccessProfileSnapshot(file('x.profile')), 'Ondu routing access profile is not configured.');
  withIndex.setAccessProfile({ ...input, prepareCchBuckets: false });
  fails(() => withIndex.persistAccessProfileSnapshot(file('x.profile')), 'Street CCH origin target buckets are not prepared.');
  withIndex.setAccessProfile(input);
  plain.setAccessProfile(input);
  fails(() => plain.persistAccessProfileSnapshot('bare.profile'), 'Native access-profile snapshot directory does not exist.');
  fails(() => plain.persistAccessProfileSnapshot(file('none/x.profile')),
    'Native access-profile snapshot directory does not exist.');
  const buckets = file('buckets.profile'), bare = file('bare.profile');
  withIndex.persistAccessProfileSnapshot(buckets);
  plain.persistAccessProfileSnapshot(bare);
  const bareBytes = fs.readFileSync(bare);
  assert.equal(header(bareBytes).flag, 0);

  const [lon, lat] = graph.nodes[2];
  const query = endpoint(lon, lat, 800, 'origin', { disableCache: false });
  const kernels = [withIndex, plain];
  const answers = kernels.map((k) => members(k.routeEndpoint(query)));
  const write = (name, bytes) => {
    fs.writeFileSync(file(name), bytes);
    return file(name);
  };
  const body = bareBytes.subarray(80, 80 + header(bareBytes).bodyLength);
  const unsupported = 'Persisted native access profile has an unsupported schema.';
  const layout = 'Persisted native access profile layout is inconsistent.';
  const schema5 = Buffer.from(bareBytes);
  schema5.writeUInt32LE(5, 8);
  const magic = Buffer.from(bareBytes);
  magic[7] = 0x33;
  const wrongTotal = Buffer.from(bareBytes);
  wrongTotal.writeBigUInt64LE(BigInt(bareBytes.length + 4), 72);
  const cases = [
    [plain, file('missing.profile'), 'key', /Unable to inspect native access profile: No such file or directory \(os error 2\)/],
    [plain, dir, 'key', /Unable to open native access profile: /],
    [plain, write('empty', Buffer.alloc(0)), 'key', 'Persisted native access profile is empty or exceeds its size guard.'],
    [plain, write('79', bareBytes.subarray(0, 79)), 'key', unsupported],
    [plain, write('magic', magic), 'key', unsupported],
    [plain, write('schema', schema5), 'key', unsupported],
    [plain, write('extra', Buffer.concat([bareBytes, Buffer.alloc(1)])), 'key', layout],
    [plain, write('total', wrongTotal), 'key', layout],
    [plain, write('left', withBody(bareBytes, Buffer.concat([body, Buffer.alloc(1)]))), 'key',
      'Unable to decode native access profile: 1 bytes left over after the profile'],
    [plain, write('short', withBody(bareBytes, body.subarray(0, body.length - 1))), 'key',
      /Unable to decode native access profile: the body ends at byte/],
    [plain, bare, 'other', 'Persisted access profile identity does not match the request.'],
    [plain, bare, ' key', 'Persisted access profile identity does not match the request.'],
    [plain, buckets, 'key', 'Persisted native access profile contains street CCH data but no CCH is loaded.'],
    [withIndex, bare, 'key', 'Persisted native access profile targets a different street CCH.'],
  ];
  for (const [k, target, key, message] of cases) {
    if (typeof message === 'string') fails(() => k.loadAccessProfileSnapshot(target, key), message);
    else assert.throws(() => k.loadAccessProfileSnapshot(target, key), message);
  }
  kernels.forEach((k, i) => {
    const again = k.routeEndpoint(query);
    assert.equal(again.cacheHit, true);
    assert.deepEqual(members(again), answers[i]);
  });
  assert.throws(() => plain.loadAccessProfileSnapshot(bare), /Expected a string|Missing/);
  assert.equal(plain.loadAccessProfileSnapshot(bare, 'key').profileKey, 'key');
});
