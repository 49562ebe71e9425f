'use strict';
// doc/back-end.md runs as written: its files, written into a back end's folder with the package
// installed, prepare the bundled Terre Haute city, check it and serve it from a pool of worker
// threads, and print what the page shows. Its stops-within-N-minutes recipe, riding then walking,
// lists the stops the journey planner reaches in time, each at the planner's arrival, where adding
// walks to the rides' arrivals comes out later; its pool is sized by the CPUs the process may use,
// says when it is ready, replaces a worker that dies, starts none again when one cannot open the
// city and fails what is asked after it is closed; its refusals say why, let through what a rider
// may be shown, and offer the ride rather than refuse a walk too long while a ride exists.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { planJourney } = require('../../tools/lib/coordinate-journey');
const { random } = require('../../tools/lib/random');
const { docCodeBlocks } = require('./helpers/doc_tables');
const { tempDir } = require('./helpers/street');
const { hierarchy } = require('./helpers/confined');

const ROOT = path.join(__dirname, '..', '..');
const BLOCKS = docCodeBlocks('back-end.md');
// What each text block of the page shows, in order: its section and the run that prints it.
const PRINTS = [
  ['From a feed and an extract to a prepared folder', 'prepare.js'],
  ['From a feed and an extract to a prepared folder', 'prepare.js 2018-01-01'],
  ['Asking the pool', 'ask.js'],
];
// A temporary name holds the process id and the clock.
const sameRun = (text) => text.replace(/\.\d+\.\d+\.tmp\b/g, '.<pid>.<ns>.tmp');
const SERVICE_DATE = '2017-09-26';

const dir = tempDir('back-end-doc');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const node = (args, options = {}) => spawnSync(process.execPath, args, { cwd: dir, encoding: 'utf8', timeout: 120000, ...options });

// The back end's folder: the package installed, every file of the page (a js block names its
// file on its first line), the page's shell lines run.
let prepared;
test.before(() => {
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'kesu-routing-kernel'));
  for (const { lang, code } of BLOCKS.filter((block) => block.lang === 'js')) {
    const [, file] = /^\/\/ ([\w-]+\.js): /.exec(code);
    fs.writeFileSync(path.join(dir, file), code);
  }
  for (const { code } of BLOCKS.filter((block) => block.lang === 'sh')) {
    execFileSync('bash', ['-euo', 'pipefail', '-c', code], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  }
  prepared = node(['prepare.js']);
});
const cityDir = () => path.join(dir, 'cities', 'terre-haute', SERVICE_DATE);

test('the page\'s files run as written: prepare.js checks the city, refuses a date without service leaving no folder for it, and ask.js serves the city, printing what the page shows', () => {
  const shown = BLOCKS.filter((block) => block.lang === 'text');
  assert.deepEqual(shown.map((block) => block.heading), PRINTS.map(([heading]) => heading));
  const files = BLOCKS.filter((block) => block.lang === 'js').map((block) => /^\/\/ ([\w-]+\.js)/.exec(block.code)[1]);
  assert.deepEqual(files.sort(), ['ask.js', 'city-files.js', 'pool.js', 'prepare.js', 'refusals.js', 'stops-within.js', 'worker.js']);
  assert.deepEqual([prepared.status, prepared.stderr], [0, '']);
  // The first preparation of a date the feed runs nothing on: refused, and nothing left for a
  // pool to find.
  const refused = node(['prepare.js', '2018-01-01']);
  assert.deepEqual([refused.status, refused.stderr], [1, '']);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'cities', 'terre-haute')).sort(),
    [SERVICE_DATE, 'roads.cch', 'roads.distance', 'roads.drive', 'roads.time']);
  // The pool closes every worker it started: the script ends on its own.
  const asked = node(['ask.js']);
  assert.deepEqual([asked.status, asked.signal, asked.stderr], [0, null, '']);
  const outputs = { 'prepare.js': prepared.stdout, 'prepare.js 2018-01-01': refused.stdout, 'ask.js': asked.stdout };
  shown.forEach(({ code }, i) => assert.equal(sameRun(outputs[PRINTS[i][1]]), sameRun(code), PRINTS[i][1]));
});

