'use strict';
// ShapeGeometrySource over shape databases made here: column conversions, sequence order,
// shapes too short to return, paths that must not be opened or created, closing, and the
// GTFS tool that writes the database from a feed's shapes.txt.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const AdmZip = require('adm-zip');
const Database = require('better-sqlite3');
const { ShapeGeometry, ShapeGeometrySource } = require('../..');
const { GtfsFeed } = require('../../tools/lib/gtfs-feed');
const { writeShapeDatabase, readTripShapes } = require('../../tools/lib/shape-database');
const { SHAPE_DATABASE, declareAsWritten, shapeStatement } = require('./helpers/stores');

const fails = (call, code, message) =>
  assert.throws(call, (e) => e instanceof Error && e.code === code && (message instanceof RegExp ? message.test(e.message) : e.message === message), String(message));

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-shapes-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A shape database of `rows` as gtfs-to-shapes declares it, their values of any kind, as only a
// hostile writer's bytes hold them under that declaration (which would make the texts numbers and
// refuse a NULL).
function database(file, rows) {
  const db = new Database(file);
  db.exec('CREATE TABLE shape_points(shape_id, sequence, lon, lat, PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID');
  const insert = db.prepare('INSERT INTO shape_points VALUES (?, ?, ?, ?)');
  for (const row of rows) insert.run(...row);
  declareAsWritten(db, SHAPE_DATABASE, 'shape_points');
  db.close();
  return file;
}

const pointsOf = (shape) => [...shape.legPolyline(0, shape.pointCount - 1).coordinates];

test('readShape converts each column kind and reads points in sequence order', (t) => {
  const file = database(path.join(tempDir(t), 'shapes.sqlite'), [
    ['a', 4, 3, 4], ['a', 1, 1, 2], ['a', 2, null, ''], ['a', 3, ' 2.5 ', '\t3e0 '],
    ['a', 5, Buffer.from([1]), 1], ['a', 6, 'junk', 1], ['a', 7, 5, 1e400], ['a', 8, 6n, 7.25],
    ['one', 1, 1, 1], ['one', 2, 'x', 2],
    ['loop', 1, 0, 0], ['loop', 2, 0.001, 0], ['loop', 3, 0, 0],
  ]);
  const source = new ShapeGeometrySource(file);
  const a = source.readShape('a');
  assert.ok(a instanceof ShapeGeometry);
  // NULL and blank read as 0; padded text as numbers; the BLOB, junk and infinite rows are gone.
  // Consecutive equal points are kept in the shape (legPolyline leaves the repeat out).
  assert.equal(a.pointCount, 5);
  assert.deepEqual(pointsOf(a), [1, 2, 0, 0, 2.5, 3, 3, 4, 6, 7.25]);
  assert.equal(source.readShape('one'), null);
  assert.equal(source.readShape('unknown'), null);
  assert.equal(source.readShape(''), null);
  const loop = source.readShape('loop');
  assert.deepEqual([...loop.alignStops(Float64Array.of(0, 0.0001, 0.001, 0.0001, 0, 0.0001))], [0, 1, 2]);

  // The instance made natively is a full ShapeGeometry, and outlives its source.
  const pointCount = Object.getOwnPropertyDescriptor(ShapeGeometry.prototype, 'pointCount').get;
  assert.equal(pointCount.call(a), 5);
  fails(() => pointCount.call(source), 'InvalidArg', 'Value is not an instance of class `ShapeGeometry`');
  source.close();
  source.close();
  fails(() => source.readShape('a'), 'GenericFailure', 'Native shape geometry: source is closed');
  assert.equal(a.legPolyline(0, 4).coordinates.length, 10);
  global.gc?.();
});

test('paths that are missing, not regular files or not shape databases fail plainly', (t) => {
  const dir = tempDir(t);
  const missing = path.join(dir, 'missing.sqlite');
  fails(() => new ShapeGeometrySource(missing), 'GenericFailure', 'Native shape geometry: unable to open database file');
  assert.equal(fs.existsSync(missing), false);
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  fails(() => new ShapeGeometrySource(fifo), 'GenericFailure', 'Native shape geometry: not a regular file');
  fails(() => new ShapeGeometrySource(dir), 'GenericFailure', 'Native shape geometry: not a regular file');
  fs.writeFileSync(path.join(dir, 'text.sqlite'), 'not a database '.repeat(10));
  fails(() => new ShapeGeometrySource(path.join(dir, 'text.sqlite')), 'GenericFailure', 'Native shape geometry: file is not a database');
  // A regular file of a file system that maps none, and holds fewer bytes than its length says,
  // is read through its descriptor as any other file: its text is no database.
  const unmappable = '/sys/kernel/mm/transparent_hugepage/enabled';
  if (fs.statSync(unmappable, { throwIfNoEntry: false })?.isFile()) {
    fails(() => new ShapeGeometrySource(unmappable), 'GenericFailure', 'Native shape geometry: file is not a database');
  }

  const other = new Database(path.join(dir, 'other.sqlite'));
  other.exec(shapeStatement('store_info'));
  other.close();
  const source = new ShapeGeometrySource(path.join(dir, 'other.sqlite'));
  for (let i = 0; i < 2; ++i) {
    fails(() => source.readShape('a'), 'GenericFailure', 'Native shape geometry: no such table: shape_points');
  }
  fails(() => new ShapeGeometrySource(7), 'StringExpected', 'Expected a string for text, got Number 7');
  fails(() => source.readShape(null), 'StringExpected', 'Expected a string for text, got Null');
});

