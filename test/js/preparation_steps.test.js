'use strict';
// Prepared steps (tools/lib/prepared-steps.js): the code a step lists as its inputs is what Node
// loads, and several processes preparing one folder at once make each step once, wait for it,
// and use its files; a lock left by a dead preparer or a record that cannot be read only makes
// the work be done again.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { PreparedFolder, codeFiles } = require('../../tools/lib/prepared-steps');

const STEPS = path.join(__dirname, '..', '..', 'tools', 'lib', 'prepared-steps.js');

function withFolder(body) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-steps-'));
  try {
    return body(folder);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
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
const made = folder.step('make', { inputs: [input], args: ['x'], outputs: ['made.txt'] }, () => {
  fs.appendFileSync(runs, 'make\\n');
  fs.writeFileSync(folder.file('made.txt'), 'first half,');
  pause(300);
  fs.appendFileSync(folder.file('made.txt'), ' second half');
  return { by: process.pid };
});
const copied = folder.step('copy', { inputs: [folder.file('made.txt')], outputs: ['copy.txt'] }, () => {
  fs.appendFileSync(runs, 'copy\\n');
  fs.writeFileSync(folder.file('copy.txt'), fs.readFileSync(folder.file('made.txt')));
  return { length: fs.statSync(folder.file('copy.txt')).size };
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
    for (const { status, err } of runs) assert.deepEqual([status, err], [0, '']);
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
      steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, () => {
        runs += 1;
        fs.writeFileSync(steps.file('copy.txt'), 'copy');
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
    // A holder that died writing its lock leaves it unreadable: once old, it is taken over.
    const aMinuteAgo = new Date(Date.now() - 60_000);
    cases.push(['an old unreadable lock', '{"pid"', aMinuteAgo], ['an old lock naming no host', JSON.stringify({ pid: process.pid }), aMinuteAgo]);
    for (const [name, holder, time] of cases) {
      fs.writeFileSync(lock, holder);
      if (time) fs.utimesSync(lock, time, time);
      assert.equal(step(), 'up to date', name);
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
    // An input that is gone is named with its step.
    fs.rmSync(input);
    assert.throws(step, { message: `prepared step copy: cannot read its input ${input} (ENOENT)` });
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
        const report = steps.step('copy', { inputs: [input], outputs: ['copy.txt'] }, () => {
          fs.writeFileSync(steps.file('copy.txt'), 'copy');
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
