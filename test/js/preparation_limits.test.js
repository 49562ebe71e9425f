'use strict';
// Preparers killed inside their steps, at known points: each step's tool is held stopped as it
// starts (helpers/stop_tools.js), the preparer is killed there, and the tool, left behind as
// when the system kills a preparer, goes on once another preparer has prepared the folder from
// other inputs. The folder ends byte for byte as an uninterrupted preparation leaves it, and
// stays up to date: the late tool changes nothing. A preparer whose tool runs out of the memory
// of the control group they share says so, leaves no lock and goes on in the room the tool gave
// back; the demo out of disk says which file it could not write, in one line, and where the
// preparation needs room, and so does a preparer whose stops' profile the kernel cannot write,
// or whose copy of the feed does not fit, while a kernel's refusal of it is not told as a write.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { HANG_MS, stoppedProcess, processEnded, killStopped } = require('./helpers/stop_tools');
const { GiB, memoryGroupSkip, runCommandConfined } = require('./helpers/confined');
const { smallDisk, smallDiskSkip } = require('./helpers/small_disk');
const { PREPARE, preparedFiles: files } = require('./helpers/preparer');

const ROOT = path.join(__dirname, '..', '..');
const SAMPLE = path.join(ROOT, 'data', 'sample');
const QUERIES = require('../../data/sample/terre-haute-queries.json');
const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');
const FAST_CLOCK = path.join(__dirname, 'helpers', 'fast_clock.js');
const CITY = path.join(ROOT, 'tools', 'lib', 'coordinate-city.js');

const INPUTS = [path.join(SAMPLE, QUERIES.feed), path.join(SAMPLE, QUERIES.streets), QUERIES.serviceDate];

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// What a preparer of folder `dir` adds to a write that failed for want of room.
const needsRoom = (dir) => `: a preparation copies the data files a step reads into prepared folder ${dir}, and makes the step's files there `
  + 'before it moves them into place, so it needs room there for both';

const prepare = (dir, inputs = INPUTS) => spawnSync(process.execPath, ['-e', PREPARE, dir, ...inputs], { encoding: 'utf8', timeout: HANG_MS });

// Other inputs than INPUTS: Transcollines and a street grid of its own, written into `work`.
function otherInputs(work) {
  const grid = path.join(work, 'grid.json');
  const nodes = Array.from({ length: 16 }, (_, k) => [-75.8 + (k % 4) * 0.002, 45.5 + Math.floor(k / 4) * 0.002]);
  const twoWay = nodes.flatMap((_, k) => [...(k % 4 < 3 ? [[k, k + 1]] : []), ...(k < 12 ? [[k, k + 4]] : [])]);
  fs.writeFileSync(grid, JSON.stringify({ nodes, twoWay }));
  return [path.join(SAMPLE, 'transcollines.zip'), grid, '2026-05-12'];
}

