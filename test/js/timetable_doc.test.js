'use strict';
// The records of doc/timetable.md against the module: the TimetableKernel constructor and
// routeScalarCsa read the fields of their input tables, in order, a required one missing when
// left out and an optional one not, a mistyped one named with the code of its type; every field
// routeScalarCsa returns in each state (ready, capped, blocked, blocked within a cap, each side
// without seeds) is in its result table, of the type and present when the table says, and every
// tabled field is returned; the refusals the page quotes are the module's. Where the shared data
// folder holds the RNV feed, the page's example runs as written on it and answers what the page
// says.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { TimetableKernel } = require('../..');
const { timetable } = require('./helpers/timetable');
const { sharedData } = require('./helpers/data');
const { tempDir } = require('./helpers/street');
const {
  docFieldTables, valueType, docCodeBlocks, runPageExample, fieldRows, checkInputFields, checkFieldsReadInOrder, thrown,
} = require('./helpers/doc_tables');

const ROOT = path.join(__dirname, '..', '..');
// The page's text with its line breaks as spaces, for the messages it quotes.
const PAGE = fs.readFileSync(path.join(ROOT, 'doc', 'timetable.md'), 'utf8').replace(/\s+/g, ' ');
const TABLES = docFieldTables('timetable.md');
const rowsOf = (key) => fieldRows(TABLES, key);

// Two trips: 0 -> 1 (100 to 200) and 1 -> 2 (300 to 400), so that 0 to 2 takes two rides.
const kernelInput = () => timetable({
  stopCount: 3, trips: [{ stops: [0, 1], times: [[100, 200]] }, { stops: [1, 2], times: [[300, 400]] }],
});
const kernel = new TimetableKernel(kernelInput());
const query = (fields = {}) => ({
  originStops: [0], originWalkSeconds: [0], originCandidateIndices: [5],
  destinationStops: [2], destinationWalkSeconds: [30], destinationCandidateIndices: [9],
  departure: 0, horizon: 1000, allowPreRideTransfers: false, ...fields,
});
const noSeeds = (side) => ({ [`${side}Stops`]: [], [`${side}WalkSeconds`]: [], [`${side}CandidateIndices`]: [] });

// Each input table's record: a base the module accepts, the call, the record its errors name and
// a value it accepts for each optional field.
const RECORDS = {
  'TimetableKernel.input': {
    base: kernelInput, run: (r) => new TimetableKernel(r), where: 'TimetableKernelInput',
    optional: { sameStopTransferMinimum: new Uint32Array(3), minimumTransferBufferSeconds: 60 },
  },
  'routeScalarCsa.input': {
    base: query, run: (r) => kernel.routeScalarCsa(r), where: 'TimetableQueryInput',
    optional: { allowPostRideTransfers: false, maximumBoardings: 2 },
  },
};

// The code a value of the wrong kind (true, or 1 for a boolean) gets, by the table's type.
const WRONG_TYPE_CODE = {
  integer: 'NumberExpected', number: 'NumberExpected', boolean: 'BooleanExpected',
  'array of integers': 'ArrayExpected', 'array of numbers': 'ArrayExpected', Uint32Array: 'InvalidArg', Uint8Array: 'InvalidArg',
};

test('the page tables the kernel\'s input and the scalar query\'s input and result, each field of a known type', () => {
  const inputs = Object.keys(TABLES).filter((key) => key.endsWith('.input'));
  assert.deepEqual(inputs.sort(), Object.keys(RECORDS).sort());
  for (const key of inputs) {
    for (const { field, cells } of rowsOf(key)) {
      assert.equal(cells.length, 6, `${key}.${field}: columns`);
      assert.ok(cells[1] in WRONG_TYPE_CODE, `${key}.${field}: ${cells[1]}`);
      assert.equal(cells[3] === 'yes', cells[5] === 'required', `${key}.${field}: required and default`);
    }
  }
  for (const { field, cells } of rowsOf('routeScalarCsa.result')) {
    assert.equal(cells.length, 5, `result.${field}: columns`);
    assert.ok(valueType(cells[1]), `result.${field}: ${cells[1]}`);
  }
});

test('each input table lists the fields its method reads, in the order it reads them', () => {
  checkFieldsReadInOrder(TABLES, RECORDS);
});

// A typed array of another kind, a plain array where a typed array belongs, and a typed array
// where a plain one belongs, as the page says.
const OTHER_ARRAYS = {
  Uint32Array: [[Float64Array.of(1), 'Expected Uint32Array, got Float64Array'], [[1], 'Get TypedArray info failed']],
  Uint8Array: [[Uint32Array.of(1), 'Expected Uint8Array, got Uint32Array']],
  'array of integers': [[Uint32Array.of(0), null]],
  'array of numbers': [[Float64Array.of(0), null]],
};

test('a required input field left out is missing, an optional one is not; a value of another kind is named', () => {
  for (const [key, record] of Object.entries(RECORDS)) checkInputFields(key, rowsOf(key), record, WRONG_TYPE_CODE, OTHER_ARRAYS);
});

// When a result field is there, by the table's "When absent" cell.
const PRESENT_WHEN = {
  never: () => true,
  'unless "ready"': (r) => r.status === 'ready',
  'with "ready", and with "blocked" but for that one': (r) => r.status === 'unsupported' || r.reason === 'no_path_within_transfer_limit',
};

