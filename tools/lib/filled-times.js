'use strict';
// The stop times of a timetable store whose times the feed left blank and gtfs-to-store filled
// in (table `filled_stop_times`), and what they make of one ride: which of the times a rider is
// shown are estimates, and how many filled times the ride rests on (the engine journey's
// `bridgedUntimedGapCount`, which formatPublicResult turns into "source_time_limitations").
//
// It also knows which stored trips are runs of a trip of frequencies.txt: a run is stored as
// "<trip_id>@<HH:MM:SS>" of its first departure, and the rows of `filled_stop_times` and the
// trip records of city.json are keyed by its template (the feed trip). The store's table
// `frequency_runs` names each run's template. A store written before that table existed is
// read by the rule its ids follow: a stored trip is a run when its id is another id, which no
// stored trip has, then "@" and its own first departure, and no row names it. A trip's own
// rows and record come first, so one that only looks like a run keeps its own.
//
// A store written before the table existed tells no filled times: every time reads as given.
// Anything else the table holds that gtfs-to-store never writes is refused, naming the file.

const fs = require('node:fs');
const Database = require('better-sqlite3');
const { formatTimeOfDay } = require('./clock');
const { TIMETABLE_STORE, schemaPageRefusal, schemaRefusal } = require('./store-schema');
const {
  databaseBytes, headerMode, openRegularFile, readHeldBytes, sideBeside, DATABASE_HEADER_BYTES,
} = require('./folder-files');

const NONE = new Map();
const COLUMNS = ['trip_id', 'stop_sequence', 'arrival_filled', 'departure_filled'];

// What `read(db)` returns of the timetable store at `storePath`, opened read-only and closed
// again: a tool's read of a store by its name (a city opened reads its store in the kernel, which
// reads it through the descriptor it holds, copying nothing). The path is opened once, without blocking, and what it opened is checked to be a
// regular file (a FIFO would keep a reader waiting for a writer); SQLite then reads that very
// file's bytes, as many as its header counts (databaseBytes), taken through the descriptor into
// memory: better-sqlite3 takes no URI, so no immutable open of a name, which SQLite would look up
// again. No file put at the store's name or beside it meanwhile is read, and nothing is ever
// written beside it. Refused unread: a
// store whose header says it is not written with a rollback journal (headerMode), and a store
// with a journal, a write-ahead log or its index beside it (refuseSides), which SQLite would
// roll the store back with or read it through, and one whose schema holds other than
// gtfs-to-store writes (./store-schema.js: "it holds view connections, which gtfs-to-store never
// writes"), whose queries could make values of any length: read as written, every value read is
// some of the bytes read. The schema is checked in the bytes before SQLite parses it
// (schemaPageRefusal: the tool's statements on the first page alone, whose parse is a page's
// worth; "its first page does not hold its schema whole ..."), and again as SQLite read it. A
// file put beside the store while it was read is refused once read.
// What fails names the store: "cannot open the timetable store <path>: <why>", "cannot read the
// timetable store <path>: <SQLite's words>" (the error SQLite threw its cause), the refusal of a
// file beside it, or what `read` threw.
function readTimetableStore(storePath, read) {
  const cannot = (why, cause) => Object.assign(new Error(`cannot open the timetable store ${storePath}: ${why}`, { cause }),
    { code: cause?.code });
  const unreadable = (error) => cannot(error.code === 'ENOTREG' ? 'it is not a regular file' : error.code === 'ENOENT'
    ? 'there is no such file' : `it cannot be read (${error.code ?? error.message})`, error);
  let bytes;
  try {
    const fd = openRegularFile(storePath);
    try {
      bytes = readHeldBytes(fd, databaseBytes(readHeldBytes(fd, DATABASE_HEADER_BYTES), fs.fstatSync(fd).size));
    } finally {
      fs.closeSync(fd);
    }
  } catch (error) {
    throw unreadable(error);
  }
  const mode = headerMode(bytes);
  if (mode !== null) {
    throw cannot(`it is a database ${mode}, which gtfs-to-store never writes (it writes its stores with a rollback journal)`);
  }
  const refusal = schemaPageRefusal(bytes, TIMETABLE_STORE);
  if (refusal !== null) throw cannot(refusal);
  refuseSides(storePath);
  let db;
  try {
    db = new Database(bytes, { readonly: true });
  } catch (error) {
    throw cannot(error.message, error);
  }
  try {
    const parsed = schemaRefusal(db, TIMETABLE_STORE);
    if (parsed !== null) throw cannot(parsed);
    return read(db);
  } catch (error) {
    if (!/^SQLITE_/.test(error.code ?? '')) throw error;
    throw Object.assign(new Error(`cannot read the timetable store ${storePath}: ${error.message}`, { cause: error }), { code: error.code });
  } finally {
    db.close();
    refuseSides(storePath);
  }
}

