'use strict';
// A frequency overlay answers as its expansion does: on seeded random timetables with
// footpaths and several origins, the overlay query's arrivals equal routeManyCsa's on a kernel
// that holds the overlay's runs as ordinary trips (overlay stops as extra stops with the
// same-stop rules of the base stop they stand at, supplemental transfers as ordinary ones);
// the same origins in reverse order answer the same; the best journey's chain adds up, and the
// best journey of a single destination is certified. On the São Paulo sample feed (every trip
// headway-based), trips taken out of the kernel and given back as an overlay answer as the
// whole feed does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const native = require('../..');
const { TimetableKernel } = native;
const { timetable } = require('./helpers/timetable');
const { randomCityPlan } = require('./helpers/random_city');
const { random } = require('../../tools/lib/random');
const { loadCity } = require('../../tools/lib/city');
const { GtfsFeed } = require('../../tools/lib/gtfs-feed');
const { parseTimeOfDay } = require('../../tools/lib/clock');
const { sharedData } = require('./helpers/data');

// Random overlay stops (standing at a base stop or at none), directions and supplemental
// transfers, some of zero seconds. A zero-second transfer between stops of one base stop keeps
// the rider alighted, which an ordinary transfer does not: it is drawn only where that base
// stop has no same-stop rules, and its targets are returned, since an alighted label counts at
// a destination whether or not transfers after the last ride are allowed there.
function randomOverlay(rand, plan) {
  const int = (n) => Math.floor(rand() * n);
  const S = plan.stopCount;
  const O = 1 + int(4);
  const T = S + O;
  const overlay = {
    overlayStopCount: O,
    overlayBaseStops: Array.from({ length: O }, () => (rand() < 0.3 ? -1 : int(S))),
    directionOffsets: [0], directionStops: [], directionStopOffsetsSeconds: [], directionArrivalOffsetsSeconds: [],
    directionCanBoard: [], directionCanAlight: [], serviceStartSeconds: [], serviceEndSeconds: [], serviceHeadwaySeconds: [],
  };
  for (let d = 0, D = int(4); d < D; d += 1) {
    let offset = 0;
    for (let i = 0, n = 2 + int(3); i < n; i += 1) {
      const arrival = i === 0 ? 0 : offset + 10 * int(3);
      offset = arrival + (rand() < 0.3 ? 0 : 10 * int(3));
      overlay.directionStops.push(int(O));
      overlay.directionArrivalOffsetsSeconds.push(i === 0 ? 0 : arrival);
      overlay.directionStopOffsetsSeconds.push(i === 0 ? 0 : offset);
      overlay.directionCanBoard.push(rand() < 0.9 ? 1 : 2);
      overlay.directionCanAlight.push(rand() < 0.9 ? 1 : 0);
    }
    overlay.directionOffsets.push(overlay.directionStops.length);
    const start = 10 * int(40);
    overlay.serviceStartSeconds.push(start);
    overlay.serviceHeadwaySeconds.push(10 * (1 + int(20)));
    overlay.serviceEndSeconds.push(start + 10 * int(100));
  }
  const identity = (s) => (s < S ? s : overlay.overlayBaseStops[s - S]);
  const ruled = (b) => plan.forbiddenSameStop[b] !== 0 || (plan.sameStopTransferMinimum?.[b] ?? 0) !== 0;
  const sameStop = (from, to) => identity(from) >= 0 && identity(from) === identity(to);
  const supplemental = Array.from({ length: int(2 * T) }, () => [int(T), int(T), rand() < 0.2 ? 0 : 10 * (1 + int(5))]);
  // Walks between an overlay stop and the base stop it stands at.
  for (let k = 0; k < O; k += 1) {
    if (overlay.overlayBaseStops[k] >= 0 && rand() < 0.5) {
      supplemental.push(rand() < 0.5 ? [S + k, overlay.overlayBaseStops[k], 0] : [overlay.overlayBaseStops[k], S + k, 0]);
    }
  }
  for (const t of supplemental) if (t[2] === 0 && sameStop(t[0], t[1]) && ruled(identity(t[0]))) t[2] = 10;
  supplemental.sort((a, b) => a[0] - b[0]);
  overlay.supplementalTransferOffsets = new Array(T + 1).fill(0);
  for (const [from] of supplemental) overlay.supplementalTransferOffsets[from + 1] += 1;
  for (let s = 0; s < T; s += 1) overlay.supplementalTransferOffsets[s + 1] += overlay.supplementalTransferOffsets[s];
  overlay.supplementalTransferTo = supplemental.map((t) => t[1]);
  overlay.supplementalTransferDuration = supplemental.map((t) => t[2]);
  const alightedTargets = new Set(supplemental.filter((t) => t[2] === 0 && sameStop(t[0], t[1])).map((t) => t[1]));
  return { overlay, supplemental, alightedTargets };
}

