'use strict';
// The demo on the bundled Terre Haute feed and streets. Its journeys between coordinates equal
// routeScalarCsa fed by hand with the routeEndpoints columns, whether every access candidate is
// asked for or not, and their walks, rides, fares and documents say what that scan found; the script
// prints three journeys, writes their documents and a PNG of the first origin's reach, and a
// second run prepares nothing. Every stop of the city (and of Beatty) as the origin and as the
// destination gives a compact answer with the full one's journey. A ride rests on estimated
// times exactly where the feed's stop_times.txt leaves a time blank. Prepared steps run again
// exactly when an input, an argument or an output changed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { PNG } = require('pngjs');
const { renderPublicText } = require('../..');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { stopAccessProfile } = require('../../tools/lib/stop-profile');
const {
  planJourney, itineraryLines, fareLine, publicRouteDocument, journeyWalkSeconds, MAXIMUM_WALK_M, HORIZON_SECONDS, WALK_WEIGHT,
} = require('../../tools/lib/coordinate-journey');
const { PreparedFolder, codeFiles } = require('../../tools/lib/prepared-steps');
const { GtfsFeed } = require('../../tools/lib/gtfs-feed');
const { parseTimeOfDay, formatTimeOfDay } = require('../../tools/lib/clock');
const { random } = require('../../tools/lib/random');
const { sharedData } = require('./helpers/data');
const { docExample, runDocExample } = require('./helpers/doc_tables');
const { weighedRideReference } = require('./helpers/weighed_ride');

const ROOT = path.join(__dirname, '..', '..');
const SAMPLE = require('../../data/sample/terre-haute-queries.json');
const NONE = 0xFFFFFFFF;
const ORIGIN_WALK = 3;

const withoutTimes = (o) => JSON.parse(JSON.stringify(o, (key, v) => (/Ns$/.test(key) ? undefined : v)));
const runDemo = (prepared) => execFileSync(process.execPath, [path.join(ROOT, 'tools', 'demo.js'), '--prepared', prepared]).toString();

let dir;
let firstRun;
test.before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-demo-'));
  firstRun = runDemo(dir);
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The ten values of candidate k of one role, as a compact answer holds them.
const valueRow = (e, role, k) => ['MemberIndices', 'PathMemberIndices', 'DistancesM', 'AccessSeconds', 'CandidateKinds',
  'LinkFromStopKeys', 'LinkToStopKeys', 'LinkDurations', 'LinkPathDistancesM', 'LinkStreetVerified'].map((c) => Number(e[`${role}${c}`][k]));

