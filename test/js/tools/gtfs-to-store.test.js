'use strict';
// The sample-data tool on a small feed made here: which hops land in the store, which service
// instances a date activates (weekday flags, date range, added and removed dates, trips running
// past midnight of the day before), blank-time interpolation, permissions, stations, transfers,
// and the itinerary text built from a journey chain.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const AdmZip = require('adm-zip');
const Database = require('better-sqlite3');
const { buildCity } = require('../../../tools/lib/city-builder');
const { loadCity } = require('../../../tools/lib/city');
const { formatItinerary } = require('../../../tools/lib/itinerary');
const { formatTimeOfDay } = require('../../../tools/lib/clock');
const { tripHops } = require('../../../tools/lib/trip-hops');

const ROOT = path.join(__dirname, '..', '..', '..');

const FEED = {
  // Byte order mark and a quoted name holding a comma and a quote.
  'stops.txt': '\ufeffstop_id,stop_name,stop_lat,stop_lon,location_type,parent_station\n'
    + 'A,"Gare, quai ""1""",45.0,-75.0,0,\n'
    + 'B,Bee,45.001,-75.0,,\n'
    + 'C,Sea,45.002,-75.0,0,\n'
    + 'D,Dee,45.003,-75.0,0,\n'
    + 'E,Eee,45.004,-75.0,0,\n'
    + 'S,Station,45.01,-75.01,1,\n'
    + 'P1,Platform 1,45.01,-75.01,0,S\n'
    + 'P2,Platform 2,45.0101,-75.01,0,S\n',
  'routes.txt': 'route_id,route_short_name,route_long_name,route_type\nR1,1,Main line,3\n',
  'trips.txt': 'route_id,service_id,trip_id,trip_headsign,direction_id\n'
    + 'R1,WK,T1,Dee,0\n'
    + 'R1,WK,T2,Eee,\n'
    + 'R1,ADD,T3,Pee,1\n'
    + 'R1,WKEND,T4,Dee,0\n'
    + 'R1,WK,F1,Bee,0\n'
    + 'R1,WK,T5,Zed,0\n',
  'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
    + 'WK,1,1,1,1,1,0,0,20260105,20260131\n'
    + 'WKEND,0,0,0,0,0,1,1,20260105,20260131\n',
  'calendar_dates.txt': 'service_id,date,exception_type\nWK,20260114,2\nADD,20260113,1\nWKEND,20260125,2\n',
  'stop_times.txt': 'trip_id,arrival_time,departure_time,stop_id,stop_sequence,pickup_type,drop_off_type\n'
    + 'T1,08:00:00,08:00:00,A,1,0,0\n'
    + 'T1,,,B,2,0,1\n'
    + 'T1,,,C,5,0,0\n'
    + 'T1,08:09:00,08:09:00,D,7,1,0\n'
    + 'T2,23:50:00,23:50:00,C,1,,\n'
    + 'T2,24:20:00,24:21:00,D,2,,\n'
    + 'T2,24:30:00,24:30:00,E,3,,\n'
    + 'T3,09:00:00,09:00:00,P1,1,,\n'
    + 'T3,09:05:00,09:05:00,P2,2,,\n'
    + 'T4,10:00:00,10:00:00,A,1,,\n'
    + 'T4,10:04:00,10:04:00,D,2,,\n'
    + 'F1,07:00:00,07:00:00,A,1,,\n'
    + 'F1,07:02:00,07:02:00,B,2,,\n'
    + 'T5,07:00:00,07:00:00,A,1,,\n'
    + 'T5,07:10:00,07:10:00,ZZ,2,,\n',
  'frequencies.txt': 'trip_id,start_time,end_time,headway_secs\nF1,06:00:00,06:30:00,900\n',
  'transfers.txt': 'from_stop_id,to_stop_id,transfer_type,min_transfer_time,from_trip_id\n'
    + 'A,B,2,180,\n'
    + 'S,E,0,,\n'
    + 'B,C,3,,\n'
    + 'A,A,0,,\n'
    + 'B,B,3,,\n'
    + 'C,C,2,300,\n'
    + 'D,D,1,,\n'
    + 'S,S,2,240,\n'
    + 'A,C,1,,T1\n'
    + 'A,ZZ,0,,\n',
};

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'gtfs-to-store-'));
const feedPath = path.join(workDir, 'feed.zip');
{
  const zip = new AdmZip();
  for (const [name, text] of Object.entries(FEED)) zip.addFile(name, Buffer.from(text, 'utf8'));
  zip.writeZip(feedPath);
}
test.after(() => fs.rmSync(workDir, { recursive: true, force: true }));

