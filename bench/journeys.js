'use strict';
// Journeys a rider takes, on a real feed and its streets:
//   npm run bench:journeys -- <roads.osm.pbf> <gtfs.zip> <YYYY-MM-DD> [--pairs 200] [--from 06:00] [--to 20:00] [--prepared <dir>]
// Prepares the city as a back end does (prepareCoordinateCity, into --prepared or a temporary
// folder), then plans journeys (planJourney) between seeded pairs of points within 400 m of
// random stops that the streets reach, departures uniform between --from and --to, and counts
// what a rider would find wrong:
//   noJourney       pairs without a journey within the planner's horizon (referenceNoJourney:
//                   of the reference, below);
//   lateBy5Min      journeys arriving more than 5 minutes after the reference: the same
//                   planner on a timetable whose walks between stops are those stopWalks finds
//                   (every pair within 300 m along the streets, and the walks across between
//                   stops standing together), at least 60 s each, with no change time at one
//                   stop; lateByQuickChange: of
//                   those, the ones whose reference journey changes in less than a minute;
//   quickChanges    changes from one vehicle to another in less than a minute (from the
//                   alighting to the next boarding, any walk between included), of `changes`;
//   leavingEarly    journeys with a ride that could leave later: planning again a second
//                   after they leave arrives no later and walks no more.
// It also gives the planner's median and 90th-percentile milliseconds per journey and its
// kernel queries per journey (planningCost: the query of both ends, the timetable's scans, and
// for a ride the latest departures it weighs the starts by). The last line printed is one JSON
// object with the figures.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const kernel = require('..');
const { prepareCoordinateCity, openCoordinateCity } = require('../tools/lib/coordinate-city');
const { planJourney, planningCost, journeyWalkSeconds } = require('../tools/lib/coordinate-journey');
const { preparationInput, timetableKernelInput } = require('../tools/lib/city');
const { stopWalks } = require('../tools/lib/stop-walks');
const { readBarriers } = require('../tools/lib/street-barriers');
const { parseTimeOfDay } = require('../tools/lib/clock');
const { random } = require('../tools/lib/random');

const REFERENCE_WALK_M = 300;
const REFERENCE_WALK_SECONDS = 60;
const LATE_SECONDS = 300;

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { pairs: { type: 'string', default: '200' }, from: { type: 'string', default: '06:00' },
    to: { type: 'string', default: '20:00' }, prepared: { type: 'string' } },
});
const [streets, feed, serviceDate] = positionals;
if (!feed || !streets || !serviceDate) {
  console.error('usage: npm run bench:journeys -- <roads.osm.pbf> <gtfs.zip> <YYYY-MM-DD> [--pairs 200] [--from 06:00] [--to 20:00] [--prepared <dir>]');
  process.exit(2);
}

// The city's timetable with the reference walks between stops instead of its own: those
// stopWalks finds within REFERENCE_WALK_M (no walk across a barrier of the folder's
// barriers.json), with a change time of REFERENCE_WALK_SECONDS, as { transit, transfers }
// (city.transfers of the reference). The city.json and timetable are those openCoordinateCity
// read.
function referenceTransit(city, dir) {
  const { stopIds } = JSON.parse(fs.readFileSync(path.join(dir, 'stops.json'), 'utf8'));
  const reference = { ...city.city, timetableKernel: { ...city.city.timetableKernel, changeSeconds: REFERENCE_WALK_SECONDS } };
  const { walks } = stopWalks(city.streets, reference, stopIds, {
    maximumWalkM: REFERENCE_WALK_M, walkingSpeedKph: city.walkingSpeedKph, barriers: readBarriers(path.join(dir, 'barriers.json')),
  });
  const input = preparationInput(city.city, city.timetable, { from: walks.fromStops, to: walks.toStops, seconds: walks.seconds });
  const kernelInput = timetableKernelInput(city.city, city.timetable, kernel.prepareTimetableIndexes(input));
  // No change time at one stop: what the kernel did before the city had one.
  delete kernelInput.sameStopTransferMinimum;
  const transfers = { offsets: kernelInput.transferOffset, to: kernelInput.transferTo, seconds: kernelInput.transferDuration };
  return { transit: new kernel.TimetableKernel(kernelInput), transfers };
}

