'use strict';
// Prepared files made step by step, each step run only when its files are missing or out of
// date, like make. A step names its inputs (data files and the tool that reads them), its
// arguments and its outputs; `prepared.json` in the folder records, per step, the size and
// modification time of every input and output, the arguments of its last run and what that run
// reported (the value `run` returned, if any). A step is up to date when the inputs and
// arguments recorded still match and its outputs are the files the record names.
//
// Several processes may prepare one folder at once (the workers of one host at boot, the pods
// of a rolling deploy): each step is decided and run under the folder's lock, `prepared.lock`,
// so one of them makes the step's files and the others, once it is done, find the step up to
// date and use them. The lock is a lease that its holder renews while it works; one not renewed
// for a while is taken over, whoever wrote it. A step's run writes what a process of its own
// writes into a folder of the run's own (its stage), which only the holder of the lock moves
// into place: a tool that outlives a killed preparer can no longer replace the files.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');
const { Worker, threadId } = require('node:worker_threads');

const RECORD = 'prepared.json';
const LOCK = 'prepared.lock';
// A lock file without a readable holder this old was left by a holder that died writing it;
// the short hold of a stale lock's removal (LOCK.break) is judged the same way.
const UNREADABLE_LOCK_MS = 10_000;
const WAIT_MS = { first: 20, most: 250 };
// The holder of a lock renews it (sets the lock file's modification time) every `renewMs` from
// a thread of its own, so that neither a tool it waits for nor a long computation holds the
// renewal up; a lock not renewed for `takeoverMs` (by the lock file's time, or while a waiter
// watched it) is taken over, whatever host or process wrote it.
const LEASE = { renewMs: 2_000, takeoverMs: 30_000 };
// A waiter says what it waits for once it has waited `firstMs`, then every `everyMs`.
const WAIT_NOTICE = { firstMs: 3_000, everyMs: 30_000 };
// A temporary file of one writer: the target's name, the writer's pid and the wall clock's
// nanoseconds when it was made (`.{pid}.{ns}.tmp`); a stage is such a folder named "staged".
const TEMPORARY = /^(.+?)\.(\d+)\.\d+\.tmp$/;
const STAGE = 'staged';

const FOLDER_ERRORS = {
  ENOTDIR: 'lies under a file', ENAMETOOLONG: 'has too long a name', EACCES: 'is not allowed to this user',
  EPERM: 'is not allowed to this user', EROFS: 'is on a read-only file system', ELOOP: 'has a loop of symbolic links',
};

// Why folder `dir` cannot be had, or null when it can: makes it and the missing folders above
// it, and with `writable` checks that files can be made in it. The folders are made one at a
// time: Node's recursive mkdir never returns where mkdir answers ENOENT below a folder that
// exists (as under /proc). A folder another preparer makes meanwhile is as good as one's own.
function folderProblem(dir, { writable = false } = {}) {
  const missing = [];
  for (let at = dir; ; at = path.dirname(at)) {
    let stat;
    try {
      stat = fs.statSync(at);
    } catch (error) {
      if (error.code !== 'ENOENT' || at === path.dirname(at)) return FOLDER_ERRORS[error.code] ?? `cannot be read (${error.code})`;
      missing.unshift(at);
      continue;
    }
    if (!stat.isDirectory()) return at === dir ? 'is not a folder' : `lies under ${at}, which is not a folder`;
    break;
  }
  try {
    for (const at of missing) {
      try {
        fs.mkdirSync(at);
      } catch (error) {
        if (error.code !== 'EEXIST' || !fs.statSync(at).isDirectory()) throw error;
      }
    }
  } catch (error) {
    return FOLDER_ERRORS[error.code] ?? `cannot be made (${error.code})`;
  }
  if (!writable) return null;
  try {
    fs.rmdirSync(fs.mkdtempSync(path.join(dir, '.write-check-')));
  } catch (error) {
    return FOLDER_ERRORS[error.code] ?? `cannot be written to (${error.code})`;
  }
  return null;
}