test('a preparer killed while a step\'s tool runs, the tool finishing after another preparer: the folder is an uninterrupted one\'s', {
  skip: !fs.existsSync('/proc/self/stat') && 'needs /proc',
}, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-kills-'));
  try {
    const reference = path.join(work, 'reference');
    assert.equal(prepare(reference).status, 0);
    const expected = files(reference);
    assert.ok(expected.has('timetable.sqlite') && expected.has('streets.cch'));
    // What a preparer says of a folder with every step up to date.
    const upToDate = prepare(reference).stdout;
    assert.match(upToDate, /^up to date(, up to date)+\n$/);

    // The killed preparers prepare from other inputs.
    const other = otherInputs(work);

    const dir = path.join(work, 'city');
    for (const tool of ['gtfs-to-store.js', 'gtfs-to-shapes.js', 'kesu_street_snapshot', 'kesu_street_cch']) {
      const stopped = path.join(work, `${tool}.pid`);
      const killed = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', PREPARE, dir, ...other],
        { stdio: 'ignore', env: { ...process.env, KESU_TEST_STOP_TOOL: tool, KESU_TEST_STOPPED: stopped } });
      const ended = new Promise((resolve) => killed.on('exit', resolve));
      const late = stoppedProcess(stopped);
      assert.ok(late, `${tool} started`);
      // Ended whatever the test finds (it is no child of this process).
      t.after(() => killStopped(late));
      killed.kill('SIGKILL');
      await ended;

      const run = prepare(dir);
      assert.deepEqual([run.status, run.stderr], [0, ''], tool);
      process.kill(late, 'SIGCONT');
      assert.ok(processEnded(late), `${tool} left behind ended`);
      assert.equal(prepare(dir).stdout, upToDate, tool);
      assert.deepEqual(files(dir), expected, tool);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// A preparer that prints its log as JSON, or its error.
const PREPARE_LOG = PREPARE.replace("console.log(prepareCoordinateCity({ feed, streets, serviceDate }, dir).map(({ status }) => status).join(', '));",
  'console.log(JSON.stringify(prepareCoordinateCity({ feed, streets, serviceDate }, dir)));');
// A host that opens the folder without a log, printing its stop count, or its error.
const OPEN = `
const { openCoordinateCity } = require(${JSON.stringify(CITY)});
try {
  const city = openCoordinateCity(process.argv[1]);
  city.shapes.close();
  console.log(city.timetable.stopCount);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;

test('a preparer stopped past its lease in a step, continued, writes nothing: the other preparer\'s folder stands, and opens', {
  skip: !fs.existsSync('/proc/self/stat') && 'needs /proc',
}, async (t) => {
  const { checkPrepared } = require(path.join(ROOT, 'tools', 'lib', 'prepared-steps.js'));
  const { openCoordinateCity } = require(CITY);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-stops-'));
  try {
    const reference = path.join(work, 'reference');
    assert.equal(prepare(reference).status, 0);
    const expected = files(reference);
    const other = otherInputs(work);
    const lost = (step, dir, doing, left) => `prepared step ${step}: the lock ${path.join(dir, 'prepared.lock')} was taken over while this `
      + `process ${doing} (it was not renewed for 30 s: was the process stopped?); ${left}\n`;
    const cases = [
      // label, where the first preparer stops itself (helpers/stop_tools.js), what it says once continued
      ['after moving the timetable\'s files into place', { KESU_TEST_STOP_AFTER: 'renameSync:staged.*city\\.json$' }, (dir) => lost('timetable',
        dir, 'moved its files into place', 'the folder may now hold files of two preparers, which opening it refuses until it is prepared again')],
      ['with the fares it wrote itself about to go into place', { KESU_TEST_STOP_AT: 'renameSync:fares\\.json' },
        (dir) => lost('fares', dir, 'ran the step', 'its files were not used')],
    ];
    for (const [label, at, said] of cases) {
      const dir = path.join(work, label.replace(/\W+/g, '-'));
      const stopped = `${dir}.pid`;
      const first = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', PREPARE, dir, ...INPUTS],
        { env: { ...process.env, ...at, KESU_TEST_STOPPED: stopped } });
      t.after(() => first.kill('SIGKILL'));
      let stderr = '';
      first.stderr.on('data', (data) => { stderr += data; });
      const firstEnded = new Promise((resolve) => first.on('close', resolve));
      assert.ok(stoppedProcess(stopped), label);
      // Another preparer, of other inputs, takes the lock over once it has not changed for 30 s.
      const second = spawnSync(process.execPath, ['--require', FAST_CLOCK, '-e', PREPARE_LOG, dir, ...other], { encoding: 'utf8', timeout: HANG_MS });
      assert.deepEqual([second.status, second.stderr], [0, ''], label);
      process.kill(first.pid, 'SIGCONT');
      assert.deepEqual([await firstEnded, stderr], [1, said(dir)], label);
      // The second preparer's files are as it prepared them, and open.
      const city = openCoordinateCity(dir, { prepared: JSON.parse(second.stdout) });
      city.shapes.close();
      assert.equal(checkPrepared(dir, JSON.parse(second.stdout)), undefined, label);
      // The first one's inputs make the folder an uninterrupted preparation's again.
      assert.match(prepare(dir).stdout, /prepared/, label);
      assert.deepEqual(files(dir), expected, label);
    }

    // A host stopped while it opens the folder, which another preparation changes meanwhile.
    const dir = path.join(work, 'opened');
    assert.equal(prepare(dir).status, 0);
    const stopped = `${dir}.pid`;
    const opener = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', OPEN, dir],
      { env: { ...process.env, KESU_TEST_STOP_AT: 'openSync:fares\\.json$', KESU_TEST_STOPPED: stopped } });
    t.after(() => opener.kill('SIGKILL'));
    let said = '';
    opener.stderr.on('data', (data) => { said += data; });
    const openerEnded = new Promise((resolve) => opener.on('close', resolve));
    assert.ok(stoppedProcess(stopped));
    assert.equal(prepare(dir, other).status, 0);
    process.kill(opener.pid, 'SIGCONT');
    assert.deepEqual([await openerEnded, said], [1, `prepared folder ${dir} was prepared again while it was opened: open it again\n`]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a preparer whose tool runs out of its control group\'s memory says so and leaves no lock', { skip: memoryGroupSkip }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-kills-'));
  try {
    // A host that holds most of its group's memory (its kernels, say) prepares a timetable: the
    // tool does not fit beside it. Killed, the tool is the one to go, not the host, which goes
    // on at once (4 MiB more, as it answers a request), in room the tool's end gave back.
    const script = `
const { memoryGroup } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'memory-group.js'))});
const { PreparedFolder } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'prepared-steps.js'))});
const { prepareTimetable } = require(${JSON.stringify(CITY)});
const [dir, feed, serviceDate] = process.argv.slice(1);
const group = memoryGroup();
const room = group.limitBytes - group.usageBytes + group.reclaimableBytes;
const held = Buffer.alloc(Math.max(0, room - 16 * 1048576), 1);
try {
  prepareTimetable(new PreparedFolder(dir), feed, serviceDate);
  console.log('prepared', held.length);
} catch (error) {
  const more = Buffer.alloc(4 * 1048576, 1);
  console.error(error.message);
  process.exitCode = more.length > 0 ? 1 : 2;
}`;
    const run = runCommandConfined([process.execPath, '-e', script, dir, path.join(SAMPLE, QUERIES.feed), QUERIES.serviceDate],
      { memoryBytes: GiB / 4 });
    assert.deepEqual([run.status, run.signal, run.stdout], [1, null, ''], run.stderr);
    assert.match(run.stderr, new RegExp('^(gtfs-to-store\\.js was killed \\(SIGKILL\\) by the system for lack of memory: '
      + 'the memory control group /\\S+ it shares with this process allows 256 MB'
      + '|gtfs-to-store: .* need more memory than this process may use \\(.* of 256 MB of memory in use\\).*)\\n$'));
    assert.deepEqual(fs.readdirSync(dir), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a preparer whose tool aborts for lack of heap says so in one line and leaves no lock', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-kills-'));
  try {
    // The tool's node, given a small heap, fills it: V8 prints its last collections and stack
    // traces, and aborts.
    const smallHeap = path.join(dir, 'small-heap-node');
    fs.writeFileSync(smallHeap, `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} --max-old-space-size=16 `
      + `-e 'const held = []; for (;;) held.push({ n: held.length });'\n`, { mode: 0o755 });
    const folder = path.join(dir, 'city');
    const script = `
