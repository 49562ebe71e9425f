'use strict';
// Reading a timetable store and preparing its indexes across the boundary, and handing
// both results unchanged to the TimetableKernel constructor.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Database = require('better-sqlite3');
const { readServiceTimetable, prepareTimetableIndexes, TimetableKernel } = require('../..');
const { storeStatement } = require('./helpers/stores');

function makeStore(rows, permissions) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-store-'));
  const file = path.join(dir, 'timetable.sqlite');
  const db = new Database(file);
  db.exec(storeStatement('connections'));
  const insert = db.prepare('INSERT INTO connections VALUES (?,?,?,?,?,?,?,?,?)');
  for (const row of rows) insert.run(...row);
  if (permissions) {
    db.exec(storeStatement('connection_permissions'));
    const p = db.prepare('INSERT INTO connection_permissions VALUES (?,?,?,?)');
    for (const row of permissions) p.run(...row);
  }
  db.close();
  return file;
}

// Two lines meeting at B; trip T2 runs under two instances of its service.
const ROWS = [
  ['T1', 'R1', 'WD', '0', 'A', 'B', 100, 160, 1],
  ['T1', 'R1', 'WD', '0', 'B', 'C', 170, 230, 2],
  ['T2', 'R2', 'WD', null, 'B', 'D', 300, 360, 5],
];

function input(storePath, overrides = {}) {
  return {
    storePath,
    stopIds: ['A', 'B'],
    serviceIds: [],
    hasConnectionPermissions: false,
    serviceInstances: [{ serviceId: 'WD', offsetSeconds: 0, serviceDate: '2026-05-12' }],
    ...overrides,
  };
}

test('a store is read into kernel columns that build a kernel unchanged', () => {
  const store = makeStore(ROWS);
  const timetable = readServiceTimetable(input(store));
  assert.deepEqual(timetable.stopIds, ['A', 'B', 'C', 'D']);
  assert.equal(timetable.stopCount, 4);
  assert.ok(timetable.departureSeconds instanceof Uint32Array);
  assert.ok(timetable.canBoard instanceof Uint8Array);
  assert.deepEqual([...timetable.departureSeconds], [100, 170, 300]);
  assert.deepEqual([...timetable.tripStart], [0, 2, 3]);
  assert.deepEqual(timetable.tripIds, ['T1', 'T2']);
  assert.deepEqual(timetable.directionIds, ['0', '']);
  assert.deepEqual(timetable.tripServiceDates, ['2026-05-12', '2026-05-12']);
  assert.equal(timetable.runCount, 2);

  const indexes = prepareTimetableIndexes({
    departureSeconds: timetable.departureSeconds,
    fromStop: timetable.fromStop,
    canBoard: timetable.canBoard,
    retainedStops: new Uint8Array(4).fill(1),
    coordinates: Float64Array.from([0, 0, 0.001, 0, 0.002, 0, 0.003, 0]),
    transferFrom: Uint32Array.of(2, 0xffffffff),
    transferTo: Uint32Array.of(3, 1),
    transferSeconds: Float64Array.of(45.4, 10),
    forbiddenFrom: new Uint32Array(0),
    forbiddenTo: new Uint32Array(0),
    stationOffset: Uint32Array.of(0),
    stationMembers: new Uint32Array(0),
    walkingSpeedKph: 5,
  });
  assert.deepEqual([...indexes.departureOffset], [0, 1, 3, 3, 3]);
  assert.deepEqual([...indexes.transferOffset], [0, 0, 0, 1, 1]);
  assert.deepEqual([...indexes.transferTo], [3]);
  assert.equal(indexes.sourceExpandedTransferEdges, 2);

  const kernel = new TimetableKernel({
    ...timetable, ...indexes, forbiddenSameStop: new Uint8Array(timetable.stopCount),
  });
  assert.ok(kernel instanceof TimetableKernel);
});

test('two instances of one service on one date stay two trips', () => {
  const store = makeStore(ROWS);
  const timetable = readServiceTimetable(input(store, {
    serviceInstances: [
      { serviceId: 'WD', offsetSeconds: 0, serviceDate: 'd' },
      { serviceId: 'WD', offsetSeconds: 3600, serviceDate: 'd' },
    ],
  }));
  assert.equal(timetable.tripIds.length, 4);
  assert.deepEqual([...timetable.departureSeconds].sort((a, b) => a - b), [100, 170, 300, 3700, 3770, 3900]);
});

test('record errors and store errors', () => {
  const store = makeStore(ROWS);
  const cases = [
    [{ ...input(store), serviceIds: undefined }, 'InvalidArg', 'Missing field `serviceIds`'],
    [input(store, { hasConnectionPermissions: 1 }), 'BooleanExpected',
      'Expected a boolean value on ServiceTimetableInput.hasConnectionPermissions'],
    [input(store, { stopIds: ['A', 7] }), 'StringExpected',
      'Expected a string for text, got Number 7 on ServiceTimetableInput.stopIds'],
    [input(store, { serviceInstances: [{ serviceId: 'WD', offsetSeconds: 'x', serviceDate: '' }] }), 'NumberExpected',
      'Expected a number for a signed 32-bit integer, got String on ServiceInstance.offsetSeconds'
      + ' on ServiceTimetableInput.serviceInstances'],
    [input(store, { segmentCount: null }), 'NumberExpected',
      'Expected a number for an unsigned 32-bit integer, got Null on ServiceTimetableInput.segmentCount'],
  ];
  for (const [record, code, message] of cases) {
    assert.throws(() => readServiceTimetable(record), (e) => e.code === code && e.message === message, message);
  }
  assert.throws(() => readServiceTimetable(input(path.join(os.tmpdir(), 'no-such-dir', 'x.sqlite'))),
    (e) => e.code === 'GenericFailure' && e.message.startsWith('Native service timetable: '));
  assert.throws(() => prepareTimetableIndexes({
    departureSeconds: new Uint32Array(0), fromStop: new Uint32Array(0), canBoard: new Uint8Array(0),
    retainedStops: new Uint8Array(1), coordinates: new Float64Array(2), transferFrom: new Uint32Array(0),
    transferTo: new Uint32Array(0), transferSeconds: new Float64Array(0), forbiddenFrom: new Uint32Array(0),
    forbiddenTo: new Uint32Array(0), stationOffset: Uint32Array.of(0), stationMembers: new Uint32Array(0),
    walkingSpeedKph: 0,
  }), (e) => e.code === 'InvalidArg' && e.message === 'Timetable preparation: walking speed must be finite and positive');
  assert.throws(() => prepareTimetableIndexes({ departureSeconds: [] }),
    (e) => e.code === 'InvalidArg' && e.message === 'Get TypedArray info failed on TimetablePreparationInput.departureSeconds');
});
