'use strict';
// doc/back-end.md runs as written: its files, written into a back end's folder with the package
// installed, prepare the bundled Terre Haute city, check it and serve it from a pool of worker
// threads, and print what the page shows. Its stops-within-N-minutes recipe, riding then walking,
// lists the stops the journey planner reaches in time, each at the planner's arrival, where adding
// walks to the rides' arrivals comes out later; its pool is sized by the CPUs the process may use,
// says when it is ready, replaces a worker that dies, stops when it cannot open the city at first,
// gives a request to a worker that answers nothing else, fails a request it cannot send to a
// worker, holds a bounded memory however many reach pictures it draws, serves a new feed once a
// deploy has switched the date to it and the pool is reopened (by host.js's SIGHUP handler too, in
// place before anything is loaded, and refusing a command line it does not take in a usage line),
// and fails what is asked after it is closed. A deploy says what the feed lost and is not served
// when it lost too much, and tidy.js removes the folder a deploy replaced. Its refusals say why,
// naming the field, the date or the place of a request it does not answer, let through what a
// rider may be shown, and offer the ride rather than refuse a walk too long while a ride exists.
// (The host module's pool, deploys, tidy and marks through outages, reopens, stops, kills,
// takeovers, races and full or read-only disks, on a city of text files: host_pool.test.js,
// host_deploys.test.js, host_tidy.test.js.)
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { planJourney } = require('../../tools/lib/coordinate-journey');
const { random } = require('../../tools/lib/random');
const AdmZip = require('adm-zip');
const { docCodeBlocks } = require('./helpers/doc_tables');
const { tempDir } = require('./helpers/street');
const { writeBackEnd } = require('./helpers/back_end');
const { hierarchy } = require('./helpers/confined');

const ROOT = path.join(__dirname, '..', '..');
const BLOCKS = docCodeBlocks('back-end.md');
// What each text block of the page shows, in order: its section and the run that prints it.
const PRINTS = [
  ['From a feed and an extract to a prepared folder', 'prepare.js'],
  ['From a feed and an extract to a prepared folder', 'prepare.js 2018-01-01'],
  ['Asking the pool', 'ask.js'],
];
// A temporary name holds the process id and the clock, and a preparation's folder, after its
// deploy's number, six characters of its own.
const sameRun = (text) => text.replace(/\.\d+\.\d+\.tmp\b/g, '.<pid>.<ns>.tmp').replace(/(\d{4}-\d\d-\d\d\.\d+)\.\w{6}\b/g, '$1.<run>');
const SERVICE_DATE = '2017-09-26';

// What the tests preload into the page's files (node -r), in the back end's folder.
const PRELOADS = {
  // Sends this process SIGHUP as it loads pool.js, as a deploy that ends while a host starts.
  'hup-on-load.js': `
    const Module = require('node:module');
    const load = Module._load;
    Module._load = function (request, ...rest) {
      if (request === './pool') {
        Module._load = load;
        process.kill(process.pid, 'SIGHUP');
      }
      return load.call(this, request, ...rest);
    };`,
};

const dir = tempDir('back-end-doc');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const node = (args, options = {}) => spawnSync(process.execPath, args, { cwd: dir, encoding: 'utf8', timeout: 120000, ...options });

// The back end's folder: the package installed, every file of the page, the page's shell lines
// run; then the city prepared.
let prepared;
test.before(() => {
  writeBackEnd(dir);
  for (const [name, code] of Object.entries(PRELOADS)) fs.writeFileSync(path.join(dir, name), code);
  prepared = node(['prepare.js']);
});
const cityDir = () => path.join(dir, 'cities', 'terre-haute', SERVICE_DATE);

// What a script run in the back end's folder printed, as JSON, once it is found to have ended on
// its own with nothing on stderr (`message` saying more where it has not).
function printed(run, message) {
  assert.deepEqual([run.status, run.signal, run.stderr], [0, null, ''], message);
  return JSON.parse(run.stdout);
}

// Writes feeds/<name>.zip in the back end's folder: the sample feed, each file of `edits` changed
// by its function (text -> text), which must change it.
function writeFeed(name, edits) {
  const feed = new AdmZip(path.join(ROOT, 'data', 'sample', 'terre-haute-gtfs-2017-09.zip'));
  for (const [file, edit] of Object.entries(edits)) {
    const text = feed.getEntry(file).getData().toString('utf8');
    const edited = edit(text);
    assert.notEqual(edited, text, `${name}: ${file}`);
    feed.updateFile(file, Buffer.from(edited, 'utf8'));
  }
  fs.mkdirSync(path.join(dir, 'feeds'), { recursive: true });
  feed.writeZip(path.join(dir, 'feeds', `${name}.zip`));
  return `feeds/${name}.zip`;
}