test('stops within N minutes: riding then walking lists the stops planJourney reaches in time, at its arrivals; the rides\' arrivals with the walks added come later', () => {
  const { stopsWithin } = require(path.join(dir, 'stops-within.js'));
  const city = openCoordinateCity(cityDir());
  const next = random(52);
  const stops = Array.from({ length: city.timetable.stopCount }, (_, k) => city.stop(k));
  const counts = { planned: 0, equal: 0, sumLater: 0, rideThenWalk: 0 };
  for (let i = 0; i < 8; ++i) {
    const near = stops[Math.floor(next() * stops.length)];
    const origin = { name: 'origin', lon: near.lon + (next() - 0.5) * 0.01, lat: near.lat + (next() - 0.5) * 0.01 };
    const departure = 6 * 3600 + Math.floor(next() * 12 * 3600);
    const minutes = 30;
    const horizon = departure + minutes * 60;
    const within = new Map(stopsWithin(city, origin, departure, minutes).map((stop) => [stop.stopId, stop]));
    let plannedHere = 0;
    // The rides' arrivals with the walks to stops added, which misses riding and then walking.
    const { access, timetable } = city.streets.routeEndpointTimetableMany(city.transit, {
      originLon: origin.lon, originLat: origin.lat, maximumWalkM: 1000, memberTimetableStops: city.memberTimetableStops,
      targetTimetableStops: Uint32Array.from(stops.keys()), excludedTrips: new Uint32Array(), departure, horizon,
      allowPreRideTransfers: false,
    });
    const sum = Array.from(timetable.bestArrivals);
    access.memberIndices.forEach((member, c) => {
      const stop = city.memberTimetableStops[member];
      sum[stop] = Math.min(sum[stop], departure + access.accessSeconds[c]);
    });
    stops.forEach((stop, k) => {
      const label = `stop ${stop.stopId} from ${origin.lon},${origin.lat} at ${departure}`;
      const { journey } = planJourney(city, { from: origin, to: { name: stop.name, lon: stop.lon, lat: stop.lat }, departure });
      if (journey === null || journey.arrival > horizon) return;
      counts.planned += 1;
      plannedHere += 1;
      const { arrival, onFoot } = within.get(stop.stopId) ?? {};
      assert.ok(arrival <= journey.arrival, `${label}: ${arrival}, planned ${journey.arrival}`);
      if (arrival === journey.arrival) counts.equal += 1;
      if (sum[k] > journey.arrival) counts.sumLater += 1;
      // Neither on foot all the way nor by a ride to the stop itself: a ride, then a walk.
      if (!onFoot && arrival < timetable.bestArrivals[k]) counts.rideThenWalk += 1;
    });
    // No stop the planner does not reach in time.
    assert.equal(within.size, plannedHere, `from ${origin.lon},${origin.lat} at ${departure}`);
  }
  // The sample holds stops reached by riding and walking on, and the recipe meets the planner.
  assert.ok(counts.planned > 100 && counts.rideThenWalk >= 5 && counts.sumLater > 20, JSON.stringify(counts));
  assert.equal(counts.equal, counts.planned, JSON.stringify(counts));
  city.shapes.close();
});

// Runs `node -p expression` in the back end's folder inside a new control group of the cpu
// controller limited to `quota` of every `period` microseconds, the process in a group of its own
// below it, which sets no quota itself: the one above binds. Null where no such group can be made
// here (root, and the controller's hierarchy mounted writable).
function underCpuQuota(expression, quota, period) {
  const found = hierarchy('cpu', 'cpu.cfs_quota_us');
  if (found === null) return null;
  const outer = path.join(found.folder, `kesu-guide-${process.pid}`);
  const inner = path.join(outer, 'worker');
  try {
    fs.mkdirSync(outer);
  } catch {
    return null;
  }
  try {
    if (found.version === 2) {
      fs.writeFileSync(path.join(outer, 'cpu.max'), `${quota} ${period}`);
    } else {
      fs.writeFileSync(path.join(outer, 'cpu.cfs_period_us'), String(period));
      fs.writeFileSync(path.join(outer, 'cpu.cfs_quota_us'), String(quota));
    }
    fs.mkdirSync(inner);
    return spawnSync('/bin/sh', ['-c', 'echo $$ > "$0/cgroup.procs" && exec "$@"', inner, process.execPath, '-p', expression],
      { cwd: dir, encoding: 'utf8', timeout: 60000 });
  } finally {
    // A group can be removed once its last process has gone, which may take a moment.
    for (const group of [inner, outer]) {
      for (let tries = 0; tries < 100 && fs.existsSync(group); tries += 1) {
        try { fs.rmdirSync(group); } catch { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20); }
      }
    }
  }
}

