'use strict';
// Timetable benchmark on a real feed:
//   npm run bench:timetable -- <gtfs.zip> <YYYY-MM-DD> [--queries 10000] [--many 1000] [--destinations 500]
//     [--arrive-by 2000] [--many-to-one 200] [--stations <stops.txt>] [--footpaths <metres>] [--horizon max]
// Prepares the feed for the date, builds the kernel, and runs random stop-to-stop
// earliest-arrival queries (departures uniform 06:00-20:00), one-to-many queries, latest
// departures (uncapped and capped at 3 boardings), many-to-one queries and stop matrices
// (100 x 100 with and without journeys, 1000 x 100), in C++ (bench_timetable_feed, no
// Node-API cost) and the scalar query through Node. `--footpaths` adds walks between served
// stops at most that many metres apart (floor(metres / 1.25) seconds, closed transitively) as
// explicit transfers; `--horizon max` lets the scalar, one-to-many and latest-departure
// queries run to the last second a kernel can hold instead of departure + 4 h. The last line
// printed is one JSON object with the figures.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { loadCity } = require('../tools/lib/city');
const { nearbyFootpaths } = require('../tools/lib/footpaths');
const { random } = require('../tools/lib/random');
const { preparationFigures } = require('./timetable_preparation');

const { positional, option } = require('./command_line');
const [feed, date] = positional;
if (!feed || !date) {
  console.error('usage: npm run bench:timetable -- <gtfs.zip> <YYYY-MM-DD>');
  process.exit(2);
}
const scalarCount = Number(option('queries', 10000));
const manyCount = Number(option('many', 1000));
const destinationCount = Number(option('destinations', 500));
const footpathMetres = Number(option('footpaths', 0));
const horizonOption = option('horizon', '4h');
const MAX_SECONDS = 1048575;
const horizonOf = (d) => (horizonOption === 'max' ? MAX_SECONDS : d + 4 * 3600);
if (!(footpathMetres >= 0) || !['max', '4h'].includes(horizonOption)) {
  console.error('--footpaths takes metres (>= 0), --horizon takes max');
  process.exit(2);
}
const arriveByCount = Number(option('arrive-by', 2000));
const manyToOneCount = Number(option('many-to-one', 200));
const stopsPath = option('stations', path.join(__dirname, '..', '..', 'shared', 'data', 'mbta-fares-2024-09', 'stops.txt'));

