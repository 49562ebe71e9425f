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
const { GtfsFeed, parseTable } = require('./gtfs-feed');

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

// name -> rows of every fare table the feed has.
function readFareTables(feedPath) {
  const tables = {};
  if (fs.statSync(feedPath).isDirectory()) {
    for (const name of FARE_TABLES) {
      const file = path.join(feedPath, `${name}.txt`);
      if (fs.existsSync(file)) tables[name] = parseTable(fs.readFileSync(file), `${name}.txt`);
    }
  } else {
    const feed = new GtfsFeed(feedPath);
    for (const name of FARE_TABLES) {
      if (feed.has(`${name}.txt`)) tables[name] = feed.table(`${name}.txt`);
    }
  }
  return tables;
}

const isBlank = (value) => value === undefined || value === null || value === false || value === 0 || value === '';

// The stop cells that may be left out when blank, because the catalog reads a blank cell and a
// missing one alike: a stop's time zone and fare zone always; its parent station when null, or
// when empty and no stop area row has a blank stop (an empty parent is looked up among the
// stop areas by its empty text).
function stopCellsLeftBlank(tables) {
  const blankAreaStop = (tables.stop_areas ?? []).some((row) => isBlank(row?.stop_id));
  return {
    stop_timezone: isBlank,
    zone_id: isBlank,
    parent_station: (value) => value === undefined || value === null || (value === '' && !blankAreaStop),
  };
}

// The saved fare data text of `tables` (name -> rows, as readFareTables gives them): the fare
// tables among them, each row with only the columns the catalog reads; `extra` adds top-level
// keys (source, unavailableReason). Throws when the text exceeds what the catalog reads.
function fareDataText(tables, extra = {}) {
  const leftOut = { stops: stopCellsLeftBlank(tables) };
  const saved = {};
  for (const name of FARE_TABLES) {
    if (!Object.hasOwn(tables, name)) continue;
    const rows = tables[name];
    if (!Array.isArray(rows)) {
      saved[name] = rows;
      continue;
    }
    const blankLeftOut = leftOut[name] ?? {};
    saved[name] = rows.map((row) => {
      if (row === null || typeof row !== 'object' || Array.isArray(row)) return row;
      const kept = {};
      for (const column of FARE_COLUMNS[name]) {
        if (Object.hasOwn(row, column) && !blankLeftOut[column]?.(row[column])) kept[column] = row[column];
      }
      return kept;
    });
  }
  const text = JSON.stringify({ version: 1, tables: saved, ...extra });
  const bytes = Buffer.byteLength(text);
  if (bytes > FARE_DATA_LIMIT_BYTES) {
    throw new Error(`saved fare data of ${bytes.toLocaleString('en-US')} bytes exceeds the fare catalog's limit of `
      + `${FARE_DATA_LIMIT_BYTES.toLocaleString('en-US')} bytes (16 MiB), even with only the columns it reads`);
  }
  return text;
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
function savedFareData(feedPath, extra = {}) {
  const tables = readFareTables(feedPath);
  try {
    return fareDataText(tables, extra);
  } catch (error) {
    throw new Error(`${feedPath}: ${error.message}`, { cause: error });
  }
}

module.exports = {
  FARE_TABLES, FARE_COLUMNS, FARE_DATA_LIMIT_BYTES, readFareTables, fareDataText, savedFareData, faresPublished,
};
