'use strict';
// The command-line tools as writers of a folder beside others: two gtfs-to-store runs into one
// folder leave one run's store and city.json, never one's store beside the other's description,
// and one that waits for the other says so; a run stopped past its lease anywhere in its publish
// moves nothing more and exits 1; a full disk is told naming the file and the folder, which is
// left as it was; the memory check counts what the control group is charged, so a feed that fits
// is not refused and one that does not is told in true figures.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const Database = require('better-sqlite3');
const { HANG_MS, stoppedProcess, until, renewWhileStopped } = require('../helpers/stop_tools');
const { loadCity } = require('../../../tools/lib/city');
const { smallDisk, smallDiskSkip } = require('../helpers/small_disk');
const { memoryGroupSkip, runCommandConfined, howItEnded } = require('../helpers/confined');
const { sharedData, sampleData } = require('../helpers/data');
const { writeFeed } = require('../helpers/small_city');

const ROOT = path.join(__dirname, '..', '..', '..');
const STORE_TOOL = path.join(ROOT, 'tools', 'gtfs-to-store.js');
const STOP_TOOLS = path.join(__dirname, '..', 'helpers', 'stop_tools.js');
const FAST_CLOCK = path.join(__dirname, '..', 'helpers', 'fast_clock.js');
const STEPS = path.join(ROOT, 'tools', 'lib', 'prepared-steps.js');
const TERRE_HAUTE = [sampleData('terre-haute-gtfs-2017-09.zip'), '2017-09-26'];
const TRANSCOLLINES = [sampleData('transcollines.zip'), '2026-05-12'];

const toStore = (feedAndDate, dir, ...options) => spawnSync(process.execPath, [STORE_TOOL, ...feedAndDate, dir, ...options],
  { encoding: 'utf8', timeout: HANG_MS });

// Starts gtfs-to-store stopped (helpers/stop_tools.js) before its first call of node:fs `at`
// ("<function>:<pattern>"), or with `{ after }` once that call returned; resolves `ended` with
// its status and standard error.
function stoppedRun(feedAndDate, dir, at, stoppedFile, { after = false } = {}) {
  const child = spawn(process.execPath, ['--require', STOP_TOOLS, STORE_TOOL, ...feedAndDate, dir],
    { env: { ...process.env, [after ? 'KESU_TEST_STOP_AFTER' : 'KESU_TEST_STOP_AT']: at, KESU_TEST_STOPPED: stoppedFile } });
  return { child, ended: ended(child) };
}

function ended(child) {
  let stderr = '';
  child.stdout.resume();
  child.stderr.on('data', (data) => { stderr += data; });
  child.said = () => stderr;
  return new Promise((resolve) => child.on('close', (status) => resolve({ status, stderr })));
}

// The store file the folder's city.json names.
const storeOf = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'city.json'), 'utf8')).storeFile;

// The feed and service date the folder's city description and the store it names each name.
function pair(dir) {
  const city = JSON.parse(fs.readFileSync(path.join(dir, 'city.json'), 'utf8'));
  const db = new Database(path.join(dir, city.storeFile), { readonly: true, fileMustExist: true });
  const info = Object.fromEntries(db.prepare('SELECT key, value FROM store_info').all().map(({ key, value }) => [key, value]));
  db.close();
  return { store: [info.feed, info.service_date], city: [city.feed, city.serviceDate] };
}
const named = (feedAndDate) => [path.basename(feedAndDate[0]), feedAndDate[1]];

