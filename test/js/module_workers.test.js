'use strict';
// A host that loads the module only in worker threads and lets them end: Node unloads an addon
// with the environment that loaded it, while threads the module keeps for the process (the
// parallel pools) live on. Each run is a child process, so a crash shows as its exit signal.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { writeStreetSnapshot, writeStreetCch, tempDir } = require('./helpers/street');

const HOST = path.join(__dirname, 'helpers', 'worker_host.js');
const dir = tempDir('module-workers');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A 10 by 10 grid of streets about 100 m apart, with its street CCH index beside it.
const snapshot = path.join(dir, 'grid');
{
  const nodes = [], twoWay = [];
  for (let r = 0; r < 10; r++) {
    for (let c = 0; c < 10; c++) {
      nodes.push([8.47 + c * 0.001, 49.48 + r * 0.001]);
      if (c > 0) twoWay.push([r * 10 + c - 1, r * 10 + c]);
      if (r > 0) twoWay.push([(r - 1) * 10 + c, r * 10 + c]);
    }
  }
  writeStreetSnapshot({ nodes, twoWay }, snapshot);
  writeStreetCch(snapshot, `${snapshot}.cch`, `${snapshot}.metric`);
}

// Runs the host `runs` times, two at a time; resolves to the workers each run reports.
async function hosts(mode, runs) {
  const reports = [];
  const one = (run) => new Promise((resolve) => {
    const child = spawn(process.execPath, [HOST, snapshot, mode], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (status, signal) => {
      assert.equal(signal, null, `${mode} run ${run}: ended by ${signal}\n${err}`);
      assert.equal(status, 0, `${mode} run ${run}: exit ${status}\n${err}`);
      reports[run] = JSON.parse(out);
      resolve();
    });
  });
  for (let run = 0; run < runs; run += 2) await Promise.all([one(run), ...(run + 1 < runs ? [one(run + 1)] : [])]);
  return reports;
}

test('a worker that installs a profile and ends leaves the process running, ten times over', async () => {
  for (const [worker] of await hosts('end', 10)) {
    assert.equal(worker.exit, 0);
    assert.equal(worker.answers.length, 1);
    assert.ok(worker.answers[0] > 0);
  }
});

test('a worker terminated while it installs a profile leaves the process running, ten times over', async () => {
  for (const [worker] of await hosts('terminate', 10)) {
    assert.equal(worker.exit, 1);
    assert.equal(worker.error, undefined);
  }
});

test('workers loading the module at once each answer alike, and a later one too', async () => {
  const [workers] = await hosts('together', 1);
  assert.equal(workers.length, 4);
  for (const worker of workers) {
    assert.equal(worker.exit, 0);
    assert.deepEqual(worker.answers, workers[0].answers);
  }
  assert.ok(workers[0].answers[0] > 0);
});
