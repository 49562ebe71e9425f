'use strict';
// Saved fare data for FareCatalog from a GTFS feed (a .zip or a folder of .txt files): the
// tables the fare catalog reads, each row an object of the columns the catalog reads, each cell
// exactly as the CSV holds it (every cell a string; an empty cell is the empty string). A feed
// without fare_products.txt is saved without that table, so the catalog prices it under Fares v1.
// Other columns (names, descriptions, positions, URLs the catalog does not print) are left out,
// so that a large region's stops fit the catalog's 16 MiB; data that still exceeds it is refused
// here rather than read as "The saved fare data could not be read" by every quote.

const fs = require('node:fs');
const path = require('node:path');
const { GtfsFeed, tableParser } = require('./gtfs-feed');

// The columns the fare catalog reads, by table, in ascending order (as the kernel's own JSON
// writer orders object keys: the catalog's reader keeps keys sorted, so sorted rows cost it least).
const FARE_COLUMNS = Object.fromEntries(Object.entries({
  agency: ['agency_id', 'agency_timezone', 'agency_fare_url'],
  routes: ['route_id', 'agency_id', 'network_id'],
  stops: ['stop_id', 'parent_station', 'stop_timezone', 'zone_id'],
  stop_areas: ['stop_id', 'area_id'],
  route_networks: ['route_id', 'network_id'],
  calendar: ['service_id', 'start_date', 'end_date', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'],
  calendar_dates: ['service_id', 'date', 'exception_type'],
  fare_attributes: ['fare_id', 'agency_id', 'price', 'currency_type', 'payment_method'],
  fare_rules: ['fare_id', 'route_id', 'origin_id', 'destination_id', 'contains_id'],
  fare_leg_rules: ['network_id', 'from_area_id', 'to_area_id', 'rule_priority', 'from_timeframe_group_id',
    'to_timeframe_group_id', 'transfer_only', 'fare_product_id'],
  fare_products: ['fare_product_id', 'fare_product_name', 'amount', 'currency', 'fare_media_id', 'rider_category_id'],
  fare_media: ['fare_media_id', 'fare_media_name'],
  rider_categories: ['rider_category_id', 'is_default_fare_category', 'rider_category_name'],
  timeframes: ['timeframe_group_id', 'start_time', 'end_time', 'service_id'],
}).map(([table, columns]) => [table, columns.sort()]));
const FARE_TABLES = Object.keys(FARE_COLUMNS);

// The longest saved fare data FareCatalog reads, in bytes of UTF-8.
const FARE_DATA_LIMIT_BYTES = 16 * 1024 * 1024;

// The fare tables of a feed, [name, rows] for each one it has, `order` (names of FARE_TABLES)
// giving their order; rows are read one at a time as they are taken.
function* feedTables(feedPath, order = FARE_TABLES) {
  if (fs.statSync(feedPath).isDirectory()) {
    for (const name of order) {
      const file = path.join(feedPath, `${name}.txt`);
      if (fs.existsSync(file)) yield [name, fileRows(file, `${name}.txt`)];
    }
  } else {
    const feed = new GtfsFeed(feedPath);
    for (const name of order) {
      if (feed.has(`${name}.txt`)) yield [name, feed.rows(`${name}.txt`)];
    }
  }
}

// name -> rows of every fare table the feed has.
function readFareTables(feedPath) {
  const tables = {};
  for (const [name, rows] of feedTables(feedPath)) tables[name] = [...rows];
  return tables;
}

// A table file of a feed folder is parsed by the parser of a zipped feed's tables (gtfs-feed.js),
// so that both give the same records, and as it is read, a piece at a time.
const PIECE_BYTES = 1024 * 1024;

// The records of the table file `file` (named `fileName` in errors), one at a time. Only a
// regular file is opened: a FIFO would block the thread.
function* fileRows(file, fileName) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    if (!fs.fstatSync(fd).isFile()) throw new Error(`${file} is not a regular file`);
    const parser = tableParser();
    let records = [];
    const push = (record) => records.push(record);
    for (;;) {
      // A fresh piece each time: the parser keeps the unfinished end of the last one.
      const piece = Buffer.allocUnsafe(PIECE_BYTES);
      const count = fs.readSync(fd, piece, 0, PIECE_BYTES, null);
      const error = parser.parse(count > 0 ? piece.subarray(0, count) : undefined, count === 0, push, () => {});
      if (error !== undefined) throw new Error(`${fileName}: ${error.message}`);
      const batch = records;
      records = [];
      yield* batch;
      if (count === 0) return;
    }
  } finally {
    fs.closeSync(fd);
  }
}

