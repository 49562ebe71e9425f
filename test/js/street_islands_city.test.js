'use strict';
// Riders beside street fragments that lie beside other fragments: a city made here (an extract
// and a feed) whose islands with a stop lie beside footway networks that no street joins to the
// city's streets and no stop stands on, beside the city's streets, beside a town's own network
// with its own stops, which only a road closed to walkers joins to the city, and far from any.
// The snapshot tool joins an island only to the streets of stops, never to a stopless network:
// joined to one, that network would hold a stop, and the kernel would keep a point standing on
// it there, 20 m from the city's streets, with that one stop in reach. An island with a stop is
// never left out: one beside such a network alone is joined to the city within the snapping
// limit. Every pair of points, many of them on the fragments, gets its
// journey and arrives no later than with the islands kept as they are. The preparation's report
// lists the stop on the island left as it is as one no walk reaches, and the town's stops apart,
// on a network of their own.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers/street');
const { SyntheticExtract, metresFrom, lineFeed } = require('./helpers/synthetic_city');
const { cityWithIslandsKept, noJourneyLostOrLater } = require('./helpers/island_journeys');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { planJourney } = require('../../tools/lib/coordinate-journey');
const { random } = require('../../tools/lib/random');

const SERVICE_DATE = '2026-05-12';
const LAT = 49.48;
// A point `east` and `north` metres from (8.47, 49.48), and as a place.
const at = metresFrom(8.47, LAT);
const place = ([lon, lat], name = 'p') => ({ name, lon, lat });

// The streets, as chains and grids of nodes each given a highway class, all walkable:
//   city  10 x 10 residential streets 100 m apart, (0, 0) to (900, 900)
//   town  8 x 8 residential streets 40 m apart, (1300, 300) to (1580, 580), which only a road
//         closed to walkers joins to the city
//   F1    a footway network of 6 x 10 paths 12 m apart, (-80, 300) to (-20, 408): 60 nodes,
//         20 m west of the city's west street
//   I1    a service way of 3 nodes at (-130, 330..370), 50 m beyond F1 and 130 m from the city,
//         with the stop S1 on it, which would snap onto F1 without it
//   F2    a footway network of 10 x 6 paths 12 m apart, (300, -20) to (408, -80), 20 m south
//         of the city's south street
//   I2    a service way from (460, -60) to (460, -20): its nodes 52 m from F2 and 72, 57 and
//         45 m from the city's nearest node; the stop S2 on it
//   I3    a service way of 3 nodes at (1250, 400..440), 50 m west of the town and 350 m from the
//         city, with the stop S3 on it
//   I4    a driveway of 2 nodes at (450, 940..960), no stop on it
//   I5    a service way of 3 nodes at (-400, 600..640), 400 m from any street, with the stop S5
function streets() {
  const streets = new SyntheticExtract(at);
  const [residential, footway, service] = ['residential', 'footway', 'service'].map((highway) => ({ highway }));
  streets.grid(0, 0, 10, 10, 100, residential).grid(1300, 300, 8, 8, 40, residential).grid(-80, 300, 6, 10, 12, footway);
  streets.chain([[-130, 330], [-130, 350], [-130, 370]], service);
  streets.grid(300, -80, 10, 6, 12, footway);
  streets.chain([[460, -60], [460, -40], [460, -20]], service).chain([[1250, 400], [1250, 420], [1250, 440]], service);
  streets.chain([[450, 940], [450, 960]], service).chain([[-400, 600], [-400, 620], [-400, 640]], service);
  return streets;
}

// The lines, each a list of stops [id, east, north] a few metres beside their streets, a
// minute apart, both ways every 10 minutes from 07:00 to 10:00 (E every 30 minutes).
const LINES = {
  A: [['A0', 0, 5], ['A1', 150, 5], ['A2', 300, 5], ['A3', 450, 5], ['A4', 600, 5], ['A5', 750, 5], ['A6', 900, 5]],
  B: [['B0', 905, 0], ['B1', 905, 150], ['B2', 905, 300], ['B3', 905, 450], ['B4', 905, 600], ['B5', 905, 750], ['B6', 905, 900]],
  C: [['C6', 900, 895], ['C5', 750, 895], ['C4', 600, 895], ['C3', 450, 895], ['C2', 300, 895], ['C1', 150, 895], ['C0', 0, 895]],
  D: [['D0', 1305, 445], ['D1', 1440, 445], ['D2', 1575, 445], ['D3', 895, 450]],
  E: [['S5', -403, 620], ['S1', -133, 350], ['S2', 463, -40], ['S3', 1253, 420], ['E3', 5, 600]],
};

