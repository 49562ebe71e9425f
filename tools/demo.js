#!/usr/bin/env node
'use strict';
// The demo, and the worked example of how the module's classes fit together.
//
// 1. Terre Haute (data/sample/terre-haute-*): the road of a transit back end's request.
//    The feed and the street extract are prepared into files (prepareCoordinateCity, which
//    also lists the stops no walk along the streets reaches), the kernels are opened from them
//    (openCoordinateCity), and for three pairs of places:
//      coordinates and a time -> routeEndpointsTimetableScalar -> a journey with its walks,
//      rides and changes, or the walk all the way (routePath) when it arrives no later ->
//      its fare (FareCatalog) -> its public document (formatPublicResult, written as JSON)
//      and text (renderPublicText).
//    Then reach.png: where one can be within 30 minutes of the first origin
//    (routeEndpointTimetableMany, then streetSurface seeded at the stops reached).
// 2. Transcollines (data/sample/transcollines.zip): journeys between two stops, the bare
//    earliest-arrival scan of a TimetableKernel (routeScalarCsa).
//
//   node tools/demo.js [--prepared <dir>]   (npm run demo first builds the addon and the street
//                                            tools; prepared files go to data/prepared/ by default)

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { folderProblem } = require('./lib/prepared-steps');

const ROOT = path.join(__dirname, '..');
const USAGE = `usage: node tools/demo.js [--prepared <dir>]
  --prepared <dir>  the folder of the prepared files (default: data/prepared/ of the checkout)
  -h, --help        print this text`;

// The command line, read before anything loads or prepares: a missing value, an unknown option
// or a stray argument prints the usage and ends the process with status 2.
function readOptions(args) {
  let values;
  try {
    ({ values } = parseArgs({
      args, strict: true, allowPositionals: false,
      options: { prepared: { type: 'string' }, help: { type: 'boolean', short: 'h' } },
    }));
  } catch (error) {
    if (!error.code?.startsWith('ERR_PARSE_ARGS_')) throw error;
    usageError(error.message);
  }
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  if (values.prepared === '') usageError("Option '--prepared <value>' names no folder");
  const preparedRoot = values.prepared === undefined ? path.join(ROOT, 'data', 'prepared') : path.resolve(values.prepared);
  for (const dir of [preparedRoot, ...CITY_FOLDERS.map((name) => path.join(preparedRoot, name))]) {
    const problem = folderProblem(dir, { writable: true });
    if (problem) usageError(`--prepared ${values.prepared ?? preparedRoot}${dir === preparedRoot ? '' : `: its folder ${dir}`} ${problem}`);
  }
  return { preparedRoot };
}

// The folders the demo prepares its cities in, inside the prepared folder.
const CITY_FOLDERS = ['terre-haute', 'transcollines'];
function usageError(message) {
  console.error(`demo: ${message}\n${USAGE}`);
  process.exit(2);
}

const options = readOptions(process.argv.slice(2));

const native = require('..');
const { PreparedFolder, checkPrepared, writeAtomically } = require('./lib/prepared-steps');
const { prepareCoordinateCity, prepareTimetable, openCoordinateCity } = require('./lib/coordinate-city');
const { planJourney, planningCost, itineraryLines, fareLine, publicRouteDocument } = require('./lib/coordinate-journey');
const { reachSurfaces, reachPng, bandLegend } = require('./lib/reach-map');
const { loadCity } = require('./lib/city');
const { formatItinerary } = require('./lib/itinerary');
const { parseTimeOfDay, formatTimeOfDay } = require('./lib/clock');

const SAMPLE = path.join(ROOT, 'data', 'sample');

const indent = (lines, prefix = '  ') => lines.map((line) => `${prefix}${line}`).join('\n');
// A path as the reader would type it: relative to the working directory when inside it.
function shown(file) {
  const relative = path.relative(process.cwd(), file);
  return relative && !relative.startsWith('..') ? relative : file;
}

// What a preparation waits for while another process prepares the folder, and what it leaves
// that costs every later one time.
const onWait = (text) => console.error(`demo: ${text}`);
const onNote = (text) => console.error(`demo: ${text}`);

function preparationSummary(log) {
  const prepared = log.filter((entry) => entry.status === 'prepared');
  if (prepared.length === 0) return `nothing to prepare, ${log.map((entry) => entry.step).join(', ')} up to date`;
  const seconds = prepared.reduce((sum, entry) => sum + entry.seconds, 0);
  return `prepared ${prepared.map((entry) => entry.step).join(', ')} in ${seconds.toFixed(1)} s`
    + (prepared.length < log.length ? `; ${log.length - prepared.length} up to date` : '');
}

// ---- 1. Terre Haute: from coordinates to journeys, fares, documents and a map --------------

