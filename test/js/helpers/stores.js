'use strict';
// Databases as the tools write them (tools/lib/store-schema.js), for the tests that make their
// own: the statements of their objects, rows under those declarations that no writer of them
// could store, and a schema whose rows share their statements' bytes.
const fs = require('node:fs');
const Database = require('better-sqlite3');
const { TIMETABLE_STORE, SHAPE_DATABASE } = require('../../../tools/lib/store-schema');

// The CREATE statement of object `name` of `schema`, ended by ';'.
const statement = (schema, name) => `${schema.objects.find((object) => object.name === name).sql};`;
// Of a timetable store, and of a shape database.
const storeStatement = (name) => statement(TIMETABLE_STORE, name);
const shapeStatement = (name) => statement(SHAPE_DATABASE, name);

// Declares table `name` of `db` (better-sqlite3, open for writing) as `schema` declares it,
// whatever it was made with: a database whose rows hold what that declaration would refuse (a
// NULL where it says NOT NULL, a text where it says REAL), as only a hostile writer's can. A table
// declared WITHOUT ROWID is to be made so, of the same key.
function declareAsWritten(db, schema, name) {
  db.unsafeMode(true);
  try {
    db.prepare('PRAGMA writable_schema=ON').run();
    db.prepare('UPDATE sqlite_master SET sql = ? WHERE name = ?').run(statement(schema, name).slice(0, -1), name);
    db.prepare('PRAGMA writable_schema=OFF').run();
  } finally {
    db.unsafeMode(false);
  }
}


// The rows of a table may share their bytes, as only a hostile writer's do: each row keeps its
// first bytes in its own cell of the table's tree and may hand the rest on to the overflow pages
// of another row. The databases below are of pages of 512 bytes, which keep few bytes in a cell.
const PAGE = 512;

// How many bytes SQLite's varint of `value` (under 2^49) takes.
const varintBytes = (value) => {
  let bytes = 1;
  while (value >= 2 ** (7 * bytes)) ++bytes;
  return bytes;
};

// The bytes a cell keeps of a row of `record` bytes, on pages of `page` bytes of the tree of a
// table (rowid) or of an index (a table WITHOUT ROWID too): all of them, or its first `local`
// where it overflows. { local, overflows, minLocal }.
function localBytes(record, index, page = PAGE) {
  const minLocal = Math.floor((page - 12) * 32 / 255) - 23;
  const maxLocal = index ? Math.floor((page - 12) * 64 / 255) - 23 : page - 35;
  if (record <= maxLocal) return { local: record, overflows: false, minLocal };
  const local = minLocal + (record - minLocal) % (page - 4);
  return { local: local <= maxLocal ? local : minLocal, overflows: true, minLocal };
}

// The bytes of SQLite's record of `values` (null, a string as UTF-8, a Buffer as a blob, an
// integer, a number of a fraction; no whole number as a real, which a table of REAL keeps as an
// integer): a header of its length and each value's type, then the values.
function recordBytes(values) {
  const integerBytes = (value) => [1, 2, 3, 4, 6].find((bytes) => Math.abs(value + 0.5) < 2 ** (8 * bytes - 1)) ?? 8;
  const [types, body] = values.reduce(([typeBytes, valueBytes], value) => {
    let type = 0;
    let bytes = 0;
    if (typeof value === 'string') {
      bytes = Buffer.byteLength(value);
      type = 2 * bytes + 13;
    } else if (Buffer.isBuffer(value)) {
      bytes = value.length;
      type = 2 * bytes + 12;
    } else if (value === 0 || value === 1) {
      type = 8 + value;
    } else if (typeof value === 'number' && !Number.isInteger(value)) {
      bytes = 8;
      type = 7;
    } else if (value !== null) {
      bytes = integerBytes(value);
      type = bytes === 6 ? 5 : bytes === 8 ? 6 : bytes;
    }
    return [typeBytes + varintBytes(type), valueBytes + bytes];
  }, [0, 0]);
  return types + varintBytes(types + 1) + body;
}

// The length `long` from `from` on of a value whose row, its record `longRecord(long)` bytes,
// keeps a few of its first bytes (`local`: 130 to 200 in a table's tree of pages of 512 bytes, 50
// or more in an index's, the least it may on larger pages) in its cell and hands the rest on, and
// the length `short` of one whose row, its record `shortRecord(short)` bytes, fills as long a
// cell whole: its record's length, (its rowid,) then its record, where the long row's cell is its
// record's length, (its rowid,) its first bytes and the 4-byte number of its first overflow page.
// { long, short, local }.
function sharedLengths(longRecord, from, shortRecord, index = false, page = PAGE) {
  for (let long = from, step = 1; ; long += step) {
    const record = longRecord(long);
    const { local, overflows, minLocal } = localBytes(record, index, page);
    const least = Math.max(minLocal, index ? 50 : 130);
    // A longer record keeps as many bytes more, up to the page's room, then its least again: the
    // lengths between are passed over, each taken to lengthen the record as the next one does.
    const wanted = !overflows ? 0 : local < least ? least - local : page - 4 - (local - least);
    step = wanted === 0 ? 1 : Math.max(1, Math.floor(wanted / Math.max(1, longRecord(long + 1) - record)));
    if (!overflows || local < least || local > least + 70) continue;
    const cell = varintBytes(record) + local + 4;
    let short = 0;
    while (shortRecord(short) + varintBytes(shortRecord(short)) < cell) ++short;
    const whole = !localBytes(shortRecord(short), index, page).overflows;
    if (whole && shortRecord(short) + varintBytes(shortRecord(short)) === cell) return { long, short, local };
  }
}

