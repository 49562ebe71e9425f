'use strict';
const { DATABASE_HEADER_BYTES, SQLITE_MAGIC, pageSizeOf } = require('./folder-files');

// The schemas of the databases the tools write, and the check a reader makes of one before it reads
// it. A database is read only as its tool wrote it: every object its schema holds is one the tool
// creates, a table or an index, declared as the tool declares it (the kernel's readers hold the
// same statements: src/timetable/preparation/store_schema.cpp, src/output/shape_source.cpp). A
// view of a table's name would make values of any length from a file of a few pages (a trip id of
// 900 MB from a store of 229 KB), a trigger or a generated column runs what it says, and a table
// of the tool's name but other columns reads as something else. An object is compared by its
// type, its name, its table's and its CREATE statement token by token (SQLite's white space and
// the case of letters aside: the tools' statements hold no quoted text), so that the databases
// every version of the tools wrote read as before. An object the tool creates may be missing (a
// store written before a table existed): a query of it fails as SQLite says.
//
// SQLite parses every statement of a schema as it opens a database, before any check of it can
// run: a schema whose rows share one run of overflow pages has it parse far more than the file
// holds (400 views of 62 KB from a file of 137 KB). A reader that can set no limit on SQLite
// (better-sqlite3 offers none) checks the schema in the file's bytes first (schemaPageRefusal):
// every tool writes its few statements on the database's first page, so that is where they must
// lie, and all SQLite then parses is the tool's own statements.

// The timetable store gtfs-to-store writes (doc/timetable-store.md): connections and its index,
// connection_permissions and store_info since the first stores, filled_stop_times and
// frequency_runs since later ones.
const TIMETABLE_STORE = {
  tool: 'gtfs-to-store',
  objects: [
    {
      type: 'table', name: 'connections', sql: 'CREATE TABLE connections(trip_id TEXT NOT NULL, route_id TEXT NOT NULL, '
        + 'service_id TEXT NOT NULL, direction_id TEXT, from_stop_id TEXT NOT NULL, to_stop_id TEXT NOT NULL, '
        + 'departure INTEGER NOT NULL, arrival INTEGER NOT NULL, stop_sequence INTEGER NOT NULL)',
    },
    { type: 'index', name: 'connections_service', table: 'connections', sql: 'CREATE INDEX connections_service ON connections(service_id)' },
    {
      type: 'table', name: 'connection_permissions', sql: 'CREATE TABLE connection_permissions(trip_id TEXT NOT NULL, '
        + 'stop_sequence INTEGER NOT NULL, can_board INTEGER, can_alight INTEGER, PRIMARY KEY(trip_id, stop_sequence)) WITHOUT ROWID',
    },
    {
      type: 'table', name: 'filled_stop_times', sql: 'CREATE TABLE filled_stop_times(trip_id TEXT NOT NULL, stop_sequence INTEGER '
        + 'NOT NULL, arrival_filled INTEGER NOT NULL, departure_filled INTEGER NOT NULL, PRIMARY KEY(trip_id, stop_sequence)) '
        + 'WITHOUT ROWID',
    },
    { type: 'table', name: 'frequency_runs', sql: 'CREATE TABLE frequency_runs(trip_id TEXT PRIMARY KEY, template_trip_id TEXT NOT NULL) WITHOUT ROWID' },
    { type: 'table', name: 'store_info', sql: 'CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID' },
  ],
};

// The shape database gtfs-to-shapes writes (doc/shapes.md).
const SHAPE_DATABASE = {
  tool: 'gtfs-to-shapes',
  objects: [
    {
      type: 'table', name: 'shape_points', sql: 'CREATE TABLE shape_points(shape_id TEXT NOT NULL, sequence INTEGER NOT NULL, '
        + 'lon REAL NOT NULL, lat REAL NOT NULL, PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID',
    },
    { type: 'table', name: 'store_info', sql: 'CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID' },
  ],
};

// The statements that create the objects of `schema` of type `type` ('table', 'index'), as its
// tool runs them: its tables before the rows, its indexes after.
function createStatements(schema, type) {
  return schema.objects.filter((object) => object.type === type).map(({ sql }) => `${sql};`).join('\n');
}

