'use strict';
// Loaded with `node --require` into a process under test, this stops it, or the tool it runs, at
// a known point, so that a test can kill or hold it there:
//   KESU_TEST_STOP_TOOL=<file name>  every tool the process runs (child_process spawnSync of a
//       command naming that file, e.g. "gtfs-to-store.js") stops itself before it starts;
//   KESU_TEST_STOP_AT=<fs function>:<regular expression>  the process stops itself before its
//       first call of that function of node:fs (writeFileSync, renameSync ...) whose first
//       argument matches; `<function>|<function>:...` names several, and the first call of any
//       of them that matches stops it;
//   KESU_TEST_STOP_AFTER=<fs function>:<regular expression>  the same, once that call returned.
//   KESU_TEST_STOP_COUNT=<n>  with either, the process stops at the n-th such call, not the first.
//   KESU_TEST_REPLACE=<JSON { from, to, how, at, tool, times }>  the bytes of file `from` replace
//       those of file `to`, `how`: 'rename' (a copy renamed over it, as a download does), 'in
//       place' (written into it), 'cp -p' (written into it with the time of `from`), 'link' (`to`,
//       a symbolic link, made to point at `from`); `at`: 'start' (as a tool the process runs that
//       names file `tool` starts), 'read' (in the process of tool `tool`, just after its first
//       read of a file named as `to`), 'hash' (just after the process's first read of `to` itself),
//       'copy' (as the process copies a file through its descriptor, /proc/self/fd/<n>) or
//       'copying' (while it copies so: from a thread of its own, as soon as the copy's target is
//       there, as a download written in place over the file would); at
//       most `times` times (1 by default; a list `from` gives its files in turn) in all the
//       processes that load this hook, which a preparer passes to the node tools it starts when
//       it loads it through NODE_OPTIONS (files `<to>.replaced-<k>` count them);
//   KESU_TEST_WRITE_OVER=<JSON { from, to, ends, skip }>  a writer of file `from` over file `to`,
//       in place, block by block (`ends`: where each block of `from` ends), as a download or an
//       extract's writer is: as each tool the process runs starts (spawnSync), once `skip` have
//       started, it writes one block: where `to` holds the first blocks of `from` (or nothing),
//       the next one after them, else (another version) it cuts `to` to nothing and writes the
//       first; `to` whole is left as it is;
//   KESU_TEST_TOOLS_STARTED=<file>  each tool the process runs (spawnSync) is named on a line of
//       that file as it starts.
//   KESU_TEST_WRITERS_UNKNOWN=1  kesu_file_writers answers "unknown" for every file, as where the
//       system cannot tell whether a process writes it (another user's file, a network file system).
// What stops writes its pid to the file KESU_TEST_STOPPED first, and once continued (SIGCONT)
// goes on as it would have. stoppedProcess(file) waits for that pid and for the stop.
// The waits of a test for another process (stoppedProcess, processEnded, until) are for what
// comes in seconds; they give up only after HANG_MS, minutes, to end a test whose other process
// hangs, however busy the machine is.
// With KESU_TEST_NO_LINKS set, node:fs makes no hard links (linkSync throws EPERM), as on a file
// system without them.
const fs = require('node:fs');
const path = require('node:path');
const childProcess = require('node:child_process');
const { Worker, isMainThread } = require('node:worker_threads');

const {
  KESU_TEST_STOP_TOOL: tool, KESU_TEST_STOP_AT: at, KESU_TEST_STOP_AFTER: after, KESU_TEST_STOP_COUNT: stopCount = '1',
  KESU_TEST_STOPPED: stopped, KESU_TEST_NO_LINKS: noLinks, KESU_TEST_REPLACE: replace, KESU_TEST_TOOLS_STARTED: started,
  KESU_TEST_WRITE_OVER: writeOver, KESU_TEST_WRITERS_UNKNOWN: writersUnknown,
} = process.env;
const runsFile = (file, args, name) => [file, ...args].some((arg) => typeof arg === 'string' && path.basename(arg) === name);
// The functions of node:fs as they are before KESU_TEST_STOP_AT wraps them: these calls stop nothing.
const { appendFileSync, closeSync, copyFileSync, openSync, readSync, readFileSync, renameSync, symlinkSync, writeFileSync } = fs;
const { spawnSync } = childProcess;
const replacement = replace ? { times: 1, ...JSON.parse(replace) } : null;

