'use strict';
// The feed as a rider reads it, on a small city made here (five stops 2.4 km apart along one
// street, trips with blank times and stop headsigns, a frequency trip, a trip whose id holds
// "@"): the store names the stop times it filled in and city.json the stop headsigns; a planned
// journey's ride legs count and flag the filled times they use, so that their document says
// "source_time_limitations" exactly then, and carry the headsign shown at the boarding stop;
// both itinerary printers mark the estimated times and print no made-up minute for a walk or
// wait of nothing. A store or city.json written before these (or the stops' codes) existed still
// opens and plans; one holding what gtfs-to-store never writes is refused, naming the file. A
// departure no service day holds is refused.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const AdmZip = require('adm-zip');
const Database = require('better-sqlite3');
const native = require('../../..');
const { prepareCoordinateCity, prepareTimetable, openCoordinateCity } = require('../../../tools/lib/coordinate-city');
const { planJourney, itineraryLines, publicRouteDocument } = require('../../../tools/lib/coordinate-journey');
const { formatItinerary } = require('../../../tools/lib/itinerary');
const { FilledStopTimes, readTimetableStore, storeTables } = require('../../../tools/lib/filled-times');
const { loadCity, tripRecord } = require('../../../tools/lib/city');
const { buildCity } = require('../../../tools/lib/city-builder');
const { random } = require('../../../tools/lib/random');
const { PreparedFolder } = require('../../../tools/lib/prepared-steps');
const { parseTimeOfDay, formatTimeOfDay } = require('../../../tools/lib/clock');
const { TIMETABLE_STORE, declareAsWritten } = require('../helpers/stores');

const ROOT = path.join(__dirname, '..', '..', '..');
const SERVICE_DATE = '2026-05-12';
const NOTE = '(~ estimated: the timetable gives no time at that stop)';
const LAT = 45;
const STOP_LONS = [-75.0, -74.97, -74.94, -74.91, -74.88];

const FEED = {
  'agency.txt': 'agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://example.org,America/Toronto\n',
  'stops.txt': 'stop_id,stop_name,stop_lat,stop_lon\n'
    + STOP_LONS.map((lon, i) => `S${i + 1},Stop ${i + 1},${LAT},${lon}\n`).join(''),
  'routes.txt': 'route_id,route_short_name,route_long_name,route_type\nR1,1,Line,3\n',
  'trips.txt': 'route_id,service_id,trip_id,trip_headsign\n'
    + 'R1,WK,T1,Eastbound\n'
    + 'R1,WK,T2,\n'
    + 'R1,WK,F1,Shuttle\n'
    + 'R1,WK,X,Cross\n'
    + 'R1,WK,X@1,\n',
  'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
    + 'WK,1,1,1,1,1,1,1,20260101,20261231\n',
  // T1 leaves S1 with a headsign of its own there and passes S2 untimed; T2 shows a headsign
  // only at S5 and ends at S3 with its arrival blank; F1's S2 is untimed in every run.
  'stop_times.txt': 'trip_id,arrival_time,departure_time,stop_id,stop_sequence,stop_headsign\n'
    + 'T1,08:00:00,08:00:00,S1,1,Via centre\n'
    + 'T1,,,S2,2,\n'
    + 'T1,08:20:00,08:20:00,S3,3,\n'
    + 'T1,08:30:00,08:30:00,S4,4,\n'
    + 'T1,08:40:00,08:40:00,S5,5,\n'
    + 'T2,09:00:00,09:00:00,S5,10,West end\n'
    + 'T2,09:10:00,09:10:00,S4,11,\n'
    + 'T2,,09:20:00,S3,12,\n'
    + 'F1,07:00:00,07:00:00,S1,1,\n'
    + 'F1,,,S2,2,\n'
    + 'F1,07:20:00,07:20:00,S3,3,\n'
    // X leaves S2 untimed; X@1, a trip of its own whose id merely holds an '@', is timed throughout.
    + 'X,12:00:00,12:00:00,S1,1,\n'
    + 'X,,,S2,2,\n'
    + 'X,12:20:00,12:20:00,S3,3,\n'
    + 'X@1,13:00:00,13:00:00,S1,1,\n'
    + 'X@1,13:10:00,13:10:00,S2,2,\n'
    + 'X@1,13:20:00,13:20:00,S3,3,\n',
  'frequencies.txt': 'trip_id,start_time,end_time,headway_secs\nF1,06:00:00,06:30:00,900\n',
};

// One street along the stops, a node every 0.005 degrees (about 390 m) and at each stop.
function streetGraph() {
  const lons = [];
  for (let lon = -75.01; lon <= -74.869; lon += 0.005) lons.push(Number(lon.toFixed(3)));
  return {
    nodes: lons.map((lon) => [lon, LAT]),
    twoWay: lons.slice(1).map((_, i) => [i, i + 1]),
  };
}

// A place on the street 160 m east of stop i (1-based): the stop is its only one in walking reach.
const near = (i) => ({ name: `near ${i}`, lon: STOP_LONS[i - 1] + 0.002, lat: LAT });

let workDir;
let feedPath;
let cityDir;
test.before(() => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-rider-'));
  feedPath = path.join(workDir, 'feed.zip');
  const zip = new AdmZip();
  for (const [name, text] of Object.entries(FEED)) zip.addFile(name, Buffer.from(text, 'utf8'));
  zip.writeZip(feedPath);
  const streets = path.join(workDir, 'streets.json');
  fs.writeFileSync(streets, JSON.stringify(streetGraph()));
  cityDir = path.join(workDir, 'city');
  prepareCoordinateCity({ feed: feedPath, streets, serviceDate: SERVICE_DATE }, cityDir);
});
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

function storeRows(storePath, sql) {
  const db = new Database(storePath, { readonly: true });
  try {
    return db.prepare(sql).all();
  } finally {
    db.close();
  }
}