class PreparedFolder {
  // `onWait(text)`, when given, is told what a step waits for while another process holds the
  // folder's lock (the lock file, its holder and when it was renewed): a few seconds into the
  // wait, then now and then. This module itself never prints.
  constructor(dir, { onWait } = {}) {
    this.dir = dir;
    const problem = folderProblem(dir);
    if (problem) throw new Error(`prepared folder ${dir} ${problem}`);
    this.onWait = onWait;
    this.record = readRecord(this.file(RECORD));
    this.log = [];  // { step, status: 'prepared' | 'up to date', seconds, report, recorded }
  }

  // The path of a file of the folder.
  file(name) {
    return path.join(this.dir, name);
  }

  // Runs `run(stage)` unless step `name` is up to date; `outputs` are file names of the folder.
  // A process that `run` starts writes the outputs into `stage.dir` (or at `stage.file(name)`);
  // they are moved into place once `run` has returned, by this preparer while it still holds
  // the lock. What `run` writes itself may go straight into the folder. Returns the step's
  // report: what `run()` returned (JSON-like, undefined for none), or the one recorded when the
  // step is up to date. Decided and run under the folder's lock, on the record as the last
  // holder left it.
  step(name, { inputs, args = [], outputs }, run) {
    const lockFile = this.file(LOCK);
    return withFolderLock(lockFile, { onWait: this.onWait }, (locked) => {
      this.record = readRecord(this.file(RECORD));
      const stamp = { inputs: inputs.map((input) => this.inputStamp(input, name)), args };
      const recorded = this.record[name];
      if (this.upToDate(recorded, stamp, outputs)) {
        this.log.push({ step: name, status: 'up to date', seconds: 0, report: recorded.report, recorded });
        return recorded.report;
      }
      const start = process.hrtime.bigint();
      delete this.record[name];
      this.save();
      const stage = new Stage(this.dir);
      let report;
      if (locked) renewer.hold(lockFile);
      try {
        try {
          report = run(stage);
        } catch (error) {
          // A run whose stage the next holder removed fails for want of it: say why.
          if (locked) stillHeld(lockFile, name, error);
          throw error;
        }
        if (locked) stillHeld(lockFile, name);
        stage.moveIntoPlace(outputs, this.dir, name);
      } finally {
        if (locked) renewer.release(lockFile);
        stage.remove();
      }
      const entry = { ...stamp, outputs: outputs.map((output) => outputStamp(this.file(output), name)) };
      this.record[name] = report === undefined ? entry : { ...entry, report };
      this.save();
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      this.log.push({ step: name, status: 'prepared', seconds, report, recorded: this.record[name] });
      return report;
    });
  }

  save() {
    writeAtomically(this.file(RECORD), `${JSON.stringify(this.record, null, 2)}\n`);
  }

  // [path, size, modification time] of an input: a file of this folder by its path inside the
  // folder, so that the folder reached by another path (a symbolic link) reads the same.
  inputStamp(file, step) {
    let stat;
    try {
      stat = fs.statSync(file);
    } catch (error) {
      throw new Error(`prepared step ${step}: cannot read its input ${file} (${error.code})`, { cause: error });
    }
    return [this.ownName(file) ?? path.resolve(file), stat.size, stat.mtimeMs];
  }

  // The path of `file` inside this folder, or null when it lies outside.
  ownName(file) {
    const inside = path.relative(path.resolve(this.dir), path.resolve(file));
    return inside !== '' && !inside.startsWith('..') && !path.isAbsolute(inside) ? inside : null;
  }

  upToDate(recorded, stamp, outputs) {
    if (recorded === null || typeof recorded !== 'object' || !Array.isArray(recorded.inputs)) return false;
    if (JSON.stringify(recorded.args) !== JSON.stringify(stamp.args) || recorded.inputs.length !== stamp.inputs.length) return false;
    if (!stamp.inputs.every((input, k) => this.sameInput(recorded.inputs[k], input))) return false;
    // A record written before outputs were recorded tells only that they were made.
    if (recorded.outputs === undefined) return outputs.every((output) => fs.existsSync(this.file(output)));
    return outputsAsRecorded(this.dir, recorded.outputs, outputs);
  }

