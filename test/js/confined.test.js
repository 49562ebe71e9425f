'use strict';
// The confined child of the bounds tests: a child that grows past its memory is stopped (killed
// in a control group, refused an allocation under an address-space limit), one that works past
// its CPU time is killed, as is every process it starts that does, one that hangs without
// working is killed by the wall-clock backstop, and one within its limits finishes with its peak
// measured however long it waits.
const test = require('node:test');
const assert = require('node:assert/strict');
const { GiB, confinement, confinementSkip, runConfined, howItEnded } = require('./helpers/confined');

test('a confined child is stopped past its memory and its CPU time, and finishes within them', { skip: confinementSkip }, () => {
  // 1.5 GiB touched a megabyte at a time, in a ceiling of 256 MiB.
  const greedy = runConfined(`const held = [];
for (let i = 0; i < 1536; i += 1) held.push(Buffer.alloc(1024 * 1024, 1));
process.stdout.write('finished');`, { memoryBytes: GiB / 4 });
  assert.notEqual(greedy.stdout, 'finished');
  if (confinement === 'cgroup') {
    assert.deepEqual([greedy.signal, greedy.limit], ['SIGKILL', 'memory']);
    assert.ok(greedy.peakBytes <= GiB / 4, `peak ${greedy.peakBytes}`);
    assert.equal(howItEnded(greedy), 'killed by its memory control group at 256 MiB (SIGKILL)');
  } else {
    assert.notEqual(greedy.status, 0);
  }

  // An endless loop, and one in a process the child starts, each with a second of CPU time.
  const endless = runConfined('for (;;);', { cpuSeconds: 1 });
  assert.deepEqual([endless.signal, endless.limit, endless.timedOut], ['SIGXCPU', 'cpu', false]);
  assert.equal(howItEnded(endless), 'killed at its CPU time limit of 1 s (SIGXCPU): it worked that long without finishing');
  // The older option, in ms, is the same limit.
  assert.equal(runConfined('for (;;);', { timeoutMs: 500 }).limit, 'cpu');
  const parent = runConfined(`const { spawnSync } = require('node:child_process');
process.stdout.write(String(spawnSync(process.execPath, ['-e', 'for (;;);']).signal));`, { cpuSeconds: 1 });
  assert.deepEqual([parent.status, parent.stdout], [0, 'SIGXCPU'], parent.stderr);

  // Two seconds of waiting spend no CPU time; hanging for ever is ended by the backstop.
  const patient = runConfined("Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 2000); process.stdout.write('woke')",
    { cpuSeconds: 1 });
  assert.deepEqual([patient.status, patient.stdout, patient.limit], [0, 'woke', null], patient.stderr);
  const hung = runConfined('Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0)', { cpuSeconds: 1, backstopMs: 500 });
  assert.deepEqual([hung.signal, hung.limit, hung.timedOut], ['SIGKILL', 'wall', true]);
  assert.match(howItEnded(hung), /^killed by the wall-clock backstop after 0.5 s, within its CPU time limit of 1 s: it hung/);

  const modest = runConfined("process.stdout.write(String(Buffer.alloc(32 << 20, 1).length))");
  assert.equal(modest.status, 0);
  assert.equal(modest.stdout, String(32 << 20));
  if (confinement === 'cgroup') assert.ok(modest.peakBytes > 32 << 20 && modest.peakBytes < GiB, `peak ${modest.peakBytes}`);
});