test('the store names the stop times it filled in, by the feed trip; city.json the stop headsigns', () => {
  const rows = storeRows(path.join(cityDir, 'timetable.sqlite'), 'SELECT * FROM filled_stop_times ORDER BY trip_id, stop_sequence');
  // Both of S2's times interpolated (F1 once for all its runs); T2's last arrival taken from its departure.
  assert.deepEqual(rows.map((r) => ({ ...r })), [
    { trip_id: 'F1', stop_sequence: 2, arrival_filled: 1, departure_filled: 1 },
    { trip_id: 'T1', stop_sequence: 2, arrival_filled: 1, departure_filled: 1 },
    { trip_id: 'T2', stop_sequence: 12, arrival_filled: 1, departure_filled: 0 },
    { trip_id: 'X', stop_sequence: 2, arrival_filled: 1, departure_filled: 1 },
  ]);
  const { trips } = JSON.parse(fs.readFileSync(path.join(cityDir, 'city.json'), 'utf8'));
  assert.deepEqual(trips, {
    T1: { headsign: 'Eastbound', shortName: '', shapeId: '', stopHeadsigns: { 1: 'Via centre' } },
    // A trip with stop headsigns alone has a record too.
    T2: { headsign: '', shortName: '', shapeId: '', stopHeadsigns: { 10: 'West end' } },
    F1: { headsign: 'Shuttle', shortName: '', shapeId: '' },
    X: { headsign: 'Cross', shortName: '', shapeId: '' },
  });
  // The runs of F1 are told by what the store holds: F1 itself is no stored trip, and each run's
  // id ends in its first departure. X@1 is a trip of its own.
  const ids = ['F1@06:00:00', 'F1@06:15:00', 'X', 'X@1', 'T1'];
  const templates = ['F1', 'F1', 'X', 'X@1', 'T1'];
  assert.deepEqual(ids.map((id) => FilledStopTimes.read(path.join(cityDir, 'timetable.sqlite')).templateOf(id)), templates);
  assert.deepEqual(storeRows(path.join(cityDir, 'timetable.sqlite'), 'SELECT * FROM frequency_runs').map((r) => ({ ...r })),
    [{ trip_id: 'F1@06:00:00', template_trip_id: 'F1' }, { trip_id: 'F1@06:15:00', template_trip_id: 'F1' }]);
  // A store written before frequency_runs existed is read by the rule its ids follow.
  const older = alteredStore('DROP TABLE frequency_runs');
  assert.deepEqual(ids.map((id) => FilledStopTimes.read(older).templateOf(id)), templates);
});

// Per journey: the ride's trip, headsign, filled-time count and flags, and the itinerary's ride
// line. The places are 160 m from their stops, so each ride is the only way in time.
const JOURNEYS = [
  {
    label: 'on given times only', from: 3, to: 5, at: '08:10:00',
    ride: { tripId: 'T1', headsign: 'Eastbound', bridgedUntimedGapCount: 0, departureEstimated: false, arrivalEstimated: false, passed: [false] },
    line: '08:20:00  ride 1 Line towards Eastbound from Stop 3, 2 stops to Stop 5, arriving 08:40:00',
  },
  {
    label: 'passing an untimed stop, under the boarding stop\'s headsign', from: 1, to: 3, at: '07:50:00',
    ride: { tripId: 'T1', headsign: 'Via centre', bridgedUntimedGapCount: 1, departureEstimated: false, arrivalEstimated: false, passed: [true] },
    line: '08:00:00  ride 1 Line towards Via centre from Stop 1, 2 stops to Stop 3, arriving 08:20:00',
  },
  {
    label: 'alighting at an untimed stop', from: 1, to: 2, at: '07:50:00',
    ride: { tripId: 'T1', headsign: 'Via centre', bridgedUntimedGapCount: 1, departureEstimated: false, arrivalEstimated: true, passed: [] },
    line: ' 08:00:00  ride 1 Line towards Via centre from Stop 1, 1 stop to Stop 2, arriving ~08:10:00',
    marked: ['~08:10:00  walk 157 m (2 min) to near 2'],
  },
  {
    label: 'boarding at an untimed stop', from: 2, to: 4, at: '07:50:00',
    ride: { tripId: 'T1', headsign: 'Eastbound', bridgedUntimedGapCount: 1, departureEstimated: true, arrivalEstimated: false, passed: [false] },
    line: '~08:10:00  ride 1 Line towards Eastbound from Stop 2, 2 stops to Stop 4, arriving 08:30:00',
    // The walk leaves just in time for that departure: its time is worked back from an estimate.
    marked: ['~08:08:02  walk 157 m (2 min) to Stop 2'],
  },
  {
    label: 'a trip with a stop headsign only', from: 5, to: 4, at: '08:50:00',
    ride: { tripId: 'T2', headsign: 'West end', bridgedUntimedGapCount: 0, departureEstimated: false, arrivalEstimated: false, passed: [] },
    line: '09:00:00  ride 1 Line towards West end from Stop 5, 1 stop to Stop 4, arriving 09:10:00',
  },
  {
    label: 'alighting at the trip\'s last stop, its arrival taken from its departure', from: 4, to: 3, at: '09:00:00',
    ride: { tripId: 'T2', headsign: null, bridgedUntimedGapCount: 1, departureEstimated: false, arrivalEstimated: true, passed: [] },
    line: ' 09:10:00  ride 1 Line from Stop 4, 1 stop to Stop 3, arriving ~09:20:00',
  },
  {
    label: 'a run of a frequency trip, by its template', from: 1, to: 3, at: '06:10:00',
    ride: { tripId: 'F1@06:15:00', headsign: 'Shuttle', bridgedUntimedGapCount: 1, departureEstimated: false, arrivalEstimated: false, passed: [true] },
    line: '06:15:00  ride 1 Line towards Shuttle from Stop 1, 2 stops to Stop 3, arriving 06:35:00',
  },
  {
    label: 'a trip whose id holds "@" beside the trip before it, on its own times and headsign', from: 2, to: 3, at: '13:05:00',
    ride: { tripId: 'X@1', headsign: null, bridgedUntimedGapCount: 0, departureEstimated: false, arrivalEstimated: false, passed: [] },
    line: '13:10:00  ride 1 Line from Stop 2, 1 stop to Stop 3, arriving 13:20:00',
  },
];