// The best journey's chain reads as a journey: it starts with an origin's walk, every step
// leaves where the one before it ended, a walk arrives its seconds after the step before it,
// and the last step ends at the best destination's stop in time for its arrival.
function assertJourney(result, query, message) {
  const t = result.timetable;
  const best = Math.min(...t.bestArrivals);
  if (best === Infinity) return assert.equal(t.chainKinds.length, 0, message);
  const n = t.chainKinds.length;
  const origin = t.chainTripOrCandidate[0];
  assert.equal(t.chainKinds[0], 3, message);
  assert.equal(t.chainToStops[0], query.originStops[origin], message);
  assert.equal(t.chainArrivals[0], query.departure + query.originWalkSeconds[origin], message);
  for (let k = 1; k < n; k += 1) {
    assert.equal(t.chainFromStops[k], t.chainToStops[k - 1], `${message}: step ${k}`);
    if (t.chainKinds[k] === 1) assert.equal(t.chainArrivals[k], t.chainArrivals[k - 1] + t.chainDurations[k], `${message}: step ${k}`);
    else assert.ok(t.chainKinds[k] === 2 && t.chainArrivals[k] >= t.chainArrivals[k - 1], `${message}: step ${k}`);
  }
  const entry = t.bestDestinationIndex;
  assert.equal(t.chainToStops[n - 1], query.destinationStops[entry], message);
  assert.equal(t.chainArrivals[n - 1] + query.destinationWalkSeconds[entry], best, message);
}

// The base city plus the overlay's runs, every run a trip, over S + O stops.
function expandedCity(plan, { overlay, supplemental }) {
  const S = plan.stopCount;
  const O = overlay.overlayStopCount;
  const identity = (s) => (s < S ? s : overlay.overlayBaseStops[s - S]);
  const byIdentity = (values, s) => (identity(s) >= 0 && values ? values[identity(s)] : 0);
  const trips = [...plan.trips];
  const canBoard = [...plan.canBoard];
  const canAlight = [...plan.canAlight];
  overlay.serviceStartSeconds.forEach((start, d) => {
    const first = overlay.directionOffsets[d];
    const last = overlay.directionOffsets[d + 1];
    for (let runStart = start; runStart <= overlay.serviceEndSeconds[d]; runStart += overlay.serviceHeadwaySeconds[d]) {
      const segments = [];
      for (let i = first; i + 1 < last; i += 1) {
        segments.push([S + overlay.directionStops[i], S + overlay.directionStops[i + 1],
          runStart + overlay.directionStopOffsetsSeconds[i], runStart + overlay.directionArrivalOffsetsSeconds[i + 1]]);
        canBoard.push(overlay.directionCanBoard[i] === 1 ? 1 : 0);
        canAlight.push(overlay.directionCanAlight[i + 1] === 1 ? 1 : 0);
      }
      trips.push({ runs: [{ segments }] });
    }
  });
  const stops = Array.from({ length: S + O }, (_, s) => s);
  return timetable({
    ...plan, stopCount: S + O, trips, transfers: [...plan.transfers, ...supplemental], canBoard, canAlight,
    forbiddenSameStop: stops.map((s) => byIdentity(plan.forbiddenSameStop, s)),
    sameStopTransferMinimum: plan.sameStopTransferMinimum && stops.map((s) => byIdentity(plan.sameStopTransferMinimum, s)),
  });
}

