'use strict';
// A feed whose fare tables make more saved fare data than the fare catalog reads (zips of 80 KB
// to 2 MB whose fare tables inflate to 40 to 950 MB of rows, fare ids of 60 MiB) is refused by a host of modest memory with one line naming the feed, the file and the
// limit, read only as far as the row that passes the limit, and the prepared folder's lock is
// released. A folder's table is read as it goes too.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { confinementSkip, runConfined } = require('./helpers/confined');
const { deflatedZip } = require('./helpers/deflated_zip');

const ROOT = path.join(__dirname, '..', '..');
const MiB = 1024 * 1024;
// Below what the whole tables of any case take; the limit's worth of rows fits with room.
const MEMORY_BYTES = 384 * MiB;

// A small feed gtfs-to-store prepares, with one fare.
const FEED = {
  'agency.txt': 'agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://a.example,America/Toronto\n',
  'stops.txt': 'stop_id,stop_name,stop_lat,stop_lon\nA,Ay,45.0,-75.0\nB,Bee,45.01,-75.0\n',
  'routes.txt': 'route_id,agency_id,route_short_name,route_type\nR1,A,1,3\n',
  'trips.txt': 'route_id,service_id,trip_id\nR1,WK,T1\n',
  'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
    + 'WK,1,1,1,1,1,0,0,20260105,20260131\n',
  'stop_times.txt': 'trip_id,arrival_time,departure_time,stop_id,stop_sequence\nT1,08:00:00,08:00:00,A,1\nT1,08:10:00,08:10:00,B,2\n',
  'fare_attributes.txt': 'fare_id,price,currency_type,payment_method,transfers\nF1,2.50,CAD,0,\n',
};
const RULES = 'fare_id,route_id,origin_id,destination_id\n';

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const limitMessage = (feed, file) => new RegExp(`^${escaped(feed)}: saved fare data exceeds the fare catalog's limit of 16,777,216 bytes `
  + `\\(16 MiB\\) at row [1-9][0-9,]* of ${escaped(file)}, even with only the columns it reads\\n$`);

test('fare tables past the catalog\'s limit are refused at the row that passes it, in modest memory, and the lock is released', {
  skip: confinementSkip,
}, () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-fares-'));
  try {
    // An extract the preparation never reaches: the fares step before it refuses the feed.
    const streets = path.join(work, 'unread.osm.pbf');
    fs.writeFileSync(streets, '');
    const cases = [
      // name, the feed's fare table, the file refused
      ['40 MB of fare rules', { 'fare_rules.txt': { head: RULES, row: 'F1,R1,Z1,Z2\n', bytes: 40e6 } }, 'fare_rules.txt'],
      ['950 MB of fare leg rules', {
        'fare_leg_rules.txt': { head: 'network_id,from_area_id,to_area_id,fare_product_id\n', row: 'N1,A1,A2,P1\n', bytes: 950e6 },
      }, 'fare_leg_rules.txt'],
      ['16 fare ids of 60 MiB', {
        'fare_attributes.txt': { head: 'fare_id,price,currency_type,payment_method\n', row: `${'f'.repeat(60 * MiB)},1,CAD,0\n`, bytes: 16 * 60 * MiB },
      }, 'fare_attributes.txt'],
    ];
    for (const [name, tables, file] of cases) {
      const feed = path.join(work, `${name.replaceAll(' ', '-')}.zip`);
      fs.writeFileSync(feed, deflatedZip({ ...FEED, ...tables }));
      assert.ok(fs.statSync(feed).size < 2e6, name);
      const dir = path.join(work, 'city');
      const script = `
const { prepareCoordinateCity } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'coordinate-city.js'))});
try {
  prepareCoordinateCity({ feed: ${JSON.stringify(feed)}, streets: ${JSON.stringify(streets)}, serviceDate: '2026-01-13' }, ${JSON.stringify(dir)});
} catch (error) {
  process.stdout.write(error.message + '\\n');
}`;
      // The feed reader's bounds on what an archive inflates to and the rows it parses would
      // refuse these feeds first, in the timetable step: set aside, the fares step's own bound is
      // what is left to refuse them.
      const env = { ...process.env, KESU_GTFS_MAX_INFLATION: String(2 ** 40), KESU_GTFS_MAX_ROWS_PER_BYTE: String(2 ** 40) };
      const run = runConfined(script, { memoryBytes: MEMORY_BYTES, cpuSeconds: 60, env });
      assert.deepEqual([run.status, run.signal, run.stderr.slice(0, 300)], [0, null, ''], name);
      assert.match(run.stdout, limitMessage(feed, file), name);
      // The steps before it are done and recorded; no fares.json, no lock.
      assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', 'prepared.json', 'shapes.sqlite', 'timetable.sqlite'], name);
    }

    // A folder's 20 MB table, which once took 700 MiB to refuse.
    const folder = path.join(work, 'folder');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'fare_rules.txt'), RULES + 'F1,R1,Z1,Z2\n'.repeat(20e6 / 12));
    const script = `
const { savedFareData } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'fare-data.js'))});
try {
  savedFareData(${JSON.stringify(folder)});
} catch (error) {
  process.stdout.write(error.message + '\\n');
}`;
    const run = runConfined(script, { memoryBytes: MEMORY_BYTES, cpuSeconds: 60 });
    assert.deepEqual([run.status, run.signal, run.stderr.slice(0, 300)], [0, null, '']);
    assert.match(run.stdout, limitMessage(folder, 'fare_rules.txt'));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