// The ride leg of a planned journey and its document's transit leg.
function plannedRide(city, { from, to, at }) {
  const departure = parseTimeOfDay(at);
  const { journey } = planJourney(city, { from: near(from), to: near(to), departure });
  const rides = journey.legs.filter((leg) => leg.kind === 'ride');
  assert.equal(rides.length, 1, `${from} -> ${to}`);
  const document = JSON.parse(publicRouteDocument({ id: 'q', from: near(from), to: near(to), serviceDate: SERVICE_DATE, departure },
    journey, 'rev'));
  const transit = document.journey.legs.filter((leg) => leg.type === 'transit');
  return { journey, ride: rides[0], transit: transit[0] };
}

test('a ride counts and flags the filled times it uses; its document says so and shows the boarding stop\'s headsign', () => {
  const city = openCoordinateCity(cityDir);
  for (const c of JOURNEYS) {
    const { journey, ride, transit } = plannedRide(city, c);
    const { passed, ...expected } = c.ride;
    assert.deepEqual({ tripId: ride.tripId, headsign: ride.headsign, bridgedUntimedGapCount: ride.bridgedUntimedGapCount,
      departureEstimated: ride.departureEstimated, arrivalEstimated: ride.arrivalEstimated }, expected, c.label);
    assert.deepEqual(ride.intermediateStops.map((stop) => stop.estimated), passed, c.label);
    assert.equal(transit.quality.schedule, expected.bridgedUntimedGapCount > 0 ? 'source_time_limitations' : 'timetable', c.label);
    assert.equal(transit.headsign, expected.headsign, c.label);

    const printed = itineraryLines(journey);
    const estimated = expected.departureEstimated || expected.arrivalEstimated;
    // An itinerary with an estimate ends by saying what its mark means.
    assert.equal(printed.at(-1) === NOTE, estimated, `${c.label}:\n${printed.join('\n')}`);
    const lines = estimated ? printed.slice(0, -1) : printed;
    assert.ok(lines.includes(c.line), `${c.label}:\n${lines.join('\n')}`);
    for (const line of c.marked ?? []) assert.ok(lines.includes(line), `${c.label}:\n${lines.join('\n')}`);
    // The time column stays aligned: marked or not, every line has its time at the same place.
    assert.ok(lines.every((line) => /^[ ~]?\d\d:\d\d:\d\d {2}\S/.test(line)), lines.join('\n'));
    assert.equal(new Set(lines.map((line) => line.indexOf(':'))).size, 1, lines.join('\n'));
    assert.equal(lines.some((line) => line.startsWith('~')), estimated, `${c.label}:\n${lines.join('\n')}`);
  }
  // After an estimated arrival at the last stop the walk and the arrival are estimates too.
  const { journey } = plannedRide(city, JOURNEYS[2]);
  assert.match(itineraryLines(journey).at(-2), /^~08:1\d:\d\d {2}arrive at near 2: /);
  city.shapes.close();
});

test('the stop-to-stop itinerary marks the estimated times and names the boarding stop\'s headsign', () => {
  const city = openCoordinateCity(cityDir);
  const stop = (id) => city.timetable.stopIds.indexOf(id);
  const scan = (from, to, at) => city.transit.routeScalarCsa({
    originStops: [stop(from)], originWalkSeconds: [0], originCandidateIndices: [0],
    destinationStops: [stop(to)], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
    departure: parseTimeOfDay(at), horizon: parseTimeOfDay(at) + 3 * 3600, allowPreRideTransfers: true,
  });
  const text = (from, to, at) => formatItinerary(scan(from, to, at), city.city, city.timetable, city.filledStopTimes).split('\n');
  assert.deepEqual(text('S1', 'S2', '07:50:00'), [
    ' 07:50:00  start at Stop 1 [S1]',
    ' 08:00:00  board 1 Line towards Via centre (trip T1, 2026-05-12) at Stop 1 [S1]',
    '~08:10:00  alight at Stop 2 [S2]',
    '~08:10:00  arrive',
    '1 ride, 0 changes',
    NOTE,
  ]);
  assert.deepEqual(text('S2', 'S3', '08:00:00').slice(1, 3), [
    '~08:10:00  board 1 Line towards Eastbound (trip T1, 2026-05-12) at Stop 2 [S2]',
    ' 08:20:00  alight at Stop 3 [S3]',
  ]);
  // Without the store's filled times (or on given times) the column is as it always was.
  assert.deepEqual(formatItinerary(scan('S1', 'S2', '07:50:00'), city.city, city.timetable).split('\n').slice(1, 3), [
    '08:00:00  board 1 Line towards Via centre (trip T1, 2026-05-12) at Stop 1 [S1]',
    '08:10:00  alight at Stop 2 [S2]',
  ]);
  assert.equal(text('S5', 'S4', '08:50:00')[1], '09:00:00  board 1 Line towards West end (trip T2, 2026-05-12) at Stop 5 [S5]');
  city.shapes.close();
});

