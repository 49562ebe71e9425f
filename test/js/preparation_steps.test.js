'use strict';
// Prepared steps (tools/lib/prepared-steps.js): the code a step lists as its inputs is what Node
// loads, and several processes preparing one folder at once make each step once, wait for it,
// and use its files; a lock left by a dead preparer or a record that cannot be read only makes
// the work be done again.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { PreparedFolder, checkPrepared, checkWhole, codeFiles } = require('../../tools/lib/prepared-steps');
const { HANG_MS, stoppedProcess, until, renewWhileStopped } = require('./helpers/stop_tools');
const { random } = require('../../tools/lib/random');
const { smallDisk, smallDiskSkip } = require('./helpers/small_disk');

const STEPS = path.join(__dirname, '..', '..', 'tools', 'lib', 'prepared-steps.js');
const FAST_CLOCK = path.join(__dirname, 'helpers', 'fast_clock.js');
const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');

// Runs `body()` with this process's monotonic clock running 1000 times as fast, as
// helpers/fast_clock.js makes a child's: a lease of 30 s passes in 30 ms.
function withFastClock(body) {
  const own = Object.hasOwn(performance, 'now') ? performance.now : null;
  const real = performance.now.bind(performance);
  const origin = real();
  performance.now = () => origin + (real() - origin) * 1000;
  try {
    return body();
  } finally {
    if (own) performance.now = own;
    else delete performance.now;
  }
}

// Runs `body(advance)` with this process's monotonic clock standing still but for what
// `advance(ms)` moves it on: what is judged by it then does not depend on how fast the machine runs.
function withClockAt(body) {
  const own = Object.hasOwn(performance, 'now') ? performance.now : null;
  let now = performance.now();
  performance.now = () => now;
  try {
    return body((ms) => { now += ms; });
  } finally {
    if (own) performance.now = own;
    else delete performance.now;
  }
}

// A process that runs until it is killed or this process ends (it reads its standard input):
// a live pid that holds no lock.
const liveProcess = () => spawn('cat', [], { stdio: ['pipe', 'ignore', 'ignore'] });

// Runs `body(folder)` with a new folder, removed once it has returned (or its promise settled).
function withFolder(body) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-steps-'));
  const remove = () => fs.rmSync(folder, { recursive: true, force: true });
  let result;
  try {
    result = body(folder);
  } catch (error) {
    remove();
    throw error;
  }
  if (result instanceof Promise) return result.finally(remove);
  remove();
  return result;
}

// In `folder`: a step's input file, and the folder to prepare (not made yet).
function inputAndFolder(folder, text = 'input') {
  const input = path.join(folder, 'input.txt');
  fs.writeFileSync(input, text);
  return { input, dir: path.join(folder, 'out') };
}

// In `folder`: for each of `names`, a file `<name>.txt` holding `<prefix><name>`; their paths.
function namedInputs(folder, names, prefix = '') {
  return names.map((name) => {
    const file = path.join(folder, `${name}.txt`);
    fs.writeFileSync(file, `${prefix}${name}`);
    return file;
  });
}

function writeFiles(folder, files) {
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), text);
  }
}

test('codeFiles lists the modules Node loads, however the require is written, and names the file asking for a missing one', () => {
  withFolder((folder) => {
    writeFiles(folder, {
      'main.js': [
        "// require('./in-comment') is only a comment",
        "const text = \"require('./in-string')\";",
        '/* require("./in-block-comment") */',
        "const b = require(\"./b\");",
        'const c = require(`./c`);',
        "const d = require( './d' );",
        "const sub = require('./sub');",
        "const json = require('./data.json');",
        "const path = require('node:path');",
        'module.exports = { b, c, d, sub, json, text, path };',
      ].join('\n'),
      'b.js': "module.exports = require('./shared');",
      'c.js': "module.exports = require('./shared');",
      'd.js': 'module.exports = 4;',
      'shared.js': 'module.exports = 5;',
      'sub/index.js': "module.exports = require('../d');",
      'data.json': '{"six": 6}',
      'asks.js': "module.exports = require('./sub/not-there');",
      'asks-above.js': "module.exports = require('./asks');",
    });
    const names = (files) => files.map((file) => path.relative(folder, file)).sort();
    assert.deepEqual(names(codeFiles(path.join(folder, 'main.js'))),
      ['b.js', 'c.js', 'd.js', 'data.json', 'main.js', 'shared.js', path.join('sub', 'index.js')]);
    // A module already loaded (d.js, by main.js) is listed again for the next file that loads it.
    assert.deepEqual(names(codeFiles(path.join(folder, 'sub', 'index.js'))), ['d.js', path.join('sub', 'index.js')]);
    for (const start of ['asks.js', 'asks-above.js']) {
      assert.throws(() => codeFiles(path.join(folder, start)),
        { message: `codeFiles: ${path.join(folder, 'asks.js')} requires './sub/not-there', which cannot be found` }, start);
    }
    assert.throws(() => codeFiles(path.join(folder, 'nowhere.js')), { message: `codeFiles: ${path.join(folder, 'nowhere.js')} does not exist` });
  });
});

test('a process that opens cities loads none of the tools and writers that prepare them', () => {
  const lib = path.join(__dirname, '..', '..', 'tools', 'lib');
  const child = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(lib, 'coordinate-city.js'))});
    process.stdout.write(JSON.stringify(Object.keys(require.cache)))`], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  const tools = path.join(lib, '..');
  const writers = JSON.parse(child.stdout).filter((file) => path.dirname(file) === tools
    || ['city-builder.js', 'shape-database.js'].includes(path.relative(lib, file)));
  assert.deepEqual(writers, []);
});

test('the command-line tools a step runs load as modules without running', () => {
  // Loaded here, gtfs-to-store would otherwise take this process's arguments as its own.
  const tools = path.join(__dirname, '..', '..', 'tools');
  for (const tool of ['gtfs-to-store.js', 'gtfs-to-shapes.js']) {
    const files = codeFiles(path.join(tools, tool));
    assert.equal(files[0], path.join(tools, tool));
    assert.ok(files.length > 1 && files.every((file) => file.startsWith(tools) && file.endsWith('.js')), tool);
  }
  assert.equal(process.exitCode, undefined);
});

// A preparer in a process of its own: says it is ready, waits for `go`, then runs two steps on
// `dir`; the first writes its output in two halves a while apart and logs each run to `runs`,
// the second reads the first's output.
const PREPARER = `
const fs = require('node:fs');
const path = require('node:path');
const { PreparedFolder } = require(${JSON.stringify(STEPS)});
const [dir, input, go, runs] = process.argv.slice(1);
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
fs.writeFileSync(\`\${go}.\${process.pid}\`, '');
while (!fs.existsSync(go)) pause(5);
const folder = new PreparedFolder(dir);
const made = folder.step('make', { inputs: [input], args: ['x'], outputs: ['made.txt'] }, (stage) => {
  fs.appendFileSync(runs, 'make\\n');
  fs.writeFileSync(stage.file('made.txt'), 'first half,');
  pause(300);
  fs.appendFileSync(stage.file('made.txt'), ' second half');
  return { by: process.pid };
});
const copied = folder.step('copy', { inputs: [folder.file('made.txt')], outputs: ['copy.txt'] }, (stage) => {
  fs.appendFileSync(runs, 'copy\\n');
  fs.writeFileSync(stage.file('copy.txt'), fs.readFileSync(folder.file('made.txt')));
  return { length: fs.statSync(stage.file('copy.txt')).size };
});
console.log(JSON.stringify({ made, copied, text: fs.readFileSync(folder.file('copy.txt'), 'utf8') }));
`;

// Starts `count` preparers and lets them go together once all are ready.
async function runPreparers(count, dir, input, runs) {
  const go = path.join(path.dirname(dir), 'go');
  let ended = 0;
  const children = Array.from({ length: count }, () => new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', PREPARER, dir, input, go, runs]);
    let out = '';
    let err = '';
    child.stdout.on('data', (data) => { out += data; });
    child.stderr.on('data', (data) => { err += data; });
    child.on('close', (status) => {
      ended += 1;
      resolve({ status, out, err });
    });
  }));
  const ready = () => ended + fs.readdirSync(path.dirname(go)).filter((name) => name.startsWith('go.')).length;
  while (ready() < count) await new Promise((resolve) => { setTimeout(resolve, 10); });
  fs.writeFileSync(go, '');
  return Promise.all(children);
}