test('an overlay answers as its expansion in any order of origins, and its single-destination journeys are certified', () => {
  const rand = random(1701);
  const int = (n) => Math.floor(rand() * n);
  let reached = 0;
  let certified = 0;
  for (let round = 0; round < 400; round += 1) {
    const plan = randomCityPlan(rand);
    const overlay = randomOverlay(rand, plan);
    const kernel = new TimetableKernel(timetable(plan));
    const expanded = new TimetableKernel(expandedCity(plan, overlay));
    const T = plan.stopCount + overlay.overlay.overlayStopCount;
    for (let q = 0; q < 6; q += 1) {
      const destinations = Array.from({ length: 1 + int(3) }, () => Array.from({ length: 1 + int(2) }, () => [int(T), 10 * int(3)]));
      const offsets = [0];
      for (const d of destinations) offsets.push(offsets.at(-1) + d.length);
      const origins = Array.from({ length: 1 + int(3) }, () => [int(T), 10 * int(3)]);
      const departure = 10 * int(40);
      const query = {
        originStops: origins.map((e) => e[0]), originWalkSeconds: origins.map((e) => e[1]), destinationOffsets: offsets,
        destinationStops: destinations.flat().map((e) => e[0]), destinationWalkSeconds: destinations.flat().map((e) => e[1]),
        excludedTrips: plan.trips.map((_, t) => t).filter(() => rand() < 0.15),
        departure, horizon: departure + 10 * int(80), allowPreRideTransfers: rand() < 0.5,
        allowPostRideTransfers: destinations.map((d) => rand() < 0.7 || d.some(([stop]) => overlay.alightedTargets.has(stop))),
        ...(rand() < 0.3 ? { maximumBoardings: 1 + int(3) } : {}),
      };
      const message = `round ${round} query ${q}`;
      const expected = expanded.routeManyCsa(query).bestArrivals;
      const single = destinations.length === 1;
      const result = kernel.routeOverlayManyCsa({ ...query, ...overlay.overlay, certifyJourney: single });
      assert.deepEqual(result.timetable.bestArrivals, expected, message);
      assertJourney(result, query, message);
      const reversed = { ...query, originStops: query.originStops.toReversed(), originWalkSeconds: query.originWalkSeconds.toReversed() };
      assert.deepEqual(kernel.routeOverlayManyCsa({ ...reversed, ...overlay.overlay }).timetable.bestArrivals, expected, `${message} reversed`);
      const best = Math.min(...expected);
      if (best === Infinity) continue;
      reached += 1;
      const chain = result.timetable;
      const rides = chain.chainTripOrCandidate.filter((_, k) => chain.chainKinds[k] === 2);
      assert.ok(rides.every((trip) => trip >= 0 ? trip < plan.trips.length : -2 - trip < result.overlayRuns), message);
      if (single) {
        assert.equal(result.lexicographicCertified, true, `${message}: ${result.qualityReason}`);
        certified += 1;
      }
    }
  }
  assert.ok(reached > 1000, `only ${reached} reachable queries`);
  assert.ok(certified > 300, `only ${certified} certified journeys`);
});

const FEED = sharedData('sao-paulo-sample', 'spo_gtfs.zip');
const DATE = '2019-05-14';