// Writes the cell of the row of `longRecord` bytes (sharedLengths) over that of every row whose
// record is `shortRecord` bytes, in the tree whose root is page `root` of the database `file`
// (a table's, or an index's; of pages of `page` bytes), each row of a table keeping its own rowid (of as many bytes as the
// long row's); `own(cell, rowid)` may write more of a row's own into its cell (an index's rows
// are numbered in the tree's order instead). Each of those rows then hands the rest of its record
// on to the long row's overflow pages. Returns how many were written over.
function shareOverflow(file, root, longRecord, local, shortRecord, own = () => {}, page = PAGE) {
  const bytes = fs.readFileSync(file);
  const varint = (at) => {
    let value = 0;
    for (let k = 0; k < 8; ++k) {
      value = value * 128 + (bytes[at + k] & 0x7f);
      if ((bytes[at + k] & 0x80) === 0) return [value, k + 1];
    }
    throw new Error('shareOverflow: a long varint');
  };
  // Where each row's cell begins its record's length: a table's rows lie on its leaves, an
  // index's on every page of it, after the number of the child page on an interior one.
  const headerOf = (number) => (number - 1) * page + (number === 1 ? 100 : 0);
  const cells = [];
  const walk = (number) => {
    const start = (number - 1) * page;
    const header = headerOf(number);
    const type = bytes[header];
    const leaf = type === 0x0d || type === 0x0a;
    for (let k = 0; k < bytes.readUInt16BE(header + 3); ++k) {
      const at = start + bytes.readUInt16BE(header + (leaf ? 8 : 12) + 2 * k);
      if (!leaf) walk(bytes.readUInt32BE(at));
      if (type !== 0x05) cells.push(leaf ? at : at + 4);
    }
    if (!leaf) walk(bytes.readUInt32BE(header + 8));
  };
  walk(root);
  const table = bytes[headerOf(root)] === 0x0d || bytes[headerOf(root)] === 0x05;
  const longAt = cells.find((at) => varint(at)[0] === longRecord);
  const [, sizeBytes] = varint(longAt);
  const rowidBytes = table ? varint(longAt + sizeBytes)[1] : 0;
  const long = bytes.subarray(longAt, longAt + sizeBytes + rowidBytes + local + 4);
  let written = 0;
  for (const at of cells.filter((cell) => varint(cell)[0] === shortRecord)) {
    const cell = Buffer.from(long);
    const [, shortSize] = varint(at);
    let rowid = written + 1;
    if (table) {
      const [own, ownBytes] = varint(at + shortSize);
      if (ownBytes !== rowidBytes) throw new Error(`shareOverflow: a rowid of ${ownBytes} bytes, not ${rowidBytes}`);
      bytes.copy(cell, sizeBytes, at + shortSize, at + shortSize + rowidBytes);
      rowid = own;
    }
    own(cell, rowid);
    cell.copy(bytes, at);
    ++written;
  }
  fs.writeFileSync(file, bytes);
  return written;
}

// A database at `file` of `statements` (a tool's tables, say), then `count` views whose
// statements, 62 KB each, all lie in one run of overflow pages: each row of sqlite_schema keeps
// its first bytes in its own cell, which names the view, and hands the rest on to the same
// overflow page. Its schema's statements hold `count` times what the file does. Returns the
// file's size.
function viewsSharingBytes(file, statements, count) {
  const view = (name, terms) => `CREATE VIEW ${name} AS SELECT 1 IN (${Array(terms).fill('1').join(',')})`;
  // A row of ('view', name, name, 0, sql), names of 5 letters: its record's bytes.
  const rowBytes = (sql) => recordBytes(['view', 'w0000', 'w0000', 0, sql]);
  const { long, short, local } = sharedLengths((terms) => rowBytes(view('w0000', terms)), 31000, (length) => rowBytes('x'.repeat(length)));
  const sql = view('w0000', long);
  const db = new Database(file);
  db.pragma(`page_size = ${PAGE}`);
  db.exec(statements);
  db.unsafeMode(true);
  db.exec('PRAGMA writable_schema=ON');
  const insert = db.prepare("INSERT INTO sqlite_master(rowid, type, name, tbl_name, rootpage, sql) VALUES(?, 'view', ?, ?, 0, ?)");
  const name = (k) => `v${String(k).padStart(4, '0')}`;
  db.transaction(() => {
    for (let k = 1; k <= count; ++k) insert.run(1000 + k, name(k), name(k), `CREATE VIEW ${name(k)} AS SELECT 1`.padEnd(short));
    insert.run(1000 + count + 1, 'w0000', 'w0000', sql);
  })();
  db.exec('PRAGMA writable_schema=OFF');
  db.close();
  // Each row named as its own view.
  const written = shareOverflow(file, 1, rowBytes(sql), local, rowBytes('x'.repeat(short)), (cell, rowid) => {
    const own = Buffer.from(name(rowid - 1000));
    for (let k = cell.indexOf('w0000'); k >= 0; k = cell.indexOf('w0000', k + 1)) own.copy(cell, k);
  });
  if (written !== count) throw new Error(`viewsSharingBytes: ${written} of ${count} rows written`);
  return fs.statSync(file).size;
}

