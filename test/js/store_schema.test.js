'use strict';
// A store is read only as its tool wrote it: a timetable store's schema holds the tables and the
// index gtfs-to-store creates, a shape database's the tables gtfs-to-shapes creates, each declared
// as the tool declares it, and nothing else. Each reader (the kernel's readServiceTimetable and
// ShapeGeometrySource, the tools' FilledStopTimes.read) refuses any other before it reads a
// value: a view of a table's name would make values of any length from a file of a few pages.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const Database = require('better-sqlite3');
const { readServiceTimetable, ShapeGeometrySource } = require('../..');
const { FilledStopTimes } = require('../../tools/lib/filled-times');
const { prepareCoordinateCity } = require('../../tools/lib/coordinate-city');
const { createStatements, schemaRefusal } = require('../../tools/lib/store-schema');
const { random } = require('../../tools/lib/random');
const {
  TIMETABLE_STORE, SHAPE_DATABASE, storeStatement, shapeStatement, viewsSharingBytes, samplesSharingBytes, rowsSharingBytes,
} = require('./helpers/stores');
const { smallCity } = require('./helpers/small_city');
const { assertConfined, confinedCall, confinementSkip } = require('./helpers/confined');

const ROOT = path.join(__dirname, '..', '..');

let work;
test.before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-store-schema-'));
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Runs `sql` on the database `file` (better-sqlite3, as the tests alter stores), keeping its time
// as `touch -r` does: the record of a prepared folder then finds it as it named it.
function alterInPlace(file, sql) {
  const reference = `${file}.time`;
  fs.copyFileSync(file, reference);
  execFileSync('touch', ['-r', file, reference]);
  const db = new Database(file);
  db.pragma('journal_mode = DELETE');
  db.exec(sql);
  db.close();
  execFileSync('touch', ['-r', reference, file]);
  fs.rmSync(reference);
}

// A view in place of a table, each value of one column of it `bytes` longer (900 MB in the issue
// this guards against; a few here, which shows the refusal as well).
const LONGER = 1 << 20;
const VIEWS = {
  'timetable.sqlite': 'ALTER TABLE connections RENAME TO connections_0; CREATE VIEW connections AS SELECT '
    + `CAST(zeroblob(${LONGER}) AS TEXT) || trip_id AS trip_id, route_id, service_id, direction_id, from_stop_id, to_stop_id, `
    + 'departure, arrival, stop_sequence FROM connections_0',
  'shapes.sqlite': 'ALTER TABLE shape_points RENAME TO shape_points_0; CREATE VIEW shape_points AS SELECT shape_id, sequence, '
    + `CAST(zeroblob(${LONGER}) AS TEXT) || lon AS lon, lat FROM shape_points_0`,
};

test('a prepared folder whose store has a view of a table\'s name, its size and time kept, is refused naming the view, in a small peak', { skip: confinementSkip }, () => {
  const inputs = smallCity(work);
  const refusals = {
    'timetable.sqlite': 'Native service timetable: store with view connections, which is not read: a timetable store holds no view',
    'shapes.sqlite': 'Native shape geometry: database with view shape_points, which is not read: a shape database holds no view',
  };
  for (const [name, sql] of Object.entries(VIEWS)) {
    const dir = path.join(work, `viewed-${name}`);
    prepareCoordinateCity(inputs, dir);
    const file = path.join(dir, name);
    const before = fs.statSync(file, { bigint: true });
    alterInPlace(file, sql);
    const after = fs.statSync(file, { bigint: true });
    assert.deepEqual([after.size, after.mtimeNs], [before.size, before.mtimeNs], name);
    const answer = confinedCall(`(kernel, attempt) => attempt(() => {
      const city = require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'coordinate-city.js'))}).openCoordinateCity(${JSON.stringify(dir)});
      return city.shapes.readShape('S1') === null;
    })`);
    const { message } = assertConfined(answer, 256, name);
    assert.match(message, new RegExp(`^prepared folder ${escaped(dir)} holds ${escaped(name)}, which does not open \\(${escaped(refusals[name])}\\): `),
      name);
  }
});