// The rows a store yields for the city's service instances, by the query the native reader runs.
function readerRows(cityJsonPath) {
  const { serviceTimetableInput: input } = loadCity(cityJsonPath);
  const db = new Database(input.storePath, { readonly: true });
  try {
    db.exec('CREATE TEMP TABLE active_kernel_services(service_id TEXT,offset_seconds INTEGER,service_date TEXT,'
      + 'PRIMARY KEY(service_id,offset_seconds)) WITHOUT ROWID;');
    const insert = db.prepare('INSERT OR IGNORE INTO active_kernel_services VALUES(?,?,?)');
    for (const i of input.serviceInstances) insert.run(i.serviceId, i.offsetSeconds, i.serviceDate);
    const rows = db.prepare('SELECT c.departure+a.offset_seconds AS departure,c.arrival+a.offset_seconds AS arrival,'
      + 'c.trip_id AS trip,c.from_stop_id AS fromStop,c.to_stop_id AS toStop,c.stop_sequence AS sequence,'
      + 'c.direction_id AS direction,COALESCE(p.can_board,1) AS canBoard,COALESCE(p.can_alight,1) AS canAlight,'
      + 'a.service_date AS date FROM connections c JOIN active_kernel_services a ON a.service_id=c.service_id '
      + 'LEFT JOIN connection_permissions p ON p.trip_id=c.trip_id AND p.stop_sequence=c.stop_sequence '
      + 'WHERE c.departure+a.offset_seconds>=0 AND c.departure+a.offset_seconds<=4294967295 '
      + 'ORDER BY c.trip_id,a.offset_seconds,c.stop_sequence').all();
    assert.equal(rows.length, input.segmentCount);
    return rows;
  } finally {
    db.close();
  }
}

const hhmm = (s) => formatTimeOfDay(s).slice(0, 5);
const brief = (rows) => rows.map((r) => `${r.trip}@${r.date} ${r.fromStop}>${r.toStop} ${hhmm(r.departure)}-${hhmm(r.arrival)}`);

test('a date selects its services and the late hops of the day before', () => {
  const cases = [
    {
      // Tuesday: weekday service, the added service, Monday's trip past midnight.
      date: '2026-01-13',
      hops: [
        'F1@06:00:00@2026-01-13 A>B 06:00-06:02', 'F1@06:15:00@2026-01-13 A>B 06:15-06:17',
        'T1@2026-01-13 A>B 08:00-08:03', 'T1@2026-01-13 B>C 08:03-08:06', 'T1@2026-01-13 C>D 08:06-08:09',
        'T2@2026-01-12 D>E 00:21-00:30',
        'T2@2026-01-13 C>D 23:50-24:20', 'T2@2026-01-13 D>E 24:21-24:30',
        'T3@2026-01-13 P1>P2 09:00-09:05',
      ],
    },
    // Wednesday, weekday service removed: only Tuesday's trip past midnight is left.
    { date: '2026-01-14', hops: ['T2@2026-01-13 D>E 00:21-00:30'] },
    // Saturday: weekend service and Friday's trip past midnight.
    { date: '2026-01-17', hops: ['T2@2026-01-16 D>E 00:21-00:30', 'T4@2026-01-17 A>D 10:00-10:04'] },
    // Sunday: Saturday runs nothing past midnight.
    { date: '2026-01-18', hops: ['T4@2026-01-18 A>D 10:00-10:04'] },
  ];
  for (const { date, hops } of cases) {
    const outDir = path.join(workDir, date);
    buildCity({ feedPath, date, outDir });
    const rows = readerRows(path.join(outDir, 'city.json'));
    assert.deepEqual(brief(rows), hops, date);
  }
});

