'use strict';
// End to end on the RNV extract: its roads as the street snapshot, its stops as the access
// profile. Every stop queried at its own coordinate is its own coincident candidate, and 500
// seeded random points (at street nodes and around stops, both roles) match the brute-force
// reference. Skipped when the shared data is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kernel = require('../..');
const { convertOsm, tempDir, sharedData } = require('./helpers/street');
const { random } = require('../../tools/lib/random');
const { stopAccessProfile } = require('../../tools/lib/stop-profile');
const { readStreetGraph, referenceProfile, referenceAccess, accessSeconds } = require('./helpers/access_reference');

const roads = sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf');
const feed = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
const skip = roads && feed ? false : 'RNV extract missing';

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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
