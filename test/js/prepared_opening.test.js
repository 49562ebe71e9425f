'use strict';
// A prepared folder is opened in one pass: each of its files opened once, what was opened
// checked against the record, and the readers handed what was opened. Renames at every name
// while it opens give one preparation's city or a refusal; a folder restored by an archive or a
// copy that keeps its bytes but not its times opens, one whose bytes differ does not.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { wholeEntry, WHOLE, PROVEN } = require('../../tools/lib/prepared-record');
const { HANG_MS, stoppedProcess } = require('./helpers/stop_tools');
const { smallCity, writeFeed, writeStreets } = require('./helpers/small_city');
const { DESCRIPTORS } = require('./helpers/descriptors');

const ROOT = path.join(__dirname, '..', '..');
const CITY = path.join(ROOT, 'tools', 'lib', 'coordinate-city.js');
const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');
// The files a city opens, and its record.
const FILES = ['timetable.sqlite', 'city.json', 'shapes.sqlite', 'fares.json', 'streets.snapshot', 'streets.cch', 'streets.metric',
  'stops.profile', 'stops.json', 'stop-walks.json'];
const RECORD = 'prepared.json';

let work;
let inputs;
// A second version of the small city, every file of it another: its rides a minute later, its
// street's nodes twice as dense.
let other;
test.before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-opening-'));
  inputs = smallCity(work);
  fs.mkdirSync(path.join(work, 'other'));
  const later = 'trip_id,arrival_time,departure_time,stop_id,stop_sequence\n'
    + 'T1,08:01:00,08:01:00,A,1\nT1,08:11:00,08:11:00,C,2\nT2,08:06:00,08:06:00,B,1\nT2,08:16:00,08:16:00,C,2\n';
  other = {
    ...inputs,
    feed: writeFeed(path.join(work, 'other', 'feed.zip'), { tables: { 'stop_times.txt': later } }),
    streets: writeStreets(path.join(work, 'other', 'streets.json'), 0.001),
  };
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const prepared = (name, city = inputs) => {
  const dir = path.join(work, name);
  prepareCoordinateCity(city, dir);
  return dir;
};
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('an opening opens each file of the folder once, by its name, and the kernel reads the very files opened', (t) => {
  if (spawnSync('strace', ['-V']).status !== 0) {
    t.skip('needs strace');
    return;
  }
  const dir = prepared('traced');
  const trace = path.join(work, 'traced.trace');
  const run = spawnSync('strace', ['-f', '-qq', '-e', 'trace=open,openat,openat2', '-o', trace, process.execPath, '-e',
    `require(${JSON.stringify(CITY)}).openCoordinateCity(process.argv[1]).shapes.close()`, dir], { encoding: 'utf8', timeout: HANG_MS });
  if (run.status !== 0 && /ptrace|Operation not permitted/.test(run.stderr)) {
    t.skip('strace may not trace here');
    return;
  }
  assert.equal(run.status, 0, run.stderr);
  const opened = fs.readFileSync(trace, 'utf8').split('\n').map((line) => /open(?:at2?)?\((?:[^,]*, )?"([^"]*)"/.exec(line)?.[1])
    .filter((name) => name !== undefined);
  const counts = {};
  for (const name of opened) {
    if (name.startsWith(`${dir}/`)) counts[path.relative(dir, name)] = (counts[path.relative(dir, name)] ?? 0) + 1;
  }
  assert.deepEqual(counts, Object.fromEntries([RECORD, ...FILES].sort().map((name) => [name, 1])));
  // The kernel takes the name of a descriptor the opening holds as that very descriptor: it opens
  // nothing again.
  assert.deepEqual(opened.filter((name) => /^\/(proc\/self|dev)\/fd\//.test(name)), []);
});

test('renames at every name of a folder while it opens give one preparation\'s city or a refusal, never files of two', async (t) => {
  const [one, two] = [prepared('one'), prepared('two', other)];
  const names = [RECORD, ...FILES, 'barriers.json'];
  // The digest of each file of each preparation, and of each inode they hold: a city is one
  // preparation's when every file it opened holds the bytes of that preparation's file.
  const versions = [one, two].map((dir) => Object.fromEntries(names.map((name) => [name, digest(path.join(dir, name))])));
  const byInode = new Map([one, two].flatMap((dir) => names.map((name) => [fs.statSync(path.join(dir, name)).ino, digest(path.join(dir, name))])));
  // Files of the same bytes (the shapes, fares and stop walks of the same stops) are one file to
  // a city wherever they come from.
  const differing = ['timetable.sqlite', 'city.json', 'streets.snapshot', 'streets.cch', 'streets.metric', 'stops.profile'];
  assert.deepEqual(differing.filter((name) => versions[0][name] === versions[1][name]), [], 'the two preparations differ');
  const ofOne = (opened) => {
    const held = Object.fromEntries(Object.entries(opened.files).map(([name, ino]) => [name, byInode.get(ino)]));
    return versions.findIndex((version) => FILES.every((name) => held[name] === version[name]));
  };
  const refusal = (dir) => new RegExp(`^prepared folder ${dir} (was prepared again while it was opened: open it again$`
    + '|holds other files for step |holds (step \\S+|a step) of another preparation )');
  // A folder of links to the first preparation's files, each name linked to the other's file by
  // rename (`which` 0 or 1 for the one or the other).
  const linked = (dir) => {
    fs.mkdirSync(dir);
    for (const name of names) fs.linkSync(path.join(one, name), path.join(dir, name));
  };
  const OPEN = `const { openCoordinateCity } = require(${JSON.stringify(CITY)});
    const said = [];
    for (let k = 0; k < Number(process.argv[2]); ++k) {
      try {
        const city = openCoordinateCity(process.argv[1]);
        city.shapes.close();
        said.push({ files: Object.fromEntries(Object.entries(city.files).map(([name, { ino }]) => [name, ino])) });
      } catch (error) {
        said.push({ refused: error.message });
      }
    }
    console.log(JSON.stringify(said));`;

  // An opener stopped as it opens each name in turn, the whole folder then made the other
  // preparation's: the files opened before are the one's, those after the other's.
  for (const at of [RECORD, ...FILES]) {
    const dir = path.join(work, `stopped-at-${at}`);
    linked(dir);
    const stopped = `${dir}.pid`;
    const opener = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', OPEN, dir, '1'], {
      env: { ...process.env, KESU_TEST_STOP_AT: `openSync:^${escaped(path.join(dir, at))}$`, KESU_TEST_STOPPED: stopped },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    t.after(() => opener.kill('SIGKILL'));
    let out = '';
    opener.stdout.on('data', (data) => { out += data; });
    const ended = new Promise((resolve) => opener.on('close', resolve));
    assert.ok(stoppedProcess(stopped), at);
    for (const name of names) {
      fs.linkSync(path.join(two, name), path.join(dir, `${name}.next`));
      fs.renameSync(path.join(dir, `${name}.next`), path.join(dir, name));
    }
    process.kill(opener.pid, 'SIGCONT');
    assert.equal(await ended, 0, at);
    const [opened] = JSON.parse(out);
    if (at === RECORD) assert.equal(ofOne(opened), 1, 'stopped before anything was opened: the other\'s city');
    else if (opened.refused !== undefined) assert.match(opened.refused, refusal(dir), at);
    else assert.equal(ofOne(opened), 0, `${at}: the one's city, its files from ${at} on the same bytes as the other's`);
    if (at === 'timetable.sqlite') assert.match(opened.refused ?? '', /was prepared again while it was opened/, at);
  }

  // The names linked in turn to the one and the other's files, as fast as a process can, while
  // another opens the folder again and again.
  const dir = path.join(work, 'renamed');
  linked(dir);
  const swapper = spawn(process.execPath, ['-e', `const fs = require('node:fs');
    const [dir, one, two, ...names] = process.argv.slice(1);
    for (let k = 0; ; ++k) {
      const name = names[k % names.length];
      // A rename onto another link of the same file leaves its source: taken away first.
      fs.rmSync(dir + '/' + name + '.next', { force: true });
      fs.linkSync((Math.floor(k / names.length) + k) % 2 ? two + '/' + name : one + '/' + name, dir + '/' + name + '.next');
      fs.renameSync(dir + '/' + name + '.next', dir + '/' + name);
    }`, dir, one, two, ...names], { stdio: ['ignore', 'ignore', 'inherit'], timeout: HANG_MS, killSignal: 'SIGKILL' });
  const swapped = new Promise((resolve) => { swapper.on('close', (...ended) => resolve(ended)); });
  const OPENINGS = 100;
  const opener = spawnSync(process.execPath, ['-e', OPEN, dir, String(OPENINGS)], { encoding: 'utf8', timeout: HANG_MS, maxBuffer: 64 << 20 });
  swapper.kill('SIGKILL');
  assert.deepEqual(await swapped, [null, 'SIGKILL'], 'the swapper swapped until the opener ended');
  assert.equal(opener.status, 0, opener.stderr);
  const said = JSON.parse(opener.stdout);
  assert.equal(said.length, OPENINGS);
  for (const [k, opened] of said.entries()) {
    if (opened.refused !== undefined) assert.match(opened.refused, refusal(dir), `opening ${k}`);
    else assert.notEqual(ofOne(opened), -1, `opening ${k}: files of one preparation`);
  }
});

test('a folder restored with other times but its files\' bytes opens; one whose bytes differ, or whose record keeps no digests, is refused as before', () => {
  const dir = prepared('restored');
  const record = JSON.parse(fs.readFileSync(path.join(dir, RECORD), 'utf8'));
  // The record keeps the digest of each step's outputs as the step wrote them.
  for (const [step, entry] of Object.entries(record)) {
    if (step === WHOLE) continue;
    assert.deepEqual(Object.keys(entry.outputDigests), entry.outputs.map(([name]) => name), step);
    for (const [name] of entry.outputs) assert.equal(entry.outputDigests[name], digest(path.join(dir, name)), `${step}: ${name}`);
  }
  const restores = [
    // how a copy of the folder is made: GNU tar's default format, which keeps whole seconds; Node's
    // own copy keeping times (to the microsecond)
    ['tar', (from, to) => {
      fs.mkdirSync(to);
      const archive = `${to}.tar`;
      assert.equal(spawnSync('tar', ['-cf', archive, '-C', from, '.']).status, 0);
      assert.equal(spawnSync('tar', ['-xf', archive, '-C', to]).status, 0);
    }],
    ['cpSync', (from, to) => fs.cpSync(from, to, { recursive: true, preserveTimestamps: true })],
  ];
  for (const [label, restore] of restores) {
    const copy = path.join(work, `restored-${label}`);
    restore(dir, copy);
    assert.ok(FILES.some((name) => fs.statSync(path.join(copy, name)).mtimeMs !== fs.statSync(path.join(dir, name)).mtimeMs), label);
    openCoordinateCity(copy).shapes.close();
    // The same files prepared again are found up to date, every step, those that read files of the
    // folder too, and stay as they are.
    const before = Object.fromEntries(FILES.map((name) => [name, fs.statSync(path.join(copy, name)).ino]));
    const log = prepareCoordinateCity(inputs, copy);
    assert.deepEqual(log.map(({ step, status }) => `${step} ${status}`), log.map(({ step }) => `${step} up to date`), label);
    assert.deepEqual(Object.fromEntries(FILES.map((name) => [name, fs.statSync(path.join(copy, name)).ino])), before, label);
  }
  // Bytes of its own in place of the file's, of the same size, at another time: refused, by what it
  // holds.
  const damaged = path.join(work, 'restored-damaged');
  fs.cpSync(dir, damaged, { recursive: true, preserveTimestamps: true });
  const fares = path.join(damaged, 'fares.json');
  const bytes = fs.readFileSync(fares);
  bytes[bytes.length - 2] ^= 1;
  fs.writeFileSync(fares, bytes);
  assert.throws(() => openCoordinateCity(damaged), { message: `prepared folder ${damaged} holds other files for step fares than its record `
    + 'names (fares.json differs from what it records: changed since, or moved in by another preparer, or one that stopped): prepare it again' });
  // A record written before digests were tells a file by its size and time alone.
  const older = path.join(work, 'restored-older');
  assert.equal(spawnSync('cp', ['-a', dir, older]).status, 0);
  const withoutDigests = Object.fromEntries(Object.entries(record).map(([step, { outputDigests, ...entry }]) => [step, entry]));
  withoutDigests[WHOLE] = wholeEntry(withoutDigests, record[WHOLE].steps.map(([step]) => step));
  fs.writeFileSync(path.join(older, RECORD), JSON.stringify(withoutDigests));
  openCoordinateCity(older).shapes.close();
  fs.utimesSync(path.join(older, 'fares.json'), new Date(), new Date());
  assert.throws(() => openCoordinateCity(older), { message: /^prepared folder .* holds other files for step fares than its record names/ });
});

// What `script` (run by node with `args`) prints as JSON, in a child whose limit of open files is
// 128, so that it fills what it may still open at little cost.
function underLimit(script, ...args) {
  const child = spawnSync('/bin/sh', ['-c', 'ulimit -n 128 && exec "$@"', 'sh', process.execPath, '-e', script, ...args],
    { encoding: 'utf8', timeout: HANG_MS });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('an opening that finds the process out of descriptors says so, wherever it runs out, and blames no file; it holds few at once, and once open only the shape database\'s', () => {
  const dir = prepared('descriptors');
  // The child opens the folder with no descriptor free, then one, two ... until it opens: each
  // time every descriptor it may still open but those is taken first (and given back after).
  const said = underLimit(`
    const fs = require('node:fs');
    const { openCoordinateCity } = require(${JSON.stringify(CITY)});
    const { takeDescriptors } = require(${JSON.stringify(DESCRIPTORS)});
    const dir = process.argv[1];
    const held = () => fs.readdirSync('/proc/self/fd').length;
    const refused = [];
    for (let free = 0; free <= 32; ++free) {
      const filler = takeDescriptors();
      filler.splice(filler.length - free).forEach((fd) => fs.closeSync(fd));
      let city = null;
      try {
        city = openCoordinateCity(dir);
      } catch (error) {
        refused.push({ code: error.code, message: error.message });
      }
      filler.forEach((fd) => fs.closeSync(fd));
      if (city === null) continue;
      city.shapes.close();
      const before = held();
      const open = openCoordinateCity(dir);
      const opened = held() - before;
      open.shapes.close();
      console.log(JSON.stringify({ refused, opensWith: free, opened, closed: held() - before }));
      process.exit(0);
    }
    console.log(JSON.stringify({ refused }));`, dir);
  assert.ok(said.opensWith !== undefined, JSON.stringify(said.refused.at(-1)));
  const failure = new RegExp(`^prepared folder ${escaped(dir)} cannot be opened now: the process may open no more files \\(EMFILE\\) as it `
    + `opened (${[RECORD, ...FILES].map(escaped).join('|')}): its files are not at fault, remove none of them: raise its limit of open `
    + 'files \\(ulimit -n; LimitNOFILE of a service\\), or open fewer cities in it at once, and open it again$');
  for (const { code, message } of said.refused) {
    assert.equal(code, 'EMFILE', message);
    assert.match(message, failure);
  }
  // The record and the JSON files are read as they are opened, and closed; the other files are
  // held until the checks are done and each is read or mapped: six, and one more at a time. Open,
  // the city holds the descriptor its shape database is read through, and none once that is closed.
  assert.ok(said.opensWith <= 7, `an opening needs ${said.opensWith} descriptors free`);
  assert.deepEqual([said.opened, said.closed], [1, 0]);
});

test('a restored folder whose check finds the process out of descriptors as it proves a file it does not hold says so, and blames no file', () => {
  const dir = prepared('descriptors-restored');
  for (const name of fs.readdirSync(dir)) fs.utimesSync(path.join(dir, name), new Date(2001, 0, 1), new Date(2001, 0, 1));
  // Once every file is opened, the check proves by its bytes each whose time is not the one
  // recorded, among them barriers.json, which an opening does not hold but opens to hash: the
  // descriptors the process may still open are taken just before (as by another thread of it).
  const said = underLimit(`
    const { openCoordinateCity } = require(${JSON.stringify(CITY)});
    const { FolderOpening } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'prepared-opening.js'))});
    const { takeDescriptors } = require(${JSON.stringify(DESCRIPTORS)});
    const journalMode = FolderOpening.prototype.journalMode;
    let taken = null;
    FolderOpening.prototype.journalMode = function (name) {
      taken ??= takeDescriptors();
      return journalMode.call(this, name);
    };
    try {
      openCoordinateCity(process.argv[1]);
      console.log(JSON.stringify({ opened: true }));
    } catch (error) {
      console.log(JSON.stringify({ code: error.code, message: error.message }));
    }`, dir);
  assert.deepEqual(said, {
    code: 'EMFILE',
    message: `prepared folder ${dir} cannot be opened now: the process may open no more files (EMFILE) as it opened barriers.json: its `
      + 'files are not at fault, remove none of them: raise its limit of open files (ulimit -n; LimitNOFILE of a service), or open '
      + 'fewer cities in it at once, and open it again',
  });
});

test('a JSON file of another size than its record names, or in a folder whose record is gone, is refused unread, however large', () => {
  const dir = prepared('larger');
  const BYTES = 256 << 20;
  // Each JSON file an opening reads, made a file of 256 MB (sparse: all of it zeros), in a copy of
  // the folder: refused by its size, naming the step that writes it; and in a copy without its
  // record, refused as such.
  const cases = [['city.json', 'timetable'], ['fares.json', 'fares'], ['stops.json', 'access profile'], ['stop-walks.json', 'stop walks']]
    .map(([name, step]) => [name, false, `holds other files for step ${step} than its record names \\(${escaped(name)} differs`]);
  cases.push(['stop-walks.json', true, `has no ${RECORD}`]);
  for (const [name, withoutRecord, refusal] of cases) {
    const copy = path.join(work, `larger-${name}${withoutRecord ? '-alone' : ''}`);
    fs.cpSync(dir, copy, { recursive: true, preserveTimestamps: true });
    fs.truncateSync(path.join(copy, name), BYTES);
    if (withoutRecord) fs.rmSync(path.join(copy, RECORD));
    // What the child read (/proc/self/io's rchar) while it opened the folder, and its refusal.
    const child = spawnSync(process.execPath, ['-e', `
      const fs = require('node:fs');
      const read = () => Number(/rchar: (\\d+)/.exec(fs.readFileSync('/proc/self/io', 'utf8'))[1]);
      const { openCoordinateCity } = require(${JSON.stringify(CITY)});
      const before = read();
      let refused = null;
      try {
        openCoordinateCity(process.argv[1]).shapes.close();
      } catch (error) {
        refused = error.message;
      }
      console.log(JSON.stringify({ refused, read: read() - before }));`, copy], { encoding: 'utf8', timeout: HANG_MS });
    assert.equal(child.status, 0, child.stderr);
    const said = JSON.parse(child.stdout);
    assert.match(said.refused, new RegExp(`^prepared folder ${escaped(copy)} ${refusal}`), name);
    assert.ok(said.read < BYTES / 4, `${name}: ${said.read} bytes read`);
  }
});

test('a store written over while the opening reads it is refused saying which of its size, time and bytes differ from those recorded', () => {
  const [dir, two] = [prepared('written-over'), prepared('written-over-other', other)];
  const store = path.join(dir, 'timetable.sqlite');
  const [own, others] = [fs.readFileSync(store), fs.readFileSync(path.join(two, 'timetable.sqlite'))];
  const cases = [
    // what is written over the store, in place, just before the kernel reads it; whether its time
    // is put back to the recorded one; what the refusal says after why it does not open
    ['longer', Buffer.concat([others, Buffer.alloc(4096)]), false,
      'it was written while it was opened: its size and time differ from those recorded: prepare the folder again'],
    ['of its own size, its time put back', Buffer.concat([others, Buffer.alloc(own.length)]).subarray(0, own.length), true,
      'it was written while it was opened: its bytes are not those its preparation wrote, though its size and time are those '
        + 'recorded: remove it and prepare the folder again'],
  ];
  const bytes = path.join(work, 'written-over.bytes');
  // The store as its step wrote it, at the time recorded, put back before each case.
  const kept = path.join(work, 'written-over.kept');
  assert.equal(spawnSync('cp', ['-p', store, kept]).status, 0);
  for (const [label, over, timeKept, todo] of cases) {
    assert.equal(spawnSync('cp', ['-p', kept, store]).status, 0);
    openCoordinateCity(dir).shapes.close();
    fs.writeFileSync(bytes, over);
    // The kernel's read of the store, once the folder's files are opened and checked, is when the
    // store is written over: through the descriptor held, the kernel reads the bytes written.
    const [refused] = JSON.parse(spawnSync(process.execPath, ['-e', `
      const fs = require('node:fs');
      const { execFileSync } = require('node:child_process');
      const native = require(${JSON.stringify(ROOT)});
      const [dir, store, bytes, kept, timeKept] = process.argv.slice(1);
      const read = native.readServiceTimetable;
      native.readServiceTimetable = (input) => {
        fs.writeFileSync(store, fs.readFileSync(bytes));
        if (timeKept === 'true') execFileSync('touch', ['-r', kept, store]);
        return read(input);
      };
      try {
        require(${JSON.stringify(CITY)}).openCoordinateCity(dir).shapes.close();
        console.log(JSON.stringify(['opened']));
      } catch (error) {
        console.log(JSON.stringify([error.message]));
      }`, dir, store, bytes, kept, String(timeKept)], { encoding: 'utf8', timeout: HANG_MS }).stdout);
    assert.match(refused, new RegExp(`^prepared folder ${escaped(dir)} holds timetable.sqlite, which does not open \\(.+\\): ${escaped(todo)}$`),
      label);
  }
});

test('a folder restored with other times is proven by its bytes once, the proof recorded: its next boot reads its street files no more than the original\'s, and an opening alone proves each file once and writes nothing', (t) => {
  if (spawnSync('strace', ['-V']).status !== 0) {
    t.skip('needs strace');
    return;
  }
  // The bytes a child read of each file of folder `dir` (strace, each read's descriptor with its
  // file's path) as it runs `code`: a boot (a preparation with nothing to do, then an opening of
  // what it found, as a host's worker does), or an opening alone.
  const BOOT = `const { prepareCoordinateCity, openCoordinateCity } = require(${JSON.stringify(CITY)});
    const [dir, feed, streets, serviceDate] = process.argv.slice(1);
    openCoordinateCity(dir, { prepared: prepareCoordinateCity({ feed, streets, serviceDate }, dir) }).shapes.close();`;
  const OPEN = `require(${JSON.stringify(CITY)}).openCoordinateCity(process.argv[1]).shapes.close();`;
  const trace = path.join(work, 'reads.trace');
  const reads = (code, dir) => {
    const run = spawnSync('strace', ['-f', '-qq', '-y', '-e', 'trace=read,pread64', '-o', trace, process.execPath, '-e', code, dir,
      inputs.feed, inputs.streets, inputs.serviceDate], { encoding: 'utf8', timeout: HANG_MS });
    assert.equal(run.status, 0, run.stderr);
    const read = Object.fromEntries(STREET_FILES.map((name) => [name, 0]));
    for (const line of fs.readFileSync(trace, 'utf8').split('\n')) {
      const [, file, count] = /^\d+ +p?read(?:64)?\(\d+<([^>]*)>.*= (\d+)$/.exec(line) ?? [];
      if (file !== undefined && path.dirname(file) === dir && Object.hasOwn(read, path.basename(file))) read[path.basename(file)] += Number(count);
    }
    return read;
  };
  const STREET_FILES = ['streets.snapshot', 'streets.cch', 'streets.metric', 'stops.profile'];
  const dir = prepared('proven');
  const original = reads(BOOT, dir);
  const sizes = Object.fromEntries(STREET_FILES.map((name) => [name, fs.statSync(path.join(dir, name)).size]));
  const restores = [
    // GNU tar's default format, which keeps whole seconds, restored in place
    ['tar', (at) => {
      const archive = `${at}.tar`;
      assert.equal(spawnSync('tar', ['-cf', archive, '-C', at, '.']).status, 0);
      fs.rmSync(at, { recursive: true });
      fs.mkdirSync(at);
      assert.equal(spawnSync('tar', ['-xf', archive, '-C', at]).status, 0);
    }],
    // every file's time set anew
    ['times', (at) => {
      for (const name of fs.readdirSync(at)) fs.utimesSync(path.join(at, name), new Date(2001, 0, 1), new Date(2001, 0, 1));
    }],
  ];
  for (const [label, restore] of restores) {
    const copy = path.join(work, `proven-${label}`);
    fs.cpSync(dir, copy, { recursive: true, preserveTimestamps: true });
    restore(copy);
    // An opening, which writes nothing, reads each file it proves once.
    const record = fs.readFileSync(path.join(copy, RECORD));
    const opened = reads(OPEN, copy);
    for (const name of STREET_FILES) assert.ok(opened[name] <= sizes[name] + original[name], `${label}: ${name} opened: ${opened[name]}`);
    assert.deepEqual(fs.readFileSync(path.join(copy, RECORD)), record, `${label}: the opening wrote nothing`);
    // The first boot proves each file once, and records it; the next tells each by its time.
    const first = reads(BOOT, copy);
    for (const name of STREET_FILES) assert.ok(first[name] <= sizes[name] + original[name], `${label}: ${name} first booted: ${first[name]}`);
    assert.deepEqual(reads(BOOT, copy), original, label);
  }
});

test('a proof is kept only while its file is at the time proven: once the file\'s step makes it again, a file put at that time is proven anew', () => {
  const dir = prepared('proof-kept');
  for (const name of fs.readdirSync(dir)) fs.utimesSync(path.join(dir, name), new Date(2001, 0, 1), new Date(2001, 0, 1));
  const proofs = () => JSON.parse(fs.readFileSync(path.join(dir, RECORD), 'utf8'))[PROVEN]?.files ?? {};
  const fares = path.join(dir, 'fares.json');
  prepareCoordinateCity(inputs, dir);
  const proven = fs.statSync(fares).mtimeMs;
  assert.equal(proofs()['fares.json']?.[1], proven);
  // Made again, of the same bytes, at a time of its own: the proof tells nothing of it.
  fs.rmSync(fares);
  prepareCoordinateCity(inputs, dir);
  assert.notEqual(fs.statSync(fares).mtimeMs, proven);
  assert.equal(proofs()['fares.json'], undefined);
  assert.equal(proofs()['streets.cch']?.[1], fs.statSync(path.join(dir, 'streets.cch')).mtimeMs);
  // Other bytes of that size at the time once proven are not those the step wrote.
  const text = fs.readFileSync(fares, 'utf8');
  assert.ok(text.includes('America/Toronto'));
  fs.writeFileSync(fares, text.replace('America/Toronto', 'America/Chicago'));
  fs.utimesSync(fares, new Date(proven), new Date(proven));
  assert.throws(() => openCoordinateCity(dir), { message: /^prepared folder .* holds other files for step fares than its record names/ });
});