test('a date on which the feed runs nothing is refused, and nothing is written', () => {
  const tool = path.join(ROOT, 'tools', 'gtfs-to-store.js');
  const cases = [
    // A Tuesday after the calendar's end date.
    ['2026-02-03', 'the date is outside its calendar (2026-01-05 to 2026-01-31)'],
    // A Sunday of the calendar whose weekend service is removed, after a Saturday that runs
    // nothing past midnight.
    ['2026-01-25', 'no trip runs that day, a day inside its calendar (2026-01-05 to 2026-01-31)'],
  ];
  // The command line says so and fails; the builder behind it throws the same message.
  const [[outside, outsideWhy], [inside, insideWhy]] = cases;
  const outDir = path.join(workDir, `empty-${outside}`);
  const run = spawnSync(process.execPath, [tool, feedPath, outside, outDir], { encoding: 'utf8' });
  assert.deepEqual([run.status, run.stdout], [1, '']);
  assert.equal(run.stderr, `gtfs-to-store: the feed runs no service on ${outside}: ${outsideWhy}; nothing was written to ${outDir}\n`);
  assert.equal(fs.existsSync(outDir), false);
  const insideDir = path.join(workDir, `empty-${inside}`);
  assert.throws(() => buildCity({ feedPath, date: inside, outDir: insideDir }),
    { message: `the feed runs no service on ${inside}: ${insideWhy}; nothing was written to ${insideDir}` });
  assert.equal(fs.existsSync(insideDir), false);
});

test('hops carry interpolated times, sequences, directions and permissions', () => {
  const outDir = path.join(workDir, 'detail');
  const { city, summary } = buildCity({ feedPath, date: '2026-01-13', outDir });
  const rows = readerRows(path.join(outDir, 'city.json'));
  const t1 = rows.filter((r) => r.trip === 'T1');
  // Blank times share the gap by stop order (not by sequence number): 3 min each.
  assert.deepEqual(t1.map((r) => [r.departure, r.arrival, r.sequence]),
    [[28800, 28980, 1], [28980, 29160, 2], [29160, 29340, 5]]);
  // No drop-off at B (hop into B), no pickup at D (the last stop, so it touches no hop).
  assert.deepEqual(t1.map((r) => [r.canBoard, r.canAlight]), [[1, 0], [1, 1], [1, 1]]);
  assert.equal(rows.find((r) => r.trip === 'T2').direction, null);
  assert.equal(rows.find((r) => r.trip === 'T3').direction, '1');
  assert.equal(summary.interpolatedStopTimes, 2);
  // A trip through a stop that stops.txt does not know is left out, and said so.
  assert.deepEqual(city.skippedTrips, ['T5: unknown stop "ZZ"']);
  assert.equal(city.serviceTimetable.hasConnectionPermissions, true);
  assert.deepEqual(city.serviceTimetable.serviceInstances, [
    { serviceId: 'ADD', offsetSeconds: 0, serviceDate: '2026-01-13' },
    { serviceId: 'WK', offsetSeconds: 0, serviceDate: '2026-01-13' },
    { serviceId: 'WK', offsetSeconds: -86400, serviceDate: '2026-01-12' },
  ]);
  assert.deepEqual(city.serviceTimetable.serviceIds, ['ADD', 'WK']);
});

