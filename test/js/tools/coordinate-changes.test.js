'use strict';
// Journeys a rider can trust, on small cities made here along one street: a change between two
// platforms of a feed without transfers.txt walks along the street, unless the feed times or
// forbids that pair; no change between two vehicles is quicker than the change time, unless the
// feed says so; the journey leaves as late as its arrival allows for the walking it does,
// boarding where the vehicle passes nearest rather than upstream; a feed without fares says so
// in the fare line. The itinerary prints a change's metres and the wait after its walk, and
// tells two stops of one name apart, as the public document's text does.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const AdmZip = require('adm-zip');
const { prepareCoordinateCity, openCoordinateCity } = require('../../../tools/lib/coordinate-city');
const { renderPublicText } = require('../../..');
const { planJourney, itineraryLines, fareLine, journeyWalkSeconds, publicRouteDocument } = require('../../../tools/lib/coordinate-journey');
const { parseTimeOfDay, formatTimeOfDay } = require('../../../tools/lib/clock');

const SERVICE_DATE = '2026-05-12';
const LAT = 45;
// Metres of longitude per degree at this latitude.
const METRES_PER_DEGREE = 78710;

// Stops on the street: P2 is a platform 39 m east of P1; U2 is 394 m east of U1; T stands
// 200 m off the street, beyond the snapping limit, 200 m from P2.
const STOPS = {
  A: [-75.0, LAT], P1: [-74.96, LAT], P2: [-74.9595, LAT], U1: [-74.94, LAT], U2: [-74.935, LAT], B: [-74.92, LAT],
  T: [-74.9595, LAT + 0.0018],
};
// Each line's trips, as [stop, time] in order.
const LINES = {
  R1: { L1: [['A', '08:00:00'], ['P1', '08:10:00']] },
  R2: { L2a: [['P2', '08:12:00'], ['B', '08:22:00']], L2b: [['P2', '08:40:00'], ['B', '08:50:00']] },
  // From P1 itself, each a minute slower than the one before.
  R3: {
    L3a: [['P1', '08:10:00'], ['B', '08:25:00']], L3b: [['P1', '08:10:30'], ['B', '08:26:00']],
    L3c: [['P1', '08:11:00'], ['B', '08:27:00']], L3d: [['P1', '08:30:00'], ['B', '08:45:00']],
  },
  R4: { L4: [['U1', '08:09:00'], ['U2', '08:11:00'], ['B', '08:14:00']] },
  R5: { LT: [['T', '07:00:00'], ['B', '07:10:00']] },
};

// The feed of the lines of `routes`, with a transfers.txt of `transfers` rows and `extra` files.
function feed(routes, { transfers = null, extra = {} } = {}) {
  const trips = routes.flatMap((route) => Object.entries(LINES[route]).map(([trip, calls]) => ({ route, trip, calls })));
  const files = {
    'agency.txt': 'agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://example.org,America/Toronto\n',
    'stops.txt': `stop_id,stop_name,stop_lat,stop_lon\n${Object.entries(STOPS).map(([id, [lon, lat]]) => `${id},Stop ${id},${lat},${lon}\n`).join('')}`,
    'routes.txt': `route_id,route_short_name,route_long_name,route_type\n${routes.map((route) => `${route},${route.slice(1)},,3\n`).join('')}`,
    'trips.txt': `route_id,service_id,trip_id\n${trips.map(({ route, trip }) => `${route},WK,${trip}\n`).join('')}`,
    'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
      + 'WK,1,1,1,1,1,1,1,20260101,20261231\n',
    'stop_times.txt': `trip_id,arrival_time,departure_time,stop_id,stop_sequence\n${trips.flatMap(({ trip, calls }) => calls.map(
      ([stop, time], k) => `${trip},${time},${time},${stop},${k + 1}\n`)).join('')}`,
    ...extra,
  };
  if (transfers) files['transfers.txt'] = `from_stop_id,to_stop_id,transfer_type,min_transfer_time\n${transfers}`;
  return files;
}

