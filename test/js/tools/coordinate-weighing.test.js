'use strict';
// Of the rides that arrive at the earliest arrival, planJourney takes the later one only when
// the time it gains at the start outweighs the walking it adds, twice over (WALK_WEIGHT). On a
// street of hand-made stops the choice turns on the second; on seeded random cities, whose feeds
// time some walks between stops far apart, the ride taken arrives when a brute-force scan of the
// timetable says it can with a walk between stops allowed before the first ride and after the
// last, leaves its start (the stop it first boards at, after the walking before it) as late as
// that allows, from a start no other start walked to in no more time leaves later from, and is
// the lightest of the rides the kernel answers from each start; the journey is the earlier of
// that and the walk across (to a stop, one walk between stops, on from the other), unless the
// walk all the way is; neither is at a stop twice; planned again a second after it leaves, the
// journey arrives later or walks more.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const AdmZip = require('adm-zip');
const native = require('../../..');
const { prepareCoordinateCity, openCoordinateCity } = require('../../../tools/lib/coordinate-city');
const { planJourney, journeyWalkSeconds, MAXIMUM_WALK_M, HORIZON_SECONDS, WALK_WEIGHT } = require('../../../tools/lib/coordinate-journey');
const { loadCity } = require('../../../tools/lib/city');
const { readStopWalks } = require('../../../tools/lib/stop-walks');
const { formatTimeOfDay } = require('../../../tools/lib/clock');
const { random } = require('../../../tools/lib/random');
const { earliestArrivalReference, latestDepartureReference } = require('../helpers/earliest_reference');
const { weighedRideReference, accessSeeds } = require('../helpers/weighed_ride');

const SERVICE_DATE = '2026-05-12';
const LAT = 45;
const METRES_PER_DEGREE = 78710;