test('stops, stations and transfers come in the stop numbering of the stop table', () => {
  const outDir = path.join(workDir, 'stops');
  const { city } = buildCity({ feedPath, date: '2026-01-17', outDir });
  const ids = city.serviceTimetable.stopIds;
  assert.deepEqual(ids, ['A', 'B', 'C', 'D', 'E', 'P1', 'P2']);
  assert.equal(city.stopNames[0], 'Gare, quai "1"');
  const prep = city.timetablePreparation;
  assert.deepEqual(prep.coordinates.slice(0, 4), [-75.0, 45.0, -75.0, 45.001]);
  // Saturday serves A, D and E only.
  assert.deepEqual(prep.retainedStops, [1, 0, 0, 1, 1, 0, 0]);
  assert.deepEqual(city.stations, { ids: ['S'], names: ['Station'] });
  assert.deepEqual(prep.stationOffset, [0, 2]);
  assert.deepEqual(prep.stationMembers, [5, 6]);
  // A>B as declared; S>E and S>S stand for the station's platforms, S>E timed as a walk; the
  // trip-bound row and the row naming an unknown stop are left out.
  const transfers = prep.transferFrom.map((from, k) => `${ids[from]}>${ids[prep.transferTo[k]]}`);
  assert.deepEqual(transfers, ['A>B', 'P1>E', 'P2>E', 'P1>P2', 'P2>P1']);
  assert.deepEqual([prep.transferSeconds[0], prep.transferSeconds[3], prep.transferSeconds[4]], [180, 240, 240]);
  assert.ok(prep.transferSeconds[1] > 120 && prep.transferSeconds[1] < 1200, String(prep.transferSeconds[1]));
  assert.deepEqual([prep.forbiddenFrom, prep.forbiddenTo], [[1], [2]]);
  // Rows from a stop to itself are the stop's change rules: no change at B, 300 s at C, none at
  // D (a timed transfer), 240 s on the station's platforms; A's row without a time says
  // nothing, so A changes in the change time, as every stop without a rule does.
  assert.deepEqual(city.timetableKernel, {
    forbiddenSameStop: [0, 1, 0, 0, 0, 0, 0],
    sameStopTransferMinimum: [60, 60, 300, 0, 60, 240, 240],
    changeSeconds: 60,
  });
  assert.equal(city.summary.transferRowsSameStop, 4);
  assert.equal(city.summary.stopsWithChangeTime, 4);
  const quick = buildCity({ feedPath, date: '2026-01-17', outDir: path.join(workDir, 'quick'), changeSeconds: 0 }).city;
  assert.deepEqual(quick.timetableKernel.sameStopTransferMinimum, [0, 0, 300, 0, 0, 240, 240]);
  for (const changeSeconds of [121, -1, 0.5, NaN, '60']) {
    assert.throws(() => buildCity({ feedPath, date: '2026-01-17', outDir: path.join(workDir, 'bad'), changeSeconds }),
      { message: 'change time must be a whole number of seconds from 0 to 120' }, String(changeSeconds));
  }
  assert.equal(city.summary.transferRowsTiedToRoutesOrTrips, 1);
  assert.equal(city.summary.transferRowsUnknownStop, 1);

  // The loader hands typed arrays over, sized by the stop count of the timetable read.
  const { preparationInput, timetableKernelInput } = loadCity(path.join(outDir, 'city.json'));
  const timetable = {
    stopIds: [...ids, 'extra'], stopCount: ids.length + 1, runCount: 0,
    departureSeconds: new Uint32Array(0), fromStop: new Uint32Array(0), canBoard: new Uint8Array(0),
  };
  const input = preparationInput(timetable);
  assert.ok(input.coordinates instanceof Float64Array && input.coordinates.length === 16);
  assert.ok(Number.isNaN(input.coordinates[15]));
  assert.deepEqual([...input.retainedStops], [1, 0, 0, 1, 1, 0, 0, 1]);
  assert.ok(input.stationMembers instanceof Uint32Array);
  const kernelInput = timetableKernelInput(timetable, {});
  assert.deepEqual([...kernelInput.forbiddenSameStop], [0, 1, 0, 0, 0, 0, 0, 0]);
  assert.deepEqual([...kernelInput.sameStopTransferMinimum], [60, 60, 300, 0, 60, 240, 240, 60]);
});

test('stop times that cannot be placed or go back in time are mended or left out', () => {
  const st = (stopId, sequence, arrival, departure) => ({ stopId, sequence, arrival, departure });
  const cases = [
    {
      name: 'untimed ends are left out, one-sided times complete the pair',
      times: [st('a', 1, null, null), st('b', 2, null, 100), st('c', 3, 160, null), st('d', 4, null, null)],
      hops: [['b', 'c', 100, 160]], untimedDropped: 2,
      // The filled stop times kept, each time filled flagged; the ends left out are not listed.
      filled: [[2, true, false], [3, false, true]],
    },
    {
      name: 'a time before the one preceding it is raised to it',
      times: [st('a', 1, 100, 200), st('b', 2, 150, 150), st('c', 3, 300, 300)],
      hops: [['a', 'b', 200, 200], ['b', 'c', 200, 300]], raised: 2,
    },
    {
      name: 'input order does not matter, stop order does',
      times: [st('c', 9, 400, 400), st('a', 2, 100, 100), st('b', 5, null, null)],
      hops: [['a', 'b', 100, 250], ['b', 'c', 250, 400]], interpolated: 1, filled: [[5, true, true]],
    },
    { name: 'no time at all gives no hop', times: [st('a', 1, null, null), st('b', 2, null, null)], hops: [], untimedDropped: 2 },
  ];
  for (const c of cases) {
    const built = tripHops(c.times);
    assert.deepEqual(built.hops.map((h) => [h.fromStopId, h.toStopId, h.departure, h.arrival]), c.hops, c.name);
    assert.equal(built.untimedDropped, c.untimedDropped ?? 0, c.name);
    assert.equal(built.raised, c.raised ?? 0, c.name);
    assert.equal(built.interpolated, c.interpolated ?? 0, c.name);
    assert.deepEqual(built.filled.map((st) => [st.sequence, st.arrival, st.departure]), c.filled ?? [], c.name);
  }
  assert.throws(() => tripHops([st('a', 1, 0, 0), st('b', 1, 60, 60)]), /occurs twice/);
});

