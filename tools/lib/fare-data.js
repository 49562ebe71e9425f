'use strict';
// Saved fare data for FareCatalog from a GTFS feed (a .zip or a folder of .txt files): the
// tables the fare catalog reads, each row an object of column name to cell text, exactly as
// the CSV holds it (every cell a string; an empty cell is the empty string). A feed without
// fare_products.txt is saved without that table, so the catalog prices it under Fares v1.

const fs = require('node:fs');
const path = require('node:path');
const { GtfsFeed, parseTable } = require('./gtfs-feed');

const FARE_TABLES = [
  'agency', 'routes', 'stops', 'stop_areas', 'route_networks', 'calendar', 'calendar_dates',
  'fare_attributes', 'fare_rules', 'fare_leg_rules', 'fare_products', 'fare_media', 'rider_categories', 'timeframes',
];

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

// The saved fare data text of a feed; `extra` adds top-level keys (source, unavailableReason).
// Each row's columns are written in ascending order, as the kernel's own JSON writer orders
// object keys: the catalog's reader keeps keys sorted, so sorted rows cost it least.
function savedFareData(feedPath, extra = {}) {
  const tables = readFareTables(feedPath);
  for (const rows of Object.values(tables)) {
    for (let i = 0; i < rows.length; i += 1) rows[i] = Object.fromEntries(Object.entries(rows[i]).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  }
  return JSON.stringify({ version: 1, tables, ...extra });
}

module.exports = { FARE_TABLES, readFareTables, savedFareData };