test('a store without the table of filled times reads the same and plans with every time as given', () => {
  const old = path.join(workDir, 'old-city');
  fs.cpSync(cityDir, old, { recursive: true });
  // Altered by hand below, its files are no longer those its record names: opened without it,
  // as a folder never prepared by the steps.
  fs.rmSync(path.join(old, 'prepared.json'));
  const store = path.join(old, 'timetable.sqlite');
  const db = new Database(store);
  db.exec('DROP TABLE filled_stop_times');
  db.close();
  // And a city.json from before stop headsigns and stop codes: each trip's own headsign.
  const cityJson = path.join(old, 'city.json');
  const description = JSON.parse(fs.readFileSync(cityJson, 'utf8'));
  for (const trip of Object.values(description.trips)) delete trip.stopHeadsigns;
  assert.deepEqual([description.stopCodes, description.platformCodes], [['', '', '', '', ''], ['', '', '', '', '']]);
  delete description.stopCodes;
  delete description.platformCodes;
  fs.writeFileSync(cityJson, JSON.stringify(description));

  // The kernel's reader never reads the table: both stores give the same timetable.
  const city = openCoordinateCity(cityDir);
  const oldCity = openCoordinateCity(old, { withoutRecord: true });
  assert.deepEqual(oldCity.timetable, city.timetable);
  assert.equal(FilledStopTimes.read(store).trips.size, 0);

  const { ride, transit } = plannedRide(oldCity, JOURNEYS[2]);
  assert.deepEqual([ride.headsign, ride.bridgedUntimedGapCount, ride.arrivalEstimated, transit.quality.schedule],
    ['Eastbound', 0, false, 'timetable']);
  city.shapes.close();
  oldCity.shapes.close();
});

test('the timetable step runs again when the code that writes the store changed, as after an older build', () => {
  const folder = () => new PreparedFolder(path.join(workDir, 'steps'));
  const status = () => {
    const steps = folder();
    prepareTimetable(steps, feedPath, SERVICE_DATE);
    return steps.log[0].status;
  };
  assert.equal(status(), 'prepared');
  assert.equal(status(), 'up to date');
  const record = JSON.parse(fs.readFileSync(path.join(workDir, 'steps', 'prepared.json'), 'utf8'));
  const inputs = record.timetable.inputs.map(([file]) => path.relative(ROOT, file));
  for (const code of ['tools/gtfs-to-store.js', 'tools/lib/city-builder.js', 'tools/lib/trip-hops.js']) {
    assert.ok(inputs.includes(code), `${code} in ${inputs}`);
  }
  // An older build recorded the feed and the command-line tool alone.
  record.timetable.inputs = record.timetable.inputs.slice(0, 2);
  fs.writeFileSync(path.join(workDir, 'steps', 'prepared.json'), JSON.stringify(record));
  assert.equal(status(), 'prepared');
});

// A seeded feed of plain trips, trips of frequencies.txt and trips whose ids look like runs: a
// plain trip's id with "@" and its own first departure, a template's id with "@" and no time,
// an id with "@" and its own first departure whose prefix names no trip. Each trip's middle
// stop time may be untimed and its headsign blank. Returns the feed's files and, per stored
// trip id, the feed trip it stands for.
function lookAlikeFeed(next) {
  const pick = (n) => Math.floor(next() * n);
  const trips = [];   // { id, headsign, blank, start }
  const runs = new Map();
  const frequencies = [];
  const trip = (id, start = 6 * 3600 + 60 * pick(14 * 60)) => {
    const row = { id, headsign: next() < 0.5 ? `towards ${id}` : '', blank: next() < 0.5, start };
    trips.push(row);
    return row;
  };
  for (let k = 0; k < 4; ++k) {
    // A look-alike of a plain trip leaves at the time its id names.
    const at = trip(`P${k}`).start + 60 * pick(120);
    if (next() < 0.7) trip(`P${k}@${formatTimeOfDay(at)}`, at);
  }
  for (let k = 0; k < 3; ++k) {
    const { id } = trip(`F${k}`);
    const first = 6 * 3600 + 60 * pick(14 * 60);
    frequencies.push(`${id},${formatTimeOfDay(first)},${formatTimeOfDay(first + 1800)},900\n`);
    for (let t = first; t < first + 1800; t += 900) runs.set(`${id}@${formatTimeOfDay(t)}`, id);
    if (next() < 0.7) trip(`${id}@x${k}`);
    // A feed trip named like a run of F, leaving at the time its id names, after F's runs.
    const late = first + 1800 + 60 * pick(60);
    if (next() < 0.7) trip(`${id}@${formatTimeOfDay(late)}`, late);
  }
  const start = 6 * 3600 + 60 * pick(14 * 60);
  trip(`G@${formatTimeOfDay(start)}`, start);
  const time = (t) => formatTimeOfDay(t);
  const files = {
    ...FEED,
    'trips.txt': `route_id,service_id,trip_id,trip_headsign\n${trips.map((r) => `R1,WK,${r.id},${r.headsign}\n`).join('')}`,
    'stop_times.txt': 'trip_id,arrival_time,departure_time,stop_id,stop_sequence,stop_headsign\n'
      + trips.map((r) => `${r.id},${time(r.start)},${time(r.start)},S1,1,\n`
        + `${r.id},${r.blank ? '' : time(r.start + 600)},${r.blank ? '' : time(r.start + 600)},S2,2,\n`
        + `${r.id},${time(r.start + 1200)},${time(r.start + 1200)},S3,3,\n`).join(''),
    'frequencies.txt': `trip_id,start_time,end_time,headway_secs\n${frequencies.join('')}`,
  };
  const byId = new Map(trips.map((r) => [r.id, r]));
  const feedTrip = (stored) => byId.get(runs.get(stored) ?? stored);
  return { files, feedTrip };
}