const isBlank = (value) => value === undefined || value === null || value === false || value === 0 || value === '';

// The stop cells that may be left out when blank, because the catalog reads a blank cell and a
// missing one alike: a stop's time zone and fare zone always; its parent station when null, or
// when empty and no stop area row has a blank stop (an empty parent is looked up among the
// stop areas by its empty text). `blankAreaStop`: whether a stop area row has a blank stop.
function stopCellsLeftBlank(blankAreaStop) {
  return {
    stop_timezone: isBlank,
    zone_id: isBlank,
    parent_station: (value) => value === undefined || value === null || (value === '' && !blankAreaStop),
  };
}

const LIMIT_TEXT = `${FARE_DATA_LIMIT_BYTES.toLocaleString('en-US')} bytes (16 MiB)`;
// Rows whose texts are joined into one string at a time, so that many short rows cost their text
// and not a string each.
const ROWS_JOINED = 4096;
const TABLES_PLACE = Symbol('tables');

// Saved fare data text made as rows arrive, the text JSON.stringify makes of { version: 1,
// tables, ...extra }: each row is written as its JSON text at once, with only the columns the
// catalog reads, and the text is counted in bytes of UTF-8 as it grows, so that data past the
// catalog's limit is refused at the row that takes it past, having held no more than the limit.
// `prefix` starts the messages of a refusal.
class FareDataWriter {
  constructor(extra, prefix = '') {
    this.prefix = prefix;
    const whole = { version: 1, tables: TABLES_PLACE, ...extra };
    // Each top-level member as JSON.stringify writes it in the object ('' for one it leaves out),
    // the tables' as null.
    this.members = Object.keys(whole)
      .map((key) => (whole[key] === TABLES_PLACE ? null : JSON.stringify({ [key]: whole[key] }).slice(1, -1)))
      .filter((member) => member !== '');
    // Tables that `extra` replaces are read, not written.
    this.written = this.members.includes(null);
    this.tables = new Map();  // name -> { label, leftOut, columns, chunks, pending, rows } or the text of its member
    this.current = null;
    this.bytes = Buffer.byteLength(this.assemble(''));
  }

  // The whole text with `tablesText` for the tables.
  assemble(tablesText) {
    return `{${this.members.map((member) => member ?? `"tables":{${tablesText}}`).join(',')}}`;
  }

  // Starts table `name` (named `label` in a refusal): its rows keep the cells FARE_COLUMNS
  // names, less those a test of `leftOut` (column -> test) finds blank.
  table(name, label, leftOut = {}) {
    this.current = { label, leftOut, columns: FARE_COLUMNS[name], chunks: [], pending: [], rows: 0 };
    if (!this.written) return;
    this.tables.set(name, this.current);
    this.bytes += Buffer.byteLength(`"${name}":[]`) + (this.tables.size > 1 ? 1 : 0);
  }

  // Table `name` written as it is, as a member of the tables (not an array of rows).
  value(name, value) {
    const member = JSON.stringify({ [name]: value }).slice(1, -1);
    if (member === '' || !this.written) return;
    this.tables.set(name, member);
    this.bytes += Buffer.byteLength(member) + (this.tables.size > 1 ? 1 : 0);
  }

  // Adds `row` to the current table: an object with its kept cells, anything else as it is.
  row(row) {
    const table = this.current;
    table.rows += 1;
    if (!this.written) return;
    const comma = table.rows > 1 ? 1 : 0;
    let text;
    if (row === null || typeof row !== 'object' || Array.isArray(row)) {
      text = JSON.stringify([row]).slice(1, -1);
    } else {
      const kept = {};
      // What the row's text takes at least (a text cell's JSON has a byte for each of its UTF-16
      // units and its key's, and five for the quotes and colon): a row of one huge cell is
      // refused before its text is made.
      let least = 2;
      for (const column of table.columns) {
        const cell = row[column];
        if (Object.hasOwn(row, column) && !table.leftOut[column]?.(cell)) {
          kept[column] = cell;
          if (typeof cell === 'string') least += column.length + cell.length + 5;
        }
      }
      if (this.bytes + comma + least > FARE_DATA_LIMIT_BYTES) this.refuse();
      text = JSON.stringify(kept);
    }
    const bytes = Buffer.byteLength(text);
    if (this.bytes + comma + bytes > FARE_DATA_LIMIT_BYTES) this.refuse();
    this.bytes += comma + bytes;
    table.pending.push(text);
    if (table.pending.length === ROWS_JOINED) {
      table.chunks.push(table.pending.join(','));
      table.pending = [];
    }
  }

