'use strict';
// Walks between stops standing together: two stops a few metres apart whose streets meet only
// far away (as a roads-only extract joins a bus stop and a tram stop across a trunk road) get a
// walk across, so a rider changes there, unless the feed times or forbids the pair; a walk along
// the streets between stops standing together stands where it is no longer than the walk across.
// A rider at one of them walks across to the first ride, one leaving the last ride walks across
// to the other, and one going from one to the other walks across. The walks stopWalks adds equal a
// brute-force pass over every pair of stops, on seeded random cities around the earth (near a
// pole, across the antimeridian), barriers about some of them barring some walks across; stops
// at one point past the bound are refused.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const AdmZip = require('adm-zip');
const { prepareCoordinateCity, openCoordinateCity } = require('../../../tools/lib/coordinate-city');
const { planJourney } = require('../../../tools/lib/coordinate-journey');
const { stopWalks, TOGETHER_M, ONE_NAME_M, DETOUR } = require('../../../tools/lib/stop-walks');
const { greatCircleMetres } = require('../../../tools/lib/footpaths');
const { KINDS } = require('../../../tools/lib/street-barriers');
const { parseTimeOfDay, formatTimeOfDay } = require('../../../tools/lib/clock');
const { random } = require('../../../tools/lib/random');
const { bruteForceBarred } = require('../helpers/barrier_reference');

const SERVICE_DATE = '2026-05-12';
// Two streets running east, South on LAT and North 13.3 m north of it, joined at their west
// ends and at 74.974 W only: stops facing each other across them are joined along the streets
// by more than 1.2 km, but for V1 and V2, 170 m apart that way, and W1 and W2, 20 m apart along
// the southern one.
const LAT = 45;
const NORTH = LAT + 0.00012;
const STOPS = {
  A: [-75.005, LAT], X1: [-74.995, LAT], X2: [-74.995, NORTH], Y1: [-74.993, LAT], Y2: [-74.9927, NORTH],
  Z1: [-74.991, LAT], Z2: [-74.9907, NORTH], V1: [-74.975, LAT], V2: [-74.975, NORTH], B: [-74.98, NORTH],
  W1: [-74.985, LAT], W2: [-74.98474, LAT],
};
// Y1 and Y2, 27 m apart, share a name; Z1 and Z2, as far apart, do not.
const NAMES = { Y1: 'Market', Y2: 'Market' };
const LINES = {
  R1: [['A', '08:00:00'], ['X1', '08:10:00']],
  R2: [['X2', '08:12:00'], ['B', '08:20:00']],
  R2b: [['X2', '08:20:00'], ['B', '08:28:00']],
  R3: [['A', '08:30:00'], ['Y1', '08:40:00']],
  R4: [['Y2', '08:42:00'], ['B', '08:50:00']],
  R5: [['A', '09:00:00'], ['Z1', '09:10:00']],
  R6: [['Z2', '09:12:00'], ['B', '09:20:00']],
  R7: [['V1', '10:00:00'], ['V2', '10:05:00']],
  R8: [['W1', '11:00:00'], ['W2', '11:05:00']],
  R9: [['A', '12:00:00'], ['X1', '12:02:00']],
};

function feed(transfers) {
  const files = {
    'agency.txt': 'agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://example.org,America/Toronto\n',
    'stops.txt': `stop_id,stop_name,stop_lat,stop_lon\n${Object.entries(STOPS)
      .map(([id, [lon, lat]]) => `${id},${NAMES[id] ?? `Stop ${id}`},${lat},${lon}\n`).join('')}`,
    'routes.txt': `route_id,route_short_name,route_long_name,route_type\n${Object.keys(LINES).map((r) => `${r},${r},,3\n`).join('')}`,
    'trips.txt': `route_id,service_id,trip_id\n${Object.keys(LINES).map((r) => `${r},WK,T${r}\n`).join('')}`,
    'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
      + 'WK,1,1,1,1,1,1,1,20260101,20261231\n',
    'stop_times.txt': `trip_id,arrival_time,departure_time,stop_id,stop_sequence\n${Object.entries(LINES).flatMap(([r, calls]) => calls.map(
      ([stop, time], k) => `T${r},${time},${time},${stop},${k + 1}\n`)).join('')}`,
  };
  if (transfers) files['transfers.txt'] = `from_stop_id,to_stop_id,transfer_type,min_transfer_time\n${transfers}`;
  return files;
}