test('the GTFS tool writes shapes.txt into a shape database', (t) => {
  const dir = tempDir(t);
  const zip = new AdmZip();
  zip.addFile('feed/shapes.txt', Buffer.from('\ufeffshape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n'
    + 'S1,45.002,-75.0,3\n'
    + 'S1,45.000,-75.0,1\n'
    + '"S1",45.001,-75.001,2\n'
    + 'S1,,-75.0,4\n'          // blank latitude
    + 'S1,45.003,-75.0,2\n'    // sequence already seen
    + 'S1,45.003,-75.0,2.5\n'  // not a whole number
    + 'S2,1,2,0\n'));
  zip.addFile('feed/stops.txt', Buffer.from('stop_id,stop_lat,stop_lon\nA,45.0,-75.0\nB,45.002,-75.0\nC,,\n'));
  zip.addFile('feed/trips.txt', Buffer.from('route_id,service_id,trip_id,shape_id\nR,W,T1,S1\nR,W,T2,\n'));
  zip.addFile('feed/stop_times.txt', Buffer.from('trip_id,stop_id,stop_sequence\nT1,B,9\nT1,C,5\nT1,A,1\nT2,A,1\n'));
  const feedPath = path.join(dir, 'feed.zip');
  zip.writeZip(feedPath);
  const out = path.join(dir, 'shapes.sqlite');
  const printed = execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-shapes.js'), feedPath, out]);
  assert.match(String(printed), /shapes: 2\n\s+points: 4\n\s+skippedRows: 3/);

  const source = new ShapeGeometrySource(out);
  assert.deepEqual(pointsOf(source.readShape('S1')), [-75, 45, -75.001, 45.001, -75, 45.002]);
  assert.equal(source.readShape('S2'), null);
  const trips = readTripShapes(new GtfsFeed(feedPath));
  assert.deepEqual(trips.map((trip) => [trip.tripId, trip.shapeId, [...trip.stops]]), [['T1', 'S1', [-75, 45, -75, 45.002]]]);
  assert.deepEqual([...source.readShape('S1').alignStops(trips[0].stops)], [0, 2]);
  assert.deepEqual(writeShapeDatabase(new GtfsFeed(feedPath), out), { shapes: 2, points: 4, skippedRows: 3 });
});

// A database whose shape_points is a view that never ends is refused unread, as a database not
// as gtfs-to-shapes writes it: so is the same 4 KiB database extended to 100 GiB by a hole (a
// length its writer never wrote). The read runs in a node child in a 1 GiB memory group (an
// address-space limit where no group can be made) with a time limit.
const { assertConfined, confinedCall, confinementSkip } = require('./helpers/confined');

test('an endless shape_points view in a file extended by a hole is refused unread', { skip: confinementSkip }, (t) => {
  const file = path.join(tempDir(t), 'shapes.sqlite');
  const db = new Database(file);
  db.exec(`CREATE VIEW shape_points AS WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r)
    SELECT 's' AS shape_id, x AS sequence, 8.4 AS lon, 49.4 AS lat FROM r`);
  db.close();
  fs.truncateSync(file, 100 * 2 ** 30);
  if (fs.statSync(file).blocks * 512 > 2 ** 30) {
    t.skip('this file system does not keep holes');
    return;
  }
  const answer = confinedCall(`(k, attempt) => attempt(() => new k.ShapeGeometrySource(${JSON.stringify(file)}).readShape('s'))`,
    { timeoutMs: 60000 });
  assert.deepEqual(assertConfined(answer), { code: 'GenericFailure',
    message: 'Native shape geometry: database with view shape_points, which is not read: a shape database holds no view' });
});

// A hole among the pages the header counts holds nothing, and would cost its length in memory
// where the database's bytes are read: refused unread, as no database writer leaves one.
test('a database with a hole among the pages its header counts is refused, naming where', (t) => {
  const file = path.join(tempDir(t), 'shapes.sqlite');
  database(file, Array.from({ length: 2000 }, (_, k) => ['s', k, 8.4, 49.4]));
  const { size } = fs.statSync(file);
  if (execFileSync('fallocate', ['--punch-hole', '--offset', '8192', '--length', '8192', file]).length !== 0
    || fs.statSync(file).blocks * 512 >= size) {
    t.skip('this file system does not keep holes');
    return;
  }
  fails(() => new ShapeGeometrySource(file), 'GenericFailure',
    `Native shape geometry: database of ${size} bytes with a hole at byte 8192, which is not read`);
});
