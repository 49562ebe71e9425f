'use strict';
// The record of a prepared folder, `prepared.json`: per step, the size and digest of every data
// file, the size and modification time of every other input and output, the digest of every
// output (`outputDigests`, by name), the arguments of its last run and what that run reported;
// the entry "whole preparation", which names the steps of the folder's last whole preparation,
// each with a digest of its record; and the entry "proven files", the outputs a preparation found
// at another time than their step recorded and proved by their bytes (provenEntry). Its readers
// check that the files they open are those it names (checkPrepared, checkWhole). A preparer takes
// a record it cannot read for none, and prepares every step again; a reader refuses the folder,
// whose files are then not known to be one preparation's.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { statOrNull, readTextFile, openRegularFile, heldDigest } = require('./folder-files');
const { identityOf, sameIdentity, heldAs } = require('./prepared-inputs');

const RECORD = 'prepared.json';
// The entry of the record that names the steps of the folder's last whole preparation.
const WHOLE = 'whole preparation';
// The entry of the record that names the outputs proven by their bytes at a time of their own:
// { inputs: [], files: { <name>: [size, modification time, digest] } }. A folder restored from an
// archive that keeps whole seconds (tar) holds its steps' bytes at other times than they recorded:
// a preparation that proves such a file by its digest records the time it found here, beside the
// step's record, which stays as the step wrote it (the logs of other preparers, and the entry
// "whole preparation", name it so), and every later check tells the file by its size and time
// again, reading nothing. Written as a step's record that names no file (no inputs, no outputs),
// so that a reader of an earlier build, which takes every entry for a step, passes it over.
const PROVEN = 'proven files';
// The entries of the record that are no step's.
const notStep = (key) => key === WHOLE || key === PROVEN;

// The files of folder `dir` found by their names, as a preparer under the folder's lock compares
// them with its record and its steps read them: `path(name)`, the name a reader opens,
// `stat(name)` (null where there is none) and `digest(name)` (null where it cannot be read; a
// failure of the process, processCode, is thrown). A file is hashed once, however often its
// digest is asked, while it stays the file hashed (its identity, identityOf, as fstat found it as
// it was hashed: `proven(name)` gives { digest, size, mtimeMs } of it, or null where the name now
// names another file, or none was hashed).
// An opening compares and hands its readers the files it opened instead (./prepared-opening.js).
function namedFiles(dir) {
  const hashed = new Map();  // name -> { digest, size, mtimeMs, identity }
  const proven = (name) => {
    const found = hashed.get(name);
    const now = found === undefined ? null : statOrNull(path.join(dir, name), { bigint: true });
    return now !== null && sameIdentity(identityOf(now), found.identity) ? found : null;
  };
  return {
    path: (name) => path.join(dir, name),
    stat: (name) => statOrNull(path.join(dir, name)),
    digest: (name) => {
      const found = proven(name);
      if (found !== null) return found.digest;
      // A failure of the process (processCode: no descriptor or memory left) tells nothing of the
      // file: it is thrown.
      const unread = (error) => {
        if (processCode(error) !== null) throw error;
        return null;
      };
      let fd;
      try {
        fd = openRegularFile(path.join(dir, name));
      } catch (error) {
        return unread(error);
      }
      try {
        const [identity, { size, mtimeMs }] = [identityOf(fs.fstatSync(fd, { bigint: true })), fs.fstatSync(fd)];
        const digest = heldDigest(fd, size);
        if (digest !== null && heldAs(fd, identity)) hashed.set(name, { digest, size, mtimeMs, identity });
        return digest;
      } catch (error) {
        return unread(error);
      } finally {
        fs.closeSync(fd);
      }
    },
    proven,
  };
}

// Whether file `output` of `files` (namedFiles, or an opening's) is the one `recorded` ([name,
// size, mtime]) names, `digest` the digest of its bytes the step recorded (undefined in a record
// written before digests were): a regular file of that size and time; or, where only its time
// differs, of that digest. A folder restored from an archive that keeps whole seconds (tar), or
// copied by a tool that keeps times to the microsecond or none, holds the very bytes its steps
// wrote at other times: its files are compared by what they hold, and only then, since hashing
// reads a whole file.
// A file found at the time the folder's record proved it by its bytes (`record`, PROVEN) is told
// by that time, and not read.
function outputAsRecorded(files, recorded, output, digest, record) {
  if (!Array.isArray(recorded) || recorded.length !== 3 || recorded[0] !== output) return false;
  const stat = files.stat(output);
  if (stat === null || !stat.isFile() || stat.size !== recorded[1]) return false;
  if (stat.mtimeMs === recorded[2]) return true;
  if (typeof digest !== 'string') return false;
  return provenTime(record, output, recorded[1], digest) === stat.mtimeMs || files.digest(output) === digest;
}