// Throws where a journal, a write-ahead log or its index lies beside the timetable store at
// `storePath` (sideBeside): "the timetable store <path> cannot be read beside <path>-wal, a
// write-ahead log SQLite would read it through, which gtfs-to-store never writes (it writes its
// stores without one): remove <path>-wal", naming that file (`error.file`); such a file is to be
// removed (`error.advised`), or the store written again, which takes it with it.
function refuseSides(storePath) {
  const beside = sideBeside(storePath);
  if (beside === null) return;
  const file = `${storePath}${beside.side}`;
  throw Object.assign(new Error(`the timetable store ${storePath} cannot be read beside ${file}, ${beside.what('it')}, which `
    + `gtfs-to-store never writes (it writes its stores without one): remove ${file}`), { file, advised: true });
}

class FilledStopTimes {
  // rows: [{ tripId, sequence, arrival, departure }], arrival and departure true when filled;
  // templates: Map of each stored run of a frequency trip to its feed trip_id.
  constructor(rows = [], templates = new Map()) {
    this.templates = templates;
    this.trips = new Map();
    for (const { tripId, sequence, arrival, departure } of rows) {
      if (!this.trips.has(tripId)) this.trips.set(tripId, new Map());
      this.trips.get(tripId).set(sequence, { arrival: Boolean(arrival), departure: Boolean(departure) });
    }
  }

  // The table of the store at `storePath`, read-only; no rows when the store predates it. Read
  // here, by the store's name, for a tool; a city opened reads them with its timetable, in the
  // kernel's read of the store (fromTables).
  static read(storePath) {
    return FilledStopTimes.fromTables(readTimetableStore(storePath, storeTables), storePath);
  }

  // The filled stop times of the timetable store at `storePath` (named in refusals) from its side
  // tables as the kernel's readServiceTimetable reads them with `storeTables` (storeTablesJson,
  // parsed): the rows of filled_stop_times and frequency_runs, and the stored trips they name.
  // Anything gtfs-to-store never writes is refused: "malformed timetable store <path>: <why>".
  static fromTables(tables, storePath) {
    const malformed = (what) => new Error(`malformed timetable store ${storePath}: ${what}`);
    if (tables === null || typeof tables !== 'object' || !Array.isArray(tables.storedTrips)) {
      throw malformed('its side tables were not read');
    }
    const table = tables.filledStopTimes;
    if (table !== null) {
      const columns = new Set(table.columns);
      const missing = COLUMNS.filter((column) => !columns.has(column));
      if (missing.length > 0) throw malformed(`table filled_stop_times has no column ${missing.join(', ')}`);
    }
    let stored;
    let templates;
    try {
      stored = storedTrips(tables.storedTrips);
      templates = frequencyTemplates(tables, stored);
    } catch (error) {
      throw malformed(error.message);
    }
    if (table === null) return new FilledStopTimes([], templates);
    const rows = table.rows.map((row, k) => checkedRow(row, k + 1, malformed));
    checkAgainstHops(rows, templates, stored, malformed);
    return new FilledStopTimes(rows, templates);
  }

  // The feed trip a stored trip stands for: the template of a run, else the trip itself.
  templateOf(tripId) {
    return this.templates.get(tripId) ?? tripId;
  }

