'use strict';
// Walking access benchmark on a real street extract and feed:
//   npm run bench:access -- <roads.osm.pbf> <gtfs.zip> [--queries 2000]
// Converts the roads into a street snapshot, installs the feed's stops as the access profile
// (one anchor and member per stop), then times through Node: setAccessProfile; routeEndpoint at
// 1000 m with the cache off, from seeded random points within about 300 m of random stops,
// both roles; routeEndpoints on pairs of such points; a cache hit; buildStopTransferGraph at
// 500 m and 16 neighbours. The last line printed is one JSON object with the figures.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { stopAccessProfile } = require('../tools/lib/stop-profile');
const { streetAccessArguments, now, us, quantile, median, round, endpointSampler } = require('./street_access_figures');

const { roadsPath, feedPath, queries } = streetAccessArguments('bench:access');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-access-'));
try {
  const snapshot = path.join(dir, 'roads.snapshot');
  const summary = JSON.parse(execFileSync(path.join(__dirname, '..', 'build', 'tools', 'kesu_street_snapshot'),
    [roadsPath, snapshot]).toString());
  const k = new kernel.CoordinateKernel(snapshot);
  const { input } = stopAccessProfile(feedPath, 'bench');
  const members = input.memberLons.length;

  const installs = [];
  for (let r = 0; r < 5; r++) {
    const t0 = now();
    k.setAccessProfile(input);
    installs.push(us(t0, now()) / 1e3);
  }

  const { point, endpoint } = endpointSampler(k, input, members);

  const single = [], settled = [], reached = [];
  for (let i = 0; i < queries; i++) {
    const request = endpoint(point(), i % 2 ? 'destination' : 'origin');
    const t0 = now();
    const r = k.routeEndpoint(request);
    single.push(us(t0, now()));
    settled.push(r.settledNodes);
    reached.push(r.memberIndices.length);
  }

  const pairs = [];
  for (let i = 0; i < queries / 2; i++) {
    const [o, d] = [point(), point()];
    const request = { originLon: o[0], originLat: o[1], destinationLon: d[0], destinationLat: d[1], maximumWalkM: 1000, disableCache: true };
    const t0 = now();
    k.routeEndpoints(request);
    pairs.push(us(t0, now()));
  }

  const cached = { ...endpoint(point(), 'origin'), disableCache: false };
  k.routeEndpoint(cached);
  const hits = [];
  for (let i = 0; i < queries; i++) {
    const t0 = now();
    k.routeEndpoint(cached);
    hits.push(us(t0, now()));
  }

  const graphs = [];
  let transfers = null;
  for (let r = 0; r < 3; r++) {
    const t0 = now();
    transfers = k.buildStopTransferGraph({ maximumWalkM: 500, maximumNeighbors: 16 });
    graphs.push(us(t0, now()) / 1e3);
  }

  console.log(JSON.stringify({
    nodes: summary.nodeCount,
    members,
    setProfileMs: round(median(installs)),
    endpointMedianUs: round(median(single)),
    endpointP95Us: round(quantile(single, 0.95)),
    endpointsMedianUs: round(median(pairs)),
    cacheHitMedianUs: round(median(hits)),
    transferGraphMs: round(median(graphs)),
    queries,
    medianSettledNodes: median(settled),
    medianReachedStops: median(reached),
    transferPairs: transfers.fromMemberIndices.length,
    loadAverage: round(os.loadavg()[0]),
  }));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