  refuse() {
    const { rows, label } = this.current;
    throw new Error(`${this.prefix}saved fare data exceeds the fare catalog's limit of ${LIMIT_TEXT} at row `
      + `${rows.toLocaleString('en-US')} of ${label}, even with only the columns it reads`);
  }

  // The whole text, its tables in the order of FARE_TABLES. Throws when it exceeds what the
  // catalog reads (the members and tables around the rows took it past the limit).
  text() {
    const members = [];
    for (const name of FARE_TABLES) {
      const table = this.tables.get(name);
      if (typeof table === 'string') members.push(table);
      else if (table) members.push(`"${name}":[${[...table.chunks, ...table.pending].join(',')}]`);
    }
    const text = this.assemble(members.join(','));
    const bytes = Buffer.byteLength(text);
    if (bytes > FARE_DATA_LIMIT_BYTES) {
      throw new Error(`${this.prefix}saved fare data of ${bytes.toLocaleString('en-US')} bytes exceeds the fare catalog's limit of `
        + `${LIMIT_TEXT}, even with only the columns it reads`);
    }
    return text;
  }
}

// The saved fare data text of `tables` (name -> rows, as readFareTables gives them): the fare
// tables among them, each row with only the columns the catalog reads; `extra` adds top-level
// keys (source, unavailableReason). Throws when the text exceeds what the catalog reads.
function fareDataText(tables, extra = {}) {
  const leftOut = { stops: stopCellsLeftBlank((tables.stop_areas ?? []).some((row) => isBlank(row?.stop_id))) };
  const writer = new FareDataWriter(extra);
  for (const name of FARE_TABLES) {
    if (!Object.hasOwn(tables, name)) continue;
    const rows = tables[name];
    if (!Array.isArray(rows)) {
      writer.value(name, rows);
      continue;
    }
    writer.table(name, `table ${name}`, leftOut[name]);
    for (let k = 0; k < rows.length; k += 1) writer.row(rows[k]);
  }
  return writer.text();
}

// Whether saved fare data `text` (as fareDataText writes it) may hold a price: unless its tables
// have no row of fare_attributes.txt (GTFS Fares v1) and none of fare_products.txt (v2). Text
// the catalog cannot read may: its quotes say why they are unavailable.
function faresPublished(text) {
  let saved;
  try {
    saved = JSON.parse(text);
  } catch {
    return true;
  }
  const tables = saved?.tables;
  if (tables === null || typeof tables !== 'object') return true;
  const none = (name) => tables[name] === undefined || (Array.isArray(tables[name]) && tables[name].length === 0);
  return !(none('fare_attributes') && none('fare_products'));
}

// The saved fare data text of a feed; `extra` adds top-level keys (source, unavailableReason).
// The tables are read a row at a time and each row's kept cells written at once, so data past
// the catalog's limit is refused at the row that takes it past, naming the feed and its file.
// The stop areas are read first: whether one names a blank stop decides the stops' cells.
function savedFareData(feedPath, extra = {}) {
  const writer = new FareDataWriter(extra, `${feedPath}: `);
  let blankAreaStop = false;
  const order = ['stop_areas', ...FARE_TABLES.filter((name) => name !== 'stop_areas')];
  for (const [name, rows] of feedTables(feedPath, order)) {
    writer.table(name, `${name}.txt`, name === 'stops' ? stopCellsLeftBlank(blankAreaStop) : undefined);
    for (const row of rows) {
      if (name === 'stop_areas' && isBlank(row.stop_id)) blankAreaStop = true;
      writer.row(row);
    }
  }
  return writer.text();
}

module.exports = {
  FARE_TABLES, FARE_COLUMNS, FARE_DATA_LIMIT_BYTES, readFareTables, fareDataText, savedFareData, faresPublished,
};
