'use strict';
// The field tables of doc/drive.md against the module: every record's fields are the ones
// the kernel reads, in the table's order; a required field left out is missing and an
// optional one is not; a value of the wrong type names the record and the field with the
// code of the table's type; every value the table gives as refused gets the error it names.
// The result tables of routeExact, routeMatrix and diagnostics name every field they return,
// in order, of the type and present when the table says, and each is returned in some state;
// each outcome of routeExact is a row of its outcome table.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { DriveKernel } = require('../..');
const { driveGraph, query, matrixQuery } = require('./helpers/drive');
const { docFieldTables, valueType } = require('./helpers/doc_tables');

// Per record heading "### `Name`", its rows: field, type, required, and the refused values
// as [[literal, ...], message] pairs.
function docTables() {
  const text = fs.readFileSync(path.join(__dirname, '..', '..', 'doc', 'drive.md'), 'utf8');
  const tables = {};
  let record = null;
  for (const line of text.split('\n')) {
    const heading = /^### `(\w+)`$/.exec(line);
    if (heading) {
      record = heading[1];
      tables[record] = [];
      continue;
    }
    if (line.startsWith('#')) record = null;
    const row = /^\| `(\w+)` \| ([^|]+) \| (yes|no) \| [^|]+ \|([^|]*)\|$/.exec(line);
    if (!record || !row) continue;
    const refused = [...row[4].matchAll(/((?:`[^`]+`(?:, )?)+): "([^"]+)"/g)]
      .map(([, values, message]) => [[...values.matchAll(/`([^`]+)`/g)].map((m) => m[1]), message]);
    tables[record].push({ field: row[1], type: row[2].trim(), required: row[3] === 'yes', refused });
  }
  return tables;
}

const TABLES = docTables();
const TRAFFIC = { snapshotKey: 'k', edgeIndices: [0], edgeTimeUnits: [500] };
const graph = () => driveGraph(3, [[0, 1, 100, 100], [1, 2, 100, 100]]);
const kernel = new DriveKernel(graph());

// Each record with a base that the kernel accepts, how to hand a variant of it over, and
// where its errors say they are.
const RECORDS = {
  DriveKernelInput: { base: graph, run: (r) => new DriveKernel(r), where: 'DriveKernelInput' },
  DriveQueryInput: {
    base: () => query([[0, 0]], [[2, 0]], 1000), run: (r) => kernel.routeExact(r), where: 'DriveQueryInput',
  },
  DriveMatrixInput: {
    base: () => matrixQuery([[[0, 0]]], [[[2, 0]]], 1000), run: (r) => kernel.routeMatrix(r), where: 'DriveMatrixInput',
  },
  DriveTrafficInput: {
    base: () => ({ ...TRAFFIC }),
    run: (r) => kernel.routeExact(query([[0, 0]], [[2, 0]], 1000, r)),
    where: 'DriveTrafficInput',
    outer: ' on DriveQueryInput.traffic',
  },
};

// The code a value of the wrong kind gets, by the table's type (a record that is not an
// object reads as one without fields: its first field is missing).
const WRONG_TYPE_CODE = {
  number: 'NumberExpected', string: 'StringExpected', 'array of numbers': 'ArrayExpected',
  Float64Array: 'InvalidArg', Uint32Array: 'InvalidArg', object: 'InvalidArg',
};

function thrown(call) {
  try {
    call();
  } catch (e) {
    return e;
  }
  return null;
}

test('the doc tables every drive record, and each table names fields of a known type', () => {
  assert.deepEqual(Object.keys(TABLES).sort(), Object.keys(RECORDS).sort());
  for (const [record, rows] of Object.entries(TABLES)) {
    assert.ok(rows.length >= 3, record);
    for (const row of rows) assert.ok(row.type in WRONG_TYPE_CODE, `${record}.${row.field}: ${row.type}`);
  }
});

test('each record\'s fields are the ones the module reads, in the order of its table', () => {
  const reads = {};
  const spy = (record, object) => new Proxy(object, {
    get(target, key, receiver) {
      (reads[record] ||= []).push(key);
      return Reflect.get(target, key, receiver);
    },
  });
  new DriveKernel(spy('DriveKernelInput', graph()));
  kernel.routeExact(spy('DriveQueryInput', { ...RECORDS.DriveQueryInput.base(), traffic: spy('DriveTrafficInput', { ...TRAFFIC }) }));
  kernel.routeMatrix(spy('DriveMatrixInput', RECORDS.DriveMatrixInput.base()));
  for (const [record, rows] of Object.entries(TABLES)) {
    assert.deepEqual(reads[record], rows.map((r) => r.field), record);
  }
});

test('a required field left out is missing, an optional one is not; a mistyped one is named', () => {
  for (const [record, rows] of Object.entries(TABLES)) {
    const { base, run, where, outer = '' } = RECORDS[record];
    assert.equal(thrown(() => run(base())), null, record);
    for (const { field, type, required } of rows) {
      const left = thrown(() => run({ ...base(), [field]: undefined }));
      if (required) {
        assert.deepEqual([left?.code, left?.message], ['InvalidArg', `Missing field \`${field}\`${outer}`], `${record}.${field}`);
      } else {
        assert.ok(!left || !left.message.startsWith('Missing field'), `${record}.${field}: ${left?.message}`);
      }
      const wrong = thrown(() => run({ ...base(), [field]: true }));
      assert.equal(wrong?.code, WRONG_TYPE_CODE[type], `${record}.${field}: ${wrong?.message}`);
      assert.ok(wrong.message.endsWith(` on ${where}.${field}${outer}`), `${record}.${field}: ${wrong.message}`);
    }
  }
});

test('every value a table gives as refused gets the error it names', () => {
  let cases = 0;
  for (const [record, rows] of Object.entries(TABLES)) {
    const { base, run } = RECORDS[record];
    for (const { field, refused } of rows) {
      for (const [literals, message] of refused) {
        for (const literal of literals) {
          const e = thrown(() => run({ ...base(), [field]: vm.runInNewContext(literal) }));
          assert.deepEqual([e?.code, e?.message], ['GenericFailure', message], `${record}.${field} = ${literal}`);
          cases += 1;
        }
      }
    }
  }
  assert.ok(cases >= 40, `${cases} refused values`);
});

test('the empty sides and the snap example of the doc', () => {
  const guard = kernel.routeExact(query([], [[2, 0]], 1000));
  assert.deepEqual([guard.supported, guard.status, guard.reason, guard.algorithm],
    [false, 'blocked', 'street_snap_failed', 'ondu_cch_drive_input_guard']);
  const emptyGroup = kernel.routeMatrix(matrixQuery([[]], [[[2, 0]]], 1000));
  assert.deepEqual([emptyGroup.durationsS, emptyGroup.pathQueries], [[Infinity], 0]);
  // 10 m and 20 m of snaps around a 2 m, 2 s street route.
  const snapped = kernel.routeExact(query([[0, 10]], [[2, 20]], 1000));
  assert.deepEqual([snapped.distanceMeters, snapped.durationSeconds], [32, 7.4]);
  // The bound counts the snaps: 31.99 m leaves the same pair without a route.
  assert.equal(kernel.routeExact(query([[0, 10]], [[2, 20]], 31.99)).status, 'blocked');
});

// The result tables: per method, its rows as { field, type, absent } in the page's order.
const RESULT_TABLES = (() => {
  const tables = docFieldTables('drive.md');
  return Object.fromEntries(['routeExact', 'routeMatrix', 'diagnostics'].map((method) => [method,
    tables[method].map(({ fields: [field], cells }) => ({ field, type: cells[1], absent: cells[4] }))]));
})();

// When a field is there, by the table's "when absent" cell.
const PRESENT_WHEN = {
  never: () => true,
  'absent when ready': (r) => r.status !== 'ready',
  'absent unless ready': (r) => r.status === 'ready',
  'absent unless `trafficApplied`': (r) => r.trafficApplied,
};

// The outcome rows of the routeExact table as 'supported status reason algorithm fallbackUsed'
// (no reason when ready).
const outcome = (cells) => cells.map(String).filter((cell) => cell !== '').join(' ');
function outcomeRows() {
  const text = fs.readFileSync(path.join(__dirname, '..', '..', 'doc', 'drive.md'), 'utf8');
  const section = text.slice(text.indexOf('Which step decided, and how:'), text.indexOf('### `routeMatrix` result'));
  return section.split('\n').filter((line) => /^\| [a-z]/.test(line) && !line.startsWith('| situation'))
    .map((line) => outcome(line.split('|').slice(2, -1).map((cell) => cell.trim())));
}

test('every field routeExact, routeMatrix and diagnostics return is tabled, of its type, present when the table says', () => {
  // Three triangles 0-1-2 (a fast long street, a slow short way round), 3-4-5 (the short street
  // closed), and node 6 alone; distances and times in hundredths.
  const g = driveGraph(7, [
    [0, 1, 100, 1000], [0, 2, 300, 100], [2, 1, 300, 100],
    [3, 4, 2147483647, 100], [3, 5, 100, 1000], [5, 4, 100, 1000],
  ]);
  const drive = new DriveKernel(g);
  const traffic = (key) => ({ snapshotKey: key, edgeIndices: [g.edgeOrder[0]], edgeTimeUnits: [500] });
  const exact = [
    query([], [[1, 0]], 1000),
    query([[0, 0]], [[6, 0]], 1000),
    query([[0, 0]], [[1, 0]], 1000),
    query([[0, 0]], [[1, 0]], 1000, traffic(' rush ')),
    query([[0, 0]], [[1, 0]], 1000, traffic('rush')),
    query([[0, 0]], [[1, 0]], 1),
    query([[0, 0]], [[1, 0]], 5),
    query([[3, 0]], [[4, 0]], 5),
  ].map((q) => drive.routeExact(q));
  const matrix = [
    matrixQuery([[[0, 0]], [[3, 0], [0, 2]]], [[[1, 0]], [], [[6, 0]]], 1000),
    matrixQuery([[[0, 0]]], [[[1, 0], [2, 1]]], 1000, traffic('evening')),
  ].map((q) => drive.routeMatrix(q));

  // The graph in units is read in place, one in metres and seconds converted.
  const diagnostics = [drive.diagnostics(), new DriveKernel(driveGraph(2, [[0, 1, 1.5, 2.5]], { metres: true })).diagnostics()];
  assert.deepEqual(diagnostics.map((d) => [d.zeroCopyArrays, d.borrowedSourceBytes, d.sourceArrayBytes]),
    [[true, 4 * (8 + 6 + 6 + 6), 4 * (8 + 6 + 6 + 6)], [false, 4 * (3 + 1), 4 * (3 + 1 + 1 + 1)]]);

  for (const [method, results] of [['routeExact', exact], ['routeMatrix', matrix], ['diagnostics', diagnostics]]) {
    const rows = RESULT_TABLES[method];
    assert.ok(rows.length >= 10, method);
    for (const result of results) {
      assert.deepEqual(Object.keys(result), rows.map((r) => r.field).filter((f) => f in result), `${method}: untabled or out of order`);
      for (const { field, type, absent } of rows) {
        assert.ok(absent in PRESENT_WHEN, `${method}.${field}: ${absent}`);
        assert.equal(field in result, PRESENT_WHEN[absent](result), `${method}.${field} (${absent}) in ${JSON.stringify(result)}`);
        if (field in result) assert.ok(valueType(type)(result[field]), `${method}.${field} is not ${type}: ${result[field]}`);
      }
    }
    // Every tabled field is returned in some state.
    for (const { field } of rows) assert.ok(results.some((r) => field in r), `${method}.${field} never returned`);
  }
  assert.deepEqual([exact[3].trafficSnapshotKey, exact[3].trafficMetricReused, exact[4].trafficMetricReused], ['rush', false, true]);
  assert.deepEqual(matrix[0].durationsS.map((s) => s === Infinity), [false, true, true, false, true, true]);

  // Each outcome is a row of the table, and every row but two is met: no hierarchy finds a time
  // path where the distance metric has none, and the label budget takes millions of labels.
  const rows = outcomeRows();
  const met = new Set(exact.map((r) => outcome([r.supported, r.status, r.reason ?? '', r.algorithm, r.fallbackUsed])));
  for (const row of met) assert.ok(rows.includes(row), row);
  assert.deepEqual(rows.filter((row) => !met.has(row)), [
    'true blocked no_path ondu_cch_distance_no_path false',
    'true blocked exact_drive_label_budget_exceeded ondu_cch_candidate_exact_resource_constrained_fallback true',
  ]);
});
