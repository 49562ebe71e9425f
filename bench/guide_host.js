'use strict';
// The resident memory of doc/back-end.md's host, for bench/host_memory.js: the page's files in a
// back end's folder of their own, for the bundled Terre Haute city as printed and for RNV
// (2016-11-15) with the four places that name a city changed as the page says; then, in a child
// process, a pool of each size asked each kind of request in turn by as many callers as it has
// workers. Figures in MiB of the process's resident set, as a host sees it: once the pool is
// ready and after each kind of request; the most sampled every 50 ms while each kind was asked
// (`most`), the workers answering meanwhile; and the kernel's high-water mark over each kind's
// run (`peak`, /proc/self/status's VmHWM, set back to the present as each kind starts), which no
// sample misses.
const { execFileSync, execFile } = require('node:child_process');
const path = require('node:path');
const { writeBackEnd } = require('../test/js/helpers/back_end');

// A back end's folder in `dir` for `city` (as writeBackEnd takes it), prepared for its date.
function backEnd(dir, city) {
  writeBackEnd(dir, city);
  execFileSync(process.execPath, ['prepare.js'], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
}

// The host: a pool of `size` workers for `date`, `count` requests of each kind in turn.
const HOST = `
const { CityPool } = require('./pool');
const { random } = require('kesu-routing-kernel/tools/lib/random');
const [date, size, count] = [process.argv[1], Number(process.argv[2]), Number(process.argv[3])];
const fs = require('node:fs');
const MiB = () => Math.round(process.memoryUsage().rss / 1048576);
// The kernel's high-water mark of the resident set in MiB, or null where there is none; \`again\`
// sets it back to the present first.
function highWater(again) {
  try {
    if (again) fs.writeFileSync('/proc/self/clear_refs', '5');
    return Math.round(Number(/^VmHWM:\\s+(\\d+) kB$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024);
  } catch {
    return null;
  }
}
// The stops' points, [lon, lat, ...], of city.json: the host opens no city of its own.
const cityJson = fs.readFileSync(require('./city-files').cityDir(date) + '/city.json', 'utf8');
const { coordinates } = JSON.parse(cityJson).timetablePreparation;
const points = [];
for (let k = 0; k < coordinates.length; k += 2) if (coordinates[k] !== null) points.push([coordinates[k], coordinates[k + 1]]);
const next = random(71);
const near = (name) => {
  const [lon, lat] = points[Math.floor(next() * points.length)];
  return { name, lon: lon + (next() - 0.5) * 0.01, lat: lat + (next() - 0.5) * 0.01 };
};
const departure = () => Math.floor((6 + next() * 12) * 3600);
const REQUESTS = {
  journey: () => ({ date, from: near('from'), to: near('to'), departure: departure() }),
  stops: () => ({ date, origin: near('origin'), departure: departure(), minutes: 30 }),
  reach: () => ({ date, origin: near('origin'), departure: departure(), minutes: 30 }),
  drive: () => ({ from: near('from'), to: near('to') }),
};
(async () => {
  const pool = new CityPool(date, size);
  await pool.ready;
  const figures = { ready: MiB(), most: {}, peak: {} };
  for (const [phase, kind] of [['journey', 'journey'], ['reach', 'reach'], ['stops', 'stops'], ['drive', 'drive'], ['journeyAgain', 'journey']]) {
    let most = MiB();
    const sample = () => { most = Math.max(most, MiB()); };
    const sampler = setInterval(sample, 50);
    highWater(true);
    const caller = async () => {
      for (let i = 0; i < count / size; i += 1) {
        await pool.ask(kind, REQUESTS[kind]());
        sample();
      }
    };
    await Promise.all(Array.from({ length: size }, caller));
    clearInterval(sampler);
    figures[phase] = MiB();
    figures.most[phase] = most;
    figures.peak[phase] = highWater(false);
  }
  await pool.close();
  console.log(JSON.stringify(figures));
})();`;

function host(dir, date, size, count) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', HOST, date, String(size), String(count)], { cwd: dir, maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`the host of ${dir}: ${error.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

// { <city>: { <workers>: figures } } for each city of `cities` ({ name, date, city? }: city as
// writeBackEnd takes it), each pool size of `sizes`, `count` requests of each kind.
async function guideFigures(dir, cities, sizes, count) {
  const figures = {};
  for (const { name, date, city } of cities) {
    const folder = path.join(dir, `guide-${name}`);
    backEnd(folder, city);
    figures[name] = {};
    for (const size of sizes) {
      figures[name][size] = await host(folder, date, size, count);
      console.error(JSON.stringify({ guide: name, workers: size, ...figures[name][size] }));
    }
  }
  return figures;
}

module.exports = { guideFigures };