// The rows of a schema may share their bytes: each row of sqlite_schema keeps its first bytes in
// its own cell and may hand the rest on to the overflow pages another row's statement lies in, so
// that a file of 137 KB holds 400 views of 62 KB each, whose parse SQLite keeps (760 MB). Each
// reader stops reading a schema of more objects than its writer makes, in a small peak.
test('a schema of many statements sharing the file\'s bytes is refused as it is read, in a small peak', { skip: confinementSkip }, () => {
  const tools = `require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'filled-times.js'))})`;
  const readers = [
    [TIMETABLE_STORE, 'kernel.readServiceTimetable({ storePath: file, stopIds: [], serviceIds: [\'S\'], '
      + 'hasConnectionPermissions: false }).departureSeconds.length',
    () => ({ code: 'GenericFailure', message: 'Native service timetable: store with more objects than a timetable store holds (6), which is not read' })],
    [SHAPE_DATABASE, 'new kernel.ShapeGeometrySource(file).readShape(\'s\')',
      () => ({ code: 'GenericFailure', message: 'Native shape geometry: database with more objects than a shape database holds (2), which is not read' })],
    // better-sqlite3 sets no limit on SQLite: the tools' reader refuses the store by its bytes, unopened.
    [TIMETABLE_STORE, `${tools}.FilledStopTimes.read(file).trips.size`, (file) => ({ message: `cannot open the timetable `
      + `store ${file}: its first page does not hold its schema whole (a page of type 0x05, not a leaf of a table's tree): `
      + 'gtfs-to-store writes the schema whole there' })],
  ];
  for (const [k, [schema, read, refusal]] of readers.entries()) {
    const file = path.join(work, `shared-${k}-${schema.tool}.sqlite`);
    const bytes = viewsSharingBytes(file, createStatements(schema, 'table'), 400);
    assert.ok(bytes < 160 * 1024, `${bytes} bytes`);
    const answer = confinedCall(`(kernel, attempt) => attempt(() => {
      const file = ${JSON.stringify(file)};
      return ${read};
    })`);
    assert.deepEqual(assertConfined(answer, 160, read), refusal(file), read);
  }
});

// SQLite reads the tables of an analysis, sqlite_stat1 and sqlite_stat4, as it opens a database,
// and keeps every sample of sqlite_stat4: samples sharing one run of overflow pages have it keep
// far more than the file holds (8,000 samples of 60 KB from a file of 1.4 MB, 470 MB), under a
// schema of three rows whole on the first page. Every reader refuses such a store in a small
// peak: the tools' reader by its bytes, before SQLite opens them.
test('a store whose analysis shares its samples\' bytes is refused in a small peak', { skip: confinementSkip }, () => {
  const file = path.join(work, 'samples-sharing.sqlite');
  const bytes = samplesSharingBytes(file, `${storeStatement('store_info')} INSERT INTO store_info VALUES('store_id', 'x');`, 'store_info', 8000);
  assert.ok(bytes < 1600 * 1024, `${bytes} bytes`);
  const readers = [
    ['kernel.readServiceTimetable({ storePath: file, stopIds: [], serviceIds: [\'S\'], hasConnectionPermissions: false })',
      { code: 'GenericFailure', message: 'Native service timetable: store with table sqlite_stat1, which is not read: a timetable store '
        + 'holds no table of that name' }],
    [`require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'filled-times.js'))}).FilledStopTimes.read(file)`,
      { message: `cannot open the timetable store ${file}: it holds table sqlite_stat1, which gtfs-to-store never writes` }],
  ];
  for (const [read, refusal] of readers) {
    const answer = confinedCall(`(kernel, attempt) => attempt(() => {
      const file = ${JSON.stringify(file)};
      return ${read};
    })`);
    assert.deepEqual(assertConfined(answer, 160, read), refusal, read);
  }
});

