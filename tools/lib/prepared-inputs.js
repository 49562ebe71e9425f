'use strict';
// The data files a preparation reads (a feed, an extract), each read at one version however
// its path is written meanwhile. A file is taken once per preparation: opened, and held open, so
// that a file renamed or linked over its path later (a download landing) is not what the
// steps read, and named by a digest of its bytes (sha256), which the steps' records give: a
// file of the same size and time but other bytes is another input. Each step that reads it gets
// a copy of its own in its stage, made through the descriptor held and checked to hold those
// bytes, which its tools, the C++ ones too, read; a file written in place once taken gives a
// copy of other bytes, which is told (InputChanged), and the preparation runs again from the
// files as they are then; so does one that ends with a file no longer the version taken
// (changedSince), such as one a writer still appends to, whose first blocks the steps read.
// Every read of a data file, the hash and each copy, reads the bytes taken (its size when taken)
// and no more, and ends at the file's end: a file written shorter, longer or truncated meanwhile
// makes each of them end, and gives a copy that is not the version taken.
//
// Hashing reads the whole file. The folder's `prepared.digests.json` names each file hashed by
// its identity (device, inode, size, modification and status change times) with its digest, so
// that a file whose identity is the one named is not read again: every boot of a host whose
// steps are up to date reads nothing. A file that changed shortly before it was hashed is not
// named there, since a write in the same tick of the file system's clock would keep its
// identity; a file of another identity (a folder copied to another host with its inputs) is
// hashed again, and found up to date when its bytes are the same. A cached digest can be wrong
// while the identity holds (bytes written through a shared mapping whose pages are not yet
// written back keep the file's times, and so may a file system or a damaged cache): a step's copy
// tells it, and the file hashed again once more then tells a wrong entry (the same bytes twice)
// from a file being written (DigestCorrected, InputChanged).
//
// A file is whole when no one writes it any more, which its bytes cannot tell: a download that
// pauses (a server that stalls) leaves a file whose first blocks stay as they are a while. So the
// system is asked whether a process holds the file open for writing (./file-writers.js), before a
// step first reads it (copy), where one held so is waited for a while (WRITER_WAIT_MS), and again
// when the preparation ends (changedSince) or a step fails; a run that finds it held then ends as
// for a file written in place (InputChanged), so that the preparation runs again and, held so at
// each of its runs, is refused naming the process that holds it where /proc shows it (or as
// still being written, where the file changed meanwhile). Where the system cannot say (another
// user's writer, a network file system), the file's changes, its identity and digest, are what
// tell, as above, and the preparation says so (`unanswered`, PreparedFolder's onNote).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {
  openRegularFile, readTextFile, writeAtomically, writeProblem, statOrNull, wallClockNs, eachChunk, digestOf,
} = require('./folder-files');
const { filesBeingWritten, fileWriter } = require('./file-writers');

// The cache of digests, a file of the prepared folder; the mark of an entry whose file a
// preparation found no process writing.
const DIGESTS = 'prepared.digests.json';
const UNWRITTEN = 'unwritten';
// How long before its hashing a file must have last changed for its digest to be cached: more
// than the granularity of any file system's times (a second or two for the coarsest).
const SETTLED_NS = 2_000_000_000n;
// The most files a cache of digests names: one that names more is no preparer's, and counts as none.
const MOST_CACHED = 1000;
// The most bytes of a cache of digests: its most files, each named by a path of the longest
// (4096 bytes) with its identity and digest. One that is larger is no preparer's either, and
// counts as none unread.
const MOST_CACHE_BYTES = MOST_CACHED * 4400;
// How long a file taken while a process holds it open for writing is waited for, at each run of
// a preparation, before that run ends as for a file changed; and how often it is asked meanwhile.
const WRITER_WAIT_MS = 1000;
const WRITER_POLL_MS = 50;

// A data file written in place once the preparation took it: the step that found it throws
// this, and the preparation runs again (PreparedFolder.prepare). `cause`: what the step's run
// threw, where it failed once the file was so written.
class InputChanged extends Error {
  constructor(who, file, cause) {
    super(`${who}: its input ${file} changed during the preparation (written in place once it was first read): prepare the folder `
      + 'again once it no longer changes', cause === undefined ? undefined : { cause });
    Object.assign(this, { who, file });
  }
}