// The street: a node every 0.001 degrees and at each stop on it, from 75.01 W to 74.91 W.
function streetGraph() {
  const lons = new Set(Object.values(STOPS).filter(([, lat]) => lat === LAT).map(([lon]) => lon));
  for (let k = 0; k <= 100; ++k) lons.add(Number((-75.01 + k / 1000).toFixed(4)));
  const sorted = [...lons].sort((a, b) => a - b);
  return { nodes: sorted.map((lon) => [lon, LAT]), twoWay: sorted.slice(1).map((_, i) => [i, i + 1]) };
}

// A place on the street `metres` east of stop `id`.
const near = (id, metres = 0) => ({ name: `near ${id}`, lon: STOPS[id][0] + metres / METRES_PER_DEGREE, lat: LAT });

let workDir;
let streets;
test.before(() => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-changes-'));
  streets = path.join(workDir, 'streets.json');
  fs.writeFileSync(streets, JSON.stringify(streetGraph()));
});
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

let cities = 0;
// A city prepared from `files` with `options` of prepareCoordinateCity, and opened:
// { city, log, dir } (close city.shapes when done).
function preparedCity(files, options = {}) {
  const dir = path.join(workDir, `city-${++cities}`);
  const zip = new AdmZip();
  for (const [name, text] of Object.entries(files)) zip.addFile(name, Buffer.from(text, 'utf8'));
  zip.writeZip(`${dir}.zip`);
  const log = prepareCoordinateCity({ feed: `${dir}.zip`, streets, serviceDate: SERVICE_DATE, ...options }, dir);
  return { city: openCoordinateCity(dir), log, dir };
}

const ridden = (journey) => journey?.legs.filter((leg) => leg.kind === 'ride').map((leg) => leg.tripId) ?? [];
const plan = (city, from, to, at) => planJourney(city, { from, to, departure: parseTimeOfDay(at) }).journey;

test('a change from one platform to another walks along the street, unless the feed times or forbids the pair', () => {
  const cases = [
    // label, transfers.txt rows, preparation options, rides from A to B leaving 07:55, the walk's
    // seconds, what the itinerary says of the wait after it for the ride leaving P2 (08:12 or 08:40)
    ['no transfers.txt: the 39 m walk takes the change time', null, {}, ['L1', 'L2a'], 60, ', wait 1 min'],
    ['a change time of 0: the walk\'s own 30 s', null, { changeSeconds: 0 }, ['L1', 'L2a'], 30, ', wait 2 min'],
    ['a change time of 120: just in time', null, { changeSeconds: 120 }, ['L1', 'L2a'], 120, ''],
    ['the feed times the pair at 5 minutes', 'P1,P2,2,300\n', {}, ['L1', 'L2b'], 300, ', wait 25 min'],
    ['the feed times the other way only', 'P2,P1,2,300\n', {}, ['L1', 'L2a'], 60, ', wait 1 min'],
    ['the feed forbids the pair', 'P1,P2,3,\n', {}, [], null],
    ['walks of at most 30 m', null, { transferWalkM: 30 }, [], null],
  ];
  for (const [label, transfers, options, rides, seconds, wait] of cases) {
    const { city, log, dir } = preparedCity(feed(['R1', 'R2', 'R4', 'R5'], { transfers }), options);
    const journey = plan(city, near('A'), near('B'), '07:55:00');
    assert.deepEqual(ridden(journey), rides, label);
    if (seconds !== null) {
      // 39 m along the street, the walk the step added; as the crow flies where the feed times
      // the pair.
      const walk = journey.legs[2];
      assert.deepEqual([walk.kind, walk.fromStopId, walk.toStopId, walk.arrival - walk.departure, Math.round(walk.distanceMeters)],
        ['walk', 'P1', 'P2', seconds, 39], label);
      assert.equal(itineraryLines(journey)[1], `08:10:00  walk 39 m (${Math.round(seconds / 60)} min) to Stop P2${wait}`, label);
    }
    // The walks the step added: both ways between the platforms, but for a pair the feed times
    // or forbids; none from or to T, which no street reaches, nor between U1 and U2, 394 m apart.
    const { stopIds } = city.city.serviceTimetable;
    const walks = JSON.parse(fs.readFileSync(path.join(dir, 'stop-walks.json'), 'utf8'));
    const pairs = walks.fromStops.map((a, k) => `${stopIds[a]},${stopIds[walks.toStops[k]]}`);
    const expected = options.transferWalkM ? [] : ['P1,P2', 'P2,P1'].filter((pair) => !transfers?.startsWith(pair));
    assert.deepEqual(pairs.sort(), expected, label);
    assert.deepEqual(log.find((entry) => entry.step === 'stop walks').report,
      {
        maximumWalkM: options.transferWalkM ?? 300, walks: expected.length, togetherWalks: 0,
        togetherWalksBarred: { waterway: 0, railway: 0, motorway: 0, motorroad: 0, water: 0, earthwork: 0 }, servedStops: 7, stopsWithoutWalk: options.transferWalkM ? 7 : 5,
      },
      label);
    city.shapes.close();
  }
});

