'use strict';
// A preparer in a process of its own, as a host runs one: `node -e PREPARE <dir> <feed>
// <streets> <serviceDate>` runs prepareCoordinateCity of its arguments and prints each step's
// status, or its error's message (status 1), and each note ("note: <text>") on stderr; such a
// preparer with the hooks of stop_tools.js (prepareWithHooks, startPreparer); and what a prepared
// folder holds, to compare two.
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { HANG_MS } = require('./stop_tools');

const CITY = path.join(__dirname, '..', '..', '..', 'tools', 'lib', 'coordinate-city.js');
const STOP_TOOLS = path.join(__dirname, 'stop_tools.js');

const PREPARE = `
const city = require(${JSON.stringify(CITY)});
const prepareCoordinateCity = (inputs, dir) => city.prepareCoordinateCity(inputs, dir, { onNote: (text) => console.error(\`note: \${text}\`) });
const [dir, feed, streets, serviceDate] = process.argv.slice(1);
try {
  console.log(prepareCoordinateCity({ feed, streets, serviceDate }, dir).map(({ status }) => status).join(', '));
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
}`;

// The files of a prepared folder but its record (which holds times) and its cache of its inputs'
// digests (which names them by inode) as name -> bytes.
function preparedFiles(dir) {
  return new Map(fs.readdirSync(dir).filter((name) => !['prepared.json', 'prepared.digests.json'].includes(name)).sort()
    .map((name) => [name, fs.readFileSync(path.join(dir, name))]));
}

// A preparer of folder `dir` from `city` ({ feed, streets, serviceDate }) in a process of its own,
// with the hooks of stop_tools.js that `env` sets, which the node tools it starts load too; the
// tools it starts are listed in `<dir>.tools`: { status, stdout, stderr, signal, tools }. With
// `cpuSeconds`, the preparer is killed (SIGXCPU) once it has spent that much CPU time, as one
// that spins would.
function prepareWithHooks(dir, city, env = {}, { cpuSeconds } = {}) {
  const started = `${dir}.tools`;
  fs.rmSync(started, { force: true });
  const argv = [process.execPath, '-e', PREPARE, dir, city.feed, city.streets, city.serviceDate];
  const [command, args] = cpuSeconds === undefined ? [argv[0], argv.slice(1)]
    : ['/bin/sh', ['-c', `ulimit -t ${cpuSeconds}; exec "$@"`, 'sh', ...argv]];
  const run = spawnSync(command, args, {
    encoding: 'utf8',
    timeout: HANG_MS,
    env: { ...process.env, ...env, NODE_OPTIONS: `--require ${STOP_TOOLS}`, KESU_TEST_TOOLS_STARTED: started },
  });
  const tools = fs.existsSync(started) ? fs.readFileSync(started, 'utf8').split('\n').filter(Boolean) : [];
  return { status: run.status, stdout: run.stdout, stderr: run.stderr, signal: run.signal, tools };
}

// A preparer as prepareWithHooks starts one, left running: { child, ended }, `ended` the promise
// of its { status, stdout, stderr } once it has ended. One that runs HANG_MS, stopped or not, is
// killed (status null), so that the wait for it ends.
function startPreparer(dir, city, env = {}) {
  const child = spawn(process.execPath, ['-e', PREPARE, dir, city.feed, city.streets, city.serviceDate], {
    env: { ...process.env, ...env, NODE_OPTIONS: `--require ${STOP_TOOLS}` }, timeout: HANG_MS, killSignal: 'SIGKILL',
  });
  let [stdout, stderr] = ['', ''];
  child.stdout.on('data', (data) => { stdout += data; });
  child.stderr.on('data', (data) => { stderr += data; });
  return { child, ended: new Promise((resolve) => { child.on('close', (status) => resolve({ status, stdout, stderr })); }) };
}

module.exports = { PREPARE, preparedFiles, prepareWithHooks, startPreparer };