// A data file that a process holds open for writing (./file-writers.js): it is not whole yet,
// however long since it last changed. `writer`: { pid, command } of a process seen holding it
// so, or null where none is seen (fileWriter).
class InputBeingWritten extends InputChanged {
  constructor(who, file, writer = null, cause = undefined) {
    super(who, file, cause);
    this.message = `${who}: its input ${file} is being written (a process holds it open for writing): prepare the folder again `
      + 'once it is written';
    this.writer = writer;
  }
}

// A data file whose cached digest proved wrong: its copy and the file hashed once more agree on
// other bytes than the cache named. The version taken now has their digest, and the steps run
// again from it (PreparedFolder.prepare), whatever they decided with the wrong one, without
// reading the file again: a wrong entry costs one hash, and is never taken for a file being written.
class DigestCorrected extends InputChanged {}

// What tells a file from itself written or replaced since: its device, inode, size and
// modification and status change times (no writer sets the last back), to the nanosecond, as text.
const identityOf = (stat) => [stat.dev, stat.ino, stat.size, stat.mtimeNs, stat.ctimeNs].map(String);
const sameIdentity = (a, b) => a.length === b.length && a.every((value, k) => value === b[k]);
// Whether the file open as `fd` still has `identity`: nothing has written it since.
const heldAs = (fd, identity) => sameIdentity(identityOf(fs.fstatSync(fd, { bigint: true })), identity);

// The data files of one preparation, each taken once (take), of folder `dir`. `distrusted`: the
// resolved paths whose cached digest a copy found wrong in an earlier run of the preparation (a
// Set this adds to): their entries are not used, and not written back. `changing`: the resolved
// paths of the files found written in place in an earlier run (a Set this adds to, as does the
// preparation when a run ends so: InputChanged), or while they were read (take).
class InputVersions {
  constructor(dir, distrusted = new Set(), changing = new Set()) {
    this.dir = dir;
    // resolved path -> { file, fd, identity, size, digest, settled, cached, asked, unwritten }
    this.taken = new Map();
    const { cache, readable } = readDigests(path.join(dir, DIGESTS));
    // Where the cache cannot be read, the one this preparation writes replaces it (save).
    Object.assign(this, { cache, readable, changing });
    this.distrusted = distrusted;
    for (const file of distrusted) this.cache.delete(file);
    this.learned = false;  // whether a digest was hashed that the cache does not hold
    // The files taken of which the system could not tell whether a process writes them.
    this.unanswered = new Set();
    // resolved path -> the writer (fileWriter) of a file taken found held open for writing
    this.held = new Map();
  }

  // The version of data file `file` this preparation reads: { file, fd, identity, size, digest },
  // taken the first time it is asked for. `who` begins what is thrown ("prepared step <name>"):
  // "<who>: cannot read its input <file> (<code>)", "<who>: its input <file> is not a regular
  // file" (a FIFO, which a reader would wait on for a writer), or, for a file that is written at
  // each of INPUT_RUNS reads, "<who>: its input <file> changed while it was read, in each of its 3
  // reads (is it still being written?): ...".
  take(file, who, runs) {
    const key = path.resolve(file);
    let version = this.taken.get(key);
    if (version !== undefined) return version;
    for (let reads = 1; ; ++reads) {
      const fd = openRegular(file, who);
      try {
        version = this.read(file, fd);
      } catch (error) {
        fs.closeSync(fd);
        throw Object.assign(new Error(`${who}: cannot read its input ${file} (${error.code ?? error.message})`, { cause: error }),
          { code: error.code });
      }
      if (version !== null) break;
      fs.closeSync(fd);
      this.changing.add(key);
      if (reads === runs) {
        throw new Error(`${who}: its input ${file} changed while it was read, in each of its ${runs} reads (is it still being `
          + 'written?): prepare the folder again once it no longer changes');
      }
    }
    this.taken.set(key, version);
    return version;
  }