test('the itinerary and the public document tell two stops of one name apart by their platform or stop codes, or say the walk leads to another stop of that name', () => {
  // P1 and P2 under one name, with the codes of each; A and B keep theirs.
  const stopsTxt = (p1, p2) => 'stop_id,stop_name,stop_code,platform_code,stop_lat,stop_lon\n'
    + Object.entries(STOPS).map(([id, [lon, lat]]) => {
      const [name, code, platform] = { P1: p1, P2: p2 }[id] ?? [`Stop ${id}`, '', ''];
      return `${id},${name},${code},${platform},${lat},${lon}\n`;
    }).join('');
  const cases = [
    // label, P1's and P2's [name, stop_code, platform_code], how the itinerary names P1 and P2, the walk's end
    ['names of their own', ['Stop P1', '11', '1'], ['Stop P2', '12', '2'], ['Stop P1', 'Stop P2'], 'Stop P2'],
    ['platform codes', ['Schloss', '11', '1'], ['Schloss', '12', '2'], ['Schloss (platform 1)', 'Schloss (platform 2)'], 'Schloss (platform 2)'],
    ['stop codes', ['Schloss', '11', ''], ['Schloss', '12', ''], ['Schloss (stop 11)', 'Schloss (stop 12)'], 'Schloss (stop 12)'],
    ['a platform code on one only', ['Schloss', '', ''], ['Schloss', '', 'B'], ['Schloss', 'Schloss (platform B)'], 'Schloss (platform B)'],
    ['no codes', ['Schloss', '', ''], ['Schloss', '', ''], ['Schloss', 'Schloss'], 'another stop of Schloss'],
    ['the same codes', ['Schloss', '7', '1'], ['Schloss', '7', '1'], ['Schloss (platform 1)', 'Schloss (platform 1)'], 'another stop of Schloss (platform 1)'],
  ];
  for (const [label, p1, p2, [first, second], walkEnd] of cases) {
    const { city } = preparedCity(feed(['R1', 'R2'], { extra: { 'stops.txt': stopsTxt(p1, p2) } }));
    const journey = plan(city, near('A'), near('B'), '07:55:00');
    assert.deepEqual(ridden(journey), ['L1', 'L2a'], label);
    assert.deepEqual(itineraryLines(journey), [
      `08:00:00  ride 1 from Stop A, 1 stop to ${first}, arriving 08:10:00`,
      `08:10:00  walk 39 m (1 min) to ${walkEnd}, wait 1 min`,
      `08:12:00  ride 2 from ${second}, 1 stop to Stop B, arriving 08:22:00`,
      '08:22:00  arrive at near B: 22 min, 2 rides, 1 change',
    ], label);
    // The public document names the stops so, and its text says what the itinerary says.
    const document = publicRouteDocument({ id: 'q', from: near('A'), to: near('B'), serviceDate: SERVICE_DATE,
      departure: parseTimeOfDay('07:55:00') }, journey, 'rev');
    assert.deepEqual(renderPublicText(document).split('\n').slice(1, 4), [
      `  08:00:00  1  Stop A \u2192 ${first} (10.0 min)`,
      `  08:10:00  walk  ${first} \u2192 ${walkEnd} (1.0 min)`,
      `  08:12:00  2  ${second} \u2192 Stop B (10.0 min)`,
    ], label);
    city.shapes.close();
  }
});