  // Whether the recorded input `was` is input `now`. Older records name the folder's own files by
  // the folder's path of the time: such a file is this folder's when that folder is this one.
  sameInput(was, now) {
    if (!Array.isArray(was) || was.length !== 3 || was[1] !== now[1] || was[2] !== now[2]) return false;
    const [recordedPath, ownPath] = [was[0], now[0]];
    if (recordedPath === ownPath) return true;
    if (typeof recordedPath !== 'string' || path.isAbsolute(ownPath) || !path.isAbsolute(recordedPath)) return false;
    const suffix = `${path.sep}${ownPath}`;
    return recordedPath.endsWith(suffix) && sameFile(recordedPath.slice(0, -suffix.length), this.dir);
  }
}

// Whether the files `outputs` of folder `dir` are those `recorded` ([name, size, mtime] each).
function outputsAsRecorded(dir, recorded, outputs) {
  if (!Array.isArray(recorded) || recorded.length !== outputs.length) return false;
  return outputs.every((output, k) => {
    const stat = statOrNull(path.join(dir, output));
    return stat !== null && stat.isFile() && JSON.stringify(recorded[k]) === JSON.stringify([output, stat.size, stat.mtimeMs]);
  });
}

function outputStamp(file, step) {
  const stat = statOrNull(file);
  if (stat === null || !stat.isFile()) throw new Error(`prepared step ${step}: its run made no file ${file}`);
  return [path.basename(file), stat.size, stat.mtimeMs];
}

function statOrNull(file, options) {
  try {
    return fs.statSync(file, options);
  } catch {
    return null;
  }
}

function sameFile(a, b) {
  const [x, y] = [a, b].map((file) => statOrNull(file, { bigint: true }));
  return x !== null && y !== null && x.dev === y.dev && x.ino === y.ino;
}

// Throws unless `log` (a PreparedFolder's, or what prepareCoordinateCity returned) still
// describes folder `dir`: every step it prepared or found up to date is recorded as it was then,
// and its outputs are the files recorded. Called after opening the folder's files, it tells that
// they are the ones of this preparer's inputs, not those of another preparer (another input set,
// as in a rolling deploy) that prepared the folder since.
function checkPrepared(dir, log) {
  const record = readRecord(path.join(dir, RECORD));
  for (const { step, recorded } of log) {
    const now = record[step];
    const same = JSON.stringify(now) === JSON.stringify(recorded)
      && (recorded?.outputs === undefined || outputsAsRecorded(dir, recorded.outputs, recorded.outputs.map(([name]) => name)));
    if (!same) {
      throw new Error(`prepared folder ${dir} now holds other files for step ${step} than this preparer prepared or found `
        + '(another preparer has prepared it since, from other inputs): prepare it again');
    }
  }
}

// The record of a folder: {} when there is none, or when it is not a JSON object (a record
// that cannot be read only makes every step run again).
function readRecord(file) {
  let record;
  try {
    record = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return {};
  }
  return record !== null && typeof record === 'object' && !Array.isArray(record) ? record : {};
}

// ---- a run's stage ------------------------------------------------------------------------
// A folder of one run, `staged.{pid}.{ns}.tmp` inside the prepared folder, made when first
// asked for. Removed after the run, and by the next holder of the lock when the preparer died.

class Stage {
  constructor(dir) {
    this.parent = dir;
    this.made = null;
  }

  get dir() {
    if (this.made === null) this.made = makeExclusively(path.join(this.parent, STAGE), (name) => fs.mkdirSync(name));
    return this.made;
  }

  file(name) {
    return path.join(this.dir, name);
  }

  // Moves the outputs of a run that used its stage into place: all of them come from it, so that
  // none is an older file of the folder the run did not make.
  moveIntoPlace(outputs, dir, step) {
    if (this.made === null) return;
    for (const output of outputs) {
      const staged = path.join(this.made, output);
      if (statOrNull(staged)?.isFile() !== true) throw new Error(`prepared step ${step}: its run made no file ${staged}`);
    }
    for (const output of outputs) fs.renameSync(path.join(this.made, output), path.join(dir, output));
  }

  remove() {
    if (this.made !== null) fs.rmSync(this.made, { recursive: true, force: true });
  }
}

