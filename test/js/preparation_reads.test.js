'use strict';
// What a prepared folder's record says its steps read is what they read. An input replaced while
// a step's tool reads it (a download finishing) is read again, so that the record never names the
// file that was not read: put back with its own time, it makes the step again. A preparer that
// lost the folder's lock starts no tool.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { HANG_MS, stoppedProcess } = require('./helpers/stop_tools');
const { PREPARE, preparedFiles } = require('./helpers/preparer');
const { smallCity, writeFeed, writeStreets } = require('./helpers/small_city');

const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');
const FAST_CLOCK = path.join(__dirname, 'helpers', 'fast_clock.js');

let work;
let inputs;
test.before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-reads-'));
  inputs = smallCity(work);
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const prepared = (name, city = inputs) => {
  const dir = path.join(work, name);
  return { dir, log: prepareCoordinateCity(city, dir) };
};
// Copies `from` to `to` with its time, to the nanosecond, as `cp -p` does.
const copyWithTime = (from, to) => assert.equal(spawnSync('cp', ['-p', from, to]).status, 0);

// A preparer in a process of its own (helpers/preparer.js) with the hooks of helpers/stop_tools.js
// that `env` sets; the tools it starts are listed in `<dir>.tools`: { status, stdout, stderr, tools }.
function prepareWithHooks(dir, city, env = {}) {
  const started = `${dir}.tools`;
  fs.rmSync(started, { force: true });
  const run = spawnSync(process.execPath, ['--require', STOP_TOOLS, '-e', PREPARE, dir, city.feed, city.streets, city.serviceDate],
    { encoding: 'utf8', timeout: HANG_MS, env: { ...process.env, ...env, KESU_TEST_TOOLS_STARTED: started } });
  const tools = fs.existsSync(started) ? fs.readFileSync(started, 'utf8').split('\n').filter(Boolean) : [];
  return { status: run.status, stdout: run.stdout, stderr: run.stderr, tools };
}
const count = (list, item) => list.filter((entry) => entry === item).length;

test('an input replaced as a step\'s tool starts is read again, and put back with its time makes the step again', () => {
  const { dir: reference } = prepared('reference');
  const expected = preparedFiles(reference);
  // Other inputs: the feed with its stops renamed and a shape, and streets with twice the nodes.
  const otherFeed = writeFeed(path.join(work, 'other-feed.zip'), {
    stopName: (id) => `Renamed ${id}`,
    tables: { 'shapes.txt': 'shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\nS,45,-75,1\nS,45,-74.98,2\n' },
  });
  const otherStreets = writeStreets(path.join(work, 'other-streets.json'), 0.001);
  const cases = [
    // the tool whose start replaces an input, the input, what replaces it
    ['gtfs-to-store.js', 'feed', otherFeed],
    ['gtfs-to-shapes.js', 'feed', otherFeed],
    ['kesu_street_snapshot', 'streets', otherStreets],
  ];
  for (const [tool, input, other] of cases) {
    const folder = path.join(work, `replaced-${tool}`);
    fs.mkdirSync(folder);
    const city = { ...inputs, feed: path.join(folder, 'feed.zip'), streets: path.join(folder, 'streets.json') };
    copyWithTime(inputs.feed, city.feed);
    copyWithTime(inputs.streets, city.streets);
    const dir = path.join(folder, 'city');
    const replace = JSON.stringify({ tool, from: other, to: city[input], times: 1 });
    const run = prepareWithHooks(dir, city, { KESU_TEST_REPLACE: replace });
    assert.deepEqual([run.status, run.stderr, count(run.tools, tool)], [0, '', 2], `${tool}: the step runs again`);
    // The old input put back with its own time: the steps that read the other are made again,
    // and the folder is the reference's, byte for byte.
    copyWithTime(inputs[input], city[input]);
    assert.equal(prepareWithHooks(dir, city).status, 0, tool);
    assert.deepEqual(preparedFiles(dir), expected, tool);
    const opened = openCoordinateCity(dir);
    assert.equal(opened.stop(0).name, 'Stop A', tool);
    opened.shapes.close();
  }

  // An input that changes each time the step reads it: three runs, then a refusal naming it, and
  // nothing moved into place.
  const feed = path.join(work, 'changing.zip');
  copyWithTime(inputs.feed, feed);
  const dir = path.join(work, 'changing');
  const replace = JSON.stringify({ tool: 'gtfs-to-store.js', from: otherFeed, to: feed, times: 99 });
  const run = prepareWithHooks(dir, { ...inputs, feed }, { KESU_TEST_REPLACE: replace });
  assert.deepEqual([run.status, run.stderr, count(run.tools, 'gtfs-to-store.js')], [1, `prepared step timetable: its input ${feed} `
    + 'changed while the step read it, in each of its 3 runs (is it still being written?): prepare the folder again once it no '
    + 'longer changes\n', 3]);
  assert.deepEqual(fs.readdirSync(dir), []);
});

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
