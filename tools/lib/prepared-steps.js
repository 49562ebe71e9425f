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
// date and use them. The lock is a lease that its holder renews while it works; one a waiter has
// seen unchanged for a while is taken over, whoever wrote it. A holder cannot be kept from
// running on once it has lost its lease (a process stopped and continued), so whatever it would
// write is refused: a step's run writes every output into a folder of the run's own (its stage),
// then writes the record there, and the holder moves each file into place only just after
// finding that it still holds the lock. The next holder removes every stage when it takes the
// lock, so that a holder that lost the lock in that last instant has nothing left to move. The
// record, moved last, names every output by its size and time, and readers check that the
// files they open are those it names (checkPrepared, checkWhole).

const crypto = require('node:crypto');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');
const { Worker, threadId } = require('node:worker_threads');

const RECORD = 'prepared.json';
const LOCK = 'prepared.lock';
// The entry of the record that names the steps of the folder's last whole preparation.
const WHOLE = 'whole preparation';
const WAIT_MS = { first: 20, most: 250 };
// The holder of a lock renews it (sets the lock file's modification time) every `renewMs` from
// a thread of its own, so that neither a tool it waits for nor a long computation holds the
// renewal up. A waiter takes a lock over once it has seen it unchanged (the same file, text and
// time) for `takeoverMs` of its own monotonic clock, whatever host or process wrote it: the
// lock's time is never compared with the waiter's clock, which may be another host's. A lock
// that names no holder (written by an older preparer that died before writing it) is taken over
// once seen unchanged for `unreadableMs`. A temporary file of the folder that the holder of the
// lock has seen unchanged for `takeoverMs` is removed. A holder whose lock a waiter has renamed
// aside for a moment, to look at it, waits up to `asideMs` for it to come back.
const LEASE = { renewMs: 2_000, takeoverMs: 30_000, unreadableMs: 10_000, asideMs: 5_000 };
// A waiter says what it waits for once it has waited `firstMs`, then every `everyMs`.
const WAIT_NOTICE = { firstMs: 3_000, everyMs: 30_000 };
// A temporary file of one writer: the target's name, the writer's pid and the wall clock's
// nanoseconds when it was made (`.{pid}.{ns}.tmp`); a stage is such a folder named "staged".
const TEMPORARY = /^(.+?)\.(\d+)\.\d+\.tmp$/;
const STAGE = 'staged';
// What link() answers on a file system that makes no hard links.
const NO_LINKS = new Set(['EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'ENOSYS']);

// The clock leases are judged by: monotonic, this process's own.
const monotonicMs = () => performance.now();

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
  // `run` writes the outputs into its stage (`stage.dir`, `stage.file(name)`), itself or through
  // a process it starts; they are moved into place once `run` has returned, by this preparer
  // while it still holds the lock. Returns the step's report: what `run()` returned (JSON-like,
  // undefined for none), or the one recorded when the step is up to date. Decided and run under
  // the folder's lock, on the record as the last holder left it.
  step(name, { inputs, args = [], outputs }, run) {
    const lockFile = this.file(LOCK);
    return withFolderLock(lockFile, { onWait: this.onWait }, (lease) => {
      this.record = readRecord(this.file(RECORD));
      const stamp = { inputs: inputs.map((input) => this.inputStamp(input, name)), args };
      const recorded = this.record[name];
      if (this.upToDate(recorded, stamp, outputs)) {
        this.log.push({ step: name, status: 'up to date', seconds: 0, report: recorded.report, recorded });
        return recorded.report;
      }
      const lost = (moved) => (cause) => takenOver(`prepared step ${name}`, lockFile, moved, cause);
      lease.ensure(lost(false));
      const start = process.hrtime.bigint();
      const stage = new Stage(this.dir);
      let report;
      renewer.hold(lease);
      try {
        try {
          report = run(stage);
        } catch (error) {
          // A run whose stage the next holder removed fails for want of it: say why.
          lease.ensure(lost(false), error);
          throw error;
        }
        const entry = { ...stamp, outputs: stage.publish(outputs, this.dir, name, lease, lost) };
        this.record[name] = report === undefined ? entry : { ...entry, report };
        this.save(lease, lost(true), stage);
      } finally {
        renewer.release(lease);
        stage.remove();
      }
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      this.log.push({ step: name, status: 'prepared', seconds, report, recorded: this.record[name] });
      return report;
    });
  }

  // Ends a preparation: records that the steps of its log make up the folder together (the
  // record's entry "whole preparation" names each with a digest of its record), which
  // checkWhole asks of a folder. Throws as checkPrepared does when another preparer has
  // prepared one of them since. Writes nothing when they are recorded so already, or when the
  // folder may not be written.
  finish() {
    const lockFile = this.file(LOCK);
    if (this.log.length === 0) return;
    withFolderLock(lockFile, { onWait: this.onWait }, (lease) => {
      this.record = readRecord(this.file(RECORD));
      checkPrepared(this.dir, this.log);
      const whole = wholeEntry(this.record, [...new Set(this.log.map(({ step }) => step))]);
      if (!lease.locked || JSON.stringify(this.record[WHOLE]) === JSON.stringify(whole)) return;
      this.record[WHOLE] = whole;
      const stage = new Stage(this.dir);
      try {
        this.save(lease, (cause) => takenOver(`prepared folder ${this.dir}`, lockFile, true, cause), stage);
      } finally {
        stage.remove();
      }
    });
  }

  // Writes the record into `stage`, then moves it into place just after finding that this
  // process still holds the lock (`lease`), and finds it so once more after: a holder that lost it
  // throws `lost(cause)`. Moved from the stage, which the next holder of the lock removes, a
  // record is never moved into place late by a holder that lost the lock in that last instant.
  save(lease, lost, stage) {
    const [staged, file] = [stage.file(RECORD), this.file(RECORD)];
    try {
      fs.writeFileSync(staged, `${JSON.stringify(this.record, null, 2)}\n`);
    } catch (error) {
      lease.ensure(lost, error);
      throw writeError(file, error);
    }
    moveUnderLease(lease, staged, file, lost);
    lease.ensure(lost);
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

// Whether the outputs a step's record names ([name, size, mtime] each) are the files of `dir`;
// true for a record written before outputs were recorded.
function recordedOutputsThere(dir, outputs) {
  if (outputs === undefined) return true;
  if (!Array.isArray(outputs) || !outputs.every((output) => Array.isArray(output) && typeof output[0] === 'string')) return false;
  return outputs.every(([name]) => path.basename(name) === name) && outputsAsRecorded(dir, outputs, outputs.map(([name]) => name));
}

function statOrNull(file, options) {
  try {
    return fs.statSync(file, options);
  } catch {
    return null;
  }
}

// The stat of `file` itself (a symbolic link's own), its numbers bigints, or null.
function lstatOrNull(file) {
  try {
    return fs.lstatSync(file, { bigint: true });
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
    if (JSON.stringify(record[step]) !== JSON.stringify(recorded) || !recordedOutputsThere(dir, recorded?.outputs)) {
      throw new Error(`prepared folder ${dir} now holds other files for step ${step} than this preparer prepared or found `
        + '(another preparer has prepared it since, from other inputs): prepare it again');
    }
  }
}

// Throws unless folder `dir` holds one preparation's files, as its record says: the steps the
// record names as its last whole preparation (PreparedFolder.finish) are recorded as they were
// then, and the outputs of each are the files recorded. A record without that entry (written
// before it) asks the second of all its steps; a folder without a record is not checked.
// `text`: the record's text as read (recordText), when the caller read it.
function checkWhole(dir, text = recordText(dir)) {
  const record = parsedRecord(text);
  const whole = record[WHOLE];
  let steps = Object.keys(record);
  if (whole !== undefined) {
    const named = Array.isArray(whole?.steps) ? whole.steps : [];
    const changed = named.find((entry) => !Array.isArray(entry) || entry.length !== 2 || !Object.hasOwn(record, entry[0])
      || entryDigest(record[entry[0]]) !== entry[1]);
    if (changed !== undefined || named.length === 0) {
      const step = typeof changed?.[0] === 'string' ? `step ${changed[0]}` : 'a step';
      throw new Error(`prepared folder ${dir} holds ${step} of another preparation than its other steps (it was prepared again `
        + 'after the folder was last prepared whole: another preparer is at work, or stopped): prepare it again');
    }
    steps = named.map(([step]) => step);
  }
  for (const step of steps) {
    if (!recordedOutputsThere(dir, record[step]?.outputs)) {
      throw new Error(`prepared folder ${dir} holds other files for step ${step} than its record names `
        + '(another preparer moved them in, or stopped doing so): prepare it again');
    }
  }
}

// The record's entry "whole preparation" for `steps` of `record`: each step's name and a digest
// of its record.
function wholeEntry(record, steps) {
  return { steps: steps.map((step) => [step, entryDigest(record[step])]) };
}

const entryDigest = (entry) => crypto.createHash('sha256').update(JSON.stringify(entry ?? null)).digest('hex').slice(0, 32);

// The text of the record of folder `dir`, or null when there is none.
function recordText(dir) {
  try {
    return fs.readFileSync(path.join(dir, RECORD), 'utf8');
  } catch {
    return null;
  }
}

// The record of a folder: {} when there is none, or when it is not a JSON object (a record
// that cannot be read only makes every step run again).
function readRecord(file) {
  try {
    return parsedRecord(fs.readFileSync(file, 'utf8'));
  } catch {
    return {};
  }
}

function parsedRecord(text) {
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return {};
  }
  return record !== null && typeof record === 'object' && !Array.isArray(record) ? record : {};
}

// ---- a run's stage ------------------------------------------------------------------------
// A folder of one run, `staged.{pid}.{ns}.tmp` inside the prepared folder, made when first
// asked for. Removed after the run, and by the next holder of the lock when the preparer died
// or lost the lock.

class Stage {
  constructor(dir) {
    this.parent = dir;
    this.made = null;
  }

  get dir() {
    if (this.made === null) {
      try {
        this.made = makeExclusively(path.join(this.parent, STAGE), (name) => fs.mkdirSync(name));
      } catch (error) {
        throw writeError(error.path ?? path.join(this.parent, STAGE), error);
      }
    }
    return this.made;
  }

  file(name) {
    return path.join(this.dir, name);
  }

  // Moves the outputs of the run of step `step` into folder `dir`, each just after finding that
  // this process still holds the lock (`lease`; `lost(moved)(cause)` is the error of one that
  // lost it, `moved` whether it had moved any), and returns their stamps ([name, size,
  // modification time]) as staged: what this run made, whatever stands in the folder later.
  // Every output comes from the stage, so that none is an older file of the folder the run did
  // not make.
  publish(outputs, dir, step, lease, lost) {
    const stamps = outputs.map((output) => {
      const stat = statOrNull(this.file(output));
      if (stat?.isFile() !== true) {
        // A stage the next holder of the lock removed holds nothing: say why.
        lease.ensure(lost(false));
        throw new Error(`prepared step ${step}: its run made no file ${this.file(output)}`);
      }
      return [output, stat.size, stat.mtimeMs];
    });
    outputs.forEach((output, k) => moveUnderLease(lease, this.file(output), path.join(dir, output), lost(k > 0)));
    return stamps;
  }

  remove() {
    if (this.made !== null) fs.rmSync(this.made, { recursive: true, force: true });
  }
}

// ---- the folder's lock -------------------------------------------------------------------
// A file that names its holder: pid, host, the process's start on Linux (so that a pid used
// again by another process is not taken for the holder), the boot and the pid namespace (so
// that a pid is only looked up where it means that process) and a token of its own. It is
// written whole under a name of its own, then linked to `prepared.lock`, which fails while
// another lock is there: no lock is ever seen empty. Its holder renews it while it runs a step.
// The others poll until it is gone; a lock whose holder is known to be dead, or that a waiter has
// seen unchanged for LEASE.takeoverMs, is taken over: renamed to a name of the waiter's own and
// looked at again there, so that what is removed is the lock judged stale, however long the
// waiter was stopped in between (a lock that proves to be another is put back).

const heldLocks = new Map();  // lock path -> its lease, for steps run inside a step of the same folder
let ownHolder;

// Runs `body(lease)` holding the lock file `lockFile` (a folder's `prepared.lock`). `lease` is
// what every write into the folder is made under: `lease.ensure(lost, cause)` throws `lost(cause)`
// unless this process still holds the lock. Where no lock can be made (a folder this process
// may not write, a disk without room for the lock) `lease.locked` is false and `lease.ensure`
// throws why. `onWait` as for PreparedFolder; `renewing`: temporary files of the caller's, kept
// renewed while it waits for the lock (sweepTemporaries).
function withFolderLock(lockFile, { onWait, renewing = [] } = {}, body) {
  const held = heldLocks.get(lockFile);
  if (held !== undefined) return body(held);
  const dir = path.dirname(lockFile);
  sweepTemporaries(dir, { remove: false });
  const lease = acquireLock(lockFile, onWait, renewing);
  heldLocks.set(lockFile, lease);
  try {
    if (lease.locked) sweepTemporaries(dir, { remove: true });
    return body(lease);
  } finally {
    heldLocks.delete(lockFile);
    if (lease.locked) removeLockIf(lockFile, { text: lease.text, ino: lease.ino });
  }
}

// The lock as this process made it: it holds the folder while the lock file is still that file
// (its inode) with that text.
class Lease {
  constructor(file, text, ino) {
    Object.assign(this, { file, text, ino, locked: true });
  }

  // A waiter that judged another lock stale renames whatever lock it finds to a name of its own to
  // look at it, and links back one that is not the lock it judged: this lock may be away for
  // that moment. While it is (this lock's file under a waiter's name), it is waited for, up to
  // LEASE.asideMs; it is held only once back in place, since another process may make a lock
  // meanwhile.
  held() {
    const until = monotonicMs() + LEASE.asideMs;
    for (;;) {
      if (this.inPlace()) return true;
      if (monotonicMs() >= until || !this.aside()) return this.inPlace();
      sleep(WAIT_MS.first);
    }
  }

  inPlace() {
    try {
      return isLock(readLock(this.file), { text: this.text, ino: this.ino });
    } catch {
      return false;
    }
  }

  // Whether this lock's file is in the folder under a waiter's temporary name.
  aside() {
    const base = `${path.basename(this.file)}.`;
    try {
      return fs.readdirSync(path.dirname(this.file)).some((name) => name.startsWith(base) && TEMPORARY.test(name)
        && lstatOrNull(path.join(path.dirname(this.file), name))?.ino === this.ino);
    } catch {
      return false;
    }
  }

  ensure(lost, cause) {
    if (!this.held()) throw lost(cause);
  }
}

// Moves file `from` to `to`, a file of the folder, just after finding that this process still
// holds the folder's lock (`lease`): a holder that lost it throws `lost(cause)` (`cause` what the
// move threw, when it failed), a move that fails otherwise the write error naming `to`.
function moveUnderLease(lease, from, to, lost) {
  lease.ensure(lost);
  try {
    fs.renameSync(from, to);
  } catch (error) {
    lease.ensure(lost, error);
    throw writeError(to, error);
  }
}

// No lock could be made: `refusal` says why.
class NoLease {
  constructor(refusal) {
    Object.assign(this, { refusal, locked: false });
  }

  held() {
    return false;
  }

  ensure() {
    throw this.refusal;
  }
}

// The error of `who` ("prepared step <name>") that found its lock taken over; `moved`: whether
// it had moved files into the folder (or written its record) by then.
function takenOver(who, lockFile, moved, cause) {
  return moved
    ? lockLost(lockFile, { who, doing: 'this process moved its files into place', left: 'the folder may now hold files of two '
      + 'preparers, which opening it refuses until it is prepared again' }, cause)
    : lockLost(lockFile, { who, doing: 'this process ran the step', left: 'its files were not used' }, cause);
}

// The error of a holder of lock `lockFile` that found it taken over while `doing`, leaving `left`;
// `who`, when given, begins the message.
function lockLost(lockFile, { who, doing, left }, cause) {
  return new Error(`${who ? `${who}: ` : ''}the lock ${lockFile} was taken over while ${doing} (it was not renewed for `
    + `${LEASE.takeoverMs / 1000} s: was the process stopped?); ${left}`, { cause });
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

// Takes the lock, waiting for a live holder: a Lease, or a NoLease where no lock can be made.
// The files `renewing` have their time set every LEASE.renewMs of the wait, so that a holder of
// the lock, of any host or pid namespace, sees that their writer lives.
function acquireLock(lockFile, onWait, renewing) {
  let wait = WAIT_MS.first;
  const waitStart = monotonicMs();
  let nextNotice = waitStart + WAIT_NOTICE.firstMs;
  let nextRenewal = waitStart;
  let watched = null;  // the lock as first seen since it last changed, and when: { text, ino, mtimeNs, since }
  for (;;) {
    const made = makeLock(lockFile);
    if (made !== null) return made;
    if (monotonicMs() >= nextRenewal) {
      renewing.forEach(touch);
      nextRenewal = monotonicMs() + LEASE.renewMs;
    }
    const seen = readLock(lockFile);
    if (seen === null) continue;  // released in between
    const now = monotonicMs();
    if (watched === null || watched.text !== seen.text || watched.ino !== seen.ino || watched.mtimeNs !== seen.mtimeNs) {
      watched = { ...seen, since: now };
    }
    if (lockStale(seen, now - watched.since)) {
      removeLockIf(lockFile, { text: seen.text, ino: seen.ino, mtimeNs: seen.mtimeNs });
      watched = null;
      continue;
    }
    if (onWait && now >= nextNotice) {
      onWait(`waiting ${Math.round((now - waitStart) / 1000)} s for the lock ${lockFile}: ${lockDescription(seen, now - watched.since)}`);
      nextNotice = now + WAIT_NOTICE.everyMs;
    }
    sleep(wait);
    wait = Math.min(wait * 2, WAIT_MS.most);
  }
}

// Whether a lock is to be taken over, unchanged for `unchangedMs` as this waiter has seen it:
// its holder is known to be dead, or it was not renewed for LEASE.takeoverMs.
function lockStale({ holder: owner }, unchangedMs) {
  if (owner === null) return unchangedMs > LEASE.unreadableMs;
  if (sameProcessSpace(owner) && processGone(owner.pid, owner.started)) return true;
  // A lock of an older preparer, which does not renew it, is held while the process it names by
  // its start runs here; one that names no start names no process for sure.
  if (owner.token === undefined && owner.started != null && sameProcessSpace(owner)) return false;
  return unchangedMs > LEASE.takeoverMs;
}

// Whether the pid of a lock's holder names a process here: the same host and, where recorded,
// the same boot and pid namespace (two containers may share a host name).
function sameProcessSpace(owner) {
  const own = holder();
  if (owner.host !== own.host) return false;
  if (owner.token === undefined) return true;  // an older preparer's lock records neither
  return owner.boot === own.boot && owner.pidNamespace === own.pidNamespace && own.boot !== null && own.pidNamespace !== null;
}

function lockDescription({ holder: owner }, unchangedMs) {
  const seconds = Math.round(unchangedMs / 1000);
  if (owner === null) {
    return `it names no holder yet (unchanged for ${seconds} s; taken over once unchanged for ${LEASE.unreadableMs / 1000} s)`;
  }
  const where = sameProcessSpace(owner) ? 'here' : `on host ${owner.host}`;
  return `held by process ${owner.pid} ${where}, renewed ${seconds} s ago (taken over when not renewed for ${LEASE.takeoverMs / 1000} s)`;
}

// Makes the lock file naming this process: written whole under a temporary name, then linked to
// `lockFile`, which fails while another lock is there. A Lease when made, null when another
// process holds the lock, a NoLease when no lock can be made.
function makeLock(lockFile) {
  const text = holderText();
  let temporary = null;
  try {
    try {
      temporary = temporaryFile(lockFile);
      fs.writeFileSync(temporary, text);
    } catch (error) {
      return new NoLease(lockRefusal(lockFile, error));
    }
    const { ino } = fs.statSync(temporary, { bigint: true });
    try {
      fs.linkSync(temporary, lockFile);
    } catch (error) {
      if (error.code === 'EEXIST') return null;
      if (NO_LINKS.has(error.code)) return makeLockWithoutLink(lockFile, text);
      throw lockError(lockFile, error);
    }
    return new Lease(lockFile, text, ino);
  } finally {
    if (temporary !== null) fs.rmSync(temporary, { force: true });
  }
}

// Where the file system makes no hard links, the lock is created, then written: a waiter that
// finds it empty for LEASE.unreadableMs (its maker stopped in between) takes it over, so the
// maker holds it only when, written, it still names it.
function makeLockWithoutLink(lockFile, text) {
  let fd;
  try {
    fd = fs.openSync(lockFile, 'wx');
  } catch (error) {
    if (error.code === 'EEXIST') return null;
    throw lockError(lockFile, error);
  }
  let ino;
  try {
    ino = fs.fstatSync(fd, { bigint: true }).ino;
    fs.writeSync(fd, text);
  } catch (error) {
    removeLockIf(lockFile, { ino });
    return new NoLease(lockRefusal(lockFile, error));
  } finally {
    fs.closeSync(fd);
  }
  return isLock(readLock(lockFile), { text, ino }) ? new Lease(lockFile, text, ino) : null;
}

// Why no lock can be made: the folder may not be written, or its disk has no room for the lock
// (named as any failed write is); any other failure throws.
function lockRefusal(lockFile, error) {
  if (error.code === 'ENOSPC' || error.code === 'EDQUOT') return writeError(lockFile, error);
  if (!['EACCES', 'EPERM', 'EROFS'].includes(error.code)) throw lockError(lockFile, error);
  return Object.assign(new Error(`cannot lock ${path.dirname(lockFile)} for preparing: it ${FOLDER_ERRORS[error.code]} (${error.code})`,
    { cause: error }), { code: error.code });
}

function lockError(lockFile, error) {
  return Object.assign(new Error(`cannot lock ${path.dirname(lockFile)} for preparing (${error.code}): ${error.message}`, { cause: error }),
    { code: error.code });
}

// { text, holder (parsed, or null), ino, mtimeNs } of a lock file (its first 4 KiB: a holder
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
    const stat = fs.fstatSync(fd, { bigint: true });
    if (!stat.isFile()) throw new Error(`the lock ${file} is not a file: remove it`);
    const buffer = Buffer.alloc(4096);
    const text = buffer.toString('utf8', 0, fs.readSync(fd, buffer, 0, buffer.length, 0));
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      // judged by how long it stays so
    }
    const readable = parsed !== null && typeof parsed === 'object' && Number.isSafeInteger(parsed.pid) && parsed.pid > 0
      && typeof parsed.host === 'string';
    return { text, holder: readable ? parsed : null, ino: stat.ino, mtimeNs: stat.mtimeNs };
  } finally {
    fs.closeSync(fd);
  }
}