test('two gtfs-to-store runs into one folder leave one run\'s pair, and one that waits for the other says so', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  try {
    const cases = [
      // label, where the first run is held, whose pair the folder ends with
      ['the first held while writing its files', 'writeFileSync:city\\.json\\..*tmp$', 'first'],
      ['the first held while moving them into place', 'renameSync:timetable\\..*tmp$', 'second'],
    ];
    for (const [label, at, last] of cases) {
      const dir = path.join(work, label.replace(/ /g, '-'));
      const stoppedFile = path.join(work, `${label}.pid`);
      const first = stoppedRun(TERRE_HAUTE, dir, at, stoppedFile);
      t.after(() => first.child.kill('SIGKILL'));  // whatever the test finds
      const held = stoppedProcess(stoppedFile);
      assert.ok(held, label);
      const second = spawn(process.execPath, [STORE_TOOL, ...TRANSCOLLINES, dir]);
      t.after(() => second.kill('SIGKILL'));
      const secondEnded = ended(second);
      if (last === 'second') {
        // It waits for the lock the first holds, and says so. The lock is renewed as the first
        // would renew it, so that the second waits however long that takes.
        const stopRenewing = renewWhileStopped(path.join(dir, 'prepared.lock'));
        await until(() => second.said().includes('\n') || second.exitCode !== null);
        stopRenewing();
        assert.match(second.said(), new RegExp(`^gtfs-to-store: waiting \\d+ s for the lock ${dir}/prepared\\.lock: `
          + `held by process ${held} here, renewed \\d+ s ago \\(taken over when not renewed for 30 s\\)\\n$`), label);
        process.kill(held, 'SIGCONT');
      } else {
        assert.deepEqual(await secondEnded, { status: 0, stderr: '' }, label);
        process.kill(held, 'SIGCONT');
      }
      assert.equal((await first.ended).status, 0, label);
      assert.equal((await secondEnded).status, 0, label);
      const expected = named(last === 'first' ? TERRE_HAUTE : TRANSCOLLINES);
      assert.deepEqual(pair(dir), { store: expected, city: expected }, label);
      assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', storeOf(dir)], label);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a gtfs-to-store run stopped past its lease anywhere in its publish exits 1 and leaves the pair of the run that took over', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  const lost = (dir, left) => `gtfs-to-store: the lock ${dir}/prepared.lock was taken over while this run moved its files into place `
    + `(it was not renewed for 30 s: was the process stopped?); ${left}\n`;
  try {
    const cases = [
      // the call the first run stops at (before it, or once it returned), what the run says it left
      ['renameSync:timetable\\..*tmp$', false, 'its files were not used'],
      ['renameSync:city\\.json\\..*tmp$', false, 'its files were not used'],
      ['renameSync:staged\\.[^/]*/timetable\\.[0-9a-f]{32}\\.sqlite$', false, 'its files were not used'],
      ['renameSync:staged\\.[^/]*/city\\.json$', false, 'its files were not used'],
      ['renameSync:staged\\.[^/]*/city\\.json$', true, 'its pair was moved into place, and another run\'s may have replaced it since'],
    ];
    for (const [k, [at, after, left]] of cases.entries()) {
      // Stopped under the lock; another run takes it over once it has not changed for 30 s and
      // moves its pair into place; the first, continued, moves nothing more.
      const dir = path.join(work, `stopped-${k}`);
      const label = `${at}${after ? ', after' : ''}`;
      const first = stoppedRun(TERRE_HAUTE, dir, at, path.join(work, `stopped-${k}.pid`), { after });
      t.after(() => first.child.kill('SIGKILL'));
      assert.ok(stoppedProcess(path.join(work, `stopped-${k}.pid`)), label);
      const second = spawnSync(process.execPath, ['--require', FAST_CLOCK, STORE_TOOL, ...TRANSCOLLINES, dir], { encoding: 'utf8', timeout: HANG_MS });
      assert.deepEqual([second.status, second.stderr.replace(/^gtfs-to-store: waiting .*\n/gm, '')], [0, ''], label);
      process.kill(first.child.pid, 'SIGCONT');
      assert.deepEqual(await first.ended, { status: 1, stderr: lost(dir, left) }, label);
      assert.deepEqual(pair(dir), { store: named(TRANSCOLLINES), city: named(TRANSCOLLINES) }, label);
      assert.equal(loadCity(path.join(dir, 'city.json')).city.feed, 'transcollines.zip', label);
      assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', storeOf(dir)], label);
    }

    // Killed once its store is in place: the folder's pair stands and opens; the next run
    // removes what the killed one left.
    const killedDir = path.join(work, 'killed');
    assert.equal(toStore(TERRE_HAUTE, killedDir).status, 0);
    const storeMoved = 'renameSync:staged\\.[^/]*/timetable\\.[0-9a-f]{32}\\.sqlite$';
    const killed = stoppedRun(TRANSCOLLINES, killedDir, storeMoved, path.join(work, 'killed.pid'), { after: true });
    assert.ok(stoppedProcess(path.join(work, 'killed.pid')));
    killed.child.kill('SIGKILL');
    await killed.ended;
    const cityJson = path.join(killedDir, 'city.json');
    assert.deepEqual(pair(killedDir), { store: named(TERRE_HAUTE), city: named(TERRE_HAUTE) });
    assert.equal(loadCity(cityJson).city.feed, 'terre-haute-gtfs-2017-09.zip');
    assert.equal(toStore(TRANSCOLLINES, killedDir).status, 0);
    assert.equal(loadCity(cityJson).city.feed, 'transcollines.zip');
    assert.deepEqual(fs.readdirSync(killedDir).sort(), ['city.json', storeOf(killedDir)]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a host reads the store of the city.json it loaded, or is refused, whatever run moves its pair in; the stores no city.json names are removed', () => {
  const native = require('../../..');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  const cityJson = path.join(dir, 'city.json');
  const replaced = (loaded) => ({
    message: `the timetable store ${loaded.serviceTimetableInput.storePath} was replaced while it was read: load ${cityJson} again`,
  });
  try {
    // A folder written before stores had names of their own (as a prepared folder's step still
    // names its store) opens, and files that are no store stay.
    assert.equal(toStore(TERRE_HAUTE, dir, '--store-file', 'timetable.sqlite').status, 0);
    fs.writeFileSync(path.join(dir, 'shapes.sqlite'), '');
    assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', 'shapes.sqlite', 'timetable.sqlite']);
    const before = loadCity(cityJson);
    const trips = before.readServiceTimetable(native).tripIds.length;
    assert.ok(trips > 100);

    // The same feed and date: the store takes the name of its rows, and the older one is removed.
    assert.equal(toStore(TERRE_HAUTE, dir).status, 0);
    const store = storeOf(dir);
    assert.match(store, /^timetable\.[0-9a-f]{32}\.sqlite$/);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', 'shapes.sqlite', store]);
    assert.throws(() => before.readServiceTimetable(native), replaced(before));

    // Loaded, then the same again: the store, of the same rows, is left in place and read.
    const loaded = loadCity(cityJson);
    const { ino } = fs.statSync(path.join(dir, store));
    assert.equal(toStore(TERRE_HAUTE, dir).status, 0);
    assert.equal(fs.statSync(path.join(dir, store)).ino, ino);
    assert.equal(loaded.readServiceTimetable(native).tripIds.length, trips);

    // Loaded, then another feed's pair moved in: every read of the loaded city is refused, the
    // kernel's own read of its input too, rather than read the other feed's trips against it.
    assert.equal(toStore(TRANSCOLLINES, dir).status, 0);
    for (const read of [() => loaded.readServiceTimetable(native), () => loaded.readServiceTimetable(native, { maximumDepartureSeconds: 36000 }),
      () => loaded.readKernelInput(native), () => loaded.readFilledStopTimes()]) {
      assert.throws(read, replaced(loaded));
    }
    assert.throws(() => native.readServiceTimetable(loaded.serviceTimetableInput), /unable to open database file/);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', 'shapes.sqlite', storeOf(dir)]);
    assert.notEqual(loadCity(cityJson).readServiceTimetable(native).tripIds.length, trips);
    assert.deepEqual(pair(dir), { store: named(TRANSCOLLINES), city: named(TRANSCOLLINES) });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('runs of two dates whose trips are the same leave a store whose store_info names the date of the city.json naming it', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  try {
    // A feed whose one service runs every day.
    const feed = writeFeed(path.join(dir, 'daily.zip'));
    const out = path.join(dir, 'out');
    for (const date of ['2026-05-12', '2026-05-13', '2026-05-12']) {
      assert.equal(toStore([feed, date], out).status, 0, date);
      assert.deepEqual(pair(out), { store: ['daily.zip', date], city: ['daily.zip', date] }, date);
      assert.deepEqual(fs.readdirSync(out).sort(), ['city.json', storeOf(out)], date);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('gtfs-to-store waiting for the folder\'s lock keeps its files renewed, which tells a holder of any pid namespace that it lives', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  const [gate, holding] = ['gate', 'holding'].map((name) => `${dir}.${name}`);
  return (async () => {
    // A preparer holds the folder's lock, renewing it, until the gate opens (or the folder is gone).
    const holder = spawn(process.execPath, ['-e', `
const fs = require('node:fs');
const { withFolderLock } = require(${JSON.stringify(STEPS)});
const [dir, gate, holding] = process.argv.slice(1);
const lock = dir + '/prepared.lock';
withFolderLock(lock, {}, () => {
  fs.writeFileSync(holding, '');
  while (!fs.existsSync(gate) && fs.existsSync(dir)) {
    const now = new Date();
    fs.utimesSync(lock, now, now);
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
  }
});`, dir, gate, holding]);
    t.after(() => holder.kill('SIGKILL'));
    const holderEnded = ended(holder);
    assert.ok(await until(() => fs.existsSync(holding) || holder.exitCode !== null), 'the holder holds the lock');
    const run = spawn(process.execPath, [STORE_TOOL, ...TRANSCOLLINES, dir]);
    t.after(() => run.kill('SIGKILL'));
    const runEnded = ended(run);
    await until(() => run.said().includes('\n') || run.exitCode !== null);
    assert.match(run.said(), /^gtfs-to-store: waiting \d+ s for the lock /);
    // Its store and city.json, made, wait under names of its own; their times change.
    const times = () => fs.readdirSync(dir).filter((name) => /^(timetable\.[0-9a-f]{32}\.sqlite|city\.json)\..*\.tmp$/.test(name)).sort()
      .map((name) => [name.replace(/\..*/, ''), fs.statSync(path.join(dir, name)).mtimeMs]);
    const before = times();
    assert.deepEqual(before.map(([name]) => name), ['city', 'timetable']);
    const renewed = () => {
      const now = times();
      return now.length === before.length && now.every(([name, time], k) => name === before[k][0] && time !== before[k][1]);
    };
    assert.ok(await until(renewed), 'both renewed');
    fs.writeFileSync(gate, '');
    assert.equal((await holderEnded).status, 0);
    assert.equal((await runEnded).status, 0);
    assert.deepEqual(pair(dir), { store: named(TRANSCOLLINES), city: named(TRANSCOLLINES) });
  })().finally(() => {
    for (const file of [dir, gate, holding]) fs.rmSync(file, { recursive: true, force: true });
  });
});

test('gtfs-to-store out of disk names the file and the folder, prints no stack and leaves the folder as it was', { skip: smallDiskSkip }, () => {
  // The sizes of the files of the second run, made where there is room.
  const roomy = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  const disk = smallDisk(2 << 20);
  try {
    assert.equal(toStore(TRANSCOLLINES, roomy).status, 0);
    const store = storeOf(roomy);
    const storeBytes = fs.statSync(path.join(roomy, store)).size;
    assert.ok(fs.statSync(path.join(roomy, 'city.json')).size > 16384);
    const dir = path.join(disk.dir, 'city');
    assert.equal(toStore(TERRE_HAUTE, dir).status, 0);
    const before = new Map(fs.readdirSync(dir).map((name) => [name, fs.readFileSync(path.join(dir, name))]));
    const cases = [
      // room left, the file named, the reason
      [0, store, 'SQLITE_FULL'],
      [storeBytes + 8192, 'city.json', 'ENOSPC'],
    ];
    for (const [room, file, code] of cases) {
      fs.rmSync(path.join(disk.dir, 'filler'), { force: true });
      disk.fill(room);
      const run = toStore(TRANSCOLLINES, dir);
      assert.deepEqual([run.status, run.stdout, run.stderr],
        [1, '', `gtfs-to-store: cannot write ${path.join(dir, file)}: no space left on its disk (${code}); ${dir} is left as it was\n`], file);
      assert.deepEqual(new Map(fs.readdirSync(dir).map((name) => [name, fs.readFileSync(path.join(dir, name))])), before, file);
    }
  } finally {
    disk?.release();
    fs.rmSync(roomy, { recursive: true, force: true });
  }
});

test('gtfs-to-store whose disk turns read-only just before its publish names the file it could not move, not a temporary it could not remove',
  { skip: smallDiskSkip }, async (t) => {
    const disk = smallDisk(4 << 20);
    try {
      const dir = path.join(disk.dir, 'city');
      const stoppedFile = path.join(disk.dir, 'stopped.pid');
      const run = stoppedRun(TRANSCOLLINES, dir, 'renameSync:timetable\\..*tmp$', stoppedFile);
      t.after(() => run.child.kill('SIGKILL'));
      const held = stoppedProcess(stoppedFile);
      assert.ok(held);
      assert.equal(spawnSync('mount', ['-o', 'remount,ro', disk.dir]).status, 0);
      process.kill(held, 'SIGCONT');
      const { status, stderr } = await run.ended;
      assert.equal(status, 1);
      assert.match(stderr, new RegExp(`^gtfs-to-store: cannot write ${dir}/staged\\.[^/]*/timetable\\.[0-9a-f]{32}\\.sqlite: EROFS: [^\n]*\\(EROFS\\)\n$`));
    } finally {
      spawnSync('mount', ['-o', 'remount,rw', disk.dir]);
      disk.release();
    }
  });

const rnv = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');

test('gtfs-to-store in a memory control group finishes a feed that fits and refuses one that does not in true figures',
  { skip: memoryGroupSkip || (!rnv && 'the RNV feed is not in the shared data folder') }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
    try {
      // RNV's day takes some 110 MB of its group at its peak, as it writes its store (whose pages,
      // written, are charged too and dropped as the limit nears); node's own pages mapped before
      // it joined the group are not charged to it. Its resident size, which counts them, passes
      // 90 % of 128 MB as the stop times are read: a check of that would refuse the feed.
      const fits = runCommandConfined([process.execPath, STORE_TOOL, rnv, '2016-11-15', dir], { memoryBytes: 128 << 20, timeoutMs: 300_000 });
      assert.deepEqual([fits.status, fits.signal, fits.stderr], [0, null, ''], howItEnded(fits));
      // Refused once over 90 % of its group is in use at two checks in a row, 4,096 rows apart:
      // the tenth left must hold what the process grows by meanwhile, which passed 6 MB when
      // collections lagged on a busy machine. Of 64 MB, that tenth was not always enough.
      const tight = runCommandConfined([process.execPath, STORE_TOOL, rnv, '2016-11-15', dir], { memoryBytes: 80 << 20, timeoutMs: 300_000 });
      assert.equal(tight.status, 1, `${howItEnded(tight)}: ${tight.stderr}`);
      const [, used] = / (\d+) of 80 MB of memory in use\)/.exec(tight.stderr) ?? [];
      assert.ok(Number(used) > 60 && Number(used) <= 80, tight.stderr);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