test('the pool takes the CPUs the process may use, fails the requests of a worker that ends and replaces it', (t) => {
  const pinned = spawnSync('taskset', ['-c', '0', process.execPath, '-p', 'require("./pool").usableCpus()'], { cwd: dir, encoding: 'utf8' });
  if (pinned.status === 0) assert.equal(pinned.stdout.trim(), '1');
  else t.diagnostic('taskset is not available: the pinned pool size is not checked');
  // 1.5 CPUs' worth of time, set on the group above the process's: 2 CPUs, where 2 are allowed.
  const quota = underCpuQuota('[require("./pool").usableCpus(), require("node:os").availableParallelism()]', 150000, 100000);
  if (quota === null) {
    t.diagnostic('no cpu control group can be made here: the pool size under a CPU quota is not checked');
  } else {
    assert.deepEqual([quota.status, quota.stderr], [0, '']);
    const [cpus, allowed] = JSON.parse(quota.stdout);
    assert.equal(cpus, Math.min(2, allowed));
  }
  const script = `
    const { CityPool } = require('./pool');
    const isu = { name: 'Indiana State University', lon: -87.404542, lat: 39.467568 };
    const request = { date: '${SERVICE_DATE}', origin: isu, departure: 8 * 3600, minutes: 10 };
    const outcome = (promise) => promise.then(() => 'answered', (error) => error.message);
    (async () => {
      const pool = new CityPool('${SERVICE_DATE}', 1);
      const ready = await outcome(pool.ready);
      const first = await pool.ask('stops', request);
      // The worker ends before it reads the request, as one that dies would.
      pool.workers[0].postMessage({ close: true });
      const lost = pool.ask('stops', request);
      const error = await lost.then(() => null, (e) => e.message);
      const again = await pool.ask('stops', request);
      await pool.close();
      const closed = await outcome(pool.ask('stops', request));
      console.log(JSON.stringify({ ready, error, same: JSON.stringify(again) === JSON.stringify(first), workers: pool.workers.length, closed }));
    })();`;
  const run = node(['-e', script]);
  assert.deepEqual([run.status, run.stderr], [0, '']);
  assert.deepEqual(JSON.parse(run.stdout),
    { ready: 'answered', error: 'the worker ended (0)', same: true, workers: 1, closed: 'the pool is closed' });
});

test('a pool over a folder that cannot be opened starts each worker once and fails what is asked with why, naming the folder', () => {
  // The folder a refused first preparation used to leave: a record and nothing else.
  const date = '2017-09-27';
  const folder = path.join('cities', 'terre-haute', date);
  fs.mkdirSync(path.join(dir, folder));
  fs.writeFileSync(path.join(dir, folder, 'prepared.json'), '{}\n');
  const script = `
    const { CityPool } = require('./pool');
    let started = 0;
    const start = CityPool.prototype.start;
    CityPool.prototype.start = function () { started += 1; return start.call(this); };
    const isu = { name: 'Indiana State University', lon: -87.404542, lat: 39.467568 };
    const request = { date: '${date}', origin: isu, departure: 8 * 3600, minutes: 10 };
    const outcome = (promise) => promise.then(() => 'answered', (error) => error.message);
    (async () => {
      const pool = new CityPool('${date}', 2);
      const queued = outcome(pool.ask('stops', request));
      const ready = await outcome(pool.ready);
      const later = await outcome(pool.ask('stops', request));
      await pool.close();
      console.log(JSON.stringify({ ready, queued: await queued, later, started }));
    })();`;
  const run = node(['-e', script]);
  fs.rmSync(path.join(dir, folder), { recursive: true });
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, '']);
  const why = `cannot open the city of ${date} in ${folder}: prepared folder ${folder} is not fully prepared: it has none of the files `
    + 'of a prepared city (its preparation failed or stopped part-way, or has not run): prepare it again';
  assert.deepEqual(JSON.parse(run.stdout), { ready: why, queued: why, later: why, started: 2 });
});

// The places of `count` random requests in the city, each a random stop's point moved by up to
// about 500 m, and a departure from 05:00 to midnight.
function randomRequests(city, seed, count) {
  const next = random(seed);
  const stops = Array.from({ length: city.timetable.stopCount }, (_, k) => city.stop(k)).filter((stop) => Number.isFinite(stop.lon));
  const near = (name) => {
    const stop = stops[Math.floor(next() * stops.length)];
    return { name, lon: stop.lon + (next() - 0.5) * 0.01, lat: stop.lat + (next() - 0.5) * 0.01 };
  };
  return Array.from({ length: count }, () => ({ from: near('from'), to: near('to'), departure: Math.floor((5 + next() * 19) * 3600) }));
}