test('preparers started together on one folder make each step once and all use its files, after a dead one too', async () => {
  // A lock left by a preparer that died: all of them find it at once, and one takes it over.
  const dead = JSON.stringify({ pid: spawnSync(process.execPath, ['-e', '0']).pid, host: os.hostname(), started: null });
  for (const lock of [null, dead]) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-steps-'));
    try {
      const [dir, input, runs] = ['out', 'input.txt', 'runs.txt'].map((name) => path.join(folder, name));
      fs.writeFileSync(input, 'input');
      fs.writeFileSync(runs, '');
      if (lock) {
        fs.mkdirSync(dir);
        fs.writeFileSync(path.join(dir, 'prepared.lock'), lock);
      }
      const results = await runPreparers(4, dir, input, runs);
      for (const { status, err } of results) assert.equal(status, 0, err);
      assert.equal(fs.readFileSync(runs, 'utf8'), 'make\ncopy\n', lock);
      const answers = results.map(({ out }) => JSON.parse(out));
      assert.equal(answers[0].text, 'first half, second half');
      for (const answer of answers) assert.deepEqual(answer, answers[0]);
      assert.deepEqual(fs.readdirSync(dir).sort(), ['copy.txt', 'made.txt', 'prepared.json']);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }
});

// The demo's output without what differs from run to run: times taken, and whether this run
// prepared the files or found them prepared.
const demoJourneys = (out) => out.replace(/\(planned in [^)]*\)|\(answered in [^)]*\)|\n.*: (prepared |nothing to prepare).*/g, '');

test('four demos started together on one fresh folder all succeed with the same journeys', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-steps-'));
  try {
    const demo = path.join(__dirname, '..', '..', 'tools', 'demo.js');
    const runs = await Promise.all(Array.from({ length: 4 }, () => new Promise((resolve) => {
      const child = spawn(process.execPath, [demo, '--prepared', folder]);
      let out = '';
      let err = '';
      child.stdout.on('data', (data) => { out += data; });
      child.stderr.on('data', (data) => { err += data; });
      child.on('close', (status) => resolve({ status, out, err }));
    })));
    // A run that waits for another's step says so, and says nothing else.
    const waiting = /^demo: waiting \d+ s for the lock .*prepared\.lock: held by process \d+ here, renewed \d+ s ago \(taken over when not renewed for 30 s\)\n/gm;
    for (const { status, err } of runs) assert.deepEqual([status, err.replace(waiting, '')], [0, '']);
    // Each step was prepared by one of the runs; the others found it prepared.
    const prepared = runs.flatMap(({ out }) => [...out.matchAll(/(terre-haute|transcollines): prepared (.*) in [\d.]+ s/g)]
      .flatMap(([, city, steps]) => steps.split(', ').map((step) => `${city} ${step}`)));
    assert.deepEqual(prepared.sort(), ['terre-haute access profile', 'terre-haute fares', 'terre-haute shapes', 'terre-haute stop walks',
      'terre-haute street CCH', 'terre-haute streets', 'terre-haute timetable', 'transcollines timetable']);
    const journeys = runs.map(({ out }) => demoJourneys(out));
    assert.match(journeys[0], /1\. .* to .*, leaving from/);
    for (const text of journeys) assert.equal(text, journeys[0]);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('a lock left by a preparer that is gone is taken over; a record that cannot be read makes the steps again', () => {
  withFolder((folder) => {
    const input = path.join(folder, 'input.txt');
    fs.writeFileSync(input, 'input');
    const dir = path.join(folder, 'out');
    let runs = 0;
    const step = () => {
      const steps = new PreparedFolder(dir);
      steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => {
        runs += 1;
        fs.writeFileSync(stage.file('copy.txt'), 'copy');
      });
      return steps.log[0].status;
    };
    assert.equal(step(), 'prepared');
    const lock = path.join(dir, 'prepared.lock');
    const gone = spawnSync(process.execPath, ['-e', '0']).pid;
    const ownStart = fs.existsSync('/proc/self/stat');
    const cases = [
      ['a dead pid', JSON.stringify({ pid: gone, host: os.hostname(), started: null })],
      // This process's pid, left by an earlier process that had it (it started at another time).
      ...(ownStart ? [['a pid used again', JSON.stringify({ pid: process.pid, host: os.hostname(), started: '1' })]] : []),
    ];
    // An older preparer that died writing its lock left it unreadable: seen unchanged for 10 s,
    // it is taken over.
    cases.push(['an unreadable lock', '{"pid"'], ['a lock naming no host', JSON.stringify({ pid: process.pid })]);
    for (const [name, holder] of cases) {
      fs.writeFileSync(lock, holder);
      assert.equal(withFastClock(step), 'up to date', name);
      assert.equal(fs.existsSync(lock), false, name);
    }
    fs.mkdirSync(lock);
    assert.throws(step, { message: `the lock ${lock} is not a file: remove it` });
    fs.rmdirSync(lock);
    for (const record of ['{"copy": ', 'null', '[1]', '{"copy": 7}', '{"copy": {"inputs": 3}}']) {
      fs.writeFileSync(path.join(dir, 'prepared.json'), record);
      assert.equal(step(), 'prepared', record);
    }
    assert.equal(step(), 'up to date');
    assert.equal(runs, 6);
    // An input that is gone is named with its step, and so is one that is no regular file: a
    // FIFO would hold the step's run, and the lock, waiting for a writer.
    fs.rmSync(input);
    assert.throws(step, { message: `prepared step copy: cannot read its input ${input} (ENOENT)` });
    fs.mkdirSync(input);
    assert.throws(step, { message: `prepared step copy: its input ${input} is not a regular file` });
    assert.equal(fs.existsSync(lock), false);
  });
});

test('a folder this process may not write is used as it is when its steps are up to date',
  { skip: process.getuid?.() === 0 && 'root writes to any folder' }, () => {
    withFolder((folder) => {
      const input = path.join(folder, 'input.txt');
      fs.writeFileSync(input, 'input');
      const dir = path.join(folder, 'out');
      const step = () => {
        const steps = new PreparedFolder(dir);
        const report = steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => {
          fs.writeFileSync(stage.file('copy.txt'), 'copy');
          return 'made';
        });
        return [steps.log[0].status, report];
      };
      assert.deepEqual(step(), ['prepared', 'made']);
      fs.chmodSync(dir, 0o555);
      try {
        assert.deepEqual(step(), ['up to date', 'made']);
        fs.writeFileSync(input, 'changed');
        assert.throws(step, { code: 'EACCES' });
      } finally {
        fs.chmodSync(dir, 0o755);
      }
    });
  });

test('a prepared folder that cannot be made is refused at once, saying why', () => {
  const file = path.join(os.tmpdir(), `kesu-prepared-file-${process.pid}`);
  fs.writeFileSync(file, '');
  try {
    const cases = [
      // folder, why; /proc answers ENOENT to every mkdir, where a recursive mkdir never returns
      ['/proc/kesu-prepared/x', /^prepared folder \/proc\/kesu-prepared\/x cannot be made \(ENOENT\)$/],
      [file, /is not a folder$/],
      [path.join(file, 'city'), /lies under a file$/],
    ];
    for (const [dir, why] of cases) assert.throws(() => new PreparedFolder(dir), { message: why }, dir);
  } finally {
    fs.rmSync(file, { force: true });
  }
});

// ---- the lock as a lease; what a step records and where its files come from ---------------

// A preparer in a process of its own: one step `copy` of `input` into folder `dir`, telling on
// standard error what it waits for; it prints the step's status, or its error.
const COPIER = `
const fs = require('node:fs');
const { PreparedFolder } = require(${JSON.stringify(STEPS)});
const [dir, input] = process.argv.slice(1);
try {
  const folder = new PreparedFolder(dir, { onWait: (text) => console.error(text) });
  folder.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => fs.writeFileSync(stage.file('copy.txt'), fs.readFileSync(input)));
  console.log(folder.log[0].status);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}
`;
// The copier; `fast`: with a clock that runs 1000 times as fast (helpers/fast_clock.js), for a
// copier that waits only for a lock nobody renews. Without it, the copier says nothing of a wait.
const copier = (dir, input, { fast = false } = {}) => {
  const run = spawnSync(process.execPath, [...(fast ? ['--require', FAST_CLOCK] : []), '-e', COPIER, dir, input],
    { encoding: 'utf8', timeout: HANG_MS });
  return fast ? { ...run, stderr: run.stderr.replace(/^waiting .*\n/gm, '') } : run;
};

