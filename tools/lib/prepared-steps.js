'use strict';
// Prepared files made step by step, each step run only when its files are missing or out of
// date, like make. A step names its data files (a feed, an extract), its other inputs (the tool
// that reads them, files of the folder), its arguments and its outputs; `prepared.json` in the
// folder records, per step, the size and digest of every data file, the size and modification
// time of every other input and output, the digest of every output, the arguments of its last
// run and what that run reported (the value `run` returned, if any). A step is up to date when
// the inputs and arguments recorded still match and its outputs are the files the record names
// (of the size and time recorded, or, where only the time differs, of the digest; an input that
// an earlier step made is told as that step's output). What is
// recorded of an input is what the run read: a preparation reads one version of each data file,
// through copies of the steps' own (./prepared-inputs.js), and an input written or replaced
// while the run read it makes the step run again.
//
// Several processes may prepare one folder at once (the workers of one host at boot, the pods
// of a rolling deploy): each step is decided and run under the folder's lock, `prepared.lock`,
// so one of them makes the step's files and the others, once it is done, find the step up to
// date and use them. The lock is a lease that its holder renews while it works; one a waiter has
// seen unchanged for a while is taken over, whoever wrote it. A holder cannot be kept from
// running on once it has lost its lease (a process stopped and continued), so whatever it would
// write is refused: a step's run writes every output into a folder of the run's own (its stage),
// then writes the record there, and the holder moves each file into place only just after
// finding that it still holds the lock; it keeps its stage, and starts a tool (beforeTool), only
// so too. The next holder removes every stage when it takes the
// lock, so that a holder that lost the lock in that last instant has nothing left to move. The
// record, moved last, names every output by its size and time, and readers check that the
// files they open are those it names (checkPrepared, checkWhole).
//
// The parts: the record and its checks (./prepared-record.js), the data files' versions
// (./prepared-inputs.js), the lock and its lease (./folder-lock.js), the sweep of what writers
// that are gone left (./folder-sweep.js), and temporary files and atomic writes
// (./folder-files.js). This module holds the steps, their stages and the publish of a run's
// files, and gives the names of the others its callers use.

const fs = require('node:fs');
const { createRequire } = require('node:module');
const path = require('node:path');
const {
  makeExclusively, makeWayFor, removeQuietly, statOrNull, temporaryFile, writeAtomically, writeError, withCleanUp, journalMode, sideBeside,
  openRegularFile, heldDigest,
  FOLDER_ERRORS, SQLITE_SIDES,
} = require('./folder-files');
const { withFolderLock, moveUnderLease, lockLost, LOCK } = require('./folder-lock');
const { STAGE } = require('./folder-sweep');
const {
  InputVersions, InputChanged, InputBeingWritten, DigestCorrected, identityOf, sameIdentity,
} = require('./prepared-inputs');
const {
  checkPrepared, checkWhole, stepChanged, preparedMeanwhile, recordText, readRecord, wholeEntry, outputAsRecorded, outputsAsRecorded,
  recordedDigest, namedFiles, provenEntry, RECORD, WHOLE, PROVEN,
} = require('./prepared-record');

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

// How many times a step runs at most while an input changes as it is read, and a preparation
// while a data file changes in place.
const INPUT_RUNS = 3;
// The folder of a stage that holds the copies of its step's data files (never an output's name:
// the outputs are files).
const DATA = 'data';

// The steps this thread runs (a step may run inside another): { lease, lost } each.
const running = [];
// What onNote was told in this process: each is told once.
const noted = new Set();

// Throws, in a step whose preparer has lost the folder's lock, the error that says so; does
// nothing outside a step. Called just before a step's run starts a tool: a preparer that lost
// the lock (stopped past its lease) then starts none, and writes nothing.
function beforeTool() {
  for (const { lease, lost } of running) lease.ensure(lost);
}

class PreparedFolder {
  // `onWait(text)`, when given, is told what a step waits for while another process holds the
  // folder's lock (the lock file, its holder and when it was renewed): a few seconds into the
  // wait, then now and then; `onNote(text)` what a preparation leaves as it is that costs every
  // later one time (a FIFO or folder where its cache of digests belongs), and each data file of
  // which the system cannot tell whether a process writes it, each once in a process. This
  // module itself never prints.
  constructor(dir, { onWait, onNote } = {}) {
    this.dir = dir;
    const problem = folderProblem(dir);
    if (problem) throw new Error(`prepared folder ${dir} ${problem}`);
    this.onWait = onWait;
    this.onNote = onNote;
    this.record = readRecord(this.file(RECORD));
    this.log = [];  // { step, status: 'prepared' | 'up to date', seconds, report, recorded }
    // The folder's files as its steps' checks find them: each hashed once while it stays the file
    // hashed, and those found so at another time than recorded are recorded as proven (finish).
    this.files = namedFiles(dir);
    this.versions = null;  // the data files of the preparation under way (reading)
  }

