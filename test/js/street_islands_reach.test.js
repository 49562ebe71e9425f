'use strict';
// An island a stop stands on leaves that stop no less reachable than the stop would be without
// it. A city made here (an extract and a feed) has a service way I 82 to 91 m east of its
// streets, beyond the 80 m of an island's walkways, with the stop S of a line across the city on
// it. Kept as it was, I held S: no walk from the city reached S, and a rider beside it walked to
// the other lines instead. The snapshot tool leaves I out, S snapping past it onto the city's
// streets as it would without I; riders near S and across the city are planned against the same
// city prepared from the extract without I, and no journey is lost or arrives later.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers/street');
const { SyntheticExtract, metresFrom, lineFeed } = require('./helpers/synthetic_city');
const { noJourneyLostOrLater } = require('./helpers/island_journeys');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { planJourney } = require('../../tools/lib/coordinate-journey');
const { random } = require('../../tools/lib/random');

const SERVICE_DATE = '2026-05-12';
const at = metresFrom(8.47, 49.48);
const place = ([lon, lat]) => ({ name: 'p', lon, lat });

// The city: 10 x 6 residential streets 100 m apart, (0, 0) to (900, 500); I a service way of 3
// nodes at (982, 200..240).
function streets() {
  return new SyntheticExtract(at).grid(0, 0, 10, 6, 100, { highway: 'residential' })
    .chain([[982, 200], [982, 220], [982, 240]], { highway: 'service' }, 'I');
}

// A along the south street, B along the east street, F from S across the city to the west.
const LINES = {
  A: [['A0', 0, 5], ['A1', 300, 5], ['A2', 600, 5], ['A3', 900, 5]],
  B: [['B0', 905, 0], ['B1', 905, 250], ['B2', 905, 500]],
  F: [['S', 985, 220], ['F1', 450, 205], ['F2', 5, 205]],
};

const dir = tempDir('islands-reach');
const prepared = {};
test.before(() => {
  const feed = path.join(dir, 'feed.zip');
  lineFeed(at, LINES, { headways: { F: 15 } }).writeZip(feed);
  for (const [name, leaving] of [['pruned', []], ['without', ['I']]]) {
    const extract = path.join(dir, `${name}.osm.pbf`);
    streets().write(extract, { leaving });
    const folder = path.join(dir, name);
    prepared[name] = { folder, log: prepareCoordinateCity({ feed, streets: extract, serviceDate: SERVICE_DATE }, folder) };
  }
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('an island beyond the walkways\' reach of the city is left out, so that its stop is reached as it would be without it', () => {
  const { islands, islandsDropped, islandsSnappedPast, islandsJoined } = prepared.pruned.log.find((entry) => entry.step === 'streets').report;
  assert.deepEqual({ islands, islandsDropped, islandsSnappedPast, islandsJoined },
    { islands: 1, islandsDropped: 1, islandsSnappedPast: 1, islandsJoined: 0 });
  const [pruned, without] = ['pruned', 'without'].map((name) => openCoordinateCity(prepared[name].folder, { prepared: prepared[name].log }));
  try {
    // Riders on and beside I, and in the city's east, to and from the city's west.
    const next = random(71);
    const nearS = () => place(at(820 + next() * 240, 120 + next() * 200));
    const west = () => place(at(next() * 350, next() * 500));
    const pairs = [];
    for (let i = 0; i < 80; i++) {
      const [from, to] = i % 2 === 0 ? [nearS(), west()] : [west(), nearS()];
      pairs.push({ from, to, departure: 7 * 3600 + 30 * 60 + Math.floor(next() * 3600) });
    }
    const counts = noJourneyLostOrLater(pruned, without, pairs, 'beside an island left out', 'without it');
    // S is boarded or left by many of them, as it would be without I.
    const atS = pairs.filter((pair) => planJourney(pruned, pair).journey?.legs
      .some((leg) => leg.kind === 'ride' && (leg.fromStopId === 'S' || leg.toStopId === 'S'))).length;
    assert.ok(counts.kept > 70 && atS > 15, `${JSON.stringify(counts)}, ${atS} riding from or to S`);
  } finally {
    pruned.shapes.close();
    without.shapes.close();
  }
});