// Removes lock file `lockFile` when it is still the one `expected` describes (each of its text,
// ino and mtimeNs that is given): renamed first to a name of this process's own, it is looked at
// there, so that what is removed is what was judged, however long this process was stopped in
// between. A lock that proves to be another (made or renewed since) is put back, unless yet
// another was made meanwhile: its holder then finds its lock lost and writes nothing more.
// True when removed.
function removeLockIf(lockFile, expected) {
  // A lock that is already another is left in place: its holder need not miss it for a moment.
  try {
    if (!isLock(readLock(lockFile), expected)) return false;
  } catch {
    // not a file: renamed and looked at below
  }
  const aside = `${lockFile}.${process.pid}.${wallClockNs()}.tmp`;
  try {
    fs.renameSync(lockFile, aside);
  } catch (error) {
    if (error.code === 'ENOENT') return false;
    const mounted = error.code === 'EBUSY' ? ': is a file mounted there?' : '';
    throw new Error(`cannot remove the lock ${lockFile} (${error.code}${mounted}): remove it`, { cause: error });
  }
  let moved = null;
  try {
    moved = readLock(aside);
  } catch {
    // not a file: put back
  }
  const same = isLock(moved, expected);
  if (!same) {
    try {
      fs.linkSync(aside, lockFile);
    } catch {
      // another lock made meanwhile (or no hard links): the holder of this one finds it lost
    }
  }
  try {
    fs.unlinkSync(aside);
  } catch {
    // not a file: left where it is
  }
  return same;
}