test('the demo journeys between coordinates equal the scan fed with their access, as legs, fares and documents', () => {
  const city = openCoordinateCity(path.join(dir, 'terre-haute'));
  let rides = 0;
  for (const query of SAMPLE.journeys) {
    const departure = parseTimeOfDay(query.departure);
    const label = `${query.from.name} -> ${query.to.name}`;
    const planned = planJourney(city, { ...query, departure });
    const e = city.streets.routeEndpoints({
      originLon: query.from.lon, originLat: query.from.lat, destinationLon: query.to.lon, destinationLat: query.to.lat,
      maximumWalkM: MAXIMUM_WALK_M,
    });
    // The earliest arrival is the scan's from the query's departure; the ride is the one of
    // those arriving then whose start weighs least, leaving its first stop as late as it may.
    const { earliest, ride } = weighedRideReference(city, e, departure);
    assert.equal(earliest.status, 'ready', label);
    assert.deepEqual(withoutTimes(planned.scans[0]), withoutTimes(earliest), label);
    const expected = planned.result.timetable;
    assert.deepEqual([expected.bestArrival, planned.journey.departure, journeyWalkSeconds(planned.journey)],
      [earliest.bestArrival, ride.departure, ride.walkSeconds], label);
    // Every access candidate comes back whether asked or not (a walk between stops before the
    // first ride asks for them), and the journey is the same.
    assert.equal(planned.result.compactFrontier, false, label);
    assert.deepEqual(planJourney(city, { ...query, departure }, { retainFullFrontier: true }).journey, planned.journey, label);
    const k = expected.chainTripOrCandidate[expected.chainKinds.indexOf(ORIGIN_WALK)];
    const j = expected.bestDestinationIndex;

    // Its legs: the two walks of the candidates used, the rides of the chain, in time order.
    const { legs } = planned.journey;
    const [first, last] = [legs[0], legs[legs.length - 1]];
    assert.equal(first.kind, 'walk');
    assert.deepEqual([first.distanceMeters, first.arrival - first.departure], [e.originDistancesM[k], e.originAccessSeconds[k]]);
    assert.equal(last.kind, 'walk');
    assert.deepEqual([last.distanceMeters, last.arrival - last.departure], [e.destinationDistancesM[j], e.destinationAccessSeconds[j]]);
    assert.deepEqual([first.from.coordinate, last.to.coordinate], [[query.from.lon, query.from.lat], [query.to.lon, query.to.lat]]);
    assert.equal(last.arrival, expected.bestArrival);
    const rideSteps = expected.chainKinds.flatMap((kind, s) => (kind === 2 ? [s] : []));
    const rideLegs = legs.filter((leg) => leg.kind === 'ride');
    assert.deepEqual(rideLegs.map((leg) => leg.tripId), rideSteps.map((s) => city.timetable.tripIds[expected.chainTripOrCandidate[s]]));
    assert.deepEqual(rideLegs.map((leg) => leg.arrival), rideSteps.map((s) => expected.chainArrivals[s]));
    assert.deepEqual(rideLegs.map((leg) => [leg.fromStopId, leg.toStopId]),
      rideSteps.map((s) => [city.timetable.stopIds[expected.chainFromStops[s]], city.timetable.stopIds[expected.chainToStops[s]]]));
    legs.forEach((leg, i) => {
      assert.ok(leg.departure <= leg.arrival && (i === 0 || legs[i - 1].arrival <= leg.departure), `${label}: leg ${i} in time`);
      assert.ok(leg.coordinates.length >= 2, `${label}: leg ${i} has geometry`);
    });
    assert.equal(first.arrival, rideLegs[0].departure, 'the first walk ends when the first ride leaves');
    for (const leg of rideLegs) {
      assert.equal(leg.geometrySource, 'gtfs_shape');
      assert.deepEqual([leg.fare.status, leg.fare.options[0].amount, leg.fare.options[0].currency], ['published', 1.75, 'USD']);
    }
    assert.match(fareLine(planned.journey), new RegExp(`^fare: USD ${(1.75 * rideLegs.length).toFixed(2)} \\(${rideLegs.length} rides? at USD 1\\.75`));
    rides = Math.max(rides, rideLegs.length);

    // Its public document and text.
    const text = publicRouteDocument({ id: 'q', ...query, serviceDate: SAMPLE.serviceDate, departure }, planned.journey, 'rev');
    const document = JSON.parse(text);
    assert.deepEqual([document.schema, document.status], ['kesu.route.v1', 'ok']);
    assert.deepEqual([document.journey.departureTime, document.journey.arrivalTime],
      [formatTimeOfDay(first.departure), formatTimeOfDay(expected.bestArrival)]);
    assert.deepEqual(document.journey.legs.map((leg) => leg.type), legs.map((leg) => (leg.kind === 'ride' ? 'transit' : 'walk')));
    assert.equal(document.journey.transfers, rideLegs.length - 1);
    assert.deepEqual(document.journey.legs[0].from.name, query.from.name);
    const lines = renderPublicText(text).trimEnd().split('\n');
    assert.equal(lines.length, 1 + legs.length);
    assert.match(lines[1], new RegExp(`^  ${formatTimeOfDay(first.departure)}  walk  ${query.from.name} \u2192 `));
  }
  assert.equal(rides, 2, 'one journey changes');

  // A walk quicker than any ride is the whole journey; no journey gives the not-found document.
  const from = SAMPLE.journeys[0].from;
  const near = { name: 'near', lon: from.lon + 0.002, lat: from.lat };
  const walk = planJourney(city, { from, to: near, departure: 8 * 3600 });
  assert.equal(walk.result.directWalkAccessDominates, true);
  assert.deepEqual(walk.journey.legs.map((leg) => [leg.kind, leg.distanceMeters, leg.coordinates.length > 1]),
    [['walk', walk.result.directWalkPath.distanceM, true]]);
  assert.equal(walk.journey.arrival - walk.journey.departure, Math.ceil(walk.result.directWalkPath.distanceM / (4.8 / 3.6)));
  assert.match(fareLine(walk.journey), /^fare: none/);
  const none = JSON.parse(publicRouteDocument({ id: 'q', from, to: near, serviceDate: SAMPLE.serviceDate, departure: 0 }, null, 'rev'));
  assert.equal(none.status, 'not_found');
  city.shapes.close();
});

