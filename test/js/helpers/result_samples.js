'use strict';
// Prints, as one JSON line, a description of the result objects of a fixed set of calls:
// keys in order with their attributes, value kinds (plain Array or typed array), numbers
// exactly (-0 and -1 included), and the errors that host setters inherited by the new objects
// or arrays make the calls throw. result_records.test.js compares it with the value-by-value
// writer's output kept in fixtures/result_records.json.
const kernel = require('../../..');
const { smallCity, scalarQuery } = require('./timetable');

function describe(value, depth = 0) {
  if (typeof value === 'number') return Object.is(value, -0) ? '-0' : String(value);
  if (value === null || typeof value !== 'object') return `${typeof value}:${String(value)}`;
  if (ArrayBuffer.isView(value)) return `${value.constructor.name}[${Array.from(value, (v) => describe(v)).join(',')}]`;
  if (depth > 6) return 'deep';
  if (Array.isArray(value)) {
    const items = [];
    for (let i = 0; i < value.length; i += 1) items.push(i in value ? describe(value[i], depth + 1) : 'hole');
    return `Array(${value.length})[${items.join(',')}]`;
  }
  const proto = Object.getPrototypeOf(value) === Object.prototype ? 'Object' : 'other';
  const fields = Object.getOwnPropertyNames(value).map((key) => {
    const d = Object.getOwnPropertyDescriptor(value, key);
    const flags = `${d.writable ? 'w' : '-'}${d.enumerable ? 'e' : '-'}${d.configurable ? 'c' : '-'}`;
    // Timings differ from run to run; only that they are numbers counts.
    const shown = /Ns$/.test(key) && typeof d.value === 'number' ? 'time' : describe(d.value, depth + 1);
    return `${key}/${flags}=${'value' in d ? shown : 'accessor'}`;
  });
  return `${proto}{${fields.join(';')}}`;
}

function attempt(call) {
  try {
    return describe(call());
  } catch (error) {
    return `throws ${error.code ?? ''} ${error.message}`;
  }
}

// Runs `call` while `proto[key]` has a setter that records the values it is given (and throws
// when asked); describes the outcome once the setter is gone.
function withSetter(proto, key, throws, call) {
  let seen = '';
  let outcome;
  Object.defineProperty(proto, key, {
    configurable: true,
    set(v) {
      seen += ` ${typeof v === 'number' ? String(v) : typeof v}`;
      if (throws) throw new Error(`setter of ${key} ran`);
    },
  });
  try {
    outcome = { value: call() };
  } catch (error) {
    outcome = { error };
  } finally {
    delete proto[key];
  }
  const shown = outcome.error ? `throws ${outcome.error.code ?? ''} ${outcome.error.message}` : describe(outcome.value);
  return `${shown} seen${seen}`;
}

const k = new kernel.TimetableKernel(smallCity());
const scalar = (overrides) => () => k.routeScalarCsa(scalarQuery(overrides));
const many = (overrides) => () => k.routeManyCsa({
  originStops: [0], originWalkSeconds: [0.5], destinationOffsets: [0, 1, 3, 3], destinationStops: [5, 3, 1],
  destinationWalkSeconds: [0, 7.25, -0], excludedTrips: [], departure: 0, horizon: 86400,
  allowPreRideTransfers: true, ...overrides,
});
const samples = {
  ready: attempt(scalar({ originWalkSeconds: [2.5], originCandidateIndices: [4294967295] })),
  largeCandidate: attempt(() => k.routeScalarCsa(scalarQuery({ destinationCandidateIndices: [2147483647] }))),
  blocked: attempt(scalar({ destinationStops: [0] })),
  noDestination: attempt(scalar({ destinationStops: [], destinationWalkSeconds: [], destinationCandidateIndices: [] })),
  noOrigin: attempt(scalar({ originStops: [], originWalkSeconds: [], originCandidateIndices: [] })),
  many: attempt(many()),
  manyCapped: attempt(many({ maximumBoardings: 1, allowPostRideTransfers: [true, false, true] })),
  manyNoOrigin: attempt(many({ originStops: [], originWalkSeconds: [] })),
  badQuery: attempt(scalar({ horizon: -1 })),
  reasonSetter: withSetter(Object.prototype, 'reason', true,
    scalar({ destinationStops: [], destinationWalkSeconds: [], destinationCandidateIndices: [] })),
  bestArrivalSetter: withSetter(Object.prototype, 'bestArrival', false, scalar({})),
  elementSetter: withSetter(Array.prototype, '0', false, scalar({})),
  throwingElementSetter: withSetter(Array.prototype, '1', true, scalar({})),
  manyElementSetter: withSetter(Array.prototype, '2', false, many()),
  indexes: attempt(() => kernel.prepareTimetableIndexes({
    departureSeconds: Uint32Array.of(100, 200), fromStop: Uint32Array.of(0, 1), canBoard: Uint8Array.of(1, 1),
    retainedStops: Uint8Array.of(1, 1), coordinates: Float64Array.of(0, 0, 0.001, 0), transferFrom: Uint32Array.of(0),
    transferTo: Uint32Array.of(1), transferSeconds: Float64Array.of(30), forbiddenFrom: new Uint32Array(0),
    forbiddenTo: new Uint32Array(0), stationOffset: Uint32Array.of(0), stationMembers: new Uint32Array(0),
    walkingSpeedKph: 4.5,
  })),
};
if (typeof k.routeMatrixCsa === 'function') {
  samples.matrix = attempt(() => k.routeMatrixCsa({
    originOffsets: [0, 1], originStops: [0], originWalkSeconds: [0], allowPreRideTransfers: [false],
    destinationOffsets: [0, 1, 2], destinationStops: [5, 2], destinationWalkSeconds: [0, 0],
    departure: 0, horizon: 600, arriveBy: false, includeJourneys: true,
  }));
  samples.arriveBy = attempt(() => k.routeArriveByCsa({
    originStops: [0], originWalkSeconds: [0], originCandidateIndices: [0], destinationStops: [5],
    destinationWalkSeconds: [0], destinationCandidateIndices: [0], earliest: 0, deadline: 600,
    allowPreRideTransfers: false, allowPostRideTransfers: false,
  }));
}
process.stdout.write(`${JSON.stringify(samples)}\n`);