test('São Paulo: headway trips given back as an overlay answer as the whole feed', { skip: !FEED && 'not in the shared data folder' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-spo-'));
  try {
    execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-store.js'), FEED, DATE, dir], { stdio: 'ignore' });
    const { timetable: t, input } = loadCity(path.join(dir, 'city.json')).readKernelInput(native);
    const whole = new TimetableKernel(input);
    assert.equal(input.transferTo.length, 0);
    const S = t.stopCount;

    // Every fourth template trip becomes an overlay: one direction per frequencies.txt row.
    const feed = new GtfsFeed(FEED);
    const templates = [...new Set(t.tripIds.map((id) => id.split('@')[0]))].sort().filter((_, i) => i % 4 === 0);
    const overlaid = new Set(templates);
    const periods = feed.table('frequencies.txt').filter((row) => overlaid.has(row.trip_id));
    // Stops of the overlaid trips get one overlay stop each, tied to it by 0-second transfers both ways.
    const overlayStop = new Map();
    const keep = [];
    const plan = {
      stopCount: S, trips: [], canBoard: [], canAlight: [], forbiddenSameStop: Array.from(input.forbiddenSameStop),
      sameStopTransferMinimum: input.sameStopTransferMinimum && Array.from(input.sameStopTransferMinimum),
      minimumTransferBufferSeconds: input.minimumTransferBufferSeconds,
    };
    const directions = { offsets: [0], stops: [], departures: [], arrivals: [], start: [], end: [], headway: [] };
    const shapeOf = new Map();
    for (let trip = 0; trip + 1 < t.tripStart.length; trip += 1) {
      const [template, at] = t.tripIds[trip].split('@');
      const first = t.tripStart[trip];
      const last = t.tripStart[trip + 1];
      if (!overlaid.has(template) || t.tripServiceDates[trip] !== DATE) {
        keep.push(trip);
        continue;
      }
      if (shapeOf.has(template)) continue;
      const t0 = parseTimeOfDay(at);
      const stops = [t.fromStop[first]];
      const departures = [t.departureSeconds[first] - t0];
      const arrivals = [0];
      for (let i = first; i < last; i += 1) {
        stops.push(t.toStop[i]);
        arrivals.push(t.arrivalSeconds[i] - t0);
        departures.push(i + 1 < last ? t.departureSeconds[i + 1] - t0 : t.arrivalSeconds[i] - t0);
      }
      for (const s of stops) if (!overlayStop.has(s)) overlayStop.set(s, overlayStop.size);
      shapeOf.set(template, { stops, departures, arrivals, offset: t.departureSeconds[first] - t0 });
    }
    for (const row of periods) {
      const shape = shapeOf.get(row.trip_id);
      if (!shape) continue;
      directions.stops.push(...shape.stops.map((s) => overlayStop.get(s)));
      directions.departures.push(...shape.departures);
      directions.arrivals.push(...shape.arrivals);
      directions.offsets.push(directions.stops.length);
      directions.start.push(parseTimeOfDay(row.start_time) + shape.offset);
      directions.end.push(parseTimeOfDay(row.end_time) - 1 + shape.offset);
      directions.headway.push(Number(row.headway_secs));
    }
    // The kernel without the overlaid trips.
    for (const trip of keep) {
      const runs = [];
      for (let i = t.tripStart[trip]; i < t.tripStart[trip + 1]; i += 1) {
        if (i === t.tripStart[trip] || t.segmentRun[i] !== t.segmentRun[i - 1]) runs.push({ segments: [] });
        runs.at(-1).segments.push([t.fromStop[i], t.toStop[i], t.departureSeconds[i], t.arrivalSeconds[i]]);
        plan.canBoard.push(t.canBoard[i]);
        plan.canAlight.push(t.canAlight[i]);
      }
      plan.trips.push({ runs });
    }
    const base = new TimetableKernel(timetable(plan));
    const O = overlayStop.size;
    const supplemental = [];
    for (const [stop, k] of overlayStop) supplemental.push([stop, S + k], [S + k, stop]);
    supplemental.sort((a, b) => a[0] - b[0]);
    const supplementalTransferOffsets = new Array(S + O + 1).fill(0);
    for (const [from] of supplemental) supplementalTransferOffsets[from + 1] += 1;
    for (let s = 0; s < S + O; s += 1) supplementalTransferOffsets[s + 1] += supplementalTransferOffsets[s];
    const overlay = {
      overlayStopCount: O, overlayBaseStops: [...overlayStop.keys()], directionOffsets: directions.offsets,
      directionStops: directions.stops, directionStopOffsetsSeconds: directions.departures,
      directionArrivalOffsetsSeconds: directions.arrivals, serviceStartSeconds: directions.start,
      serviceEndSeconds: directions.end, serviceHeadwaySeconds: directions.headway, supplementalTransferOffsets,
      supplementalTransferTo: supplemental.map((e) => e[1]), supplementalTransferDuration: supplemental.map(() => 0),
    };

    const rand = random(1702);
    const served = [...overlayStop.keys()];
    const reachable = [...new Set(t.toStop)];
    let reached = 0;
    let overlayRides = 0;
    for (let q = 0; q < 60; q += 1) {
      const departure = 5 * 3600 + Math.floor(rand() * 14 * 3600);
      const destinations = reachable;
      const query = {
        originStops: [served[Math.floor(rand() * served.length)]], originWalkSeconds: [0],
        destinationOffsets: destinations.map((_, d) => d).concat(destinations.length), destinationStops: destinations,
        destinationWalkSeconds: destinations.map(() => 0), excludedTrips: [], departure, horizon: departure + 3 * 3600,
        allowPreRideTransfers: true,
      };
      const expected = whole.routeManyCsa(query).bestArrivals;
      const result = base.routeOverlayManyCsa({ ...query, ...overlay });
      assert.deepEqual(result.timetable.bestArrivals, expected, `query ${q}`);
      reached += expected.filter((a) => a < Infinity).length;
      overlayRides += result.timetable.chainTripOrCandidate.filter((trip, k) => result.timetable.chainKinds[k] === 2 && trip <= -2).length;
    }
    assert.ok(reached > 2000, `only ${reached} reached destinations`);
    assert.ok(overlayRides > 5, `only ${overlayRides} overlay rides in the best journeys`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
