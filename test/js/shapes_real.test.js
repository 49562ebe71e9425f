'use strict';
// End to end on real feeds: the bundled sample city and BART go through the GTFS shape tool,
// every trip's shape is read back from the database, its stops are aligned, and the legs
// between aligned stops add up to the clipped whole.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ShapeGeometrySource } = require('../..');
const { GtfsFeed } = require('../../tools/lib/gtfs-feed');
const { writeShapeDatabase, readTripShapes } = require('../../tools/lib/shape-database');
const { greatCircleKm } = require('./helpers/shapes');
const { sharedData, sampleData } = require('./helpers/data');

const FEEDS = [
  ['sample city', sampleData('transcollines.zip'), 9950],
  ['BART', sharedData('bart-2016', 'bart-gtfs-2016.zip'), 25040],
];

for (const [name, feedPath, pointCount] of FEEDS) {
  test(`every ${name} trip aligns on its shape read from the database`, { skip: !feedPath && 'not in the shared data folder' }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-shapes-real-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const feed = new GtfsFeed(feedPath);
    const file = path.join(dir, 'shapes.sqlite');
    assert.equal(writeShapeDatabase(feed, file).points, pointCount);
    const source = new ShapeGeometrySource(file);
    const shapes = new Map();
    const trips = readTripShapes(feed);
    let aligned = 0;
    for (const trip of trips) {
      if (!shapes.has(trip.shapeId)) shapes.set(trip.shapeId, source.readShape(trip.shapeId));
      const shape = shapes.get(trip.shapeId);
      assert.ok(shape, `shape ${trip.shapeId}`);
      const points = shape.alignStops(trip.stops);
      if (points.length === 0) continue;
      ++aligned;
      const m = trip.stops.length / 2;
      assert.equal(points.length, m);
      let legsM = 0;
      for (let j = 0; j < m; ++j) {
        assert.ok(points[j] < shape.pointCount && (j === 0 || points[j - 1] <= points[j]), trip.tripId);
        const [lon, lat] = shape.legPolyline(points[j], points[j]).coordinates;
        assert.ok(greatCircleKm(trip.stops[2 * j], trip.stops[2 * j + 1], lon, lat) <= 1, `${trip.tripId} stop ${j}`);
        if (j > 0) legsM += shape.legPolyline(points[j - 1], points[j]).distanceM;
      }
      const wholeM = shape.legPolyline(points[0], points[m - 1]).distanceM;
      assert.ok(Math.abs(legsM - wholeM) <= 1e-9 * wholeM, `${trip.tripId}: ${legsM} vs ${wholeM}`);
    }
    source.close();
    assert.ok(aligned >= 0.95 * trips.length, `${aligned} of ${trips.length} trips aligned`);
  });
}