let workDir;
test.before(() => { workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-weighing-')); });
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

// A prepared and opened city of `stops` ({ id: [lon, lat] }), trips ({ id: [[stop, seconds], ...] },
// one route each), a street graph and transfers.txt rows ([from, to, seconds]): { city, dir }.
let cities = 0;
function preparedCity(stops, trips, streets, transfers = []) {
  const dir = path.join(workDir, `city-${++cities}`);
  const time = (seconds) => formatTimeOfDay(seconds);
  const files = {
    'agency.txt': 'agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://example.org,America/Toronto\n',
    'stops.txt': `stop_id,stop_name,stop_lat,stop_lon\n${Object.entries(stops).map(([id, [lon, lat]]) => `${id},Stop ${id},${lat},${lon}\n`).join('')}`,
    'routes.txt': `route_id,route_short_name,route_long_name,route_type\n${Object.keys(trips).map((id) => `R${id},${id},,3\n`).join('')}`,
    'trips.txt': `route_id,service_id,trip_id\n${Object.keys(trips).map((id) => `R${id},WK,${id}\n`).join('')}`,
    'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
      + 'WK,1,1,1,1,1,1,1,20260101,20261231\n',
    'stop_times.txt': `trip_id,arrival_time,departure_time,stop_id,stop_sequence\n${Object.entries(trips).flatMap(([id, calls]) => calls.map(
      ([stop, seconds], k) => `${id},${time(seconds)},${time(seconds)},${stop},${k + 1}\n`)).join('')}`,
    'transfers.txt': `from_stop_id,to_stop_id,transfer_type,min_transfer_time\n${transfers.map((row) => `${row[0]},${row[1]},2,${row[2]}\n`).join('')}`,
  };
  const zip = new AdmZip();
  for (const [name, text] of Object.entries(files)) zip.addFile(name, Buffer.from(text, 'utf8'));
  zip.writeZip(`${dir}.zip`);
  fs.writeFileSync(`${dir}.json`, JSON.stringify(streets));
  prepareCoordinateCity({ feed: `${dir}.zip`, streets: `${dir}.json`, serviceDate: SERVICE_DATE }, dir);
  return { city: openCoordinateCity(dir), dir };
}

const rideTrips = (journey) => journey.legs.filter((leg) => leg.kind === 'ride').map((leg) => leg.tripId);

test('of two rides that arrive together, the later is taken only when the time it gains outweighs twice the walking it adds', () => {
  // Along one street: the far stop F 450 m west of home, the near stop N 60 m east, the hub H and
  // the stop B by work further east. A bus leaves N for H at 08:10, another leaves F for H a
  // little later (never through N), and both are in time for the one bus from H to B.
  const lon = (metres) => -75 + metres / METRES_PER_DEGREE;
  const stops = { F: [lon(-450), LAT], N: [lon(60), LAT], H: [lon(3000), LAT], B: [lon(6000), LAT] };
  const street = { nodes: [], twoWay: [] };
  for (let m = -1000; m <= 6500; m += 50) street.nodes.push([lon(m), LAT]);
  street.twoWay = street.nodes.slice(1).map((_, i) => [i, i + 1]);
  const home = { name: 'home', lon: lon(0), lat: LAT };
  const work = { name: 'work', lon: lon(6000), lat: LAT };
  const at = (hh, mm) => hh * 3600 + mm * 60;
  const trips = (farLeaves) => ({ near: [['N', at(8, 10)], ['H', at(8, 20)]], far: [['F', farLeaves], ['H', at(8, 27)]], onward: [['H', at(8, 30)], ['B', at(8, 40)]] });

  // The walks to both stops, from a first city: leaving for F `shift` seconds later than for N
  // gains `shift` and walks (wF - wN) s more, so F is worth it from a shift of 2 x (wF - wN).
  const probe = preparedCity(stops, trips(at(8, 11)), street);
  const access = probe.city.streets.routeEndpoints({ originLon: home.lon, originLat: home.lat, destinationLon: work.lon,
    destinationLat: work.lat, maximumWalkM: MAXIMUM_WALK_M });
  const walkTo = (id) => access.originAccessSeconds[access.originMemberIndices.findIndex((m) => probe.city.stop(probe.city.memberTimetableStops[m]).stopId === id)];
  const [wN, wF] = [walkTo('N'), walkTo('F')];
  assert.ok(wF - wN > 250, `${wN} s, ${wF} s`);
  probe.city.shapes.close();
  const even = WALK_WEIGHT * (wF - wN);

  const cases = [
    // label, seconds F's ride leaves home later than N's, the ride taken
    ['a second more than the walk weighs: from F', even + 1, 'far'],
    ['just what the walk weighs: the lighter walk, from N', even, 'near'],
    ['a second less: from N', even - 1, 'near'],
    ['more than the walk takes, less than twice: from N', Math.round(1.5 * (wF - wN)), 'near'],
  ];
  for (const [label, shift, first] of cases) {
    // F's bus leaves so that leaving home for it is `shift` seconds later than for N's.
    const { city } = preparedCity(stops, trips(at(8, 10) - wN + shift + wF), street);
    const { journey } = planJourney(city, { from: home, to: work, departure: at(7, 50) });
    assert.deepEqual([rideTrips(journey), formatTimeOfDay(journey.arrival)], [[first, 'onward'], '08:40:00'], label);
    const leaves = first === 'near' ? at(8, 10) - wN : at(8, 10) - wN + shift;
    assert.equal(journey.departure, leaves, label);
    // Planned again a second later, the ride from F (when N's was taken) arrives then too.
    if (first === 'near') {
      const again = planJourney(city, { from: home, to: work, departure: leaves + 1 }).journey;
      assert.deepEqual([rideTrips(again), again.arrival, journeyWalkSeconds(again) - journeyWalkSeconds(journey)],
        [['far', 'onward'], journey.arrival, wF - wN], label);
    }
    city.shapes.close();
  }
});

// A seeded city on a grid of streets 0.002 degrees apart (157 m east-west, 222 m north-south)
// with a hub of two stops 157 m apart in its middle: fast and slow feeder lines run to either
// from the west every few minutes, and lines from the first run east every half hour or so.
// Rides from many western stops, on many feeders, make one such run.
function randomCity(next) {
  const pick = (n) => Math.floor(next() * n);
  const size = 11;
  const corner = (i, j) => [-75 + 0.002 * i, LAT + 0.002 * j];
  const street = { nodes: [], twoWay: [] };
  for (let j = 0; j < size; ++j) {
    for (let i = 0; i < size; ++i) {
      street.nodes.push(corner(i, j));
      if (i > 0) street.twoWay.push([j * size + i - 1, j * size + i]);
      if (j > 0) street.twoWay.push([(j - 1) * size + i, j * size + i]);
    }
  }
  const stops = {};
  const stopAt = (i, j) => {
    stops[`S${i}-${j}`] = corner(i, j);
    return `S${i}-${j}`;
  };
  const hubs = [stopAt(5, 5), stopAt(6, 5)];
  // Distinct stops at `count` corners east of column `from` and west of column `to`.
  const corners = (count, from, to) => Array.from({ length: count }, () => stopAt(from + pick(to - from), pick(size)))
    .filter((id, k, all) => all.indexOf(id) === k);
  const trips = {};
  const run = (line, calls, headway, hop) => {
    const hops = calls.map(() => hop());
    for (let start = 7 * 3600 + pick(headway), k = 0; start < 9 * 3600; start += headway, ++k) {
      let at = start;
      trips[`${line}-${k}`] = calls.map((stop, s) => [stop, (at += s === 0 ? 0 : hops[s])]);
    }
  };
  const fromHub = (id) => Math.hypot(...stops[id].map((v, k) => v - stops[hubs[0]][k]));
  for (let line = 0; line < 8; ++line) {
    const slow = next() < 0.5;
    run(`F${line}`, [...corners(2 + pick(3), 0, 5).sort((a, b) => fromHub(b) - fromHub(a)), hubs[pick(2)]], 180 + 30 * pick(14),
      () => (slow ? 240 + 30 * pick(6) : 45 + 15 * pick(3)));
  }
  for (let line = 0; line < 3; ++line) {
    run(`T${line}`, [hubs[0], ...corners(3 + pick(3), 7, size).sort((a, b) => fromHub(a) - fromHub(b))], 1200 + 60 * pick(20), () => 90 + 30 * pick(8));
  }
  // A few walks between stops that transfers.txt times, quicker than the streets: the stops a
  // place walks to and from may reach other stops by them, before the first ride and after the
  // last as between two rides.
  const ids = Object.keys(stops);
  const transfers = Array.from({ length: 6 }, () => [ids[pick(ids.length)], ids[pick(ids.length)], 60 + 30 * pick(6)])
    .filter(([a, b]) => a !== b);
  // Somewhere west of the hub, or east of it beside a stop of the lines from it.
  const jitter = ([lon, lat], name) => ({ name, lon: lon + (next() - 0.5) * 0.0006, lat: lat + (next() - 0.5) * 0.0006 });
  const west = (name) => jitter(corner(pick(5), pick(size)), name);
  const east = Object.keys(stops).filter((id) => stops[id][0] > stops[hubs[1]][0]);
  const beyondHub = (name) => jitter(stops[east[pick(east.length)]], name);
  return { stops, trips, street, transfers, west, beyondHub };
}

// The stops a journey is at, in order: where it boards, alights and walks between stops, a stop
// it changes at (alighting and boarding there) counted once.
function stopsVisited(journey) {
  const visited = [];
  for (const leg of journey.legs) {
    for (const stop of [leg.fromStopId, leg.toStopId]) {
      if (stop !== undefined && stop !== visited[visited.length - 1]) visited.push(stop);
    }
  }
  return visited;
}

test('on seeded random cities the ride arrives first, leaves its stop last, weighs least of the kernel\'s rides from each stop, and is at no stop twice', () => {
  const next = random(57);
  const seen = { rides: 0, notTheLatest: 0, laterWalksMore: 0, walkBeforeFirstRide: 0, walkAfterLastRide: 0, walksAcross: 0 };
  for (let c = 0; c < 6; ++c) {
    const { stops, trips, street, transfers, west, beyondHub } = randomCity(next);
    const { city, dir } = preparedCity(stops, trips, street, transfers);
    const loaded = loadCity(path.join(dir, 'city.json'));
    const walks = readStopWalks(path.join(dir, 'stop-walks.json'), loaded.city.serviceTimetable.stopIds.length);
    const { input: t } = loaded.readKernelInput(native, walks);
    for (let q = 0; q < 65; ++q) {
      const [from, to] = q < 50 ? [west('a'), beyondHub('b')] : [beyondHub('a'), west('b')];
      const departure = 7 * 3600 + Math.floor(next() * 5400);
      const label = `city ${c} query ${q}: ${from.lon},${from.lat} -> ${to.lon},${to.lat} at ${formatTimeOfDay(departure)}`;
      const { ride, journey } = planJourney(city, { from, to, departure });
      for (const planned of [ride, journey]) {
        const visited = planned ? stopsVisited(planned) : [];
        assert.equal(new Set(visited).size, visited.length, `${label}: at ${visited.join(', ')}`);
      }
      const e = city.streets.routeEndpoints({ originLon: from.lon, originLat: from.lat, destinationLon: to.lon,
        destinationLat: to.lat, maximumWalkM: MAXIMUM_WALK_M });
      const [origins, destinations] = ['origin', 'destination'].map((role) => accessSeeds(city, e, role));
      const pairs = (seeds) => seeds.map((seed) => [seed.stop, seed.seconds]);

      // The earliest arrival, by a plain round-by-round scan of the timetable's columns, with a
      // walk between stops after the walk to the first stop and after the last ride; and on foot
      // to a stop, across to another by one walk between stops, and on.
      const arrival = earliestArrivalReference(t, { origins: pairs(origins), departure, horizon: departure + HORIZON_SECONDS, pre: true })(
        pairs(destinations), true);
      let across = Infinity;
      for (const a of origins) {
        for (let j = t.transferOffset[a.stop]; j < t.transferOffset[a.stop + 1]; ++j) {
          for (const b of destinations) {
            if (b.stop === t.transferTo[j] && b.stop !== a.stop) across = Math.min(across, departure + a.seconds + t.transferDuration[j] + b.seconds);
          }
        }
      }
      // The journey: the earlier of those, unless the walk all the way along the streets is.
      if (journey?.legs.length > 1) assert.equal(journey.arrival, Math.min(arrival, across), label);
      else assert.ok(!(journey?.arrival > Math.min(arrival, across)), label);
      if (journey?.legs.length === 3 && journey.legs.every((leg) => leg.kind === 'walk')) seen.walksAcross += 1;
      if (!ride) continue;
      seen.rides += 1;
      assert.equal(ride.arrival, arrival, label);
      const legs = ride.legs.map((leg) => leg.kind);
      if (legs[1] === 'walk') seen.walkBeforeFirstRide += 1;
      if (legs[legs.length - 2] === 'walk') seen.walkAfterLastRide += 1;

      // Its start, the stop it first boards at after the walking before it: no ride leaves it
      // later and arrives then, and none leaves later from a start walked to in no more time
      // (each stop walked to, and each a walk between stops leads to from one of those).
      const leave = ([stop, seconds]) => latestDepartureReference(t, { origins: [[stop, seconds]], earliest: departure, deadline: arrival,
        pre: false }, pairs(destinations), true);
      const firstRide = legs.indexOf('ride');
      const walked = ride.legs.slice(0, firstRide).reduce((sum, leg) => sum + leg.arrival - leg.departure, 0);
      assert.equal(ride.departure, leave([city.timetable.stopIds.indexOf(ride.legs[firstRide].fromStopId), walked]), label);
      const starts = origins.flatMap((seed) => [[seed.stop, seed.seconds], ...Array.from(
        { length: t.transferOffset[seed.stop + 1] - t.transferOffset[seed.stop] },
        (_, k) => [t.transferTo[t.transferOffset[seed.stop] + k], seed.seconds + t.transferDuration[t.transferOffset[seed.stop] + k]])]);
      const leaves = starts.map((start) => (start[1] <= walked ? leave(start) : -Infinity));
      assert.ok(leaves.every((at) => at <= ride.departure), `${label}: leaves ${formatTimeOfDay(ride.departure)}`);

      // The lightest of the kernel's rides from each stop worth weighing, every one asked.
      const reference = weighedRideReference(city, e, departure);
      assert.deepEqual([ride.departure, journeyWalkSeconds(ride), rideTrips(ride), WALK_WEIGHT * journeyWalkSeconds(ride) - ride.departure],
        [reference.ride.departure, reference.ride.walkSeconds, reference.ride.trips, reference.ride.weight], label);
      const latest = Math.max(...reference.starts.map((start) => start.leave));
      if (ride.departure < latest) seen.notTheLatest += 1;

      // Planned again a second after it leaves: a later arrival, or more walking.
      const again = planJourney(city, { from, to, departure: ride.departure + 1 }).ride;
      assert.ok(!again || again.arrival > ride.arrival || journeyWalkSeconds(again) > journeyWalkSeconds(ride),
        `${label}: again ${again && formatTimeOfDay(again.arrival)}, walking ${again && journeyWalkSeconds(again)} s`);
      if (again?.arrival === ride.arrival) seen.laterWalksMore += 1;
    }
    city.shapes.close();
  }
  assert.ok(seen.rides > 200 && seen.notTheLatest > 20 && seen.laterWalksMore > 20 && seen.walkBeforeFirstRide > 10
    && seen.walkAfterLastRide > 10 && seen.walksAcross > 2, JSON.stringify(seen));
});
