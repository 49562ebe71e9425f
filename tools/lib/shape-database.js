'use strict';
// The shape database that ShapeGeometrySource reads: one SQLite table of shape points built
// from a GTFS feed's shapes.txt, and the stop sequences of the feed's trips that name a shape
// (what a host aligns on those shapes).

const fs = require('node:fs');
const Database = require('better-sqlite3');
const { GtfsFeed, stopPosition } = require('./gtfs-feed');
const { temporaryFile, writeError } = require('./folder-files');
const { SHAPE_DATABASE, createStatements } = require('./store-schema');


// A finite number from a GTFS text field, or null.
function number(text) {
  if (text === undefined || text.trim() === '') return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

// Writes `outPath` (under a temporary name of this run's own, renamed into place) from the
// feed's shapes.txt, read row by row. Rows with a blank, unreadable or out-of-range coordinate, a
// sequence that is not a whole number, or a sequence already seen for their shape are left out
// and counted. A write that fails (a full disk) names the file and leaves none behind.
function writeShapeDatabase(feed, outPath) {
  const rows = feed.rows('shapes.txt');
  const tmpPath = temporaryFile(outPath);
  const summary = { shapes: 0, points: 0, skippedRows: 0 };
  let db;
  try {
    db = new Database(tmpPath);
    db.pragma('journal_mode = OFF');
    db.pragma('synchronous = OFF');
    db.exec(createStatements(SHAPE_DATABASE, 'table'));
    const insert = db.prepare('INSERT OR IGNORE INTO shape_points VALUES (?, ?, ?, ?)');
    const shapes = new Set();
    db.transaction(() => {
      for (const row of rows) {
        const shapeId = row.shape_id;
        const lon = number(row.shape_pt_lon);
        const lat = number(row.shape_pt_lat);
        const sequence = number(row.shape_pt_sequence);
        const placed = Math.abs(lon) <= 180 && Math.abs(lat) <= 90; // false for null too
        if (!shapeId || !placed || sequence === null || !Number.isSafeInteger(sequence)) {
          ++summary.skippedRows;
          continue;
        }
        if (insert.run(shapeId, sequence, lon, lat).changes === 0) {
          ++summary.skippedRows;
          continue;
        }
        shapes.add(shapeId);
        ++summary.points;
      }
      summary.shapes = shapes.size;
      const info = db.prepare('INSERT INTO store_info VALUES (?, ?)');
      info.run('feed', String(feed.zipPath).split('/').pop());
      for (const [key, value] of Object.entries(summary)) info.run(key, String(value));
    })();
    db.close();
    fs.renameSync(tmpPath, outPath);
  } catch (error) {
    if (db?.open) db.close();
    fs.rmSync(tmpPath, { force: true });
    // SQLite's errors here are the file's ("database or disk is full"); the feed's name the feed.
    throw error.code?.startsWith('SQLITE_') || error.syscall === 'rename' ? writeError(outPath, error) : error;
  }
  return summary;
}

// The trips that name a shape, each with its stops' coordinates in stop_sequence order as
// flat longitude, latitude values: [{ tripId, shapeId, stops: Float64Array }]. Stop times
// whose stop has no coordinates (or coordinates out of range) are left out; of rows sharing a
// stop_id or trip_id the first counts.
function readTripShapes(feed) {
  const coordinates = new Map();
  for (const stop of feed.rows('stops.txt')) {
    if (coordinates.has(stop.stop_id)) continue;
    const position = stopPosition(stop);
    coordinates.set(stop.stop_id, position && [position.lon, position.lat]);
  }
  const shapeOf = new Map();
  for (const trip of feed.rows('trips.txt')) {
    if (!shapeOf.has(trip.trip_id)) shapeOf.set(trip.trip_id, trip.shape_id);
  }
  for (const [tripId, shapeId] of shapeOf) if (!shapeId) shapeOf.delete(tripId);
  const stopTimes = new Map();
  for (const row of feed.rows('stop_times.txt')) {
    if (!shapeOf.has(row.trip_id)) continue;
    const at = coordinates.get(row.stop_id);
    const sequence = number(row.stop_sequence);
    if (!at || sequence === null) continue;
    if (!stopTimes.has(row.trip_id)) stopTimes.set(row.trip_id, []);
    stopTimes.get(row.trip_id).push([sequence, at]);
  }
  const trips = [];
  for (const [tripId, list] of stopTimes) {
    list.sort((a, b) => a[0] - b[0]);
    trips.push({ tripId, shapeId: shapeOf.get(tripId), stops: Float64Array.from(list.flatMap(([, at]) => at)) });
  }
  return trips;
}

module.exports = { writeShapeDatabase, readTripShapes, GtfsFeed };
