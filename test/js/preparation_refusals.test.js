'use strict';
// What opens is one preparation's files as the folder's record says, or a one-line refusal that
// names the folder and what to do: a folder whose record is missing or cannot be read is
// refused (it would check nothing, and another city's walks would open as this one's) unless
// the caller opens a folder never prepared by the steps; a folder whose preparation failed
// part-way says so rather than name the first file missing; a stops file that is not JSON says
// so in one line, never quoting it. A feed or extract that is not a
// regular file is refused before any step runs: a FIFO would hold a step, and the folder's
// lock with it, waiting for a writer.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { HANG_MS } = require('./helpers/stop_tools');
const { PREPARE } = require('./helpers/preparer');
const { smallCity, writeStreetsPbf, SERVICE_DATE } = require('./helpers/small_city');

let work;
let feed;
let streets;
test.before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-refusals-'));
  ({ feed, streets } = smallCity(work));
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const prepared = (name, options = {}) => {
  const dir = path.join(work, name);
  return { dir, log: prepareCoordinateCity({ feed, streets, serviceDate: SERVICE_DATE, ...options }, dir) };
};
const walksOf = (city) => city.transit.diagnostics().transferCount;
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

test('a folder whose record is missing or cannot be read is refused in one line, never opened unchecked', () => {
  const { dir, log } = prepared('city');
  // Another preparation of the same feed, whose walks between stops reach only 20 m: none.
  const { dir: other } = prepared('other', { transferWalkM: 20 });
  const record = path.join(dir, 'prepared.json');
  const text = fs.readFileSync(record, 'utf8');
  const opened = openCoordinateCity(dir);
  const walks = walksOf(opened);
  opened.shapes.close();
  // The other preparation's walks moved in: refused while the record can be read.
  fs.copyFileSync(path.join(other, 'stop-walks.json'), path.join(dir, 'stop-walks.json'));
  assert.throws(() => openCoordinateCity(dir), { message: new RegExp(`^prepared folder ${escaped(dir)} holds other files for step stop walks `) });
  const unknown = 'so its files are not known to be one preparation\'s: prepare it again';
  const unreadable = (why) => `prepared folder ${dir} has a record of its preparation, prepared.json, that ${why}, ${unknown}`;
  const cases = [
    // label, the record's text (null: none), what the reader says
    ['cut short', text.slice(0, text.length / 2), unreadable('is not JSON (cut short or garbled)')],
    ['garbled', 'nope\n', unreadable('is not JSON (cut short or garbled)')],
    ['empty', '', unreadable('is empty')],
    ['an empty object', '{}\n', unreadable('names no step')],
    ['an array', '[{"timetable": {"inputs": []}}]', unreadable('is not a JSON object')],
    ['null', 'null', unreadable('is not a JSON object')],
    ['only a whole preparation', JSON.stringify({ 'whole preparation': JSON.parse(text)['whole preparation'] }), unreadable('names no step')],
    ['a step that is no step\'s record', JSON.stringify({ ...JSON.parse(text), 'stop\nwalks': 7 }),
      unreadable('holds an entry "stop\\nwalks" that is no step\'s record')],
    ['missing', null, `prepared folder ${dir} has no prepared.json, the record of its preparation, ${unknown}`],
  ];
  for (const [label, recordText, message] of cases) {
    if (recordText === null) fs.rmSync(record);
    else fs.writeFileSync(record, recordText);
    assert.throws(() => openCoordinateCity(dir), { message }, label);
    // The same with the log of the folder's preparation.
    assert.throws(() => openCoordinateCity(dir, { prepared: log }), { message }, label);
  }
  // A folder never prepared by the steps, asked for as such, opens unchecked; one whose record
  // cannot be read does not.
  const unchecked = openCoordinateCity(dir, { withoutRecord: true });
  assert.equal(walksOf(unchecked), walks - 2, 'the other preparation\'s walks, two fewer');
  unchecked.shapes.close();
  fs.writeFileSync(record, '{}');
  assert.throws(() => openCoordinateCity(dir, { withoutRecord: true }), { message: unreadable('names no step') });
  // Prepared again, it opens as it did.
  fs.writeFileSync(record, text);
  assert.deepEqual(prepareCoordinateCity({ feed, streets, serviceDate: SERVICE_DATE }, dir).map(({ status }) => status),
    ['up to date', 'up to date', 'up to date', 'up to date', 'up to date', 'up to date', 'prepared']);
  const again = openCoordinateCity(dir);
  assert.equal(walksOf(again), walks);
  again.shapes.close();
});