function coordinateJourneys(preparedRoot) {
  const sample = JSON.parse(fs.readFileSync(path.join(SAMPLE, 'terre-haute-queries.json'), 'utf8'));
  const dir = path.join(preparedRoot, 'terre-haute');
  const log = prepareCoordinateCity({
    feed: path.join(SAMPLE, sample.feed), streets: path.join(SAMPLE, sample.streets), serviceDate: sample.serviceDate,
  }, dir, { onWait, onNote });
  const city = openCoordinateCity(dir, { prepared: log });
  const weekday = new Date(`${sample.serviceDate}T12:00:00Z`).toLocaleDateString('en-US', { weekday: 'long', timeZone: 'UTC' });
  console.log(`Terre Haute, Indiana: ${city.timetable.stopCount} stops, ${city.timetable.departureSeconds.length} connections `
    + `on ${weekday} ${sample.serviceDate}; streets of ${sample.streets}`);
  console.log(`  ${shown(dir)}: ${preparationSummary(log)}`);
  console.log(`  ${streetIslandsLine(log.find((entry) => entry.step === 'streets').report)}`);
  console.log(indent(streetAccessLines(log.find((entry) => entry.step === 'access profile').report)));
  console.log(`${indent([stopWalksLine(log.find((entry) => entry.step === 'stop walks').report)])}\n`);

  sample.journeys.forEach((query, i) => printJourney(city, sample, query, i + 1, dir));
  writeReach(city, sample, dir);
  city.shapes.close();
  console.log(sample.attribution);
}

// The counts by barrier kind that are not 0, as "3 across a railway", "1 across an earthwork".
function acrossBarriers(counts) {
  return Object.entries(counts).filter(([, count]) => count > 0).map(([kind, count]) => `${count} across ${/^[aeiou]/.test(kind) ? 'an' : 'a'} ${kind}`);
}

// The street islands of the extract that the snapshot tool found, left out, joined to the
// streets of stops beside them, and kept as they were; the networks of stops it joined to the
// city's streets, and the walkways it left out for a barrier, by kind.
function streetIslandsLine({ islands, islandsDropped, islandsJoined, islandsJoinedWithin160m, islandsKept, islandWalkways, networksJoined = 0,
  networkWalkways = 0, walkwaysBarred = {} }) {
  const far = islandsJoinedWithin160m > 0 ? ` (${islandsJoinedWithin160m} of them only within 160 m)` : '';
  const joined = islandsJoined > 0 ? `; ${islandsJoined} with a stop joined to the streets beside them by ${islandWalkways} walkways${far}` : '';
  const kept = islandsKept > 0 ? `; ${islandsKept} with a stop kept as they are, no walkway joining them` : '';
  const networks = networksJoined > 0
    ? `; ${networksJoined} street networks with a stop joined to the city's streets beside them by ${networkWalkways} walkways` : '';
  const barred = acrossBarriers(walkwaysBarred);
  const left = barred.length > 0 ? `; walkways left out for a barrier: ${barred.join(', ')}` : '';
  return `${islandsDropped} of ${islands} street islands (fragments joined to no other street) left out, no stop standing on them`
    + `${joined}${kept}${networks}${left}`;
}

// The stops that the prepare step found no walk along the streets reaches, as prepared.json
// records them, and how many stand on street networks apart from the city's.
function streetAccessLines({ stopCount, stopsWithoutStreetAccess: missed, separateStreetNetworks: networks }) {
  return [`${missed.length} of ${stopCount} stops have no walk from the city's streets (listed in prepared.json):`,
    ...missed.map((stop) => `  ${stop.stopId} ${stop.name}: ${stop.why}`),
    ...(networks.length > 0 ? [separateNetworksLine(networks)] : [])];
}

// The stops on street networks apart from the city's, a town's own: walks along their streets
// reach them, though none from the city's.
function separateNetworksLine(networks) {
  const stops = networks.reduce((sum, network) => sum + network.stops.length, 0);
  const sizes = networks.map((network) => network.nodes);
  return `${stops} stops stand on ${networks.length} street networks apart from the city's (${Math.min(...sizes)} to `
    + `${Math.max(...sizes)} nodes), reached by walks along their own streets (listed apart in prepared.json)`;
}

// The walks between stops that the prepare step added to the feed's transfers: along the
// streets, and across between stops standing together that the streets do not join, and those
// across it left out for a barrier between them (a river, water, a railway, a motorway, a motorroad).
function stopWalksLine({ maximumWalkM, walks, togetherWalks, togetherWalksBarred = {}, servedStops, stopsWithoutWalk }) {
  const barred = acrossBarriers(togetherWalksBarred);
  const left = barred.length > 0 ? `; ${barred.join(', ')} left out, no way a walker may use crossing it beside them` : '';
  return `${walks} walks of at most ${maximumWalkM} m along the streets and ${togetherWalks} across between stops standing together `
    + `join nearby stops for a change${left}; ${stopsWithoutWalk} of ${servedStops} stops served that day have none`;
}

