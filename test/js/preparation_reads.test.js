'use strict';
// What opens a prepared folder is one preparation, or a refusal in one line naming the folder,
// the file and what to do (the data files a preparation reads: preparation_versions.test.js).
// A preparer that lost the folder's lock starts no tool. A folder file this process may not read,
// one damaged with its size and time kept, a city.json that lacks a field, a journal or a
// write-ahead log beside a store, files other than the record names: each refusal names its file. A tool killed by
// another process is not said to be killed for lack of memory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const Database = require('better-sqlite3');
const native = require('../..');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { loadCity } = require('../../tools/lib/city');
const { FilledStopTimes } = require('../../tools/lib/filled-times');
const { HANG_MS, stoppedProcess } = require('./helpers/stop_tools');
const { PREPARE, preparedFiles } = require('./helpers/preparer');
const { smallCity } = require('./helpers/small_city');

const ROOT = path.join(__dirname, '..', '..');
const CITY = path.join(ROOT, 'tools', 'lib', 'coordinate-city.js');
const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');
const FAST_CLOCK = path.join(__dirname, 'helpers', 'fast_clock.js');
// The files a city opens, and its record.
const FILES = ['timetable.sqlite', 'city.json', 'shapes.sqlite', 'fares.json', 'streets.snapshot', 'streets.cch', 'streets.metric',
  'stops.profile', 'stops.json', 'stop-walks.json'];

let work;
let inputs;
test.before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-reads-'));
  inputs = smallCity(work);
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const prepared = (name, city = inputs) => {
  const dir = path.join(work, name);
  return { dir, log: prepareCoordinateCity(city, dir) };
};
// Copies `from` to `to` with its time, to the nanosecond, as `cp -p` does.
const copyWithTime = (from, to) => assert.equal(spawnSync('cp', ['-p', from, to]).status, 0);
// Gives `file` the time of `reference`, to the nanosecond.
const timeOf = (reference, file) => assert.equal(spawnSync('touch', ['-r', reference, file]).status, 0);

test('a preparer stopped before its step\'s tool starts, continued once another took the lock over, starts no tool and writes nothing', async (t) => {
  const lost = (step, dir) => `prepared step ${step}: the lock ${path.join(dir, 'prepared.lock')} was taken over while this process ran `
    + 'the step (it was not renewed for 30 s: was the process stopped?); its files were not used\n';
  const cases = [
    // where the first preparer stops (helpers/stop_tools.js), its step, the tool it must not start
    ['with its stage made', { KESU_TEST_STOP_AFTER: 'mkdirSync:staged\\.' }, 'timetable', 'gtfs-to-store.js'],
    ['with the stops it passes its tool written', { KESU_TEST_STOP_AFTER: 'renameSync:stop-points\\.json\\.' }, 'streets', 'kesu_street_snapshot'],
  ];
  for (const [label, at, step, tool] of cases) {
    const dir = path.join(work, label.replace(/\W+/g, '-'));
    const [stopped, started] = [`${dir}.pid`, `${dir}.tools`];
    const first = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', PREPARE, dir, inputs.feed, inputs.streets, inputs.serviceDate],
      { env: { ...process.env, ...at, KESU_TEST_STOPPED: stopped, KESU_TEST_TOOLS_STARTED: started } });
    t.after(() => first.kill('SIGKILL'));
    let stderr = '';
    first.stderr.on('data', (data) => { stderr += data; });
    const firstEnded = new Promise((resolve) => first.on('close', resolve));
    assert.ok(stoppedProcess(stopped), label);
    const toolsStarted = () => (fs.existsSync(started) ? fs.readFileSync(started, 'utf8') : '');
    const before = toolsStarted();
    // Another preparer takes the lock over once it has not changed for 30 s, and prepares.
    const second = spawnSync(process.execPath, ['--require', FAST_CLOCK, '-e', PREPARE, dir, inputs.feed, inputs.streets, inputs.serviceDate],
      { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([second.status, second.stderr], [0, ''], label);
    const files = preparedFiles(dir);
    process.kill(first.pid, 'SIGCONT');
    assert.deepEqual([await firstEnded, stderr], [1, lost(step, dir)], label);
    assert.equal(toolsStarted(), before, `${label}: no tool started since`);
    assert.ok(!before.includes(tool), label);
    assert.deepEqual(preparedFiles(dir), files, `${label}: the folder as the second preparer left it`);
    const city = openCoordinateCity(dir);
    city.shapes.close();
  }
});

test('a tool another process kills is said to be killed, not killed for lack of memory', { skip: !fs.existsSync('/proc/self/stat') && 'needs /proc' }, async (t) => {
  const dir = path.join(work, 'killed');
  const stopped = `${dir}.pid`;
  const preparer = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', PREPARE, dir, inputs.feed, inputs.streets, inputs.serviceDate],
    { env: { ...process.env, KESU_TEST_STOP_TOOL: 'gtfs-to-shapes.js', KESU_TEST_STOPPED: stopped } });
  t.after(() => preparer.kill('SIGKILL'));
  let stderr = '';
  preparer.stderr.on('data', (data) => { stderr += data; });
  const ended = new Promise((resolve) => preparer.on('close', resolve));
  const tool = stoppedProcess(stopped);
  assert.ok(tool);
  process.kill(tool, 'SIGKILL');
  assert.deepEqual([await ended, stderr], [1, 'gtfs-to-shapes.js was killed (SIGKILL)\n']);
});