// The preparations' folders of the date, by name.
const preparations = () => fs.readdirSync(path.dirname(cityDir())).filter((name) => /^2017-09-26\.(\d+\.)?\w{6}$/.test(name));

// Points the date's link at `folder` (its name, or a path), as a deploy does.
function relink(folder) {
  fs.symlinkSync(folder, `${cityDir()}.back`);
  fs.renameSync(`${cityDir()}.back`, cityDir());
}

// Points the date's link at the preparation `folder` again, and removes the other preparations.
function serveAgain(folder) {
  relink(folder);
  for (const name of preparations().filter((each) => each !== folder)) fs.rmSync(path.join(path.dirname(cityDir()), name), { recursive: true });
}

// Resolves once `done()` holds, asked every 20 ms, or rejects after 3 minutes.
async function until(done) {
  for (const begun = Date.now(); !done();) {
    if (Date.now() - begun > 180000) throw new Error('not come to in 3 minutes');
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
}

// A child process in the back end's folder (node `args`): `said`, what it has printed so far,
// and `ended`, a promise of { status, signal, stdout }.
function started(args, env = {}) {
  const child = spawn(process.execPath, args, { cwd: dir, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  child.said = '';
  child.stdout.on('data', (data) => { child.said += data; });
  child.ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal, stdout: child.said })));
  return child;
}