// One journey: planned, printed with its fare, then its public document written and printed.
function printJourney(city, sample, query, number, dir) {
  const departure = parseTimeOfDay(query.departure);
  const plan = planJourney(city, { from: query.from, to: query.to, departure });
  const { result, journey, ride, walkNs } = plan;
  console.log(`${number}. ${query.from.name} to ${query.to.name}, leaving from ${query.departure}`);
  if (journey) {
    const quicker = ride && journey !== ride ? [`(walking beats the earliest ride, which arrives at ${formatTimeOfDay(ride.arrival)})`] : [];
    console.log(indent([...itineraryLines(journey), ...quicker, fareLine(journey)]));
  } else {
    console.log(`  no journey (${result.timetable?.status ?? 'no stop within walking distance'})`);
  }
  const document = publicRouteDocument({ id: `terre-haute-${number}`, ...query, serviceDate: sample.serviceDate, departure },
    journey, `terre-haute-${sample.serviceDate}`);
  const file = path.join(dir, `journey-${number}.json`);
  writeAtomically(file, document);
  console.log(`  public document ${shown(file)}; as text:`);
  console.log(indent(native.renderPublicText(document).trimEnd().split('\n'), '  | '));
  const { queries, queryNs, accessNs, timetableNs } = planningCost(plan);
  const ms = (ns) => (ns / 1e6).toFixed(2);
  console.log(`  (planned in ${ms(queryNs + walkNs)} ms: ${queries} kernel quer${queries === 1 ? 'y' : 'ies'}, `
    + `access ${ms(accessNs)} ms, timetable ${ms(timetableNs)} ms, street walk ${ms(walkNs)} ms)\n`);
}

// reach.png: where one can be within the sample's minutes of the first journey's origin.
function writeReach(city, sample, dir) {
  const [first] = sample.journeys;
  const departure = parseTimeOfDay(first.departure);
  const reach = reachSurfaces(city, first.from, departure, sample.reachMinutes);
  const file = path.join(dir, 'reach.png');
  writeAtomically(file, reachPng(reach));
  console.log(`Where one can be by ${formatTimeOfDay(departure + sample.reachMinutes * 60)} leaving ${first.from.name} `
    + `at ${first.departure}, walking and riding: ${reach.reachedStops} stops reached in time, `
    + `${reach.reach.reachedPixels} of ${reach.width * reach.height} cells`);
  console.log(`  ${shown(file)} (${reach.width} x ${reach.height}): ${bandLegend(sample.reachMinutes)}; `
    + 'other streets grey, stops as squares, the origin as a ring\n');
}

// ---- 2. Transcollines: the bare scan between stops -----------------------------------------

function stopToStopJourneys(preparedRoot) {
  const sample = JSON.parse(fs.readFileSync(path.join(SAMPLE, 'demo-queries.json'), 'utf8'));
  const feed = path.join(SAMPLE, sample.feed);
  const folder = new PreparedFolder(path.join(preparedRoot, 'transcollines'), { onWait, onNote });
  prepareTimetable(folder, feed, sample.serviceDate);

  const city = loadCity(folder.file('city.json'));
  const { timetable, input, filledStopTimes } = city.readKernelInput(native);
  const timetableKernel = new native.TimetableKernel(input);
  checkPrepared(folder.dir, folder.log);
  const stopIndex = new Map(timetable.stopIds.map((id, i) => [id, i]));

  console.log(`Transcollines: ${sample.feed}, service day ${sample.serviceDate}: ${timetable.stopCount} stops, `
    + `${timetable.departureSeconds.length} connections, ${timetable.tripIds.length} trips`);
  console.log(`  ${shown(folder.dir)}: ${preparationSummary(folder.log)}\n`);
  for (const query of sample.queries) {
    const result = timetableKernel.routeScalarCsa({
      originStops: [stopIndex.get(query.from.stopId)], originWalkSeconds: [0], originCandidateIndices: [0],
      destinationStops: [stopIndex.get(query.to.stopId)], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
      departure: query.departureSeconds, horizon: query.departureSeconds + 6 * 3600, allowPreRideTransfers: true,
    });
    console.log(`${query.label}`);
    console.log(`  from ${query.from.name} to ${query.to.name}, leaving at ${query.departure}`);
    console.log(indent(formatItinerary(result, city.city, timetable, filledStopTimes).split('\n')));
    if (result.status === 'ready') {
      console.log(`  (answered in ${(result.queryNs / 1000).toFixed(1)} µs, ${result.scannedDepartures} connections scanned)`);
    }
    console.log('');
  }
  console.log(sample.attribution);
}

function main({ preparedRoot }) {
  coordinateJourneys(preparedRoot);
  console.log('\n');
  stopToStopJourneys(preparedRoot);
}

// A failure (a tool refusing its input, a full disk, a folder another preparer holds other
// inputs in) is told in one line that names the file at fault, without a stack.
try {
  main(options);
} catch (error) {
  console.error(`demo: ${error.message}`);
  process.exitCode = 1;
}