// The rows of a table may share their bytes as well: 16,000 rows of a store of 28 MB, each
// keeping its first bytes in its own cell, hand the rest of a trip id (or a shape point's lon) of
// 20 MB (1 MB) on to one run of overflow pages, which SQLite reads as each row's own: 320 GB of
// values (16 GB), which only an integrity check tells from a sound store. Every reader counts the
// values it reads against the store's bytes and refuses it as damaged within a few seconds of CPU
// time, where each read them for minutes: the kernel's read of the timetable, whose rows past the
// last departure asked for it passed over after walking each id's pages to the departure, the
// side tables' read, whose look for an '@' in each id read it whole, a shape's read, and the
// tools' read of the side tables.
test('a store whose rows share their bytes is refused as damaged by every reader, within its CPU time', { skip: confinementSkip }, () => {
  const count = 16000;
  const store = path.join(work, 'rows-sharing.sqlite');
  rowsSharingBytes(store, `${createStatements(TIMETABLE_STORE, 'table')} ${createStatements(TIMETABLE_STORE, 'index')}`, 'connections', {
    count, long: 20_000_000, page: 4096, row: (length) => ['T'.repeat(length), 'R', 'S', null, 'a', 'b', 60, 120, 1],
  });
  const shapes = path.join(work, 'points-sharing.sqlite');
  rowsSharingBytes(shapes, createStatements(SHAPE_DATABASE, 'table'), 'shape_points', {
    count, long: 1_000_000, page: 4096, row: (length, k) => ['s', 1000 + k, 'x'.repeat(length), 49.5],
  });
  const timetable = (input) => `kernel.readServiceTimetable({ storePath: file, stopIds: [], hasConnectionPermissions: false, ${input} })`;
  const damaged = (prefix) => () => ({ code: 'GenericFailure', message: `${prefix}: database disk image is malformed` });
  const readers = [
    // the database, what reads it, what it says
    [store, `${timetable('serviceIds: [\'S\'], maximumDepartureSeconds: 0')}.departureSeconds.length`, damaged('Native service timetable')],
    // No connection of the service asked for: the side tables alone read the rows.
    [store, `${timetable('serviceIds: [\'none\'], storeTables: true')}.storeTablesJson.length`, damaged('Native service timetable')],
    [shapes, 'new kernel.ShapeGeometrySource(file).readShape(\'s\')?.pointCount', damaged('Native shape geometry')],
    [store, `require(${JSON.stringify(path.join(ROOT, 'tools', 'lib', 'filled-times.js'))}).FilledStopTimes.read(file).trips.size`,
      (file) => ({ code: 'SQLITE_CORRUPT', message: `cannot read the timetable store ${file}: database disk image is malformed` })],
  ];
  for (const [file, read, refusal] of readers) {
    const answer = confinedCall(`(kernel, attempt) => attempt(() => {
      const file = ${JSON.stringify(file)};
      return ${read};
    })`, { cpuSeconds: 10 });
    assert.deepEqual(assertConfined(answer, 256, read), refusal(file), read);
  }
});

// The readers of each kind of database, each giving what it read or the message it threw.
const said = (read) => (file) => {
  try {
    return read(file);
  } catch (error) {
    return error.message;
  }
};
const READERS = {
  store: {
    kernel: said((storePath) => readServiceTimetable({ storePath, stopIds: [], serviceIds: ['S'], hasConnectionPermissions: false,
      storeTables: true }).departureSeconds.length),
    tools: said((storePath) => FilledStopTimes.read(storePath).trips.size),
  },
  shapes: {
    kernel: said((file) => new ShapeGeometrySource(file).readShape('s')?.pointCount ?? 0),
  },
};

// What each reader of a database of `schema` says of one holding object `object` ("view
// connections") `why` so: 'type' (the tool makes none of its type), 'name' (none of its name), or
// 'declared' (declared otherwise than the tool declares it).
function refusals(schema, object, why) {
  const [type, name] = object.split(' ');
  const { sql } = schema.objects.find((candidate) => candidate.name === name) ?? {};
  const [database, kind] = schema === TIMETABLE_STORE ? ['store', 'timetable store'] : ['database', 'shape database'];
  const prefix = schema === TIMETABLE_STORE ? 'Native service timetable' : 'Native shape geometry';
  const kernel = `${prefix}: ${database} with ${object}${why === 'declared'
    ? ` declared otherwise than in a ${kind}, which is not read: a ${kind} declares it ${sql}`
    : `, which is not read: a ${kind} holds no ${type}${why === 'name' ? ' of that name' : ''}`}`;
  const tools = (file) => `cannot open the timetable store ${file}: it holds ${object}${why === 'declared'
    ? ` declared otherwise than ${schema.tool} declares it: ${sql}` : `, which ${schema.tool} never writes`}`;
  return { kernel, tools };
}