  // Tells onNote `text` unless this process told it already.
  note(text) {
    if (noted.has(text)) return;
    noted.add(text);
    this.onNote?.(text);
  }

  // The path of a file of the folder.
  file(name) {
    return path.join(this.dir, name);
  }

  // Runs `body()`, the steps of one preparation, and ends it (finish), each data file its steps
  // read (`files`, taken first, and any other a step names) read at one version
  // (./prepared-inputs.js); returns the log. A data file written in place once taken makes body
  // run again from the files as they are then, up to INPUT_RUNS times in all, and so does a step
  // that fails once one was (its tool may have read it half written, or another step's files made
  // of it), whichever data files the step reads, and so does a preparation that ends with one
  // that is no longer the version its steps read (ensureUnchanged): read while it was being
  // written, as a download or an extract's writer landing in place leaves it a while, with its
  // first blocks only, that version is no whole one. One written in each run throws "prepared
  // folder <dir>: its input <path> changed during the preparation, in each of its 3 runs (is it
  // still being written?): ..."; one that a process held open for writing at the end of each run
  // and that did not change throws "<who>: its input <path> is held open for writing by a process
  // (pid <n>, <command>), in each of its 3 runs: ..." (heldInEachRun). The steps a run prepared
  // stay recorded as made, from the version they read.
  prepare(files, body) {
    return this.reading(files, () => {
      body();
      this.ensureUnchanged();
      this.finish();
      return this.log;
    });
  }

  // Throws InputChanged where a data file of the preparation under way is no longer the version
  // its steps read (InputVersions.changedSince): the preparation runs again (reading).
  ensureUnchanged() {
    const changed = this.versions.changedSince();
    if (changed !== null) throw this.versions.changeOf(`prepared folder ${this.dir}`, changed);
  }

  // Runs `body()` with `files` taken at one version (this.versions) for the steps it runs, and
  // again, as prepare says, when one was written in place once taken. A data file whose cached
  // digest a step's copy found wrong (DigestCorrected) makes body run again from the same
  // versions, the digest corrected, which counts as no run: each file's at most once. Inside
  // another, the versions of that one are read.
  reading(files, body) {
    if (this.versions !== null) return body();
    const logged = this.log.length;
    const [distrusted, changing] = [new Set(), new Set()];
    const ends = [];  // what ended each run: the InputChanged thrown, and its file's identity as taken
    for (let runs = 1; ; ++runs) {
      this.versions = new InputVersions(this.dir, distrusted, changing);
      try {
        files.forEach((file) => this.versions.take(file, `prepared folder ${this.dir}`, INPUT_RUNS));
        for (;;) {
          try {
            return body();
          } catch (error) {
            if (!(error instanceof DigestCorrected)) throw error;
            this.log.length = logged;
          }
        }
      } catch (error) {
        if (!(error instanceof InputChanged)) throw error;
        changing.add(path.resolve(error.file));
        ends.push({ error, identity: this.versions.identity(error.file) });
        if (runs === INPUT_RUNS) {
          throw heldInEachRun(ends) ?? new Error(`prepared folder ${this.dir}: its input ${error.file} changed during the preparation, `
            + `in each of its ${INPUT_RUNS} runs (is it still being written?): prepare the folder again once it no longer changes`,
          { cause: error });
        }
      } finally {
        this.versions.close();
        this.versions = null;
      }
      this.log.length = logged;
    }
  }

