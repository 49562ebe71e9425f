'use strict';
// An island a stop stands on is never left out: a place on it or beside it reaches the stop
// along it. A city made here (./helpers/islands_reach_city) has six such islands of service
// ways whose nodes lie beyond the 80 m of an island's walkways from the city's nodes: I, 82 m
// east of the city's streets, with the stop S of a line across the city; J, 114 m west of them
// (its far end 230 m), with the stop T; K, 130 m south of them across a river no way crosses,
// with the stop U; L, 60 m east of a street whose nodes lie 600 m apart and more than 220 m from
// L's (M's 190 m), with the stop V; M, 20 m east of that street near its south end, 122 and
// 151 m from that end, with the stop W; and P, with the stop X, one of whose nodes lies 76 m
// from the city's north street (91 m from its nodes), another 85.6 m from the end of a side
// street, and a third 85.6 m from Q, a network of 56 nodes with the stop Y that no street of
// the city comes within 80 m of. Left out, as an island whose stops snap onto the city's
// streets without it once was, J and K would leave the places beside them, 125 m from their far
// ends and farther than the snapping limit from any other street, with no street at all, and a
// place next to T would walk out to the city's street and back. The snapshot tool joins I and J
// within the snapping limit, L, M and P within 80 m, each node with a point of the streets
// within the snapping limit to the nearest, which it adds to the streets where it lies between
// their nodes, and keeps K as it is: the places beside I, J and K ride from their island's
// stop, those beside L and M walk over their island to the street beside it, one on the side
// street walks over P's walkway from its end to X, and one on Q over P's walkway to Q, which
// joins Q to the city, where with walkways from P's nodes within 80 m alone it had no walk at
// all; and no rider about I or across the city loses a journey against the city without the
// islands, or loses one or arrives later against the islands kept as they are. Along the city's
// east street three more scenes (the second test): R beside a motorroad, Z inside a river's
// water area, and N, a network of stops behind the island S2; and two beyond N (the third): SP
// beside a railway's main line and its spur, and CU beside a ramp in a cutting.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers/street');
const { at, writeIslandsReachCity } = require('./helpers/islands_reach_city');
const { cityWithIslandsKept, noJourneyLostOrLater } = require('./helpers/island_journeys');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { planJourney } = require('../../tools/lib/coordinate-journey');
const { random } = require('../../tools/lib/random');
const { parseTimeOfDay } = require('../../tools/lib/clock');

const SERVICE_DATE = '2026-05-12';
const place = ([lon, lat], name = 'p') => ({ name, lon, lat });

// The metres of the walk from `from` to `to` at noon in `city`, when no bus runs.
function walkAtNoon(city, from, to) {
  const { journey } = planJourney(city, { from: place(from, 'a'), to: place(to, 'b'), departure: parseTimeOfDay('12:00:00') });
  assert.equal(journey?.legs.length, 1, JSON.stringify(journey?.legs));
  return journey.legs[0].distanceMeters;
}