// Resolves with { status, stdout, stderr } once `child` has ended; `stderr` so far is `child.said()`.
function collect(child) {
  let [stdout, stderr] = ['', ''];
  child.stdout.on('data', (data) => { stdout += data; });
  child.stderr.on('data', (data) => { stderr += data; });
  child.said = () => stderr;
  return new Promise((resolve) => child.on('close', (status) => resolve({ status, stdout, stderr })));
}

const SAME_HOST = JSON.parse(spawnSync(process.execPath, ['-e', `
const fs = require('node:fs');
process.stdout.write(JSON.stringify({ boot: fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').split('\\n')[0],
  pidNamespace: fs.readlinkSync('/proc/self/ns/pid') }));`], { encoding: 'utf8' }).stdout || 'null');
const noProc = !SAME_HOST && 'no /proc here';

test('a lock that is a dangling symbolic link, a FIFO or a folder is refused at once, naming it, by a preparer and by the demo', () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder);
    fs.mkdirSync(dir);
    const lock = path.join(dir, 'prepared.lock');
    const mkfifo = spawnSync('mkfifo', ['--version']).status === 0;
    const cases = [
      // label, make it, what the preparer says
      ['a dangling symbolic link', () => fs.symlinkSync(path.join(folder, 'nowhere'), lock), `the lock ${lock} is a symbolic link: remove it`],
      ...(mkfifo ? [['a FIFO', () => spawnSync('mkfifo', [lock]), `the lock ${lock} is not a file: remove it`]] : []),
      ['a folder', () => fs.mkdirSync(lock), `the lock ${lock} is not a file: remove it`],
    ];
    for (const [label, make, message] of cases) {
      make();
      const run = copier(dir, input);
      assert.deepEqual([run.status, run.error?.code, run.stderr], [1, undefined, `${message}\n`], label);
      fs.rmSync(lock, { recursive: true, force: true });
    }
    // The demo says it in one line, without a stack.
    const prepared = path.join(folder, 'prepared');
    const cityLock = path.join(prepared, 'terre-haute', 'prepared.lock');
    fs.mkdirSync(cityLock, { recursive: true });
    const demo = spawnSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'demo.js'), '--prepared', prepared],
      { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([demo.status, demo.stdout, demo.stderr], [1, '', `demo: the lock ${cityLock} is not a file: remove it\n`]);
  });
});

test('a lock a waiter has seen unchanged for 30 s is taken over whoever wrote it: another host, a live pid with no start time, an older preparer', () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder);
    fs.mkdirSync(dir);
    const lock = path.join(dir, 'prepared.lock');
    const live = liveProcess();
    try {
      const cases = [
        ['another host (a pod restarted under a new name)', { pid: 4242, host: `not-${os.hostname()}`, started: '1', token: 'a' }],
        ['a live pid with no start time', { pid: live.pid, host: os.hostname(), started: null, token: 'b' }],
        ['an older preparer of another host, which never renews', { pid: 4242, host: `not-${os.hostname()}`, started: '1' }],
        // Its pid may be another's of another pid namespace with this host name.
        ['an older preparer\'s lock naming a live pid here and no start time', { pid: live.pid, host: os.hostname(), started: null }],
      ];
      for (const [label, holder] of cases) {
        fs.writeFileSync(lock, JSON.stringify(holder));
        const run = copier(dir, input, { fast: true });
        assert.deepEqual([run.status, run.error?.code, run.stderr], [0, undefined, ''], label);
        assert.equal(fs.existsSync(lock), false, label);
        fs.rmSync(path.join(dir, 'copy.txt'));
      }
    } finally {
      live.kill();
    }
  });
});

test('a lock renewed with a clock far behind the waiter\'s is waited for, not taken over', (t) => withFolder(async (folder) => {
  const { input, dir } = inputAndFolder(folder);
  fs.mkdirSync(dir);
  const lock = path.join(dir, 'prepared.lock');
  // A holder of another host whose clock is 300 s behind this one's renews its lock.
  const holder = spawn(process.execPath, ['-e', `
const fs = require('node:fs');
const lock = process.argv[1];
fs.writeFileSync(lock, JSON.stringify({ pid: 4242, host: 'elsewhere', started: '1', token: 'behind' }));
const timer = setInterval(() => {
  if (fs.existsSync(lock + '.done')) {
    fs.rmSync(lock);
    clearInterval(timer);
    return;
  }
  const behind = new Date(Date.now() - 300000);
  fs.utimesSync(lock, behind, behind);
}, 100);`, lock]);
  const holderEnded = collect(holder);
  t.after(() => holder.kill('SIGKILL'));
  assert.ok(await until(() => fs.existsSync(lock)));
  const waiter = spawn(process.execPath, ['-e', COPIER, dir, input]);
  const waiterEnded = collect(waiter);
  t.after(() => waiter.kill('SIGKILL'));
  assert.ok(await until(() => waiter.said().includes('\n') || waiter.exitCode !== null), 'a wait is told');
  assert.match(waiter.said(), /^waiting \d+ s for the lock .*: held by process 4242 on host elsewhere, renewed \d+ s ago /);
  assert.equal(JSON.parse(fs.readFileSync(lock, 'utf8')).token, 'behind', 'the lock is still the holder\'s');
  fs.writeFileSync(`${lock}.done`, '');
  assert.equal((await holderEnded).status, 0);
  assert.deepEqual(await waiterEnded, { status: 0, stdout: 'prepared\n', stderr: waiter.said() });
}));

// A preparer that holds the lock in the copier's step until the file `gate` is there (or the
// test's folder, with the file `holding` it made once it held the lock, is gone); prints the
// step's status, or its error.
const GATED = `
const fs = require('node:fs');
const { PreparedFolder } = require(${JSON.stringify(STEPS)});
const [dir, input, gate, holding] = process.argv.slice(1);
try {
  const folder = new PreparedFolder(dir);
  folder.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => {
    fs.writeFileSync(holding, '');
    while (!fs.existsSync(gate) && fs.existsSync(holding)) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
    fs.writeFileSync(stage.file('copy.txt'), fs.readFileSync(input));
  });
  console.log(folder.log[0].status);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;

// Starts, in folder `dir` of `folder`, a preparer that takes the lock and holds it at a gate
// (GATED), and resolves once it holds it: { child, ended, open() }, `open` opening the gate.
// `env` is given to it, `args` are its node's arguments.
async function heldAtGate(t, folder, dir, input, { env = {}, args = [] } = {}) {
  const [gate, holding] = ['gate', 'holding'].map((name) => path.join(folder, name));
  const child = spawn(process.execPath, [...args, '-e', GATED, dir, input, gate, holding], { env: { ...process.env, ...env } });
  const held = { child, ended: collect(child), open: () => fs.writeFileSync(gate, '') };
  t.after(() => child.kill('SIGKILL'));
  assert.ok(await until(() => fs.existsSync(holding) || child.exitCode !== null), 'the gated preparer holds the lock');
  return held;
}

// Runs, in folder `dir` of `folder`, a first preparer (the copier) that stops itself where `at`
// says (helpers/stop_tools.js), then, while it is stopped, a second one that takes the lock and
// holds it at a gate (heldAtGate); then continues the first and resolves once it has said that
// it waits for the second: { first, second } (each { child, ended }) and `open()`, which opens
// the gate. `env` is given to both, `secondArgs` are node's arguments of the second.
async function firstStoppedThenHeld(t, folder, dir, input, at, { env = {}, secondArgs = [] } = {}) {
  const stopped = path.join(folder, 'stopped');
  const child = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', COPIER, dir, input],
    { env: { ...process.env, ...env, ...at, KESU_TEST_STOPPED: stopped } });
  const first = { child, ended: collect(child) };
  t.after(() => child.kill('SIGKILL'));
  assert.ok(stoppedProcess(stopped), 'the first preparer stopped');
  const second = await heldAtGate(t, folder, dir, input, { env, args: secondArgs });
  process.kill(child.pid, 'SIGCONT');
  assert.ok(await until(() => child.said().includes('\n') || child.exitCode !== null), 'the first one says something');
  return { first, second, open: second.open };
}

test('a waiter stopped just before taking away a lock it judged stale, continued, leaves the live lock taken since in place', (t) => withFolder(async (folder) => {
  const { input, dir } = inputAndFolder(folder);
  fs.mkdirSync(dir);
  // A lock whose holder died: both waiters judge it stale at once.
  fs.writeFileSync(path.join(dir, 'prepared.lock'), JSON.stringify({ pid: spawnSync(process.execPath, ['-e', '0']).pid, host: os.hostname(), started: null }));
  const { first, second, open } = await firstStoppedThenHeld(t, folder, dir, input, { KESU_TEST_STOP_AT: 'rmSync|renameSync:prepared\\.lock$' });
  assert.match(first.child.said(), new RegExp(`^waiting \\d+ s for the lock .*: held by process ${second.child.pid} here, `));
  open();
  assert.deepEqual(await second.ended, { status: 0, stdout: 'prepared\n', stderr: '' });
  assert.deepEqual((await first.ended).stdout, 'up to date\n');
}));

test('a holder whose lock a waiter renamed aside to look at it holds it again once put back, and has lost it once removed', () => withFolder(async (folder) => {
  const { withFolderLock } = require(STEPS);
  const lockFile = path.join(folder, 'prepared.lock');
  const aside = `${lockFile}.${process.pid + 1}.1.tmp`;   // a name of a waiter's own
  const go = path.join(folder, 'go');
  for (const [waiterDoes, held] of [['fs.linkSync(aside, lock); fs.unlinkSync(aside)', true], ['fs.unlinkSync(aside)', false]]) {
    fs.rmSync(go, { force: true });
    let waiter;
    const found = withFolderLock(lockFile, {}, (lease) => {
      fs.renameSync(lockFile, aside);
      // The waiter looks at the lock once this holder is about to check it.
      waiter = spawn(process.execPath, ['-e', `const fs = require('node:fs');