test('a folder whose preparation failed part-way says it is not fully prepared, naming what it lacks; one missing or a file says so', () => {
  const dir = path.join(work, 'part-way');
  const garbled = path.join(work, 'garbled-streets.json');
  fs.writeFileSync(garbled, 'not a street graph');
  assert.throws(() => prepareCoordinateCity({ feed, streets: garbled, serviceDate: SERVICE_DATE }, dir), /^Error: kesu_street_snapshot: /);
  const lacks = (what) => `prepared folder ${dir} is not fully prepared: it has ${what} (its preparation failed or stopped part-way, `
    + 'or has not run): prepare it again';
  assert.throws(() => openCoordinateCity(dir),
    { message: lacks('no streets.snapshot, streets.cch, streets.metric, stops.profile, stops.json, stop-walks.json') });
  for (const name of fs.readdirSync(dir)) fs.rmSync(path.join(dir, name));
  assert.throws(() => openCoordinateCity(dir), { message: lacks('none of the files of a prepared city') });
  const nowhere = path.join(work, 'nowhere');
  assert.throws(() => openCoordinateCity(nowhere, { withoutRecord: true }), { message: `prepared folder ${nowhere} does not exist: prepare it` });
  // A file given as the folder, whether or not it may be run, is no folder: not one whose files
  // cannot be read.
  const file = path.join(work, 'a-file');
  for (const mode of [0o644, 0o755]) {
    fs.writeFileSync(file, 'not a folder\n', { mode });
    fs.chmodSync(file, mode);
    assert.throws(() => openCoordinateCity(file), { message: `prepared folder ${file} is not a folder: open the folder the city was prepared in` });
  }
});

test('a stops file that is not what the access profile step writes is refused in one line, naming it', () => {
  const { dir } = prepared('garbled');
  const stops = path.join(dir, 'stops.json');
  const cases = [
    // the text, why it is refused
    ['nope\n', 'its text is not JSON'],
    ['{"profileKey": "stops", "stopIds": ["A", "B"', 'its text is not JSON (it ends early)'],
    ['{}', 'profileKey is not a string'],
    ['{"profileKey": "stops", "stopIds": 5}', 'stopIds is not a list of stop ids'],
    ['{"profileKey": "stops", "stopIds": [{}]}', 'stopIds is not a list of stop ids'],
  ];
  // In a prepared folder the record tells that the file is not the step's; in one never prepared
  // by the steps (opened without its record), the file's own refusal, naming the folder.
  const notRecorded = new RegExp(`^prepared folder ${escaped(dir)} holds other files for step access profile than its record names `);
  for (const withoutRecord of [false, true]) {
    if (withoutRecord) fs.rmSync(path.join(dir, 'prepared.json'));
    for (const [text, why] of cases) {
      fs.writeFileSync(stops, text);
      const message = withoutRecord
        ? `prepared folder ${dir} holds stops.json, which does not open (malformed stops of the access profile ${stops}: ${why}): `
          + 'prepare the folder again'
        : notRecorded;
      assert.throws(() => openCoordinateCity(dir, { withoutRecord }), { message }, text);
    }
  }
});

