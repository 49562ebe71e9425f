'use strict';
// Journeys a rider takes, on a real feed and its streets:
//   npm run bench:journeys -- <roads.osm.pbf> <gtfs.zip> <YYYY-MM-DD> [--pairs 200] [--from 06:00] [--to 20:00] [--prepared <dir>]
//                             [--pairs-file <pairs.json>] [--write-pairs <pairs.json>]
// Prepares the city as a back end does (prepareCoordinateCity, into --prepared or a temporary
// folder), then plans journeys (planJourney) between seeded pairs of points within 400 m of
// random stops, departures uniform between --from and --to, and counts what a rider would find
// wrong. The stops are drawn from every stop of the feed with a position, whatever the streets
// reach, so that two preparations that reach different stops (a change to the streets step)
// plan the same pairs; `pairsDigest` in the figures tells two runs' pairs apart. --write-pairs
// writes the pairs planned with the arrival found, [{ from: [lon, lat], to: [lon, lat],
// departure, arrival }, ...] (seconds after midnight, arrival null without a journey), and
// --pairs-file plans the pairs of such a file instead; where its pairs give an arrival,
// `againstPairsFile` counts the journeys lost, gained, later and earlier than the file's (a
// version's run against another's). The counts:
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

const crypto = require('node:crypto');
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
    to: { type: 'string', default: '20:00' }, prepared: { type: 'string' }, 'pairs-file': { type: 'string' },
    'write-pairs': { type: 'string' } },
});
const [streets, feed, serviceDate] = positionals;
if (!feed || !streets || !serviceDate) {
  console.error('usage: npm run bench:journeys -- <roads.osm.pbf> <gtfs.zip> <YYYY-MM-DD> [--pairs 200] [--from 06:00] [--to 20:00] '
    + '[--prepared <dir>] [--pairs-file <pairs.json>] [--write-pairs <pairs.json>]');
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

// `count` seeded pairs of places, each within 400 m of a stop drawn from every stop of `city`'s
// timetable with a position, leaving at a second uniform in [from, to): [{ from, to, departure }],
// places as [lon, lat].
function drawnPairs(city, count, from, to) {
  const next = random(50);
  const stops = Array.from({ length: city.timetable.stopCount }, (_, k) => city.stop(k)).filter((stop) => stop.lon !== null);
  const place = () => {
    const stop = stops[Math.floor(next() * stops.length)];
    const [angle, km] = [next() * 2 * Math.PI, next() * 0.4];
    return [stop.lon + Math.cos(angle) * km / (111.32 * Math.cos(stop.lat * Math.PI / 180)), stop.lat + Math.sin(angle) * km / 111.32];
  };
  return Array.from({ length: count }, () => {
    const [a, b] = [place(), place()];
    return { from: a, to: b, departure: from + Math.floor(next() * (to - from)) };
  });
}

// The pairs of a pairs file; throws naming the file and the first pair that is not one.
function filePairs(file) {
  let pairs;
  try {
    pairs = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`${file}: ${error.message}`);
  }
  if (!Array.isArray(pairs) || pairs.length === 0) throw new Error(`${file}: not a non-empty array of pairs`);
  const point = (p) => Array.isArray(p) && p.length === 2 && p.every(Number.isFinite) && Math.abs(p[0]) <= 180 && Math.abs(p[1]) <= 90;
  const arrival = (a) => a === undefined || a === null || Number.isFinite(a);
  pairs.forEach((pair, i) => {
    if (pair === null || typeof pair !== 'object' || !point(pair.from) || !point(pair.to)
      || !Number.isInteger(pair.departure) || pair.departure < 0 || !arrival(pair.arrival)) {
      throw new Error(`${file}: pair ${i} is not { from: [lon, lat], to: [lon, lat], departure: whole seconds, arrival?: seconds or null }`);
    }
  });
  return pairs;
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
  const pairs = values['pairs-file'] ? filePairs(values['pairs-file'])
    : drawnPairs(city, Number(values.pairs), parseTimeOfDay(`${values.from}:00`), parseTimeOfDay(`${values.to}:00`));
  const planned = JSON.stringify(pairs.map(({ from, to, departure }) => ({ from, to, departure })));
  const figures = {
    pairs: pairs.length, pairsDigest: crypto.createHash('sha256').update(planned).digest('hex').slice(0, 16), noJourney: 0,
    referenceNoJourney: 0, withRide: 0, lateBy5Min: 0, lateByQuickChange: 0, changes: 0, quickChanges: 0, leavingEarly: 0,
  };
  const against = pairs.some((pair) => pair.arrival !== undefined) ? { lost: 0, gained: 0, later: 0, earlier: 0 } : null;
  const arrivals = [];
  const ms = [];
  let queries = 0;
  for (const pair of pairs) {
    const [a, b] = [{ name: 'a', lon: pair.from[0], lat: pair.from[1] }, { name: 'b', lon: pair.to[0], lat: pair.to[1] }];
    const { departure } = pair;
    const started = process.hrtime.bigint();
    const plan = planJourney(city, { from: a, to: b, departure });
    const { journey } = plan;
    ms.push(Number(process.hrtime.bigint() - started) / 1e6);
    queries += planningCost(plan).queries;
    arrivals.push(journey?.arrival ?? null);
    if (against && pair.arrival !== undefined) {
      const [was, is] = [pair.arrival ?? Infinity, journey?.arrival ?? Infinity];
      if (was < Infinity && is === Infinity) against.lost += 1;
      else if (was === Infinity && is < Infinity) against.gained += 1;
      else if (is > was) against.later += 1;
      else if (is < was) against.earlier += 1;
    }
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
    ...(against ? { againstPairsFile: against } : {}),
    steps: Object.fromEntries(log.map((entry) => [entry.step, entry.seconds])),
    stopWalks: log.find((entry) => entry.step === 'stop walks')?.report ?? null,
  });
  if (values['write-pairs']) {
    const written = pairs.map(({ from, to, departure }, i) => ({ from, to, departure, arrival: arrivals[i] }));
    fs.writeFileSync(values['write-pairs'], `${JSON.stringify(written)}\n`);
  }
  city.shapes.close();
  if (!values.prepared) fs.rmSync(dir, { recursive: true, force: true });
  console.log(JSON.stringify(figures));
}

main();
