'use strict';
// Shape benchmark on a real feed:
//   npm run bench:shapes -- <gtfs.zip> [--rounds 3]
// Writes the feed's shape database, reads every shape back, aligns the stops of every trip
// that names a shape on a freshly read geometry (cold: empty nearest-point cache) and again on
// the same geometry (warm: every stop cached), and clips every leg between aligned stops,
// joined to the stops themselves; then the same in C++ (bench_shapes_align, no Node-API cost,
// figures named native*). The last line printed is one JSON object with the figures.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { GtfsFeed } = require('../tools/lib/gtfs-feed');
const { writeShapeDatabase, readTripShapes } = require('../tools/lib/shape-database');

const args = process.argv.slice(2);
const feedPath = args.find((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
const roundsAt = args.indexOf('--rounds');
const rounds = roundsAt >= 0 ? Number(args[roundsAt + 1]) : 3;
if (!feedPath) {
  console.error('usage: npm run bench:shapes -- <gtfs.zip> [--rounds 3]');
  process.exit(2);
}

const now = () => process.hrtime.bigint();
const us = (from, to) => Number(to - from) / 1e3;
const median = (values) => {
  const sorted = Float64Array.from(values).sort();
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : 0;
};
const round = (x) => Math.round(x * 1000) / 1000;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-shapes-'));
try {
  const feed = new GtfsFeed(feedPath);
  const file = path.join(dir, 'shapes.sqlite');
  const summary = writeShapeDatabase(feed, file);
  const trips = readTripShapes(feed);
  const source = new kernel.ShapeGeometrySource(file);
  const shapeIds = [...new Set(trips.map((t) => t.shapeId))];

  // readShape: every shape, several rounds; also per 1,000 points for shapes of 100 points or more.
  const readTimes = [];
  const readPer1000 = [];
  const shapes = new Map();
  for (let r = 0; r < rounds; ++r) {
    for (const id of shapeIds) {
      const t0 = now();
      const shape = source.readShape(id);
      const t = us(t0, now());
      readTimes.push(t);
      if (shape && shape.pointCount >= 100) readPer1000.push(t * 1000 / shape.pointCount);
      shapes.set(id, shape);
    }
  }

  // Alignment, in batches of trips: each trip on a geometry read for it alone (cold: nothing
  // cached), then every trip of the batch again on the same geometries (warm).
  let coldUs = 0;
  let warmUs = 0;
  let stops = 0;
  const alignments = [];
  const BATCH = 64;
  for (let r = 0; r < rounds; ++r) {
    for (let b = 0; b < trips.length; b += BATCH) {
      const batch = trips.slice(b, b + BATCH).map((trip) => [trip, source.readShape(trip.shapeId)]).filter(([, shape]) => shape);
      const results = [];
      let t0 = now();
      for (const [trip, shape] of batch) results.push(shape.alignStops(trip.stops));
      coldUs += us(t0, now());
      t0 = now();
      for (const [trip, shape] of batch) shape.alignStops(trip.stops);
      warmUs += us(t0, now());
      for (const [trip] of batch) stops += trip.stops.length / 2;
      if (r === 0) batch.forEach(([trip], i) => { if (results[i].length) alignments.push([trip, results[i]]); });
    }
  }

  // Legs between consecutive aligned stops, joined to the stops' own coordinates.
  const legTimes = [];
  for (const [trip, points] of alignments) {
    const shape = shapes.get(trip.shapeId);
    for (let j = 1; j < points.length; ++j) {
      const start = trip.stops.subarray(2 * j - 2, 2 * j);
      const finish = trip.stops.subarray(2 * j, 2 * j + 2);
      const t0 = now();
      shape.legPolyline(points[j - 1], points[j], start, finish);
      legTimes.push(us(t0, now()));
    }
  }

  // Memory of every shape with the stops of all its trips cached.
  let estimatedBytes = 0;
  for (const trip of trips) shapes.get(trip.shapeId)?.alignStops(trip.stops);
  for (const shape of shapes.values()) estimatedBytes += shape ? shape.estimatedBytes : 0;
  source.close();

  const tripsFile = path.join(dir, 'trips.json');
  fs.writeFileSync(tripsFile, JSON.stringify(trips.map((t) => ({ shapeId: t.shapeId, stops: [...t.stops] }))));
  const native = JSON.parse(execFileSync(path.join(__dirname, '..', 'build', 'bench', 'bench_shapes_align'),
    [file, tripsFile, String(rounds)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim().split('\n').pop());

  const figures = {
    feed: path.basename(feedPath),
    shapes: summary.shapes,
    points: summary.points,
    trips: trips.length,
    alignedTrips: alignments.length,
    stops: stops / rounds,
    readShapeMedianUs: round(median(readTimes)),
    readShapeUsPer1000Points: round(median(readPer1000)),
    alignColdUsPerStop: round(coldUs / stops),
    alignWarmUsPerStop: round(warmUs / stops),
    legPolylineMedianUs: round(median(legTimes)),
    estimatedBytes,
    ...native,
  };
  console.log(JSON.stringify(figures));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