  // The filled stop times of a stored trip by stop sequence; a run's are its template's.
  ofTrip(tripId) {
    return this.trips.get(tripId) ?? this.trips.get(this.templateOf(tripId)) ?? NONE;
  }

  // The ride on trip `trip` of the timetable read `t` (readServiceTimetable's result, every hop
  // of the trip from its first one read onwards) from the hop of sequence `boardSequence` to
  // the hop of sequence `alightSequence`, as the journey chain names it:
  //   departureEstimated  the boarding stop's departure was filled in
  //   arrivalEstimated    the alighting stop's arrival was filled in
  //   passedEstimated     per stop passed between them, in order: a time of it was filled in
  //   bridgedUntimedGapCount  the ride's stop times with a filled time it uses (the boarding
  //                       departure, the alighting arrival, a passed stop's either), each once
  ride(t, trip, boardSequence, alightSequence) {
    const filled = this.ofTrip(t.tripIds[trip]);
    const ridden = [];
    let alighting = null;
    for (let s = t.tripStart[trip]; s < t.tripStart[trip + 1]; ++s) {
      if (t.sequence[s] > alightSequence) {
        // The stop time a hop reaches is the one the next hop leaves from.
        alighting = t.sequence[s];
        break;
      }
      if (t.sequence[s] >= boardSequence) ridden.push(t.sequence[s]);
    }
    // After the trip's last hop comes its last stop time, which no hop leaves from. The store
    // names no stop time past it, so a filled stop time after that hop (read checks there is
    // at most one) is this one.
    if (alighting === null) {
      for (const sequence of filled.keys()) {
        if (sequence > alightSequence && (alighting === null || sequence < alighting)) alighting = sequence;
      }
    }
    const departureEstimated = filled.get(ridden[0])?.departure === true;
    const arrivalEstimated = filled.get(alighting)?.arrival === true;
    const passedEstimated = ridden.slice(1).map((sequence) => filled.has(sequence));
    return {
      departureEstimated,
      arrivalEstimated,
      passedEstimated,
      bridgedUntimedGapCount: departureEstimated + arrivalEstimated + passedEstimated.filter(Boolean).length,
    };
  }
}

// The side tables of the timetable store open as `db`, as the kernel's readServiceTimetable
// reads them with `storeTables` (its storeTablesJson): values as SQLite gives them, a table that
// is not there null.
//   storeInfo        [key, value] of each row of store_info
//   filledStopTimes  { columns, rows }: the columns of filled_stop_times, and its rows' trip_id,
//                    stop_sequence, arrival_filled and departure_filled (none where a column of
//                    them is missing)
//   frequencyRuns    { rows }: trip_id and template_trip_id of each row of frequency_runs, or
//                    { error } where they cannot be read
//   storedTrips      [trip_id, first departure, last stop_sequence, own] of each stored trip that
//                    may be a run of a frequency trip (its id holds '@') or has rows of
//                    filled_stop_times (`own` 1) of its own
//   storedTemplates  where frequency_runs is not there, the stored trips whose id is what a stored
//                    trip's id holds before its last '@'
// Each value is read once, but those of connections twice (the stored trips, then their
// templates), within twice the store's bytes (refuseValuesPastStore).
function storeTables(db) {
  const isTable = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?").pluck();
  const present = new Set(['connections', 'filled_stop_times', 'frequency_runs', 'store_info'].filter((table) => isTable.get(table) !== undefined));
  const exists = (table) => present.has(table);
  refuseValuesPastStore(db, [...present]);
  const tables = { storeInfo: null, filledStopTimes: null, frequencyRuns: null, storedTrips: [], storedTemplates: null };
  if (exists('store_info')) tables.storeInfo = db.prepare('SELECT key, value FROM store_info').raw().all();
  let own = '0';
  if (exists('filled_stop_times')) {
    const columns = db.prepare("SELECT name FROM pragma_table_info('filled_stop_times')").pluck().all();
    const whole = COLUMNS.every((column) => columns.includes(column));
    tables.filledStopTimes = { columns, rows: whole ? db.prepare(`SELECT ${COLUMNS.join(', ')} FROM filled_stop_times`).raw().all() : [] };
    if (columns.includes('trip_id')) own = 'trip_id IN (SELECT trip_id FROM filled_stop_times)';
  }
  tables.storedTrips = db.prepare(`SELECT trip_id, MIN(departure), MAX(stop_sequence), ${own} AS own FROM connections `
    + `WHERE instr(trip_id, '@') > 0 OR own GROUP BY trip_id`).raw().all();
  if (exists('frequency_runs')) {
    try {
      tables.frequencyRuns = { rows: db.prepare('SELECT trip_id, template_trip_id FROM frequency_runs').raw().all() };
    } catch (error) {
      tables.frequencyRuns = { error: error.message };
    }
  } else {
    // Each id cut at its last '@' here, once: SQL has no such cut but through rtrim() with the
    // id's own characters, whose cost grows with their count squared.
    const cut = tables.storedTrips.map(([tripId]) => (typeof tripId === 'string' && tripId.lastIndexOf('@') > 0
      ? tripId.slice(0, tripId.lastIndexOf('@')) : null));
    tables.storedTemplates = db.prepare('SELECT DISTINCT trip_id FROM connections WHERE trip_id IN (SELECT value FROM json_each(?))')
      .pluck().all(JSON.stringify([...new Set(cut.filter((id) => id !== null))]));
  }
  return tables;
}

