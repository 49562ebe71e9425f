'use strict';
// Riders beside a street island in the real extracts: Porto Alegre (EPTC, 2019-05-14) and RNV
// (2016-11-15) prepared as the demo prepares a city, and journeys from points whose nearest
// street is a fragment joined to no other: 25 m of street with a stop on it, 12 m from the
// point (the main street 11.5 m); 300 m of street 5 m from the point; 1.3 km of street with no
// stop, 79 m from the point (the city's streets 85 m, beyond the 80 m within which the kernel
// moves a point onto them); 121 m of street with a stop, 16 m from the point. Without their
// walkways these found no journey, or only rides from the fragment's own stop, and no walk all
// the way. The preparation's figures: the islands found, left out and joined, the stops no walk
// from the city reaches, and RNV's stops on the towns' networks apart from Mannheim's, listed
// apart. And the pruning against the islands kept as they are, on 300 seeded pairs of points in
// each city: no pair loses its journey or arrives later, two thirds of them starting or ending
// beside streets apart from the city's (islands, towns' networks, footway networks).
// On the same preparations, stops standing together: every pair of served stops under 25 m
// apart, or of one name within 100 m, has a walk between them (RNV's roads-only extract joins
// 58 and 382 such pairs along no street within 300 m), and at RNV's Oppau a rider changes from
// bus 88 to tram 7 across 15 m, where the planner walked 9 km before; a rider at the bus stop
// walks across to the tram there, one leaving the tram walks across, and the itinerary and the
// public text say so alike. A place's reach counts the stops a ride reaches by its horizon.
// Skipped when the shared data is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { cityWithIslandsKept, noJourneyLostOrLater } = require('./helpers/island_journeys');
const { readStreetGraph } = require('../../tools/lib/street-graph');
const { random } = require('../../tools/lib/random');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { renderPublicText } = require('../..');
const { planJourney, itineraryLines, publicRouteDocument } = require('../../tools/lib/coordinate-journey');
const { reachSurfaces } = require('../../tools/lib/reach-map');
const { parseTimeOfDay, formatTimeOfDay } = require('../../tools/lib/clock');
const { greatCircleMetres } = require('../../tools/lib/footpaths');

const cities = {
  'Porto Alegre': {
    streets: sharedData('porto-alegre', 'poa_osm.pbf'), feed: sharedData('porto-alegre', 'poa_eptc.zip'), serviceDate: '2019-05-14',
    // The islands found, left out, joined and their walkways; the stops without a street, on
    // islands, and on networks apart from the city's with those networks, and the fewest and
    // most nodes of those: the figures of README.md, tools/README.md and doc/back-end.md. Most
    // EPTC stops lie beyond the extract.
    figures: { islands: [65, 56, 7, 76], stops: [1666, 4, 0, 0], networkNodes: [] },
    // from, departure, to, latest arrival, rides (null: any)
    journeys: [
      [[-51.186275, -30.01737], '16:54:38', [-51.192333, -30.004716], '17:05:19', 1],
      [[-51.232947, -30.072503], '13:52:18', [-51.227546, -30.084051], '14:12:56', null],
      [[-51.208287, -30.003068], '13:53:20', [-51.190335, -30.002824], '14:20:07', null],
      [[-51.190335, -30.002824], '13:53:20', [-51.208287, -30.003068], '14:20:07', null],
    ],
  },
  RNV: {
    streets: sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf'),
    feed: sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip'), serviceDate: '2016-11-15',
    // Some towns around Mannheim reach it only by roads closed to walkers, or lie more than 80 m
    // off: their stops stand on networks of their own, which the report lists apart (Wallstadt's
    // 319 nodes, 41 m off across the B 38, the largest); 9 networks within 80 m are joined.
    // One island with three stops has no network of stops within 80 m of its nodes, and its stops
    // would snap onto another island without it: joined to a town's network within the snapping
    // limit (4 walkways, 349 m), its stops are the town's. 11 walkways of 361 crossed motorroads
    // closed to walkers (9 the B 38 at Vogelstang, 56 to 157 m, 2 the B 36): barred now. The
    // network of 320 nodes with 8 stops at Vogelstang that they joined to the others stood apart
    // once they were barred, and is joined again, on this side of the B 38, since networks are. A
    // walkway crosses a barrier at grade only beside a crossing at grade of it, where it meets it:
    // the islands' walkways were 348, not 350, none from the deck of a ramp's bridge over the B 36
    // (a stop's street) down across the B 36 beside the bridge. A main road closed to walkers
    // (Magdeburger Straße at Vogelstang, foot=no, sidewalk=none) is no barrier: a roads-only
    // extract lacks its sidewalks and crossings. A road in a cutting or on an embankment is one
    // whatever its foot tags: 20 walkways across ramps in a cutting and the B 38's embankment
    // are barred, and the islands' walkways are 346.
    figures: { islands: [154, 131, 21, 346], stops: [4, 5, 15, 5], networkNodes: [37, 319] },
    // Universität: walking 742 m to MA Hauptbahnhof and one ride, not three rides by 18:25:27.
    journeys: [[[8.464927, 49.482285], '17:59:41', [8.484551, 49.481424], '18:22:36', 1]],
    // Bus 88 reaches Oppau (218120) at 08:14 and tram 7 leaves Oppau (218101, 15 m away) at 08:19
    // for Berliner Platz; their streets meet 593 m away.
    // from, departure, to, latest arrival, rides: [route, boarding stop, alighting stop] (null: any)
    changes: [
      [[8.387413, 49.541031], '08:00:00', [8.450756, 49.480583], '08:40:00', [['88', null, '218120'], ['7', '218101', null]]],
    ],
  },
};

