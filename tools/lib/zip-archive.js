'use strict';
// The entries of a zip archive as its central directory lists them, and the stored bytes of one,
// read where they lie in the file: the archive is never read whole, so its size costs nothing.
//
// Zip64 is read as the format has it: when the end of central directory record is preceded by
// a zip64 locator, the zip64 end record it points to gives the directory's offset, size and
// entry count; and an entry's zip64 extra field (id 1) holds, in this order, 8-byte values for
// those of its size, compressed size and local header offset whose 32-bit field is 0xFFFFFFFF
// (then a 4-byte disk number when that field is 0xFFFF), and nothing for the others. So an
// entry stored past 4 GiB has only its offset there.

const fs = require('node:fs');

const END = { signature: 0x06054b50, bytes: 22 };
const ZIP64_LOCATOR = { signature: 0x07064b50, bytes: 20 };
const ZIP64_END = { signature: 0x06064b50, bytes: 56 };
const CENTRAL = { signature: 0x02014b50, bytes: 46 };
const LOCAL = { signature: 0x04034b50, bytes: 30 };
const ZIP64_EXTRA_ID = 0x0001;
const ALL_ONES_32 = 0xffffffff;
const ALL_ONES_16 = 0xffff;
// The end record's comment is at most 65,535 bytes.
const LONGEST_END = END.bytes + 0xffff;

// A 64-bit field as a number; past 2^53 - 1 no file offset or size is meant.
function uint64(buffer, at, what) {
  const value = buffer.readBigUInt64LE(at);
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error(`its ${what} ${value} is past any file`);
  return Number(value);
}

// Opens `file` read-only, refusing anything but a regular file (a FIFO would block the open, so
// it is opened without blocking). Returns { fd, size, version }: `version` tells the file from
// itself written since (its device, inode, size and modification time).
function openRegularFile(file) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    const stat = fs.fstatSync(fd, { bigint: true });
    if (!stat.isFile()) throw new Error('it is not a regular file');
    return { fd, size: Number(stat.size), version: [stat.dev, stat.ino, stat.size, stat.mtimeNs].join(' ') };
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
}

// `length` bytes of `fd` from `position` into `target` (a new Buffer by default); a file that
// ends first is an error saying what was being read.
function readAt(fd, position, length, what, target = Buffer.allocUnsafe(length)) {
  let done = 0;
  while (done < length) {
    const count = fs.readSync(fd, target, done, Math.min(length - done, 0x40000000), position + done);
    if (count === 0) throw new Error(`the file ends inside ${what}`);
    done += count;
  }
  return target;
}

// The zip64 values of one entry: the fields of `entry` whose 32-bit value is all ones, taken in
// order from its zip64 extra field when it has one.
function applyZip64Extra(entry, extra, diskNumber) {
  for (let at = 0; at + 4 <= extra.length;) {
    const id = extra.readUInt16LE(at);
    const length = extra.readUInt16LE(at + 2);
    const data = extra.subarray(at + 4, at + 4 + length);
    at += 4 + length;
    if (id !== ZIP64_EXTRA_ID) continue;
    let next = 0;
    const take = (bytes, what) => {
      if (next + bytes > data.length) throw new Error(`the zip64 extra field of ${entry.name} holds no ${what}`);
      const value = bytes === 8 ? uint64(data, next, what) : data.readUInt32LE(next);
      next += bytes;
      return value;
    };
    if (entry.size === ALL_ONES_32) entry.size = take(8, 'size');
    if (entry.compressedSize === ALL_ONES_32) entry.compressedSize = take(8, 'compressed size');
    if (entry.localOffset === ALL_ONES_32) entry.localOffset = take(8, 'local header offset');
    if (diskNumber === ALL_ONES_16) take(4, 'disk number');
    return;
  }
}

// Where the central directory lies and how many entries it lists: { offset, size, count }, from
// the end record, or from the zip64 end record when a locator precedes the end record.
function findDirectory(fd, fileSize) {
  const tailLength = Math.min(fileSize, LONGEST_END + ZIP64_LOCATOR.bytes);
  const tail = readAt(fd, fileSize - tailLength, tailLength, 'its end');
  let end = -1;
  for (let at = tailLength - END.bytes; at >= 0; --at) {
    if (tail.readUInt32LE(at) === END.signature && at + END.bytes + tail.readUInt16LE(at + 20) <= tailLength) {
      end = at;
      break;
    }
  }
  // A zip ends with that record: a file cut short, as a download not yet done is, has none.
  if (end < 0) throw new Error('it has no end of central directory record (it may be cut short: is it still being written?)');
  const endOffset = fileSize - tailLength + end;
  const locator = end - ZIP64_LOCATOR.bytes;
  if (locator < 0 || tail.readUInt32LE(locator) !== ZIP64_LOCATOR.signature) {
    return { offset: tail.readUInt32LE(end + 16), size: tail.readUInt32LE(end + 12), count: tail.readUInt16LE(end + 10), before: endOffset };
  }
  const recordOffset = uint64(tail, locator + 8, 'zip64 end record offset');
  if (recordOffset + ZIP64_END.bytes > endOffset - ZIP64_LOCATOR.bytes) throw new Error('its zip64 locator points past its end');
  const record = readAt(fd, recordOffset, ZIP64_END.bytes, 'its zip64 end record');
  if (record.readUInt32LE(0) !== ZIP64_END.signature) throw new Error('its zip64 locator points to no zip64 end record');
  return {
    offset: uint64(record, 48, 'central directory offset'),
    size: uint64(record, 40, 'central directory size'),
    count: uint64(record, 32, 'entry count'),
    before: recordOffset,
  };
}

