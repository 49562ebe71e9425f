'use strict';
// A city's folder as the host module (host/) keeps one, made by hand for its tests: preparations
// that hold a file of text instead of a prepared city, a link per date, and a worker script whose
// "city" answers each request with that text, so that a pool, a deploy and tidy run in a fraction
// of a second and without the native module.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./street');

const ROOT = path.join(__dirname, '..', '..', '..');
const DATE = '2017-09-26';
// The identity of the cities made here, as a deploy gives one.
const IDENTITY = 'c1ce'.repeat(8);

// A new folder holding `city/`, with the preparations `folders` (name -> the text it answers
// with) and the links `links` (date -> the folder it names); { root, city, worker, deployer }:
// `worker` the path of a worker script for a pool of the city, `deployer` of a deploy's (DEPLOYER).
// `at`: the folder the city is made in (the new folder by default). The city holds the records
// of its deploys, with its identity `identity`, and each preparation its deploy's mark, as the
// deploys made them (the number of the last deploy started `started`, the highest a folder holds
// unless given); `identity` null makes a city of an earlier version, with neither.
function hostCity({ folders = {}, links = {}, at = null, identity = IDENTITY, started = null } = {}) {
  const root = tempDir('host');
  fs.chmodSync(root, 0o755);
  const city = path.join(at ?? root, 'city');
  fs.mkdirSync(city);
  const highest = Math.max(0, ...Object.keys(folders).map((name) => Number(/^[\d-]+\.(\d+)\./.exec(name)?.[1] ?? 0)));
  if (identity !== null) recordCity(city, started ?? highest, identity);
  for (const [name, text] of Object.entries(folders)) makePreparation(city, name, text, identity);
  for (const [date, folder] of Object.entries(links)) fs.symlinkSync(folder, path.join(city, date));
  const worker = cityWorker(path.join(root, 'worker.js'), city);
  const deployer = path.join(root, 'deploy.js');
  fs.writeFileSync(deployer, DEPLOYER);
  return { root, city, worker, deployer };
}

// Writes `file`, the script of a worker of a pool of `city` whose "city" answers each request
// with the text of the folder it opened; returns `file`.
function cityWorker(file, city) {
  fs.writeFileSync(file, `
    const fs = require('node:fs');
    const { serveCity } = require(${JSON.stringify(path.join(ROOT, 'host', 'worker.js'))});
    serveCity(${JSON.stringify(city)}, (dir) => {
      const text = fs.readFileSync(dir + '/answer.txt', 'utf8');
      return { answer: (kind, request) => ({ kind, text, request }) };
    });`);
  return file;
}

// `node deploy.js <city> <text>` deploys DATE of the city, its folder answering `text`; with
// HOLD_UNTIL set, it is held before its checks until that file is there.
const DEPLOYER = `
  const fs = require('node:fs');
  const { deploy } = require(${JSON.stringify(path.join(ROOT, 'host', 'deploy.js'))});
  const [city, text] = process.argv.slice(2);
  deploy({
    city,
    serviceDate: '${DATE}',
    prepare: (dir) => fs.writeFileSync(dir + '/answer.txt', text),
    check() {
      while (process.env.HOLD_UNTIL && !fs.existsSync(process.env.HOLD_UNTIL)) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
      return [];
    },
  }).then((status) => { process.exitCode = status; });`;

// Writes the records of `city`'s deploys as a deploy does: the number of the last deploy started,
// `started`, and the city's identity.
function recordCity(city, started = 0, identity = IDENTITY) {
  fs.writeFileSync(path.join(city, 'deploys.json'), JSON.stringify({ city: identity, started }));
  fs.symlinkSync(`${started}.${identity}`, path.join(city, 'deploys.last'));
}

// Makes the preparation `name` of `city`, answering `text`, with the mark of a deploy of the city
// `identity` (none where null, or where its name holds no number).
function makePreparation(city, name, text = name, identity = IDENTITY) {
  fs.mkdirSync(path.join(city, name));
  fs.writeFileSync(path.join(city, name, 'answer.txt'), text);
  const number = /^[\d-]+\.(\d+)\.\w{6}$/.exec(name)?.[1];
  if (identity !== null && number !== undefined) {
    fs.writeFileSync(path.join(city, name, 'deploy-mark.json'), JSON.stringify({ city: identity, number: Number(number), name }));
  }
}

// Switches the date's link to `folder`, as a deploy does.
function relink(city, date, folder) {
  fs.symlinkSync(folder, path.join(city, `${date}.new`));
  fs.renameSync(path.join(city, `${date}.new`), path.join(city, date));
}

// The preparations of the city, sorted.
const preparations = (city) => fs.readdirSync(city).filter((name) => /^\d{4}-\d\d-\d\d\.\d+\.\w{6}$/.test(name)).sort();

// Runs `script` (a module's text) in a node child process in `cwd`, `preload` loaded first
// (node -r) where given: { status, signal, stdout, stderr }.
function runScript(script, { cwd, timeout = 120000, preload = null } = {}) {
  return spawnSync(process.execPath, [...(preload === null ? [] : ['-r', preload]), '-e', script], { cwd, encoding: 'utf8', timeout });
}

// A child process (node `args`) in `cwd`: `said`, what it has printed so far, and `ended`, a
// promise of { status, signal, stdout }.
function started(args, { cwd, env = {} }) {
  const child = spawn(process.execPath, args, { cwd, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  child.said = '';
  child.stdout.on('data', (data) => { child.said += data; });
  child.ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal, stdout: child.said })));
  return child;
}

// Why folders cannot be mounted here (bind or tmpfs), or false where they can: mounting needs root.
const mountSkip = (() => {
  const dir = tempDir('mount');
  const mounted = spawnSync('mount', ['--bind', dir, dir]).status === 0;
  if (mounted) spawnSync('umount', [dir]);
  fs.rmdirSync(dir);
  return mounted ? false : 'no folder can be mounted here (needs root)';
})();

// Mounts folder `dir` read-only over itself for `body()`, as a disk remounted read-only.
async function readOnly(dir, body) {
  const run = (args) => {
    const { status, stderr } = spawnSync('mount', args, { encoding: 'utf8' });
    if (status !== 0) throw new Error(`mount ${args.join(' ')}: ${stderr}`);
  };
  run(['--bind', dir, dir]);
  try {
    run(['-o', 'remount,bind,ro', dir]);
    return await body();
  } finally {
    spawnSync('umount', [dir]);
  }
}

// What tidy says and returns for `city`: { lines, status }.
function tidied(city) {
  const lines = [];
  const status = require('../../../host/tidy').tidy({ city, say: (line) => lines.push(line) });
  return { lines, status };
}

module.exports = { tidied, hostCity, cityWorker, recordCity, makePreparation, relink, preparations, runScript, started, mountSkip, readOnly, ROOT, DATE, IDENTITY };