  // Waits while a process holds the file of `version` (taken) open for writing, asked of the
  // system (./file-writers.js) every WRITER_POLL_MS, up to WRITER_WAIT_MS; one still held then
  // throws InputBeingWritten (from `who`), and the preparation runs again (reading). Asked before
  // a step first reads the file (copy): a preparation whose steps are all up to date reads none,
  // and asks once, as it ends (changedSince). The file is `unwritten` where the system said no
  // process writes it, not where it could not tell.
  awaitWriter(version, who) {
    const until = Date.now() + WRITER_WAIT_MS;
    let answer;
    while ((answer = filesBeingWritten([version.fd])[0]) === 'writing') {
      if (Date.now() >= until) {
        this.changing.add(path.resolve(version.file));
        throw this.changeOf(who, this.heldOpen(version));
      }
      Atomics.wait(sleeper, 0, 0, WRITER_POLL_MS);
    }
    this.answered(version, answer);
  }

  // Marks `version` asked about, and `unwritten` where the system's `answer` was "none".
  answered(version, answer) {
    Object.assign(version, { asked: true, unwritten: answer === 'none' });
    if (answer === 'unknown') this.unanswered.add(version.file);
  }

  // The version of `file` read through `fd`: its digest from the cache when its identity is the
  // one cached, else hashed (its bytes up to the size it had); null when it changed while it was
  // hashed.
  read(file, fd) {
    const before = fs.fstatSync(fd, { bigint: true });
    const identity = identityOf(before);
    const base = { file, fd, identity, size: Number(before.size) };
    const cached = this.cache.get(path.resolve(file));
    if (cached !== undefined && sameIdentity(cached.identity, identity)) {
      return { ...base, digest: cached.digest, settled: true, cached: true, asked: cached.unwritten, unwritten: cached.unwritten };
    }
    const started = wallClockNs();
    const digest = digestOf(fd, base.size);
    if (digest === null || !heldAs(fd, identity)) return null;
    this.learned = true;
    return { ...base, digest, settled: before.ctimeNs < started - SETTLED_NS, cached: false };
  }

  // Copies the version of `file` (taken) to `target` (a path in a step's stage, its folders made
  // here) through the descriptor held, and returns `target`. The copy reads the size taken, and
  // ends at the file's end: where the file was written in place since it was taken, the copy does
  // not hold its bytes (other bytes, or fewer), and throws InputChanged (from `who`). A copy that
  // differs from a digest taken from the cache does not make the file changed yet: the file is
  // hashed again, and where that hash is the copy's and the file is as it was taken, the entry was
  // wrong: the version takes that digest, the entry is dropped, and DigestCorrected is thrown. A
  // copy that cannot be made throws "<who>: cannot copy its input <file> into the folder: <why>"
  // (writeProblem), with the failed call's code.
  // (Its identity would tell a write too, but also a file renamed over the one held, which
  // changes the status change time of the one held, not its bytes.)
  copy(file, target, who) {
    const version = this.taken.get(path.resolve(file));
    if (version.asked !== true) this.awaitWriter(version, who);
    let digest;
    try {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      digest = copyHeld(version, target);
    } catch (error) {
      throw Object.assign(new Error(`${who}: cannot copy its input ${file} into the folder: ${writeProblem(error)}`, { cause: error }),
        { code: error.code });
    }
    if (digest === version.digest) return target;
    fs.rmSync(target, { force: true });
    if (version.cached) {
      // Dropped whatever the hash says: an entry the file's bytes do not match is of no use.
      this.cache.delete(path.resolve(file));
      this.distrusted.add(path.resolve(file));
      // A file written since it was taken (written longer, whose first bytes the copy and the hash
      // read alike) is a file changed, not a wrong entry.
      if (digest !== null && digestOf(version.fd, version.size) === digest && heldAs(version.fd, version.identity)) {
        Object.assign(version, { digest, cached: false, settled: true });
        this.learned = true;
        throw new DigestCorrected(who, file);
      }
    }
    throw new InputChanged(who, file);
  }

  // The first data file taken that a step's failure may come of, or null: one of `versions` (the
  // files the step read) found written in place in an earlier run of the preparation, or while
  // it was taken (changing); or any file taken that is no longer the version taken (changedSince).
  // A run that fails, its tool refusing what it read (a feed cut short, an extract ending inside
  // a block), or what another step made of it (no street near any stop), may have read a file
  // half written, as a download landing in place leaves it a while: the preparation runs again
  // from the files as they then are.
  changed(versions) {
    return versions.find(({ file }) => this.changing.has(path.resolve(file)))?.file ?? this.changedSince();
  }