// ---- the folder's lock -------------------------------------------------------------------
// A file created exclusively that names its holder: pid, host, the process's start on Linux
// (so that a pid used again by another process is not taken for the holder), the boot and the
// pid namespace (so that a pid is only looked up where it means that process) and a token of
// its own. Its holder renews it while it runs a step. The others poll until it is gone; a lock
// whose holder is known to be dead, or that was not renewed for LEASE.takeoverMs, is removed,
// under a second short lock so that two waiters never both remove one and one of them then
// removes a live holder's.

const heldLocks = new Map();  // lock path -> depth, for steps run inside a step of the same folder
let ownHolder;

// Runs `body(locked)` holding the lock file `lockFile` (a folder's `prepared.lock`); `locked` is
// false when the folder may not be written and no lock can be made there. `onWait` as for
// PreparedFolder.
function withFolderLock(lockFile, { onWait } = {}, body) {
  const depth = heldLocks.get(lockFile) ?? 0;
  // A folder this process may not write is used as it is: its steps are up to date or fail
  // writing their files, and no preparer of ours can change it meanwhile.
  const locked = depth > 0 || acquireLock(lockFile, onWait);
  heldLocks.set(lockFile, depth + 1);
  try {
    if (locked && depth === 0) removeStaleTemporaries(path.dirname(lockFile));
    return body(locked);
  } finally {
    heldLocks.set(lockFile, depth);
    if (depth === 0) {
      heldLocks.delete(lockFile);
      if (locked) releaseLock(lockFile);
    }
  }
}

function holder() {
  ownHolder ??= {
    pid: process.pid, host: os.hostname(), started: processStart(process.pid), thread: threadId,
    boot: firstLine('/proc/sys/kernel/random/boot_id'), pidNamespace: link('/proc/self/ns/pid'),
    token: crypto.randomBytes(12).toString('hex'),
  };
  return ownHolder;
}
const holderText = () => JSON.stringify(holder());

function firstLine(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n')[0] || null;
  } catch {
    return null;
  }
}

function link(file) {
  try {
    return fs.readlinkSync(file);
  } catch {
    return null;
  }
}

// { state, start } of process `pid` from /proc/<pid>/stat (its state letter, its start in clock
// ticks since boot), or null where there is no /proc or no such process.
function processStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    return { state: fields[0], start: fields[19] ?? null };
  } catch {
    return null;
  }
}
const processStart = (pid) => processStat(pid)?.start ?? null;

// Whether process `pid` of this process's pid namespace is known not to run: no such process, a
// zombie nobody reaped (the waiter's own child, say), or, with `started`, a process that started
// at another time.
function processGone(pid, started = null) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    if (error.code === 'ESRCH') return true;
  }
  const stat = processStat(pid);
  if (stat === null) return false;
  return stat.state === 'Z' || stat.state === 'X' || (started != null && stat.start !== started);
}

// Takes the lock, waiting for a live holder; false when the folder cannot be written.
function acquireLock(lockFile, onWait) {
  let wait = WAIT_MS.first;
  const waitStart = performance.now();
  let nextNotice = waitStart + WAIT_NOTICE.firstMs;
  let watched = null;  // { text, mtimeMs, since } of the lock as first seen with its time
  for (;;) {
    const created = createExclusively(lockFile, holderText());
    if (created === null) return false;
    if (created) return true;
    const seen = readLock(lockFile);
    if (seen === null) continue;  // released in between
    const now = performance.now();
    if (watched === null || watched.text !== seen.text || watched.mtimeMs !== seen.mtimeMs) {
      watched = { text: seen.text, mtimeMs: seen.mtimeMs, since: now };
    }
    if (lockStale(seen, now - watched.since)) {
      removeStaleLock(lockFile, seen.text);
      continue;
    }
    if (onWait && now >= nextNotice) {
      onWait(`waiting ${Math.round((now - waitStart) / 1000)} s for the lock ${lockFile}: ${lockDescription(seen)}`);
      nextNotice = now + WAIT_NOTICE.everyMs;
    }
    sleep(wait);
    wait = Math.min(wait * 2, WAIT_MS.most);
  }
}