// Throws, in SQLite's words for a damaged database ("database disk image is malformed"), where the
// text and blob values of `tables` of the store open as `db` hold more bytes than the store. A
// sound store keeps each value once in its file, so that they hold fewer together (about half of
// it); a damaged or hostile one may have many rows hand their values on to one run of overflow
// pages, which SQLite reads as each row's own (only an integrity check tells), so that a store of
// a few MB gives values of GBs, each read costing its bytes. The values are counted from each
// row's header, before any is read: typeof() and octet_length() take a value's type and length
// from it, reading none of its bytes.
function refuseValuesPastStore(db, tables) {
  const storeBytes = db.pragma('page_count', { simple: true }) * db.pragma('page_size', { simple: true });
  let bytes = 0;
  for (const table of tables) {
    const columns = db.prepare('SELECT name FROM pragma_table_info(?)').pluck().all(table);
    const valueBytes = columns.map((column) => `iif(typeof("${column}") IN ('text', 'blob'), octet_length("${column}"), 0)`);
    bytes += db.prepare(`SELECT total(${valueBytes.join(' + ')}) FROM "${table}"`).pluck().get();
    if (bytes > storeBytes) throw new Database.SqliteError('database disk image is malformed', 'SQLITE_CORRUPT');
  }
}

// The stored trips that may be runs of a frequency trip (their id holds '@') or have filled
// stop times of their own, from the rows `storedTrips` (storeTables): id -> { firstDeparture,
// lastHop, ownRows } (the earliest departure, which is its first hop's since a trip's times never
// decrease, the sequence of its last hop, and whether rows of the table name it). Other trips
// need no look, which spares a sort of every connection.
function storedTrips(rows) {
  const trips = new Map();
  for (const row of rows) {
    const [tripId, firstDeparture, lastHop, ownRows] = Array.isArray(row) ? row : [];
    if (typeof tripId === 'string') trips.set(tripId, { firstDeparture, lastHop, ownRows: ownRows === 1 });
  }
  return trips;
}

// Each stored run of a frequency trip and its template: as the store records them, or for an
// older store by the rule in the header.
function frequencyTemplates(tables, stored) {
  if (tables.frequencyRuns !== null) return recordedRuns(tables.frequencyRuns);
  const candidates = new Map();
  for (const [tripId, { firstDeparture, ownRows }] of stored) {
    const at = tripId.lastIndexOf('@');
    // A run has no rows of its own: its template's stand for it.
    if (at <= 0 || ownRows || !Number.isSafeInteger(firstDeparture) || firstDeparture < 0) continue;
    if (tripId.slice(at + 1) === formatTimeOfDay(firstDeparture)) candidates.set(tripId, tripId.slice(0, at));
  }
  // A template that is a stored trip itself makes its "runs" trips of their own.
  const storedTemplates = new Set(tables.storedTemplates ?? []);
  for (const [tripId, template] of candidates) if (storedTemplates.has(template)) candidates.delete(tripId);
  return candidates;
}