// A rider who picks a stop on the map stands exactly on its anchor: endpoint access reaches the
// stop's member there at 0 m, also a stop no street reaches. Each stop of Terre Haute goes to
// and comes from a partner stop; Beatty's stops go to each other, and a point in town goes to
// the Stagecoach stop. The compact answer exists and is the full answer's journey: the same
// scan, the candidates it uses and their walks as materializePath rebuilds them, and a walk of
// 0 m at a stop is the zero walk there.
test('a journey from or to a stop\'s own point: the compact answer gives the full answer\'s journey', () => {
  const cities = [{ name: 'terre-haute', feed: path.join(ROOT, 'data', 'sample', SAMPLE.feed), departures: [8 * 3600], pairwise: false }];
  const beatty = sharedData('beatty-sample-feed');
  if (beatty) {
    const feed = path.join(beatty, 'google-sample-feed.zip');
    prepareCoordinateCity({ feed, streets: path.join(beatty, 'beatty.osm.pbf'), serviceDate: '2007-06-05' }, path.join(dir, 'beatty'));
    cities.push({ name: 'beatty', feed, departures: [7 * 3600, 65081], pairwise: true,
      queries: [{ from: [-116.76090064026073, 36.904539417032], to: [-116.751677, 36.915682], departure: 65081, horizon: 75356,
        maximumWalkM: 1366.3525882875547, maximumBoardings: 1 }] });
  }
  const withoutTimesOrTokens = (o) => JSON.parse(JSON.stringify(o, (key, v) => (/Ns$|^queryToken$/.test(key) ? undefined : v)));
  for (const { name, feed, departures, pairwise, queries = [] } of cities) {
    const city = openCoordinateCity(path.join(dir, name));
    const { input } = stopAccessProfile(feed);
    const stops = input.anchorLons.map((lon, s) => [lon, input.anchorLats[s]]);
    const n = stops.length, partner = (s) => (7 * s + (n >> 1)) % n;
    const pairs = pairwise ? stops.flatMap((_, o) => stops.map((__, d) => [o, d]).filter(([o2, d]) => o2 !== d))
      : stops.flatMap((_, s) => [[s, partner(s)], [partner(s), s]]);
    for (const [o, d] of pairs) {
      for (const departure of departures) {
        queries.push({ from: stops[o], to: stops[d], departure, horizon: departure + HORIZON_SECONDS, maximumWalkM: MAXIMUM_WALK_M });
      }
    }
    let compacted = 0, atStop = 0;
    for (const { from, to, ...rest } of queries) {
      const label = `${name}: ${from} -> ${to} at ${rest.departure}`;
      const ask = (retainFullFrontier) => city.streets.routeEndpointsTimetableScalar(city.transit, {
        originLon: from[0], originLat: from[1], destinationLon: to[0], destinationLat: to[1], ...rest,
        memberTimetableStops: city.memberTimetableStops, allowPreRideTransfers: false, retainFullFrontier,
        enableDirectWalkDominance: true, disableCache: true,
      });
      const compact = ask(false);
      const full = ask(true);
      if (!compact.compactFrontier) {
        assert.deepEqual(withoutTimesOrTokens(compact), withoutTimesOrTokens(full), label);
        continue;
      }
      compacted++;
      const e = full.endpoints, t = full.timetable;
      const step = t.chainKinds.indexOf(ORIGIN_WALK);
      const used = { origin: t.chainTripOrCandidate[step], destination: t.bestDestinationIndex };
      const renumbered = withoutTimes(t);
      renumbered.chainTripOrCandidate[step] = 0;
      renumbered.bestDestinationIndex = 0;
      assert.deepEqual(withoutTimes(compact.timetable), renumbered, label);
      for (const [role, point] of [['origin', from], ['destination', to]]) {
        const values = compact.compactEndpoints[`${role}Values`], walk = compact.compactEndpoints[`${role}PathCoordinates`];
        assert.deepEqual(values, valueRow(e, role, used[role]), `${label}: ${role} values`);
        const rebuilt = city.streets.materializePath({ queryToken: e.queryToken, role, memberIndex: values[1], maximumPoints: 512 });
        assert.deepEqual(walk, rebuilt.coordinates, `${label}: ${role} walk`);
        if (values[4] === 2) {
          atStop++;
          assert.deepEqual([values[2], values[3], walk], [0, 0, [...point, ...point]], `${label}: ${role} zero walk`);
        }
      }
    }
    assert.ok(compacted > queries.length / 3 && atStop > compacted / 2, `${name}: ${compacted} compact answers of ${queries.length}, ${atStop} at a stop`);
    city.shapes.close();
  }
});

