'use strict';
// TimetableKernel construction across the boundary: record conversion errors, input
// checks, receiver identity, and the life of the borrowed columns.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel, ShapeGeometry } = require('../..');
const { smallCity, scalarQuery } = require('./helpers/timetable');

function fails(call, code, message) {
  assert.throws(call, (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, code);
    assert.equal(e.message, message);
    return true;
  });
}

test('record conversion errors name the record and the field', () => {
  const cases = [
    ['an empty record', {}, 'InvalidArg', 'Missing field `stopCount`'],
    ['a number as record', 42, 'InvalidArg', 'Missing field `stopCount`'],
    ['a string for stopCount', { ...smallCity(), stopCount: 'six' }, 'NumberExpected',
      'Expected a number for an unsigned 32-bit integer, got String on TimetableKernelInput.stopCount'],
    ['null for runCount', { ...smallCity(), runCount: null }, 'NumberExpected',
      'Expected a number for an unsigned 32-bit integer, got Null on TimetableKernelInput.runCount'],
    ['a missing column', { ...smallCity(), toStop: undefined }, 'InvalidArg', 'Missing field `toStop`'],
    ['Float64Array for a Uint32Array column', { ...smallCity(), departureSeconds: new Float64Array(4) },
      'InvalidArg', 'Expected Uint32Array, got Float64Array on TimetableKernelInput.departureSeconds'],
    ['Uint8Array for a Uint32Array column', { ...smallCity(), tripStart: new Uint8Array(4) },
      'InvalidArg', 'Expected Uint32Array, got Uint8Array on TimetableKernelInput.tripStart'],
    ['Uint32Array for a Uint8Array column', { ...smallCity(), canBoard: new Uint32Array(4) },
      'InvalidArg', 'Expected Uint8Array, got Uint32Array on TimetableKernelInput.canBoard'],
    ['a plain Array for a typed column', { ...smallCity(), fromStop: [0, 1, 2, 4] },
      'InvalidArg', 'Get TypedArray info failed on TimetableKernelInput.fromStop'],
    ['null for an optional column', { ...smallCity(), sameStopTransferMinimum: null },
      'InvalidArg', 'Failed to create reference from TypedArray on TimetableKernelInput.sameStopTransferMinimum'],
    ['a string for the optional buffer', { ...smallCity(), minimumTransferBufferSeconds: '60' }, 'NumberExpected',
      'Expected a number for an unsigned 32-bit integer, got String on TimetableKernelInput.minimumTransferBufferSeconds'],
  ];
  for (const [name, record, code, message] of cases) {
    assert.throws(() => new TimetableKernel(record), (e) => {
      assert.equal(e.code, code, name);
      assert.equal(e.message, message, name);
      return true;
    });
  }
});

test('a missing record leaves the host TypeError, a throwing getter its own exception', () => {
  assert.throws(() => new TimetableKernel(), TypeError);
  assert.throws(() => new TimetableKernel(null), TypeError);
  const boom = new RangeError('boom');
  const record = { ...smallCity() };
  Object.defineProperty(record, 'segmentRun', { get() { throw boom; } });
  assert.throws(() => new TimetableKernel(record), (e) => e === boom);
});

test('input checks reject an inconsistent timetable with GenericFailure', () => {
  const inconsistent = 'Ondu timetable kernel arrays are inconsistent.';
  const cases = [
    ['no stops', (r) => { r.stopCount = 0; }, inconsistent],
    ['a stop out of range', (r) => { r.toStop[0] = 99; }, inconsistent],
    ['a time past 20 bits', (r) => { r.arrivalSeconds[3] = 1048576; }, inconsistent],
    ['a forbiddenSameStop byte of 2', (r) => { r.forbiddenSameStop[1] = 2; }, inconsistent],
    ['a run with no segment', (r) => { r.runCount = 4; }, 'Ondu timetable kernel contains an empty run.'],
    ['a run that goes back in time', (r) => { r.departureSeconds[1] = 150; },
      'Ondu timetable runs must be contiguous, chronological segments of one trip.'],
  ];
  for (const [name, mutate, message] of cases) {
    const record = smallCity();
    mutate(record);
    assert.throws(() => new TimetableKernel(record), (e) => {
      assert.equal(e.code, 'GenericFailure', name);
      assert.equal(e.message, message, name);
      return true;
    });
  }
  const boundary = smallCity();
  boundary.arrivalSeconds[3] = 1048575;
  assert.ok(new TimetableKernel(boundary) instanceof TimetableKernel);
});

test('the empty timetable is accepted', () => {
  const kernel = new TimetableKernel({
    stopCount: 3, runCount: 0,
    departureSeconds: new Uint32Array(0), arrivalSeconds: new Uint32Array(0), fromStop: new Uint32Array(0),
    toStop: new Uint32Array(0), sequence: new Uint32Array(0), segmentTrip: new Uint32Array(0),
    segmentRun: new Uint32Array(0), continuityBreak: new Uint8Array(0), canBoard: new Uint8Array(0),
    canAlight: new Uint8Array(0), tripStart: Uint32Array.of(0), departureOffset: new Uint32Array(4),
    departureOrder: new Uint32Array(0), transferOffset: new Uint32Array(4), transferTo: new Uint32Array(0),
    transferDuration: new Uint32Array(0), forbiddenSameStop: new Uint8Array(3),
  });
  assert.ok(kernel instanceof TimetableKernel);
});

test('receiver identity is checked before the native object is used', () => {
  const kernel = new TimetableKernel(smallCity());
  const pointCount = Object.getOwnPropertyDescriptor(ShapeGeometry.prototype, 'pointCount').get;
  fails(() => pointCount.call(kernel), 'InvalidArg', 'Value is not an instance of class `ShapeGeometry`');
  for (const receiver of [{}, undefined, 7]) {
    assert.throws(() => pointCount.call(receiver), (e) => e.code === 'InvalidArg'
      && e.message === 'Failed to unwrap exclusive reference of `ShapeGeometry` type from napi value');
  }
  // Node itself refuses a method called on a foreign receiver.
  assert.throws(() => TimetableKernel.prototype.routeScalarCsa.call({}, scalarQuery()), TypeError);
});

test('a subclass builds normally and its members read their records first', () => {
  class Tagged extends TimetableKernel {}
  const kernel = new Tagged(smallCity());
  assert.ok(kernel instanceof TimetableKernel);
  fails(() => kernel.routeOverlayManyCsa({}), 'InvalidArg', 'Missing field `originStops`');
  fails(() => kernel.routeMatrixCsa({}), 'InvalidArg', 'Missing field `originOffsets`');
});