const { PreparedFolder } = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'prepared-steps.js'))});
const { prepareTimetable } = require(${JSON.stringify(CITY)});
const [dir, feed, serviceDate, node] = process.argv.slice(1);
process.execPath = node;
try {
  prepareTimetable(new PreparedFolder(dir), feed, serviceDate);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;
    const run = spawnSync(process.execPath, ['-e', script, folder, INPUTS[0], QUERIES.serviceDate, smallHeap], { encoding: 'utf8', timeout: 120_000 });
    assert.deepEqual([run.status, run.stderr], [1, 'gtfs-to-store.js was killed (SIGABRT) for lack of memory: '
      + 'Reached heap limit Allocation failed - JavaScript heap out of memory\n']);
    assert.deepEqual(fs.readdirSync(folder), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the demo out of disk names the file it could not write, in one line, and leaves no lock, stage or temporary', { skip: smallDiskSkip }, () => {
  // Room for the timetable, shapes and fares, not for the street snapshot.
  const disk = smallDisk(2 << 20);
  try {
    const run = spawnSync(process.execPath, [path.join(ROOT, 'tools', 'demo.js'), '--prepared', disk.dir], { encoding: 'utf8', timeout: HANG_MS });
    const city = path.join(disk.dir, 'terre-haute');
    assert.deepEqual([run.status, run.stdout], [1, '']);
    assert.equal(run.stderr, `demo: kesu_street_snapshot: cannot write ${city}/streets.snapshot: No space left on device (os error 28)${needsRoom(city)}\n`);
    assert.deepEqual(fs.readdirSync(city).sort(), ['city.json', 'fares.json', 'prepared.json', 'shapes.sqlite', 'timetable.sqlite']);
  } finally {
    disk.release();
  }
});

test('the stops\' profile the kernel cannot write, or a copy of the feed, is named as a failed write, and a refusal of the kernel as itself', {
  skip: smallDiskSkip,
}, () => {
  const { CoordinateKernel } = require(ROOT);
  const { prepareCoordinateCity } = require(CITY);
  const persist = CoordinateKernel.prototype.persistAccessProfileSnapshot;
  const disk = smallDisk(1 << 20);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-profile-'));
  const [feed, streets, serviceDate] = INPUTS;
  try {
    // Room for the lock, not for the feed (69 KB) or the profile (217 KB).
    disk.fill(32 << 10);
    const full = path.join(disk.dir, 'city');
    const cases = [
      // the folder prepared, where the kernel writes the profile instead (in its stage: the
      // profile the step's run asks for), what the preparer throws: a failed write for want of
      // room names the profile as the folder's
      [dir, path.join(disk.dir, 'stops.profile'),
        { code: 'ENOSPC', message: `cannot write ${dir}/stops.profile: no space left on its disk (ENOSPC)${needsRoom(dir)}` }],
      [dir, path.join(dir, 'missing', 'stops.profile'), { code: 'GenericFailure',
        message: new RegExp(`^${escaped(dir)}/staged\\.\\d+\\.\\d+\\.tmp/stops\\.profile: Native access-profile snapshot directory does not exist\\.$`) }],
      [full, null, { code: 'ENOSPC', message: `prepared step timetable: cannot copy its input ${feed} into the folder: no space left on its `
        + `disk (ENOSPC)${needsRoom(full)}` }],
    ];
    for (const [folder, target, thrown] of cases) {
      CoordinateKernel.prototype.persistAccessProfileSnapshot = function persistElsewhere(file) { return persist.call(this, target ?? file); };
      assert.throws(() => prepareCoordinateCity({ feed, streets, serviceDate }, folder), thrown);
    }
  } finally {
    CoordinateKernel.prototype.persistAccessProfileSnapshot = persist;
    disk.release();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