// Whether a lock is to be taken over: its holder is known to be dead, or it was not renewed for
// LEASE.takeoverMs by the lock file's time or for as long while this waiter watched it (a time
// set by a clock ahead of this host's).
function lockStale({ holder: owner, ageMs, mtimeMs }, watchedMs) {
  if (owner === null) return ageMs > UNREADABLE_LOCK_MS;
  if (Date.now() - mtimeMs > LEASE.takeoverMs || watchedMs > LEASE.takeoverMs) {
    // A lock of an older preparer, which does not renew it, is held while its holder runs here.
    return !(owner.token === undefined && sameProcessSpace(owner) && !processGone(owner.pid, owner.started));
  }
  return sameProcessSpace(owner) && processGone(owner.pid, owner.started);
}

// Whether the pid of a lock's holder names a process here: the same host and, where recorded,
// the same boot and pid namespace (two containers may share a host name).
function sameProcessSpace(owner) {
  const own = holder();
  if (owner.host !== own.host) return false;
  if (owner.token === undefined) return true;  // an older preparer's lock records neither
  return owner.boot === own.boot && owner.pidNamespace === own.pidNamespace && own.boot !== null && own.pidNamespace !== null;
}

function lockDescription({ holder: owner, ageMs }) {
  const renewed = `${Math.round(ageMs / 1000)} s ago`;
  if (owner === null) return `it names no holder yet (written ${renewed}; taken over once ${UNREADABLE_LOCK_MS / 1000} s old)`;
  const where = sameProcessSpace(owner) ? 'here' : `on host ${owner.host}`;
  return `held by process ${owner.pid} ${where}, renewed ${renewed} (taken over when not renewed for ${LEASE.takeoverMs / 1000} s)`;
}

function releaseLock(lockFile) {
  // Another process's lock is left alone: only a lock judged stale is ever taken away.
  if (readLock(lockFile)?.text === holderText()) fs.rmSync(lockFile, { force: true });
}

// Throws unless this process still holds the lock: a holder stopped for longer than the lease
// lost it to another preparer, and must not move its run's files into place. `cause`: what the
// run threw, if it failed.
function stillHeld(lockFile, step, cause) {
  let held;
  try {
    held = readLock(lockFile)?.text === holderText();
  } catch {
    held = false;
  }
  if (held) return;
  throw new Error(`prepared step ${step}: the lock ${lockFile} was taken over while this process ran the step `
    + `(it was not renewed for ${LEASE.takeoverMs / 1000} s: was the process stopped?); its files were not used`, { cause });
}

// Creates `file` holding `text`; false when it exists, null when its folder may not be written.
function createExclusively(file, text) {
  let fd;
  try {
    fd = fs.openSync(file, 'wx');
  } catch (error) {
    if (error.code === 'EEXIST') return false;
    if (['EACCES', 'EPERM', 'EROFS'].includes(error.code)) return null;
    throw new Error(`cannot lock ${path.dirname(file)} for preparing (${error.code}): ${error.message}`, { cause: error });
  }
  try {
    fs.writeSync(fd, text);
  } finally {
    fs.closeSync(fd);
  }
  return true;
}

// { text, holder (parsed, or null), ageMs, mtimeMs } of a lock file (its first 4 KiB: a holder
// takes far less), or null when there is none. Opened without following a symbolic link and
// without waiting for a writer of a FIFO: anything but a file in its place is refused.
function readLock(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    if (error.code === 'ELOOP') throw new Error(`the lock ${file} is a symbolic link: remove it`);
    throw new Error(`cannot read the lock ${file} (${error.code})`, { cause: error });
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error(`the lock ${file} is not a file: remove it`);
    const buffer = Buffer.alloc(4096);
    const text = buffer.toString('utf8', 0, fs.readSync(fd, buffer, 0, buffer.length, 0));
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      // judged by its age
    }
    const readable = parsed !== null && typeof parsed === 'object' && Number.isSafeInteger(parsed.pid) && parsed.pid > 0
      && typeof parsed.host === 'string';
    return { text, holder: readable ? parsed : null, ageMs: Math.abs(Date.now() - stat.mtimeMs), mtimeMs: stat.mtimeMs };
  } finally {
    fs.closeSync(fd);
  }
}

