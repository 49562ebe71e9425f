'use strict';
// The command-line tools as writers of a folder beside others: two gtfs-to-store runs into one
// folder leave one run's timetable.sqlite and city.json, never one's store beside the other's
// description, and one that waits for the other says so; a full disk is told naming the file
// and the folder, which is left as it was; the memory check counts what the control group is
// charged, so a feed that fits is not refused and one that does not is told in true figures.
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

const ROOT = path.join(__dirname, '..', '..', '..');
const STORE_TOOL = path.join(ROOT, 'tools', 'gtfs-to-store.js');
const STOP_TOOLS = path.join(__dirname, '..', 'helpers', 'stop_tools.js');
const FAST_CLOCK = path.join(__dirname, '..', 'helpers', 'fast_clock.js');
const STEPS = path.join(ROOT, 'tools', 'lib', 'prepared-steps.js');
const TERRE_HAUTE = [sampleData('terre-haute-gtfs-2017-09.zip'), '2017-09-26'];
const TRANSCOLLINES = [sampleData('transcollines.zip'), '2026-05-12'];

const toStore = (feedAndDate, dir) => spawnSync(process.execPath, [STORE_TOOL, ...feedAndDate, dir], { encoding: 'utf8', timeout: HANG_MS });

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

// The feed and service date the folder's store and city description each name.
function pair(dir) {
  const db = new Database(path.join(dir, 'timetable.sqlite'), { readonly: true });
  const info = Object.fromEntries(db.prepare('SELECT key, value FROM store_info').all().map(({ key, value }) => [key, value]));
  db.close();
  const city = JSON.parse(fs.readFileSync(path.join(dir, 'city.json'), 'utf8'));
  return { store: [info.feed, info.service_date], city: [city.feed, city.serviceDate] };
}
const named = (feedAndDate) => [path.basename(feedAndDate[0]), feedAndDate[1]];

test('two gtfs-to-store runs into one folder leave one run\'s pair, and one that waits for the other says so', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  try {
    const cases = [
      // label, where the first run is held, whose pair the folder ends with
      ['the first held while writing its files', 'writeFileSync:city\\.json\\..*tmp$', 'first'],
      ['the first held while moving them into place', 'renameSync:timetable\\.sqlite\\..*tmp$', 'second'],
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
      assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', 'timetable.sqlite'], label);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a gtfs-to-store run stopped past its lease between its two files moves nothing more; one killed there leaves a pair that does not open', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-writers-'));
  const storeMoved = 'renameSync:timetable\\.sqlite\\..*tmp$';
  try {
    // Stopped once its store is in place; another run takes the lock over once it has not
    // changed for 30 s, and moves its pair into place; the first, continued, stops there.
    const dir = path.join(work, 'stopped');
    const first = stoppedRun(TERRE_HAUTE, dir, storeMoved, path.join(work, 'stopped.pid'), { after: true });
    t.after(() => first.child.kill('SIGKILL'));
    assert.ok(stoppedProcess(path.join(work, 'stopped.pid')));
    const second = spawnSync(process.execPath, ['--require', FAST_CLOCK, STORE_TOOL, ...TRANSCOLLINES, dir], { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([second.status, second.stderr.replace(/^gtfs-to-store: waiting .*\n/gm, '')], [0, '']);
    process.kill(first.child.pid, 'SIGCONT');
    assert.deepEqual(await first.ended, { status: 1, stderr: `gtfs-to-store: the lock ${dir}/prepared.lock was taken over while this run `
      + 'moved its files into place (it was not renewed for 30 s: was the process stopped?); its timetable.sqlite may now stand beside '
      + 'another run\'s city.json, which does not open with it\n' });
    assert.deepEqual(pair(dir), { store: named(TRANSCOLLINES), city: named(TRANSCOLLINES) });
    assert.equal(loadCity(path.join(dir, 'city.json')).city.feed, 'transcollines.zip');
    assert.deepEqual(fs.readdirSync(dir).sort(), ['city.json', 'timetable.sqlite']);

    // Killed once its store is in place: the store beside the first run's city.json is refused.
    const killedDir = path.join(work, 'killed');
    assert.equal(toStore(TERRE_HAUTE, killedDir).status, 0);
    const killed = stoppedRun(TRANSCOLLINES, killedDir, storeMoved, path.join(work, 'killed.pid'), { after: true });
    assert.ok(stoppedProcess(path.join(work, 'killed.pid')));
    killed.child.kill('SIGKILL');
    await killed.ended;
    const cityJson = path.join(killedDir, 'city.json');
    assert.throws(() => loadCity(cityJson), { message: `the timetable store ${path.join(killedDir, 'timetable.sqlite')} is not the one `
      + `${cityJson} was written with (another run of gtfs-to-store wrote it: a run was stopped or killed between writing its two `
      + 'files): write both again' });
    assert.equal(toStore(TRANSCOLLINES, killedDir).status, 0);
    assert.equal(loadCity(cityJson).city.feed, 'transcollines.zip');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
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
    const times = () => fs.readdirSync(dir).filter((name) => /^(timetable\.sqlite|city\.json)\..*\.tmp$/.test(name)).sort()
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
    const storeBytes = fs.statSync(path.join(roomy, 'timetable.sqlite')).size;
    assert.ok(fs.statSync(path.join(roomy, 'city.json')).size > 16384);
    const dir = path.join(disk.dir, 'city');
    assert.equal(toStore(TERRE_HAUTE, dir).status, 0);
    const before = new Map(fs.readdirSync(dir).map((name) => [name, fs.readFileSync(path.join(dir, name))]));
    const cases = [
      // room left, the file named, the reason
      [0, 'timetable.sqlite', 'SQLITE_FULL'],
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