// Each city prepared once, for the tests that share it: { dir, log, city } (closed and removed
// after them); a preparation that failed fails each test that asks for it.
const prepared = new Map();
function preparedCity(name) {
  if (!prepared.has(name)) {
    const { streets, feed, serviceDate } = cities[name];
    const entry = { dir: tempDir('islands-real') };
    prepared.set(name, entry);
    try {
      entry.log = prepareCoordinateCity({ feed, streets, serviceDate }, entry.dir);
      entry.city = openCoordinateCity(entry.dir, { prepared: entry.log });
    } catch (error) {
      entry.error = error;
    }
  }
  const entry = prepared.get(name);
  if (entry.error) throw entry.error;
  return entry;
}
test.after(() => {
  for (const { dir, city } of prepared.values()) {
    city?.shapes.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

for (const [name, { streets, feed, journeys, figures, changes = [] }] of Object.entries(cities)) {
  const skip = streets && feed ? false : `the ${name} extract or feed is not in the shared data folder`;
  test(`${name}: a point beside a street island gets its journey and its walk all the way; the preparation reports its islands and the stops no walk from the city reaches`, { skip }, () => {
    const { log, city } = preparedCity(name);
    const report = (step) => log.find((entry) => entry.step === step).report;
    const { islands, islandsDropped, islandsJoined, islandWalkways } = report('streets');
    const { stopsWithoutStreetAccess: missed, separateStreetNetworks: networks } = report('access profile');
    const reasons = (reason) => missed.filter((stop) => stop.reason === reason).length;
    assert.deepEqual({ islands: [islands, islandsDropped, islandsJoined, islandWalkways],
      stops: [reasons('no_street_attachment'), reasons('street_island'), networks.flatMap((network) => network.stops).length, networks.length],
      networkNodes: networks.length === 0 ? [] : [Math.min(...networks.map((n) => n.nodes)), Math.max(...networks.map((n) => n.nodes))] },
    figures);
    for (const [from, departure, to, latest, rides] of journeys) {
      const label = `${from} at ${departure} to ${to}`;
      const place = ([lon, lat], placeName) => ({ name: placeName, lon, lat });
      const { journey } = planJourney(city, { from: place(from, 'a'), to: place(to, 'b'), departure: parseTimeOfDay(departure) });
      assert.ok(journey, `${label}: no journey`);
      assert.ok(journey.arrival <= parseTimeOfDay(latest), `${label}: arrives at ${journey.arrival}`);
      if (rides !== null) assert.equal(journey.legs.filter((leg) => leg.kind === 'ride').length, rides, label);
      for (const [lon, lat] of [from, to]) {
        assert.equal(city.streets.diagnoseEndpointStreetAccess(lon, lat, []), 'none_within_walk_budget', `${label}: ${lon}, ${lat}`);
      }
      const walk = city.streets.routePath({
        originLon: from[0], originLat: from[1], destinationLon: to[0], destinationLat: to[1], maximumDistanceM: 20000, maximumPoints: 2,
      });
      assert.equal(walk.found, true, `${label}: no walk all the way`);
    }
  });

  test(`${name}: no pair of points loses its journey or arrives later than with the street islands kept as they are`, { skip }, () => {
    const { dir, city: pruned } = preparedCity(name);
    const kept = cityWithIslandsKept(pruned, { streets, feed }, dir);
    // The nodes of the walking graph kept as it is, apart from the city's streets: those of
    // islands (fewer than 50 nodes) and of larger networks; and the stops inside the extract.
    const g = readStreetGraph(path.join(dir, 'islands-kept.snapshot'));
    const nodes = new Map();
    for (const c of g.componentByNode) nodes.set(c, (nodes.get(c) ?? 0) + 1);
    const city = [...nodes].reduce((a, b) => (b[1] > a[1] ? b : a))[0];
    const [islands, networks] = [[], []];
    g.componentByNode.forEach((c, u) => { if (c !== city) (nodes.get(c) < 50 ? islands : networks).push(u); });
    const box = (values, pick) => values.reduce((a, b) => pick(a, b));
    const [west, south, east, north] = [box(g.nodeLons, Math.min), box(g.nodeLats, Math.min), box(g.nodeLons, Math.max), box(g.nodeLats, Math.max)];
    const stops = Array.from({ length: pruned.timetable.stopCount }, (_, k) => pruned.stop(k))
      .filter(({ lon, lat }) => lon > west && lon < east && lat > south && lat < north);

    // A third of the pairs from within 40 m of an island's node, a third from a network's, a
    // third from within 500 m of a stop, each to within 500 m of a stop, either way round,
    // leaving between 07:00 and 18:00.
    const next = random(63);
    const pick = (list) => list[Math.floor(next() * list.length)];
    const near = (lon, lat, metres) => {
      const [angle, m] = [next() * 2 * Math.PI, next() * metres];
      return { name: 'p', lon: lon + (Math.cos(angle) * m) / (111320 * Math.cos((lat * Math.PI) / 180)), lat: lat + (Math.sin(angle) * m) / 111320 };
    };
    const pairs = Array.from({ length: 300 }, (_, i) => {
      const [u, stop] = [pick(i % 3 === 0 ? islands : networks), pick(stops)];
      const from = i % 3 === 2 ? near(stop.lon, stop.lat, 500) : near(g.nodeLons[u], g.nodeLats[u], 40);
      const { lon, lat } = pick(stops);
      const to = near(lon, lat, 500);
      const departure = 7 * 3600 + Math.floor(next() * 11 * 3600);
      return next() < 0.5 ? { from, to, departure } : { from: to, to: from, departure };
    });
    const counts = noJourneyLostOrLater(pruned, kept, pairs, name);
    assert.ok(counts.kept > 100 && counts.earlier + counts.gained > 5, JSON.stringify(counts));
  });

  test(`${name}: served stops standing together have a walk between them, and a rider changes there`, { skip }, () => {
    const { city, log, dir } = preparedCity(name);
    const { serviceTimetable: { stopIds }, stopNames, timetablePreparation: prep } = city.city;
    // Every ordered pair of served stops under 25 m apart, or of one name within 100 m, by a
    // pass over all pairs; joined when the walks, the feed's transfers or a station join them.
    const joined = new Set();
    const walks = JSON.parse(fs.readFileSync(path.join(dir, 'stop-walks.json'), 'utf8'));
    for (const [from, to] of [[walks.fromStops, walks.toStops], [prep.transferFrom, prep.transferTo]]) {
      from.forEach((a, i) => joined.add(`${a},${to[i]}`));
    }
    for (let g = 0; g + 1 < prep.stationOffset.length; ++g) {
      const members = prep.stationMembers.slice(prep.stationOffset[g], prep.stationOffset[g + 1]);
      for (const a of members) for (const b of members) joined.add(`${a},${b}`);
    }
    const served = stopIds.map((_, k) => k).filter((k) => prep.retainedStops[k] === 1 && prep.coordinates[2 * k] !== null);
    const pairs = { together: 0, missing: [] };
    const { coordinates } = prep;
    for (const a of served) {
      for (const b of served) {
        if (a === b || Math.abs(coordinates[2 * a + 1] - coordinates[2 * b + 1]) > 0.001) continue;
        const metres = greatCircleMetres(coordinates[2 * a], coordinates[2 * a + 1], coordinates[2 * b], coordinates[2 * b + 1]);
        if (!(metres < 25 || (stopNames[a] !== '' && stopNames[a] === stopNames[b] && metres <= 100))) continue;
        ++pairs.together;
        if (!joined.has(`${a},${b}`)) {
          pairs.missing.push(`${stopIds[a]} ${stopNames[a]} to ${stopIds[b]} ${stopNames[b]}, ${metres.toFixed(1)} m`);
        }
      }
    }
    assert.ok(pairs.together > 1000, `${pairs.together} pairs standing together`);
    assert.deepEqual(pairs.missing, []);
    assert.ok(log.find((entry) => entry.step === 'stop walks').report.togetherWalks > 0);

    for (const [from, departure, to, latest, rides] of changes) {
      const place = ([lon, lat], placeName) => ({ name: placeName, lon, lat });
      const { journey } = planJourney(city, { from: place(from, 'a'), to: place(to, 'b'), departure: parseTimeOfDay(departure) });
      const label = `${from} at ${departure} to ${to}`;
      assert.ok(journey && journey.arrival <= parseTimeOfDay(latest), `${label}: arrives at ${journey?.arrival}`);
      // Each ride's route, and its stops where the row names them.
      const ridden = journey.legs.filter((leg) => leg.kind === 'ride')
        .map((leg) => [leg.route.shortName, leg.fromStopId, leg.toStopId]);
      assert.deepEqual(ridden.map((ride, i) => ride.map((value, j) => (rides[i]?.[j] === null ? null : value))), rides, label);
    }
  });
}

// RNV's Oppau: bus stop 218120 and tram stop 218101, 15 m apart, whose streets meet 593 m away.
test('RNV: a rider at Oppau\'s bus stop walks across to the tram, one leaving the tram walks across, one going across walks; a place\'s reach counts the stops a ride reaches by its horizon',
  { skip: cities.RNV.streets && cities.RNV.feed ? false : 'the RNV extract or feed is not in the shared data folder' }, () => {
    const { city } = preparedCity('RNV');
    const [bus, tram] = [{ name: 'bus stop', lon: 8.409982, lat: 49.51745 }, { name: 'tram stop', lon: 8.410117, lat: 49.517556 }];
    const berlinerPlatz = { name: 'Berliner Platz', lon: 8.450756, lat: 49.480583 };
    const cases = [
      // from, to, leaving, the legs: [kind, from, to, leaves, arrives, metres, route] (a place as *)
      [bus, berlinerPlatz, '08:16:00', [['walk', '*', '218120', '08:18:00', '08:18:00', 0, null],
        ['walk', '218120', '218101', '08:18:00', '08:19:00', 23, null], ['ride', '218101', '208901', '08:19:00', '08:33:00', 5272, '7'],
        ['walk', '208901', '*', '08:33:00', '08:36:57', 315, null]]],
      [berlinerPlatz, bus, '08:00:00', [['walk', '*', '206602', '08:02:33', '08:03:00', 35, null],
        ['ride', '206602', '218101', '08:03:00', '08:17:00', 5515, '8'], ['walk', '218101', '218120', '08:17:00', '08:18:00', 23, null],
        ['walk', '218120', '*', '08:18:00', '08:18:00', 0, null]]],
      // Across, when the trams run and when none does.
      [bus, tram, '08:16:00', [['walk', '*', '218120', '08:16:00', '08:16:00', 0, null],
        ['walk', '218120', '218101', '08:16:00', '08:17:00', 23, null], ['walk', '218101', '*', '08:17:00', '08:17:00', 0, null]]],
      [tram, bus, '23:59:00', [['walk', '*', '218101', '23:59:00', '23:59:00', 0, null],
        ['walk', '218101', '218120', '23:59:00', '24:00:00', 23, null], ['walk', '218120', '*', '24:00:00', '24:00:00', 0, null]]],
    ];
    for (const [from, to, departure, legs] of cases) {
      const { journey } = planJourney(city, { from, to, departure: parseTimeOfDay(departure) });
      assert.deepEqual(journey.legs.map((leg) => [leg.kind, leg.fromStopId ?? '*', leg.toStopId ?? '*', formatTimeOfDay(leg.departure),
        formatTimeOfDay(leg.arrival), Math.round(leg.distanceMeters), leg.route?.shortName ?? null]), legs, `${from.name} to ${to.name}`);
      // The itinerary and the public text both say where the walk across leads.
      const across = journey.legs.findIndex((leg) => leg.fromStopId === '218101' || leg.fromStopId === '218120');
      assert.ok(itineraryLines(journey).some((line) => line.endsWith('walk 23 m (1 min) to another stop of Oppau')), `${from.name} to ${to.name}`);
      const text = renderPublicText(publicRouteDocument({ id: 'oppau', from, to, serviceDate: '2016-11-15', departure: parseTimeOfDay(departure) },
        journey, 'rnv'));
      assert.ok(text.includes(`  ${formatTimeOfDay(journey.legs[across].departure)}  walk  Oppau \u2192 another stop of Oppau (1.0 min)\n`), text);
    }

    // Leaving (8.6827213, 49.4250077) at 13:25:01 for 10 minutes: 37 stops by a ride and a walk
    // after it, 20 of them only past the horizon.
    const departure = parseTimeOfDay('13:25:01');
    const origin = { lon: 8.6827213, lat: 49.4250077 };
    const { timetable } = city.streets.routeEndpointTimetableMany(city.transit, {
      originLon: origin.lon, originLat: origin.lat, maximumWalkM: 1000, memberTimetableStops: city.memberTimetableStops,
      targetTimetableStops: Uint32Array.from({ length: city.timetable.stopCount }, (_, k) => k), excludedTrips: new Uint32Array(),
      departure, horizon: departure + 600, allowPreRideTransfers: true,
    });
    const reached = timetable.bestArrivals.filter(Number.isFinite);
    assert.deepEqual([reached.length, reached.filter((arrival) => arrival > departure + 600).length], [17, 0]);
    assert.equal(reachSurfaces(city, origin, departure, 10).reachedStops, 17);
  });