const [go, aside, lock] = process.argv.slice(1);
while (!fs.existsSync(go)) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5);
${waiterDoes};`, go, aside, lockFile]);
      fs.writeFileSync(go, '');
      return lease.held();
    });
    await new Promise((resolve) => waiter.on('close', resolve));
    assert.equal(found, held, waiterDoes);
    assert.equal(fs.existsSync(lockFile), false, waiterDoes);
  }
}));

test('where no hard links can be made, a holder stopped between creating its lock and writing it finds it taken over, and waits', (t) => withFolder(async (folder) => {
  const { input, dir } = inputAndFolder(folder);
  fs.mkdirSync(dir);
  // The second, seeing the empty lock unchanged for 10 s, takes it over.
  const { first, second, open } = await firstStoppedThenHeld(t, folder, dir, input, { KESU_TEST_STOP_AFTER: 'openSync:prepared\\.lock$' },
    { env: { KESU_TEST_NO_LINKS: '1' }, secondArgs: ['--require', STOP_TOOLS, '--require', FAST_CLOCK] });
  assert.match(first.child.said(), new RegExp(`^waiting \\d+ s for the lock .*: held by process ${second.child.pid} here, `));
  open();
  assert.deepEqual(await second.ended, { status: 0, stdout: 'prepared\n', stderr: '' });
  assert.deepEqual((await first.ended).stdout, 'up to date\n');
  assert.deepEqual(fs.readdirSync(dir).sort(), ['copy.txt', 'prepared.json']);
}));

test('a full disk: up-to-date steps are used without the lock, a step to prepare names the lock it could not write, and nothing is left', {
  skip: smallDiskSkip,
}, () => {
  const disk = smallDisk(1 << 20);
  try {
    withFolder((folder) => {
      const input = path.join(folder, 'input.txt');
      fs.writeFileSync(input, 'input');
      const dir = path.join(disk.dir, 'out');
      const step = () => {
        const steps = new PreparedFolder(dir);
        steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => fs.writeFileSync(stage.file('copy.txt'), 'copy'));
        return steps.log[0].status;
      };
      assert.equal(step(), 'prepared');
      disk.fill(0);
      assert.equal(step(), 'up to date');
      fs.writeFileSync(input, 'changed');
      assert.throws(step, { code: 'ENOSPC', message: `cannot write ${path.join(dir, 'prepared.lock')}: no space left on its disk (ENOSPC)` });
      assert.deepEqual(fs.readdirSync(dir).sort(), ['copy.txt', 'prepared.json']);
    });
  } finally {
    disk.release();
  }
});

test('a folder whose file system turns read-only just before an output\'s move names that output, not the lock it cannot remove', {
  skip: smallDiskSkip,
}, () => {
  const disk = smallDisk(1 << 20);
  try {
    withFolder((folder) => {
      const { input } = inputAndFolder(folder);
      const dir = path.join(disk.dir, 'out');
      const steps = new PreparedFolder(dir);
      assert.throws(() => steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => {
        fs.writeFileSync(stage.file('copy.txt'), 'copy');
        assert.equal(spawnSync('mount', ['-o', 'remount,ro', disk.dir]).status, 0);
      }), { code: 'EROFS', message: new RegExp(`^cannot write ${dir}/copy\\.txt: EROFS: read-only file system, rename '[^\n]*' -> '[^\n]*' \\(EROFS\\)$`) });
    });
  } finally {
    spawnSync('mount', ['-o', 'remount,rw', disk.dir]);
    disk.release();
  }
});

test('a file mounted at prepared.lock is named when it cannot be taken away', {
  skip: spawnSync('mount', ['--version']).status !== 0 || process.getuid?.() !== 0 ? 'mounting needs root' : false,
}, () => withFolder((folder) => {
  const { input, dir } = inputAndFolder(folder);
  fs.mkdirSync(dir);
  const lock = path.join(dir, 'prepared.lock');
  fs.writeFileSync(lock, '');
  fs.writeFileSync(path.join(folder, 'mounted'), 'no holder named');
  if (spawnSync('mount', ['--bind', '-o', 'ro', path.join(folder, 'mounted'), lock]).status !== 0) return;
  try {
    const run = copier(dir, input, { fast: true });
    assert.deepEqual([run.status, run.stderr], [1, `cannot remove the lock ${lock} (EBUSY: is a file mounted there?): remove it\n`]);
  } finally {
    spawnSync('umount', [lock]);
  }
}));

// A preparer of two steps from `input`: a tool writes the first's file into the stage in two
// writes, the second is made in the process from the first's. It ends the preparation (after
// waiting `settle` ms, when given), reads the files as a host does (the record the same before
// and after) and prints them, once checkPrepared found them its own; or prints its error.
const SWEEPER = `
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { PreparedFolder, checkPrepared, recordText } = require(${JSON.stringify(STEPS)});
const [dir, input, settle] = process.argv.slice(1);
const tool = "const fs = require('node:fs'); const [from, to] = process.argv.slice(1); fs.writeFileSync(to, fs.readFileSync(from)); "
  + "Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20); fs.appendFileSync(to, ' made');";
