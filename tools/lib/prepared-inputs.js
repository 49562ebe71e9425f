'use strict';
// The data files a preparation reads (a feed, an extract), each read at one version however
// its path is written meanwhile. A file is taken once per preparation: opened, and held open, so
// that a file renamed or linked over its path later (a download landing) is not what the
// steps read, and named by a digest of its bytes (sha256), which the steps' records give: a
// file of the same size and time but other bytes is another input. Each step that reads it gets
// a copy of its own in its stage, made through the descriptor held and checked to hold those
// bytes, which its tools, the C++ ones too, read; a file written in place once taken gives a
// copy of other bytes, which is told (InputChanged), and the preparation runs again from the
// files as they are then.
//
// Hashing reads the whole file. The folder's `prepared.digests.json` names each file hashed by
// its identity (device, inode, size, modification and status change times) with its digest, so
// that a file whose identity is the one named is not read again: every boot of a host whose
// steps are up to date reads nothing. A file that changed shortly before it was hashed is not
// named there, since a write in the same tick of the file system's clock would keep its
// identity; a file of another identity (a folder copied to another host with its inputs) is
// hashed again, and found up to date when its bytes are the same.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { openRegularFile, readTextFile, writeAtomically, writeError, statOrNull, wallClockNs } = require('./folder-files');

// The cache of digests, a file of the prepared folder.
const DIGESTS = 'prepared.digests.json';
// How long before its hashing a file must have last changed for its digest to be cached: more
// than the granularity of any file system's times (a second or two for the coarsest).
const SETTLED_NS = 2_000_000_000n;
// What is read of a file at once while hashing it.
const CHUNK_BYTES = 1 << 20;
// The most files a cache of digests names: one that names more is no preparer's, and counts as none.
const MOST_CACHED = 1000;

// A data file written in place once the preparation took it: the step that found it throws
// this, and the preparation runs again (PreparedFolder.prepare).
class InputChanged extends Error {
  constructor(who, file) {
    super(`${who}: its input ${file} changed during the preparation (written in place once it was first read): prepare the folder `
      + 'again once it no longer changes');
    this.file = file;
  }
}

// What tells a file from itself written or replaced since: its device, inode, size and
// modification and status change times (no writer sets the last back), to the nanosecond, as text.
const identityOf = (stat) => [stat.dev, stat.ino, stat.size, stat.mtimeNs, stat.ctimeNs].map(String);
const sameIdentity = (a, b) => a.length === b.length && a.every((value, k) => value === b[k]);

