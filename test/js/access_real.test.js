'use strict';
// End to end on the RNV extract: its roads as the street snapshot, its stops as the access
// profile. Every stop queried at its own coordinate is its own coincident candidate, and 500
// seeded random points (at street nodes and around stops, both roles) match the brute-force
// reference. The same points at 1000 m over the roads' street CCH (target buckets, and one
// elimination-tree query without them) equal the local search. Skipped when the shared data
// is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kernel = require('../..');
const { convertOsm, tempDir } = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { random } = require('../../tools/lib/random');
const { stopAccessProfile } = require('../../tools/lib/stop-profile');
const { readStreetGraph, referenceProfile, referenceAccess, accessSeconds } = require('./helpers/access_reference');

const roads = sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf');
const feed = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
const skip = roads && feed ? false : 'the RNV roads or feed are not in the shared data folder';

test('RNV stops as an access profile over the RNV roads', { skip }, () => {
  const dir = tempDir('access-real');
  try {
    const file = path.join(dir, 'rnv.snapshot');
    convertOsm(roads, file);
    const k = new kernel.CoordinateKernel(file);
    const { input } = stopAccessProfile(feed, 'rnv');
    const diagnostics = k.setAccessProfile(input);
    assert.equal(diagnostics.memberCount, 2057);
    assert.ok(diagnostics.snappedMemberCount > 2000);

    for (let m = 0; m < input.memberLons.length; m++) {
      const r = k.routeEndpoint({ longitude: input.memberLons[m], latitude: input.memberLats[m], maximumWalkM: 100, role: 'origin' });
      const i = r.memberIndices.indexOf(m);
      assert.ok(i >= 0, `stop ${m} reaches itself`);
      assert.deepEqual([r.candidateKinds[i], r.accessSeconds[i], r.distancesM[i]], [2, 0, 0], `stop ${m}`);
    }

    const g = readStreetGraph(file);
    const p = referenceProfile(g, input);
    const rnd = random(2016);
    let reached = 0;
    for (let q = 0; q < 500; q++) {
      let lon, lat;
      if (q % 2 === 0) {
        const n = Math.floor(rnd() * g.n);
        [lon, lat] = [g.lons[n], g.lats[n]];
      } else {
        const m = Math.floor(rnd() * input.memberLons.length);
        [lon, lat] = [input.memberLons[m] + (rnd() - 0.5) * 0.006, input.memberLats[m] + (rnd() - 0.5) * 0.004];
      }
      const walk = 300 + rnd() * 1200;
      const role = q % 4 < 2 ? 0 : 1;
      const r = k.routeEndpoint({ longitude: lon, latitude: lat, maximumWalkM: walk, role: role ? 'destination' : 'origin', disableCache: true });
      const { access, ambiguous } = referenceAccess(g, p, lon, lat, walk, role);
      const context = `point ${q} (${lon}, ${lat}) ${walk} m role ${role}`;
      const seen = new Set();
      for (let i = 0; i < r.memberIndices.length; i++) {
        const m = r.memberIndices[i];
        seen.add(m);
        assert.equal(r.accessSeconds[i], r.candidateKinds[i] === 2 ? 0 : accessSeconds(r.distancesM[i]), context);
        if (ambiguous.has(m)) continue;
        assert.ok(access.has(m), `${context}: member ${m} at ${r.distancesM[i]} m is not in the reference`);
        assert.ok(Math.abs(access.get(m).distance - r.distancesM[i]) <= 1e-6, `${context}: member ${m}`);
        assert.equal(r.candidateKinds[i], access.get(m).kind, `${context}: member ${m}`);
      }
      for (const m of access.keys()) assert.ok(ambiguous.has(m) || seen.has(m), `${context}: member ${m} missing`);
      reached += r.memberIndices.length;
    }
    assert.ok(reached > 1000, `${reached} members reached`);

    // Over the street CCH every street length is rounded to 1e-4 m, so walks of many streets
    // may differ from the local search's sums by a few thousandths of a metre.
    const index = { structurePath: path.join(dir, 'rnv.cch'), metricPath: path.join(dir, 'rnv.metric') };
    k.buildStreetCchIndex(index);
    const withBuckets = kernel.CoordinateKernel.openPrepared(file, index);
    withBuckets.setAccessProfile(input);
    const withoutBuckets = kernel.CoordinateKernel.openPrepared(file, index);
    withoutBuckets.setAccessProfile({ ...input, prepareCchBuckets: false });
    const tolerance = 0.005;
    let compared = 0;
    for (let q = 0; q < 300; q++) {
      const m = Math.floor(rnd() * input.memberLons.length);
      const query = {
        longitude: input.memberLons[m] + (rnd() - 0.5) * 0.008, latitude: input.memberLats[m] + (rnd() - 0.5) * 0.0054,
        maximumWalkM: 1000, role: q % 2 ? 'destination' : 'origin', disableCache: true,
      };
      const expected = new Map();
      const local = k.routeEndpoint(query);
      local.memberIndices.forEach((member, i) => expected.set(member, local.distancesM[i]));
      for (const cch of [withBuckets, withoutBuckets]) {
        const r = cch.routeEndpoint(query);
        assert.equal(r.cchAccelerated, true);
        const found = new Map(r.memberIndices.map((member, i) => [member, r.distancesM[i]]));
        const context = `CCH point ${q} (${query.longitude}, ${query.latitude}) ${query.role}`;
        for (const [member, d] of expected) {
          if (Math.abs(d - 1000) <= tolerance) continue;
          assert.ok(found.has(member), `${context}: member ${member} at ${d} m missing`);
          assert.ok(Math.abs(found.get(member) - d) <= tolerance, `${context}: member ${member}: ${found.get(member)} vs ${d}`);
        }
        for (const [member, d] of found) {
          assert.ok(expected.has(member) || Math.abs(d - 1000) <= tolerance, `${context}: member ${member} extra`);
        }
        compared += found.size;
      }
    }
    assert.ok(compared > 1000, `${compared} CCH members compared`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