// A host that opens each folder it is given, printing what refuses each ('' for one that
// opens) as a JSON list.
const OPEN = `
const { openCoordinateCity } = require(${JSON.stringify(CITY)});
process.stdout.write(JSON.stringify(process.argv.slice(1).map((dir) => {
  try {
    openCoordinateCity(dir).shapes.close();
    return '';
  } catch (error) {
    return error.message;
  }
})));`;
// What refuses each of `dirs` opened in a process of its own (`user`: spawnSync's uid and gid),
// which has opened no file of theirs before.
function openedApart(dirs, user = {}) {
  const run = spawnSync(process.execPath, ['-e', OPEN, ...dirs], { encoding: 'utf8', timeout: HANG_MS, ...user });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}
// Copies of folder `dir` made with their times, to the nanosecond: `<dir>-<label>` for each label.
const copies = (dir, labels) => labels.map((label) => {
  const copy = `${dir}-${label.replace(/\W+/g, '-')}`;
  assert.equal(spawnSync('cp', ['-a', dir, copy]).status, 0);
  return copy;
});

// The user a file of mode 000 keeps out, { uid, gid } for spawnSync: this process's own where it
// is not root, else user 65534, where that user may run the checkout's code; null where none
// can. The work folder is opened to that user.
function anotherUser() {
  if (typeof process.getuid !== 'function') return null;
  const user = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : { uid: process.getuid(), gid: process.getgid() };
  fs.chmodSync(work, 0o755);
  const run = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(CITY)})`], { timeout: HANG_MS, ...user });
  return run.status === 0 ? user : null;
}

test('a folder file this process may not read is refused naming it and the user, before anything opens', (t) => {
  const user = anotherUser();
  if (user === null) {
    t.skip('no user here is kept out of a file of mode 000 and may run the checkout');
    return;
  }
  const { dir } = prepared('unreadable');
  // A copy of the folder for each file, of mode 000 there, and one whose folder is.
  const names = [...FILES, 'prepared.json'];
  const dirs = copies(dir, [...names, 'folder']);
  names.forEach((name, k) => fs.chmodSync(path.join(dirs[k], name), 0));
  fs.chmodSync(dirs[names.length], 0);
  const keptOut = (copy, name) => `prepared folder ${copy} holds ${name}, which this process (user ${user.uid}) may not read (EACCES): `
    + 'let that user read the folder\'s files, or open the folder as the user that prepared it';
  assert.deepEqual(openedApart([...dirs, dir], user), [...names.map((name, k) => keptOut(dirs[k], name)),
    `prepared folder ${dirs[names.length]} may not be read by this process (user ${user.uid}) (EACCES): let that user read the folder `
    + 'and its files, or open it as the user that prepared it', '']);
});

test('a folder file damaged in place, its size and time kept, is refused naming it; removed, it is made again', () => {
  const { dir } = prepared('damaged');
  const damaged = (copy, name, why) => new RegExp(`^prepared folder ${escaped(copy)} holds ${escaped(name)}, which does not open `
    + `\\(${why.replace('<file>', escaped(path.join(copy, name)))}\\): `
    + 'its bytes are not those its preparation wrote, though its size and time are those recorded: remove it and prepare the folder '
    + 'again$');
  const zeros = (bytes) => Buffer.alloc(bytes.length);
  // Bytes of its adjacency overwritten ("CCH down adjacency is inconsistent").
  const middle = (bytes) => Buffer.from(bytes).fill(0xff, Math.floor(bytes.length * 0.7), Math.floor(bytes.length * 0.7) + 16);
  // A header whose page size no database has (0), its page count left as it was.
  const pageSizeZero = (bytes) => Buffer.from(bytes).fill(0, 16, 18);
  const cases = [
    // the file, what the refusal quotes of why it does not open (<file> its path), what is done to
    // it (zeros by default)
    ['city.json', 'malformed city description <file>: its text is not JSON'],
    ['timetable.sqlite', 'Native service timetable: file is not a database'],
    ['shapes.sqlite', 'Native shape geometry: file is not a database'],
    ['timetable.sqlite', 'Native service timetable: file is not a database', pageSizeZero],
    ['shapes.sqlite', 'Native shape geometry: file is not a database', pageSizeZero],
    ['streets.snapshot', '.+'],
    ['streets.cch', '.+'],
    ['streets.cch', '.+', middle],
    ['streets.metric', '.+'],
    ['stops.profile', '.+'],
    ['stops.json', 'malformed stops of the access profile <file>: its text is not JSON'],
    ['stop-walks.json', 'malformed stop walks <file>: its text is not JSON'],
    // fares.json is read by a catalog that takes what it cannot read for no fares (doc/fares.md).
  ];
  // In a copy of the folder each, other bytes in place of its own, its time put back: the record
  // cannot tell it from the file it names.
  const dirs = copies(dir, cases.map(([name], k) => `${k}-${name}`));
  cases.forEach(([name, , damage = zeros], k) => {
    const file = path.join(dirs[k], name);
    fs.writeFileSync(file, damage(fs.readFileSync(file)));
    timeOf(path.join(dir, name), file);
  });
  // In a process of its own: one that opened a file before holds it as it was.
  const said = openedApart(dirs);
  cases.forEach(([name, why], k) => assert.match(said[k], damaged(dirs[k], name, why), name));
  // As the refusal says: removed, and the folder prepared again, it opens.
  const middled = dirs[cases.findIndex(([, , damage]) => damage === middle)];
  fs.rmSync(path.join(middled, 'streets.cch'));
  prepareCoordinateCity(inputs, middled);
  assert.deepEqual(openedApart([middled]), ['']);
});

test('a journal, a write-ahead log or its index beside a store is refused naming it by every reader, which reads nothing through it and writes nothing beside it; prepared again, the store is made again in one round', () => {
  const { dir } = prepared('write-ahead');
  const bytes = () => new Map(fs.readdirSync(dir).sort().map((name) => [name, fs.readFileSync(path.join(dir, name))]));
  const clean = bytes();
  const departures = () => {
    const city = openCoordinateCity(dir);
    city.shapes.close();
    return Array.from(city.timetable.departureSeconds);
  };
  const served = departures();
  const { serviceTimetableInput } = loadCity(path.join(dir, 'city.json'));
  // A log SQLite would read the store through, its frames committed, as an operator's session in
  // WAL mode on a copy of it leaves one (`edit` made in it), put beside the folder's.
  const logOf = (name, edit) => {
    const copy = path.join(work, `write-ahead-${name}`);
    fs.copyFileSync(path.join(dir, name), copy);
    const db = new Database(copy);
    db.pragma('journal_mode = WAL');
    db.pragma('wal_autocheckpoint = 0');
    db.exec(edit);
    fs.copyFileSync(`${copy}-wal`, path.join(dir, `${name}-wal`));
    db.close();
    fs.rmSync(copy);
  };
  const garbage = (file) => () => fs.writeFileSync(path.join(dir, file), 'garbage\n'.repeat(4096));
  const sides = [
    // the store, the file beside it, how it is made
    ['timetable.sqlite', '-wal', () => logOf('timetable.sqlite', 'UPDATE connections SET departure = departure + 3600, arrival = arrival + 3600')],
    ['shapes.sqlite', '-wal', () => logOf('shapes.sqlite', "INSERT INTO store_info VALUES ('note', 'added')")],
    ['timetable.sqlite', '-shm', garbage('timetable.sqlite-shm')],
    ['timetable.sqlite', '-journal', garbage('timetable.sqlite-journal')],
    ['shapes.sqlite', '-journal', garbage('shapes.sqlite-journal')],
  ];
  const what = { '-journal': (name) => `a journal SQLite would roll ${name} back with`,
    '-wal': (name) => `a write-ahead log SQLite would read ${name} through`,
    '-shm': (name) => `the index of a write-ahead log SQLite would read ${name} through` };
  const tools = { 'timetable.sqlite': 'gtfs-to-store', 'shapes.sqlite': 'gtfs-to-shapes' };
  for (const [name, side, make] of sides) {
    const label = `${name}${side}`;
    const [store, beside] = [path.join(dir, name), path.join(dir, label)];
    make();
    const held = bytes();
    // Each reader that opens the store, and its refusal.
    const storeRefusal = `the timetable store ${store} cannot be read beside ${beside}, ${what[side]('it')}, which gtfs-to-store never `
      + `writes (it writes its stores without one): remove ${beside}`;
    const kernelRefusal = (prefix) => `${prefix}: database with ${beside} beside it, which is not opened: ${what[side]('it')}`;
    const readers = [
      [() => openCoordinateCity(dir), `prepared folder ${dir} holds ${label}, ${what[side](name)}, which ${tools[name]} never writes (it `
        + `writes ${name} without one): remove it, or prepare the folder again`],
      ...name === 'timetable.sqlite' ? [
        [() => loadCity(path.join(dir, 'city.json')), storeRefusal],
        [() => FilledStopTimes.read(store), storeRefusal],
        [() => native.readServiceTimetable(serviceTimetableInput), kernelRefusal('Native service timetable')],
      ] : [[() => new native.ShapeGeometrySource(store), kernelRefusal('Native shape geometry')]],
    ];
    for (const [read, refusal] of readers) {
      assert.throws(read, { message: refusal }, label);
      assert.deepEqual(bytes(), held, `${label}: nothing written beside the store`);
    }
    fs.rmSync(beside);
  }
  assert.deepEqual(departures(), served);
  assert.deepEqual(bytes(), clean);

  // A log and its index beside both stores, and a journal: one preparation makes both again, and
  // takes them with it.
  logOf('timetable.sqlite', 'DELETE FROM connections');
  logOf('shapes.sqlite', 'DELETE FROM store_info');
  ['timetable.sqlite-shm', 'shapes.sqlite-shm', 'shapes.sqlite-journal'].forEach((file) => garbage(file)());
  const statuses = prepareCoordinateCity(inputs, dir).map(({ step, status }) => `${step} ${status}`);
  assert.deepEqual(statuses, ['timetable prepared', 'shapes prepared', 'fares up to date', 'streets up to date', 'street CCH up to date',
    'access profile up to date', 'stop walks prepared']);
  assert.deepEqual([...bytes().keys()], [...clean.keys()]);
  assert.deepEqual(departures(), served);
});

test('the reader of a store\'s filled times names the store in each refusal: not a database, damaged, cut short, not there', () => {
  const { dir } = prepared('filled-refusals');
  const bytes = fs.readFileSync(path.join(dir, 'timetable.sqlite'));
  const cases = [
    // what is done to a copy of the store, what the refusal says after the store's name
    ['zeros', (file) => fs.writeFileSync(file, Buffer.alloc(bytes.length)), ': file is not a database'],
    // Its first page, its schema, kept (one damaged there is refused unopened: store_schema.test.js).
    ['its pages garbage', (file) => fs.writeFileSync(file, Buffer.concat([bytes.subarray(0, 4096), Buffer.alloc(bytes.length - 4096, 0x55)])),
      ': database disk image is malformed'],
    ['cut short', (file) => fs.writeFileSync(file, bytes.subarray(0, 8192)), ': database disk image is malformed'],
    ['gone', (file) => fs.rmSync(file), ': there is no such file'],
  ];
  for (const [label, damage, why] of cases) {
    const store = path.join(work, `filled-${label.replace(/\W+/g, '-')}.sqlite`);
    fs.writeFileSync(store, bytes);
    damage(store);
    assert.throws(() => FilledStopTimes.read(store), { message: `cannot ${label === 'gone' ? 'open' : 'read'} the timetable store ${store}${why}` },
      label);
  }
});

test('every read of a loaded city.json refuses a store another run of gtfs-to-store wrote, its filled times read alone too', () => {
  const { dir } = prepared('another-run');
  const store = path.join(dir, 'timetable.sqlite');
  const db = new Database(store);
  db.prepare("UPDATE store_info SET value = 'another run' WHERE key = 'store_id'").run();
  db.close();
  const cityJson = path.join(dir, 'city.json');
  const loaded = loadCity(cityJson);
  const message = `the timetable store ${store} is not the one ${cityJson} was written with (another run of gtfs-to-store wrote it: a run `
    + 'was stopped or killed between writing its two files): write both again';
  const reads = {
    readServiceTimetable: () => loaded.readServiceTimetable(native),
    readTimetable: () => loaded.readTimetable(native),
    readKernelInput: () => loaded.readKernelInput(native),
    readFilledStopTimes: () => loaded.readFilledStopTimes(),
  };
  for (const [name, read] of Object.entries(reads)) assert.throws(read, { message, file: store }, name);
});

test('a store in write-ahead mode, or of a version no tool writes, is refused before it opens, nothing written, and made again', () => {
  const { dir } = prepared('journal-modes');
  // The folder's files, but its cache of digests, which a preparation writes once its inputs are settled.
  const listed = (folder) => fs.readdirSync(folder).filter((name) => name !== 'prepared.digests.json').sort();
  const files = listed(dir);
  // An operator's session that switches the database to write-ahead mode and closes (taking its
  // log and index with it), or the header's file format versions written by hand.
  const session = (file) => {
    const db = new Database(file);
    db.pragma('journal_mode = WAL');
    db.close();
  };
  const versions = (value) => (file) => {
    const fd = fs.openSync(file, 'r+');
    fs.writeSync(fd, Buffer.from([value, value]), 0, 2, 18);
    fs.closeSync(fd);
  };
  const writeAhead = 'in write-ahead mode';
  const cases = [
    // the store, what is done to it, its mode as the refusal says it, the tool that writes it, its step
    ['timetable.sqlite', session, writeAhead, 'gtfs-to-store', 'timetable'],
    ['shapes.sqlite', session, writeAhead, 'gtfs-to-shapes', 'shapes'],
    ['shapes.sqlite', versions(2), writeAhead, 'gtfs-to-shapes', 'shapes'],
    ['timetable.sqlite', versions(3), 'of file format versions 3 and 3', 'gtfs-to-store', 'timetable'],
  ];
  // In a copy of the folder each, its time put back: the record cannot tell it from the store it names.
  const dirs = copies(dir, cases.map(([name], k) => `${k}-${name}`));
  cases.forEach(([name, change, mode, tool, step], k) => {
    const [copy, what] = [dirs[k], `${name} ${mode}`];
    const store = path.join(copy, name);
    change(store);
    timeOf(path.join(dir, name), store);
    assert.throws(() => openCoordinateCity(copy), { message: `prepared folder ${copy} holds ${name} ${mode}, which ${tool} never writes `
      + `(it writes ${name} with a rollback journal): prepare the folder again` }, what);
    if (step === 'timetable') {
      assert.throws(() => loadCity(path.join(copy, 'city.json')), { message: `the timetable store ${store} is a database ${mode}, which `
        + 'gtfs-to-store never writes (it writes its stores with a rollback journal): write both again' }, what);
      assert.throws(() => FilledStopTimes.read(store), { message: `cannot open the timetable store ${store}: it is a database ${mode}, `
        + 'which gtfs-to-store never writes (it writes its stores with a rollback journal)' }, what);
    } else {
      assert.throws(() => new native.ShapeGeometrySource(store), { message: 'Native shape geometry: database in write-ahead mode, which '
        + 'is not opened: a reader would write its log and index beside it' }, what);
    }
    assert.deepEqual(listed(copy), files, `${what}: nothing written beside it`);
    // Prepared again, its step makes it again, whatever its time, and the folder opens.
    const log = prepareCoordinateCity(inputs, copy);
    assert.equal(log.find((entry) => entry.step === step).status, 'prepared', what);
    openCoordinateCity(copy).shapes.close();
    assert.deepEqual(listed(copy), files, what);
  });
});

test('a city.json that lacks a field the reads take, or holds one of another kind, is refused naming the file and the field', () => {
  const { dir } = prepared('fields');
  const file = path.join(dir, 'city.json');
  const text = fs.readFileSync(file, 'utf8');
  const city = JSON.parse(text);
  fs.rmSync(path.join(dir, 'prepared.json'));
  // Every field, and every field of a field, of city.json: each is left out, and given a value
  // of another kind (and a list, an item of another kind). A field the reads do not take opens;
  // any other is refused naming it.
  const paths = Object.entries(city).flatMap(([key, value]) => [[key],
    ...(value !== null && typeof value === 'object' && !Array.isArray(value) ? Object.keys(value).map((inner) => [key, inner]) : [])]);
  const otherKind = (value) => (Array.isArray(value) ? 'x' : typeof value === 'string' ? 5 : typeof value === 'object' && value !== null ? [] : 'x');
  let refused = 0;
  for (const keys of paths) {
    const field = keys.join('.');
    const original = keys.reduce((value, key) => value[key], city);
    const variants = [['left out', undefined], ['of another kind', otherKind(original)],
      ...(Array.isArray(original) && original.length > 0 ? [['holding an item of another kind', [{}, ...original.slice(1)]]] : [])];
    for (const [label, value] of variants) {
      const edited = structuredClone(city);
      const parent = keys.slice(0, -1).reduce((object, key) => object[key], edited);
      if (value === undefined) delete parent[keys[keys.length - 1]];
      else parent[keys[keys.length - 1]] = value;
      fs.writeFileSync(file, JSON.stringify(edited));
      let message = null;
      try {
        openCoordinateCity(dir, { withoutRecord: true }).shapes.close();
      } catch (error) {
        message = error.message;
      }
      if (message === null) continue;
      ++refused;
      // A record of `routes` or `trips` is named by its id.
      const named = ['routes', 'trips'].includes(keys[0]) && keys.length > 1 ? `${keys[0]}[${JSON.stringify(keys[1])}]` : field;
      assert.ok(message.startsWith(`prepared folder ${dir} holds city.json, which does not open (malformed city description ${file}: `)
        && message.includes(` ${named} `), `${field} ${label}: ${message}`);
    }
  }
  assert.ok(refused > 40, `${refused} refused`);
  // A route's names and type are text, as a ride's document carries them.
  fs.writeFileSync(file, JSON.stringify({ ...city, routes: { ...city.routes, R1: { ...city.routes.R1, shortName: {} } } }));
  assert.throws(() => loadCity(file), { message: `malformed city description ${file}: routes["R1"].shortName is not a string` });

  // With its record, the same size and time: the refusal says what to do.
  fs.writeFileSync(file, text);
  prepareCoordinateCity(inputs, dir);
  const kept = path.join(work, 'kept-city.json');
  copyWithTime(file, kept);
  delete city.timetableKernel.sameStopTransferMinimum;
  const shorter = JSON.stringify(city);
  fs.writeFileSync(file, shorter.padEnd(fs.statSync(kept).size, ' '));
  timeOf(kept, file);
  assert.throws(() => openCoordinateCity(dir), { message: `prepared folder ${dir} holds city.json, which does not open (malformed city description `
    + `${file}: timetableKernel.sameStopTransferMinimum is missing): its bytes are not those its preparation wrote, though its size `
    + 'and time are those recorded: remove it and prepare the folder again' });
  assert.throws(() => loadCity(file), { message: `malformed city description ${file}: timetableKernel.sameStopTransferMinimum is missing` });
});

test('a store that does not open is named as city.json names it, in a folder opened without its record', () => {
  const { dir } = prepared('other-store');
  fs.rmSync(path.join(dir, 'prepared.json'));
  // city.json names a store of another name, which lacks a table the reader takes.
  const store = path.join(dir, 'timetable.other.sqlite');
  fs.copyFileSync(path.join(dir, 'timetable.sqlite'), store);
  const db = new Database(store);
  db.exec('DROP TABLE connections');
  db.close();
  const file = path.join(dir, 'city.json');
  fs.writeFileSync(file, JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), storeFile: 'timetable.other.sqlite' }));
  assert.throws(() => openCoordinateCity(dir, { withoutRecord: true }),
    { message: new RegExp(`^prepared folder ${escaped(dir)} holds timetable\\.other\\.sqlite, which does not open \\(.*\\): prepare the folder again$`) });
});

test('a journal beside a good store or shapes is named, and the files other than its record names are named with their step', () => {
  const { dir, log } = prepared('named');
  const store = path.join(dir, 'timetable.sqlite');
  const journal = `${store}-journal`;
  fs.writeFileSync(journal, 'garbage\n'.repeat(64));
  assert.throws(() => openCoordinateCity(dir), { message: `prepared folder ${dir} holds timetable.sqlite-journal, a journal SQLite would `
    + 'roll timetable.sqlite back with, which gtfs-to-store never writes (it writes timetable.sqlite without one): remove it, or prepare '
    + 'the folder again' });
  assert.throws(() => loadCity(path.join(dir, 'city.json')), { message: `the timetable store ${store} cannot be read beside ${journal}, a `
    + `journal SQLite would roll it back with, which gtfs-to-store never writes (it writes its stores without one): remove ${journal}` });
  fs.rmSync(journal);
  openCoordinateCity(dir).shapes.close();

  const other = (names) => `prepared folder ${dir} holds other files for step timetable than its record names (${names} from what it `
    + 'records: changed since, or moved in by another preparer, or one that stopped): prepare it again';
  const found = (names) => `prepared folder ${dir} now holds other files for step timetable than this preparer prepared or found (${names} `
    + 'changed: another preparer has prepared it since, from other inputs): prepare it again';
  // A row added to the store.
  const db = new Database(store);
  db.exec("INSERT INTO frequency_runs VALUES('T1@25:00:00', 'T1')");
  db.close();
  assert.throws(() => openCoordinateCity(dir), { message: other('timetable.sqlite differs') });
  assert.throws(() => openCoordinateCity(dir, { prepared: log }), { message: found('timetable.sqlite') });
  // city.json edited too.
  fs.appendFileSync(path.join(dir, 'city.json'), '\n');
  assert.throws(() => openCoordinateCity(dir), { message: other('timetable.sqlite and city.json differ') });
  assert.throws(() => openCoordinateCity(dir, { prepared: log }), { message: found('timetable.sqlite and city.json') });

  // A journal beside the shapes is named so too, once the timetable's files are made again; and
  // where the shapes are made again, the journal of the file they replace goes with it.
  const statuses = () => prepareCoordinateCity(inputs, dir).map(({ status }) => status);
  assert.deepEqual(statuses(), ['prepared', 'up to date', 'up to date', 'up to date', 'up to date', 'up to date', 'prepared']);
  const shapesJournal = path.join(dir, 'shapes.sqlite-journal');
  fs.writeFileSync(shapesJournal, 'garbage\n'.repeat(64));
  assert.throws(() => openCoordinateCity(dir), { message: `prepared folder ${dir} holds shapes.sqlite-journal, a journal SQLite would roll `
    + 'shapes.sqlite back with, which gtfs-to-shapes never writes (it writes shapes.sqlite without one): remove it, or prepare the folder '
    + 'again' });
  fs.rmSync(shapesJournal);
  openCoordinateCity(dir).shapes.close();
  fs.writeFileSync(shapesJournal, 'garbage\n'.repeat(64));
  fs.rmSync(path.join(dir, 'shapes.sqlite'));
  assert.deepEqual(statuses(), ['up to date', 'prepared', 'up to date', 'up to date', 'up to date', 'up to date', 'up to date']);
  assert.equal(fs.existsSync(shapesJournal), false);
  openCoordinateCity(dir).shapes.close();
});

test('a write-ahead log put beside a store while its filled times are read is not read through, and leaves no index beside it', () => {
  const { readTimetableStore } = require('../../tools/lib/filled-times');
  const { dir } = prepared('log-appearing');
  const store = path.join(dir, 'timetable.sqlite');
  // A log of the store's copy, its frames committed, as an operator's session in WAL mode leaves one.
  const copy = path.join(work, 'log-appearing.sqlite');
  fs.copyFileSync(store, copy);
  const session = new Database(copy);
  session.pragma('journal_mode = WAL');
  session.pragma('wal_autocheckpoint = 0');
  session.exec('DELETE FROM connections');
  const log = fs.readFileSync(`${copy}-wal`);
  session.close();
  const count = () => readTimetableStore(store, (db) => {
    fs.writeFileSync(`${store}-wal`, log);
    return db.prepare('SELECT count(*) FROM connections').pluck().get();
  });
  assert.throws(count, { message: new RegExp(`^the timetable store ${escaped(store)} cannot be read beside ${escaped(store)}-wal, `) });
  assert.deepEqual(fs.readdirSync(dir).filter((name) => name.startsWith('timetable.sqlite')).sort(), ['timetable.sqlite', 'timetable.sqlite-wal']);
  fs.rmSync(`${store}-wal`);
  assert.ok(readTimetableStore(store, (db) => db.prepare('SELECT count(*) FROM connections').pluck().get()) > 0);
});

test('a FIFO swapped in at a store\'s name at any moment never holds a reader: each reads the file it opened, or refuses', {
  skip: spawnSync('mkfifo', ['--version']).status !== 0 && 'needs mkfifo',
}, async () => {
  const { dir } = prepared('swapped');
  const { serviceTimetableInput } = loadCity(path.join(dir, 'city.json'));
  const readers = [
    // the reader, the store it reads
    ['FilledStopTimes.read', 'FilledStopTimes.read(file)', 'timetable.sqlite'],
    ['readServiceTimetable', 'native.readServiceTimetable({ ...input, storePath: file })', 'timetable.sqlite'],
    ['ShapeGeometrySource', 'new native.ShapeGeometrySource(file).close()', 'shapes.sqlite'],
  ];
  const READS = 2000;
  for (const [label, read, name] of readers) {
    const file = path.join(work, `swapped-${label}`);
    const [good, fifo] = [`${file}.good`, `${file}.fifo`];
    fs.copyFileSync(path.join(dir, name), good);
    fs.linkSync(good, file);
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    // The store and a FIFO renamed in at its name in turn, as fast as a process can.
    const swapper = spawn(process.execPath, ['-e', `const fs = require('node:fs');
      const [file, good, fifo] = process.argv.slice(1);
      for (let k = 1; ; ++k) { const from = k % 2 ? fifo : good; fs.linkSync(from, file + '.next'); fs.renameSync(file + '.next', file); }`,
    file, good, fifo], { stdio: ['ignore', 'ignore', 'inherit'], timeout: HANG_MS, killSignal: 'SIGKILL' });
    const swapped = new Promise((resolve) => { swapper.on('close', (...ended) => resolve(ended)); });
    // The reader reads the FIFO and the store once each at their own names, then the name swapped
    // READS times; it tells what each of the first two said (null for a read), and how many reads
    // of the name read or said each thing, its name written <file>. How many met the store is the
    // scheduler's: a reader that meets only FIFOs, or only the store, proves the same.
    const reader = spawn(process.execPath, ['-e', `const native = require(${JSON.stringify(ROOT)});
      const { FilledStopTimes } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'filled-times.js'))});
      const [input, named] = [JSON.parse(process.argv[1]), process.argv.slice(2)];
      const said = (file) => { try { ${read}; return null; } catch (error) { return error.message.split(file).join('<file>'); } };
      const [fifo, store] = [said(named[2]), said(named[1])];
      const reads = {};
      for (let k = 0; k < ${READS}; ++k) { const what = said(named[0]) ?? 'read'; reads[what] = (reads[what] ?? 0) + 1; }
      console.log(JSON.stringify({ fifo, store, reads }));`, JSON.stringify(serviceTimetableInput), file, good, fifo],
    // The wall clock only as a backstop: a reader held in open() on a FIFO spends no CPU time.
    { stdio: ['ignore', 'pipe', 'inherit'], timeout: 60_000, killSignal: 'SIGKILL' });
    let out = '';
    reader.stdout.on('data', (data) => { out += data; });
    const [status, signal] = await new Promise((resolve) => { reader.on('close', (...ended) => resolve(ended)); });
    swapper.kill('SIGKILL');
    assert.deepEqual(await swapped, [null, 'SIGKILL'], `${label}: the swapper swapped until the reader ended`);
    assert.deepEqual([status, signal], [0, null], `${label}: the reader ended`);
    const { fifo: refusal, store, reads } = JSON.parse(out);
    assert.match(refusal, /not a regular file$/, `${label}: the FIFO refused in the reader's own words`);
    assert.equal(store, null, `${label}: the store read`);
    // Each read of the name read the store or refused as the FIFO was refused.
    for (const [what, count] of Object.entries(reads)) assert.ok(what === 'read' || what === refusal, `${label}: ${count} reads said ${what}`);
  }
});

test('a folder at the name of a file of the folder is made way for by the next preparation where empty, and refused naming it where it holds files', () => {
  const { dir } = prepared('folders-at-outputs');
  for (const name of [...FILES, 'barriers.json', 'prepared.json']) {
    fs.rmSync(path.join(dir, name));
    fs.mkdirSync(path.join(dir, name));
    prepareCoordinateCity(inputs, dir);
    assert.ok(fs.lstatSync(path.join(dir, name)).isFile(), name);
  }
  openCoordinateCity(dir).shapes.close();
  const held = path.join(dir, 'streets.cch');
  fs.rmSync(held);
  fs.mkdirSync(held);
  fs.writeFileSync(path.join(held, 'notes.txt'), 'mine\n');
  assert.throws(() => prepareCoordinateCity(inputs, dir), { message: `cannot write ${held}: a folder stands there, which holds files `
    + '(a preparation removes only an empty one): remove it and prepare the folder again' });
  assert.equal(fs.readFileSync(path.join(held, 'notes.txt'), 'utf8'), 'mine\n');
});