// The two streets: a node every 0.001 degrees from 75.01 W to 74.97 W and at each stop on them.
function streetGraph() {
  const nodes = [];
  const twoWay = [];
  const street = (lat) => {
    const lons = new Set(Object.values(STOPS).filter(([, at]) => at === lat).map(([lon]) => lon));
    for (let k = 0; k <= 40; ++k) lons.add(Number((-75.01 + k / 1000).toFixed(4)));
    const first = nodes.length;
    [...lons].sort((a, b) => a - b).forEach((lon, i) => {
      nodes.push([lon, lat]);
      if (i > 0) twoWay.push([first + i - 1, first + i]);
    });
    return (lon) => first + nodes.slice(first).findIndex(([at]) => at === lon);
  };
  const [south, north] = [street(LAT), street(NORTH)];
  twoWay.push([south(-75.01), north(-75.01)], [south(-74.974), north(-74.974)]);
  return { nodes, twoWay };
}

const near = (id) => ({ name: `near ${id}`, lon: STOPS[id][0], lat: STOPS[id][1] });
const ridden = (journey) => journey?.legs.filter((leg) => leg.kind === 'ride').map((leg) => leg.tripId) ?? [];

let workDir;
test.before(() => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-stop-walks-'));
  fs.writeFileSync(path.join(workDir, 'streets.json'), JSON.stringify(streetGraph()));
});
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

