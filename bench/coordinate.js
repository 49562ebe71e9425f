'use strict';
// Transit between coordinates on a real street extract and feed:
//   npm run bench:coordinate -- <roads.osm.pbf> <gtfs.zip> <YYYY-MM-DD> [--queries 1000]
// Converts the roads into a street snapshot with its street CCH index, installs the feed's
// stops as the access profile, prepares the feed for the date, then times through Node, with
// the endpoint caches off: routeEndpointsTimetableScalar between seeded random points near
// random stops (1000 m walks, departures uniform 06:00-20:00, horizon 4 h later);
// routeEndpointTimetableMany to 500 random stops; routeStreetMatrix 100 x 100 within 2000 m
// over one neighbourhood;
// routeEndpointsTimetableMatrix 100 x 100 (1000 m walks, 08:00) without and with journeys.
// The last line printed is one JSON object with the figures.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { loadCity } = require('../tools/lib/city');
const { random } = require('../tools/lib/random');
const { stopAccessProfile } = require('../tools/lib/stop-profile');

const args = process.argv.slice(2);
const positional = args.filter((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
const [roadsPath, feedPath, date] = positional;
const queriesAt = args.indexOf('--queries');
const queries = queriesAt >= 0 ? Number(args[queriesAt + 1]) : 1000;
if (!roadsPath || !feedPath || !date) {
  console.error('usage: npm run bench:coordinate -- <roads.osm.pbf> <gtfs.zip> <YYYY-MM-DD> [--queries 1000]');
  process.exit(2);
}

const NONE = 0xFFFFFFFF;
const now = () => process.hrtime.bigint();
const us = (from, to) => Number(to - from) / 1e3;
const quantile = (values, q) => {
  const sorted = Float64Array.from(values).sort();
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null;
};
const median = (values) => quantile(values, 0.5);
const round = (x) => (x === null ? null : Math.round(x * 1000) / 1000);

// The medians of `runs` timed calls in milliseconds, after one warm-up call.
function timedMs(runs, call) {
  call();
  const times = [];
  for (let r = 0; r < runs; r++) {
    const t0 = now();
    call();
    times.push(us(t0, now()) / 1e3);
  }
  return median(times);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-coordinate-'));
try {
  const snapshot = path.join(dir, 'roads.snapshot');
  const summary = JSON.parse(execFileSync(path.join(__dirname, '..', 'build', 'tools', 'kesu_street_snapshot'),
    [roadsPath, snapshot]).toString());
  const index = { structurePath: path.join(dir, 'roads.cch'), metricPath: path.join(dir, 'roads.metric') };
  new kernel.CoordinateKernel(snapshot).buildStreetCchIndex(index);
  const k = kernel.CoordinateKernel.openPrepared(snapshot, index);
  const { input, stopIds } = stopAccessProfile(feedPath, 'bench');
  k.setAccessProfile(input);

  execFileSync(process.execPath, [path.join(__dirname, '..', 'tools', 'gtfs-to-store.js'), feedPath, date, dir],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const { timetable: read, input: kernelInput } = loadCity(path.join(dir, 'city.json')).readKernelInput(kernel);
  const t = new kernel.TimetableKernel(kernelInput);
  const stopIndex = new Map(read.stopIds.map((id, i) => [id, i]));
  const memberTimetableStops = Uint32Array.from(stopIds, (id) => stopIndex.get(id) ?? NONE);
  const servedStops = [...new Set(memberTimetableStops)].filter((s) => s !== NONE);

  const rnd = random(2016);
  const members = input.memberLons.length;
  const point = () => {
    const m = Math.floor(rnd() * members);
    return [input.memberLons[m] + (rnd() - 0.5) * 0.008, input.memberLats[m] + (rnd() - 0.5) * 0.0054];
  };
  const departure = () => 6 * 3600 + Math.floor(rnd() * 14 * 3600);

  const scalar = [], ready = [];
  let scalarAvailable = true;
  for (let i = 0; i < queries + 50 && scalarAvailable; i++) {
    const [o, d] = [point(), point()];
    const dep = departure();
    const request = {
      originLon: o[0], originLat: o[1], destinationLon: d[0], destinationLat: d[1], maximumWalkM: 1000,
      memberTimetableStops, departure: dep, horizon: dep + 4 * 3600, allowPreRideTransfers: false,
      retainFullFrontier: false, enableDirectWalkDominance: true, disableCache: true,
    };
    try {
      const t0 = now();
      const r = k.routeEndpointsTimetableScalar(t, request);
      if (i >= 50) scalar.push(us(t0, now()));
      if (r.timetable && r.timetable.status === 'ready') ready.push(1);
    } catch (e) {
      if (!/is not available in this build/.test(e.message)) throw e;
      scalarAvailable = false;
    }
  }

  const many = [];
  for (let i = 0; i < Math.max(10, queries / 10); i++) {
    const o = point();
    const dep = departure();
    const targets = Uint32Array.from({ length: 500 }, () => servedStops[Math.floor(rnd() * servedStops.length)]);
    const t0 = now();
    k.routeEndpointTimetableMany(t, {
      originLon: o[0], originLat: o[1], maximumWalkM: 1000, memberTimetableStops, targetTimetableStops: targets,
      excludedTrips: new Uint32Array(), departure: dep, horizon: dep + 4 * 3600, allowPreRideTransfers: false,
      disableCache: true,
    });
    many.push(us(t0, now()));
  }

  const points = (n) => Array.from({ length: n }, point).flat();
  const [origins, destinations] = [points(100), points(100)];
  // The walking matrix over one neighbourhood (points within about 1.5 km of a stop), where
  // walks of 2000 m connect many pairs.
  const centre = Math.floor(rnd() * members);
  const near = () => Array.from({ length: 100 }, () => [input.memberLons[centre] + (rnd() - 0.5) * 0.04,
    input.memberLats[centre] + (rnd() - 0.5) * 0.027]).flat();
  const streetMatrix = { originCoordinates: near(), destinationCoordinates: near(), maximumDistanceM: 2000, disableCache: true };
  let streetReady = 0;
  const streetMatrix100Ms = timedMs(10, () => { streetReady = k.routeStreetMatrix(streetMatrix).readyPairs; });
  const transit = (includeJourneys) => ({
    originCoordinates: origins, destinationCoordinates: destinations, maximumWalkM: 1000, memberTimetableStops,
    departure: 8 * 3600, horizon: 12 * 3600, arriveBy: false, includeJourneys, disableCache: true,
  });
  let transitReady = 0;
  const transitMatrix100Ms = timedMs(5, () => {
    transitReady = k.routeEndpointsTimetableMatrix(t, transit(false)).timetable.times.filter(Number.isFinite).length;
  });
  const transitMatrix100JourneysMs = timedMs(3, () => k.routeEndpointsTimetableMatrix(t, transit(true)));

  console.log(JSON.stringify({
    nodes: summary.nodeCount,
    members,
    timetableStops: read.stopCount,
    scalarMedianUs: round(median(scalar)),
    scalarP95Us: round(quantile(scalar, 0.95)),
    scalarQueries: scalar.length,
    scalarReady: ready.length,
    manyMedianUs: round(median(many)),
    streetMatrix100Ms: round(streetMatrix100Ms),
    streetMatrixReadyPairs: streetReady,
    transitMatrix100Ms: round(transitMatrix100Ms),
    transitMatrixReadyCells: transitReady,
    transitMatrix100JourneysMs: round(transitMatrix100JourneysMs),
    loadAverage: round(os.loadavg()[0]),
  }));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