function removeStaleLock(lockFile, staleText) {
  const breaking = `${lockFile}.break`;
  const created = createExclusively(breaking, holderText());
  if (created === null) throw new Error(`cannot remove the stale lock ${lockFile}: its folder may not be written`);
  if (!created) {
    const other = readLock(breaking);
    if (other !== null && other.ageMs > UNREADABLE_LOCK_MS) fs.rmSync(breaking, { force: true });
    else sleep(WAIT_MS.first);
    return;
  }
  try {
    // Still the stale holder's, not a lock taken since by a live one.
    if (readLock(lockFile)?.text === staleText) fs.rmSync(lockFile, { force: true });
  } finally {
    fs.rmSync(breaking, { force: true });
  }
}

const sleeper = new Int32Array(new SharedArrayBuffer(4));
function sleep(ms) {
  Atomics.wait(sleeper, 0, 0, ms);
}

// The renewal of the locks this thread holds while it runs a step: a worker thread sets each
// lock file's time every LEASE.renewMs, opening it afresh each time and only while it still
// names this holder (a lock taken over is another's). It runs while this thread waits for a
// tool or computes, and dies with the process: a killed or stopped holder renews nothing. Where
// no thread can be started the lock is renewed only when a step starts.
const RENEWAL = `
const fs = require('node:fs');
const { parentPort, workerData } = require('node:worker_threads');
const held = new Map();
parentPort.on('message', ({ lockFile, text }) => (text === null ? held.delete(lockFile) : held.set(lockFile, text)));
setInterval(() => {
  for (const [lockFile, text] of held) {
    let fd;
    try {
      fd = fs.openSync(lockFile, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
      const buffer = Buffer.alloc(4096);
      if (buffer.toString('utf8', 0, fs.readSync(fd, buffer, 0, buffer.length, 0)) === text) {
        const now = new Date();
        fs.futimesSync(fd, now, now);
      }
    } catch {
      // released, or not a file: nothing to renew
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  }
}, workerData.renewMs);
`;

const renewer = {
  worker: undefined,
  holds: new Map(),  // lock file -> steps of this thread running under it (a step may run inside another)
  hold(lockFile) {
    renewNow(lockFile);
    const count = this.holds.get(lockFile) ?? 0;
    this.holds.set(lockFile, count + 1);
    if (count === 0) this.post({ lockFile, text: holderText() });
  },
  release(lockFile) {
    const count = this.holds.get(lockFile) - 1;
    if (count > 0) {
      this.holds.set(lockFile, count);
      return;
    }
    this.holds.delete(lockFile);
    this.post({ lockFile, text: null });
  },
  post(message) {
    if (this.worker === undefined) {
      try {
        this.worker = new Worker(RENEWAL, { eval: true, workerData: { renewMs: LEASE.renewMs } });
        this.worker.unref();
        this.worker.on('error', () => { this.worker = null; });
      } catch {
        this.worker = null;
      }
    }
    this.worker?.postMessage(message);
  },
};

function renewNow(lockFile) {
  try {
    if (readLock(lockFile)?.text === holderText()) {
      const now = new Date();
      fs.utimesSync(lockFile, now, now);
    }
  } catch {
    // judged when the step ends
  }
}

// Removes the temporaries of writers that are gone from folder `dir`: the stages of runs (held
// only by the lock's holder, so any other is left by a preparer that died or lost the lock) and
// the files `<name>.{pid}.{ns}.tmp` whose writer no longer runs here and which have not
// changed for LEASE.takeoverMs (a writer of another host or pid namespace is judged by that
// alone). Called holding the folder's lock.
function removeStaleTemporaries(dir) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return;
  }
  for (const name of names) {
    const match = TEMPORARY.exec(name);
    if (match === null) continue;
    const file = path.join(dir, name);
    let stat;
    try {
      stat = fs.lstatSync(file);
    } catch {
      continue;
    }
    const stage = stat.isDirectory() && match[1] === STAGE;
    if (!stage && (!stat.isFile() || Date.now() - stat.mtimeMs < LEASE.takeoverMs || !processGone(Number(match[2])))) continue;
    try {
      fs.rmSync(file, { recursive: true, force: true });
    } catch {
      // another's to remove
    }
  }
}