test('stops standing together whose streets meet only far away: a rider walks across, unless the feed times or forbids the pair', () => {
  const acrossM = (a, b) => greatCircleMetres(...STOPS[a], ...STOPS[b]) * DETOUR;
  const across = (a, b) => Math.round(acrossM(a, b) * 10) / 10;
  const cases = [
    // label, transfers.txt rows, preparation options, rides from A leaving 07:55, the walk X1 to X2: seconds, metres
    ['no transfers.txt: the walk takes the change time', null, {}, ['TR1', 'TR2'], [60, across('X1', 'X2')]],
    ['a change time of 0: the walk\'s own seconds', null, { changeSeconds: 0 }, ['TR1', 'TR2'],
      [Math.ceil(acrossM('X1', 'X2') / (4.8 / 3.6)), across('X1', 'X2')]],
    // Walking to X1 and across it in 5 minutes catches TR2: the walk between stops follows the walk
    // to the first stop as it follows a ride.
    ['the feed times the pair at 5 minutes: the straight line', 'X1,X2,2,300\n', {}, ['TR2'],
      [300, greatCircleMetres(...STOPS.X1, ...STOPS.X2)]],
    ['the feed forbids the pair: the ride changes at Market later', 'X1,X2,3,\n', {}, ['TR3', 'TR4'], null],
  ];
  cases.forEach(([label, transfers, options, rides, change], k) => {
    const dir = path.join(workDir, `city-${k}`);
    const zip = new AdmZip();
    for (const [name, text] of Object.entries(feed(transfers))) zip.addFile(name, Buffer.from(text, 'utf8'));
    zip.writeZip(`${dir}.zip`);
    const streets = path.join(workDir, 'streets.json');
    const log = prepareCoordinateCity({ feed: `${dir}.zip`, streets, serviceDate: SERVICE_DATE, ...options }, dir);
    const city = openCoordinateCity(dir, { prepared: log });
    try {
      // The ride (with a change time of 0, walking to Y1, across to Y2 and on arrives a little
      // earlier than each ride here).
      const plan = (at) => planJourney(city, { from: near('A'), to: near('B'), departure: parseTimeOfDay(at) }).ride;
      const journey = plan('07:55:00');
      assert.deepEqual(ridden(journey), rides, label);
      if (change !== null) {
        const walk = journey.legs.find((leg) => leg.fromStopId === 'X1');
        assert.deepEqual([walk.kind, walk.fromStopId, walk.toStopId, walk.arrival - walk.departure, walk.distanceMeters],
          ['walk', 'X1', 'X2', ...change], label);
      }
      // Of one name, 27 m apart: a change; of two names as far apart: none.
      assert.deepEqual(ridden(plan('08:25:00')).slice(0, 2), ['TR3', 'TR4'], label);
      assert.notDeepEqual(ridden(plan('08:55:00')).slice(0, 2), ['TR5', 'TR6'], label);

      // The walks across: both ways between X1 and X2 (but for a pair the feed times or forbids),
      // between Y1 and Y2, and between V1 and V2 instead of their 170 m along the streets; W1 and
      // W2 keep their shorter walk along the street.
      const { stopIds } = city.city.serviceTimetable;
      const walks = JSON.parse(fs.readFileSync(path.join(dir, 'stop-walks.json'), 'utf8'));
      const walked = new Map(walks.fromStops.map((a, w) => [`${stopIds[a]},${stopIds[walks.toStops[w]]}`, walks.metres[w]]));
      const expected = [['X1', 'X2'], ['X2', 'X1'], ['Y1', 'Y2'], ['Y2', 'Y1'], ['V1', 'V2'], ['V2', 'V1']]
        .filter(([a, b]) => !transfers?.startsWith(`${a},${b}`));
      for (const [a, b] of expected) assert.equal(walked.get(`${a},${b}`), across(a, b), `${label}: ${a} to ${b}`);
      assert.equal(walked.has('Z1,Z2'), false, label);
      const streetM = greatCircleMetres(...STOPS.W1, ...STOPS.W2);
      assert.ok(Math.abs(walked.get('W1,W2') - streetM) < 1 && walked.get('W1,W2') < across('W1', 'W2'), `${label}: ${walked.get('W1,W2')}`);
      const report = log.find((entry) => entry.step === 'stop walks').report;
      assert.equal(report.togetherWalks, expected.length, label);
      assert.equal(report.walks + report.togetherWalks, walks.fromStops.length, label);
    } finally {
      city.shapes.close();
    }
  });
});

test('a walk across joins the stop a rider stands at to the first ride, the last ride to the stop a rider goes to, and the two stops with no ride', () => {
  const dir = path.join(workDir, 'city-ends');
  const zip = new AdmZip();
  for (const [name, text] of Object.entries(feed(null))) zip.addFile(name, Buffer.from(text, 'utf8'));
  zip.writeZip(`${dir}.zip`);
  const log = prepareCoordinateCity({ feed: `${dir}.zip`, streets: path.join(workDir, 'streets.json'), serviceDate: SERVICE_DATE }, dir);
  const city = openCoordinateCity(dir, { prepared: log });
  const across = greatCircleMetres(...STOPS.X1, ...STOPS.X2) * DETOUR;
  try {
    const cases = [
      // label, from, to, leaving, the journey's legs: [kind, from, to, leaves, arrives] (a place as *)
      ['at X1 for B: across, then the ride from X2', 'X1', 'B', '08:05:00', [
        ['walk', '*', 'X1', '08:11:00', '08:11:00'], ['walk', 'X1', 'X2', '08:11:00', '08:12:00'],
        ['ride', 'X2', 'B', '08:12:00', '08:20:00'], ['walk', 'B', '*', '08:20:00', '08:20:00']]],
      ['at A for X2: the ride to X1, then across', 'A', 'X2', '11:55:00', [
        ['walk', '*', 'A', '12:00:00', '12:00:00'], ['ride', 'A', 'X1', '12:00:00', '12:02:00'],
        ['walk', 'X1', 'X2', '12:02:00', '12:03:00'], ['walk', 'X2', '*', '12:03:00', '12:03:00']]],
      // Not a ride away and back to walk across after it: across, with no ride.
      ['at X1 for X2: across', 'X1', 'X2', '08:05:00', [
        ['walk', '*', 'X1', '08:05:00', '08:05:00'], ['walk', 'X1', 'X2', '08:05:00', '08:06:00'],
        ['walk', 'X2', '*', '08:06:00', '08:06:00']]],
    ];
    for (const [label, from, to, at, legs] of cases) {
      const { journey } = planJourney(city, { from: near(from), to: near(to), departure: parseTimeOfDay(at) });
      assert.deepEqual(journey.legs.map((leg) => [leg.kind, leg.fromStopId ?? '*', leg.toStopId ?? '*', formatTimeOfDay(leg.departure),
        formatTimeOfDay(leg.arrival)]), legs, label);
      const walk = journey.legs.find((leg) => leg.fromStopId === 'X1' && leg.toStopId === 'X2');
      assert.equal(walk.distanceMeters, Math.round(across * 10) / 10, label);
    }
  } finally {
    city.shapes.close();
  }
});