  // Runs `run(stage)` unless step `name` is up to date; `outputs` are file names of the folder.
  // `run` writes the outputs into its stage (`stage.dir`, `stage.file(name)`), itself or through
  // a process it starts; they are moved into place once `run` has returned, by this preparer
  // while it still holds the lock. `data`: the data files the step reads (a feed, an extract),
  // each read at the preparation's version (prepare) through a copy in the stage, whose path
  // `stage.data(file)` gives; `inputs`: the other files it reads (its code, the folder's files).
  // Returns the step's report: what `run()` returned (JSON-like, undefined for none), or the one
  // recorded when the step is up to date. Decided and run under the folder's lock, on the record
  // as the last holder left it. A step run outside prepare reads its data files at a version of
  // its own, and ends, as a preparation does, by finding them still that version.
  step(name, { data = [], inputs = [], args = [], outputs }, run) {
    if (this.versions === null) {
      return this.reading([], () => {
        const report = this.step(name, { data, inputs, args, outputs }, run);
        this.ensureUnchanged();
        return report;
      });
    }
    const who = `prepared step ${name}`;
    const versions = data.map((file) => this.versions.take(file, who, INPUT_RUNS));
    const lockFile = this.file(LOCK);
    return withFolderLock(lockFile, { onWait: this.onWait }, (lease) => {
      this.record = readRecord(this.file(RECORD));
      this.ensureOwnSteps(who);
      const stampOf = (reads) => ({ inputs: [...versions.map(({ file, size, digest }) => [this.recordedName(file), size, digest]),
        ...reads.map(({ stamp }) => stamp)], args });
      let read = inputs.map((input) => this.inputRead(input, name));
      let stamp = stampOf(read);
      const recorded = this.record[name];
      if (this.upToDate(recorded, stamp, outputs)) {
        this.log.push({ step: name, status: 'up to date', seconds: 0, report: recorded.report, recorded });
        return recorded.report;
      }
      const lost = (moved) => (cause) => takenOver(who, lockFile, moved, cause);
      lease.ensure(lost(false));
      const start = process.hrtime.bigint();
      let report;
      lease.startRenewal();
      running.push({ lease, lost: lost(false) });
      try {
        // An input replaced while the run read it (a code file written, a copy put back) would
        // be recorded as the file that was not read: the step runs again from its inputs as
        // they are then, a few times at most, whether the run failed or not (a tool may fail
        // on a file it read half of). The data files are read through copies of the stage's
        // own, which nothing else writes.
        for (let runs = 1; ; ++runs) {
          const stage = new Stage(this.dir, lease, lost(false));
          const changed = withCleanUp(() => {
            try {
              stage.copies = new Map(data.map((file, k) => [file,
                this.versions.copy(file, path.join(stage.dir, DATA, String(k), path.basename(file)), who)]));
              report = run(stage);
            } catch (error) {
              // A run whose stage the next holder removed fails for want of it: say why.
              lease.ensure(lost(false), error);
              if (error instanceof InputChanged) throw error;
              // A data file written in place meanwhile may have been read half written, by the
              // step or by a step whose files it reads: the preparation runs again from it
              // (reading), whatever the run said.
              const written = this.versions.changed(versions);
              if (written !== null) throw this.versions.changeOf(who, written, runError(error, stage));
              const input = read.find((was) => this.inputChanged(was));
              if (input !== undefined && runs < INPUT_RUNS) return input;
              throw input === undefined ? runError(error, stage) : inputsChanged(name, input, error);
            }
            const input = read.find((was) => this.inputChanged(was));
            if (input !== undefined) return input;
            const entry = { ...stamp, ...stage.publish(outputs, name, lost) };
            this.record[name] = report === undefined ? entry : { ...entry, report };
            this.save(lease, lost(true), stage);
            return undefined;
          }, () => stage.remove());
          if (changed === undefined) break;
          if (runs === INPUT_RUNS) throw inputsChanged(name, changed);
          read = inputs.map((input) => this.inputRead(input, name));
          stamp = stampOf(read);
        }
      } finally {
        running.pop();
        lease.endRenewal();
      }
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      this.log.push({ step: name, status: 'prepared', seconds, report, recorded: this.record[name] });
      return report;
    });
  }