test('the command line writes the store and the city description', () => {
  const outDir = path.join(workDir, 'cli');
  const out = execFileSync(process.execPath, [path.join(ROOT, 'tools', 'gtfs-to-store.js'), feedPath, '2026-01-13', outDir],
    { encoding: 'utf8' });
  assert.match(out, /segmentCount: 9/);
  assert.ok(fs.existsSync(path.join(outDir, loadCity(path.join(outDir, 'city.json')).city.storeFile)));
  assert.throws(() => execFileSync(process.execPath, [path.join(ROOT, 'tools', 'gtfs-to-store.js'), feedPath, '2026-02-30', outDir],
    { stdio: 'pipe' }), /bad date/);
  // A store is named by its rows, or as a prepared folder names it: no other name is taken.
  for (const name of ['../timetable.sqlite', 'city.json', 'stops.sqlite']) {
    const run = spawnSync(process.execPath, [path.join(ROOT, 'tools', 'gtfs-to-store.js'), feedPath, '2026-01-13', outDir, '--store-file', name],
      { encoding: 'utf8' });
    assert.deepEqual([run.status, run.stderr],
      [1, 'gtfs-to-store: the store file must be named timetable.sqlite or timetable.<store id>.sqlite\n'], name);
  }
});

test('a store of the same rows with a journal, a write-ahead log or its index beside it is replaced by the next run, and what lay beside it goes with it', () => {
  const outDir = path.join(workDir, 'beside');
  const write = () => execFileSync(process.execPath, [path.join(ROOT, 'tools', 'gtfs-to-store.js'), feedPath, '2026-01-13', outDir],
    { stdio: 'pipe' });
  write();
  const store = path.join(outDir, loadCity(path.join(outDir, 'city.json')).city.storeFile);
  const listed = fs.readdirSync(outDir).sort();
  const { ino } = fs.statSync(store);
  for (const side of ['-journal', '-wal', '-shm']) fs.writeFileSync(`${store}${side}`, 'garbage\n'.repeat(4096));
  assert.throws(() => loadCity(path.join(outDir, 'city.json')), { message: new RegExp(`cannot be read beside ${store}-journal`) });
  write();
  assert.deepEqual(fs.readdirSync(outDir).sort(), listed);
  assert.notEqual(fs.statSync(store).ino, ino);
  assert.equal(readerRows(path.join(outDir, 'city.json')).length, 9);
});

test('an itinerary names stops, trips and times of a journey chain', () => {
  const city = {
    serviceTimetable: { stopIds: ['A', 'B', 'C'] },
    stopNames: ['Alpha', 'Bravo', 'Charlie'],
    routes: { R1: { shortName: '1', longName: 'Main line' } },
    trips: { T9: { headsign: 'Charlie' } },
  };
  const timetable = {
    stopIds: ['A', 'B', 'C'], tripIds: ['T9'], routeIds: ['R1'], tripServiceDates: ['2026-01-13'],
    tripStart: Uint32Array.of(0, 2), sequence: Uint32Array.of(3, 4), departureSeconds: Uint32Array.of(28800, 29100),
  };
  const result = {
    status: 'ready',
    chainKinds: [3, 2, 1],
    chainFromStops: [-1, 0, 1],
    chainToStops: [0, 1, 2],
    chainTripOrCandidate: [0, 0, -1],
    chainBoardSequences: [0, 3, 0],
    chainAlightSequences: [0, 3, 0],
    chainDurations: [240, 0, 150],
    chainArrivals: [28700, 29000, 29150],
    bestArrival: 29210,
  };
  assert.equal(formatItinerary(result, city, timetable), [
    '07:54:20  start, walk 4 min',
    '07:58:20  at Alpha [A]',
    '08:00:00  board 1 Main line towards Charlie (trip T9, 2026-01-13) at Alpha [A]',
    '08:03:20  alight at Bravo [B]',
    '08:05:50  transfer: walk 3 min from Bravo [B] to Charlie [C]',
    '08:06:50  arrive after a walk of 1 min',
    '1 ride, 0 changes',
  ].join('\n'));
  assert.equal(formatItinerary({ status: 'blocked', chainKinds: [] }, city, timetable), 'no journey (blocked)');
});
