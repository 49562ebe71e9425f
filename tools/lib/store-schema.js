'use strict';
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
  let refusal = null;
  for (const { type, name, tbl_name: table, sql } of db.prepare('SELECT type, name, tbl_name, sql FROM main.sqlite_master').all()) {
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

module.exports = { TIMETABLE_STORE, SHAPE_DATABASE, createStatements, schemaRefusal };