  // Ends a preparation: records that the steps of its log make up the folder together (the
  // record's entry "whole preparation" names each with a digest of its record), which
  // checkWhole asks of a folder, and the outputs its checks proved by their bytes at another time
  // than their steps recorded, with the time found (the entry "proven files", provenEntry), so
  // that the next preparation and opening tell them by their size and time again, reading
  // nothing. Throws as ensureOwnSteps does when another preparer has prepared one of them since.
  // Writes nothing when they are recorded so already, or when the folder may not be written.
  finish() {
    const lockFile = this.file(LOCK);
    if (this.log.length === 0) return;
    withFolderLock(lockFile, { onWait: this.onWait }, (lease) => {
      this.record = readRecord(this.file(RECORD));
      this.ensureOwnSteps(`prepared folder ${this.dir}`);
      const note = lease.held() ? this.versions?.save() : null;
      if (note) this.note(note);
      // Where the system cannot tell whether a process writes a data file, only the file's
      // changes tell that it is whole (prepared-inputs.js).
      for (const file of this.versions?.unanswered ?? []) {
        this.note(`prepared folder ${this.dir}: whether a process holds its input ${file} open for writing cannot be told here (a `
          + 'file of another user, a network file system): it is taken as whole once it no longer changes');
      }
      const whole = wholeEntry(this.record, [...new Set(this.log.map(({ step }) => step))]);
      const proven = provenEntry(this.record, this.files);
      if (!lease.locked || (JSON.stringify(this.record[WHOLE]) === JSON.stringify(whole) && proven === (this.record[PROVEN] ?? null))) return;
      this.record[WHOLE] = whole;
      if (proven === null) delete this.record[PROVEN];
      else this.record[PROVEN] = proven;
      const stage = new Stage(this.dir);
      withCleanUp(() => this.save(lease, (cause) => takenOver(`prepared folder ${this.dir}`, lockFile, true, cause), stage),
        () => stage.remove());
    });
  }

  // Throws unless the steps this preparer made or found (its log) are still as the record read
  // under the lock names them, their outputs the files it names: a preparer that another (of other
  // inputs: two deploys, two operators) has prepared one of them since stops before it writes
  // anything more, and leaves the folder to that one (preparedMeanwhile), whatever the order in
  // which the two take the lock, so that the folder ends whole as one of them makes it. Where a
  // data file this preparation took is no longer the file at its path (written in place, or
  // replaced), the other may have read it as it is now: this preparation runs again from it
  // (InputChanged), `who` naming it.
  ensureOwnSteps(who) {
    const changed = stepChanged(this.files, this.record, this.log);
    if (changed === null) return;
    const replaced = this.versions?.replaced() ?? null;
    if (replaced !== null) throw new InputChanged(who, replaced);
    throw preparedMeanwhile(this.dir, changed);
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
    makeWayFor(file);
    moveUnderLease(lease, staged, file, lost);
    lease.ensure(lost);
  }

  // What is read of input `file` before a run reads it: `stamp`, [path, size, modification
  // time], which is recorded (recordedName); and `identity`, which tells whether the file changed
  // while the run read it (inputChanged). Only a regular file is an input: a FIFO would hold the
  // step's run waiting for a writer.
  inputRead(file, step) {
    let stat;
    try {
      stat = fs.statSync(file);
    } catch (error) {
      throw new Error(`prepared step ${step}: cannot read its input ${file} (${error.code})`, { cause: error });
    }
    if (!stat.isFile()) throw new Error(`prepared step ${step}: its input ${file} is not a regular file`);
    return { file, stamp: [this.recordedName(file), stat.size, stat.mtimeMs], identity: fileIdentity(stat) };
  }

  // How the record names input `file`: a file of this folder by its path inside the folder, so
  // that the folder reached by another path (a symbolic link) reads the same; any other by its
  // absolute path.
  recordedName(file) {
    return this.ownName(file) ?? path.resolve(file);
  }

  // Whether the input `read` (inputRead) is another file now, or was written or replaced since,
  // whatever modification time it was given then: its status change time, which no writer sets
  // back, tells.
  inputChanged(read) {
    const stat = statOrNull(read.file);
    return stat === null || JSON.stringify(fileIdentity(stat)) !== JSON.stringify(read.identity);
  }

  // The path of `file` inside this folder, or null when it lies outside.
  ownName(file) {
    const inside = path.relative(path.resolve(this.dir), path.resolve(file));
    return inside !== '' && !inside.startsWith('..') && !path.isAbsolute(inside) ? inside : null;
  }