try {
  const folder = new PreparedFolder(dir);
  folder.step('make', { inputs: [input], outputs: ['made.txt'] }, (stage) => {
    const run = spawnSync(process.execPath, ['-e', tool, input, stage.file('made.txt')]);
    if (run.status !== 0) throw new Error(\`the tool failed: \${run.stderr}\`);
  });
  folder.step('derive', { inputs: [folder.file('made.txt')], outputs: ['derived.txt'] }, (stage) => {
    fs.writeFileSync(stage.file('derived.txt'), \`\${fs.readFileSync(folder.file('made.txt'), 'utf8')} derived\`);
  });
  if (settle) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, Number(settle));
  folder.finish();
  const before = recordText(dir);
  const files = ['made.txt', 'derived.txt'].map((name) => fs.readFileSync(folder.file(name), 'utf8'));
  if (recordText(dir) !== before) throw new Error('prepared again while it was read');
  checkPrepared(dir, folder.log);
  console.log(JSON.stringify(files));
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;

test('preparers of two input sets started together, killed or stopped at random moments, never use files not their own, and the folder ends as a clean preparation leaves it', () => withFolder(async (folder) => {
  const inputs = namedInputs(folder, ['a', 'b'], 'from ');
  const dir = path.join(folder, 'out');
  const own = (input) => {
    const text = fs.readFileSync(input, 'utf8');
    return [`${text} made`, `${text} made derived`];
  };
  // What a preparer that lost the lock, or found its files replaced, may say: nothing else.
  const told = /^(prepared step (make|derive)|prepared folder \S+): the lock \S+ was taken over while this process |^prepared folder \S+ now holds other files for step |^prepared folder \S+ was prepared by another preparer from other inputs meanwhile: |^prepared again while it was read$/;
  // Everyone's clock 1000 times as fast: a lock unchanged for 30 ms, a live holder's too, is taken over.
  const next = random(59);
  for (let round = 0; round < 10; round += 1) {
    const children = inputs.concat(inputs).map((input) => {
      const child = spawn(process.execPath, ['--require', FAST_CLOCK, '-e', SWEEPER, dir, input]);
      const [what, at, pause] = [next(), next() * 400, next() * 300];
      let timer;
      if (what < 0.3) timer = setTimeout(() => child.kill('SIGKILL'), at);
      else if (what < 0.6) {
        timer = setTimeout(() => {
          child.kill('SIGSTOP');
          timer = setTimeout(() => child.kill('SIGCONT'), pause);
        }, at);
      }
      const ended = collect(child).finally(() => clearTimeout(timer));
      return { input, child, ended };
    });
    let hung = false;
    const backstop = setTimeout(() => {
      hung = true;
      children.forEach(({ child }) => child.kill('SIGKILL'));
    }, HANG_MS);
    const results = await Promise.all(children.map(({ ended }) => ended));
    clearTimeout(backstop);
    assert.equal(hung, false, `round ${round}: the preparers hung`);
    results.forEach(({ status, stdout, stderr }, k) => {
      const label = `round ${round}, preparer ${k}`;
      if (status === 0) assert.deepEqual(JSON.parse(stdout), own(children[k].input), label);
      else if (status !== null) assert.match(stderr, told, label);
    });
    // A preparer alone ends with its own files, and nothing else is left.
    const input = inputs[round % 2];
    const clean = spawnSync(process.execPath, ['--require', FAST_CLOCK, '-e', SWEEPER, dir, input, '50'], { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([clean.status, clean.stderr], [0, ''], `round ${round}`);
    assert.deepEqual(JSON.parse(clean.stdout), own(input), `round ${round}`);
    assert.equal(checkWhole(dir), undefined);
    assert.deepEqual(fs.readdirSync(dir).sort(), ['derived.txt', 'made.txt', 'prepared.json'], `round ${round}`);
  }
}));

test('a lock whose holder is a zombie the waiter has not reaped is taken over', { skip: noProc }, () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder);
    // A host that started a preparer, which took the lock and was killed, and that prepares the
    // folder itself: its thread never returns to the event loop, which would reap the child. A
    // thread of the host renews the lock while it names the killed preparer, so that the host
    // takes it over for the preparer's death alone, never for its lease.
    const host = `
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { PreparedFolder } = require(${JSON.stringify(STEPS)});
const [dir, input] = process.argv.slice(1);
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
const holder = spawn(process.execPath, ['-e', \`
  const { PreparedFolder } = require(${JSON.stringify(STEPS)});
  new PreparedFolder(process.argv[1]).step('hold', { inputs: [process.argv[2]], outputs: [] },
    () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 60000));\`, dir, input], { stdio: 'ignore' });
const lock = dir + '/prepared.lock';
const named = () => { try { return JSON.parse(fs.readFileSync(lock, 'utf8')).pid === holder.pid; } catch { return false; } };
while (!named()) pause(5);
process.kill(holder.pid, 'SIGKILL');
while (!/\\) Z /.test(fs.readFileSync('/proc/' + holder.pid + '/stat', 'utf8'))) pause(5);
new Worker(\`
  const fs = require('node:fs');
  const { lock, pid } = require('node:worker_threads').workerData;
  const timer = setInterval(() => {
    try {
      if (JSON.parse(fs.readFileSync(lock, 'utf8')).pid !== pid) throw new Error('taken over');
      const now = new Date();
      fs.utimesSync(lock, now, now);
    } catch {
      clearInterval(timer);
    }
  }, 100);\`, { eval: true, workerData: { lock, pid: holder.pid } }).unref();
const folder = new PreparedFolder(dir);
folder.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => fs.writeFileSync(stage.file('copy.txt'), 'copy'));
console.log(folder.log[0].status);
process.exit(0);
`;
    const run = spawnSync(process.execPath, ['-e', host, dir, input], { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([run.status, run.error?.code, run.stdout, run.stderr], [0, undefined, 'prepared\n', '']);
  });
});

test('a waiter says what it waits for; a holder of another pid namespace on this host is waited for, not taken for dead',
  { skip: noProc }, () => withFolder(async (folder) => {
    const { input, dir } = inputAndFolder(folder);
    fs.mkdirSync(dir);
    const lock = path.join(dir, 'prepared.lock');
    // Its pid names no process here; its lock is fresh.
    const pid = spawnSync(process.execPath, ['-e', '0']).pid;
    fs.writeFileSync(lock, JSON.stringify({ pid, host: os.hostname(), started: '7', thread: 0, boot: SAME_HOST.boot,
      pidNamespace: 'pid:[1]', token: 'other' }));
    // Renewed as its holder would, however long the wait.
    const stopRenewing = renewWhileStopped(lock);
    const child = spawn(process.execPath, ['-e', COPIER, dir, input]);
    const ended = collect(child);
    const said = await until(() => child.said().includes('\n') || child.exitCode !== null);
    stopRenewing();
    assert.ok(said, 'a wait is told');
    assert.match(child.said(), new RegExp(`^waiting \\d+ s for the lock ${lock.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: held by process ${pid} `
      + `on host ${os.hostname()}, renewed \\d+ s ago \\(taken over when not renewed for 30 s\\)\n$`));
    assert.equal(fs.existsSync(path.join(dir, 'copy.txt')), false, 'the holder\'s lock was not taken');
    fs.rmSync(lock);  // the holder is done
    const { status, stdout } = await ended;
    assert.deepEqual([status, stdout], [0, 'prepared\n']);
  }));

const unshare = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'true']).status === 0;

test('preparers of two pid namespaces with one host name (two containers) wait for each other', {
  skip: !unshare && 'no pid namespace can be made here (needs unshare and root)',
}, () => withFolder(async (folder) => {
  const { input, dir } = inputAndFolder(folder);
  const [gate, holding] = ['gate', 'holding'].map((name) => path.join(folder, name));
  // The holder, process 1 of a namespace of its own, holds the lock until the gate opens (or the
  // test's folder is gone).
  const holder = spawn('unshare', ['--pid', '--fork', '--mount-proc', process.execPath, '-e', `
const fs = require('node:fs');
const { PreparedFolder } = require(${JSON.stringify(STEPS)});
const [dir, input, gate, holding] = process.argv.slice(1);
const folder = new PreparedFolder(dir);
folder.step('hold', { inputs: [input], outputs: ['held.txt'] }, (stage) => {
  fs.writeFileSync(holding, '');
  while (!fs.existsSync(gate) && fs.existsSync(holding)) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
  fs.writeFileSync(stage.file('held.txt'), 'held');
});`, dir, input, gate, holding]);
  const holderEnded = collect(holder);
  assert.ok(await until(() => fs.existsSync(holding)), 'the holder holds the lock');
  const waiter = spawn(process.execPath, ['-e', COPIER, dir, input]);
  const waiterEnded = collect(waiter);
  assert.ok(await until(() => waiter.said().includes('\n') || waiter.exitCode !== null), 'a wait is told');
  assert.match(waiter.said(), /^waiting \d+ s for the lock .*: held by process 1 on host /);
  assert.equal(fs.existsSync(path.join(dir, 'copy.txt')), false, 'the holder\'s lock was not taken');
  fs.writeFileSync(gate, '');
  assert.equal((await holderEnded).status, 0);
  assert.deepEqual(await waiterEnded, { status: 0, stdout: 'prepared\n', stderr: waiter.said() });
}));

// A preparer of one step, `pair`, that copies `input` into both of its outputs, then ends the
// preparation; prints its log, or its error.
const PAIR = `
const fs = require('node:fs');
const { PreparedFolder } = require(${JSON.stringify(STEPS)});
const [dir, input] = process.argv.slice(1);
try {
  const folder = new PreparedFolder(dir);
  folder.step('pair', { inputs: [input], outputs: ['one.txt', 'two.txt'] }, (stage) => {
    for (const name of ['one.txt', 'two.txt']) fs.writeFileSync(stage.file(name), fs.readFileSync(input));
  });
  folder.finish?.();
  console.log(JSON.stringify(folder.log));
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;

test('a holder stopped past its lease and continued writes nothing into the folder, wherever it was stopped', (t) => withFolder(async (folder) => {
  const [a, b] = namedInputs(folder, ['a', 'b'], 'from ');
  const lost = (dir, doing, left) => `prepared step pair: the lock ${path.join(dir, 'prepared.lock')} was taken over while this process `
    + `${doing} (it was not renewed for 30 s: was the process stopped?); ${left}\n`;
  const ran = ['ran the step', 'its files were not used'];
  const moved = ['moved its files into place', 'the folder may now hold files of two preparers, which opening it refuses until it is prepared again'];
  const cases = [
    // where the first holder stops itself, how (helpers/stop_tools.js), what it says once continued
    ['in its run, its files staged', { KESU_TEST_STOP_AFTER: 'writeFileSync:staged.*two\\.txt$' }, ran],
    ['between moving its two files', { KESU_TEST_STOP_AFTER: 'renameSync:staged.*one\\.txt$' }, moved],
    ['after moving its files, before writing its record', { KESU_TEST_STOP_AFTER: 'renameSync:staged.*two\\.txt$' }, moved],
    ['just before moving its record into place', { KESU_TEST_STOP_AT: 'renameSync:prepared\\.json(\\.\\d+\\.\\d+\\.tmp)?$' }, moved],
  ];
  for (const [label, at, [doing, left]] of cases) {
    const dir = path.join(folder, label.replace(/\W+/g, '-'));
    const stopped = `${dir}.pid`;
    const first = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', PAIR, dir, a],
      { env: { ...process.env, ...at, KESU_TEST_STOPPED: stopped } });
    const firstEnded = collect(first);
    t.after(() => first.kill('SIGKILL'));  // whatever the test finds
    assert.ok(stoppedProcess(stopped), label);
    // Another preparer, of other inputs, takes the lock over once it has not changed for 30 s.
    const second = spawnSync(process.execPath, ['--require', FAST_CLOCK, '-e', PAIR, dir, b], { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual([second.status, second.stderr], [0, ''], label);
    process.kill(first.pid, 'SIGCONT');
    assert.deepEqual(await firstEnded, { status: 1, stdout: '', stderr: lost(dir, doing, left) }, label);
    // The folder holds the second preparer's files, as its record says.
    assert.equal(checkPrepared(dir, JSON.parse(second.stdout)), undefined, label);
    assert.equal(checkWhole(dir), undefined, label);
    assert.deepEqual(fs.readdirSync(dir).sort().map((name) => [name, name === 'prepared.json' || fs.readFileSync(path.join(dir, name), 'utf8')]),
      [['one.txt', 'from b'], ['prepared.json', true], ['two.txt', 'from b']], label);
    // The first one's inputs make the step again.
    const again = spawnSync(process.execPath, ['-e', PAIR, dir, a], { encoding: 'utf8', timeout: HANG_MS });
    assert.deepEqual(JSON.parse(again.stdout).map(({ status }) => status), ['prepared'], label);
    assert.equal(fs.readFileSync(path.join(dir, 'two.txt'), 'utf8'), 'from a', label);
  }
}));

test('the holder renews its lock while a step runs, also while it waits for a tool, whose files the step then moves into place, all of them', () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder);
    const steps = new PreparedFolder(dir);
    const lock = steps.file('prepared.lock');
    steps.step('tool', { inputs: [input], outputs: ['made.txt'] }, (stage) => {
      // A tool that watches the lock's time until it changes, then writes its output.
      const tool = spawnSync(process.execPath, ['-e', `
const fs = require('node:fs');
const [lock, output] = process.argv.slice(1);
const first = fs.statSync(lock).mtimeMs;
while (fs.statSync(lock).mtimeMs === first) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
fs.writeFileSync(output, 'renewed');`, lock, stage.file('made.txt')], { timeout: HANG_MS });
      assert.equal(tool.status, 0, 'the lock is renewed while the tool runs');
      assert.equal(fs.existsSync(steps.file('made.txt')), false, 'not in place while the step runs');
    });
    assert.equal(fs.readFileSync(steps.file('made.txt'), 'utf8'), 'renewed');
    assert.deepEqual(fs.readdirSync(steps.dir).sort(), ['made.txt', 'prepared.json']);
    // A run that uses its stage makes every output there: an older file is never taken for one.
    fs.writeFileSync(steps.file('older.txt'), 'older');
    assert.throws(() => steps.step('two', { inputs: [input], outputs: ['made.txt', 'older.txt'] },
      (stage) => fs.writeFileSync(stage.file('made.txt'), 'made')),
    { message: new RegExp(`^prepared step two: its run made no file ${dir}/staged\\.\\d+\\.\\d+\\.tmp/older\\.txt$`) });
    assert.deepEqual(fs.readdirSync(steps.dir).sort(), ['made.txt', 'older.txt', 'prepared.json']);
    assert.equal(fs.readFileSync(steps.file('made.txt'), 'utf8'), 'renewed');
  });
});

test('a step runs again when an output is not the file recorded; the folder\'s own files are recorded by their names in it', () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder);
    const prepare = (at) => {
      const steps = new PreparedFolder(at);
      steps.step('make', { inputs: [input], outputs: ['made.txt'] }, (stage) => fs.writeFileSync(stage.file('made.txt'), 'made'));
      steps.step('copy', { inputs: [steps.file('made.txt')], outputs: ['copy.txt'] },
        (stage) => fs.copyFileSync(steps.file('made.txt'), stage.file('copy.txt')));
      return steps.log.map(({ status }) => status);
    };
    const recordFile = path.join(dir, 'prepared.json');
    const rewrite = (change) => {
      const record = JSON.parse(fs.readFileSync(recordFile, 'utf8'));
      change(record);
      fs.writeFileSync(recordFile, JSON.stringify(record));
    };
    assert.deepEqual(prepare(dir), ['prepared', 'prepared']);
    const record = JSON.parse(fs.readFileSync(recordFile, 'utf8'));
    assert.deepEqual([record.make.inputs[0][0], record.copy.inputs[0][0], record.make.outputs.map(([name]) => name)],
      [input, 'made.txt', ['made.txt']]);
    const link = path.join(folder, 'link');
    fs.symlinkSync(dir, link);
    const cases = [
      // label, change, statuses of make and copy after it, the folder's path
      ['the folder reached by a symbolic link', () => {}, ['up to date', 'up to date'], link],
      ['an output replaced behind the record, as by a tool its preparer left', () => {
        fs.writeFileSync(path.join(folder, 'late'), 'MADE');
        fs.renameSync(path.join(folder, 'late'), path.join(dir, 'made.txt'));
      }, ['prepared', 'prepared'], dir],
      ['a record of an older build: no outputs, the folder\'s files by its path', () => rewrite((older) => {
        for (const step of Object.values(older)) delete step.outputs;
        older.copy.inputs[0][0] = path.join(dir, 'made.txt');
      }), ['up to date', 'up to date'], link],
      ['such a record of a folder that was elsewhere', () => rewrite((older) => {
        older.copy.inputs[0][0] = path.join(folder, 'moved', 'made.txt');
      }), ['up to date', 'prepared'], dir],
      ['nothing', () => {}, ['up to date', 'up to date'], link],
    ];
    for (const [label, change, statuses, at] of cases) {
      change();
      assert.deepEqual(prepare(at), statuses, label);
    }
    assert.equal(fs.readFileSync(path.join(dir, 'copy.txt'), 'utf8'), 'made');
  });
});

test('a step whose input is written while its run reads it runs again, failed or not, and is refused naming it when it is written at every run', () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder, 'first');
    const kept = path.join(folder, 'kept');
    // Written anew in place as the run reads it, its size and time put back: the record's stamp
    // cannot tell it; its status change time does.
    const rewrite = (text) => {
      assert.equal(spawnSync('cp', ['-p', input, kept]).status, 0);
      fs.writeFileSync(input, text);
      assert.equal(spawnSync('touch', ['-r', kept, input]).status, 0);
    };
    const texts = ['later', 'third', 'fourth', 'fifth'];
    let runs = 0;
    // A run that fails (`fails`) does so once it has read the input, as a tool that finds what it
    // read torn does.
    const step = (steps, rewrites, fails = false) => steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => {
      const read = fs.readFileSync(input, 'utf8');
      if (runs++ < rewrites) rewrite(texts[(runs - 1) % texts.length]);
      if (fails) throw new Error(`${input} fails its checksum`);
      fs.writeFileSync(stage.file('copy.txt'), read);
    });
    step(new PreparedFolder(dir), 1);
    assert.deepEqual([runs, fs.readFileSync(path.join(dir, 'copy.txt'), 'utf8')], [2, 'later']);
    const again = new PreparedFolder(dir);
    step(again, 0);
    assert.deepEqual(again.log.map(({ status }) => status), ['up to date']);

    fs.writeFileSync(input, 'other text');
    const record = fs.readFileSync(path.join(dir, 'prepared.json'), 'utf8');
    const changed = `prepared step copy: its input ${input} changed while the step read it, in each of its 3 runs (is it still being `
      + 'written?): prepare the folder again once it no longer changes';
    for (const [rewrites, fails, message, ran] of [
      // rewrites of the input, whether the run fails, what is thrown, the runs
      [Infinity, false, changed, 3],
      [Infinity, true, changed, 3],
      [1, true, `${input} fails its checksum`, 2],
      [0, true, `${input} fails its checksum`, 1],
    ]) {
      runs = 0;
      assert.throws(() => step(new PreparedFolder(dir), rewrites, fails), { message }, `${rewrites} ${fails}`);
      assert.deepEqual([runs, fs.readFileSync(path.join(dir, 'prepared.json'), 'utf8'), fs.readdirSync(dir).sort()],
        [ran, record, ['copy.txt', 'prepared.json']], `${rewrites} ${fails}`);
    }
  });
});

test('a step reads its data files through copies in its stage named as they are, recorded by their digest, and a run\'s error names the file', () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder, 'data');
    const steps = new PreparedFolder(dir);
    let read;
    steps.step('copy', { data: [input], outputs: ['copy.txt'] }, (stage) => {
      read = stage.data(input);
      fs.copyFileSync(read, stage.file('copy.txt'));
    });
    assert.deepEqual([path.basename(read), read.startsWith(path.join(dir, 'staged.')), fs.readFileSync(steps.file('copy.txt'), 'utf8')],
      ['input.txt', true, 'data']);
    const digest = crypto.createHash('sha256').update('data').digest('hex');
    assert.deepEqual(JSON.parse(fs.readFileSync(steps.file('prepared.json'), 'utf8')).copy.inputs, [[input, 4, digest]]);
    fs.writeFileSync(input, 'more data');
    assert.throws(() => new PreparedFolder(dir).step('copy', { data: [input], outputs: ['copy.txt'] }, (stage) => {
      throw new Error(`cannot read ${stage.data(input)}: it is cut short`);
    }), { message: `cannot read ${input}: it is cut short` });
    assert.deepEqual(fs.readdirSync(dir).sort(), ['copy.txt', 'prepared.json']);
  });
});

// The name of a temporary of `target` made by a node process that has ended since: its writer is
// gone, and the name says so where the process space is known.
function deadWritersTemporary(folder, target) {
  const made = spawnSync(process.execPath, ['-e', `
const name = require(${JSON.stringify(path.join(__dirname, '..', '..', 'tools', 'lib', 'folder-files.js'))}).temporaryFile(process.argv[1]);
require('node:fs').rmSync(name);
console.log(require('node:path').basename(name));`, path.join(folder, target)], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  return made.stdout.trim();
}

test('the stages of runs and a dead writer\'s temporaries and journals are removed at once, other temporaries once a holder has seen them unchanged for 30 s; a live writer\'s are kept', () => {
  withFolder((folder) => {
    const { input, dir } = inputAndFolder(folder);
    fs.mkdirSync(dir);
    const gone = spawnSync(process.execPath, ['-e', '0']).pid;
    const live = liveProcess();
    const ns = '1765000000000000000';
    // A temporary of a writer of this process space that has ended: `<name>.<space>-<start>.<pid>.<ns>.tmp`.
    const dead = deadWritersTemporary(folder, 'timetable.sqlite');
    const [, space, start, deadPid] = /^timetable\.sqlite\.([0-9a-f]{12})-(\d+)\.(\d+)\.\d+\.tmp$/.exec(dead) ?? [];
    const liveStart = SAME_HOST && fs.readFileSync(`/proc/${live.pid}/stat`, 'utf8').split(') ')[1].split(' ')[19];
    const cases = [
      // name, a folder?, when it goes: 'at once' (when the first step takes the lock), 'unchanged' (once seen unchanged for 30 s), 'kept'
      [`streets.snapshot.${gone}.${ns}.tmp`, false, 'unchanged'],  // a killed tool's, of an older build
      [`prepared.json.${gone}.${ns}.tmp`, false, 'unchanged'],     // a killed preparer's record
      [`staged.${gone}.${ns}.tmp`, true, 'at once'],               // a killed preparer's stage
      [`timetable.sqlite.${gone}.${ns}.tmp`, false, 'kept'],       // renewed by its writer, of another pid namespace
      [`timetable.sqlite.${gone}.${ns}.tmp-journal`, false, 'unchanged'],
      [`streets.snapshot.${live.pid}.${ns}.tmp`, false, 'kept'],   // a writer's that runs here
      [`streets.snapshot.${process.pid}.${ns}.tmp`, false, 'kept'],
      [`streets.snapshot.${gone}.${ns}.tmp.recent`, false, 'kept'],
      ['notes.tmp', false, 'kept'],
      ...(space ? [
        // A writer of this process space that is gone: a killed gtfs-to-store's store and journal.
        [dead, false, 'at once'],
        [`${dead}-journal`, false, 'at once'],
        // A pid used again since by a live process, the writer having started before it.
        [`city.json.${space}-${Number(liveStart) - 1}.${live.pid}.${ns}.tmp`, false, 'at once'],
        // A live writer of this space, and the writers of another space, judged by their pids alone.
        [`city.json.${space}-${liveStart}.${live.pid}.${ns}.tmp`, false, 'kept'],
        [`prepared.lock.${space === 'ffffffffffff' ? 'eeeeeeeeeeee' : 'ffffffffffff'}-${start}.${deadPid}.${ns}.tmp`, false, 'unchanged'],
        [`prepared.lock.${space === 'ffffffffffff' ? 'eeeeeeeeeeee' : 'ffffffffffff'}-${start}.${live.pid}.${ns}.tmp`, false, 'kept'],
      ] : []),
    ];
    try {
      for (const [name, isFolder] of cases) {
        const file = path.join(dir, name);
        if (isFolder) {
          fs.mkdirSync(file);
          fs.writeFileSync(path.join(file, 'streets.snapshot'), 'half');
        } else {
          fs.writeFileSync(file, 'half');
        }
      }
      const names = (fate) => cases.filter(([, , when]) => when === fate).map(([name]) => name);
      const renewed = path.join(dir, cases[3][0]);
      const late = path.join(dir, `city.json.${gone}.${ns}.tmp`);  // first seen by the second step
      const steps = new PreparedFolder(dir);
      withClockAt((advance) => {
        steps.step('first', { inputs: [input], outputs: ['first.txt'] }, (stage) => {
          // Stages and dead writers' temporaries go at once; the other files are first seen.
          assert.deepEqual(names('at once').filter((name) => fs.existsSync(path.join(dir, name))), []);
          fs.writeFileSync(stage.file('first.txt'), 'first');
          fs.writeFileSync(late, 'half');
          const renewedAt = new Date(Date.now() - 1000);
          fs.utimesSync(renewed, renewedAt, renewedAt);
          advance(50_000);
        });
        steps.step('second', { inputs: [input], outputs: ['second.txt'] }, (stage) => fs.writeFileSync(stage.file('second.txt'), 'second'));
      });
      assert.deepEqual(fs.readdirSync(dir).sort(), [...names('kept'), path.basename(late), 'first.txt', 'prepared.json', 'second.txt'].sort());
    } finally {
      live.kill();
    }
  });
});

test('a killed gtfs-to-store\'s store, city.json and journal and a killed waiter\'s aside lock are removed by the next holder, however short its run', {
  skip: noProc,
}, (t) => withFolder(async (folder) => {
  const { input, dir } = inputAndFolder(folder);
  fs.mkdirSync(dir);
  const lock = path.join(dir, 'prepared.lock');
  const temporaries = () => fs.readdirSync(dir).filter((name) => /\.tmp(-journal)?$/.test(name)).sort();
  // gtfs-to-store waits for the lock, held by a preparer at a gate, with its two files made; it
  // is killed there, as by a deploy that ends it.
  const holder = await heldAtGate(t, folder, dir, input);
  const run = spawn(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-store.js'),
    path.join(__dirname, '..', '..', 'data', 'sample', 'transcollines.zip'), '2026-05-12', dir]);
  const runEnded = collect(run);
  t.after(() => run.kill('SIGKILL'));
  assert.ok(await until(() => run.said().includes('\n') || run.exitCode !== null), 'the run waits for the lock');
  assert.match(run.said(), /^gtfs-to-store: waiting \d+ s for the lock /);
  run.kill('SIGKILL');
  await runEnded;
  // A SQLite journal beside its store, as one left by a store written with one.
  const [store] = temporaries().filter((name) => name.startsWith('timetable.'));
  fs.writeFileSync(path.join(dir, `${store}-journal`), 'journal');
  assert.deepEqual(temporaries().map((name) => name.replace(/\..*?(-journal)?$/, '$1')), ['city', 'timetable', 'timetable-journal']);
  holder.open();
  assert.deepEqual(await holder.ended, { status: 0, stdout: 'prepared\n', stderr: '' });
  // A waiter judges a lock whose holder died stale, renames it aside to look at it, and is
  // killed there.
  fs.writeFileSync(lock, JSON.stringify({ pid: spawnSync(process.execPath, ['-e', '0']).pid, host: os.hostname(), started: null }));
  const stopped = path.join(folder, 'waiter.pid');
  const waiter = spawn(process.execPath, ['--require', STOP_TOOLS, '-e', COPIER, dir, input],
    { env: { ...process.env, KESU_TEST_STOP_AFTER: 'renameSync:prepared\\.lock$', KESU_TEST_STOPPED: stopped } });
  const waiterEnded = collect(waiter);
  t.after(() => waiter.kill('SIGKILL'));
  assert.ok(stoppedProcess(stopped), 'the waiter stopped');
  waiter.kill('SIGKILL');
  await waiterEnded;
  assert.deepEqual(temporaries().filter((name) => name.startsWith('prepared.lock.')).length, 1, 'the aside lock');
  // The next preparer, whose run takes no time, removes them all.
  fs.writeFileSync(input, 'changed');
  const next = copier(dir, input);
  assert.deepEqual([next.status, next.stderr, next.stdout], [0, '', 'prepared\n']);
  assert.deepEqual(temporaries(), []);
}));

test('a folder whose preparation another preparer has begun again is refused by a reader without a log until one is finished', () => {
  withFolder((folder) => {
    const [first, second] = namedInputs(folder, ['first', 'second']);
    const dir = path.join(folder, 'out');
    // Two steps of `input`; `finish` ends the preparation.
    const prepare = (input, { steps = ['one', 'two'], finish = true } = {}) => {
      const folderSteps = new PreparedFolder(dir);
      for (const step of steps) {
        folderSteps.step(step, { inputs: [input], outputs: [`${step}.txt`] }, (stage) => fs.copyFileSync(input, stage.file(`${step}.txt`)));
      }
      if (finish) folderSteps.finish();
      return folderSteps.log;
    };
    const recordFile = path.join(dir, 'prepared.json');
    const another = new RegExp(`^prepared folder ${dir} holds step one of another preparation than its other steps`);
    const otherFiles = new RegExp(`^prepared folder ${dir} holds other files for step two than its record names`);
    assert.throws(() => checkWhole(dir), { message: new RegExp(`^prepared folder ${dir} has no prepared\\.json, the record of its preparation, `) });
    const byFirst = prepare(first);
    const record = fs.readFileSync(recordFile, 'utf8');
    assert.deepEqual(JSON.parse(record)['whole preparation'].steps.map(([step]) => step), ['one', 'two']);
    assert.equal(checkWhole(dir), undefined);
    prepare(first);
    assert.equal(fs.readFileSync(recordFile, 'utf8'), record, 'a preparation that finds every step up to date writes nothing');
    // A preparer of other inputs, stopped or still at work after its first step.
    prepare(second, { steps: ['one'], finish: false });
    assert.throws(() => checkWhole(dir), { message: another });
    const bySecond = prepare(second);
    assert.equal(checkWhole(dir), undefined);
    assert.throws(() => checkPrepared(dir, byFirst), /another preparer has prepared it since/);
    assert.equal(checkPrepared(dir, bySecond), undefined);
    // A file moved in behind the record.
    fs.writeFileSync(path.join(folder, 'late'), 'late');
    fs.renameSync(path.join(folder, 'late'), path.join(dir, 'two.txt'));
    assert.throws(() => checkWhole(dir), { message: otherFiles });
    prepare(second);
    // A record of an older build, which names no whole preparation: every step's files are checked.
    const older = JSON.parse(fs.readFileSync(recordFile, 'utf8'));
    delete older['whole preparation'];
    fs.writeFileSync(recordFile, JSON.stringify(older));
    assert.equal(checkWhole(dir), undefined);
    fs.writeFileSync(path.join(dir, 'two.txt'), 'changed');
    assert.throws(() => checkWhole(dir), { message: otherFiles });
    // A record that is no preparation's: refused, never a crash.
    for (const whole of [null, 7, { steps: 'one' }, { steps: [] }, { steps: [['one']] }, { steps: [[7, 'x']] }]) {
      fs.writeFileSync(recordFile, JSON.stringify({ ...older, 'whole preparation': whole }));
      assert.throws(() => checkWhole(dir), /^Error: prepared folder .* holds (step one|a step) of another preparation/, JSON.stringify(whole));
    }
  });
});

test('threads of one process writing one file at once each write into a temporary file of their own', async () => {
  await withFolder(async (folder) => {
    const file = path.join(folder, 'shared.json');
    // Four threads, started together, each writing the file 200 times with a text of its own.
    const texts = [0, 1, 2, 3].map((k) => `${k}`.repeat(100000));
    const ready = new Int32Array(new SharedArrayBuffer(4));
    const writers = texts.map((text) => new Worker(`
      const { workerData, parentPort } = require('node:worker_threads');
      const { writeAtomically } = require(workerData.steps);
      Atomics.add(workerData.ready, 0, 1);
      for (let seen; (seen = Atomics.load(workerData.ready, 0)) < 4;) Atomics.wait(workerData.ready, 0, seen, 10);
      for (let n = 0; n < 200; n += 1) writeAtomically(workerData.file, workerData.text);
      parentPort.postMessage('done');`, { eval: true, workerData: { steps: STEPS, file, text, ready } }));
    const ended = await Promise.allSettled(writers.map((worker) => new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    })));
    assert.deepEqual(ended.map((outcome) => outcome.reason?.message), [undefined, undefined, undefined, undefined]);
    assert.ok(texts.includes(fs.readFileSync(file, 'utf8')));
    assert.deepEqual(fs.readdirSync(folder), ['shared.json']);
  });
});

test('a preparer refuses the files of a folder another preparer has prepared since from other inputs', () => {
  withFolder((folder) => {
    const [first, second] = namedInputs(folder, ['first', 'second']);
    const dir = path.join(folder, 'out');
    const prepare = (input) => {
      const steps = new PreparedFolder(dir);
      steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, (stage) => fs.copyFileSync(input, stage.file('copy.txt')));
      return steps.log;
    };
    const refused = new RegExp(`^prepared folder ${dir} now holds other files for step copy than this preparer prepared or found`);
    const byFirst = prepare(first);
    assert.equal(checkPrepared(dir, byFirst), undefined);
    const bySecond = prepare(second);  // a rolling deploy: the next version prepares the folder
    assert.throws(() => checkPrepared(dir, byFirst), { message: refused });
    const upToDate = prepare(second);
    assert.equal(upToDate[0].status, 'up to date');
    for (const log of [bySecond, upToDate]) assert.equal(checkPrepared(dir, log), undefined);
    // A file put in place behind the record.
    fs.writeFileSync(path.join(folder, 'late'), 'first');
    fs.renameSync(path.join(folder, 'late'), path.join(dir, 'copy.txt'));
    assert.throws(() => checkPrepared(dir, upToDate), { message: refused });
  });
});