  // The first file of `versions` (all taken by default) that its path no longer names as it was
  // taken (written in place since, renamed over, or gone), or null.
  replaced(versions = this.taken.values()) {
    for (const { file, identity } of versions) {
      const stat = statOrNull(file, { bigint: true });
      if (stat === null || !sameIdentity(identityOf(stat), identity)) return file;
    }
    return null;
  }

  // The first file taken that is no longer the version taken, or null: one its path no longer
  // names as it was taken (replaced), one a process holds open for writing (not whole yet,
  // whatever it holds now), or whose bytes are no longer those taken. Its identity tells, but for
  // a file hashed within the tick of the file system's clock in which it last changed (not
  // settled), which a write in that same tick leaves as it was: such a file is hashed
  // again, once, and found settled when that tick is past by then. A preparation ends so: what it
  // read is the file as it is at its end, not a file caught part-way through being written.
  changedSince() {
    const replaced = this.replaced();
    if (replaced !== null) return replaced;
    // A file whose identity is the one a preparation found no process writing (its cache entry
    // says so) has not been written since: its bytes are those found whole then, whoever opened
    // it meanwhile. The others are asked about.
    const versions = [...this.taken.values()];
    const unasked = versions.filter(({ asked }) => asked !== true);
    const answers = filesBeingWritten(unasked.map(({ fd }) => fd));
    const written = answers.indexOf('writing');
    if (written >= 0) {
      const { file } = unasked[written];
      this.changing.add(path.resolve(file));
      return this.heldOpen(unasked[written]);
    }
    unasked.forEach((version, k) => {
      this.answered(version, answers[k]);
      // A cache entry from the cache, not yet marked so, is written again with the mark.
      if (version.cached && version.unwritten) this.learned = true;
    });
    for (const version of versions) {
      if (version.settled) continue;
      const started = wallClockNs();
      if (digestOf(version.fd, version.size) !== version.digest || !heldAs(version.fd, version.identity)) return version.file;
      if (BigInt(version.identity[4]) < started - SETTLED_NS) version.settled = true;
    }
    return null;
  }

  // Writes the cache of digests, named `prepared.digests.json` in the folder, when a file was
  // hashed whose digest it does not hold: the settled files taken, and those the cache names
  // that are still as it names them; each marked "unwritten" where a preparation found no process
  // holding it open for writing at its identity (changedSince). A cache that could not be read
  // (too large, not JSON, damaged) is replaced; a cache that cannot be written is left as it was (it only saves reads). Called
  // holding the folder's lock. Returns null, or where a FIFO, a folder or any other file that is
  // none stands at that name, which a preparer does not remove, the text that says so: every
  // preparation then hashes its data files, until it is removed.
  save() {
    if (!this.learned) return null;
    const entries = {};
    const entry = (identity, digest, unwritten) => [...identity, digest, ...(unwritten ? [UNWRITTEN] : [])];
    for (const [file, { identity, digest, unwritten }] of this.cache) {
      const stat = statOrNull(file, { bigint: true });
      if (stat !== null && sameIdentity(identityOf(stat), identity)) entries[file] = entry(identity, digest, unwritten);
    }
    for (const [file, { identity, digest, settled, unwritten }] of this.taken) {
      if (settled) entries[file] = entry(identity, digest, unwritten === true);
      else delete entries[file];
    }
    const file = path.join(this.dir, DIGESTS);
    const lines = Object.entries(entries).map(([name, entry]) => `${JSON.stringify(name)}: ${JSON.stringify(entry)}`);
    const text = lines.length === 0 ? '{}\n' : `{\n${lines.join(',\n')}\n}\n`;
    const stat = statOrNull(file);
    if (stat !== null && !stat.isFile()) {
      const what = stat.isDirectory() ? 'a folder' : stat.isFIFO() ? 'a FIFO' : 'a special file';
      return `prepared folder ${this.dir} holds ${what} where its cache of digests, ${DIGESTS}, belongs, which is left as it is: `
        + 'every preparation hashes its data files until it is removed';
    }
    try {
      if (!this.readable || text !== (stat === null ? '{}\n' : readTextFile(file))) writeAtomically(file, text);
    } catch {
      // a cache only saves reads
    }
    return null;
  }

  // Notes that a process holds the file of `version` open for writing, and which (fileWriter),
  // and returns its path.
  heldOpen(version) {
    this.held.set(path.resolve(version.file), fileWriter(version.fd));
    return version.file;
  }