  upToDate(recorded, stamp, outputs) {
    if (recorded === null || typeof recorded !== 'object' || !Array.isArray(recorded.inputs)) return false;
    if (JSON.stringify(recorded.args) !== JSON.stringify(stamp.args) || recorded.inputs.length !== stamp.inputs.length) return false;
    if (!stamp.inputs.every((input, k) => this.sameInput(recorded.inputs[k], input) || this.sameMadeFile(recorded.inputs[k], input))) {
      return false;
    }
    // A record written before outputs were recorded tells only that they were made.
    if (recorded.outputs === undefined) return outputs.every((output) => fs.existsSync(this.file(output)));
    // A database switched to write-ahead mode (an operator's session) keeps its size and time, but
    // is not what a step made, and neither is one with a journal, a write-ahead log or its index
    // beside it (a session's, or a copy's of a folder one had open), which SQLite would read it
    // with: its readers refuse it, and the step makes it again, taking every such file with it.
    return outputsAsRecorded(this.files, recorded, outputs, this.record)
      && outputs.every((output) => journalMode(this.file(output)) === null && sideBeside(this.file(output)) === null);
  }

  // Whether the recorded input `was`, a file of this folder that a step made (its output as the
  // record names it), is input `now` though its time is another: a folder restored from an
  // archive that keeps whole seconds, or copied keeping times to the microsecond, holds the very
  // bytes its steps wrote, at other times. It is when the file is that output as the record names
  // it, by its size and the digest the step recorded (outputAsRecorded), which is read only then.
  sameMadeFile(was, now) {
    if (path.isAbsolute(now[0])) return false;
    const made = Object.values(this.record).find((entry) => Array.isArray(entry?.outputs)
      && entry.outputs.some((output) => JSON.stringify(output) === JSON.stringify(was)));
    return made !== undefined && outputAsRecorded(this.files, was, now[0], recordedDigest(made, now[0]), this.record);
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

// Why `file` cannot be a step's input, or null when it can: "does not exist", "is not a regular
// file" (a FIFO, which a reader would wait on for a writer, a folder, a device), or "cannot be
// read (<code>)". For a caller that refuses its inputs before any step runs.
function inputProblem(file) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (error) {
    return error.code === 'ENOENT' ? 'does not exist' : `cannot be read (${error.code})`;
  }
  return stat.isFile() ? null : 'is not a regular file';
}

// The refusal of a preparation whose runs each ended (`ends`, of PreparedFolder.reading) because
// a process held the same data file open for writing, the file the same (its identity as each
// run took it, and as it is now): it names that process where it was seen (InputBeingWritten's
// `writer`), and says to wait for it, not for the file to stop changing. Null where a run ended
// otherwise, or the file changed.
function heldInEachRun(ends) {
  const last = ends.at(-1).error;
  const now = statOrNull(last.file, { bigint: true });
  const identities = [...ends.map(({ identity }) => identity), now === null ? null : identityOf(now)];
  const unchanged = identities.every((identity) => identity !== null && sameIdentity(identity, identities[0]));
  if (!unchanged || !ends.every(({ error }) => error instanceof InputBeingWritten && error.file === last.file)) return null;
  const { writer } = last;
  const by = writer === null ? '' : ` (pid ${writer.pid}${writer.command === null ? '' : `, ${writer.command}`})`;
  return new Error(`${last.who}: its input ${last.file} is held open for writing by a process${by}, in each of its `
    + `${INPUT_RUNS} runs: prepare the folder again once that process has closed it`, { cause: last });
}

// What tells a file from the same path written or replaced since: its device and inode, its
// size, and its modification and status change times.
const fileIdentity = (stat) => [stat.dev, stat.ino, stat.size, stat.mtimeMs, stat.ctimeMs];

// The refusal of step `name` whose input `read` (inputRead) changed while it read it, at each of
// its runs; `cause`, what the last run threw, if it failed.
const inputsChanged = (name, read, cause) => new Error(`prepared step ${name}: its input ${read.file} changed while the step read it, `
  + `in each of its ${INPUT_RUNS} runs (is it still being written?): prepare the folder again once it no longer changes`, { cause });

// `error`, thrown by a run in `stage`, naming each data file as the caller named it rather than
// by its copy (a tool's message names the file it was given). One that failed for want of room (a
// full disk) names the files of the stage, which is removed, as the folder's, and says where the
// preparation needs room (ROOM): the write of any step may fail there, whatever file it was.
function runError(error, stage) {
  if (!(error instanceof Error)) return error;
  for (const [file, copy] of stage.copies) error.message = error.message.split(copy).join(file);
  if (!NO_ROOM.test(`${error.code ?? ''} ${error.message}`)) return error;
  if (stage.made !== null) error.message = error.message.split(stage.made).join(path.dirname(stage.made));
  error.message += ROOM(stage.parent);
  return error;
}

// What a failed write for want of room says: its code (a system's, SQLite's) or its words (a
// tool's, the kernel's).
const NO_ROOM = /\b(ENOSPC|EDQUOT|SQLITE_FULL)\b|no space left|disk quota exceeded|database or disk is full/i;
// Where a preparation of folder `dir` needs room.
const ROOM = (dir) => `: a preparation copies the data files a step reads into prepared folder ${dir}, and makes the step's files `
  + 'there before it moves them into place, so it needs room there for both';

function sameFile(a, b) {
  const [x, y] = [a, b].map((file) => statOrNull(file, { bigint: true }));
  return x !== null && y !== null && x.dev === y.dev && x.ino === y.ino;
}

// ---- a run's stage ------------------------------------------------------------------------
// A folder of one run, `staged.{pid}.{ns}.tmp` inside the prepared folder, made when first
// asked for. Removed after the run, and by the next holder of the lock when the preparer died
// or lost the lock.

class Stage {
  // `lease` and `lost`, given for a step's run: the lock the stage is made under, and the error
  // of a holder that lost it (lost(cause)).
  constructor(dir, lease, lost) {
    Object.assign(this, { parent: dir, made: null, lease, lost, copies: new Map() });
  }