// ---- files --------------------------------------------------------------------------------

// Wall-clock nanoseconds since the Unix epoch, rising within the process.
const EPOCH_OFFSET = BigInt(Date.now()) * 1_000_000n - process.hrtime.bigint();
const wallClockNs = () => process.hrtime.bigint() + EPOCH_OFFSET;

// Makes `<target>.{pid}.{ns}.tmp` with `make(name)` (which must fail with EEXIST where the name
// is taken: a name never reused, whatever sits there) and returns its name. Made exclusively,
// it is no other writer's, another thread of this process (whose clock may read the same
// nanoseconds) included.
function makeExclusively(target, make) {
  for (let attempt = 0; ; ++attempt) {
    const name = `${target}.${process.pid}.${wallClockNs()}.tmp`;
    try {
      make(name);
      return name;
    } catch (error) {
      if (error.code !== 'EEXIST' || attempt >= 16) throw error;
    }
  }
}

// A temporary file for `target` of this writer's own, created empty: `<target>.{pid}.{ns}.tmp`.
function temporaryFile(target) {
  return makeExclusively(target, (name) => fs.closeSync(fs.openSync(name, 'wx')));
}

// Writes `text` (a string or bytes) into a temporary file of this writer's own (temporaryFile)
// renamed into place, so that a reader never sees half a file and two writers, two threads of
// one process too, never write into one temporary file. A write that fails (a full disk) names
// the file and leaves none behind.
function writeAtomically(file, text) {
  let temporary = null;
  try {
    temporary = temporaryFile(file);
    fs.writeFileSync(temporary, text);
    fs.renameSync(temporary, file);
  } catch (error) {
    if (temporary !== null) fs.rmSync(temporary, { force: true });
    throw writeError(file, error);
  }
}

// The error of a failed write of `file`, naming it: "cannot write <file>: <why> (<code>)", the
// code of a system or SQLite error.
function writeError(file, error) {
  const why = error.code === 'ENOSPC' || error.code === 'SQLITE_FULL' ? 'no space left on its disk' : error.message;
  const code = error.syscall !== undefined || /^SQLITE_/.test(error.code ?? '') ? ` (${error.code})` : '';
  return Object.assign(new Error(`cannot write ${file}: ${why}${code}`, { cause: error }), { code: error.code });
}

// The code files of a step: each of `files` with every module of the checkout it loads, and
// theirs, so that a step whose code changed anywhere is made again. The modules are the ones
// Node itself loads: each file is required here (it must load without side effects, as the
// tools under tools/ do) and its module's children are walked. Packages under node_modules and
// the compiled addon are not followed.
function codeFiles(...files) {
  const all = new Set();
  const visit = (loaded) => {
    if (all.has(loaded.filename)) return;
    all.add(loaded.filename);
    for (const child of loaded.children) {
      if (!child.filename.endsWith('.node') && !child.filename.split(path.sep).includes('node_modules')) visit(child);
    }
  };
  files.forEach((file) => visit(loadModule(path.resolve(file))));
  return [...all];
}

// The module of `file`, loaded; a module that cannot be found is named with the file asking for it.
function loadModule(file) {
  if (!fs.existsSync(file)) throw new Error(`codeFiles: ${file} does not exist`);
  try {
    // Required from a module of its own: from this one it would be among this module's children,
    // which the tools that load this module would then list.
    createRequire(file)(file);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND' || !Array.isArray(error.requireStack)) throw error;
    const wanted = /^Cannot find module '(.*)'$/m.exec(error.message)?.[1] ?? 'a module';
    throw new Error(`codeFiles: ${error.requireStack[0]} requires '${wanted}', which cannot be found`, { cause: error });
  }
  const loaded = require.cache[require.resolve(file)];
  if (loaded === undefined) throw new Error(`codeFiles: ${file} leaves no module loaded`);
  return loaded;
}

module.exports = {
  PreparedFolder, folderProblem, checkPrepared, withFolderLock, writeAtomically, temporaryFile, writeError, codeFiles, LOCK,
};
