'use strict';
// An island a stop stands on is never left out: a place on it or beside it reaches the stop
// along it. A city made here (an extract and a feed) has three such islands of service ways
// beyond the 80 m of an island's walkways: I, 82 to 91 m east of the city's streets, with the
// stop S of a line across the city; J, 114 to 121 m west of them (its far end 230 m), with the
// stop T; and K, 130 m south of them across a river no way crosses, with the stop U. Left out,
// as an island whose stops snap onto the city's streets without it once was, J and K would
// leave the places beside them, 125 m from their far ends and farther than the snapping limit
// from any other street, with no street at all, and a place next to T would walk out to the
// city's street and back. The snapshot tool joins I and J within the snapping limit and keeps K
// as it is: those places ride from their island's stop, and no rider about I or across the city
// loses a journey against the city without the islands, or loses one or arrives later against
// the islands kept as they are.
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
const { parseTimeOfDay } = require('../../tools/lib/clock');

const SERVICE_DATE = '2026-05-12';
const at = metresFrom(8.47, 49.48);
const place = ([lon, lat], name = 'p') => ({ name, lon, lat });

// The city: 10 x 6 residential streets 100 m apart, (0, 0) to (900, 500); a river along
// y = -60; the islands I, J and K.
function streets() {
  const service = { highway: 'service' };
  return new SyntheticExtract(at).grid(0, 0, 10, 6, 100, { highway: 'residential' })
    .way([[-100, -60], [1000, -60]], { waterway: 'river' })
    .chain([[982, 200], [982, 220], [982, 240]], service, 'I')
    .chain([[-114, 260], [-114, 300], [-230, 300]], service, 'J')
    .chain([[400, -130], [500, -130], [500, -230]], service, 'K');
}

// A along the south street, B along the east street, F from S across the city to the west, G
// from T across it to the east, H from U north across the river and the city.
const LINES = {
  A: [['A0', 0, 5], ['A1', 300, 5], ['A2', 600, 5], ['A3', 900, 5]],
  B: [['B0', 905, 0], ['B1', 905, 250], ['B2', 905, 500]],
  F: [['S', 985, 220], ['F1', 450, 205], ['F2', 5, 205]],
  G: [['T', -117, 280], ['G1', 450, 295], ['G2', 895, 295]],
  H: [['U', 453, -133], ['H1', 455, 105], ['H2', 455, 405]],
};

const dir = tempDir('islands-reach');
const prepared = {};
test.before(() => {
  const feed = path.join(dir, 'feed.zip');
  lineFeed(at, LINES, { headways: { F: 15, G: 15, H: 15 } }).writeZip(feed);
  for (const [name, leaving] of [['pruned', []], ['without', ['I', 'J', 'K']]]) {
    const extract = path.join(dir, `${name}.osm.pbf`);
    streets().write(extract, { leaving });
    const folder = path.join(dir, name);
    prepared[name] = { extract, feed, folder, log: prepareCoordinateCity({ feed, streets: extract, serviceDate: SERVICE_DATE }, folder) };
  }
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('islands with a stop beyond the walkways\' reach are joined within the snapping limit or kept, never left out, and the places beside them ride from their stops', () => {
  const report = (step) => prepared.pruned.log.find((entry) => entry.step === step).report;
  // I joined by 3 walkways of 82 to 91 m, J by 2 of 114 and 121 m (its far end has no node of
  // the city within 160 m); K's two nearer nodes lie 130 m from the city across the river.
  const { islands, islandsDropped, islandsJoinedWithin80m, islandsJoinedWithin160m, islandsKept, islandWalkways, islandWalkwaysBarred } = report('streets');
  assert.deepEqual({ islands, islandsDropped, islandsJoinedWithin80m, islandsJoinedWithin160m, islandsKept, islandWalkways, islandWalkwaysBarred },
    { islands: 3, islandsDropped: 0, islandsJoinedWithin80m: 0, islandsJoinedWithin160m: 2, islandsKept: 1, islandWalkways: 5, islandWalkwaysBarred: 2 });
  assert.deepEqual(report('access profile').stopsWithoutStreetAccess.map(({ stopId, reason }) => [stopId, reason]), [['U', 'street_island']]);

  const [pruned, without] = ['pruned', 'without'].map((name) => openCoordinateCity(prepared[name].folder, { prepared: prepared[name].log }));
  try {
    // Beside J and beside K, 125 m from their far ends, leaving at 07:55, and next to T,
    // leaving at 07:58; each to a place by its line's next stop. The buses leave at 08:00.
    const cases = [
      ['beside J', at(-355, 300), 'T', at(450, 310), '07:55'],
      ['next to T', at(-125, 283), 'T', at(450, 310), '07:58'],
      ['beside K', at(500, -355), 'U', at(455, 120), '07:55'],
    ];
    for (const [what, from, boarding, to, departure] of cases) {
      const pair = { from: place(from, 'a'), to: place(to, 'b'), departure: parseTimeOfDay(`${departure}:00`) };
      const { journey } = planJourney(pruned, pair);
      const legs = JSON.stringify(journey?.legs.map((leg) => [leg.kind, leg.fromStopId, leg.toStopId, Math.round(leg.distanceMeters)]));
      const rides = journey?.legs.filter((leg) => leg.kind === 'ride') ?? [];
      assert.equal(rides[0]?.fromStopId, boarding, `${what}: ${legs}`);
      assert.equal(rides[0].departure, parseTimeOfDay('08:00:00'), `${what}: ${legs}`);
      // With the islands left out, the places beside J and K have no street; the one next to T
      // walks out to the city's street and back, 245 m instead of 17 m, and misses the bus.
      const left = planJourney(without, pair).journey;
      if (what === 'next to T') {
        assert.ok(journey.legs[0].distanceMeters < 20 && left.legs[0].distanceMeters > 200, `${what}: ${legs}`);
        assert.ok(left.arrival > journey.arrival, `${what}: ${left.arrival} against ${journey.arrival}`);
      } else {
        assert.equal(left, null, what);
      }
    }

    // Riders on and beside I, and in the city's east, to and from the city's west.
    const next = random(71);
    const nearS = () => place(at(820 + next() * 240, 120 + next() * 200));
    const west = () => place(at(next() * 350, next() * 500));
    const pairs = [];
    for (let i = 0; i < 80; i++) {
      const [from, to] = i % 2 === 0 ? [nearS(), west()] : [west(), nearS()];
      pairs.push({ from, to, departure: 7 * 3600 + 30 * 60 + Math.floor(next() * 3600) });
    }
    const { extract, feed } = prepared.pruned;
    const kept = cityWithIslandsKept(pruned, { streets: extract, feed }, dir);
    const counts = noJourneyLostOrLater(pruned, kept, pairs, 'beside an island joined within the snapping limit');
    // A place beside I walks to the city over I and its walkways, where without I it snaps onto
    // the city's streets: it may arrive later than then, never without a journey.
    for (const pair of pairs) {
      if (planJourney(without, pair).journey !== null) assert.ok(planJourney(pruned, pair).journey !== null, JSON.stringify(pair));
    }
    // S is boarded or left by many of them, reached from the city over I's walkways.
    const atS = pairs.filter((pair) => planJourney(pruned, pair).journey?.legs
      .some((leg) => leg.kind === 'ride' && (leg.fromStopId === 'S' || leg.toStopId === 'S'))).length;
    assert.ok(counts.kept > 70 && counts.earlier > 15 && atS > 15, `${JSON.stringify(counts)}, ${atS} riding from or to S`);
  } finally {
    pruned.shapes.close();
    without.shapes.close();
  }
});