class ZipArchive {
  // Reads the central directory of the archive `file`; throws an Error saying what is wrong
  // with it (the caller names the file).
  constructor(file) {
    this.file = file;
    const { fd, size, version } = openRegularFile(file);
    Object.assign(this, { size, version });
    try {
      this.entries = readDirectory(fd, size);
    } finally {
      fs.closeSync(fd);
    }
  }

  // The bytes `entry` has in the archive (compressed as its method says), read into
  // `allocate(length)` (a Buffer by default), from the file whose directory was read: one written
  // or replaced since is refused, rather than read at the offsets of another's directory.
  stored(entry, allocate = (length) => Buffer.allocUnsafe(length)) {
    const { fd, size, version } = openRegularFile(this.file);
    try {
      if (version !== this.version) throw new Error('the file changed since its directory was read (is it still being written?)');
      const local = readAt(fd, entry.localOffset, LOCAL.bytes, 'its local header');
      if (local.readUInt32LE(0) !== LOCAL.signature) throw new Error('its local header is not where the zip directory says');
      const start = storedStart(entry, local);
      if (start + entry.compressedSize > size) throw new Error(`the file ends inside its ${entry.compressedSize} stored bytes`);
      return readAt(fd, start, entry.compressedSize, 'its stored bytes', allocate(entry.compressedSize));
    } finally {
      fs.closeSync(fd);
    }
  }
}

// Where the stored bytes of `entry` start: after its local header `local`, its name and its extra
// field.
function storedStart(entry, local) {
  return entry.localOffset + LOCAL.bytes + local.readUInt16LE(26) + local.readUInt16LE(28);
}

// Refuses entries whose bytes in the file (local header, name, extra field and stored bytes)
// overlap: entries that share one stream would inflate it once for each. An entry whose local
// header is not where the directory says is left to its read, which says so.
function refuseOverlaps(fd, fileSize, entries) {
  const spans = [];
  const local = Buffer.alloc(LOCAL.bytes);
  for (const entry of entries) {
    if (entry.localOffset + LOCAL.bytes > fileSize) continue;
    readAt(fd, entry.localOffset, LOCAL.bytes, 'its local header', local);
    if (local.readUInt32LE(0) !== LOCAL.signature) continue;
    const end = storedStart(entry, local) + entry.compressedSize;
    spans.push({ start: entry.localOffset, end, name: entry.name });
  }
  spans.sort((a, b) => a.start - b.start);
  let last = null;
  for (const span of spans) {
    if (last !== null && span.start < last.end) throw new Error(`its entries ${last.name} and ${span.name} overlap`);
    if (last === null || span.end > last.end) last = span;
  }
}

// The entries of the central directory: { name, isDirectory, flags, method, crc, size,
// compressedSize, localOffset }, in directory order. A name listed twice is refused: which of
// the two a reader took would be a guess; so are entries that overlap (refuseOverlaps).
function readDirectory(fd, fileSize) {
  const { offset, size, count, before } = findDirectory(fd, fileSize);
  if (offset + size > before) throw new Error('its central directory runs past its end record');
  if (count * CENTRAL.bytes > size) throw new Error(`its central directory of ${size} bytes cannot list ${count} entries`);
  const entries = [];
  const names = new Set();
  for (let at = offset, k = 0; k < count; ++k) {
    if (at + CENTRAL.bytes > offset + size) throw new Error(`its central directory ends after ${k} of its ${count} entries`);
    const header = readAt(fd, at, CENTRAL.bytes, 'its central directory');
    if (header.readUInt32LE(0) !== CENTRAL.signature) throw new Error(`entry ${k + 1} of its central directory is malformed`);
    const nameLength = header.readUInt16LE(28);
    const extraLength = header.readUInt16LE(30);
    const commentLength = header.readUInt16LE(32);
    const recordEnd = at + CENTRAL.bytes + nameLength + extraLength + commentLength;
    if (recordEnd > offset + size) throw new Error(`entry ${k + 1} of its central directory runs past it`);
    const variable = readAt(fd, at + CENTRAL.bytes, nameLength + extraLength, 'its central directory');
    const name = variable.toString('utf8', 0, nameLength);
    const entry = {
      name,
      isDirectory: name.endsWith('/') || name.endsWith('\\'),
      flags: header.readUInt16LE(8),
      method: header.readUInt16LE(10),
      crc: header.readUInt32LE(16),
      compressedSize: header.readUInt32LE(20),
      size: header.readUInt32LE(24),
      localOffset: header.readUInt32LE(42),
    };
    applyZip64Extra(entry, variable.subarray(nameLength), header.readUInt16LE(34));
    if (names.has(name)) throw new Error(`it lists ${name} twice`);
    names.add(name);
    entries.push(entry);
    at = recordEnd;
  }
  refuseOverlaps(fd, fileSize, entries);
  return entries;
}

module.exports = { ZipArchive };
