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
// The readers get what was opened: the JSON readers its text, read through the descriptor; the
// kernel's readers the descriptor's own name, `/proc/self/fd/<n>`, which the kernel takes as that
// very descriptor (a duplicate of it, not an open of the name), so the stores, the street snapshot
// and its index are read from the files checked. Each file is opened at most once per opening;
// identities() tells what was.

const fs = require('node:fs');
const path = require('node:path');
const { openRegularFile, readHeldBytes, headerMode, heldDigest, statOrNull, DATABASE_HEADER_BYTES } = require('./folder-files');
const { namedFiles } = require('./prepared-record');

class FolderOpening {
  constructor(dir) {
    this.dir = dir;
    this.held = new Map();  // name -> { fd, stat }
    this.digests = new Map();  // name -> digest, once hashed
    this.named = namedFiles(dir);
  }

  // Opens file `name` of the folder, once: true, or false where there is none. Throws the error
  // of an open that failed otherwise (code ENOTREG for what is not a regular file: openRegularFile).
  open(name) {
    if (this.held.has(name)) return true;
    let fd;
    try {
      fd = openRegularFile(path.join(this.dir, name));
    } catch (error) {
      if (error.code === 'ENOENT') return false;
      throw error;
    }
    try {
      this.held.set(name, { fd, stat: fs.fstatSync(fd) });
    } catch (error) {
      fs.closeSync(fd);
      throw error;
    }
    return true;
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
  // opening), read through its descriptor once at most; null where its size changed since. That of
  // a file not opened is found by its name (namedFiles).
  digest(name) {
    const file = this.held.get(name);
    if (file === undefined) return this.named.digest(name);
    if (!this.digests.has(name)) this.digests.set(name, heldDigest(file.fd, file.stat.size));
    return this.digests.get(name);
  }

  // The name under which a reader reads file `name` as opened: its descriptor's own, which names
  // that very file however its name is used meanwhile.
  path(name) {
    return `/proc/self/fd/${this.descriptor(name)}`;
  }

  // The text of file `name` as opened, read through its descriptor, as much as it held when
  // opened (`mostBytes`: a file larger than that is refused unread, EFBIG).
  text(name, { mostBytes = Infinity } = {}) {
    const { fd, stat } = this.held.get(name);
    if (stat.size > mostBytes) {
      throw Object.assign(new Error(`${path.join(this.dir, name)} holds ${stat.size} bytes, more than ${mostBytes}`), { code: 'EFBIG' });
    }
    return readHeldBytes(fd, stat.size).toString('utf8');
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
    if (file === undefined) throw new Error(`${path.join(this.dir, name)} was not opened`);
    return file.fd;
  }

  // Closes every descriptor held: the kernel holds its own of what it read on.
  close() {
    for (const { fd } of this.held.values()) fs.closeSync(fd);
    this.held.clear();
  }
}

module.exports = { FolderOpening };