// A database at `file` of `statements` (a tool's tables, one of them `table` of rows, which
// ANALYZE then analyses) with `count` samples of `table` in sqlite_stat4 whose bytes, 60 KB each,
// all lie in one run of overflow pages, as in viewsSharingBytes. SQLite reads an analysis as it
// opens a database and keeps every sample of it: `count` times what the file holds, under a
// schema of three rows (`table`, sqlite_stat1, sqlite_stat4) on its first page. Returns the
// file's size.
function samplesSharingBytes(file, statements, table, count) {
  // A row of (table, table, '1 1', '0 0', '0 0', a sample of `length` bytes): its record's bytes.
  const rowBytes = (length) => recordBytes([table, table, '1 1', '0 0', '0 0', Buffer.alloc(length)]);
  const { long, short, local } = sharedLengths(rowBytes, 60000, rowBytes);
  const db = new Database(file);
  db.pragma(`page_size = ${PAGE}`);
  db.exec(statements);
  db.exec('ANALYZE; DELETE FROM sqlite_stat4');
  const insert = db.prepare("INSERT INTO sqlite_stat4(rowid, tbl, idx, neq, nlt, ndlt, sample) VALUES(?, ?, ?, '1 1', '0 0', '0 0', ?)");
  db.transaction(() => {
    for (let k = 1; k <= count; ++k) insert.run(1000 + k, table, table, Buffer.alloc(short, 1));
    insert.run(1000 + count + 1, table, table, Buffer.alloc(long, 2));
  })();
  const root = db.prepare("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_stat4'").pluck().get();
  db.close();
  const written = shareOverflow(file, root, rowBytes(long), local, rowBytes(short));
  if (written !== count) throw new Error(`samplesSharingBytes: ${written} of ${count} rows written`);
  return fs.statSync(file).size;
}

// A database at `file` of `statements` whose table `table` (of them: a table's tree, or one
// WITHOUT ROWID, an index's) holds `count` rows whose bytes past their first lie in one run of
// overflow pages, a text of each `long` bytes or more: `row(length, k)` gives the values of row k
// (0 the row whose pages the others share, 1 to `count` the others), one text of them `length`
// bytes long, the others of bytes that do not vary with k. Each row keeps its first bytes in its
// own cell, its rowid there too, and `own(cell, rowid)` may write more of its own there (of an
// index's rows, numbered in the tree's order); what follows is the first row's. The table's values
// then hold `count` times what the file does. Of pages of `page` bytes (512 unless given). Returns
// the file's size.
function rowsSharingBytes(file, statements, table, { count, long, row, own = () => {}, page = PAGE }) {
  const db = new Database(file);
  db.pragma(`page_size = ${page}`);
  db.exec(statements);
  const { sql, rootpage } = db.prepare('SELECT sql, rootpage FROM sqlite_master WHERE name = ?').get(table);
  const index = /without\s+rowid\s*$/i.test(sql);
  const rowBytes = (length, k) => recordBytes(row(length, k));
  const lengths = sharedLengths((length) => rowBytes(length, 0), long, (length) => rowBytes(length, 1), index, page);
  const columns = db.prepare(`SELECT name FROM pragma_table_info('${table}')`).pluck().all();
  // A table's rowids of 2 bytes, as the first row's, which comes last.
  const insert = db.prepare(`INSERT INTO ${table}(${index ? '' : 'rowid, '}${columns.join(', ')}) `
    + `VALUES(${[...(index ? [] : [0]), ...columns].map(() => '?').join(', ')})`);
  const add = (k, values) => insert.run(...(index ? [] : [200 + (k || count + 1)]), ...values);
  db.transaction(() => {
    for (let k = 1; k <= count; ++k) {
      if (rowBytes(lengths.short, k) !== rowBytes(lengths.short, 1)) throw new Error(`rowsSharingBytes: row ${k} is of other bytes`);
      add(k, row(lengths.short, k));
    }
    add(0, row(lengths.long, 0));
  })();
  db.close();
  const written = shareOverflow(file, rootpage, rowBytes(lengths.long, 0), lengths.local, rowBytes(lengths.short, 1), own, page);
  if (written !== count) throw new Error(`rowsSharingBytes: ${written} of ${count} rows written`);
  return fs.statSync(file).size;
}

module.exports = {
  TIMETABLE_STORE, SHAPE_DATABASE, storeStatement, shapeStatement, declareAsWritten, viewsSharingBytes, samplesSharingBytes,
  rowsSharingBytes,
};
