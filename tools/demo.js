'use strict';
// The demo: prepares the bundled sample city for its demo date, builds a timetable kernel
// from it and prints a few earliest-arrival journeys as readable itineraries.
//
//   node tools/demo.js            (npm run demo builds the addon first)

const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { loadCity } = require('./lib/city');
const { formatItinerary } = require('./lib/itinerary');

const root = path.join(__dirname, '..');
const sample = require(path.join(root, 'data', 'sample', 'demo-queries.json'));
const preparedDir = path.join(root, 'data', 'prepared', 'transcollines');

function clock(seconds) {
  const s = Math.round(seconds);
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}`;
}

execFileSync(process.execPath, [
  path.join(__dirname, 'gtfs-to-store.js'), path.join(root, 'data', 'sample', sample.feed), sample.serviceDate, preparedDir,
], { stdio: ['ignore', 'ignore', 'inherit'] });

const city = loadCity(path.join(preparedDir, 'city.json'));
const { timetable, input } = city.readKernelInput(kernel);
const timetableKernel = new kernel.TimetableKernel(input);
const stopIndex = new Map(timetable.stopIds.map((id, i) => [id, i]));

console.log(`Sample city: ${sample.feed}, service day ${sample.serviceDate}`);
console.log(`${timetable.stopCount} stops, ${timetable.departureSeconds.length} connections, `
  + `${timetable.tripIds.length} trips\n`);

for (const query of sample.queries) {
  const result = timetableKernel.routeScalarCsa({
    originStops: [stopIndex.get(query.from.stopId)],
    originWalkSeconds: [0],
    originCandidateIndices: [0],
    destinationStops: [stopIndex.get(query.to.stopId)],
    destinationWalkSeconds: [0],
    destinationCandidateIndices: [0],
    departure: query.departureSeconds,
    horizon: query.departureSeconds + 6 * 3600,
    allowPreRideTransfers: true,
  });
  console.log(`${query.label}`);
  console.log(`  from ${query.from.name} to ${query.to.name}, leaving at ${clock(query.departureSeconds)}`);
  if (result.status !== 'ready') {
    console.log(`  no journey (${result.status}${result.reason ? `: ${result.reason}` : ''})\n`);
    continue;
  }
  const text = formatItinerary(result, city.city, timetable);
  console.log(text.split('\n').map((line) => `  ${line}`).join('\n'));
  console.log(`  (answered in ${(result.queryNs / 1000).toFixed(1)} µs, ${result.scannedDepartures} connections scanned)\n`);
}

console.log(sample.attribution);