test('on seeded feeds, each stored trip takes the headsign and filled times of the feed trip it stands for', () => {
  const next = random(46);
  let lookAlikes = 0;
  for (let i = 0; i < 12; ++i) {
    const dir = path.join(workDir, `look-alike-${i}`);
    const { files, feedTrip } = lookAlikeFeed(next);
    const zip = new AdmZip();
    for (const [name, text] of Object.entries(files)) zip.addFile(name, Buffer.from(text, 'utf8'));
    zip.writeZip(`${dir}.zip`);
    const { storeFile } = buildCity({ feedPath: `${dir}.zip`, date: SERVICE_DATE, outDir: dir }).city;
    const store = path.join(dir, storeFile);
    const filled = FilledStopTimes.read(store);
    assertSameTables(store, `feed ${i}`);
    assertSameTables(alteredStore.of(store, 'DROP TABLE frequency_runs'), `feed ${i}, written before frequency_runs`);
    const { city } = loadCity(path.join(dir, 'city.json'));
    for (const { tripId } of storeRows(store, 'SELECT DISTINCT trip_id AS tripId FROM connections')) {
      const expected = feedTrip(tripId);
      if (!expected) continue;  // the other trips of the fixture's feed
      lookAlikes += tripId.includes('@') && expected.id === tripId;
      assert.deepEqual([tripRecord(city, tripId, filled).headsign ?? '', [...filled.ofTrip(tripId).keys()]],
        [expected.headsign, expected.blank ? [2] : []], `feed ${i}: ${tripId}`);
    }
  }
  assert.ok(lookAlikes > 20, `${lookAlikes} look-alikes`);
});

// The side tables of the store at `store` as the kernel reads them with its timetable (with no
// service read), and as the tools' own reader of a store reads them: the same, the trips and
// templates in any order.
const kernelTables = (store) => JSON.parse(native.readServiceTimetable({
  storePath: store, stopIds: [], serviceIds: [], hasConnectionPermissions: false, storeTables: true,
}).storeTablesJson);
function assertSameTables(store, label) {
  const sorted = ({ storedTrips, storedTemplates, ...tables }) => ({
    ...tables, storedTrips: [...storedTrips].sort(), storedTemplates: storedTemplates && [...storedTemplates].sort(),
  });
  assert.deepEqual(sorted(kernelTables(store)), sorted(readTimetableStore(store, storeTables)), label);
}

// A copy of the prepared store changed by `change` (SQL text, or a function of the open database).
let copies = 0;
function alteredStore(change) {
  return alteredStore.of(path.join(cityDir, 'timetable.sqlite'), change);
}
// A copy of the store `store` changed so.
alteredStore.of = (store, change) => {
  const copy = path.join(workDir, `altered-${++copies}.sqlite`);
  fs.copyFileSync(store, copy);
  const db = new Database(copy);
  if (typeof change === 'string') db.exec(change);
  else change(db);
  db.close();
  return copy;
};

// The table rebuilt without its key, then `sql`: a table gtfs-to-store does not declare so.
const unkeyed = (sql) => 'CREATE TABLE f(trip_id, stop_sequence, arrival_filled, departure_filled); '
  + 'INSERT INTO f SELECT * FROM filled_stop_times; DROP TABLE filled_stop_times; '
  + `ALTER TABLE f RENAME TO filled_stop_times; ${sql}`;
// The table rebuilt with a key of all its columns, then `sql`, then declared as gtfs-to-store
// declares it: rows its key forbids, as only a hostile writer's bytes hold under that declaration.
const rekeyed = (sql) => (db) => {
  db.exec('CREATE TABLE f(trip_id, stop_sequence, arrival_filled, departure_filled, PRIMARY KEY(trip_id, stop_sequence, '
    + 'arrival_filled, departure_filled)) WITHOUT ROWID; INSERT INTO f SELECT * FROM filled_stop_times; '
    + `DROP TABLE filled_stop_times; ALTER TABLE f RENAME TO filled_stop_times; ${sql}`);
  declareAsWritten(db, TIMETABLE_STORE, 'filled_stop_times');
};

