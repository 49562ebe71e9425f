'use strict';
// A prepared folder opened in one pass: its record read once, each of its files opened once
// (without blocking, and only a regular file: a FIFO put at any name would keep its reader waiting
// for a writer), what was opened checked against the record, and the readers handed what was
// opened, never the name again. However its files are renamed, replaced or prepared again
// meanwhile, what opens is one preparation's files, as the record read names them, or a refusal:
// every check is made of the descriptors held, and no reader looks a name up after it.
//
// A file is as its record names it when it is a regular file of the size and modification time
// recorded; where only its time differs (a folder restored from an archive that keeps whole
// seconds, copied by a tool that keeps times to the microsecond or none), when its bytes have the
// digest its step recorded (./prepared-record.js).
//
// The readers get what was opened: the JSON readers its text, read through the descriptor as it
// is opened, which is then closed; the kernel's readers the descriptor's own name,
// `/proc/self/fd/<n>`, which the kernel takes as that very descriptor (a duplicate of it, not an
// open of the name), so the stores, the street snapshot and its index are read from the files
// checked. Each file is opened at most once per opening, and proven by its bytes at most once
// (its text's, read once, for a file read as it is opened); identities() tells what was opened.
// A descriptor is held only as long as a reader may still read through it: a file read as it is
// opened holds none once read, and the caller releases each other one once its reader is done
// with it (a file mapped, a store read whole: the kernel's reader keeps a duplicate of its own
// where it reads on).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { openRegularFile, readHeldBytes, headerMode, heldDigest, statOrNull, DATABASE_HEADER_BYTES } = require('./folder-files');
const { namedFiles } = require('./prepared-record');

class FolderOpening {
  constructor(dir) {
    this.dir = dir;
    // name -> { fd (null once closed), stat, bytes (of a file read as it was opened), whole
    // (whether those bytes are the whole file, as large as its stat found it) }
    this.held = new Map();
    this.digests = new Map();  // name -> digest, once hashed
    this.named = namedFiles(dir);
  }

  // Opens file `name` of the folder, once: true, or false where there is none. With `read`, its
  // bytes are read at once, as much as it held when opened, and its descriptor closed, unless it
  // is not of `size` bytes where that is given (the size its record names it at; null for none):
  // such a file is held unread, as one opened without `read`, for the check that refuses it by its
  // size. Throws the error of an open or a read that failed otherwise (code ENOTREG for what is
  // not a regular file: openRegularFile).
  open(name, { read = false, size } = {}) {
    if (this.held.has(name)) return true;
    let fd;
    try {
      fd = openRegularFile(path.join(this.dir, name));
    } catch (error) {
      if (error.code === 'ENOENT') return false;
      throw error;
    }
    try {
      const stat = fs.fstatSync(fd);
      if (!read || (size !== undefined && stat.size !== size)) {
        this.held.set(name, { fd, stat });
        return true;
      }
      const bytes = readHeldBytes(fd, stat.size);
      const whole = bytes.length === stat.size && fs.readSync(fd, Buffer.alloc(1), 0, 1, stat.size) === 0;
      this.held.set(name, { fd: null, stat, bytes, whole });
    } catch (error) {
      fs.closeSync(fd);
      throw error;
    }
    fs.closeSync(fd);
    return true;
  }

  // Closes the descriptor of file `name`, whose reader is done with it: it is still told by what
  // was opened (stat, digest, identities), but no longer read.
  release(name) {
    const file = this.held.get(name);
    if (file?.fd === null || file === undefined) return;
    fs.closeSync(file.fd);
    file.fd = null;
  }

  has(name) {
    return this.held.has(name);
  }

  // What fstat said of file `name` as opened. A file of the record that no reader reads (what a
  // step writes for a later step only) is not opened, only looked at: its stat found by its name,
  // or null where there is none.
  stat(name) {
    return this.held.get(name)?.stat ?? this.named.stat(name);
  }

  // The digest of the bytes of file `name` as opened (heldDigest, of the size found at its
  // opening), read through its descriptor once at most; null where its size changed since, and
  // for a file released before it was hashed. That of a file read as it was opened is of the
  // bytes read; that of a file not opened is found by its name (namedFiles).
  digest(name) {
    const file = this.held.get(name);
    if (file === undefined) return this.named.digest(name);
    if (!this.digests.has(name)) {
      if (file.bytes !== undefined) this.digests.set(name, file.whole ? crypto.createHash('sha256').update(file.bytes).digest('hex') : null);
      else if (file.fd !== null) this.digests.set(name, heldDigest(file.fd, file.stat.size));
      else return null;
    }
    return this.digests.get(name);
  }

  // What file `name` as opened is now, for a refusal that says what it saw: { size, mtimeMs,
  // written, digest() }: its size and time as fstat finds them now through the descriptor held
  // (as they were opened, for a file no longer held), `written` whether they are no longer those
  // of its opening (it was written since), and `digest()` the digest of its bytes now (null where
  // they cannot be told).
  now(name) {
    const file = this.held.get(name);
    const opened = file.stat;
    const now = file.fd === null ? opened : fs.fstatSync(file.fd);
    const written = now.size !== opened.size || now.mtimeMs !== opened.mtimeMs || now.ctimeMs !== opened.ctimeMs;
    return {
      size: now.size,
      mtimeMs: now.mtimeMs,
      written,
      digest: () => (written ? heldDigest(file.fd, now.size) : this.digest(name)),
    };
  }

  // The name under which a reader reads file `name` as opened: its descriptor's own, which names
  // that very file however its name is used meanwhile.
  path(name) {
    return `/proc/self/fd/${this.descriptor(name)}`;
  }

  // The text of file `name` as opened: the bytes read as it was opened, or else read through its
  // descriptor, as much as it held when opened (`mostBytes`: a file larger than that is refused
  // unread, EFBIG).
  text(name, { mostBytes = Infinity } = {}) {
    const { bytes, stat } = this.held.get(name);
    if (stat.size > mostBytes) {
      throw Object.assign(new Error(`${path.join(this.dir, name)} holds ${stat.size} bytes, more than ${mostBytes}`), { code: 'EFBIG' });
    }
    return (bytes ?? readHeldBytes(this.descriptor(name), stat.size)).toString('utf8');
  }

  // How the header of database `name` as opened says it is written, where that is not with a
  // rollback journal (headerMode), or null.
  journalMode(name) {
    return headerMode(readHeldBytes(this.descriptor(name), DATABASE_HEADER_BYTES));
  }

  // Whether the name of file `name` now names another file than the one opened (or none): the
  // folder was prepared again, or the file replaced, since it was opened. A look, not an open.
  replacedSince(name) {
    const [now, then] = [statOrNull(path.join(this.dir, name)), this.stat(name)];
    return then === null || now === null || now.dev !== then.dev || now.ino !== then.ino;
  }

  // What was opened of each file, by name: { dev, ino, size, mtimeMs } as fstat found it.
  identities() {
    return Object.fromEntries([...this.held].map(([name, { stat: { dev, ino, size, mtimeMs } }]) => [name, { dev, ino, size, mtimeMs }]));
  }

  descriptor(name) {
    const file = this.held.get(name);
    if (file?.fd === null || file === undefined) throw new Error(`${path.join(this.dir, name)} is not held open`);
    return file.fd;
  }

  // Closes every descriptor held: the kernel holds its own of what it read on.
  close() {
    for (const { fd } of this.held.values()) if (fd !== null) fs.closeSync(fd);
    this.held.clear();
  }
}

module.exports = { FolderOpening };