test('every field routeScalarCsa returns is tabled, of its type and present when the table says, and each is returned', () => {
  const states = [
    [query(), { status: 'ready', bestArrival: 430, bestBoardings: 2, bestDestinationIndex: 9 }],
    [query({ maximumBoardings: 2 }), { status: 'ready', bestArrival: 430, bestBoardings: 2 }],
    [query({ departure: 500 }), { status: 'blocked', reason: undefined }],
    [query({ departure: 500, maximumBoardings: 1 }), { status: 'blocked', reason: undefined }],
    [query({ maximumBoardings: 1 }), { status: 'blocked', reason: 'no_path_within_transfer_limit', supported: true }],
    [query(noSeeds('origin')), { status: 'unsupported', reason: 'origin_outside_kernel', supported: false }],
    [query(noSeeds('destination')), { status: 'unsupported', reason: 'destination_outside_kernel', supported: false }],
  ];
  const rows = rowsOf('routeScalarCsa.result');
  const results = states.map(([q, expected]) => {
    const result = kernel.routeScalarCsa(q);
    for (const [field, value] of Object.entries(expected)) assert.deepEqual(result[field], value, `${JSON.stringify(q)}: ${field}`);
    assert.deepEqual(Object.keys(result), rows.map((r) => r.field).filter((f) => f in result), 'untabled or out of order');
    for (const { field, cells: [, type, , , absent] } of rows) {
      assert.ok(absent in PRESENT_WHEN, `${field}: ${absent}`);
      assert.equal(field in result, PRESENT_WHEN[absent](result), `${field} (${absent}) in ${result.status} ${result.reason}`);
      if (field in result) assert.ok(valueType(type)(result[field]), `${field} is not ${type}: ${result[field]}`);
    }
    return result;
  });
  for (const { field } of rows) assert.ok(results.some((r) => field in r), `${field} never returned`);
  // The journey's chain: the origin walk with its seed's number, two rides.
  assert.deepEqual([results[0].chainKinds, results[0].chainTripOrCandidate, results[0].chainFromStops], [[3, 2, 2], [5, 0, 1], [-1, 0, 1]]);
});

test('the refusals the page quotes are the module\'s', () => {
  const cases = [
    [() => kernel.routeScalarCsa(query({ originStops: [3] })), 'Ondu timetable query arrays or bounds are inconsistent.'],
    [() => kernel.routeScalarCsa(query({ horizon: -1 })), 'Ondu timetable query arrays or bounds are inconsistent.'],
    [() => kernel.routeScalarCsa(query({ originWalkSeconds: [] })), 'Ondu timetable query arrays or bounds are inconsistent.'],
    [() => kernel.routeScalarCsa(query({ maximumBoardings: 33 })), 'maximumBoardings must be between 1 and 32.'],
    [() => kernel.routeScalarCsa(query({ maximumBoardings: 4294967297 })), 'maximumBoardings must be between 1 and 32.'],
    [() => new TimetableKernel({ ...kernelInput(), stopCount: 0 }), 'Ondu timetable kernel arrays are inconsistent.'],
    [() => new TimetableKernel({ ...kernelInput(), runCount: 3 }), 'Ondu timetable kernel contains an empty run.'],
    [() => new TimetableKernel({ ...kernelInput(), segmentRun: Uint32Array.of(0, 0), runCount: 2 }),
      'Ondu timetable kernel contains an empty run.'],
    [() => new TimetableKernel({ ...kernelInput(), segmentRun: Uint32Array.of(0, 0), runCount: 1 }),
      'Ondu timetable runs must be contiguous, chronological segments of one trip.'],
  ];
  for (const [call, message] of cases) {
    const refused = thrown(call);
    assert.deepEqual([refused?.code, refused?.message], ['GenericFailure', message]);
    assert.ok(PAGE.includes(`"${message}"`), message);
  }
  assert.ok(PAGE.includes('"Ondu timetable kernel contains a run with too many segments."'));
});

test('the page\'s example runs as written on the RNV feed and answers what the page says', (t) => {
  const feed = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
  if (!feed) {
    t.skip('the shared data folder holds no rnv-rhein-neckar-2016/rnv-gtfs-2016-12.zip');
    return;
  }
  const dir = tempDir('timetable-doc');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const blocks = docCodeBlocks('timetable.md').filter((block) => block.heading === 'From a GTFS feed to a kernel');
  const [sh, js] = ['sh', 'js'].map((lang) => blocks.find((block) => block.lang === lang).code);
  // As from a checkout: its tools beside the reader's feed.zip.
  fs.symlinkSync(path.join(ROOT, 'tools'), path.join(dir, 'tools'));
  fs.symlinkSync(feed, path.join(dir, 'feed.zip'));
  const printed = runPageExample(dir, {
    sh,
    js: `${js}\nconsole.log(JSON.stringify({ journey, many, ids: [728, 1077, 1072].map((k) => city.city.serviceTimetable.stopIds[k]) }));\n`,
  });
  const { journey, many, ids } = JSON.parse(printed);
  assert.deepEqual([journey.status, journey.bestArrival, journey.bestBoardings, many.bestArrivals, ids],
    ['ready', 32040, 1, [32040, 32100], ['245101', '114601', '114606']]);
  for (const figure of ['245101', '114601', '114606', '[32040, 32100]', '32040 (08:54:00)']) assert.ok(PAGE.includes(figure), figure);
});
