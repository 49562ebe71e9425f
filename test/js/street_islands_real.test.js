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
const { planJourney } = require('../../tools/lib/coordinate-journey');
const { parseTimeOfDay } = require('../../tools/lib/clock');

const cities = {
  'Porto Alegre': {
    streets: sharedData('porto-alegre', 'poa_osm.pbf'), feed: sharedData('porto-alegre', 'poa_eptc.zip'), serviceDate: '2019-05-14',
    // The islands found, left out, joined and their walkways; the stops without a street, on
    // islands, and on networks apart from the city's with those networks, and the fewest and
    // most nodes of those: the figures of README.md, tools/README.md and doc/back-end.md. Most
    // EPTC stops lie beyond the extract.
    figures: { islands: [65, 56, 7, 75], stops: [1666, 4, 0, 0], networkNodes: [] },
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
    // The towns around Mannheim reach it only by roads closed to walkers: their stops stand on
    // networks of their own, which the report lists apart.
    figures: { islands: [154, 131, 20, 197], stops: [4, 8, 453, 14], networkNodes: [37, 6298] },
    // Universität: walking 742 m to MA Hauptbahnhof and one ride, not three rides by 18:25:27.
    journeys: [[[8.464927, 49.482285], '17:59:41', [8.484551, 49.481424], '18:22:36', 1]],
  },
};

// Each city prepared once, on first use, for both its tests.
const folders = [];
test.after(() => { for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true }); });
const preparedCities = new Map();
function preparedCity(name) {
  if (!preparedCities.has(name)) {
    const { feed, streets, serviceDate } = cities[name];
    const dir = tempDir('islands-real');
    folders.push(dir);
    preparedCities.set(name, { dir, log: prepareCoordinateCity({ feed, streets, serviceDate }, dir) });
  }
  return preparedCities.get(name);
}

for (const [name, { streets, feed, journeys, figures }] of Object.entries(cities)) {
  const skip = streets && feed ? false : `the ${name} extract or feed is not in the shared data folder`;
  test(`${name}: a point beside a street island gets its journey and its walk all the way; the preparation reports its islands and the stops no walk from the city reaches`, { skip }, () => {
    const { dir, log } = preparedCity(name);
    const report = (step) => log.find((entry) => entry.step === step).report;
    const { islands, islandsDropped, islandsJoined, islandWalkways } = report('streets');
    const { stopsWithoutStreetAccess: missed, separateStreetNetworks: networks } = report('access profile');
    const reasons = (reason) => missed.filter((stop) => stop.reason === reason).length;
    assert.deepEqual({ islands: [islands, islandsDropped, islandsJoined, islandWalkways],
      stops: [reasons('no_street_attachment'), reasons('street_island'), networks.flatMap((network) => network.stops).length, networks.length],
      networkNodes: networks.length === 0 ? [] : [Math.min(...networks.map((n) => n.nodes)), Math.max(...networks.map((n) => n.nodes))] },
    figures);
    const city = openCoordinateCity(dir, { prepared: log });
    try {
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
    } finally {
      city.shapes.close();
    }
  });

  test(`${name}: no pair of points loses its journey or arrives later than with the street islands kept as they are`, { skip }, () => {
    const { dir, log } = preparedCity(name);
    const pruned = openCoordinateCity(dir, { prepared: log });
    try {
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
    } finally {
      pruned.shapes.close();
    }
  });
}