// Replaces `to` with `from` as KESU_TEST_REPLACE says, unless it was done `times` times already;
// a list `from` gives its files in turn.
function replaceInput({ from: files, to, how = 'rename', times }) {
  const done = Array.from({ length: times }, (_, k) => k).find((k) => {
    try {
      closeSync(openSync(`${to}.replaced-${k}`, 'wx'));
      return true;
    } catch {
      return false;
    }
  });
  if (done === undefined) return;
  const from = Array.isArray(files) ? files[done % files.length] : files;
  if (how === 'rename') {
    copyFileSync(from, `${to}.part`);
    renameSync(`${to}.part`, to);
  } else if (how === 'in place') {
    writeFileSync(to, readFileSync(from));
  } else if (how === 'cp -p') {
    if (spawnSync('cp', ['-p', from, to]).status !== 0) throw new Error(`cp -p ${from} ${to} failed`);
  } else if (how === 'link') {
    symlinkSync(from, `${to}.part`);
    renameSync(`${to}.part`, to);
  } else {
    throw new Error(`no replacement ${how}`);
  }
}

// For 'copying': a thread that, told the target of a copy about to start, waits for it to be
// there and replaces the file (replaceInput), while this thread copies. `watchCopy(target)`
// returns once that thread watches. The thread's state: 0 starting, 1 idle, 2 told, 3 watching.
let watchCopy = null;
if (replacement?.at === 'copying' && isMainThread) {
  const shared = new SharedArrayBuffer(4 + 4096);
  const state = new Int32Array(shared, 0, 1);
  const target = new Uint8Array(shared, 4);
  new Worker(`
    const fs = require('node:fs');
    const { workerData: { shared, hook } } = require('node:worker_threads');
    const { replaceInput, replacement } = require(hook);
    const [state, target] = [new Int32Array(shared, 0, 1), new Uint8Array(shared, 4)];
    for (Atomics.store(state, 0, 1); ; Atomics.store(state, 0, 1)) {
      Atomics.wait(state, 0, 1);
      const file = Buffer.from(target.subarray(0, target.indexOf(0))).toString('utf8');
      Atomics.store(state, 0, 3);
      Atomics.notify(state, 0);
      const until = Date.now() + 10000;
      while (!fs.existsSync(file) && Date.now() < until);
      if (fs.existsSync(file)) replaceInput(replacement);
    }`, { eval: true, workerData: { shared, hook: __filename } }).unref();
  watchCopy = (file) => {
    while (Atomics.load(state, 0) !== 1) Atomics.wait(state, 0, Atomics.load(state, 0), 10);
    target.fill(0);
    target.set(Buffer.from(file));
    Atomics.store(state, 0, 2);
    Atomics.notify(state, 0);
    while (Atomics.load(state, 0) === 2) Atomics.wait(state, 0, 2, 10);
  };
}

if (replacement !== null && replacement.at !== 'start' && isMainThread) {
  // The descriptors of files named as the replaced file: fd -> whether it is that file itself.
  const named = new Map();
  let read = false;
  fs.openSync = (file, ...rest) => {
    const fd = openSync(file, ...rest);
    if (typeof file === 'string' && path.basename(file) === path.basename(replacement.to)) {
      named.set(fd, path.resolve(file) === path.resolve(replacement.to));
    }
    return fd;
  };
  fs.closeSync = (fd) => {
    named.delete(fd);
    return closeSync(fd);
  };
  fs.readSync = (fd, ...rest) => {
    const count = readSync(fd, ...rest);
    const here = replacement.at === 'hash' ? named.get(fd) === true
      : replacement.at === 'read' && named.has(fd) && path.basename(process.argv[1] ?? '') === replacement.tool;
    if (here && !read) {
      read = true;
      replaceInput(replacement);
    }
    return count;
  };
  fs.copyFileSync = (from, to, ...rest) => {
    const held = /^\/proc\/self\/fd\//.test(String(from));
    if (replacement.at === 'copy' && held) replaceInput(replacement);
    if (watchCopy !== null && held) watchCopy(String(to));
    return copyFileSync(from, to, ...rest);
  };
}

// KESU_TEST_WRITE_OVER's writer: one block written, as said there, once `skip` tools started.
const writer = writeOver ? { starts: 0, ...JSON.parse(writeOver) } : null;
function writeBlock({ from, to, ends, skip }) {
  if (writer.starts++ < skip) return;
  const [whole, now] = [readFileSync(from), readFileSync(to)];
  const part = [0, ...ends].includes(now.length) && whole.subarray(0, now.length).equals(now);
  if (part && now.length === whole.length) return;
  if (part) appendFileSync(to, whole.subarray(now.length, ends[ends.indexOf(now.length) + 1] ?? ends[0]));
  else writeFileSync(to, whole.subarray(0, ends[0]));
}