test('the page\'s files run as written: prepare.js checks the city, refuses a date without service leaving no folder for it, and ask.js serves the city, printing what the page shows', () => {
  const shown = BLOCKS.filter((block) => block.lang === 'text');
  assert.deepEqual(shown.map((block) => block.heading), PRINTS.map(([heading]) => heading));
  const files = BLOCKS.filter((block) => block.lang === 'js').map((block) => /^\/\/ ([\w-]+\.js)/.exec(block.code)[1]);
  assert.deepEqual(files.sort(), ['ask.js', 'city-files.js', 'host.js', 'pool.js', 'prepare.js', 'refusals.js', 'stops-within.js', 'tidy.js', 'worker.js']);
  assert.deepEqual([prepared.status, prepared.stderr], [0, '']);
  // The first preparation of a date the feed runs nothing on: refused, and nothing left for a
  // pool to find. The date served is a link to its preparation's folder; beside it the record of
  // the city's deploys (and its link) and the folder of the marks of the folders in use, none now.
  const refused = node(['prepare.js', '2018-01-01']);
  assert.deepEqual([refused.status, refused.stdout], [1, '']);
  const city = path.join(dir, 'cities', 'terre-haute');
  const served = fs.readlinkSync(path.join(city, SERVICE_DATE));
  assert.match(served, /^2017-09-26\.1\.\w{6}$/);
  assert.deepEqual(fs.readdirSync(city).sort(),
    [SERVICE_DATE, served, 'deploys.json', 'deploys.last', 'open', 'roads.cch', 'roads.distance', 'roads.drive', 'roads.time']);
  assert.deepEqual(fs.readdirSync(path.join(city, 'open')), []);
  // The pool closes every worker it started: the script ends on its own.
  const asked = node(['ask.js']);
  assert.deepEqual([asked.status, asked.signal, asked.stderr], [0, null, '']);
  const outputs = { 'prepare.js': prepared.stdout, 'prepare.js 2018-01-01': refused.stderr, 'ask.js': asked.stdout };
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

// What the scripts of the pool's tests begin with: the university and the mall, a stops request
// from the university, `outcome`, which says whether a request was answered, or why it failed,
// and `switchTo(folder)`, which switches the date's link to `folder` as a deploy does.
const POOL_SCRIPT = `
    const fs = require('node:fs');
    const { CityPool } = require('./pool');
    const isu = { name: 'Indiana State University', lon: -87.404542, lat: 39.467568 };
    const mall = { name: 'Honey Creek Mall', lon: -87.422279, lat: 39.428047 };
    const request = { date: '${SERVICE_DATE}', origin: isu, departure: 8 * 3600, minutes: 10 };
    const outcome = (promise) => promise.then(() => 'answered', (error) => error.message);
    const switchTo = (folder) => {
      fs.symlinkSync(folder, 'cities/terre-haute/${SERVICE_DATE}.new');
      fs.renameSync('cities/terre-haute/${SERVICE_DATE}.new', 'cities/terre-haute/${SERVICE_DATE}');
    };`;

test('the pool takes the CPUs the process may use, fails the requests of a worker that ends and replaces it; closed before it is ready, its ready and reopen() fail saying so', (t) => {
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
  const script = `${POOL_SCRIPT}
    (async () => {
      const pool = new CityPool('${SERVICE_DATE}', 1);
      const ready = await outcome(pool.ready);
      const first = await pool.ask('stops', request);
      // The worker ends before it reads the request, as one that dies would.
      [...pool.workers][0].postMessage(require('kesu-routing-kernel/host/messages').poolMessage({ close: true }));
      const lost = pool.ask('stops', request);
      const error = await lost.then(() => null, (e) => e.message);
      const again = await pool.ask('stops', request);
      const workers = pool.workers.size;
      await pool.close();
      const closed = await outcome(pool.ask('stops', request));
      // A pool closed while its worker opens the city: ready and a reopen() waiting for it settle.
      const early = new CityPool('${SERVICE_DATE}', 1);
      const closing = early.close();
      const [earlyReady, earlyReopen] = await Promise.all([outcome(early.ready), outcome(early.reopen())]);
      await closing;
      console.log(JSON.stringify({ ready, error, same: JSON.stringify(again) === JSON.stringify(first), workers, closed, earlyReady, earlyReopen }));
    })();`;
  const run = node(['-e', script]);
  assert.deepEqual([run.status, run.stderr], [0, '']);
  assert.deepEqual(JSON.parse(run.stdout), {
    ready: 'answered', error: 'the worker ended (0)', same: true, workers: 1, closed: 'the pool is closed',
    earlyReady: 'the pool is closed', earlyReopen: 'the pool is closed',
  });
});

test('a pool over a folder that cannot be opened starts each worker once and fails what is asked with why, naming the folder', () => {
  const date = '2017-09-27';
  const folder = path.join('cities', 'terre-haute', date);
  const served = path.join('cities', 'terre-haute', fs.readlinkSync(cityDir()));
  const cases = [
    // label, how the folder is made, why the pool cannot open it
    ['the folder a refused first preparation used to leave: a record and nothing else', () => {
      fs.mkdirSync(path.join(dir, folder));
      fs.writeFileSync(path.join(dir, folder, 'prepared.json'), '{}\n');
    }, `prepared folder ${folder} is not fully prepared: it has none of the files of a prepared city (its preparation failed `
      + 'or stopped part-way, or has not run): prepare it again'],
    ['a date\'s folder copied whole under another date\'s name', () => {
      execFileSync('cp', ['-a', served, folder], { cwd: dir });
    }, 'it holds the timetable of 2017-09-26'],
  ];
  const script = `
    const { CityPool } = require('./pool');
    let started = 0;
    const start = CityPool.prototype.start;
    CityPool.prototype.start = function (...args) { started += 1; return start.apply(this, args); };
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
  for (const [label, make, reason] of cases) {
    make();
    const run = node(['-e', script]);
    fs.rmSync(path.join(dir, folder), { recursive: true });
    const why = `cannot open the city of ${date} in ${folder}: ${reason}`;
    assert.deepEqual(printed(run, label), { ready: why, queued: why, later: why, started: 2 }, label);
  }
});

// The date's link, as a worker opens it, and why a worker cannot open the date while it is moved
// aside.
const LINK = path.join('cities', 'terre-haute', SERVICE_DATE);
const LINK_GONE = `cannot open the city of ${SERVICE_DATE} in ${LINK}: ENOENT: no such file or directory, realpath '${LINK}'`;
// A mark of the city's open/, `<folder>@<process space>-<pid>-<start>-<thread>`: whether process
// `pid` made it.
const markedBy = (name, pid) => /@\w+-(\d+)-/.exec(name)?.[1] === String(pid);
// The marks of process `pid`.
const marksOf = (pid) => fs.readdirSync(path.join(path.dirname(cityDir()), 'open')).filter((name) => markedBy(name, pid));
// Runs `script` in the back end's folder with `until(done)`, which resolves once `done()` holds,
// asked every 20 ms: a wait for what the pool does, with a backstop of minutes against a hang.
function runWaiting(script) {
  const until = `const until = async (done) => {
    for (const begun = Date.now(); !done();) {
      if (Date.now() - begun > 180000) throw new Error('the pool did not come to it in 3 minutes');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };`;
  return node(['-e', `${until}\n${script}`], { timeout: 240000 });
}

test('a request goes to a worker that answers nothing else, or waits for one: journeys asked while one worker draws a reach picture go to the other', () => {
  const script = `${POOL_SCRIPT}
    const pool = new CityPool('${SERVICE_DATE}', 2);
    (async () => {
      await pool.ready;
      // What each worker is asked and answers, in order.
      const events = [];
      for (const worker of pool.workers) {
        const post = worker.postMessage.bind(worker);
        worker.postMessage = (message) => {
          if (message.kind) events.push([worker.threadId, 'asked', message.kind]);
          post(message);
        };
        worker.prependListener('message', (message) => { if (!message.opened) events.push([worker.threadId, 'answered']); });
      }
      const reach = pool.ask('reach', { date: '${SERVICE_DATE}', origin: isu, departure: 8 * 3600, minutes: 30 });
      const journeys = [8, 9, 10].map((hour) => pool.ask('journey', { date: '${SERVICE_DATE}', from: isu, to: mall, departure: hour * 3600 }));
      // Asked at once: the reach picture to one worker, the first journey to the other.
      const atOnce = events.slice();
      await Promise.all([reach, ...journeys]);
      await pool.close();
      console.log(JSON.stringify({ atOnce, events }));
    })();`;
  const { atOnce, events } = printed(node(['-e', script]));
  assert.deepEqual(atOnce.map(([, , kind]) => kind), ['reach', 'journey']);
  assert.notEqual(atOnce[0][0], atOnce[1][0]);
  // Each worker is asked a request only once it has answered the one before.
  const answering = new Map();
  for (const [worker, what, kind] of events) {
    if (what === 'asked') assert.ok(!answering.get(worker), `${kind} asked of worker ${worker} while it answers: ${JSON.stringify(events)}`);
    answering.set(worker, what === 'asked');
  }
  assert.equal(events.filter(([, what]) => what === 'answered').length, 4);
});

test('a request that cannot be sent to a worker fails saying so, whether it waited for the worker or not, and the worker answers what is asked next', () => {
  const script = `${POOL_SCRIPT}
    const pool = new CityPool('${SERVICE_DATE}', 1);
    const unsent = { ...request, hook: () => 0 };
    (async () => {
      await pool.ready;
      // Asked while the worker answers another: it waits, then is sent as that one is answered.
      const waited = [pool.ask('stops', request), pool.ask('stops', unsent), pool.ask('stops', request)].map(outcome);
      const afterWaiting = await Promise.all(waited);
      const atOnce = await outcome(pool.ask('stops', unsent));
      const next = await outcome(pool.ask('stops', request));
      await pool.close();
      console.log(JSON.stringify({ afterWaiting, atOnce, next }));
    })();`;
  const why = 'the request cannot be sent to a worker: () => 0 could not be cloned.';
  assert.deepEqual(printed(node(['-e', script])), { afterWaiting: ['answered', why, 'answered'], atOnce: why, next: 'answered' });
});

test('a worker that draws reach pictures holds at most 100 MiB more than after journeys, however many it draws', () => {
  const script = `
    const { CityPool } = require('./pool');
    const { random } = require('kesu-routing-kernel/tools/lib/random');
    const next = random(19);
    const place = (name) => ({ name, lon: -87.44 + next() * 0.08, lat: 39.43 + next() * 0.06 });
    const date = '${SERVICE_DATE}';
    const MiB = () => process.memoryUsage().rss / 1048576;
    const pool = new CityPool(date, 1);
    (async () => {
      await pool.ready;
      for (let i = 0; i < 20; i += 1) await pool.ask('journey', { date, from: place('a'), to: place('b'), departure: 8 * 3600 });
      const journeys = MiB();
      let most = journeys;
      for (let i = 0; i < 20; i += 1) {
        await pool.ask('reach', { date, origin: place('o'), departure: (7 + i % 10) * 3600, minutes: 30 });
        most = Math.max(most, MiB());
      }
      await pool.close();
      console.log(JSON.stringify({ journeys, most }));
    })();`;
  const { journeys, most } = printed(node(['-e', script]));
  // Without the heap limits and with the blocks freed kept, 300 MiB more.
  assert.ok(most - journeys < 100, `${journeys.toFixed(0)} MiB after journeys, ${most.toFixed(0)} MiB at most while drawing`);
});

test('a host serves while its date is prepared again from a new feed, and once the deploy has switched the date serves the new feed after reopening its pool, without a restart', () => {
  // The new feed: the sample's, its bus transfer center renamed.
  writeFeed('terre-haute-2017-10', { 'stops.txt': (text) => text.replace(',Bus Transfer Center,', ',Wabash Transit Center,') });
  const link = path.join(dir, 'cities', 'terre-haute', SERVICE_DATE);
  const old = fs.readlinkSync(link);
  const script = `${POOL_SCRIPT}
    const { spawn } = require('node:child_process');
    const journey = { date: '${SERVICE_DATE}', from: isu, to: mall, departure: 8 * 3600 + 600 };
    const firstLine = () => pool.ask('journey', journey).then(({ lines }) => lines[0], (error) => error.message);
    const pool = new CityPool('${SERVICE_DATE}', 2);
    (async () => {
      await pool.ready;
      const before = await firstLine();
      // The deploy, beside the host; meanwhile the host answers, and reopens its pool again and
      // again, which opens the preparation the date's link names.
      const deploy = spawn(process.execPath, ['prepare.js', '${SERVICE_DATE}', 'feeds/terre-haute-2017-10.zip'], { stdio: 'ignore' });
      let status = null;
      const deployed = new Promise((resolve) => deploy.on('exit', (code) => resolve(status = code)));
      const during = new Set();
      let rounds = 0;
      while (status === null) {
        const outcomes = await Promise.all([pool.reopen().then(() => 'reopened', (e) => e.message), firstLine(), firstLine(), firstLine()]);
        outcomes.forEach((outcome) => during.add(outcome));
        rounds += 1;
      }
      await deployed;
      await pool.reopen();
      const after = await firstLine();
      const workers = [...pool.workers].filter((worker) => worker.state === 'open').length;
      await pool.close();
      console.log(JSON.stringify({ status, before, during: [...during].sort(), rounds: rounds > 0, after, workers }));
    })();`;
  const { during, ...outcome } = printed(runWaiting(script));
  const [was, now] = ['Bus Transfer Center', 'Wabash Transit Center'].map((name) => `08:12:50  walk 173 m (2 min) to ${name}`);
  assert.deepEqual(outcome, { status: 0, before: was, rounds: true, after: now, workers: 2 });
  // Every reopening meanwhile opened the city, and every request was answered, from the old
  // preparation or, once switched, the new.
  assert.ok(during.includes('reopened') && during.every((line) => [was, now, 'reopened'].includes(line)), during.join('\n'));
  // The date's link names the new preparation's folder; the old one stays until tidy.js, the
  // host closed, removes it. (Rolled back by hand, the link names the old one: the new goes.)
  const served = fs.readlinkSync(link);
  assert.notEqual(served, old);
  relink(old);
  const tidied = node(['tidy.js']);
  assert.deepEqual([tidied.status, tidied.stderr, tidied.stdout], [0, '', `removed cities/terre-haute/${served}\n`]);
  assert.deepEqual(preparations(), [old]);
});

test('host.js has its handlers before it loads anything: a SIGHUP while it loads its pool or its workers open the city does not end it; each reopens the pool or says why not, and SIGTERM closes it', async (t) => {
  const early = started(['-r', './hup-on-load.js', 'host.js', SERVICE_DATE, '1']);
  t.after(() => early.kill('SIGKILL'));
  await Promise.race([until(() => early.said.includes('reopened\n')), early.ended]);   // ended: by the signal
  early.kill('SIGTERM');
  assert.deepEqual(await early.ended, { status: 0, signal: null, stdout: `serving ${SERVICE_DATE}\nreopened\n` });
  const host = started(['host.js', SERVICE_DATE, '1']);
  t.after(() => host.kill('SIGKILL'));
  // Its worker has marked the folder it opens.
  await until(() => marksOf(host.pid).length > 0);
  host.kill('SIGHUP');
  await until(() => host.said.includes('reopened\n'));
  fs.renameSync(path.join(dir, LINK), path.join(dir, `${LINK}.aside`));
  host.kill('SIGHUP');
  await until(() => host.said.includes('not reopened'));
  fs.renameSync(path.join(dir, `${LINK}.aside`), path.join(dir, LINK));
  host.kill('SIGTERM');
  assert.deepEqual(await host.ended, { status: 0, signal: null, stdout: `serving ${SERVICE_DATE}\nreopened\nnot reopened: ${LINK_GONE}\n` });
});

test('host.js refuses a command line it does not take in a usage line on stderr, with status 2, before it makes a pool', () => {
  const usage = 'usage: node host.js [YYYY-MM-DD [workers, a whole number above 0]]\n';
  const cases = [
    // the arguments
    [SERVICE_DATE, '0'],
    [SERVICE_DATE, 'x'],
    [SERVICE_DATE, '1.5'],
    [SERVICE_DATE, '-2'],
    [SERVICE_DATE, ''],
    ['2017-02-30', '1'],
    ['../2017-09-26', '1'],
    [SERVICE_DATE, '1', 'more'],
  ];
  for (const args of cases) {
    const run = node(['host.js', ...args]);
    assert.deepEqual([run.status, run.signal, run.stdout, run.stderr], [2, null, '', usage], JSON.stringify(args));
  }
});

test('prepare.js refuses a command line it does not take in a usage line on stderr, with status 2, before it touches the city', () => {
  const before = fs.readdirSync(path.dirname(cityDir())).sort();
  for (const args of [['2017-02-30'], ['../2017-09-26'], ['2017-9-26'], [SERVICE_DATE, ''], [SERVICE_DATE, 'feed.zip', 'more']]) {
    const run = node(['prepare.js', ...args]);
    assert.deepEqual([run.status, run.signal, run.stdout, run.stderr], [2, null, '', 'usage: node prepare.js [YYYY-MM-DD [feed]]\n'], JSON.stringify(args));
  }
  assert.deepEqual(fs.readdirSync(path.dirname(cityDir())).sort(), before);
});

test('prepare.js says what the preparation left out of the feed, and does not serve a feed that lost more than 1% of its trips or of its shapes', () => {
  const old = fs.readlinkSync(cityDir());
  // The first stop time of `count` trips, each of its own, made a time that cannot be read.
  const badTimes = (count) => (text) => {
    const seen = new Set();
    return text.split('\n').map((line, i) => {
      const trip = line.split(',')[0];
      if (i === 0 || seen.size === count || seen.has(trip)) return line;
      seen.add(trip);
      return line.replace(/^([^,]*),[^,]*,/, '$1,25:99:00,');
    }).join('\n');
  };
  const garbage = () => `shape_id,shape_pt_lat,shape_pt_lon,shape_pt_sequence\n${Array.from({ length: 50 }, (_, i) => `x${i},north,east,first`).join('\n')}\n`;
  const lost = (trips) => `  ${trips.length} of 144 trips left out: ${trips.slice(0, 3).map((trip) => `${trip}: bad time of day "25:99:00"`).join('; ')}${trips.length > 3 ? '; ...' : ''}`;
  const shapes = 'p_4585; p_4586; p_4588; ...';
  const cases = [
    // label, feed, status, lines printed
    ['one trip of 144 left out', writeFeed('one-bad-time', { 'stop_times.txt': badTimes(1) }), 0, [lost(['t_14617_b_236_tn_0'])]],
    ['three trips left out', writeFeed('three-bad-times', { 'stop_times.txt': badTimes(3) }), 1, [
      lost(['t_14617_b_236_tn_0', 't_76514_b_236_tn_1', 't_76514_b_236_tn_10']), 'stderr: 2017-09-26: not to be served: more than 1% of the trips left out']],
    ['a shapes.txt of garbage', writeFeed('garbage-shapes', { 'shapes.txt': garbage }), 1, [
      `  12 of the 12 shapes the trips name left out, no points read: ${shapes}`, 'stderr: 2017-09-26: not to be served: more than 1% of the shapes left out']],
  ];
  for (const [label, feed, status, lines] of cases) {
    const before = preparations();
    const run = node(['prepare.js', SERVICE_DATE, feed]);
    assert.equal(run.status, status, `${label}: ${run.stdout}${run.stderr}`);
    // What the checks say on stdout, why the date is not served on stderr.
    const said = [...run.stdout.split('\n'), ...run.stderr.split('\n').map((line) => `stderr: ${line}`)];
    for (const line of lines) assert.ok(said.includes(line), `${label}: no line "${line}" in\n${said.join('\n')}`);
    // Served, or not, and then its folder is gone.
    assert.equal(fs.readlinkSync(cityDir()) !== old, status === 0, label);
    if (status !== 0) assert.deepEqual(preparations(), before, label);
    serveAgain(old);
  }
});

test('the worker refuses a request it cannot answer with one message, naming the field, the date or the place: a kind no request has, a place without a name, minutes out of range, a place outside the city or far from any street; a refusal repeats at most 60 characters of a text', () => {
  const isu = { name: 'Indiana State University', lon: -87.404542, lat: 39.467568 };
  const chicago = { name: 'Chicago', lon: -87.6298, lat: 41.8781 };
  // In the city's box, 8.7 km from the nearest road: a journey from it is refused.
  const field = { name: 'a field', lon: -87.6, lat: 39.7 };
  // Texts of 20 MiB, made in the child: 'k' and 'C' 20 Mi times.
  const long = '<20 MiB of k>';
  const far = { ...chicago, name: '<20 MiB of C>' };
  const date = SERVICE_DATE;
  const place = 'a place { name, lon, lat } with a name and its longitude and latitude in degrees';
  const minutes = 'a number of minutes above 0, at most 180';
  const departure = 'whole seconds past the date\'s midnight, below 86400';
  const kinds = 'the kinds are journey, stops, drive, reach';
  const stops = { date, origin: isu, departure: 8 * 3600, minutes: 10 };
  const journey = { date, from: isu, to: chicago, departure: 8 * 3600 };
  const cases = [
    // kind, request, why it is refused
    ['constructor', stops, `unknown kind of request "constructor": ${kinds}`],
    ['toString', stops, `unknown kind of request "toString": ${kinds}`],
    ['__proto__', stops, `unknown kind of request "__proto__": ${kinds}`],
    ['hasOwnProperty', stops, `unknown kind of request "hasOwnProperty": ${kinds}`],
    ['journey', { ...journey, from: { lon: isu.lon, lat: isu.lat } }, `from must be ${place}`],
    ['journey', { ...journey, to: { name: '', lon: 0, lat: 0 } }, `to must be ${place}`],
    ['journey', { ...journey, from: { ...isu, lat: 95 } }, `from must be ${place}`],
    ['journey', { ...journey, from: { ...isu, lon: '-87.4' } }, `from must be ${place}`],
    ['journey', { ...journey, departure: 86400 }, `departure must be ${departure}`],
    ['journey', { ...journey, departure: -1 }, `departure must be ${departure}`],
    ['journey', { ...journey, departure: '08:00' }, `departure must be ${departure}`],
    ['journey', { ...journey, date: 20170926 }, 'date must be a date, YYYY-MM-DD'],
    ['journey', journey, 'Chicago is outside the area this city covers'],
    // The date first: a request for another date is refused before anything is searched.
    ['journey', { ...journey, date: '2017-09-27' }, 'this city is prepared for 2017-09-26, not 2017-09-27'],
    ['stops', { ...stops, minutes: -5 }, `minutes must be ${minutes}`],
    ['stops', { ...stops, minutes: NaN }, `minutes must be ${minutes}`],
    ['stops', { ...stops, minutes: 0 }, `minutes must be ${minutes}`],
    ['stops', { ...stops, minutes: 181 }, `minutes must be ${minutes}`],
    ['stops', { ...stops, minutes: undefined }, `minutes must be ${minutes}`],
    ['stops', { ...stops, origin: chicago }, 'Chicago is outside the area this city covers'],
    ['stops', null, 'date must be a date, YYYY-MM-DD'],
    ['reach', { ...stops, origin: chicago }, 'Chicago is outside the area this city covers'],
    ['reach', { ...stops, minutes: -1 }, `minutes must be ${minutes}`],
    // Stops and reach from a place no walk starts from: refused as the journey is, not 0 stops
    // and a blank picture.
    ['journey', { ...journey, from: field, to: isu }, 'a field is not near a street'],
    ['stops', { ...stops, origin: field }, 'a field is not near a street'],
    ['reach', { ...stops, origin: field }, 'a field is not near a street'],
    [long, stops, `unknown kind of request "${'k'.repeat(60)}...": ${kinds}`],
    ['stops', { ...stops, origin: far }, `${'C'.repeat(60)}... is outside the area this city covers`],
    ['drive', { from: chicago, to: isu }, 'Chicago is outside the area this city covers'],
    ['drive', { to: isu }, `from must be ${place}`],
  ];
  const script = `
    const { CityPool } = require('./pool');
    const cases = JSON.parse(${JSON.stringify(JSON.stringify(cases.map(([kind, request]) => [kind, request]), (key, value) => (Number.isNaN(value) ? 'NaN' : value)))},
      (key, value) => (/^<20 MiB of .>$/.test(value) ? value[11].repeat(20 * 1024 * 1024) : value));
    const pool = new CityPool('${SERVICE_DATE}', 1);
    (async () => {
      const answers = [];
      for (const [kind, request] of cases) {
        if (request?.minutes === 'NaN') request.minutes = NaN;
        answers.push(await pool.ask(kind, request).then((answer) => answer.refused ?? answer, (error) => ({ error: error.message })));
      }
      await pool.close();
      console.log(JSON.stringify(answers));
    })();`;
  const answers = printed(node(['-e', script]));
  cases.forEach(([kind, request, why], i) => assert.deepEqual(answers[i], why, `${kind} ${JSON.stringify(request)}`));
  assert.ok(JSON.stringify(answers).length < 20000);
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

test('a walk all the way too long to offer is refused only when no ride arrives within the planner\'s three hours, else the ride is offered; with no stop within the walk of a place, refused saying so', () => {
  const { cityBounds, journeyRefusal, offeredJourney } = require(path.join(dir, 'refusals.js'));
  const city = openCoordinateCity(cityDir());
  const bounds = cityBounds(path.join(cityDir(), 'streets.snapshot'));
  const counts = { refused: 0, noStop: 0, rideOffered: 0, shown: 0 };
  for (const { from, to, departure } of randomRequests(city, 57, 150)) {
    const label = `from ${from.lon},${from.lat} to ${to.lon},${to.lat} at ${departure}`;
    const planned = planJourney(city, { from, to, departure });
    if (planned.journey === null) continue;
    // Whether a ride arrives within the planner's limits, by the timetable's own search from the
    // walks to and from the stops, a walk between stops allowed at both ends.
    const ends = city.streets.routeEndpoints({
      originLon: from.lon, originLat: from.lat, destinationLon: to.lon, destinationLat: to.lat, maximumWalkM: 1000,
    });
    const seeds = (role) => {
      const kept = [...ends[`${role}MemberIndices`].keys()].filter((k) => city.memberTimetableStops[ends[`${role}MemberIndices`][k]] !== 0xFFFFFFFF);
      return {
        [`${role}Stops`]: kept.map((k) => city.memberTimetableStops[ends[`${role}MemberIndices`][k]]),
        [`${role}WalkSeconds`]: kept.map((k) => ends[`${role}AccessSeconds`][k]), [`${role}CandidateIndices`]: kept,
      };
    };
    const timetable = city.transit.routeScalarCsa({
      ...seeds('origin'), ...seeds('destination'), allowPreRideTransfers: true, allowPostRideTransfers: true,
      departure, horizon: departure + 3 * 3600,
    });
    const rideExists = timetable.status === 'ready';
    const [first] = planned.journey.legs;
    const longWalk = planned.journey.legs.length === 1 && first.kind === 'walk' && first.distanceMeters > 3000;
    const refusal = journeyRefusal(city, bounds, { from, to }, planned);
    const offered = offeredJourney(planned);
    // A place with no stop within its walk, which no ride leaves from or arrives at.
    const [noStop] = [[from, planned.result.originCandidateCount], [to, planned.result.destinationCandidateCount]]
      .find(([, candidates]) => candidates === 0) ?? [];
    if (longWalk && noStop) {
      counts.noStop += 1;
      assert.equal(refusal, `${noStop.name} has no stop within 1.0 km on foot`, label);
    } else if (longWalk && !rideExists) {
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
  assert.ok(counts.refused > 5 && counts.noStop > 2 && counts.rideOffered > 5 && counts.shown > 20, JSON.stringify(counts));
  city.shapes.close();
});

test('refusals: a place far from a street, outside the city or with no stop within its walk is told why; a journey a rider may take is let through', () => {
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
  // Near a street but with no stop within its walk, 7.5 km on foot from the university: no stop
  // is within reach of it, though walking all the way arrives within the planner's three hours.
  const farm = { name: 'a farm west of the river', lon: -87.48, lat: 39.45 };
  assert.equal(refusal(farm, isu, 8 * 3600), 'a farm west of the river has no stop within 1.0 km on foot');
  assert.equal(refusal(isu, farm, 8 * 3600), 'a farm west of the river has no stop within 1.0 km on foot');
  // Drives: the ends' roadMeters, then the route's snaps.
  assert.equal(driveEndsRefusal({ roadMeters: 150 }, { roadMeters: 10 }), null);
  assert.equal(driveEndsRefusal({ roadMeters: 150 }, { roadMeters: 250 }), 'the end is 0.3 km from the nearest road');
  assert.equal(driveRouteRefusal({ status: 'blocked' }), 'no road joins the two places');
  assert.equal(driveRouteRefusal({ status: 'ready', originSnapMeters: 20, targetSnapMeters: 1500 }), 'the road the route uses is 1.5 km from the end');
  assert.equal(driveRouteRefusal({ status: 'ready', originSnapMeters: 20, targetSnapMeters: 15 }), null);
  city.shapes.close();
});