const dir = tempDir('islands-city');
let log;
test.before(() => {
  const files = { streets: path.join(dir, 'streets.osm.pbf'), feed: path.join(dir, 'feed.zip') };
  streets().write(files.streets);
  lineFeed(at, LINES, { headways: { E: 30 } }).writeZip(files.feed);
  log = prepareCoordinateCity({ ...files, serviceDate: SERVICE_DATE }, path.join(dir, 'city'));
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const report = (step) => log.find((entry) => entry.step === step).report;

test('no journey is lost or later where islands with stops lie beside stopless footway networks, beside the city and beside a town', () => {
  const pruned = openCoordinateCity(path.join(dir, 'city'), { prepared: log });
  try {
    const kept = cityWithIslandsKept(pruned, { streets: path.join(dir, 'streets.osm.pbf'), feed: path.join(dir, 'feed.zip') }, dir);
    // I4 left out; I2 joined to the city alone, I3 to the town: 3 walkways from I2's nodes
    // within 80 m of the city's streets, 3 from I3's; I1, beside F1 alone, joined to the city's
    // west street by 3 walkways of 130 m; I5, far from any, kept as it is.
    const { islands, islandsDropped, islandsJoinedWithin80m, islandsJoinedWithin160m, islandsKept, islandWalkways } = report('streets');
    assert.deepEqual({ islands, islandsDropped, islandsJoinedWithin80m, islandsJoinedWithin160m, islandsKept, islandWalkways },
      { islands: 5, islandsDropped: 1, islandsJoinedWithin80m: 2, islandsJoinedWithin160m: 1, islandsKept: 1, islandWalkways: 9 });

    // A point on F1 within 80 m of the city's west street is moved onto it, and walks to the
    // city's stops, S2 among them now, and over I1's walkways to S1; so is one on F2.
    const onF1 = place(at(-30, 354)), onF2 = place(at(354, -30));
    const reached = (city, p) => city.streets.routeEndpoint({ longitude: p.lon, latitude: p.lat, maximumWalkM: 1000, role: 'origin',
      disableCache: true }).memberIndices.map((m) => pruned.stop(pruned.memberTimetableStops[m]).stopId).sort();
    for (const p of [onF1, onF2]) {
      const [was, is] = [kept, pruned].map((city) => reached(city, p));
      assert.ok(was.length > 3 && was.every((stop) => is.includes(stop)), `${p.lon}, ${p.lat}: ${was} then ${is}`);
      assert.ok(is.includes('S2') && is.includes('S1') && !is.includes('S5'), `${p.lon}, ${p.lat}: ${is}`);
    }

    // Pairs from points on the fragments, on the islands and about the city and the town, to
    // points of the city and the town.
    const next = random(63);
    const jitter = ([x, y]) => place(at(x + (next() - 0.5) * 6, y + (next() - 0.5) * 6));
    const anywhere = () => place(at(-200 + next() * 1900, -150 + next() * 1150));
    const fragments = [[-20, 300], [-50, 340], [-80, 408], [-35, 380], [300, -20], [350, -50], [408, -80], [400, -30],
      [-130, 350], [460, -60], [460, -30], [1250, 420], [1300, 400], [450, 950]];
    const inTown = () => place(at(1300 + next() * 280, 300 + next() * 280));
    const inCity = () => place(at(next() * 900, next() * 900));
    const pairs = [];
    for (let i = 0; i < 100; i++) {
      const from = i < 56 ? jitter(fragments[i % fragments.length]) : anywhere();
      const to = next() < 0.3 ? inTown() : next() < 0.1 ? jitter(fragments[Math.floor(next() * fragments.length)]) : inCity();
      pairs.push({ from, to, departure: 7 * 3600 + 30 * 60 + Math.floor(next() * 3600) });
      pairs.push({ from: to, to: from, departure: 7 * 3600 + 30 * 60 + Math.floor(next() * 3600) });
    }
    const counts = noJourneyLostOrLater(pruned, kept, pairs, 'fragments beside fragments');
    // Most pairs have a journey either way; the islands joined give some an earlier one.
    assert.ok(counts.kept > 150 && counts.earlier > 20, JSON.stringify(counts));

    // From F1 to the city's far corner: the walk to the west street, then a ride.
    const { journey } = planJourney(pruned, { from: onF1, to: place(at(900, 900)), departure: 8 * 3600 });
    assert.ok(journey.legs.some((leg) => leg.kind === 'ride'));
  } finally {
    pruned.shapes.close();
  }
});

test('the report lists the stop on the island left as it is as one no walk reaches, and the town\'s stops apart, on a network of their own', () => {
  const { stopCount, stopsWithoutStreetAccess, separateStreetNetworks } = report('access profile');
  assert.equal(stopCount, Object.values(LINES).flat().length);
  assert.deepEqual(stopsWithoutStreetAccess.map(({ stopId, reason, nearestStreetM, islandStreetM }) => [stopId, reason, nearestStreetM, islandStreetM]),
    [['S5', 'street_island', 370, 3]]);  // the city's streets nearest it: I1, joined to them
  // The town's 64 nodes and 4,480 m of street, and I3's 3 nodes and 40 m joined to them by
  // three walkways of 50 m straight west to the town's west street (150 m, counted each way, as
  // the snapshot counts a one-way edge), two of them to points along it between its nodes,
  // which it gains as nodes; its nearest stop, S3 on I3, 353 m from the city's streets.
  assert.deepEqual(separateStreetNetworks, [{
    nodes: 69, streetMetres: 4820, nearestStreetM: 353,
    stops: ['D0', 'D1', 'D2', 'S3'].map((stopId) => ({ stopId, name: `Stop ${stopId}` })),
  }]);
});