test('a walk all the way too long to offer is refused only when no ride arrives within the planner\'s three hours; else the ride is offered', () => {
  const { cityBounds, journeyRefusal, offeredJourney } = require(path.join(dir, 'refusals.js'));
  const city = openCoordinateCity(cityDir());
  const bounds = cityBounds(path.join(cityDir(), 'streets.snapshot'));
  const counts = { refused: 0, rideOffered: 0, shown: 0 };
  for (const { from, to, departure } of randomRequests(city, 57, 150)) {
    const label = `from ${from.lon},${from.lat} to ${to.lon},${to.lat} at ${departure}`;
    const planned = planJourney(city, { from, to, departure });
    if (planned.journey === null) continue;
    // Whether a ride arrives within the planner's limits, by the kernel's own search without
    // the walk all the way.
    const { timetable } = city.streets.routeEndpointsTimetableScalar(city.transit, {
      originLon: from.lon, originLat: from.lat, destinationLon: to.lon, destinationLat: to.lat, maximumWalkM: 1000,
      memberTimetableStops: city.memberTimetableStops, allowPreRideTransfers: false, retainFullFrontier: false,
      enableDirectWalkDominance: false, departure, horizon: departure + 3 * 3600,
    });
    const rideExists = timetable?.status === 'ready' && timetable.chainKinds.includes(2);
    const [first] = planned.journey.legs;
    const longWalk = planned.journey.legs.length === 1 && first.kind === 'walk' && first.distanceMeters > 3000;
    const refusal = journeyRefusal(city, bounds, { from, to }, planned);
    const offered = offeredJourney(planned);
    if (longWalk && !rideExists) {
      counts.refused += 1;
      assert.equal(refusal, `no ride arrives within three hours, and walking all the way is ${(first.distanceMeters / 1000).toFixed(1)} km`, label);
    } else if (longWalk) {
      counts.rideOffered += 1;
      assert.equal(refusal, null, label);
      assert.equal(offered, planned.ride, label);
      assert.ok(offered.legs.some((leg) => leg.kind === 'ride') && offered.arrival >= planned.journey.arrival, label);
    } else {
      counts.shown += 1;
      assert.equal(refusal, null, label);
      assert.equal(offered, planned.journey, label);
    }
  }
  assert.ok(counts.refused > 5 && counts.rideOffered > 5 && counts.shown > 20, JSON.stringify(counts));
  city.shapes.close();
});

test('refusals: a place far from a street, or outside the city, is told why; a journey a rider may take is let through', () => {
  const { cityBounds, journeyRefusal, driveEndsRefusal, driveRouteRefusal } = require(path.join(dir, 'refusals.js'));
  const city = openCoordinateCity(cityDir());
  const bounds = cityBounds(path.join(cityDir(), 'streets.snapshot'));
  assert.deepEqual(bounds, [-87.610154, 39.2590249, -87.1991623, 39.709474]);
  const isu = { name: 'Indiana State University', lon: -87.404542, lat: 39.467568 };
  const refusal = (from, to, departure) => journeyRefusal(city, bounds, { from, to }, planJourney(city, { from, to, departure }));
  // A field in the city's box, kilometres from any street; the university at night to a place
  // 1.2 km away, walked; by day, a ride.
  const field = { name: 'a field', lon: -87.6, lat: 39.7 };
  const hulman = { name: 'Rose-Hulman', lon: -87.33283, lat: 39.478917 };
  assert.equal(refusal(field, isu, 8 * 3600), 'a field is not near a street');
  assert.equal(refusal(isu, field, 8 * 3600), 'a field is not near a street');
  assert.equal(refusal(isu, { name: 'near', lon: -87.4175, lat: 39.4676 }, 23 * 3600), null);
  assert.equal(refusal(hulman, isu, 8 * 3600), null);
  // Drives: the ends' roadMeters, then the route's snaps.
  assert.equal(driveEndsRefusal({ roadMeters: 150 }, { roadMeters: 10 }), null);
  assert.equal(driveEndsRefusal({ roadMeters: 150 }, { roadMeters: 250 }), 'the end is 0.3 km from the nearest road');
  assert.equal(driveRouteRefusal({ status: 'blocked' }), 'no road joins the two places');
  assert.equal(driveRouteRefusal({ status: 'ready', originSnapMeters: 20, targetSnapMeters: 1500 }), 'the road the route uses is 1.5 km from the end');
  assert.equal(driveRouteRefusal({ status: 'ready', originSnapMeters: 20, targetSnapMeters: 15 }), null);
  city.shapes.close();
});