test('no change between two vehicles takes less than the change time, unless the feed says so', () => {
  const cases = [
    // label, transfers.txt rows, preparation options, the second ride from P1 leaving 07:55, its wait at P1
    ['by default a minute', null, {}, 'L3c', '1 min'],
    ['a timed transfer at the stop: no wait', 'P1,P1,1,\n', {}, 'L3a', null],
    ['the stop\'s own 30 s', 'P1,P1,2,30\n', {}, 'L3b', '1 min'],
    ['a recommended change without a time: the change time', 'P1,P1,0,\n', {}, 'L3c', '1 min'],
    ['a change time of 0', null, { changeSeconds: 0 }, 'L3a', null],
    ['a change time of 2 minutes', null, { changeSeconds: 120 }, 'L3d', '20 min'],
    ['no change at the stop', 'P1,P1,3,\n', {}, null, null],
  ];
  for (const [label, transfers, options, second, wait] of cases) {
    const { city } = preparedCity(feed(['R1', 'R3'], { transfers }), options);
    const journey = plan(city, near('A'), near('B'), '07:55:00');
    assert.deepEqual(ridden(journey), second ? ['L1', second] : [], label);
    const lines = second ? itineraryLines(journey) : [];
    if (second) assert.ok(lines.includes(`08:10:00  change at Stop P1, ${wait ? `wait ${wait}` : 'no wait'}`), `${label}:\n${lines.join('\n')}`);
    city.shapes.close();
  }
  const { city } = preparedCity(feed(['R1', 'R3']));
  assert.deepEqual(city.city.timetableKernel.changeSeconds, 60);
  assert.throws(() => preparedCity(feed(['R1']), { changeSeconds: 121 }),
    { name: 'RangeError', message: 'prepareCoordinateCity: changeSeconds must be a whole number of seconds from 0 to 120' });
  assert.throws(() => preparedCity(feed(['R1']), { transferWalkM: '300' }), { name: 'RangeError' });
  city.shapes.close();
});

test('a journey leaves as late as its arrival allows: it boards where the vehicle passes nearest, not upstream', () => {
  const { city } = preparedCity(feed(['R1', 'R2', 'R3', 'R4']));
  // 30 m west of U2 the vehicle passes U1, 364 m away, two minutes before U2.
  const journey = plan(city, near('U2', -30), near('B'), '08:00:00');
  assert.deepEqual([journey.legs[1].fromStopId, formatTimeOfDay(journey.legs[1].departure)], ['U2', '08:11:00']);
  assert.ok(journey.departure > parseTimeOfDay('08:10:30') && journey.legs[0].arrival === journey.legs[1].departure,
    formatTimeOfDay(journey.departure));

  // From every place and time here, planning again a second after the journey leaves arrives
  // later, or not at all, or walks more.
  const places = Object.keys(STOPS).filter((id) => STOPS[id][1] === LAT).flatMap((id) => [near(id, -50), near(id, 20)]);
  let rides = 0;
  for (const from of places) {
    for (const to of places) {
      for (const at of ['07:50:00', '08:05:00', '08:10:40']) {
        const first = plan(city, from, to, at);
        if (!first || ridden(first).length === 0) continue;
        rides += 1;
        const again = plan(city, from, to, formatTimeOfDay(first.departure + 1));
        assert.ok(!again || again.arrival > first.arrival || journeyWalkSeconds(again) > journeyWalkSeconds(first),
          `${from.name} -> ${to.name} at ${at}: leaves ${formatTimeOfDay(first.departure)}, `
          + `arrives ${formatTimeOfDay(first.arrival)}; a second later ${again && formatTimeOfDay(again.arrival)}`);
      }
    }
  }
  assert.ok(rides > 20, `${rides} journeys with a ride`);
  city.shapes.close();
});