// A database of each kind as its tool writes it, of a few rows, then `sql`; `before` is run
// before its tables are made.
let made = 0;
function database(kind, sql, before = '') {
  const file = path.join(work, `${kind}-${++made}.sqlite`);
  const db = new Database(file);
  db.exec(before);
  if (kind === 'store') {
    db.exec(`${createStatements(TIMETABLE_STORE, 'table')} INSERT INTO connections VALUES('T', 'R', 'S', NULL, 'a', 'b', 0, 60, 1);
      ${createStatements(TIMETABLE_STORE, 'index')}`);
  } else {
    db.exec(`${createStatements(SHAPE_DATABASE, 'table')} INSERT INTO shape_points VALUES('s', 1, 8.4, 49.4), ('s', 2, 8.5, 49.5)`);
  }
  db.exec(sql);
  db.close();
  return file;
}

test('each reader refuses a database holding other than its tool writes, naming the most telling object', () => {
  const connections = storeStatement('connections').slice(0, -1);
  const points = shapeStatement('shape_points').slice(0, -1);
  const cases = [
    // kind, label, SQL run on a database as its tool writes it, the object refused and why
    ['store', 'a view of a table\'s name', VIEWS['timetable.sqlite'], 'view connections', 'type'],
    ['store', 'a trigger', 'CREATE TRIGGER t AFTER INSERT ON store_info BEGIN SELECT 1; END', 'trigger t', 'type'],
    ['store', 'an extra column', `DROP TABLE connections; ${connections.slice(0, -1)}, note TEXT)`, 'table connections', 'declared'],
    ['store', 'a missing column', `DROP TABLE connections; ${connections.replace(' direction_id TEXT,', '')}`, 'table connections',
      'declared'],
    ['store', 'a generated column', `DROP TABLE connections; ${connections.replace('trip_id TEXT NOT NULL',
      `trip_id TEXT GENERATED ALWAYS AS (CAST(zeroblob(${LONGER}) AS TEXT))`)}`, 'table connections', 'declared'],
    ['store', 'a renamed index', 'DROP INDEX connections_service; CREATE INDEX connections_by_service ON connections(service_id)',
      'index connections_by_service', 'name'],
    ['store', 'the index on another column', 'DROP INDEX connections_service; CREATE INDEX connections_service ON connections(trip_id)',
      'index connections_service', 'declared'],
    ['store', 'another table', 'CREATE TABLE stops(stop_id TEXT)', 'table stops', 'name'],
    ['store', 'a virtual table', 'CREATE VIRTUAL TABLE words USING fts5(text)', 'table words', 'name'],
    ['shapes', 'a view of a table\'s name', VIEWS['shapes.sqlite'], 'view shape_points', 'type'],
    ['shapes', 'a trigger', 'CREATE TRIGGER t AFTER INSERT ON store_info BEGIN SELECT 1; END', 'trigger t', 'type'],
    ['shapes', 'an extra column', `DROP TABLE shape_points; ${points.replace('lat REAL NOT NULL', 'lat REAL NOT NULL, note TEXT')}`,
      'table shape_points', 'declared'],
    ['shapes', 'a missing column', `DROP TABLE shape_points; ${points.replace(' lat REAL NOT NULL,', '')}`, 'table shape_points',
      'declared'],
    ['shapes', 'a generated column', `DROP TABLE shape_points; ${points.replace('lon REAL NOT NULL',
      `lon REAL GENERATED ALWAYS AS (CAST(zeroblob(${LONGER}) AS TEXT))`)}`, 'table shape_points', 'declared'],
    ['shapes', 'an index', 'CREATE INDEX shape_points_lon ON shape_points(lon)', 'index shape_points_lon', 'type'],
    ['shapes', 'another table', 'CREATE TABLE shapes(shape_id TEXT)', 'table shapes', 'name'],
  ];
  for (const [kind, label, sql, object, why] of cases) {
    const file = database(kind, sql);
    const schema = kind === 'store' ? TIMETABLE_STORE : SHAPE_DATABASE;
    const expected = refusals(schema, object, why);
    for (const [reader, read] of Object.entries(READERS[kind])) {
      const refusal = reader === 'tools' ? expected.tools(file) : expected.kernel;
      assert.equal(read(file), refusal, `${kind}, ${label}, ${reader}`);
    }
  }
});