if ((tool && stopped) || replacement?.at === 'start' || started || writer !== null || writersUnknown) {
  childProcess.spawnSync = (file, args = [], options = {}) => {
    // The question whether a process writes a data file (tools/lib/file-writers.js) reads no
    // file and is no step's tool: the hooks count the tools alone.
    if (path.basename(file) === 'kesu_file_writers') {
      if (!writersUnknown) return spawnSync(file, args, options);
      return { status: 0, stdout: 'unknown\n'.repeat(Number(args[0])), stderr: '' };
    }
    if (started) appendFileSync(started, `${path.basename([file, ...args].find((arg) => /\.js$|^kesu_/.test(path.basename(arg))) ?? file)}\n`);
    if (writer !== null) writeBlock(writer);
    if (replacement?.at === 'start' && runsFile(file, args, replacement.tool)) replaceInput(replacement);
    if (!(tool && stopped) || !runsFile(file, args, tool)) return spawnSync(file, args, options);
    return spawnSync('/bin/sh', ['-c', 'echo $$ > "$0"; kill -STOP $$; exec "$@"', stopped, file, ...args], options);
  };
}

function stopHere() {
  fs.writeFileSync(stopped, String(process.pid));
  process.kill(process.pid, 'SIGSTOP');
}

// Stops this process at its KESU_TEST_STOP_COUNT-th (first) call of a node:fs function named by
// `spec` whose first argument matches, before the call or (`later`) once it returned.
function stopAtCall(spec, later) {
  const [names, pattern] = [spec.slice(0, spec.indexOf(':')), new RegExp(spec.slice(spec.indexOf(':') + 1))];
  let calls = 0;
  let done = false;
  for (const name of names.split('|')) {
    const original = fs[name];
    fs[name] = (...args) => {
      const here = !done && pattern.test(String(args[0])) && ++calls === Number(stopCount);
      if (here) done = true;
      if (here && !later) stopHere();
      const result = original(...args);
      if (here && later) stopHere();
      return result;
    };
  }
}
if (at && stopped) stopAtCall(at, false);
if (after && stopped) stopAtCall(after, true);
if (noLinks) {
  fs.linkSync = (from) => {
    throw Object.assign(new Error(`EPERM: operation not permitted, link '${from}'`), { code: 'EPERM', syscall: 'link' });
  };
}

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// How long a test waits for another process before taking it for hung.
const HANG_MS = 5 * 60_000;

// { state, start } of process `pid` (/proc/<pid>/stat: its state letter and its start in clock
// ticks since boot), or null when it is gone.
function processStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    return { state: fields[0], start: fields[19] };
  } catch {
    return null;
  }
}

// The state letter of process `pid`, or null when it is gone.
const processState = (pid) => processStat(pid)?.state ?? null;

// The start of each process stoppedProcess found: a pid that names a process of another start
// names another process, which took the pid once the stopped one had ended (pids come round
// again soon on a machine that starts many processes).
const stoppedStarts = new Map();

// Whether process `pid` still runs (stopped or not), and is the one stoppedProcess found there.
function stillRuns(pid) {
  const stat = processStat(pid);
  return stat !== null && stat.state !== 'Z' && stat.state !== 'X' && (stoppedStarts.get(pid) ?? stat.start) === stat.start;
}

// The pid of the process stopped by this hook, once it is stopped (within `limitMs`), or null.
function stoppedProcess(file, limitMs = HANG_MS) {
  for (const start = Date.now(); Date.now() - start < limitMs; pause(10)) {
    const pid = Number(fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : NaN);
    const stat = pid > 0 ? processStat(pid) : null;
    if (stat?.state === 'T') {
      stoppedStarts.set(pid, stat.start);
      return pid;
    }
  }
  return null;
}

// Waits (within `limitMs`) until process `pid`, not a child of this one, has ended; true when it has.
function processEnded(pid, limitMs = HANG_MS) {
  for (const start = Date.now(); Date.now() - start < limitMs; pause(10)) {
    if (!stillRuns(pid)) return true;
  }
  return false;
}

// Kills (SIGKILL) process `pid` of stoppedProcess, not a child of this one, unless it has ended:
// for a test to end it whatever it finds, without killing another process that has its pid since.
function killStopped(pid) {
  if (stillRuns(pid)) process.kill(pid, 'SIGKILL');
}

// Waits, without blocking the event loop, until `ready()` or `limitMs` have passed; returns ready().
async function until(ready, limitMs = HANG_MS) {
  for (const start = Date.now(); !ready() && Date.now() - start < limitMs;) await new Promise((resolve) => { setTimeout(resolve, 10); });
  return ready();
}

// Renews the lock file `lockFile` (sets its time) every 100 ms, as its holder's renewal does,
// while the test holds that holder stopped: a waiter then waits for it, however long the test
// takes to continue it, rather than take it over once it has seen it unchanged for 30 s.
// Returns the function that ends the renewal.
function renewWhileStopped(lockFile) {
  const timer = setInterval(() => {
    try {
      const now = new Date();
      fs.utimesSync(lockFile, now, now);
    } catch {
      // released: nothing to renew
    }
  }, 100);
  return () => clearInterval(timer);
}

module.exports = { HANG_MS, stoppedProcess, processEnded, processState, killStopped, until, renewWhileStopped, replaceInput, replacement };