  // What a run that ends because data file `file` is no longer the version taken throws (`who`
  // beginning its message, `cause` what the run threw, if it failed): InputBeingWritten where it
  // was found held open for writing, else InputChanged.
  changeOf(who, file, cause) {
    const key = path.resolve(file);
    return this.held.has(key) ? new InputBeingWritten(who, file, this.held.get(key), cause) : new InputChanged(who, file, cause);
  }

  // The identity of data file `file` as taken, or null where it was not.
  identity(file) {
    return this.taken.get(path.resolve(file))?.identity ?? null;
  }

  // Closes the files taken.
  close() {
    for (const { fd } of this.taken.values()) fs.closeSync(fd);
    this.taken.clear();
  }
}

// The digests cached in `file`: { cache, readable }, `cache` path -> { identity, digest,
// unwritten } (each entry [5 identity fields, digest], and "unwritten" where so marked: save), none
// where the file is missing or cannot be read (`readable` false: it is not such a file, is
// larger than MOST_CACHE_BYTES, or names more than MOST_CACHED). A cache that cannot be read
// only makes the files be hashed again.
function readDigests(file) {
  const cache = new Map();
  const none = { cache, readable: statOrNull(file) === null };
  let entries;
  try {
    entries = JSON.parse(readTextFile(file, { mostBytes: MOST_CACHE_BYTES }));
  } catch {
    return none;
  }
  if (entries === null || typeof entries !== 'object' || Array.isArray(entries) || Object.keys(entries).length > MOST_CACHED) return none;
  for (const [name, entry] of Object.entries(entries)) {
    if (!Array.isArray(entry) || entry.length < 6 || entry.length > 7 || !entry.every((value) => typeof value === 'string')) continue;
    if (entry.length === 7 && entry[6] !== UNWRITTEN) continue;
    cache.set(name, { identity: entry.slice(0, 5), digest: entry[5], unwritten: entry.length === 7 });
  }
  return { cache, readable: true };
}

// A descriptor of `file` when it is a regular file (openRegularFile); else throws, `who` beginning
// the message.
function openRegular(file, who) {
  try {
    return openRegularFile(file);
  } catch (error) {
    if (error.code === 'ENOTREG') throw new Error(`${who}: its input ${file} is not a regular file`);
    throw Object.assign(new Error(`${who}: cannot read its input ${file} (${error.code})`, { cause: error }), { code: error.code });
  }
}

// What awaitWriter sleeps on.
const sleeper = new Int32Array(new SharedArrayBuffer(4));

// Copies the first `size` bytes of the file open as `fd` (a version taken) to `target`, made
// exclusively, and returns the copy's digest, or null where the file ends before `size`: a clone
// where the file system makes them (named by /proc, its length made `size` and hashed), else
// read, written and hashed here in one pass. No system copy: Node's copies the length it first
// found, and loops for ever on a file written shorter under it.
function copyHeld({ fd, size }, target) {
  try {
    fs.copyFileSync(`/proc/self/fd/${fd}`, target, fs.constants.COPYFILE_EXCL | fs.constants.COPYFILE_FICLONE_FORCE);
  } catch {
    // no clone here (the file system makes none, or /proc names no descriptor): copied below
    return copyChunks(fd, size, target);
  }
  // A clone has the file's mode, which may not let its owner write (an input made read-only): the
  // copy is the stage's own, written only to cut it to the size taken.
  const { mode } = fs.statSync(target);
  if ((mode & 0o200) === 0) fs.chmodSync(target, mode | 0o200);
  const out = fs.openSync(target, 'r+');
  try {
    if (fs.fstatSync(out).size > size) fs.ftruncateSync(out, size);
    return digestOf(out, size);
  } finally {
    fs.closeSync(out);
  }
}

function copyChunks(fd, size, target) {
  const out = fs.openSync(target, 'wx');
  const hash = crypto.createHash('sha256');
  try {
    const copied = eachChunk(fd, size, (bytes) => {
      hash.update(bytes);
      for (let written = 0; written < bytes.length;) written += fs.writeSync(out, bytes, written, bytes.length - written);
    });
    return copied === size ? hash.digest('hex') : null;
  } finally {
    fs.closeSync(out);
  }
}

module.exports = {
  InputVersions, InputChanged, InputBeingWritten, DigestCorrected, DIGESTS, identityOf, sameIdentity, heldAs,
};
