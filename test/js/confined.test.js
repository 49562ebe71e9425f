'use strict';
// The confined child of the bounds tests: a child that grows past its memory is stopped (killed
// in a control group, refused an allocation under an address-space limit), one that runs past
// its time is killed, and one within both finishes with its peak measured.
const test = require('node:test');
const assert = require('node:assert/strict');
const { GiB, confinement, confinementSkip, runConfined } = require('./helpers/confined');

test('a confined child is stopped past its memory and its time, and finishes within them', { skip: confinementSkip }, () => {
  // 1.5 GiB touched a megabyte at a time, in a ceiling of 256 MiB.
  const greedy = runConfined(`const held = [];
for (let i = 0; i < 1536; i += 1) held.push(Buffer.alloc(1024 * 1024, 1));
process.stdout.write('finished');`, { memoryBytes: GiB / 4 });
  assert.notEqual(greedy.stdout, 'finished');
  if (confinement === 'cgroup') {
    assert.equal(greedy.signal, 'SIGKILL');
    assert.ok(greedy.peakBytes <= GiB / 4, `peak ${greedy.peakBytes}`);
  } else {
    assert.notEqual(greedy.status, 0);
  }

  const slow = runConfined('for (;;);', { timeoutMs: 500 });
  assert.equal(slow.timedOut, true);
  assert.equal(slow.signal, 'SIGKILL');

  const modest = runConfined("process.stdout.write(String(Buffer.alloc(32 << 20, 1).length))");
  assert.equal(modest.status, 0);
  assert.equal(modest.stdout, String(32 << 20));
  if (confinement === 'cgroup') assert.ok(modest.peakBytes > 32 << 20 && modest.peakBytes < GiB, `peak ${modest.peakBytes}`);
});