// A city of `n` stops in clusters of about 300 m, each at a random place on the earth or near a
// pole or the antimeridian; with random names, stops not served or without a position, pairs
// the feed times or forbids, stations, and a street graph of random pairs of members: what
// stopWalks reads of a city.json and of the streets.
function randomCity(next, n) {
  const centres = Array.from({ length: 6 }, (_, c) => {
    if (c === 0) return [179.9995, next() * 120 - 60];
    if (c === 1) return [next() * 360 - 180, 89.999];
    return [next() * 360 - 180, next() * 160 - 80];
  });
  const coordinates = [];
  for (let k = 0; k < n; ++k) {
    const [lon, lat] = centres[Math.floor(next() * centres.length)];
    const roll = next();
    if (roll < 0.04) coordinates.push(null, null);
    else if (roll < 0.07) coordinates.push(0, 0);
    else {
      const y = lat + (next() - 0.5) * 0.003;
      let x = lon + ((next() - 0.5) * 0.003) / Math.max(0.05, Math.cos((y * Math.PI) / 180));
      if (x > 180) x -= 360;
      coordinates.push(x, Math.min(90, y));
    }
  }
  const stopIds = Array.from({ length: n }, (_, k) => `s${k}`);
  const pairs = (count) => Array.from({ length: count }, () => [Math.floor(next() * n), Math.floor(next() * n)]);
  const given = pairs(n / 4);
  const forbidden = pairs(n / 4);
  // Three stations of two to four stops, no stop in two.
  const shuffled = stopIds.map((_, k) => k).sort(() => next() - 0.5);
  const stations = [[0, 2], [2, 5], [5, 9]].map(([from, to]) => shuffled.slice(from, to));
  const memberStopIds = [...stopIds, 'unknown'].sort(() => next() - 0.5);
  const graph = { fromMemberIndices: [], toMemberIndices: [], distancesM: [] };
  const seen = new Set();
  for (let i = 0; i < 3 * n; ++i) {
    const [a, b] = [Math.floor(next() * memberStopIds.length), Math.floor(next() * memberStopIds.length)];
    if (a === b || seen.has(`${a},${b}`)) continue;
    seen.add(`${a},${b}`);
    graph.fromMemberIndices.push(a);
    graph.toMemberIndices.push(b);
    graph.distancesM.push(next() * 300);
  }
  const city = {
    serviceTimetable: { stopIds },
    stopNames: stopIds.map(() => ['', 'North', 'South', 'Market'][Math.floor(next() * 4)]),
    timetableKernel: { changeSeconds: Math.floor(next() * 121) },
    timetablePreparation: {
      retainedStops: stopIds.map(() => (next() < 0.9 ? 1 : 0)),
      coordinates,
      transferFrom: given.map(([a]) => a), transferTo: given.map(([, b]) => b),
      forbiddenFrom: forbidden.map(([a]) => a), forbiddenTo: forbidden.map(([, b]) => b),
      stationOffset: stations.reduce((offsets, members) => [...offsets, offsets.at(-1) + members.length], [0]),
      stationMembers: stations.flat(),
    },
  };
  // Barrier lines about half the centres, of segments of 20 to 200 m, and crossings of them on
  // them and beside them.
  const barriers = { kinds: KINDS, lineKinds: [], segments: [], segmentLines: [], crossings: [], crossingLines: [] };
  const wrap = (lon) => (lon >= 180 ? lon - 360 : lon);
  for (const [lon, lat] of centres) {
    if (next() < 0.5) continue;
    const scale = Math.max(0.05, Math.cos((lat * Math.PI) / 180));
    for (let l = 0; l < 6; ++l) {
      const line = barriers.lineKinds.length;
      barriers.lineKinds.push(Math.floor(next() * KINDS.length));
      let [x, y] = [lon + ((next() - 0.5) * 0.003) / scale, Math.min(89.9999, lat + (next() - 0.5) * 0.003)];
      for (let k = 0, count = 1 + Math.floor(next() * 3); k < count; ++k) {
        const [length, angle] = [(20 + next() * 180) / 111195, next() * 2 * Math.PI];
        const [tx, ty] = [x + (Math.cos(angle) * length) / scale, Math.min(89.9999, y + Math.sin(angle) * length)];
        barriers.segments.push(wrap(x), y, wrap(tx), ty);
        barriers.segmentLines.push(line);
        const f = next(), off = next() < 0.5 ? 0 : 0.0003;
        barriers.crossings.push(wrap(x + f * (tx - x) + ((next() - 0.5) * off) / scale), y + f * (ty - y) + (next() - 0.5) * off);
        barriers.crossingLines.push(line);
        [x, y] = [tx, ty];
      }
    }
  }
  return {
    city, memberStopIds, streets: { buildStopTransferGraph: () => graph }, graph, barriers: next() < 0.7 ? barriers : null,
  };
}