// The changes of a journey: the seconds from each ride's arrival to the next ride's departure.
function changeSeconds(journey) {
  const rides = journey.legs.filter((leg) => leg.kind === 'ride');
  return rides.slice(1).map((ride, i) => ride.departure - rides[i].arrival);
}

function main() {
  const dir = values.prepared ? path.resolve(values.prepared) : fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-journeys-'));
  const log = prepareCoordinateCity({ feed, streets, serviceDate }, dir);
  const city = openCoordinateCity(dir);
  const reference = { ...city, ...referenceTransit(city, dir) };
  const next = random(50);
  const unreached = new Set(log.find((entry) => entry.step === 'access profile').report.stopsWithoutStreetAccess.map((stop) => stop.stopId));
  const stops = Array.from({ length: city.timetable.stopCount }, (_, k) => city.stop(k))
    .filter((stop) => stop.lon !== null && !unreached.has(stop.stopId));
  const place = (name) => {
    const stop = stops[Math.floor(next() * stops.length)];
    const [angle, km] = [next() * 2 * Math.PI, next() * 0.4];
    return { name, lon: stop.lon + Math.cos(angle) * km / (111.32 * Math.cos(stop.lat * Math.PI / 180)), lat: stop.lat + Math.sin(angle) * km / 111.32 };
  };
  const [from, to] = [parseTimeOfDay(`${values.from}:00`), parseTimeOfDay(`${values.to}:00`)];
  const figures = {
    pairs: Number(values.pairs), noJourney: 0, referenceNoJourney: 0, withRide: 0, lateBy5Min: 0, lateByQuickChange: 0,
    changes: 0, quickChanges: 0, leavingEarly: 0,
  };
  const ms = [];
  let queries = 0;
  for (let i = 0; i < figures.pairs; ++i) {
    const [a, b] = [place('a'), place('b')];
    const departure = from + Math.floor(next() * (to - from));
    const started = process.hrtime.bigint();
    const plan = planJourney(city, { from: a, to: b, departure });
    const { journey } = plan;
    ms.push(Number(process.hrtime.bigint() - started) / 1e6);
    queries += planningCost(plan).queries;
    const best = planJourney(reference, { from: a, to: b, departure }).journey;
    if (!best) figures.referenceNoJourney += 1;
    if (!journey) {
      figures.noJourney += 1;
      continue;
    }
    if (best && journey.arrival > best.arrival + LATE_SECONDS) {
      figures.lateBy5Min += 1;
      if (changeSeconds(best).some((seconds) => seconds < 60)) figures.lateByQuickChange += 1;
    }
    if (!journey.legs.some((leg) => leg.kind === 'ride')) continue;
    figures.withRide += 1;
    const changes = changeSeconds(journey);
    figures.changes += changes.length;
    figures.quickChanges += changes.filter((seconds) => seconds < 60).length;
    const again = planJourney(city, { from: a, to: b, departure: journey.departure + 1 }).journey;
    if (again && again.arrival <= journey.arrival && journeyWalkSeconds(again) <= journeyWalkSeconds(journey)) figures.leavingEarly += 1;
  }
  ms.sort((x, y) => x - y);
  Object.assign(figures, {
    medianMs: Number(ms[Math.floor(ms.length / 2)].toFixed(2)), p90Ms: Number(ms[Math.floor(ms.length * 0.9)].toFixed(2)),
    queriesPerJourney: Number((queries / figures.pairs).toFixed(2)),
    steps: Object.fromEntries(log.map((entry) => [entry.step, entry.seconds])),
    stopWalks: log.find((entry) => entry.step === 'stop walks')?.report ?? null,
  });
  city.shapes.close();
  if (!values.prepared) fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(figures));
}

main();