// Whether the files `outputs` of `files` are those `entry` (a step's record of folder record
// `record`) names.
function outputsAsRecorded(files, entry, outputs, record) {
  const recorded = entry?.outputs;
  if (!Array.isArray(recorded) || recorded.length !== outputs.length) return false;
  return outputs.every((output, k) => outputAsRecorded(files, recorded[k], output, recordedDigest(entry, output), record));
}

// The time at which folder record `record` proved its file `name` by its bytes, of `size` bytes
// and digest `digest` (PROVEN), or undefined.
function provenTime(record, name, size, digest) {
  const files = record?.[PROVEN]?.files;
  const proof = isObject(files) && Object.hasOwn(files, name) ? files[name] : undefined;
  return Array.isArray(proof) && proof.length === 3 && proof[0] === size && proof[2] === digest && typeof proof[1] === 'number'
    ? proof[1] : undefined;
}

// The entry PROVEN of folder record `record` once the files `files` (namedFiles) hashed are
// recorded in it: each output of a step whose size and digest are those the step recorded, at
// another time (each found by its name now as it was hashed). The proofs of outputs no step
// records so any more are left out, and so are those of files no longer at the size and time
// proven (made again, or replaced): a proof tells of the file proven, not of its name. Null where
// it holds none; the entry itself where nothing changed.
function provenEntry(record, files) {
  const before = isObject(record[PROVEN]?.files) ? record[PROVEN].files : {};
  const proofs = {};
  for (const [step, entry] of Object.entries(record)) {
    if (notStep(step) || !Array.isArray(entry?.outputs)) continue;
    for (const output of entry.outputs) {
      if (!Array.isArray(output) || output.length !== 3 || typeof output[0] !== 'string') continue;
      const [name, size, mtime] = output;
      const digest = recordedDigest(entry, name);
      if (typeof digest !== 'string') continue;
      const found = files.proven(name);
      if (found !== null && found.digest === digest && found.size === size) {
        if (found.mtimeMs !== mtime) proofs[name] = [size, found.mtimeMs, digest];
      } else {
        const now = files.stat(name);
        if (now !== null && now.size === size && now.mtimeMs === provenTime(record, name, size, digest)) proofs[name] = before[name];
      }
    }
  }
  if (Object.keys(proofs).length === 0) return null;
  return JSON.stringify(proofs) === JSON.stringify(before) ? record[PROVEN] : { inputs: [], files: proofs };
}

// What folder record `record` names of the output `name` of a step: { size, mtimeMs, digest,
// provenMs } (`digest` undefined in a record written before digests were, `provenMs` the time a
// preparation proved it at, PROVEN, or undefined), or null where no step names it.
function recordedOutput(record, name) {
  for (const [step, entry] of Object.entries(record)) {
    if (notStep(step) || !Array.isArray(entry?.outputs)) continue;
    const output = entry.outputs.find((recorded) => Array.isArray(recorded) && recorded.length === 3 && recorded[0] === name);
    if (output === undefined) continue;
    const digest = recordedDigest(entry, name);
    return { size: output[1], mtimeMs: output[2], digest, provenMs: provenTime(record, name, output[1], digest) };
  }
  return null;
}

// The digest step record `entry` gives its output `name`, or undefined.
const recordedDigest = (entry, name) => (isObject(entry?.outputDigests) && Object.hasOwn(entry.outputDigests, name)
  ? entry.outputDigests[name] : undefined);

// The outputs step record `entry` names ([name, size, mtime] each) that are not the files of
// `files` ([] for a record written before outputs were recorded), or null where the record names
// none as a step's record does; `record`, the folder's record, with the times it proved.
function outputsNotThere(files, entry, record) {
  const outputs = entry?.outputs;
  if (outputs === undefined) return [];
  if (!Array.isArray(outputs) || !outputs.every((output) => Array.isArray(output) && typeof output[0] === 'string')
    || !outputs.every(([name]) => path.basename(name) === name)) return null;
  return outputs.filter((output) => !outputAsRecorded(files, output, output[0], recordedDigest(entry, output[0]), record))
    .map(([name]) => name);
}

// "(<files> differ from what it records: <why>)" for files `names` of a step (null: the record
// names none as a step's record does).
function differing(names, why) {
  if (names === null) return `(it names no files as a step's record does: ${why})`;
  return `(${fileList(names)} ${names.length === 1 ? 'differs' : 'differ'} from what it records: ${why})`;
}