// Whether `seen`, a lock as readLock gives it (null for none), is the one `expected` describes:
// each of its text, ino and mtimeNs that is given.
function isLock(seen, expected) {
  return seen !== null && Object.entries(expected).every(([key, value]) => seen[key] === value);
}

const sleeper = new Int32Array(new SharedArrayBuffer(4));
function sleep(ms) {
  Atomics.wait(sleeper, 0, 0, ms);
}

// The renewal of the locks this thread holds while it runs a step: a worker thread sets each
// lock file's time every LEASE.renewMs, opening it afresh each time and only while it still
// names this holder (a lock taken over is another's). It runs while this thread waits for a tool
// or computes, and dies with the process: a killed or stopped holder renews nothing. Where no
// thread can be started the lock is renewed only when a step starts.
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
  hold(lease) {
    if (lease.held()) touch(lease.file);
    const count = this.holds.get(lease.file) ?? 0;
    this.holds.set(lease.file, count + 1);
    if (count === 0) this.post({ lockFile: lease.file, text: lease.text });
  },
  release(lease) {
    const count = this.holds.get(lease.file) - 1;
    if (count > 0) {
      this.holds.set(lease.file, count);
      return;
    }
    this.holds.delete(lease.file);
    this.post({ lockFile: lease.file, text: null });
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

function touch(file) {
  try {
    const now = new Date();
    fs.utimesSync(file, now, now);
  } catch {
    // gone: its writer finds so when it next uses it
  }
}

// Temporary files of folders as this process has seen them: path -> { ino, size, mtimeNs, since }.
const seenTemporaries = new Map();

// Looks at the temporaries of folder `dir` and, with `remove` (called holding the folder's
// lock), removes those of writers that are gone: the stages of runs (only the holder of the lock
// has one, so any other is left by a preparer that died or lost the lock) and the files
// `<name>.{pid}.{ns}.tmp` that this process has seen unchanged for LEASE.takeoverMs of its own
// clock. A live writer writes into its file, or renews it while it waits for the lock,
// whatever host or pid namespace it runs in: that its pid names no process here tells nothing,
// and a file whose pid names a live process here (this one among them) is kept.
function sweepTemporaries(dir, { remove }) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return;
  }
  const now = monotonicMs();
  const here = new Set();
  for (const name of names) {
    const match = TEMPORARY.exec(name);
    if (match === null) continue;
    const file = path.join(dir, name);
    const stat = lstatOrNull(file);
    if (stat === null) continue;
    if (stat.isDirectory() && match[1] === STAGE) {
      if (remove) removeQuietly(file);
      continue;
    }
    if (!stat.isFile() || !processGone(Number(match[2]))) continue;
    here.add(file);
    const seen = seenTemporaries.get(file);
    if (seen === undefined || seen.ino !== stat.ino || seen.size !== stat.size || seen.mtimeNs !== stat.mtimeNs) {
      seenTemporaries.set(file, { ino: stat.ino, size: stat.size, mtimeNs: stat.mtimeNs, since: now });
    } else if (remove && now - seen.since >= LEASE.takeoverMs) {
      removeQuietly(file);
    }
  }
  for (const file of seenTemporaries.keys()) if (path.dirname(file) === dir && !here.has(file)) seenTemporaries.delete(file);
}

function removeQuietly(file) {
  try {
    fs.rmSync(file, { recursive: true, force: true });
  } catch {
    // another's to remove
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
  PreparedFolder, folderProblem, checkPrepared, checkWhole, recordText, withFolderLock, moveUnderLease, writeAtomically,
  temporaryFile, lockLost, writeError, codeFiles, Stage, LOCK,
};