test('the demo prints three coordinate journeys, writes their documents and a reach picture, then reuses its files', () => {
  const journeys = firstRun.split('\n\n').filter((block) => /^\d\. /.test(block));
  assert.equal(journeys.length, 3);
  for (const block of journeys) {
    assert.equal(block.match(/ {2}[ ~]?\d\d:\d\d:\d\d {2}walk \d+ m \(\d+ min\) to /g).length, 2, block);
    assert.match(block, /\n {2}fare: USD \d+\.\d\d \(/);
    assert.match(block, /\n {2}\| \d\d:\d\d:\d\d \u2192 \d\d:\d\d:\d\d \u00b7 /);
  }
  for (let i = 1; i <= 3; ++i) {
    const document = JSON.parse(fs.readFileSync(path.join(dir, 'terre-haute', `journey-${i}.json`), 'utf8'));
    assert.deepEqual([document.schema, document.status], ['kesu.route.v1', 'ok']);
  }
  assert.ok(firstRun.includes(SAMPLE.attribution));
  // The README's excerpts of the demo (the journey with a change, the stops the streets miss)
  // are what it prints.
  const excerpts = [...fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8').matchAll(/```\n((?:2\. |  \d+ of \d+ (?:stops|street islands)).*?)```/gs)];
  assert.equal(excerpts.length, 2);
  for (const [, excerpt] of excerpts) assert.ok(firstRun.includes(excerpt), excerpt);
  assert.match(firstRun, /transcollines: prepared timetable/);

  const png = PNG.sync.read(fs.readFileSync(path.join(dir, 'terre-haute', 'reach.png')));
  assert.ok(png.width <= 1024 && png.height <= 1024 && Math.max(png.width, png.height) === 1024);
  const colours = new Map();
  for (let i = 0; i < png.data.length; i += 4) {
    const rgb = png.data.readUIntBE(i, 3);
    colours.set(rgb, (colours.get(rgb) ?? 0) + 1);
  }
  // White ground, grey streets, ink, and all six bands.
  assert.ok(colours.size >= 9, `${colours.size} colours`);
  assert.ok(colours.get(0xffffff) < png.width * png.height * 0.95);

  const secondRun = runDemo(dir);
  assert.match(secondRun, /terre-haute: nothing to prepare, timetable, shapes, fares, streets, street CCH, access profile, stop walks up to date/);
  assert.match(secondRun, /transcollines: nothing to prepare, timetable up to date/);
  assert.equal(secondRun.replace(/\(planned in [^)]*\)|\(answered in [^)]*\)|\n.*nothing to prepare.*/g, ''),
    firstRun.replace(/\(planned in [^)]*\)|\(answered in [^)]*\)|\n.*: prepared .*/g, ''));
});

test('each prepared step lists among its inputs every tools module its code requires', () => {
  const record = JSON.parse(fs.readFileSync(path.join(dir, 'terre-haute', 'prepared.json'), 'utf8'));
  for (const [step, { inputs }] of Object.entries(record).filter(([name]) => name !== 'whole preparation')) {
    const files = new Set(inputs.map(([file]) => file));
    for (const file of files) {
      if (!file.endsWith('.js')) continue;
      for (const dependency of codeFiles(file)) {
        assert.ok(files.has(dependency), `${step}: ${path.relative(ROOT, file)} requires ${path.relative(ROOT, dependency)}`);
      }
    }
  }
});

