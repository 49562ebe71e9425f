'use strict';
// A host pinned to one CPU (taskset, or a container's CPU set): the module sizes its pools from
// the CPUs the process may use, so its parallel loops neither ask the parallel library for more
// workers than it allows (which it refuses with a warning on stderr) nor answer differently.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./helpers/street');

const HOST = path.join(__dirname, 'helpers', 'cpu_host.js');

// The first CPU this process may run on, or null without a working taskset.
function firstAllowedCpu() {
  const shown = spawnSync('taskset', ['-cp', String(process.pid)], { encoding: 'utf8' });
  const list = shown.status === 0 ? /:\s*([0-9]+)/.exec(shown.stdout) : null;
  return list ? list[1] : null;
}

test('pinned to one CPU, a drive build, a profile install and a street CCH build write nothing and answer the same', (t) => {
  const cpu = firstAllowedCpu();
  if (cpu === null) {
    t.skip('taskset is not available');
    return;
  }
  const dir = tempDir('module-cpus');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A child pinned to one CPU shares it with whatever else runs there: the wall-clock limit only
  // catches a hang.
  const run = (command, args, name) => {
    fs.mkdirSync(path.join(dir, name));
    const child = spawnSync(command, [...args, HOST, path.join(dir, name)], { encoding: 'utf8', timeout: 600_000 });
    assert.equal(child.status, 0, `${name}: ${child.stderr}`);
    assert.equal(child.stderr, '', name);
    return JSON.parse(child.stdout);
  };
  const free = run(process.execPath, [], 'free');
  const pinned = run('taskset', ['-c', cpu, process.execPath], 'pinned');
  assert.ok(free.origin.members.length > 10 && free.durations.length === 25);
  assert.deepEqual(pinned, free);
});
