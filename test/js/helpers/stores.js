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


// A database at `file` of `statements` (a tool's tables, say),
// then `count` views whose statements, 62 KB each, all lie in one run of overflow pages: each row
// of sqlite_schema keeps its first bytes in its own cell, which names the view, and hands the rest
// on to the same overflow page, as only a hostile writer's bytes do. Its schema's statements hold
// `count` times what the file does. Returns the file's size.
function viewsSharingBytes(file, statements, count) {
  const PAGE = 512;
  const minLocal = Math.floor((PAGE - 12) * 32 / 255) - 23;
  const maxLocal = PAGE - 35;
  const view = (name, terms) => `CREATE VIEW ${name} AS SELECT 1 IN (${Array(terms).fill('1').join(',')})`;
  // A row of ('view', name, name, 0, sql), names of 5 letters: its record's bytes.
  const recordBytes = (sqlLength) => {
    const type = sqlLength * 2 + 13;
    return 5 + (type < 128 ? 1 : type < 16384 ? 2 : 3) + 14 + sqlLength;
  };
  // A statement whose row keeps 130 to 200 bytes in its cell, and one as long in its cell alone
  // (no overflow page): its record `local` + 5 bytes, a 2-byte length before it.
  let sql;
  let local;
  for (let terms = 31000; ; ++terms) {
    sql = view('w0000', terms);
    local = minLocal + (recordBytes(sql.length) - minLocal) % (PAGE - 4);
    if (local <= maxLocal && local >= 130 && local <= 200) break;
  }
  let shortLength = 1;
  while (recordBytes(shortLength) < local + 5) ++shortLength;
  if (recordBytes(shortLength) !== local + 5) throw new Error('viewsSharingBytes: no statement of that length');
  const db = new Database(file);
  db.pragma(`page_size = ${PAGE}`);
  db.exec(statements);
  db.unsafeMode(true);
  db.exec('PRAGMA writable_schema=ON');
  const insert = db.prepare("INSERT INTO sqlite_master(rowid, type, name, tbl_name, rootpage, sql) VALUES(?, 'view', ?, ?, 0, ?)");
  const name = (k) => `v${String(k).padStart(4, '0')}`;
  db.transaction(() => {
    for (let k = 1; k <= count; ++k) insert.run(1000 + k, name(k), name(k), `CREATE VIEW ${name(k)} AS SELECT 1`.padEnd(shortLength));
    insert.run(1000 + count + 1, 'w0000', 'w0000', sql);
  })();
  db.exec('PRAGMA writable_schema=OFF');
  db.close();

  // The leaf cells of sqlite_schema's tree: the long row's, and the short ones to write it over.
  const bytes = fs.readFileSync(file);
  const varint = (at) => {
    let value = 0;
    for (let k = 0; k < 8; ++k) {
      value = value * 128 + (bytes[at + k] & 0x7f);
      if ((bytes[at + k] & 0x80) === 0) return [value, k + 1];
    }
    throw new Error('viewsSharingBytes: a long varint');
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
  walk(1);
  const longAt = cells.find((at) => varint(at)[0] === recordBytes(sql.length));
  const [, sizeBytes] = varint(longAt);
  const long = bytes.subarray(longAt, longAt + sizeBytes + 2 + local + 4);
  let written = 0;
  for (const at of cells.filter((cell) => varint(cell)[0] === local + 5)) {
    const cell = Buffer.from(long);
    bytes.copy(cell, sizeBytes, at + 2, at + 4);  // its own rowid, of 2 bytes as the long row's
    const own = Buffer.from(name(varint(at + 2)[0] - 1000));
    for (let k = cell.indexOf('w0000'); k >= 0; k = cell.indexOf('w0000', k + 1)) own.copy(cell, k);
    cell.copy(bytes, at);
    ++written;
  }
  if (written !== count) throw new Error(`viewsSharingBytes: ${written} of ${count} rows written`);
  fs.writeFileSync(file, bytes);
  return bytes.length;
}

module.exports = { TIMETABLE_STORE, SHAPE_DATABASE, storeStatement, shapeStatement, declareAsWritten, viewsSharingBytes };