const median = (values) => percentile(values, 0.5);
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))] : 0;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-timetable-'));
try {
  execFileSync(process.execPath, [path.join(__dirname, '..', 'tools', 'gtfs-to-store.js'), feed, date, dir],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const city = loadCity(path.join(dir, 'city.json'));
  const timetable = kernel.readServiceTimetable(city.serviceTimetableInput);
  const preparation = city.preparationInput(timetable);
  let footpaths = 0;
  if (footpathMetres > 0) {
    const walks = nearbyFootpaths(preparation.coordinates, [...timetable.fromStop, ...timetable.toStop], footpathMetres);
    footpaths = walks.from.length;
    preparation.transferFrom = Uint32Array.from([...preparation.transferFrom, ...walks.from]);
    preparation.transferTo = Uint32Array.from([...preparation.transferTo, ...walks.to]);
    preparation.transferSeconds = Float64Array.from([...preparation.transferSeconds, ...walks.seconds]);
  }
  const input = city.timetableKernelInput(timetable, kernel.prepareTimetableIndexes(preparation));
  let start = process.hrtime.bigint();
  const resident = new kernel.TimetableKernel(input);
  const nodeBuildMs = Number(process.hrtime.bigint() - start) / 1e6;

  // The kernel input for the C++ side, column after column.
  const columns = {};
  const chunks = [];
  let offset = 0;
  for (const [name, value] of Object.entries(input)) {
    if (!ArrayBuffer.isView(value)) continue;
    const bytes = Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    columns[name] = { offset, length: value.length };
    chunks.push(bytes);
    offset += bytes.length;
  }
  fs.writeFileSync(path.join(dir, 'kernel-input.bin'), Buffer.concat(chunks));
  fs.writeFileSync(path.join(dir, 'kernel-input.json'),
    JSON.stringify({ stopCount: input.stopCount, runCount: input.runCount, columns }));

  // Stops that some connection serves.
  const served = [...new Set(timetable.fromStop)];
  const rand = random(20161115);
  const pick = () => served[Math.floor(rand() * served.length)];
  const departure = () => 6 * 3600 + Math.floor(rand() * 14 * 3600);
  const scalar = [];
  for (let i = 0; i < scalarCount; i += 1) {
    const d = departure();
    scalar.push([pick(), pick(), d, horizonOf(d)]);
  }
  const many = [];
  for (let i = 0; i < manyCount; i += 1) {
    const d = departure();
    many.push({ origin: pick(), destinations: Array.from({ length: destinationCount }, pick), departure: d, horizon: horizonOf(d) });
  }
  // Latest departures between the same pairs (earliest = departure, deadline = horizon), and
  // many-to-one queries from 500 origin stops to one destination.
  const arriveBy = scalar.slice(0, arriveByCount);
  const manyToOne = [];
  for (let i = 0; i < manyToOneCount; i += 1) {
    const d = departure();
    manyToOne.push({ destination: pick(), origins: Array.from({ length: destinationCount }, pick), earliest: d, deadline: d + 4 * 3600 });
  }
  const matrixDeparture = 8 * 3600;
  const matrix = { origins: Array.from({ length: 1000 }, pick), destinations: Array.from({ length: 100 }, pick),
    departure: matrixDeparture, horizon: matrixDeparture + 4 * 3600 };
  fs.writeFileSync(path.join(dir, 'queries.json'), JSON.stringify({ scalar, many, arriveBy, manyToOne, matrix }));

  const native = JSON.parse(execFileSync(path.join(__dirname, '..', 'build', 'bench', 'bench_timetable_feed'), [dir],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim().split('\n').pop());

  const queryOf = ([origin, destination, d, horizon]) => ({
    originStops: [origin], originWalkSeconds: [0], originCandidateIndices: [0],
    destinationStops: [destination], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
    departure: d, horizon, allowPreRideTransfers: true,
  });
  for (const q of scalar.slice(0, 1000)) resident.routeScalarCsa(queryOf(q));
  const nodeTimes = [];
  for (const q of scalar) {
    const record = queryOf(q);
    start = process.hrtime.bigint();
    resident.routeScalarCsa(record);
    nodeTimes.push(Number(process.hrtime.bigint() - start) / 1000);
  }

  const figures = {
    feed: path.basename(feed),
    date,
    footpaths,
    horizon: horizonOption,
    ...native,
    nodeBuildMs,
    nodeScalarMedianUs: median(nodeTimes),
    nodeScalarP95Us: percentile(nodeTimes, 0.95),
    ...preparationFigures(kernel, timetable, input, stopsPath),
  };
  console.log(`stops ${figures.stops}, connections ${figures.connections}, footpaths ${footpaths}, `
    + `kernel build ${figures.buildMs.toFixed(1)} ms`);
  console.log(`routeScalarCsa (C++): median ${figures.scalarMedianUs.toFixed(1)} µs, p95 ${figures.scalarP95Us.toFixed(1)} µs, `
    + `${figures.scannedPerQuery.toFixed(0)} connections scanned per query, ${figures.nsPerScannedConnection.toFixed(2)} ns each`);
  console.log(`routeManyCsa (C++, ${destinationCount} destinations): median ${figures.manyMedianUs.toFixed(1)} µs`);
  console.log(`routeScalarCsa (through Node): median ${figures.nodeScalarMedianUs.toFixed(1)} µs`);
  console.log(`routeArriveByCsa (C++): median ${figures.arriveByMedianUs.toFixed(1)} µs, capped at 3 `
    + `${figures.arriveByCapped3MedianUs.toFixed(1)} µs; routeArriveByManyCsa (${destinationCount} origin groups): `
    + `median ${figures.manyToOneMedianUs.toFixed(1)} µs`);
  console.log(`routeMatrixCsa (C++): 100 x 100 ${figures.matrix100Ms.toFixed(2)} ms, with journeys `
    + `${figures.matrix100JourneysMs.toFixed(2)} ms, 1000 x 100 ${figures.matrix1000x100Ms.toFixed(2)} ms`);
  console.log(`routeParetoRoundCsa (C++, ${figures.roundQueries} reachable pairs): median ${figures.paretoMedianUs.toFixed(1)} µs `
    + `reusing the scalar envelope, ${figures.paretoColdMedianUs.toFixed(1)} µs building its own; `
    + `routeScalarCsa capped at 3: median ${figures.cappedScalar3MedianUs.toFixed(1)} µs; `
    + `routeAlternativesCsa ranked (limit 5): median ${figures.alternativesRankedMedianUs.toFixed(1)} µs`);
  console.log(`routeOverlayManyCsa (C++, 10 directions every 5 min, ${destinationCount} destinations): median `
    + `${figures.overlayMedianUs.toFixed(1)} µs (compile ${figures.overlayCompileMedianUs.toFixed(1)} µs); `
    + `one destination, certified: median ${figures.overlayCertifiedMedianUs.toFixed(1)} µs`);
  console.log(JSON.stringify(figures));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