const dir = tempDir('islands-reach');
const prepared = {};
test.before(() => {
  const files = writeIslandsReachCity(dir);
  for (const [name, extract] of [['pruned', files.islands], ['without', files.without]]) {
    const folder = path.join(dir, name);
    prepared[name] = { extract, feed: files.feed, nodeToNode: files.nodeToNode, folder,
      log: prepareCoordinateCity({ feed: files.feed, streets: extract, serviceDate: SERVICE_DATE }, folder) };
  }
});
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('islands with a stop beyond the walkways\' reach of the city\'s nodes are joined to the nearest points of its streets or kept, never left out, and the places beside them ride from their stops or walk over them to the street beside them', () => {
  const report = (step) => prepared.pruned.log.find((entry) => entry.step === step).report;
  // I joined by 3 walkways of 82 m, J by 2 of 114 m (its far end has no street of the city within
  // 160 m), L by 3 of 60 m, M by 2 of 20 m, P by 4: 76 m to the city's north street, 85.6 m to
  // the end of the side street and two of 85.6 m to Q; 10 nodes added along the streets, where
  // I's, J's, L's and M's walkways, P's to the north street and one of P's to Q meet them
  // between their nodes. K's two nearer nodes lie 130 m from the city across the river. Of the
  // scenes along the east street (the next tests): S2 by 6 of 3 m, R by 3 of 85 m and Z by 5 of
  // 85 m (its node on the river's line by none), SP by 4 of 60 m and CU by 3 of 70 m, 23 more
  // nodes added, 4 where N's walkways meet the east street.
  const { islands, islandsDropped, islandsJoinedWithin80m, islandsJoinedWithin160m, islandsKept, islandWalkways, islandWalkwaysBarred,
    islandWalkwayMetres, islandStreetNodesAdded } = report('streets');
  assert.deepEqual({ islands, islandsDropped, islandsJoinedWithin80m, islandsJoinedWithin160m, islandsKept, islandWalkways, islandWalkwaysBarred,
    islandWalkwayMetres, islandStreetNodesAdded }, { islands: 11, islandsDropped: 0, islandsJoinedWithin80m: 6, islandsJoinedWithin160m: 4,
    islandsKept: 1, islandWalkways: 35, islandWalkwaysBarred: 18,
    islandWalkwayMetres: Math.round(3 * 82 + 2 * 114 + 3 * 60 + 2 * 20 + 76 + 3 * 85.6 + 6 * 3 + 3 * 85 + 5 * 85 + 4 * 60 + 3 * 70),
    islandStreetNodesAdded: 33 });
  assert.deepEqual(report('access profile').stopsWithoutStreetAccess.map(({ stopId, reason }) => [stopId, reason]), [['U', 'street_island']]);
  // Q, joined to the city over P, is no network apart from it.
  assert.deepEqual(report('access profile').separateStreetNetworks, []);

  const [pruned, without] = ['pruned', 'without'].map((name) => openCoordinateCity(prepared[name].folder, { prepared: prepared[name].log }));
  try {
    // Beside J and beside K, 125 m from their far ends, leaving at 07:55, and next to T,
    // leaving at 07:58, each to a place by its line's next stop, riding from its island's stop
    // (the buses leave at 08:00); beside L and beside M at noon, when no bus runs, each walking
    // to a place on the street beside its island: from 25 m beside L (35 m from the street) over
    // L and a walkway of 60 m, 230 m in all, where with L kept as it is it had no journey; from
    // 12 m beside M (32 m from the street) over M and a walkway of 20 m, 97 m in all, not 359 m
    // over a walkway of 122 m to the street's far end and back along it; on the side street, 9 m
    // beside it and 16 m from its end, and on Q, at noon, each walking to X over P: 138 m over the
    // walkway from the side street's end, not 358 m round by the north street and P's walkway of
    // 76 m, and 280 m over a walkway from Q, where with walkways from P's nodes within 80 m alone
    // Q had no walk to X at all.
    const cases = [
      ['beside J', at(-355, 300), at(450, 310), '07:55', 'T'],
      ['next to T', at(-125, 283), at(450, 310), '07:58', 'T'],
      ['beside K', at(500, -355), at(455, 120), '07:55', 'U'],
      ['beside L', at(935, 860), at(895, 1000), '12:00', 230],
      ['beside M', at(932, 640), at(895, 700), '12:00', 97],
      ['on the side street', at(-45, 610), at(53, 650), '12:00', 138],
      ['on Q', at(150, 826.6), at(53, 650), '12:00', 280],
    ];
    for (const [what, from, to, departure, then] of cases) {
      const pair = { from: place(from, 'a'), to: place(to, 'b'), departure: parseTimeOfDay(`${departure}:00`) };
      const { journey } = planJourney(pruned, pair);
      const legs = JSON.stringify(journey?.legs.map((leg) => [leg.kind, leg.fromStopId, leg.toStopId, Math.round(leg.distanceMeters)]));
      if (typeof then === 'number') {
        assert.equal(journey?.legs.length, 1, `${what}: ${legs}`);
        assert.ok(journey.legs[0].kind === 'walk' && Math.abs(journey.legs[0].distanceMeters - then) < 1, `${what}: ${legs}`);
        continue;
      }
      const rides = journey?.legs.filter((leg) => leg.kind === 'ride') ?? [];
      assert.equal(rides[0]?.fromStopId, then, `${what}: ${legs}`);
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

// The scenes along the east street. R's walkways go to the street on its own side of the
// motorroad, not across it to the nearer east street, and Z's to the east street on its own
// bank, not across the river, though its west end touches the river's line: before, the
// walkways across the motorroad, and across the river's line beside that end, were drawn (a
// walk from beside R to the east street across the motorroad 90 m, from beside Z to the south
// street across the river 90 m), where a walker goes round by the end of the street (755 m) or
// by the bridge (925 m). N is joined to the east street by walkways of its own (8 m, from its
// south side's nodes), though each of S2's nodes has its walkway to the street beside it, 3 m
// off, none to N 5 m off, and N stood apart from the city's streets. Against the walkways of the
// rule before, which joined S2 to N's and the street's nearest nodes, 82 to 88 m off, and so N to
// the city, a rider on or beside N loses no journey; one leaving S2's stop for N's square walks
// round by N's south side where that rule's walkway ran straight into the square, and may
// arrive a few minutes later (without N's walkways, 49 of 200 such pairs had no journey).
test('a walkway crosses no motorroad closed to walkers and no river, a network of stops beside the streets is joined whatever island lies between', () => {
  const report = (step) => prepared.pruned.log.find((entry) => entry.step === step).report;
  const { networksJoined, networkWalkways, networkWalkwayMetres, networkWalkwaysBarred, walkwaysBarred } = report('streets');
  assert.deepEqual({ networksJoined, networkWalkways, networkWalkwayMetres, networkWalkwaysBarred, walkwaysBarred },
    { networksJoined: 1, networkWalkways: 4, networkWalkwayMetres: 32, networkWalkwaysBarred: 0,
      walkwaysBarred: { waterway: 8, railway: 4, motorway: 0, motorroad: 3, water: 0, earthwork: 3 } });
  assert.deepEqual(report('access profile').separateStreetNetworks, []);
  const pruned = openCoordinateCity(prepared.pruned.folder, { prepared: prepared.pruned.log });
  try {
    const walk = (from, to) => walkAtNoon(pruned, from, to);
    const roundR = walk(at(1150, 1180), at(1150, 1095));
    assert.ok(roundR > 700 && roundR < 800, `from beside R across the motorroad: ${roundR} m`);
    const roundZ = walk(at(1550, 1010), at(1550, 965));
    assert.ok(roundZ > 850 && roundZ < 1000, `from beside Z across the river: ${roundZ} m`);
    const fromN = walk(at(2130, 1250), at(2100, 1095));
    assert.ok(fromN < 450, `from N to the east street: ${fromN} m`);

    // Riders on and beside N and S2, to and from places beside the east street, against the city
    // with S2's walkways of the rule before and the islands kept as they are.
    const { feed, nodeToNode } = prepared.pruned;
    const before = cityWithIslandsKept(pruned, { streets: nodeToNode, feed }, dir);
    const next = random(92);
    const onN = () => place(next() < 0.7 ? at(2060 + next() * 140, 1190 + next() * 120) : at(1960 + next() * 330, 1095 + next() * 20));
    const beside = () => place(at(900 + next() * 1400, 1070 + next() * 60));  // within 30 m of the east street
    const counts = { kept: 0, earlier: 0, later: 0 };
    for (let i = 0; i < 60; i++) {
      const [from, to] = i % 2 === 0 ? [onN(), beside()] : [beside(), onN()];
      const departure = (i % 3 === 0 ? 12 * 3600 : 7 * 3600) + Math.floor(next() * 3600);
      const [was, is] = [before, pruned].map((city) => planJourney(city, { from, to, departure }).journey);
      const label = `(${from.lon}, ${from.lat}) to (${to.lon}, ${to.lat}) at ${departure}`;
      if (was === null) continue;
      counts.kept += 1;
      assert.ok(is !== null, `${label}: no journey, where one arrived at ${was.arrival} with the walkways of the rule before`);
      assert.ok(is.arrival <= was.arrival + 300, `${label}: arrives at ${is.arrival}, at ${was.arrival} with the walkways of the rule before`);
      counts.earlier += is.arrival < was.arrival;
      counts.later += is.arrival > was.arrival;
    }
    assert.ok(counts.kept === 60 && counts.earlier > 30 && counts.later < 10, JSON.stringify(counts));
  } finally {
    pruned.shapes.close();
  }
});

// The scenes east of N, each a walkway the check drew before across what a walker crosses only
// where another way crosses it. SP's nearest points lie across a railway's main line, 20 to 22 m
// from a service road's level crossing of a spur that leaves the main line at a switch inside its
// way: a crossing of the spur, a track of its own, lets nothing across the main line, so SP's
// walkways go to the street on its own side, where before the check joined the spur to the main
// line and let them across. CU's nearest points lie across a ramp in a cutting closed to walkers
// (secondary_link, cutting=yes, foot=no, sidewalk=none), which before was a main road closed to
// walkers and no barrier: its walkways go to the street on its own side. A walk from beside
// either island to the east street goes round by that street, as a walker does (before: 85 m
// from beside SP over its walkway and the service road, 80 m from beside CU).
test('a walkway crosses a railway only beside a crossing of that very track, not of a spur joined to it, and no road in a cutting', () => {
  const report = (step) => prepared.pruned.log.find((entry) => entry.step === step).report;
  assert.deepEqual(report('streets').walkwaysBarred, { waterway: 8, railway: 4, motorway: 0, motorroad: 3, water: 0, earthwork: 3 });
  const pruned = openCoordinateCity(prepared.pruned.folder, { prepared: prepared.pruned.log });
  try {
    const walk = (from, to) => walkAtNoon(pruned, from, to);
    const roundSP = walk(at(2610, 1175), at(2610, 1095));
    assert.ok(roundSP > 700 && roundSP < 850, `from beside SP across the main line: ${roundSP} m`);
    const roundCU = walk(at(3150, 1175), at(3150, 1095));
    assert.ok(roundCU > 650 && roundCU < 800, `from beside CU across the ramp in its cutting: ${roundCU} m`);
  } finally {
    pruned.shapes.close();
  }
});