// Files `names` as a refusal lists them: "a", "a and b", "a, b and c".
const fileList = (names) => (names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`);

// The refusal of folder `dir` for its files `names`: "prepared folder <dir> holds <files>, which <why>".
const holdsRefusal = (dir, names, why, options) => new Error(`prepared folder ${dir} holds ${fileList(names)}, which ${why}`, options);

// Throws unless `log` (a PreparedFolder's, or what prepareCoordinateCity returned) still
// describes folder `dir`: every step it prepared or found up to date is recorded as it was then,
// and its outputs are the files recorded. Called after opening the folder's files, it tells that
// they are the ones of this preparer's inputs, not those of another preparer (another input set,
// as in a rolling deploy) that prepared the folder since. An opening gives the record's text as
// it read it and the files it opened (`text`, `files`); else both are found by their names.
function checkPrepared(dir, log, { text = recordText(dir), files = namedFiles(dir) } = {}) {
  const changed = stepChanged(files, readableRecord(dir, text), log);
  if (changed !== null) {
    const named = changed.files.length > 0 ? `${fileList(changed.files)} changed: ` : '';
    throw new Error(`prepared folder ${dir} now holds other files for step ${changed.step} than this preparer prepared or found `
      + `(${named}another preparer has prepared it since, from other inputs): prepare it again`);
  }
}

// The first step of `log` (checkPrepared) that `record`, the record of a folder, no longer names
// as it was then, or whose outputs are no longer the files recorded, of `files` (namedFiles, or an
// opening's): { step, files } (the outputs that changed), or null for none.
function stepChanged(files, record, log) {
  for (const { step, recorded } of log) {
    const notThere = outputsNotThere(files, recorded, record);
    if (JSON.stringify(record[step]) !== JSON.stringify(recorded) || notThere?.length !== 0) return { step, files: notThere ?? [] };
  }
  return null;
}

// The refusal of a preparer of folder `dir` whose step `changed.step` (stepChanged) another
// preparer has prepared since this one made or found it: the folder is left to that preparer.
function preparedMeanwhile(dir, changed) {
  const named = changed.files.length > 0 ? ` (${fileList(changed.files)} changed)` : '';
  return new Error(`prepared folder ${dir} was prepared by another preparer from other inputs meanwhile: its step ${changed.step} is `
    + `not the one this preparer made or found${named}, so this preparer stops and leaves the folder to that one: prepare it again `
    + 'to make it of these inputs');
}

// Throws unless folder `dir` holds one preparation's files, as its record says: the steps the
// record names as its last whole preparation (PreparedFolder.finish) are recorded as they were
// then, and the outputs of each are the files recorded. A record without that entry (written
// before it) asks the second of all its steps. A folder without a record, or with one that
// cannot be read as a record of steps, is refused (readableRecord). `text`: the record's text as
// read (recordText), when the caller read it; `files`: the files to compare, as checkPrepared's.
function checkWhole(dir, text = recordText(dir), files = namedFiles(dir)) {
  const record = readableRecord(dir, text);
  const whole = record[WHOLE];
  let steps = Object.keys(record).filter((key) => !notStep(key));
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
    const notThere = outputsNotThere(files, record[step], record);
    if (notThere?.length !== 0) {
      throw new Error(`prepared folder ${dir} holds other files for step ${step} than its record names `
        + `${differing(notThere, 'changed since, or moved in by another preparer, or one that stopped')}: prepare it again`);
    }
  }
}

// The record's entry "whole preparation" for `steps` of `record`: each step's name and a digest
// of its record.
function wholeEntry(record, steps) {
  return { steps: steps.map((step) => [step, entryDigest(record[step])]) };
}

const entryDigest = (entry) => crypto.createHash('sha256').update(JSON.stringify(entry ?? null)).digest('hex').slice(0, 32);

// The text of the record of folder `dir`, or null when there is none; a record that cannot be
// read is refused (unreadableFile).
function recordText(dir) {
  try {
    return readTextFile(path.join(dir, RECORD));
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw unreadableFile(dir, RECORD, error);
  }
}

// The refusal of folder `dir`, whose file `name` cannot be read (`error`, what the failed call
// threw): one that is not a regular file, one this process's user may not read, one the system
// cannot read.
function unreadableFile(dir, name, error) {
  const failure = processFailure(dir, [name], error);
  if (failure !== null) return failure;
  const refusal = (why) => Object.assign(holdsRefusal(dir, [name], why, { cause: error }), { code: error.code });
  if (error.code === 'ENOTREG') return refusal('is not a regular file: prepare it again');
  if (error.code === 'EACCES' || error.code === 'EPERM') {
    return refusal(`this process${userText()} may not read (${error.code}): let that user read the folder's files, or open the `
      + 'folder as the user that prepared it');
  }
  return refusal(`cannot be read (${error.code ?? error.message}): remove it and prepare the folder again`);
}