test('a table of filled times that gtfs-to-store does not write is refused, naming the store', () => {
  const cases = [
    // label, change, what the message says
    ['a flag "no"', "UPDATE filled_stop_times SET arrival_filled = 'no' WHERE trip_id = 'T2'", /arrival_filled "no" is neither 0 nor 1/],
    ['a flag "false"', "UPDATE filled_stop_times SET departure_filled = 'false' WHERE trip_id = 'T2'", /departure_filled "false" is neither/],
    ['a flag -1', "UPDATE filled_stop_times SET departure_filled = -1 WHERE trip_id = 'T2'", /departure_filled -1 is neither/],
    ['a flag 2', "UPDATE filled_stop_times SET arrival_filled = 2 WHERE trip_id = 'X'", /arrival_filled 2 is neither/],
    ['no time filled', "UPDATE filled_stop_times SET arrival_filled = 0 WHERE trip_id = 'T2'", /neither time of the stop time is filled/],
    ['a stop sequence that is no whole number', "UPDATE filled_stop_times SET stop_sequence = 2.5 WHERE trip_id = 'T1'", /stop_sequence 2\.5 is not/],
    ['a stop time twice', rekeyed("INSERT OR IGNORE INTO filled_stop_times VALUES('T1', 2, 1, 0), ('T1', 2, 0, 1)"),
      /stop_sequence 2 of trip "T1" twice/],
    ['a trip the store does not hold', "INSERT INTO filled_stop_times VALUES('T9', 1, 1, 0)", /trip "T9", which the store does not hold/],
    // T1's last stop (sequence 5) has its times; a last stop time never has both filled.
    ['a row past the last stop', "INSERT INTO filled_stop_times VALUES('T1', 6, 1, 1)", /both times of the last stop time of trip "T1"/],
    // T2's last stop time (12) has its row already.
    ['a second row after the last hop', "INSERT INTO filled_stop_times VALUES('T2', 13, 1, 0)",
      /stop_sequence 12 and 13 of trip "T2" after its last hop \(stop_sequence 11\)/],
    ['a run with no template', "INSERT INTO frequency_runs VALUES('T1@06:00:00', '')", /frequency_runs row 3 does not name a run/],
    ['130,000 rows for one trip', (db) => {
      const insert = db.prepare("INSERT INTO filled_stop_times VALUES('T1', ?, 1, 0)");
      db.transaction(() => { for (let i = 0; i < 130000; ++i) insert.run(100 + i); })();
    }, /of trip "T1" after its last hop/],
  ];
  for (const [label, change, message] of cases) {
    const store = alteredStore(change);
    assert.throws(() => FilledStopTimes.read(store), (error) => error.message.includes(`malformed timetable store ${store}: `)
      && message.test(error.message), label);
    // The kernel's read of the same tables, which an opened city takes them from, is refused alike.
    assertSameTables(store, label);
    assert.throws(() => FilledStopTimes.fromTables(kernelTables(store), store), (error) => error.message.includes(`malformed timetable store ${store}: `)
      && message.test(error.message), label);
  }
  // A table declared otherwise than gtfs-to-store declares it is refused unread, by the tools'
  // reader and the kernel's.
  for (const [label, change, table] of [
    ['a column missing', unkeyed('ALTER TABLE filled_stop_times DROP COLUMN departure_filled'), 'filled_stop_times'],
    ['a run table without its column', 'DROP TABLE frequency_runs; CREATE TABLE frequency_runs(trip_id)', 'frequency_runs'],
  ]) {
    const store = alteredStore(change);
    assert.throws(() => FilledStopTimes.read(store), { message: new RegExp(`^cannot open the timetable store ${store}: it holds table `
      + `${table} declared otherwise than gtfs-to-store declares it: CREATE TABLE ${table}\\(`) }, label);
    assert.throws(() => kernelTables(store), { message: new RegExp(`^Native service timetable: store with table ${table} declared `
      + 'otherwise than in a timetable store, which is not read') }, label);
  }
  // The city does not open on such a store: a prepared folder says which step's files are not the
  // ones its record names, one without a record which file is at fault.
  const folder = path.join(workDir, 'city-altered');
  fs.cpSync(cityDir, folder, { recursive: true });
  fs.copyFileSync(alteredStore(unkeyed('ALTER TABLE filled_stop_times DROP COLUMN departure_filled')), path.join(folder, 'timetable.sqlite'));
  assert.throws(() => openCoordinateCity(folder), { message: new RegExp(`^prepared folder ${folder} holds other files for step timetable `) });
  fs.rmSync(path.join(folder, 'prepared.json'));
  assert.throws(() => openCoordinateCity(folder, { withoutRecord: true }), {
    message: `prepared folder ${folder} holds timetable.sqlite, which does not open (Native service timetable: store with table `
      + 'filled_stop_times declared otherwise than in a timetable store, which is not read: a timetable store declares it '
      + `${TIMETABLE_STORE.objects.find(({ name }) => name === 'filled_stop_times').sql}): prepare the folder again`,
  });

  // A ride takes the filled stop time after its trip's last hop from any number of rows.
  const rows = Array.from({ length: 130000 }, (_, i) => ({ tripId: 'T', sequence: 10 + i, arrival: i === 0, departure: false }));
  const timetable = { tripIds: ['T'], tripStart: [0, 2], sequence: [1, 2] };
  assert.equal(new FilledStopTimes(rows).ride(timetable, 0, 1, 2).arrivalEstimated, true);
});

test('trip records, stop codes, the store\'s name and text in city.json that gtfs-to-store does not write are refused in one line, naming the file', () => {
  const cityJson = path.join(cityDir, 'city.json');
  const cases = [
    // label, change of the parsed description (or the text to write instead), what the message says
    ['stop headsigns as a string', (c) => { c.trips.T1.stopHeadsigns = 'Via centre'; }, /trips\["T1"\]\.stopHeadsigns is not an object/],
    ['stop headsigns as an array', (c) => { c.trips.T1.stopHeadsigns = ['Via centre']; }, /trips\["T1"\]\.stopHeadsigns is not an object/],
    ['a stop headsign that is an object', (c) => { c.trips.T1.stopHeadsigns = { 1: { text: 'Via centre' } }; },
      /trips\["T1"\]\.stopHeadsigns\["1"\] is not/],
    ['a stop headsign under no stop sequence', (c) => { c.trips.T1.stopHeadsigns = { first: 'Via centre' }; },
      /trips\["T1"\]\.stopHeadsigns\["first"\] is not/],
    ['a headsign that is a number', (c) => { c.trips.T1.headsign = 5; }, /trips\["T1"\]\.headsign is not a string/],
    ['a trip record that is a string', (c) => { c.trips.T1 = 'Eastbound'; }, /trips\["T1"\] is not an object/],
    ['trips as an array', (c) => { c.trips = []; }, /trips is not an object/],
    ['stop codes as a string', (c) => { c.stopCodes = '11'; }, /stopCodes is not a list of strings/],
    ['a platform code that is a number', (c) => { c.platformCodes[0] = 1; }, /platformCodes is not a list of strings/],
    ['a store outside its folder', (c) => { c.storeFile = '../timetable.sqlite'; }, /: storeFile is not the name of a file of its folder$/],
    ['a store named by a number', (c) => { c.storeFile = 7; }, /: storeFile is not the name of a file of its folder$/],
    ['no store named', (c) => { delete c.storeFile; }, /: storeFile is not the name of a file of its folder$/],
    // The text is not echoed: it may be long, and hold newlines.
    ['text that is not JSON', () => 'nope\n', /: its text is not JSON$/],
    ['text cut short', () => '{"feed": "ab", "trips": {', /: its text is not JSON \(it ends early\)$/],
    ['a stray character', () => `{"feed": ${'1,'.repeat(5000)}\n}`, /: its text is not JSON \(at position \d+\)$/],
  ];
  for (const [label, change, message] of cases) {
    const description = JSON.parse(fs.readFileSync(cityJson, 'utf8'));
    const text = change(description);
    const file = path.join(workDir, 'altered-city.json');
    fs.writeFileSync(file, text ?? JSON.stringify(description));
    assert.throws(() => loadCity(file), (error) => error.message.startsWith(`malformed city description ${file}: `)
      && message.test(error.message) && !error.message.includes('\n') && error.message.length < file.length + 200, label);
  }
});