// SQLite parses every statement of a store's schema as it opens it, and better-sqlite3 sets no
// limit on what it parses: the tools' reader takes the schema from the store's first page, where
// gtfs-to-store writes it whole, and refuses any other store unopened. What SQLite then parses is
// gtfs-to-store's statements alone.
test('the tools\' reader takes a store\'s schema from its first page, whole there, and refuses any other store unopened', () => {
  // A store as gtfs-to-store writes it, its bytes then edited in place or cut short by `edit`.
  const edited = (edit) => {
    const file = database('store', '');
    const bytes = fs.readFileSync(file);
    const result = edit(bytes);
    fs.writeFileSync(file, Buffer.isBuffer(result) ? result : bytes);
    return file;
  };
  const whole = 'gtfs-to-store writes the schema whole there';
  const notLeaf = (type) => `its first page does not hold its schema whole (a page of type 0x${type}, not a leaf of a table's tree): ${whole}`;
  const cases = [
    // what the store is, the store, what its refusal says after its name (null: it is read)
    ['as gtfs-to-store writes it', () => database('store', ''), null],
    ['as gtfs-to-store wrote it before filled_stop_times and frequency_runs',
      () => database('store', 'DROP TABLE filled_stop_times; DROP TABLE frequency_runs'), null],
    ['of pages of 64 KiB', () => database('store', '', 'PRAGMA page_size = 65536'), null],
    ['a statement run on to an overflow page', () => database('store', `CREATE VIEW v AS SELECT '${'x'.repeat(5000)}'`),
      `row 7 of its schema does not lie whole on its first page: ${whole}`],
    ['its schema past its first page, of pages of 512 bytes', () => database('store', '', 'PRAGMA page_size = 512'), notLeaf('05')],
    ['400 views of 62 KB sharing their bytes', () => {
      const file = path.join(work, `store-${++made}.sqlite`);
      viewsSharingBytes(file, createStatements(TIMETABLE_STORE, 'table'), 400);
      return file;
    }, notLeaf('05')],
    ['its first page garbage past the header', () => edited((bytes) => bytes.fill(0x55, 100, 4096)), notLeaf('55')],
    ['a row twice', () => edited((bytes) => {
      const end = 108 + 2 * bytes.readUInt16BE(103);
      bytes.writeUInt16BE(bytes.readUInt16BE(103) + 1, 103);
      bytes.copy(bytes, end, end - 2, end);
    }), 'its schema holds 7 rows, more than the 6 objects gtfs-to-store creates'],
    ['the tables of an analysis, whose rows SQLite reads as it opens a store', () => database('store', 'ANALYZE'),
      'it holds table sqlite_stat1, which gtfs-to-store never writes'],
    ['cut short in its header', () => edited((bytes) => bytes.subarray(0, 50)), 'it is cut short within its header (50 of 100 bytes)'],
    ['cut short in its first page', () => edited((bytes) => bytes.subarray(0, 2000)), 'it is cut short within its first page (2000 of 4096 bytes)'],
    ['a page size SQLite never writes', () => edited((bytes) => bytes.writeUInt16BE(1000, 16)),
      'its header gives a page size of 1000 bytes, which SQLite never writes'],
    ['a page size of 64 KiB in its header', () => edited((bytes) => bytes.writeUInt16BE(1, 16)),
      (file) => `it is cut short within its first page (${fs.statSync(file).size} of 65536 bytes)`],
    ['a page size of 512 bytes in its header', () => edited((bytes) => bytes.writeUInt16BE(512, 16)),
      `row 1 of its schema does not lie whole on its first page: ${whole}`],
    ['text in UTF-16', () => database('store', '', "PRAGMA encoding = 'UTF-16le'"),
      'its text is UTF-16, which gtfs-to-store never writes (it writes UTF-8)'],
  ];
  for (const [label, make, why] of cases) {
    const file = make();
    const said = READERS.store.tools(file);
    if (why === null) assert.equal(typeof said, 'number', `${label}: ${said}`);
    else assert.equal(said, `cannot open the timetable store ${file}: ${typeof why === 'function' ? why(file) : why}`, label);
  }
});

