'use strict';
// Prepared files made step by step, each step run only when its files are missing or out of
// date, like make. A step names its inputs (data files and the tool that reads them), its
// arguments and its outputs; `prepared.json` in the folder records, per step, the size and
// modification time of every input, the arguments of its last run and what that run reported
// (the value `run` returned, if any). A step is up to date when all its outputs exist and the
// inputs and arguments recorded still match; its report is then the recorded one.
//
// Several processes may prepare one folder at once (the workers of one host at boot): each step
// is decided and run under the folder's lock, `prepared.lock`, so one of them makes the step's
// files and the others, once it is done, find the step up to date and use them.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { threadId } = require('node:worker_threads');

const RECORD = 'prepared.json';
const LOCK = 'prepared.lock';
// A lock file without a readable holder this old was left by a holder that died writing it;
// the short hold of a stale lock's removal (LOCK.break) is judged the same way.
const UNREADABLE_LOCK_MS = 10_000;
const WAIT_MS = { first: 20, most: 250 };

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
  constructor(dir) {
    this.dir = dir;
    const problem = folderProblem(dir);
    if (problem) throw new Error(`prepared folder ${dir} ${problem}`);
    this.record = readRecord(this.file(RECORD));
    this.log = [];  // { step, status: 'prepared' | 'up to date', seconds, report }
  }

  // The path of a file of the folder.
  file(name) {
    return path.join(this.dir, name);
  }

  // Runs `run()` unless step `name` is up to date; `outputs` are file names of the folder.
  // Returns the step's report: what `run()` returned (JSON-like, undefined for none), or the
  // one recorded when the step is up to date. Decided and run under the folder's lock, on the
  // record as the last holder left it.
  step(name, { inputs, args = [], outputs }, run) {
    return withFolderLock(this.file(LOCK), () => {
      this.record = readRecord(this.file(RECORD));
      const stamp = { inputs: inputs.map((input) => fileStamp(input, name)), args };
      const recorded = this.record[name];
      const done = recorded !== null && typeof recorded === 'object'
        && JSON.stringify({ inputs: recorded.inputs, args: recorded.args }) === JSON.stringify(stamp)
        && outputs.every((output) => fs.existsSync(this.file(output)));
      if (done) {
        this.log.push({ step: name, status: 'up to date', seconds: 0, report: recorded.report });
        return recorded.report;
      }
      const start = process.hrtime.bigint();
      delete this.record[name];
      this.save();
      const report = run();
      this.record[name] = report === undefined ? stamp : { ...stamp, report };
      this.save();
      this.log.push({ step: name, status: 'prepared', seconds: Number(process.hrtime.bigint() - start) / 1e9, report });
      return report;
    });
  }

  save() {
    writeAtomically(this.file(RECORD), `${JSON.stringify(this.record, null, 2)}\n`);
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

// ---- the folder's lock -------------------------------------------------------------------
// A file created exclusively that names its holder (pid, host, and the process's start on
// Linux, so that a pid used again by another process is not taken for the holder). The others
// poll until it is gone; a lock whose holder died is removed, under a second short lock so that
// two waiters never both remove one and one of them then removes a live holder's.

const heldLocks = new Map();  // lock path -> depth, for steps run inside a step of the same folder
let ownHolder;

function withFolderLock(lockFile, body) {
  const depth = heldLocks.get(lockFile) ?? 0;
  // A folder this process may not write is used as it is: its steps are up to date or fail
  // writing their files, and no preparer of ours can change it meanwhile.
  const locked = depth > 0 || acquireLock(lockFile);
  heldLocks.set(lockFile, depth + 1);
  try {
    return body();
  } finally {
    heldLocks.set(lockFile, depth);
    if (depth === 0) {
      heldLocks.delete(lockFile);
      if (locked) releaseLock(lockFile);
    }
  }
}

function holderText() {
  ownHolder ??= JSON.stringify({ pid: process.pid, host: os.hostname(), started: processStart(process.pid), thread: threadId });
  return ownHolder;
}

// The start of process `pid` in clock ticks since boot (/proc/<pid>/stat), or null where
// there is no /proc or no such process.
function processStart(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[19] ?? null;
  } catch {
    return null;
  }
}

// Takes the lock, waiting for a live holder; false when the folder cannot be written.
function acquireLock(lockFile) {
  let wait = WAIT_MS.first;
  for (;;) {
    const created = createExclusively(lockFile, holderText());
    if (created === null) return false;
    if (created) return true;
    const seen = readLock(lockFile);
    if (seen === null) continue;  // released in between
    if (holderGone(seen)) {
      removeStaleLock(lockFile, seen.text);
      continue;
    }
    sleep(wait);
    wait = Math.min(wait * 2, WAIT_MS.most);
  }
}

function releaseLock(lockFile) {
  // Another process's lock is left alone: only a lock judged stale is ever taken away.
  if (readLock(lockFile)?.text === holderText()) fs.rmSync(lockFile, { force: true });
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

// { text, holder (parsed, or null), ageMs } of a lock file (its first 4 KiB: a holder takes far
// less), or null when there is none.
function readLock(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw new Error(`cannot read the lock ${file} (${error.code})`, { cause: error });
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error(`the lock ${file} is not a file: remove it`);
    const buffer = Buffer.alloc(4096);
    const text = buffer.toString('utf8', 0, fs.readSync(fd, buffer, 0, buffer.length, 0));
    let holder = null;
    try {
      holder = JSON.parse(text);
    } catch {
      // judged by its age
    }
    const readable = holder !== null && typeof holder === 'object' && Number.isSafeInteger(holder.pid) && holder.pid > 0
      && typeof holder.host === 'string';
    return { text, holder: readable ? holder : null, ageMs: Math.abs(Date.now() - stat.mtimeMs) };
  } finally {
    fs.closeSync(fd);
  }
}

// Whether the holder of a lock is known to be dead. A holder of another host cannot be
// checked and is taken to be alive.
function holderGone({ holder, ageMs }) {
  if (holder === null) return ageMs > UNREADABLE_LOCK_MS;
  if (holder.host !== os.hostname()) return false;
  try {
    process.kill(holder.pid, 0);
  } catch (error) {
    if (error.code === 'ESRCH') return true;
  }
  // Alive, unless the pid now names a process started at another time.
  const started = processStart(holder.pid);
  return holder.started != null && started !== null && started !== holder.started;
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

// ---- files --------------------------------------------------------------------------------

let temporaryCount = 0;
// Writes `text` under a temporary name of this writer's own renamed into place, so that a
// reader never sees half a file and two writers never write into one temporary file.
function writeAtomically(file, text) {
  temporaryCount += 1;
  const temporary = `${file}.${process.pid}.${threadId}.${temporaryCount}.tmp`;
  try {
    fs.writeFileSync(temporary, text);
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

function fileStamp(file, step) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (error) {
    throw new Error(`prepared step ${step}: cannot read its input ${file} (${error.code})`, { cause: error });
  }
  return [path.resolve(file), stat.size, stat.mtimeMs];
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
    require(file);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND' || !Array.isArray(error.requireStack)) throw error;
    const wanted = /^Cannot find module '(.*)'$/m.exec(error.message)?.[1] ?? 'a module';
    throw new Error(`codeFiles: ${error.requireStack[0]} requires '${wanted}', which cannot be found`, { cause: error });
  }
  const loaded = require.cache[require.resolve(file)];
  if (loaded === undefined) throw new Error(`codeFiles: ${file} leaves no module loaded`);
  return loaded;
}

module.exports = { PreparedFolder, folderProblem, writeAtomically, codeFiles };