// The data files of one preparation, each taken once (take), of folder `dir`.
class InputVersions {
  constructor(dir) {
    this.dir = dir;
    this.taken = new Map();  // resolved path -> { file, fd, identity, size, digest, settled }
    this.cache = readDigests(path.join(dir, DIGESTS));
    this.learned = false;  // whether a digest was hashed that the cache does not hold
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
      if (reads === runs) {
        throw new Error(`${who}: its input ${file} changed while it was read, in each of its ${runs} reads (is it still being `
          + 'written?): prepare the folder again once it no longer changes');
      }
    }
    this.taken.set(key, version);
    return version;
  }

  // The version of `file` read through `fd`: its digest from the cache when its identity is the
  // one cached, else hashed; null when it changed while it was hashed.
  read(file, fd) {
    const before = fs.fstatSync(fd, { bigint: true });
    const identity = identityOf(before);
    const base = { file, fd, identity, size: Number(before.size) };
    const cached = this.cache.get(path.resolve(file));
    if (cached !== undefined && sameIdentity(cached.identity, identity)) return { ...base, digest: cached.digest, settled: true };
    const started = wallClockNs();
    const digest = digestOf(fd);
    if (!sameIdentity(identityOf(fs.fstatSync(fd, { bigint: true })), identity)) return null;
    this.learned = true;
    return { ...base, digest, settled: before.ctimeNs < started - SETTLED_NS };
  }

  // Copies the version of `file` (taken) to `target` (a path in a step's stage, its folders made
  // here) through the descriptor held, and returns `target`; throws InputChanged (from `who`)
  // where the file was written in place since it was taken: the copy does not hold its bytes. A
  // copy that cannot be made throws "cannot write <target>: ..." (writeError).
  // (Its identity would tell a write too, but also a file renamed over the one held, which
  // changes the status change time of the one held, not its bytes.)
  copy(file, target, who) {
    const version = this.taken.get(path.resolve(file));
    let digest;
    try {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      copyDescriptor(version.fd, target);
      const fd = fs.openSync(target, 'r');
      try {
        digest = digestOf(fd);
      } finally {
        fs.closeSync(fd);
      }
    } catch (error) {
      throw writeError(target, error);
    }
    if (digest !== version.digest) {
      fs.rmSync(target, { force: true });
      throw new InputChanged(who, file);
    }
    return target;
  }

  // Writes the cache of digests, named `prepared.digests.json` in the folder, when a file was
  // hashed whose digest it does not hold: the settled files taken, and those the cache names
  // that are still as it names them. Called holding the folder's lock; a cache that cannot be
  // written is left as it was (it only saves reads).
  save() {
    if (!this.learned) return;
    const entries = {};
    for (const [file, { identity, digest }] of this.cache) {
      const stat = statOrNull(file, { bigint: true });
      if (stat !== null && sameIdentity(identityOf(stat), identity)) entries[file] = [...identity, digest];
    }
    for (const [file, { identity, digest, settled }] of this.taken) {
      if (settled) entries[file] = [...identity, digest];
      else delete entries[file];
    }
    const file = path.join(this.dir, DIGESTS);
    const lines = Object.entries(entries).map(([name, entry]) => `${JSON.stringify(name)}: ${JSON.stringify(entry)}`);
    const text = lines.length === 0 ? '{}\n' : `{\n${lines.join(',\n')}\n}\n`;
    try {
      if (text !== (statOrNull(file) === null ? '{}\n' : readTextFile(file))) writeAtomically(file, text);
    } catch {
      // a cache only saves reads
    }
  }

  // Closes the files taken.
  close() {
    for (const { fd } of this.taken.values()) fs.closeSync(fd);
    this.taken.clear();
  }
}

// The digests cached in `file`: path -> { identity, digest }, none where it is missing or is not
// such a file, or names more than MOST_CACHED (a cache that cannot be read only makes the files
// be hashed again).
function readDigests(file) {
  const cache = new Map();
  let entries;
  try {
    entries = JSON.parse(readTextFile(file));
  } catch {
    return cache;
  }
  if (entries === null || typeof entries !== 'object' || Array.isArray(entries) || Object.keys(entries).length > MOST_CACHED) return cache;
  for (const [name, entry] of Object.entries(entries)) {
    if (!Array.isArray(entry) || entry.length !== 6 || !entry.every((value) => typeof value === 'string')) continue;
    cache.set(name, { identity: entry.slice(0, 5), digest: entry[5] });
  }
  return cache;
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

// Calls `visit(bytes)` with each chunk of the file open as `fd`, read from its start to its end.
function eachChunk(fd, visit) {
  const buffer = Buffer.allocUnsafe(CHUNK_BYTES);
  for (let position = 0; ;) {
    const count = fs.readSync(fd, buffer, 0, CHUNK_BYTES, position);
    if (count === 0) return;
    visit(buffer.subarray(0, count));
    position += count;
  }
}

// The sha256 digest (hex) of the file open as `fd`.
function digestOf(fd) {
  const hash = crypto.createHash('sha256');
  eachChunk(fd, (bytes) => hash.update(bytes));
  return hash.digest('hex');
}

// Copies the file open as `fd` to `target`, made exclusively: where /proc names the file of
// a descriptor, by the system's copy (a clone where the file system makes them), else read and
// written here.
function copyDescriptor(fd, target) {
  const held = `/proc/self/fd/${fd}`;
  if (fs.existsSync(held)) {
    fs.copyFileSync(held, target, fs.constants.COPYFILE_EXCL | fs.constants.COPYFILE_FICLONE);
    return;
  }
  const out = fs.openSync(target, 'wx');
  try {
    eachChunk(fd, (bytes) => {
      for (let written = 0; written < bytes.length;) written += fs.writeSync(out, bytes, written, bytes.length - written);
    });
  } finally {
    fs.closeSync(out);
  }
}

module.exports = { InputVersions, InputChanged, DIGESTS };
