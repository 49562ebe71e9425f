'use strict';
// What opening a prepared city costs: the RNV city (2016-11-15) prepared once, then
//   boot     a process that prepares it (every step up to date) and opens it, as a host's
//            worker boots: the time of prepareCoordinateCity and of openCoordinateCity, and the
//            process's peak resident set;
//   workers  a process whose `--workers` worker threads open it at once, as a pool of that
//            size does at boot: the time until all have opened it, and the process's peak
//            resident set (the kernel's high-water mark, VmHWM).
//   node bench/city_opening.js [--runs 5] [--workers 4] [--roots <checkout>,<checkout>] [--dir <folder>]
// Each run of each checkout of `--roots` (this one by default) is a process of its own, the
// checkouts taken in turn, run after run, so that what else the machine does weighs on each
// alike; each checkout prepares a folder of its own (the records differ between versions). Prints
// the figures of each run to stderr and, last, the medians per checkout as one JSON line.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sharedData } = require('../test/js/helpers/data');
const { option } = require('./command_line');

const runs = Number(option('runs', 5));
const workers = Number(option('workers', 4));
const roots = option('roots', path.join(__dirname, '..')).split(',').map((root) => path.resolve(root));
const RNV_FEED = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
const RNV_ROADS = sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf');
if (!RNV_FEED || !RNV_ROADS) {
  console.error('the RNV feed and roads are needed (../shared/data)');
  process.exit(2);
}
const work = option('dir', null) ?? fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-opening-'));
const city = { feed: RNV_FEED, streets: RNV_ROADS, serviceDate: '2016-11-15' };

// The child's code: `kind` boot or workers, with the checkout's coordinate-city.js.
const CHILD = `
const { Worker } = require('node:worker_threads');
const fs = require('node:fs');
const [kind, lib, dir, city, count] = [process.argv[1], process.argv[2], process.argv[3], JSON.parse(process.argv[4]), Number(process.argv[5])];
const peak = () => Number(/VmHWM:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
const start = process.hrtime.bigint();
const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
if (kind === 'boot') {
  const { prepareCoordinateCity, openCoordinateCity } = require(lib);
  const log = prepareCoordinateCity(city, dir);
  const prepared = ms(start);
  const opening = process.hrtime.bigint();
  openCoordinateCity(dir, { prepared: log }).shapes.close();
  console.log(JSON.stringify({ prepareMs: prepared, openMs: ms(opening), bootMs: ms(start), peakBytes: peak() }));
} else {
  const opened = Array.from({ length: count }, () => new Worker(
    'const { parentPort, workerData } = require("node:worker_threads");'
    + 'require(workerData.lib).openCoordinateCity(workerData.dir).shapes.close(); parentPort.postMessage("opened");',
    { eval: true, workerData: { lib, dir } }));
  Promise.all(opened.map((worker) => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  }))).then(() => {
    console.log(JSON.stringify({ workers: count, openMs: ms(start), peakBytes: peak() }));
    opened.forEach((worker) => worker.terminate());
  });
}`;

const folders = roots.map((root, k) => {
  const dir = path.join(work, `city-${k}`);
  const lib = path.join(root, 'tools', 'lib', 'coordinate-city.js');
  execFileSync(process.execPath, ['-e', `require(${JSON.stringify(lib)}).prepareCoordinateCity(${JSON.stringify(city)}, ${JSON.stringify(dir)})`],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  return { root, lib, dir };
});

const figures = roots.map(() => ({ boot: [], workers: [] }));
for (let run = 0; run < runs; ++run) {
  for (const kind of ['boot', 'workers']) {
    folders.forEach(({ root, lib, dir }, k) => {
      const out = JSON.parse(execFileSync(process.execPath, ['-e', CHILD, kind, lib, dir, JSON.stringify(city), String(workers)],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
      figures[k][kind].push(out);
      console.error(JSON.stringify({ root, run, kind, ...out }));
    });
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const mb = (bytes) => Math.round(bytes / 1048576);
console.log(JSON.stringify(folders.map(({ root }, k) => ({
  root,
  bootMs: Math.round(median(figures[k].boot.map(({ bootMs }) => bootMs))),
  bootOpenMs: Math.round(median(figures[k].boot.map(({ openMs }) => openMs))),
  bootPeakMB: mb(median(figures[k].boot.map(({ peakBytes }) => peakBytes))),
  workers,
  workersOpenMs: Math.round(median(figures[k].workers.map(({ openMs }) => openMs))),
  workersPeakMB: mb(median(figures[k].workers.map(({ peakBytes }) => peakBytes))),
}))));
if (option('dir', null) === null) fs.rmSync(work, { recursive: true, force: true });