  // Made, the stage is kept only by a holder that still holds the lock: one that lost it removes
  // it again, and its run writes nothing.
  get dir() {
    if (this.made === null) {
      try {
        // Named `staged.{pid}.{ns}.tmp`, as every build names its stages: any holder removes it.
        this.made = makeExclusively(path.join(this.parent, STAGE), (name) => fs.mkdirSync(name), '');
      } catch (error) {
        throw writeError(error.path ?? path.join(this.parent, STAGE), error);
      }
      if (this.lease !== undefined && !this.lease.held()) {
        this.remove();
        throw this.lost();
      }
    }
    return this.made;
  }

  file(name) {
    return path.join(this.dir, name);
  }

  // The path of the copy of data file `file` of the step (PreparedFolder.step's `data`), which
  // its run reads.
  data(file) {
    const copy = this.copies.get(file);
    if (copy === undefined) throw new Error(`${file} is no data file of this step`);
    return copy;
  }

  // Moves the outputs of the run of step `step` into the folder, each just after finding that
  // this process still holds the stage's lock (`lost(moved)(cause)` is the error of one that
  // lost it, `moved` whether it had moved any), and returns what the step's record names of them
  // as staged: `outputs`, their stamps ([name, size, modification time]), and `outputDigests`,
  // the digest of each one's bytes by name: what this run made, whatever stands in the folder
  // later. Every output comes from the stage, so that none is an older file of the folder the run did
  // not make; what SQLite kept beside the file it replaces (a journal, which SQLite would roll
  // the new file back with) is removed first, and so is an empty folder at its name, which no
  // rename replaces (makeWayFor: one that holds files is refused before any output moves).
  publish(outputs, step, lost) {
    const outputDigests = {};
    const stamps = outputs.map((output) => {
      let fd;
      try {
        fd = openRegularFile(this.file(output));
      } catch {
        // A stage the next holder of the lock removed holds nothing: say why.
        this.lease.ensure(lost(false));
        throw new Error(`prepared step ${step}: its run made no file ${this.file(output)}`);
      }
      try {
        const stat = fs.fstatSync(fd);
        outputDigests[output] = heldDigest(fd, stat.size);
        return [output, stat.size, stat.mtimeMs];
      } finally {
        fs.closeSync(fd);
      }
    });
    outputs.forEach((output) => makeWayFor(path.join(this.parent, output)));
    outputs.forEach((output, k) => {
      const target = path.join(this.parent, output);
      this.lease.ensure(lost(k > 0));
      SQLITE_SIDES.forEach((side) => removeQuietly(`${target}${side}`));
      moveUnderLease(this.lease, this.file(output), target, lost(k > 0));
    });
    return { outputs: stamps, outputDigests };
  }

  remove() {
    if (this.made !== null) fs.rmSync(this.made, { recursive: true, force: true });
    this.made = null;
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

// ---- the code of a step -------------------------------------------------------------------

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

// With the names of the other parts that callers take from here.
module.exports = {
  PreparedFolder, Stage, folderProblem, inputProblem, codeFiles, beforeTool,
  checkPrepared, checkWhole, recordText, withFolderLock, moveUnderLease, writeAtomically, temporaryFile, lockLost, writeError, LOCK,
};