// The walks stopWalks should add, pair by pair over every ordered pair of stops, as sorted
// "from,to,metres,seconds" lines, with the counts of its report.
function referenceWalks({ city, memberStopIds, graph, barriers }, walkingSpeedKph) {
  const prep = city.timetablePreparation;
  const n = city.serviceTimetable.stopIds.length;
  const stopOf = (member) => city.serviceTimetable.stopIds.indexOf(memberStopIds[member]);
  const street = new Map();
  graph.fromMemberIndices.forEach((m, i) => street.set(`${stopOf(m)},${stopOf(graph.toMemberIndices[i])}`, graph.distancesM[i]));
  const stationOf = (k) => prep.stationOffset.findIndex((start, g) => g + 1 < prep.stationOffset.length
    && prep.stationMembers.slice(start, prep.stationOffset[g + 1]).includes(k));
  const has = (from, to, a, b) => from.some((x, i) => x === a && to[i] === b);
  const placed = (k) => Number.isFinite(prep.coordinates[2 * k]) && !(prep.coordinates[2 * k] === 0 && prep.coordinates[2 * k + 1] === 0);
  const lines = [];
  const joined = new Set();
  let together = 0;
  const barred = Object.fromEntries(KINDS.map((kind) => [kind, 0]));
  for (let a = 0; a < n; ++a) {
    for (let b = 0; b < n; ++b) {
      const served = prep.retainedStops[a] === 1 && prep.retainedStops[b] === 1;
      if (a !== b && served && (has(prep.transferFrom, prep.transferTo, a, b) || (stationOf(a) !== -1 && stationOf(a) === stationOf(b)))) {
        joined.add(a).add(b);
      }
      if (a === b || !served || has(prep.transferFrom, prep.transferTo, a, b) || has(prep.forbiddenFrom, prep.forbiddenTo, a, b)) continue;
      if (stationOf(a) !== -1 && stationOf(a) === stationOf(b)) continue;
      let metres = street.get(`${a},${b}`);
      if (placed(a) && placed(b)) {
        const [lonA, latA, lonB, latB] = [2 * a, 2 * a + 1, 2 * b, 2 * b + 1].map((i) => prep.coordinates[i]);
        const straight = greatCircleMetres(lonA, latA, lonB, latB);
        const name = city.stopNames[a];
        const tenths = (m) => Math.round(m * 10) / 10;
        const standing = straight < TOGETHER_M || (name !== '' && name === city.stopNames[b] && straight <= ONE_NAME_M);
        const kind = barriers === null ? null : bruteForceBarred(barriers, lonA, latA, lonB, latB);
        if (standing && (metres === undefined || tenths(metres) > tenths(straight * DETOUR)) && kind !== null) {
          barred[kind] += 1;
        } else if (standing && (metres === undefined || tenths(metres) > tenths(straight * DETOUR))) {
          metres = straight * DETOUR;
          ++together;
        }
      }
      if (metres === undefined) continue;
      const seconds = Math.max(Math.ceil(metres / (walkingSpeedKph / 3.6)), city.timetableKernel.changeSeconds);
      lines.push(`${a},${b},${Math.round(metres * 10) / 10},${seconds}`);
      joined.add(a).add(b);
    }
  }
  const servedStops = prep.retainedStops.filter((r) => r === 1).length;
  const stopsWithoutWalk = prep.retainedStops.filter((r, k) => r === 1 && !joined.has(k)).length;
  return {
    lines: lines.sort(), walks: lines.length - together, togetherWalks: together, togetherWalksBarred: barred, servedStops, stopsWithoutWalk,
  };
}