test('a feed or streets that is not a regular file is refused before any step runs, in one line', {
  skip: spawnSync('mkfifo', ['--version']).status !== 0 && 'needs mkfifo',
}, () => {
  const fifo = path.join(work, 'streets.osm.pbf');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const folder = path.join(work, 'a-folder');
  fs.mkdirSync(folder);
  const cases = [
    // label, feed, streets, what the preparer says
    ['a FIFO as the streets', () => feed, fifo, `the streets ${fifo} is not a regular file`],
    ['a folder as the streets', () => feed, folder, `the streets ${folder} is not a regular file`],
    ['a device as the streets', () => feed, '/dev/zero', 'the streets /dev/zero is not a regular file'],
    ['a FIFO as the feed', () => fifo, streets, `the feed ${fifo} is not a regular file`],
    ['a feed that is not there', () => path.join(work, 'none.zip'), streets, `the feed ${path.join(work, 'none.zip')} does not exist`],
  ];
  for (const [label, feedOf, streetsPath, message] of cases) {
    const dir = path.join(work, label.replace(/\W+/g, '-'));
    // In a process of its own, which a FIFO it waited on would hold until the backstop ends it.
    const run = spawnSync(process.execPath, ['-e', PREPARE, dir, feedOf(), streetsPath, SERVICE_DATE], { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([run.status, run.error?.code, run.stdout, run.stderr], [1, undefined, '', `prepareCoordinateCity: ${message}\n`], label);
    assert.equal(fs.existsSync(dir), false, `${label}: nothing made`);
  }
});

test('a prepared file that is a FIFO is refused at once, and a file of walks that is not JSON in one line', {
  skip: spawnSync('mkfifo', ['--version']).status !== 0 && 'needs mkfifo',
}, () => {
  const { dir } = prepared('fifos');
  const copy = path.join(work, 'fifos-copy');
  const cases = [
    // the file, what the opener says
    ['city.json', `prepared folder ${copy} holds city.json, which is not a regular file: prepare it again`],
    ['stop-walks.json', `prepared folder ${copy} holds stop-walks.json, which is not a regular file: prepare it again`],
    ['timetable.sqlite', `prepared folder ${copy} holds timetable.sqlite, which is not a regular file: prepare it again`],
    ['prepared.json', `prepared folder ${copy} holds prepared.json, which is not a regular file: prepare it again`],
  ];
  // In a process of its own, which a FIFO it waited on would hold until the backstop ends it.
  const open = `try { require(${JSON.stringify(require.resolve('../../tools/lib/coordinate-city'))}).openCoordinateCity(process.argv[1]); }
    catch (error) { process.stdout.write(error.message); }`;
  for (const [name, message] of cases) {
    fs.cpSync(dir, copy, { recursive: true });
    fs.rmSync(path.join(copy, name));
    assert.equal(spawnSync('mkfifo', [path.join(copy, name)]).status, 0);
    const run = spawnSync(process.execPath, ['-e', open, copy], { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([run.status, run.error?.code, run.stdout, run.stderr], [0, undefined, message, ''], name);
    fs.rmSync(copy, { recursive: true });
  }
  const { readStopWalks } = require('../../tools/lib/stop-walks');
  const walks = path.join(work, 'walks.json');
  fs.writeFileSync(walks, 'nope\n'.repeat(1000));
  assert.throws(() => readStopWalks(walks, 3), { message: `malformed stop walks ${walks}: its text is not JSON` });
});

test('an extract whose streets reach none of the feed\'s stops is refused naming it; one reaching some reports the rest', () => {
  const graph = (lons, lat = 45) => {
    const file = path.join(work, `streets-${lons.length}-${lat}.json`);
    fs.writeFileSync(file, JSON.stringify({ nodes: lons.map((lon) => [lon, lat]), twoWay: lons.slice(1).map((_, i) => [i, i + 1]) }));
    return file;
  };
  const refusal = (file, what) => `prepareCoordinateCity: ${what.replace('<file>', file)} none of the feed's 3 stops${what.includes('holds')
    ? '' : ' (the nearest lies 5560 m from a stop, beyond the snapping limit)'}: an extract cut short, as a download not yet done is, `
    + 'holds the ways of its first blocks only, often none near the stops, and the extract of another city holds none near them: '
    + "prepare the folder again from the whole extract of the feed's city";
  const cases = [
    // the streets, and the refusal (<file> the extract), or the stops the report names as reached by none
    ['no street: an extract cut short after its header', graph([]), 'the extract <file> holds no street, and so reaches'],
    ['streets 5 km north: another city\'s', graph([-75.01, -74.99, -74.97], 45.05), 'the streets of the extract <file> reach'],
    ['streets along A and B only: cut short in the city', graph([-75.001, -74.999]), ['C']],
  ];
  for (const [label, file, expected] of cases) {
    const attempt = () => prepared(label.replace(/\W+/g, '-'), { streets: file }).log;
    if (Array.isArray(expected)) {
      const report = attempt().find(({ step }) => step === 'access profile').report;
      assert.deepEqual(report.stopsWithoutStreetAccess.map(({ stopId }) => stopId), expected, label);
    } else {
      assert.throws(attempt, { message: refusal(file, expected) }, label);
    }
  }
});

test('an extract without a way, as a download\'s first blocks leave it, is refused in its tool\'s words, which ask whether it is still being written', () => {
  const whole = path.join(work, 'first-blocks.osm.pbf');
  // The header, 3 blocks of nodes, 3 of ways.
  const ends = writeStreetsPbf(whole, 6);
  assert.equal(ends.length, 7);
  for (const [label, length] of [['its header alone', ends[0]], ['its header and its nodes', ends[3]]]) {
    const file = path.join(work, `${label.replace(/\W+/g, '-')}.osm.pbf`);
    fs.writeFileSync(file, fs.readFileSync(whole).subarray(0, length));
    assert.throws(() => prepared(label.replace(/\W+/g, '-'), { streets: file }),
      { message: `kesu_street_snapshot: ${file}: the extract holds no ways a walker may use (is it still being written?)` }, label);
  }
});

test('an extract is known by its bytes, not its name: a link without .osm.pbf prepares as the extract, and a feed given as the extract is refused saying what to prepare from', () => {
  const pbf = path.join(work, 'named.osm.pbf');
  writeStreetsPbf(pbf, 8);
  const latest = path.join(work, 'streets-latest');
  fs.symlinkSync(pbf, latest);
  const snapshot = (dir) => fs.readFileSync(path.join(dir, 'streets.snapshot'));
  assert.deepEqual(snapshot(prepared('linked', { streets: latest }).dir), snapshot(prepared('named', { streets: pbf }).dir));
  assert.throws(() => prepared('feed-as-extract', { streets: feed }), { message: `kesu_street_snapshot: ${feed} is not an OpenStreetMap `
    + 'extract (neither PBF nor XML by its first bytes): prepare from the city\'s .osm.pbf extract' });
});