// SQLite's white space, and a character of a word (a keyword, a name, a number), which a space
// keeps apart from the next.
const SPACE = /[ \t\n\f\r]/;
const WORD = /[A-Za-z0-9_$\u0080-\u{10ffff}]/u;
const lower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

// A statement as its tokens give it: letters in lower case, white space dropped but for one space
// between two words. SQLite reads a statement to its first NUL.
function tokens(sql) {
  let out = '';
  let gap = false;
  for (const c of lower(sql.split('\0')[0])) {
    if (SPACE.test(c)) {
      gap = true;
      continue;
    }
    if (gap && WORD.test(out.at(-1) ?? '') && WORD.test(c)) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

const sameName = (a, b) => typeof a === 'string' && lower(a) === b;

// Why not to read the database open as `db`, a database of `schema` (TIMETABLE_STORE,
// SHAPE_DATABASE), or null where every object of its schema is one the tool creates, in type,
// name, table and statement. Of the objects refused, the most telling is named: one of a type the
// tool makes none of ("it holds view connections, which gtfs-to-store never writes"), else one of
// a name the tool gives declared otherwise ("it holds table connections declared otherwise than
// gtfs-to-store declares it: CREATE TABLE connections(...)"), else one of another name ("it holds
// table extra, which gtfs-to-store never writes"). What SQLite throws as it reads the schema is
// thrown.
function schemaRefusal(db, schema) {
  return rowsRefusal(db.prepare('SELECT type, name, tbl_name, sql FROM main.sqlite_master').all(), schema);
}

// schemaRefusal's answer for the rows `rows` of a schema ({ type, name, tbl_name, sql }).
function rowsRefusal(rows, schema) {
  let refusal = null;
  for (const { type, name, tbl_name: table, sql } of rows) {
    const found = objectRefusal(schema, type, name, table, sql);
    if (found !== null && (refusal === null || found.rank < refusal.rank)) refusal = found;
  }
  return refusal?.text ?? null;
}

function objectRefusal(schema, type, name, table, sql) {
  const held = `it holds ${type} ${name}`;
  const ofType = schema.objects.filter((object) => object.type === type);
  const object = ofType.find((candidate) => sameName(name, candidate.name));
  if (object === undefined) return { rank: ofType.length === 0 ? 0 : 2, text: `${held}, which ${schema.tool} never writes` };
  if (typeof sql === 'string' && sameName(table, object.table ?? object.name) && tokens(sql) === tokens(object.sql)) return null;
  return { rank: 1, text: `${held} declared otherwise than ${schema.tool} declares it: ${object.sql}` };
}

// A database's first page (the SQLite file format, sqlite.org/fileformat.html): its header, then
// the b-tree page that is the root of sqlite_schema's tree, a table's leaf (0x0d) where it is the
// whole tree: the header of that page, 8 bytes, then a 2-byte offset of each of its cells. A cell
// of a table's leaf is its payload's length and its rowid, varints, then the payload; a payload
// of more than the page's usable bytes less 35 runs on to overflow pages. The payload is a record
// of sqlite_schema's columns: the length of its header, a serial type of each value, the values.
const TABLE_LEAF = 0x0d;
const SCHEMA_COLUMNS = 5;  // type, name, tbl_name, rootpage, sql

// Why not to open the database whose bytes SQLite is to read are `bytes` as one of `schema`
// (TIMETABLE_STORE, SHAPE_DATABASE), or null, read from the bytes before SQLite parses any: its
// schema is on its first page, a leaf, each row whole on the page (no overflow page) and an
// object of the tool's (schemaRefusal's refusals, which come first), and no more rows than the
// tool creates objects. What SQLite parses as it opens such a database is the tool's statements,
// each once, and nothing else (the tables of an analysis, sqlite_stat1 and sqlite_stat4, whose
// rows SQLite would read then, are none of them). Refused: "it is cut short within its first page
// (2000 of 4096 bytes)", "its header gives a page size of 1000 bytes, which SQLite never writes",
// "its text is UTF-16, which gtfs-to-store never writes (it writes UTF-8)", "its first page does
// not hold its schema whole (a page of type 0x05, not a leaf of a table's tree): gtfs-to-store
// writes the schema whole there", "row 3 of its schema does not lie whole on its first page:
// gtfs-to-store writes the schema whole there", "it holds view connections, which gtfs-to-store
// never writes", "its schema holds 8 rows, more than the 6 objects gtfs-to-store creates". Null
// too for bytes of no database (another header), which SQLite refuses unparsed ("file is not a
// database"), and for none (an empty database, which holds no schema).
function schemaPageRefusal(bytes, schema) {
  if (!bytes.subarray(0, SQLITE_MAGIC.length).equals(SQLITE_MAGIC)) return null;
  if (bytes.length < DATABASE_HEADER_BYTES) return `it is cut short within its header (${bytes.length} of ${DATABASE_HEADER_BYTES} bytes)`;
  const pageSize = pageSizeOf(bytes);
  if (pageSize === null) return `its header gives a page size of ${bytes.readUInt16BE(16)} bytes, which SQLite never writes`;
  if (bytes.length < pageSize) return `it is cut short within its first page (${bytes.length} of ${pageSize} bytes)`;
  // As SQLite reads it: 0 is UTF-8 too.
  if ((bytes.readUInt32BE(56) & 3) > 1) return `its text is UTF-16, which ${schema.tool} never writes (it writes UTF-8)`;
  const whole = `${schema.tool} writes the schema whole there`;
  // The page's usable bytes; those after them are reserved.
  const page = bytes.subarray(0, pageSize - bytes[20]);
  const root = DATABASE_HEADER_BYTES;
  if (page[root] !== TABLE_LEAF) {
    return `its first page does not hold its schema whole (a page of type 0x${page[root].toString(16).padStart(2, '0')}, not a leaf of a `
      + `table's tree): ${whole}`;
  }
  const cells = page.readUInt16BE(root + 3);
  const more = `its schema holds ${cells} rows, more than the ${schema.objects.length} objects ${schema.tool} creates`;
  const cellsAt = root + 8 + 2 * cells;
  if (cellsAt > page.length) return more;
  const rows = [];
  for (let k = 0; k < cells; ++k) {
    const at = page.readUInt16BE(root + 8 + 2 * k);
    const [length, rowid] = varint(page, at);
    const start = varint(page, rowid)[1];
    const fits = at >= cellsAt && length <= page.length - 35 && start + length <= page.length;
    const values = fits ? recordTexts(page.subarray(start, start + length)) : null;
    if (values === null) return `row ${k + 1} of its schema does not lie whole on its first page: ${whole}`;
    const [type, name, tbl_name, , sql] = values;
    rows.push({ type, name, tbl_name, sql });
  }
  return rowsRefusal(rows, schema) ?? (cells > schema.objects.length ? more : null);
}

// The varint at `at` of `bytes` (SQLite's: 7 bits a byte, most significant first, all 8 of a
// ninth) as [its value, where what follows it starts], that Infinity where it runs past `bytes`.
function varint(bytes, at) {
  let value = 0;
  for (let k = 0; k < 9 && at + k < bytes.length; ++k) {
    if (k === 8) return [value * 256 + bytes[at + k], at + 9];
    value = value * 128 + (bytes[at + k] & 0x7f);
    if (bytes[at + k] < 0x80) return [value, at + k + 1];
  }
  return [0, Infinity];
}

// The values of sqlite_schema's columns of the record `record`, each text as a string and any
// other value null (a column the record lacks is NULL to SQLite), or null where its header or a
// value runs past its end.
function recordTexts(record) {
  const [headerLength, first] = varint(record, 0);
  if (headerLength > record.length) return null;
  const values = [];
  for (let at = first, body = headerLength; values.length < SCHEMA_COLUMNS; ) {
    if (at >= headerLength) {
      values.push(null);
      continue;
    }
    const [type, next] = varint(record.subarray(0, headerLength), at);
    // A serial type of 12 or more is a blob (even) or a text (odd) of (type - 12) / 2 bytes.
    const length = type >= 12 ? Math.floor((type - 12) / 2) : [0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0][type];
    if (next === Infinity || body + length > record.length) return null;
    values.push(type >= 13 && type % 2 === 1 ? record.toString('utf8', body, body + length) : null);
    [at, body] = [next, body + length];
  }
  return values;
}

module.exports = { TIMETABLE_STORE, SHAPE_DATABASE, createStatements, schemaRefusal, schemaPageRefusal };