test('a feed without fares says so; a feed whose fares price no such ride says why', () => {
  const fareFiles = (routeId) => ({
    'fare_attributes.txt': 'fare_id,price,currency_type,payment_method,transfers\nF,3.25,CAD,0,0\n',
    'fare_rules.txt': `fare_id,route_id\nF,${routeId}\n`,
  });
  const cases = [
    ['no fare tables', {}, 'fare: not published by this feed'],
    ['fares of another route', fareFiles('R9'), /^fare: unavailable \(no_rule: /],
    ['fares of the route', fareFiles('R4'), /^fare: CAD 3\.25 \(1 ride at CAD 3\.25/],
  ];
  for (const [label, extra, line] of cases) {
    const { city } = preparedCity(feed(['R4'], { extra }));
    const journey = plan(city, near('U1'), near('B'), '08:00:00');
    assert.deepEqual(ridden(journey), ['L4'], label);
    if (typeof line === 'string') assert.equal(fareLine(journey), line, label);
    else assert.match(fareLine(journey), line, label);
    assert.equal('fare' in journey.legs[1], Object.keys(extra).length > 0, label);
    city.shapes.close();
  }
});

test('the stop walks step runs once, and again when its distance changes; a walks file it does not write is refused, naming it', () => {
  const { city, dir } = preparedCity(feed(['R1', 'R2']));
  city.shapes.close();
  const zip = `${dir}.zip`;
  const status = (options = {}) => prepareCoordinateCity({ feed: zip, streets, serviceDate: SERVICE_DATE, ...options }, dir)
    .find((entry) => entry.step === 'stop walks').status;
  assert.deepEqual([status(), status({ transferWalkM: 200 }), status({ transferWalkM: 200 })], ['up to date', 'prepared', 'up to date']);

  const file = path.join(dir, 'stop-walks.json');
  const walks = JSON.parse(fs.readFileSync(file, 'utf8'));
  const cases = [
    // label, file text, what the message says
    ['not JSON', '{"fromStops": [', /malformed stop walks .*: /],
    ['no seconds', JSON.stringify({ ...walks, seconds: undefined }), /it has no fromStops, toStops, seconds, metres arrays/],
    ['no metres', JSON.stringify({ ...walks, metres: undefined }), /it has no fromStops, toStops, seconds, metres arrays/],
    ['arrays of other lengths', JSON.stringify({ ...walks, toStops: [0] }), /its arrays differ in length/],
    ['a stop past the timetable\'s', JSON.stringify({ ...walks, toStops: [0, 1e9] }), /walk 1 is not a pair of its 7 stops with whole seconds/],
    ['a stop that is no index', JSON.stringify({ ...walks, fromStops: ['1', 2] }), /walk 0 is not a pair/],
    ['seconds that are not whole', JSON.stringify({ ...walks, seconds: [60, 1.5] }), /walk 1 is not a pair/],
    ['negative seconds', JSON.stringify({ ...walks, seconds: [-60, 60] }), /walk 0 is not a pair/],
    ['metres that are text', JSON.stringify({ ...walks, metres: [12.5, '80'] }), /walk 1 is not a pair of its 7 stops with whole seconds and metres/],
    ['negative metres', JSON.stringify({ ...walks, metres: [-1, 80] }), /walk 0 is not a pair/],
    ['null', 'null', /it has no fromStops/],
  ];
  // The record refuses a file the step did not write; opened without it, the file is refused itself,
  // naming the folder.
  fs.writeFileSync(file, 'null');
  assert.throws(() => openCoordinateCity(dir), { message: new RegExp(`^prepared folder ${dir} holds other files for step stop walks `) });
  fs.rmSync(path.join(dir, 'prepared.json'));
  for (const [label, text, message] of cases) {
    fs.writeFileSync(file, text);
    assert.throws(() => openCoordinateCity(dir, { withoutRecord: true }), (error) => error.message
      .startsWith(`prepared folder ${dir} holds stop-walks.json, which does not open (malformed stop walks ${file}: `)
      && message.test(error.message) && error.message.endsWith('): prepare the folder again'), label);
  }
});