test('the walks stopWalks adds equal a brute-force pass over every pair of stops, on random cities around the earth', () => {
  const next = random(6302);
  let together = 0, barred = 0;
  for (let round = 0; round < 30; ++round) {
    const made = randomCity(next, 40 + Math.floor(next() * 80));
    const { walks, report } = stopWalks(made.streets, made.city, made.memberStopIds,
      { maximumWalkM: 300, walkingSpeedKph: 4.8, barriers: made.barriers });
    const expected = referenceWalks(made, 4.8);
    const lines = walks.fromStops.map((a, w) => `${a},${walks.toStops[w]},${walks.metres[w]},${walks.seconds[w]}`).sort();
    assert.deepEqual(lines, expected.lines, `round ${round}`);
    const { lines: _, ...counts } = expected;
    assert.deepEqual(report, { maximumWalkM: 300, ...counts }, `round ${round}`);
    together += report.togetherWalks;
    barred += Object.values(report.togetherWalksBarred).reduce((sum, n) => sum + n, 0);
  }
  // The cities stand stops together often enough to test anything, and barriers bar some.
  assert.ok(together > 300 && barred > 50, `${together} walks across, ${barred} barred`);
});

test('stops at one point past the bound are refused before any pair is measured', () => {
  const n = 1449;
  const city = {
    serviceTimetable: { stopIds: Array.from({ length: n }, (_, k) => `s${k}`) },
    stopNames: [],
    timetableKernel: { changeSeconds: 60 },
    timetablePreparation: {
      retainedStops: new Array(n).fill(1), coordinates: Array.from({ length: 2 * n }, (_, i) => (i % 2 ? 49.48 : 8.47)),
      transferFrom: [], transferTo: [], forbiddenFrom: [], forbiddenTo: [], stationOffset: [0], stationMembers: [],
    },
  };
  const streets = { buildStopTransferGraph: () => ({ fromMemberIndices: [], toMemberIndices: [], distancesM: [] }) };
  assert.throws(() => stopWalks(streets, city, city.serviceTimetable.stopIds, { maximumWalkM: 300, walkingSpeedKph: 4.8 }),
    { message: 'Stops standing together: more than 2097152 stops looked at within 100 m of the stops.' });
});