test('planJourney and publicRouteDocument refuse a departure no service day holds, naming it', () => {
  const city = openCoordinateCity(cityDir);
  const request = (departure) => ({ id: 'q', from: near(1), to: near(3), serviceDate: SERVICE_DATE, departure });
  const cases = [
    [2e9, RangeError], [NaN, RangeError], [-1, RangeError], [Infinity, RangeError], [1048576, RangeError],
    ['08:00:00', TypeError], [null, TypeError], [undefined, TypeError],
  ];
  for (const [departure, type] of cases) {
    for (const [name, call] of [['planJourney', () => planJourney(city, request(departure))],
      ['publicRouteDocument', () => publicRouteDocument(request(departure), null, 'rev')]]) {
      assert.throws(call, (error) => error instanceof type && error.message.startsWith(`${name}: departure must be `), `${name}: ${departure}`);
    }
  }
  // The ends of the range are times the helpers answer.
  for (const departure of [0, 1048575]) {
    const { journey } = planJourney(city, request(departure));
    assert.equal(JSON.parse(publicRouteDocument(request(departure), journey, 'rev')).schema, 'kesu.route.v1');
  }
  city.shapes.close();
});

test('planJourney refuses a place that is not an object with a longitude and a latitude on the globe, naming it', () => {
  const city = openCoordinateCity(cityDir);
  const place = near(1);
  // Latitude 91 was a point far from every street, answered with no journey.
  const cases = [
    ['from', null, TypeError, 'from must be a place'], ['to', undefined, TypeError, 'to must be a place'],
    ['from', 'Stop 1', TypeError, 'from must be a place'], ['to', { ...place, lat: 91 }, RangeError, 'to.lat must be'],
    ['from', { ...place, lat: -90.5 }, RangeError, 'from.lat must be'], ['from', { ...place, lon: 180.01 }, RangeError, 'from.lon must be'],
    ['to', { ...place, lon: NaN }, RangeError, 'to.lon must be'], ['from', { ...place, lat: Infinity }, RangeError, 'from.lat must be'],
    ['to', { ...place, lon: '-75' }, TypeError, 'to.lon must be'], ['from', { name: 'Nowhere' }, TypeError, 'from.lon must be'],
  ];
  for (const [end, value, type, start] of cases) {
    const request = { from: near(1), to: near(3), departure: 8 * 3600, [end]: value };
    assert.throws(() => planJourney(city, request), (error) => error instanceof type && error.message.startsWith(`planJourney: ${start} `),
      `${end}: ${JSON.stringify(value)}`);
  }
  // The edges of the globe are places: far from every street, without a journey.
  for (const [lon, lat] of [[180, 90], [-180, -90]]) {
    assert.equal(planJourney(city, { from: near(1), to: { name: 'Pole', lon, lat }, departure: 8 * 3600 }).journey, null);
  }
  city.shapes.close();
});

test('planJourney reads each field of its request, places and options once: a getter that passes the check cannot change what is planned', () => {
  const city = openCoordinateCity(cityDir);
  // Records whose fields give `first` on the first read and `later` on every read after it,
  // counting the reads.
  const reads = new Map();
  const shifting = (label, fields) => {
    const record = {};
    for (const [key, [first, later]] of Object.entries(fields)) {
      Object.defineProperty(record, key, {
        enumerable: true,
        get() {
          const count = (reads.get(`${label}.${key}`) ?? 0) + 1;
          reads.set(`${label}.${key}`, count);
          return count === 1 ? first : later;
        },
      });
    }
    return record;
  };
  const departure = 7 * 3600 + 50 * 60;
  // Each case shifts one field of a place; every field of both places, the request and the
  // options is counted.
  const cases = [
    ['from.lon', { from: { lon: [near(1).lon, 1e308] } }],
    ['to.lat', { to: { lat: [LAT, -1e308] } }],
    ['from.lat', { from: { lat: [LAT, NaN] } }],
    ['to.name', { to: { name: ['near 3', 'elsewhere'] } }],
  ];
  const plain = planJourney(city, { from: near(1), to: near(3), departure });
  assert.ok(plain.ride, 'a ride to plan');
  for (const [label, shifts] of cases) {
    reads.clear();
    const place = (end, given) => shifting(end,
      Object.fromEntries(Object.entries(given).map(([key, value]) => [key, shifts[end]?.[key] ?? [value, value]])));
    const request = shifting('request', {
      from: [place('from', near(1)), null], to: [place('to', near(3)), null], departure: [departure, 2e9],
    });
    const planned = planJourney(city, request, shifting('options', { retainFullFrontier: [false, 'yes'] }));
    assert.deepEqual(planned.journey, plain.journey, label);
    const once = ['request.from', 'request.to', 'request.departure', 'from.name', 'from.lon', 'from.lat', 'to.name', 'to.lon',
      'to.lat', 'options.retainFullFrontier'];
    assert.deepEqual(Object.fromEntries(reads), Object.fromEntries(once.map((key) => [key, 1])), label);
  }
  city.shapes.close();
});

