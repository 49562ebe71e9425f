'use strict';
// Street contraction-hierarchy benchmark on a real street extract and feed:
//   npm run bench:street-cch -- <roads.osm.pbf> <gtfs.zip> [--queries 2000]
// The native program bench_street_cch gives the index build, openPrepared and probe figures.
// Then, through Node, on a kernel opened with that index: the feed's stops installed as the
// access profile (the target-bucket build of both roles), routeEndpoint at 1000 m with the
// cache off from seeded random points within about 300 m of random stops (both roles),
// routeEndpoints on pairs of such points, and loading the profile back from a snapshot file.
// The last line printed is one JSON object with the figures.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { stopAccessProfile } = require('../tools/lib/stop-profile');
const { streetAccessArguments, now, us, quantile, median, round, endpointSampler } = require('./street_access_figures');

const { roadsPath, feedPath, queries } = streetAccessArguments('bench:street-cch');

const build = path.join(__dirname, '..', 'build');
const nativeLines = execFileSync(path.join(build, 'bench', 'bench_street_cch'), [roadsPath]).toString().trim().split('\n');
const native = JSON.parse(nativeLines.pop());
for (const line of nativeLines) console.log(line);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-street-cch-'));
try {
  const snapshot = path.join(dir, 'roads.snapshot');
  execFileSync(path.join(build, 'tools', 'kesu_street_snapshot'), [roadsPath, snapshot]);
  const index = { structurePath: path.join(dir, 'street.cch'), metricPath: path.join(dir, 'street.metric') };
  new kernel.CoordinateKernel(snapshot).buildStreetCchIndex(index);
  const k = kernel.CoordinateKernel.openPrepared(snapshot, index);
  const { input } = stopAccessProfile(feedPath, 'bench');
  const members = input.memberLons.length;

  const bucketBuilds = [];
  for (let r = 0; r < 5; r++) {
    k.setAccessProfile(input);
    bucketBuilds.push(k.profileDiagnostics().cchBucketBuildNs / 1e6);
  }
  const diagnostics = k.profileDiagnostics();
  console.log(`profile: ${members} members, ${diagnostics.cchTargetNodeCount} street targets, ` +
    `${diagnostics.cchBucketEntries} bucket entries (${(diagnostics.cchBucketBytes / 1e6).toFixed(1)} MB), ` +
    `bucket build median ${median(bucketBuilds).toFixed(1)} ms`);

  const { point, endpoint } = endpointSampler(k, input, members);

  const single = [], search = [], reached = [];
  for (let i = 0; i < queries; i++) {
    const query = endpoint(point(), i % 2 ? 'destination' : 'origin');
    const t0 = now();
    const r = k.routeEndpoint(query);
    single.push(us(t0, now()));
    search.push(r.searchNs / 1e3);
    reached.push(r.memberIndices.length);
    if (!r.cchAccelerated) throw new Error('the street CCH did not answer');
  }
  const pairs = [];
  for (let i = 0; i < queries / 2; i++) {
    const [o, d] = [point(), point()];
    const t0 = now();
    k.routeEndpoints({
      originLon: o[0], originLat: o[1], destinationLon: d[0], destinationLat: d[1], maximumWalkM: 1000, disableCache: true,
    });
    pairs.push(us(t0, now()));
  }
  console.log(`routeEndpoint 1000 m, no cache: median ${median(single).toFixed(1)} us, ` +
    `p95 ${quantile(single, 0.95).toFixed(1)} us (search median ${median(search).toFixed(1)} us, ` +
    `${median(reached)} members reached); routeEndpoints median ${median(pairs).toFixed(1)} us`);

  const file = path.join(dir, 'bench.profile');
  const persisted = k.persistAccessProfileSnapshot(file);
  const loads = [];
  for (let r = 0; r < 9; r++) {
    const t0 = now();
    k.loadAccessProfileSnapshot(file, 'bench');
    loads.push(us(t0, now()) / 1e3);
  }
  console.log(`snapshot: ${(persisted.snapshotBytes / 1e6).toFixed(1)} MB written in ` +
    `${(persisted.elapsedNs / 1e6).toFixed(1)} ms, loaded in ${median(loads).toFixed(2)} ms (median)`);

  console.log(JSON.stringify({
    indexBuildMs: native.indexBuildMs,
    openPreparedMs: native.openPreparedMs,
    bucketBuildMs: round(median(bucketBuilds)),
    cchEndpointMedianUs: round(median(single)),
    cchEndpointP95Us: round(quantile(single, 0.95)),
    cchEndpointsMedianUs: round(median(pairs)),
    probeMedianUs: native.probeMedianUs,
    snapshotLoadMs: round(median(loads)),
  }));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