test('the prepare step reports and records the stops no walk along the city\'s streets reaches, and why', () => {
  const city = openCoordinateCity(path.join(dir, 'terre-haute'));
  const record = JSON.parse(fs.readFileSync(path.join(dir, 'terre-haute', 'prepared.json'), 'utf8'));
  const { report } = record['access profile'];
  // The streets step records the snapshot tool's summary, with the street islands it pruned:
  // no stop stands on any, so all are left out.
  const { islands, islandsDropped, islandsJoined } = record.streets.report;
  assert.deepEqual([islands, islandsDropped, islandsJoined], [62, 62, 0]);
  const missed = report.stopsWithoutStreetAccess;
  // Honey Creek Mall's nearest street node is 161 m away, Sam's Club's street 174 m: both beyond
  // the snapping limit. Walmart South, Thomas Plaza and the Holiday Inn stand on car park and
  // driveway streets that only US 41 and its links, trunk roads without a foot tag, join to the
  // city's: pedestrians may walk there. Harrison College (782605) is not missed either: its
  // street node, 145 m away, lies within the snapping limit.
  assert.deepEqual(missed.map((stop) => [stop.stopId, stop.name, stop.reason]), [
    ['782633', "Sam's Club *ON REQUEST*", 'no_street_attachment'],
    ['782608', 'Honey Creek Mall', 'no_street_attachment'],
  ]);
  assert.equal(report.stopCount, 115);
  // No stop stands on a street network apart from the city's.
  assert.deepEqual(report.separateStreetNetworks, []);
  for (const stop of missed) {
    assert.ok(stop.nearestStreetM > 80, `${stop.stopId}: ${stop.nearestStreetM} m`);
    if (stop.reason === 'street_island') assert.ok(stop.islandStreetM < stop.nearestStreetM, stop.stopId);
    assert.ok(firstRun.includes(`\n    ${stop.stopId} ${stop.name}: ${stop.why}\n`), stop.stopId);
  }
  assert.match(firstRun, /\n {2}2 of 115 stops have no walk from the city's streets \(listed in prepared\.json\):\n/);

  // Every other stop walks to the Bus Transfer Center; none of these does.
  const { stopIds } = JSON.parse(fs.readFileSync(path.join(dir, 'terre-haute', 'stops.json'), 'utf8'));
  const hub = stopIds.indexOf('782593');
  const cutOff = stopIds.filter((_, member) => !city.streets.routeAccessMemberPath({
    originMemberIndex: member, destinationMemberIndex: hub, maximumDistanceM: 1e5, maximumPoints: 2,
  }).found);
  assert.deepEqual(cutOff.sort(), missed.map((stop) => stop.stopId).sort());
  city.shapes.close();
});

// The feed's stop times of each trip in stop order, as stop_times.txt gives them.
function feedTrips() {
  const trips = new Map();
  for (const row of new GtfsFeed(path.join(ROOT, 'data', 'sample', SAMPLE.feed)).table('stop_times.txt')) {
    if (!trips.has(row.trip_id)) trips.set(row.trip_id, []);
    trips.get(row.trip_id).push(row);
  }
  for (const rows of trips.values()) rows.sort((a, b) => Number(a.stop_sequence) - Number(b.stop_sequence));
  return trips;
}

// Which times of the feed a ride through stops `stopIds` of trip `tripId` rests on were left
// blank: the boarding departure, each passed stop's arrival or departure, the alighting arrival.
function blankTimesOfRide(trips, tripId, stopIds) {
  const rows = trips.get(tripId);
  const starts = rows.map((_, i) => i).filter((i) => stopIds.every((id, k) => rows[i + k]?.stop_id === id));
  assert.equal(starts.length, 1, `${tripId} runs through ${stopIds} once`);
  const run = rows.slice(starts[0], starts[0] + stopIds.length);
  const blank = (time) => (time ?? '') === '';
  return {
    departureEstimated: blank(run[0].departure_time),
    passedEstimated: run.slice(1, -1).map((st) => blank(st.arrival_time) || blank(st.departure_time)),
    arrivalEstimated: blank(run[run.length - 1].arrival_time),
  };
}

test('a ride is marked as resting on estimated times exactly where the feed leaves a time blank', () => {
  const trips = feedTrips();
  // The demo's documents: "source_time_limitations" exactly on the rides through a blank time.
  const schedules = [];
  for (let i = 1; i <= 3; ++i) {
    const document = JSON.parse(fs.readFileSync(path.join(dir, 'terre-haute', `journey-${i}.json`), 'utf8'));
    for (const leg of document.journey.legs.filter((l) => l.type === 'transit')) {
      const stopIds = [leg.from, ...leg.intermediateStops, leg.to].map((place) => place.stop.id);
      const blank = blankTimesOfRide(trips, leg.trip.id, stopIds);
      const anyBlank = blank.departureEstimated || blank.arrivalEstimated || blank.passedEstimated.includes(true);
      assert.equal(leg.quality.schedule, anyBlank ? 'source_time_limitations' : 'timetable', `journey ${i}: ${leg.trip.id}`);
      schedules.push(leg.quality.schedule);
    }
  }
  assert.equal(schedules.length, 4);
  // Of their eight boardings and alightings three were filled in, and the itinerary says so.
  const rideLines = firstRun.split('\n').filter((line) => / ride .* arriving /.test(line));
  const marked = rideLines.flatMap((line) => line.match(/~\d\d:\d\d:\d\d {2}ride|arriving ~\d\d:\d\d:\d\d/g) ?? []);
  assert.deepEqual(marked, ['~08:47:30  ride', 'arriving ~09:23:00', '~08:23:45  ride']);
  // The walk to the first ride leaves just in time for it: an estimate when that departure is.
  const journeys = firstRun.split('\n\n').filter((block) => /^\d\. /.test(block));
  assert.deepEqual(journeys.map((block) => block.split('\n').slice(1, 3).map((line) => /^ {2}~\d\d:\d\d:\d\d {2}(walk|ride)/.exec(line)?.[1])),
    [[undefined, undefined], ['walk', 'ride'], ['walk', 'ride']]);

  // Journeys between seeded stops through the day: each ride's count and flags are the feed's.
  const city = openCoordinateCity(path.join(dir, 'terre-haute'));
  const next = random(41);
  const stops = Array.from({ length: city.timetable.stopCount }, (_, k) => city.stop(k));
  const seen = { given: 0, estimated: 0 };
  for (let i = 0; i < 150; ++i) {
    const [a, b] = [stops[Math.floor(next() * stops.length)], stops[Math.floor(next() * stops.length)]];
    const departure = 6 * 3600 + Math.floor(next() * 14 * 3600);
    const { journey } = planJourney(city, { from: a, to: b, departure });
    for (const leg of journey?.legs.filter((l) => l.kind === 'ride') ?? []) {
      const stopIds = [leg.fromStopId, ...leg.intermediateStops.map((stop) => stop.stopId), leg.toStopId];
      const blank = blankTimesOfRide(trips, leg.tripId, stopIds);
      const label = `pair ${i}: ${leg.tripId} ${stopIds}`;
      assert.deepEqual([leg.departureEstimated, leg.intermediateStops.map((stop) => stop.estimated), leg.arrivalEstimated],
        [blank.departureEstimated, blank.passedEstimated, blank.arrivalEstimated], label);
      assert.equal(leg.bridgedUntimedGapCount,
        blank.departureEstimated + blank.arrivalEstimated + blank.passedEstimated.filter(Boolean).length, label);
      seen[leg.bridgedUntimedGapCount > 0 ? 'estimated' : 'given'] += 1;
    }
  }
  assert.ok(seen.given > 2 && seen.estimated > 50, JSON.stringify(seen));
  city.shapes.close();
});

test('the Terre Haute figures of doc/access.md: arrivals by ride and on foot, and endpoints outside the city', () => {
  const city = openCoordinateCity(path.join(dir, 'terre-haute'));
  const { memberTimetableStops } = city;
  const isu = SAMPLE.journeys[0].from;
  const departure = parseTimeOfDay('08:10:00');
  const targetTimetableStops = Uint32Array.from({ length: city.timetable.stopCount }, (_, k) => k);
  const result = city.streets.routeEndpointTimetableMany(city.transit, {
    originLon: isu.lon, originLat: isu.lat, maximumWalkM: MAXIMUM_WALK_M, memberTimetableStops, targetTimetableStops,
    excludedTrips: new Uint32Array(), departure, horizon: departure + 3600, allowPreRideTransfers: false,
  });
  const stopNamed = (name) => targetTimetableStops.find((k) => city.stop(k).name === name);
  const [hub, chestnut] = [stopNamed('Bus Transfer Center'), stopNamed('7th & Chestnut')];
  const { access, timetable } = result;
  const candidate = (stop) => access.memberIndices.findIndex((member) => memberTimetableStops[member] === stop);
  const columns = ['memberIndices', 'pathMemberIndices', 'distancesM', 'accessSeconds', 'candidateKinds',
    'linkFromStopKeys', 'linkToStopKeys', 'linkDurations', 'linkPathDistancesM', 'linkStreetVerified'];
  const row = columns.map((column) => access[column][candidate(hub)]);
  row[2] = Math.round(row[2] * 1e4) / 1e4;
  assert.deepEqual(row, [74, 74, 172.5179, 130, 0, NONE, NONE, 0, -1, 0]);
  // By ride only: the hub by a bus to 9th & Wabash and the walk from there, or without that walk
  // at a bus's own arrival; 7th & Chestnut (walked to) not at all.
  assert.equal(formatTimeOfDay(timetable.bestArrivals[hub]), '08:19:37');
  const byRideAlone = city.streets.routeEndpointTimetableMany(city.transit, {
    originLon: isu.lon, originLat: isu.lat, maximumWalkM: MAXIMUM_WALK_M, memberTimetableStops, targetTimetableStops,
    excludedTrips: new Uint32Array(), departure, horizon: departure + 3600, allowPreRideTransfers: false, allowPostRideTransfers: false,
  });
  assert.equal(formatTimeOfDay(byRideAlone.timetable.bestArrivals[hub]), '08:35:00');
  assert.ok(candidate(chestnut) >= 0);
  assert.equal(timetable.bestArrivals[chestnut], Infinity);
  // Every stop's earliest arrival by the recipe the page points to: both on foot.
  const { stopsWithin } = runDocExample(docExample('back-end.md', 'Stops within N minutes'), { module: {} }, ['stopsWithin']);
  const within = new Map(stopsWithin(city, isu, departure, 60).map((stop) => [stop.stopId, stop]));
  const [atHub, atChestnut] = [hub, chestnut].map((k) => within.get(city.stop(k).stopId));
  assert.deepEqual([formatTimeOfDay(atHub.arrival), atHub.onFoot, atChestnut.arrival, atChestnut.onFoot],
    ['08:12:10', true, departure + access.accessSeconds[candidate(chestnut)], true]);

  const { cityBounds, whyNoAccess } = runDocExample(docExample('access.md', 'Endpoints the city does not cover'),
    { streets: city.streets, snapshotPath: path.join(dir, 'terre-haute', 'streets.snapshot') }, ['cityBounds', 'whyNoAccess']);
  assert.deepEqual(cityBounds, [-87.610154, 39.2590249, -87.1991623, 39.709474]);
  const outside = [[-87.6298, 41.8781], [0, 0], [-87.404542, 95], [isu.lat, isu.lon]];
  for (const [lon, lat] of outside) {
    const none = city.streets.routeEndpoint({ longitude: lon, latitude: lat, maximumWalkM: MAXIMUM_WALK_M, role: 'origin' });
    assert.deepEqual([none.memberIndices, city.streets.diagnoseEndpointStreetAccess(lon, lat, []), whyNoAccess(lon, lat)],
      [[], 'no_street_attachment', 'outside_coverage'], `${lon}, ${lat}`);
  }
  city.shapes.close();
});

// The arrival of the walk all the way over routePath's street path, Infinity when there is none.
function streetWalkArrival(city, from, to, departure) {
  const path = city.streets.routePath({
    originLon: from.lon, originLat: from.lat, destinationLon: to.lon, destinationLat: to.lat,
    maximumDistanceM: 1e6, maximumPoints: 2,
  });
  return path.found ? departure + Math.ceil(path.distanceM / (4.8 / 3.6)) : Infinity;
}

test('the planner answers no later than both the ride and the street walk, and leaves as late as it may, on seeded pairs through the day', () => {
  const city = openCoordinateCity(path.join(dir, 'terre-haute'));
  const next = random(38);
  const stops = Array.from({ length: city.timetable.stopCount }, (_, k) => city.stop(k));
  // Within 400 m of a stop, so that most places lie near a street and rides and walks both win.
  const place = (name) => {
    const stop = stops[Math.floor(next() * stops.length)];
    const [angle, km] = [next() * 2 * Math.PI, next() * 0.4];
    return { name, lon: stop.lon + Math.cos(angle) * km / 86, lat: stop.lat + Math.sin(angle) * km / 111 };
  };
  const answers = { walk: 0, ride: 0, none: 0, laterWalksMore: 0 };
  for (let i = 0; i < 500; ++i) {
    const [from, to] = [place('a'), place('b')];
    const departure = 5 * 3600 + Math.floor(next() * 17 * 3600);
    const label = `pair ${i}: ${from.lon},${from.lat} -> ${to.lon},${to.lat} at ${formatTimeOfDay(departure)}`;
    const { result, journey } = planJourney(city, { from, to, departure });
    const ride = result.timetable?.status === 'ready' ? result.timetable.bestArrival : Infinity;
    const earliest = Math.min(ride, streetWalkArrival(city, from, to, departure));
    if (earliest > departure + HORIZON_SECONDS) {
      assert.equal(journey, null, label);
      answers.none += 1;
      continue;
    }
    assert.ok(journey && journey.arrival <= earliest, `${label}: arrives ${journey?.arrival}, ride ${ride}, earliest ${earliest}`);
    const rides = journey.legs.filter((leg) => leg.kind === 'ride').length;
    if (rides === 0) {
      assert.deepEqual(journey.legs.map((leg) => [leg.kind, leg.departure, leg.from.coordinate, leg.to.coordinate]),
        [['walk', departure, [from.lon, from.lat], [to.lon, to.lat]]], label);
    } else {
      // Leaving a second later arrives later, or not at all, or walks more.
      const again = planJourney(city, { from, to, departure: journey.departure + 1 }).journey;
      const walks = [journey, again].map((j) => j && journeyWalkSeconds(j));
      assert.ok(!again || again.arrival > journey.arrival || walks[1] > walks[0], `${label}: leaves ${formatTimeOfDay(journey.departure)}, `
        + `arrives ${formatTimeOfDay(journey.arrival)} walking ${walks[0]} s; a second later ${again && formatTimeOfDay(again.arrival)} walking ${walks[1]} s`);
      if (again?.arrival === journey.arrival) answers.laterWalksMore += 1;
    }
    answers[rides === 0 ? 'walk' : 'ride'] += 1;
  }
  assert.ok(answers.walk > 100 && answers.ride > 100 && answers.laterWalksMore > 0, JSON.stringify(answers));
  city.shapes.close();
});

test('the demo\'s journey with a change walks 127 m to 13th & Cruft: the buses a little later are much further on foot', () => {
  const city = openCoordinateCity(path.join(dir, 'terre-haute'));
  const { from, to, departure } = SAMPLE.journeys[1];
  // Planned again a second after each journey leaves, while it arrives at the same time: each
  // leaves later for a stop further away, and the time it gains weighs less than the walking it
  // adds, twice over.
  const seen = [];
  for (let plan = planJourney(city, { from, to, departure: parseTimeOfDay(departure) }).journey; ; ) {
    const rides = plan.legs.filter((leg) => leg.kind === 'ride');
    seen.push({ plan, row: [formatTimeOfDay(plan.departure), Math.round(plan.legs[0].distanceMeters), plan.legs[0].toName, rides[1].tripId] });
    const again = planJourney(city, { from, to, departure: plan.departure + 1 }).journey;
    if (again.arrival > plan.arrival) break;
    plan = again;
  }
  const second = seen[0].row[3];
  assert.deepEqual(seen.map(({ row }) => row), [
    ['08:45:54', 127, '13th & Cruft', second], ['08:47:45', 579, '9th & College', second], ['08:49:57', 803, '7th & College (North)', second],
  ]);
  assert.equal(formatTimeOfDay(seen[0].plan.arrival), '09:34:54');
  for (let k = 1; k < seen.length; ++k) {
    const [earlier, later] = [seen[k - 1].plan, seen[k].plan];
    const [gained, added] = [later.departure - earlier.departure, journeyWalkSeconds(later) - journeyWalkSeconds(earlier)];
    assert.ok(later.arrival === earlier.arrival && gained < WALK_WEIGHT * added, `${gained} s gained for ${added} s more walking`);
  }
  city.shapes.close();
});

test('a walk that arrives before the ride is the journey, shown as a walk in the itinerary, the document and the text', () => {
  const city = openCoordinateCity(path.join(dir, 'terre-haute'));
  const isu = SAMPLE.journeys[0].from;
  const rideWins = SAMPLE.journeys[1];
  const busTransferCenter = { name: 'Bus Transfer Center', lon: -87.40587, lat: 39.46799 };
  const cases = [
    // label, from, to, departure, metres walked (rounded), arrival, the ride's arrival
    ['to the stop 173 m away', isu, busTransferCenter, '08:10:00', 173, '08:12:10', '08:19:37'],
    ['4.2 km five minutes before the demo journey with a change', rideWins.from, rideWins.to, '08:40:00', 4189, '09:32:22', '09:34:54'],
  ];
  for (const [label, from, to, time, metres, arrival, rideArrival] of cases) {
    const departure = parseTimeOfDay(time);
    const { journey, ride } = planJourney(city, { from, to, departure });
    assert.deepEqual([journey.legs.length, journey.legs[0].kind, Math.round(journey.legs[0].distanceMeters)], [1, 'walk', metres], label);
    assert.deepEqual([formatTimeOfDay(journey.departure), formatTimeOfDay(journey.arrival), formatTimeOfDay(ride.arrival)],
      [time, arrival, rideArrival], label);
    assert.equal(journey.legs[0].geometrySource, 'street_path');
    assert.equal(planJourney(city, { from, to, departure }, { retainFullFrontier: true }).journey.arrival, journey.arrival, label);
    const lines = itineraryLines(journey);
    assert.deepEqual(lines, [`${time}  walk ${metres} m (${Math.round((journey.arrival - departure) / 60)} min) to ${to.name}`,
      `${arrival}  arrive at ${to.name}: ${Math.round((journey.arrival - departure) / 60)} min on foot, no ride`], label);
    assert.equal(fareLine(journey), 'fare: none, walking only');
    const text = publicRouteDocument({ id: 'q', from, to, serviceDate: SAMPLE.serviceDate, departure }, journey, 'rev');
    const document = JSON.parse(text);
    assert.deepEqual([document.status, document.journey.legs.map((leg) => leg.type), document.journey.boardings, document.journey.transfers],
      ['ok', ['walk'], 0, 0], label);
    const rendered = renderPublicText(text).trimEnd().split('\n');
    assert.equal(rendered.length, 2, label);
    assert.match(rendered[1], new RegExp(`^  ${time}  walk  ${from.name} \u2192 ${to.name} \\(`), label);
  }
  // Leaving five minutes later, the ride with a change of the demo arrives first.
  const later = planJourney(city, { from: rideWins.from, to: rideWins.to, departure: parseTimeOfDay(rideWins.departure) });
  assert.equal(later.journey, later.ride);
  assert.equal(later.journey.legs.filter((leg) => leg.kind === 'ride').length, 2);
  assert.ok(later.journey.arrival < streetWalkArrival(city, rideWins.from, rideWins.to, parseTimeOfDay(rideWins.departure)));
  city.shapes.close();
});

test('a prepared step runs again exactly when an input, an argument or an output changed', () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-steps-'));
  try {
    const input = path.join(folder, 'input.txt');
    fs.writeFileSync(input, 'one');
    let runs = 0;
    // Each run reports its number: a step up to date gives back the report of its last run.
    const step = (args) => {
      const steps = new PreparedFolder(path.join(folder, 'out'));
      const report = steps.step('copy', { inputs: [input], args, outputs: ['copy.txt'] }, (stage) => {
        runs += 1;
        fs.writeFileSync(stage.file('copy.txt'), fs.readFileSync(input));
        return { run: runs };
      });
      assert.deepEqual([report, steps.log[0].report], [{ run: runs }, { run: runs }]);
      return steps.log[0].status;
    };
    const cases = [
      ['first run', () => {}, ['a'], 'prepared'],
      ['nothing changed', () => {}, ['a'], 'up to date'],
      ['other arguments', () => {}, ['b'], 'prepared'],
      ['input rewritten', () => fs.writeFileSync(input, 'two!'), ['b'], 'prepared'],
      ['input touched', () => fs.utimesSync(input, new Date(), new Date(Date.now() + 5000)), ['b'], 'prepared'],
      ['output removed', () => fs.rmSync(path.join(folder, 'out', 'copy.txt')), ['b'], 'prepared'],
      ['nothing changed again', () => {}, ['b'], 'up to date'],
    ];
    for (const [name, change, args, status] of cases) {
      change();
      assert.equal(step(args), status, name);
    }
    assert.equal(runs, 5);
    // A run that fails leaves the folder and its record as they were: up to date for the last run.
    assert.throws(() => new PreparedFolder(path.join(folder, 'out')).step('copy', { inputs: [input], args: ['c'], outputs: ['copy.txt'] },
      () => { throw new Error('tool failed'); }), /tool failed/);
    assert.equal(step(['b']), 'up to date');
    assert.equal(runs, 5);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