// Hand-made journeys: a walk of 0 m at either end is left out, one of a change is not, a change
// without a wait says no wait, and a duration under a minute is not rounded up to one.
test('walks of nothing and waits of nothing print no made-up minute', () => {
  const place = (name) => ({ name, lon: 0, lat: 0 });
  const walk = (from, to, departure, arrival, distanceMeters) => ({
    kind: 'walk', from: place(from), to: place(to), departure, arrival, distanceMeters,
  });
  const ride = (from, to, departure, arrival) => ({
    kind: 'ride', headsign: null, route: { shortName: '1', longName: null }, fromStopId: from, fromName: from,
    toStopId: to, toName: to, departure, arrival, intermediateStops: [],
  });
  const T = 8 * 3600;
  const cases = [
    ['no walk at either end', [walk('home', 'A', T, T, 0), ride('A', 'B', T, T + 600), walk('B', 'work', T + 600, T + 600, 0)], [
      '08:00:00  ride 1 from A, 1 stop to B, arriving 08:10:00',
      '08:10:00  arrive at work: 10 min, 1 ride, 0 changes',
    ]],
    ['a change without a wait', [walk('home', 'A', T - 120, T, 150), ride('A', 'B', T, T + 600), ride('B', 'C', T + 600, T + 900),
      walk('C', 'work', T + 900, T + 1020, 150)], [
      '07:58:00  walk 150 m (2 min) to A',
      '08:00:00  ride 1 from A, 1 stop to B, arriving 08:10:00',
      '08:10:00  change at B, no wait',
      '08:10:00  ride 1 from B, 1 stop to C, arriving 08:15:00',
      '08:15:00  walk 150 m (2 min) to work',
      '08:17:00  arrive at work: 19 min, 2 rides, 1 change',
    ]],
    ['a wait and a walk under half a minute', [walk('home', 'A', T - 20, T, 25), ride('A', 'B', T, T + 600),
      ride('B', 'C', T + 620, T + 900), walk('C', 'work', T + 900, T + 900, 0)], [
      '07:59:40  walk 25 m (20 s) to A',
      '08:00:00  ride 1 from A, 1 stop to B, arriving 08:10:00',
      '08:10:00  change at B, wait 20 s',
      '08:10:20  ride 1 from B, 1 stop to C, arriving 08:15:00',
      '08:15:00  arrive at work: 15 min, 2 rides, 1 change',
    ]],
    // Two stops of a change at one point: the straight line between them, by which the change
    // is timed, is 0 m, and the walk still says where the next ride leaves.
    ['a change between two stops at one point', [ride('A', 'B', T, T + 600), walk('B', 'C', T + 600, T + 720, 0),
      ride('C', 'D', T + 720, T + 900)], [
      '08:00:00  ride 1 from A, 1 stop to B, arriving 08:10:00',
      '08:10:00  walk 0 m (2 min) to C',
      '08:12:00  ride 1 from C, 1 stop to D, arriving 08:15:00',
      '08:15:00  arrive at D: 15 min, 2 rides, 1 change',
    ]],
    ['a walk from the stop itself, on foot', [walk('A', 'A', T, T, 0)], [
      '08:00:00  walk 0 m (0 s) to A',
      '08:00:00  arrive at A: 0 s on foot, no ride',
    ]],
  ];
  for (const [label, legs, lines] of cases) {
    const journey = { departure: legs[0].departure, arrival: legs[legs.length - 1].arrival, legs };
    assert.deepEqual(itineraryLines(journey), lines, label);
  }

  // The stop-to-stop printer: a transfer that takes no time walks nowhere.
  const city = { serviceTimetable: { stopIds: ['A', 'B'] }, stopNames: ['Alpha', 'Bravo'], routes: {}, trips: {} };
  const chain = {
    status: 'ready', chainKinds: [3, 1], chainFromStops: [-1, 0], chainToStops: [0, 1], chainTripOrCandidate: [0, -1],
    chainBoardSequences: [0, 0], chainAlightSequences: [0, 0], chainDurations: [0, 0], chainArrivals: [T, T], bestArrival: T,
  };
  assert.deepEqual(formatItinerary(chain, city, null).split('\n'), [
    '08:00:00  start at Alpha [A]',
    '08:00:00  transfer from Alpha [A] to Bravo [B]',
    '08:00:00  arrive',
    '0 rides, 0 changes',
  ]);
});

test('a preparation whose tool fails throws the tool\'s own message, naming the feed', () => {
  const feedPath = path.join(workDir, 'no-stop-ids.zip');
  const zip = new AdmZip();
  for (const [name, text] of Object.entries(FEED)) {
    zip.addFile(name, Buffer.from(name === 'stops.txt' ? text.replace(/^stop_id,/, 'stop_code,') : text, 'utf8'));
  }
  zip.writeZip(feedPath);
  const dir = path.join(workDir, 'no-stop-ids');
  const streets = path.join(workDir, 'streets.json');
  assert.throws(() => prepareCoordinateCity({ feed: feedPath, streets, serviceDate: SERVICE_DATE }, dir),
    (error) => error.message.startsWith('gtfs-to-store: ') && error.message.includes('stops.txt') && error.message.includes('stop_id')
      && !error.message.includes('Command failed'));
});

test('a city opened with its preparation\'s log is refused once another preparer has prepared the folder from other inputs', () => {
  // A rolling deploy: the next version prepares the folder for another day before the first opens it.
  const dir = path.join(workDir, 'rolling');
  const streets = path.join(workDir, 'streets.json');
  const first = prepareCoordinateCity({ feed: feedPath, streets, serviceDate: SERVICE_DATE }, dir);
  const second = prepareCoordinateCity({ feed: feedPath, streets, serviceDate: '2026-05-13' }, dir);
  assert.throws(() => openCoordinateCity(dir, { prepared: first }),
    { message: `prepared folder ${dir} now holds other files for step timetable than this preparer prepared or found `
      + '(timetable.sqlite and city.json changed: another preparer has prepared it since, from other inputs): prepare it again' });
  const city = openCoordinateCity(dir, { prepared: second });
  assert.equal(city.city.serviceDate, '2026-05-13');
  city.shapes.close();
});
