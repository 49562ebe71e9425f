'use strict';
// The kernel reads its timetable columns in place for its whole life: it must keep them
// alive, and notice when the host detaches or resizes one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel } = require('../..');
const { smallCity, scalarQuery } = require('./helpers/timetable');

const DETACHED = 'Ondu timetable kernel arrays were detached or resized.';

test('a kernel survives collection of the JavaScript references to its columns', async () => {
  assert.equal(typeof global.gc, 'function', 'run with --expose-gc');
  const kernels = [];
  for (let i = 0; i < 20; i += 1) kernels.push(new TimetableKernel(smallCity()));
  for (let round = 0; round < 5; round += 1) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
    // Churn the heap so freed buffers would be reused.
    for (let k = 0; k < 200; k += 1) new Uint32Array(64).fill(0xdeadbeef);
  }
  for (const kernel of kernels) {
    const result = kernel.routeScalarCsa(scalarQuery());
    assert.equal(result.status, 'ready');
    assert.equal(result.bestArrival, 560);
  }
});

test('a detached or shrunk column gives an error instead of a read of freed memory', () => {
  const mutations = [
    ['transferred to a port', (input) => {
      const { port1 } = new MessageChannel();
      port1.postMessage(input.departureSeconds.buffer, [input.departureSeconds.buffer]);
      port1.close();
    }],
    ['structuredClone with transfer', (input) => structuredClone(input.canAlight.buffer, { transfer: [input.canAlight.buffer] })],
    ['resized', (input) => input.arrivalSeconds.buffer.resize(4)],
  ];
  for (const [name, mutate] of mutations) {
    const input = smallCity();
    // A resizable buffer whose view tracks its length.
    const resizable = new ArrayBuffer(input.arrivalSeconds.byteLength, { maxByteLength: 64 });
    const tracking = new Uint32Array(resizable);
    tracking.set(input.arrivalSeconds);
    input.arrivalSeconds = tracking;
    const kernel = new TimetableKernel(input);
    assert.equal(kernel.routeScalarCsa(scalarQuery()).status, 'ready', name);
    mutate(input);
    assert.throws(() => kernel.routeScalarCsa(scalarQuery()),
      (e) => e.code === 'GenericFailure' && e.message === DETACHED, name);
    assert.throws(() => kernel.routeManyCsa({
      originStops: [0], originWalkSeconds: [0], destinationOffsets: [0, 1], destinationStops: [5],
      destinationWalkSeconds: [0], excludedTrips: [], departure: 0, horizon: 86400, allowPreRideTransfers: true,
    }), (e) => e.code === 'GenericFailure' && e.message === DETACHED, name);
  }
});