// The rows of `frequency_runs` ({ rows } or { error }, storeTables): run trip id -> template
// trip id, both non-empty text.
function recordedRuns(table) {
  if (table.error !== undefined || !Array.isArray(table.rows)) throw new Error(`table frequency_runs cannot be read: ${table.error}`);
  const runs = new Map();
  table.rows.forEach((row, k) => {
    const [tripId, template] = Array.isArray(row) ? row : [];
    if (typeof tripId !== 'string' || tripId === '' || typeof template !== 'string' || template === '') {
      throw new Error(`frequency_runs row ${k + 1} does not name a run and its template: ${JSON.stringify(row)}`);
    }
    runs.set(tripId, template);
  });
  return runs;
}

// Row k of the table as { tripId, sequence, arrival, departure }: a trip id, a stop sequence
// (a whole number) and two flags, each 0 or 1 and one of them 1 (a row names a stop time with
// a filled time). Anything else, such as 'no', -1 or 2 for a flag, is refused.
function checkedRow([tripId, sequence, arrival, departure], k, malformed) {
  const where = `filled_stop_times row ${k}`;
  if (typeof tripId !== 'string' || tripId === '') throw malformed(`${where}: trip_id ${JSON.stringify(tripId)} is not a trip id`);
  if (!Number.isSafeInteger(sequence) || sequence < 0) {
    throw malformed(`${where}: stop_sequence ${JSON.stringify(sequence)} is not a whole number`);
  }
  for (const [column, value] of [['arrival_filled', arrival], ['departure_filled', departure]]) {
    if (value !== 0 && value !== 1) throw malformed(`${where}: ${column} ${JSON.stringify(value)} is neither 0 nor 1`);
  }
  if (arrival === 0 && departure === 0) throw malformed(`${where}: neither time of the stop time is filled`);
  return { tripId, sequence, arrival: arrival === 1, departure: departure === 1 };
}

// The rows against the stored trips: each names a stored trip or the template of stored runs,
// once per stop time, and at most one names a stop time after the trip's last hop (its last
// stop time, whose arrival or departure was taken from the other: never both filled).
function checkAgainstHops(rows, templates, stored, malformed) {
  const lastHop = new Map();
  for (const [tripId, { lastHop: sequence }] of stored) {
    const template = templates.get(tripId) ?? tripId;
    lastHop.set(template, Math.max(lastHop.get(template) ?? -Infinity, sequence));
  }
  const seen = new Map();
  const after = new Map();
  for (const { tripId, sequence, arrival, departure } of rows) {
    const trip = JSON.stringify(tripId);
    if (!lastHop.has(tripId)) throw malformed(`filled_stop_times names trip ${trip}, which the store does not hold`);
    if (!seen.has(tripId)) seen.set(tripId, new Set());
    if (seen.get(tripId).has(sequence)) throw malformed(`filled_stop_times names stop_sequence ${sequence} of trip ${trip} twice`);
    seen.get(tripId).add(sequence);
    if (sequence <= lastHop.get(tripId)) continue;
    if (arrival && departure) {
      throw malformed(`filled_stop_times fills both times of the last stop time of trip ${trip} (stop_sequence ${sequence})`);
    }
    if (after.has(tripId)) {
      throw malformed(`filled_stop_times names stop_sequence ${after.get(tripId)} and ${sequence} of trip ${trip} after its `
        + `last hop (stop_sequence ${lastHop.get(tripId)}): a trip has one stop time there`);
    }
    after.set(tripId, sequence);
  }
}

module.exports = { FilledStopTimes, readTimetableStore, refuseSides, storeTables };