// What a failure of the process or the system is, not one of a file, by the code of the call that
// failed: what it says of the process, and what to do (then open the folder again).
const PROCESS_FAILURES = {
  EMFILE: ['the process may open no more files', 'raise its limit of open files (ulimit -n; LimitNOFILE of a service), or '
    + 'open fewer cities in it at once'],
  ENFILE: ['the system may open no more files', 'close files elsewhere, or raise the system\'s limit (fs.file-max)'],
  ENOMEM: ['the process has no memory left for it', 'give the process more memory (its control group\'s limit, ulimit -v), or '
    + 'open fewer cities in it at once'],
  EAGAIN: ['the system has no resources left for it for now', null],
  EINTR: ['a signal interrupted it', null],
};

// The code (PROCESS_FAILURES) of the failure of the process or the system behind `error`: of a
// call of node:fs (its code), of the kernel's (its errno, a negative errno value as Node gives
// one), or of what caused either (its cause, and that one's); null for any other error.
function processCode(error) {
  let at = error;
  for (let depth = 0; depth < 8 && at instanceof Error; ++depth, at = at.cause) {
    const code = Number.isInteger(at.errno) && at.errno < 0 ? util.getSystemErrorName(at.errno) : at.code;
    if (Object.hasOwn(PROCESS_FAILURES, code)) return code;
  }
  return null;
}

// The refusal of folder `dir` whose files `names` (none where not known) failed to open with
// `error` for a failure of the process or the system (processCode): "prepared folder <dir> cannot
// be opened now: the process may open no more files (EMFILE) as it opened <files>: its files are
// not at fault, remove none of them: ..., and open it again", with that code; null for an error
// that is no such failure.
function processFailure(dir, names, error) {
  const code = processCode(error);
  if (code === null) return null;
  const [what, todo] = PROCESS_FAILURES[code];
  const opened = names.length === 0 ? '' : ` as it opened ${fileList(names)}`;
  return Object.assign(new Error(`prepared folder ${dir} cannot be opened now: ${what} (${code})${opened}: its files are not at `
    + `fault, remove none of them: ${todo === null ? '' : `${todo}, and `}open it again`, { cause: error }), { code });
}

// The record of a folder: {} when there is none, or when it is not a JSON object (a record
// that cannot be read only makes every step run again).
function readRecord(file) {
  let record;
  try {
    record = JSON.parse(readTextFile(file));
  } catch {
    return {};
  }
  return isObject(record) ? record : {};
}

// The record of folder `dir` from its text (recordText), for a reader that checks the folder's
// files against it. Throws, naming the folder, when there is none, or when it is not a record
// of steps as a preparer writes it (a JSON object whose entries are steps, each with its
// inputs, at least one): cut short, garbled, `{}`, an array. Read as none, it would check
// nothing, and another preparation's files would open as this one's.
function readableRecord(dir, text) {
  const unknown = 'so its files are not known to be one preparation\'s: prepare it again';
  if (text === null) throw new Error(`prepared folder ${dir} has no ${RECORD}, the record of its preparation, ${unknown}`);
  const unreadable = (why) => new Error(`prepared folder ${dir} has a record of its preparation, ${RECORD}, that ${why}, ${unknown}`);
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    throw unreadable(text.trim() === '' ? 'is empty' : 'is not JSON (cut short or garbled)');
  }
  const why = recordProblem(record);
  if (why !== null) throw unreadable(why);
  return record;
}

// Why the parsed `record` is no record of steps, or null when it is one.
function recordProblem(record) {
  if (!isObject(record)) return 'is not a JSON object';
  const steps = Object.keys(record).filter((key) => !notStep(key));
  if (steps.length === 0) return 'names no step';
  const odd = steps.find((step) => !isObject(record[step]) || !Array.isArray(record[step].inputs));
  return odd === undefined ? null : `holds an entry ${JSON.stringify(odd).slice(0, 80)} that is no step's record`;
}

// " (user <uid>)": the user this process runs as, where the system tells.
const userText = () => (typeof process.getuid === 'function' ? ` (user ${process.getuid()})` : '');

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

module.exports = {
  checkPrepared, checkWhole, stepChanged, preparedMeanwhile, recordText, readableRecord, readRecord, wholeEntry, outputAsRecorded,
  outputsAsRecorded, recordedDigest, namedFiles, unreadableFile, processFailure, processCode, holdsRefusal, provenEntry, recordedOutput, fileList,
  userText, RECORD, WHOLE, PROVEN,
};
