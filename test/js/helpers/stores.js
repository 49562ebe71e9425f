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

// The length `long` from `from` on of a value whose row, its record `longRecord(long)` bytes,
// keeps 130 to 200 bytes (`local`) in its cell and hands the rest on, and the length `short` of
// one whose row, its record `shortRecord(short)` bytes, fills as long a cell: a 2-byte length,
// then its record, where the long row's is a 3-byte length, its first bytes and the 4-byte number
// of its first overflow page. { long, short, local }.
function sharedLengths(longRecord, from, shortRecord) {
  const minLocal = Math.floor((PAGE - 12) * 32 / 255) - 23;
  const maxLocal = PAGE - 35;
  for (let long = from; ; ++long) {
    const local = minLocal + (longRecord(long) - minLocal) % (PAGE - 4);
    if (local > maxLocal || local < 130 || local > 200) continue;
    let short = 0;
    while (shortRecord(short) < local + 5) ++short;
    if (shortRecord(short) === local + 5) return { long, short, local };
  }
}

// Writes the cell of the row of `longRecord` bytes (sharedLengths) over that of every row whose
// record is `local` + 5 bytes, on the leaves of the tree whose root is page `root` of the
// database `file`, each keeping its own rowid (of 2 bytes, as the long row's); `own(cell, rowid)`
// may write more of a row's own into its cell. Each of those rows then hands the rest of its
// record on to the long row's overflow pages. Returns how many were written over.
function shareOverflow(file, root, longRecord, local, own = () => {}) {
  const bytes = fs.readFileSync(file);
  const varint = (at) => {
    let value = 0;
    for (let k = 0; k < 8; ++k) {
      value = value * 128 + (bytes[at + k] & 0x7f);
      if ((bytes[at + k] & 0x80) === 0) return [value, k + 1];
    }
    throw new Error('shareOverflow: a long varint');
  };
  const cells = [];
  const walk = (page) => {
    const start = (page - 1) * PAGE;
    const header = start + (page === 1 ? 100 : 0);
    const leaf = bytes[header] === 0x0d;
    for (let k = 0; k < bytes.readUInt16BE(header + 3); ++k) {
      const at = start + bytes.readUInt16BE(header + (leaf ? 8 : 12) + 2 * k);
      if (!leaf) walk(bytes.readUInt32BE(at));
      else cells.push(at);
    }
    if (!leaf) walk(bytes.readUInt32BE(header + 8));
  };
  walk(root);
  const longAt = cells.find((at) => varint(at)[0] === longRecord);
  const [, sizeBytes] = varint(longAt);
  const long = bytes.subarray(longAt, longAt + sizeBytes + 2 + local + 4);
  let written = 0;
  for (const at of cells.filter((cell) => varint(cell)[0] === local + 5)) {
    const cell = Buffer.from(long);
    bytes.copy(cell, sizeBytes, at + 2, at + 4);  // its own rowid
    own(cell, varint(at + 2)[0]);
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
  const recordBytes = (sqlLength) => {
    const type = sqlLength * 2 + 13;
    return 5 + (type < 128 ? 1 : type < 16384 ? 2 : 3) + 14 + sqlLength;
  };
  const { long, short, local } = sharedLengths((terms) => recordBytes(view('w0000', terms).length), 31000, recordBytes);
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
  const written = shareOverflow(file, 1, recordBytes(sql.length), local, (cell, rowid) => {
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
  const names = Buffer.byteLength(table);
  const recordBytes = (length) => {
    const types = [names * 2 + 13, names * 2 + 13, 19, 19, 19, length * 2 + 12];
    return 1 + types.reduce((sum, type) => sum + (type < 128 ? 1 : type < 16384 ? 2 : 3), 0) + 2 * names + 9 + length;
  };
  const { long, short, local } = sharedLengths(recordBytes, 60000, recordBytes);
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
  const written = shareOverflow(file, root, recordBytes(long), local);
  if (written !== count) throw new Error(`samplesSharingBytes: ${written} of ${count} rows written`);
  return fs.statSync(file).size;
}

module.exports = {
  TIMETABLE_STORE, SHAPE_DATABASE, storeStatement, shapeStatement, declareAsWritten, viewsSharingBytes, samplesSharingBytes,
};