// A statement with its tokens apart as SQLite's white space and the case of its letters may put
// them, as any version of a tool may have written it, reads as the tool's; one with a token
// more, fewer or another is refused. Seeded random statements against every reader.
test('a statement reads as its tool\'s whatever its spaces and letter case, and not with a token more, fewer or changed', () => {
  const next = random(108);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const spaces = () => Array.from({ length: 1 + Math.floor(next() * 3) }, () => pick([' ', '\t', '\n', '\r', '\f'])).join('');
  // The statement's tokens: words and the characters between them.
  const tokensOf = (sql) => sql.match(/[A-Za-z0-9_]+|[^\sA-Za-z0-9_]/g);
  const word = (token) => /^[A-Za-z0-9_]/.test(token);
  const respaced = (tokens) => tokens.map((token, k) => {
    const cased = [...token].map((c) => (next() < 0.5 ? c.toLowerCase() : c.toUpperCase())).join('');
    const needed = k > 0 && word(tokens[k - 1]) && word(token);
    return (needed || next() < 0.4 ? spaces() : '') + cased;
  }).join('');
  const mutations = [
    ['a token fewer', (tokens, at) => tokens.filter((_, k) => k !== at)],
    ['a token twice', (tokens, at) => [...tokens.slice(0, at + 1), ...tokens.slice(at)]],
    ['a word changed', (tokens, at) => tokens.map((token, k) => (k === at && word(token) ? `${token}x` : token))],
  ];
  let mutated = 0;
  for (const [kind, schema] of [['store', TIMETABLE_STORE], ['shapes', SHAPE_DATABASE]]) {
    const table = kind === 'store' ? 'connections' : 'shape_points';
    const tokens = tokensOf(schema.objects.find(({ name }) => name === table).sql);
    for (let round = 0; round < 6; ++round) {
      const file = database(kind, `DROP TABLE ${table}; ${respaced(tokens)}`);
      for (const [reader, read] of Object.entries(READERS[kind])) {
        assert.equal(typeof read(file), 'number', `${kind}, ${reader}: ${JSON.stringify(respaced(tokens))}`);
      }
      // A mutation past the table's name, of a statement SQLite takes.
      const [label, mutate] = pick(mutations);
      let file2 = null;
      let statement;
      for (let tries = 0; tries < 20 && file2 === null; ++tries) {
        const at = 3 + Math.floor(next() * (tokens.length - 3));
        const mutated = mutate(tokens, at);
        if (mutated.join(' ') === tokens.join(' ')) continue;
        statement = respaced(mutated);
        try {
          file2 = database(kind, `DROP TABLE ${table}; ${statement}`);
        } catch {
          file2 = null;  // not a statement SQLite takes
        }
      }
      if (file2 === null) continue;
      ++mutated;
      for (const [reader, read] of Object.entries(READERS[kind])) {
        // Named as the store names it, in its letters.
        const refusal = refusals(schema, `table ${table}`, 'declared');
        const named = (text) => text.replace(`table ${table} declared`, `table ${/^\s*create\s+table\s+(\w+)/i.exec(statement)[1]} declared`);
        refusal.kernel = named(refusal.kernel);
        const { tools } = refusal;
        refusal.tools = (at) => named(tools(at));
        assert.equal(read(file2), reader === 'tools' ? refusal.tools(file2) : refusal.kernel,
          `${kind}, ${label}, ${reader}: ${JSON.stringify(statement)}`);
      }
    }
  }
  assert.ok(mutated >= 6, `${mutated} statements SQLite takes were made`);
});

// The statements the docs show are the tools': a database made by them is read, and holds every
// object the tools create.
test('the schemas the docs show are those the readers take, each object of them', () => {
  const blocks = (file) => [...fs.readFileSync(path.join(ROOT, file), 'utf8').matchAll(/^ *```sql\n([\s\S]*?)^ *```/gm)].map(([, sql]) => sql);
  const [storeBlock, shapesBlock] = blocks('tools/README.md');
  const shown = [
    ['doc/timetable-store.md', blocks('doc/timetable-store.md')[0], TIMETABLE_STORE],
    ['doc/shapes.md', blocks('doc/shapes.md')[0], SHAPE_DATABASE],
    ['tools/README.md, the timetable store', storeBlock, TIMETABLE_STORE],
    ['tools/README.md, the shape database', shapesBlock, SHAPE_DATABASE],
  ];
  for (const [where, sql, schema] of shown) {
    const db = new Database(':memory:');
    db.exec(sql);
    assert.equal(schemaRefusal(db, schema), null, where);
    assert.deepEqual(db.prepare('SELECT name FROM sqlite_master ORDER BY name').pluck().all(),
      schema.objects.map(({ name }) => name).sort(), where);
    db.close();
  }
});
