'use strict';
// Reading the tables of a zipped GTFS feed as records keyed by column name.
// Files may sit in a folder inside the archive, start with a UTF-8 byte order mark and
// quote fields; a missing optional file reads as an empty table.
//
// A table is inflated and parsed as a stream, so that a large stop_times.txt (or a zip bomb)
// never sits in memory whole: `rows` yields one record at a time. zlib's streaming inflater
// is asynchronous, and the readers are not, so it runs in a worker thread that hands the
// inflated bytes over through a small shared buffer, one piece at a time, while this thread
// waits. That takes threads (the worker, and the four of the thread pool zlib's stream starts,
// whose failure to start aborts the process): where the process may not start that many (a
// control group's pids.max), or the worker does not start, a table is inflated at once on this
// thread instead. An entry that inflates past its size in the zip directory, or past
// `maxTableBytes`, is refused naming the file; so is a feed whose entries its zip directory says
// inflate to more than `maxInflation` times the archive's size, and a read that takes the rows
// read of a feed past `maxRowsPerByte` for each byte of its archive: a deflate stream inflates up
// to a thousandfold, and a row costs microseconds to parse however short it is, so a small
// archive could otherwise keep the reader busy for minutes.
//
// Every read checks the memory in use (MemoryCheck) every so many rows and every piece of
// inflated bytes: a table read whole, or the rows a caller keeps, that would outgrow the memory
// of the process are refused with a message naming the table instead of left to die of it.
//
// Lines may end in CRLF, LF or CR, mixed within a file.

const fs = require('node:fs');
const zlib = require('node:zlib');
const { Worker } = require('node:worker_threads');
const { parse } = require('csv-parse/sync');
const { Parser } = require('csv-parse');
const { ZipArchive } = require('./zip-archive');
const { taskHeadroom, MemoryCheck } = require('./memory-group');

// The largest inflated table read (bytes); KESU_GTFS_MAX_TABLE_BYTES sets another.
const DEFAULT_MAX_TABLE_BYTES = 4 * 1024 ** 3;
// The most a feed's entries may inflate to, in times the size of its archive (counted as at least
// 256 KiB); KESU_GTFS_MAX_INFLATION sets another. Real feeds inflate to 3 to 8 times their size.
const DEFAULT_MAX_INFLATION = 64;
// The most rows the reads of a feed may parse, for each byte of its archive (counted so too);
// KESU_GTFS_MAX_ROWS_PER_BYTE sets another. Real feeds hold 0.07 to 0.2 rows a byte.
const DEFAULT_MAX_ROWS_PER_BYTE = 2;
const LEAST_COUNTED_ARCHIVE_BYTES = 256 * 1024;
// Rows read between two checks of the memory in use (and every piece of inflated bytes).
const MEMORY_CHECK_ROWS = 4096;
// The longest record (characters): a stray quote otherwise makes the rest of a file one field.
const MAX_RECORD_CHARS = 64 * 1024 * 1024;
// The shared buffer the inflated bytes pass through.
const PIECE_BYTES = 1024 * 1024;
// Entries up to this size (by the zip directory) are inflated at once, in this thread.
const INFLATE_AT_ONCE_BYTES = 8 * 1024 * 1024;
// How long the reader waits for the inflater to hand over a piece before giving up.
const STALL_MS = 120000;
// The tasks the streaming inflater may start: its worker and the four threads of libuv's pool.
const INFLATER_TASKS = 5;
// The most bytes a deflate stream of `size` bytes is stored in, with room to spare: no deflate
// code takes more than 15 bits a byte, and a stored block adds 5 bytes to up to 65,535.
const MAX_DEFLATED_BYTES = (size) => 2 * size + 65536;

const CSV_OPTIONS = {
  bom: true,
  skip_empty_lines: true,
  relax_column_count: true,
  trim: true,
  max_record_size: MAX_RECORD_CHARS,
  // Not the first line's ending for all: a header ending in CRLF would make LF rows one record.
  record_delimiter: ['\r\n', '\n', '\r'],
};

// Slot states of the shared buffer.
const EMPTY = 0;
const FULL = 1;
const DONE = 2;
const FAILED = 3;
const CANCELED = 4;

// The positive whole number of environment variable `name`, or `fallback` when it is unset.
function numberFromEnvironment(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  const value = Number(text);
  if (!Number.isSafeInteger(value) || value < 1) throw new Error(`${name} "${text}" is not a positive whole number`);
  return value;
}

class GtfsFeed {
  // `maxTableBytes`: the largest inflated table read (default 4 GiB or KESU_GTFS_MAX_TABLE_BYTES);
  // `maxInflation`: the most its entries may inflate to, in times the archive's size (default 64
  // or KESU_GTFS_MAX_INFLATION); `maxRowsPerByte`: the most rows its reads may parse, for each
  // byte of the archive (default 2 or KESU_GTFS_MAX_ROWS_PER_BYTE). The archive's size counts
  // as at least 256 KiB.
  constructor(zipPath, {
    maxTableBytes = numberFromEnvironment('KESU_GTFS_MAX_TABLE_BYTES', DEFAULT_MAX_TABLE_BYTES),
    maxInflation = numberFromEnvironment('KESU_GTFS_MAX_INFLATION', DEFAULT_MAX_INFLATION),
    maxRowsPerByte = numberFromEnvironment('KESU_GTFS_MAX_ROWS_PER_BYTE', DEFAULT_MAX_ROWS_PER_BYTE),
  } = {}) {
    this.zipPath = zipPath;
    this.maxTableBytes = maxTableBytes;
    this.headers = new Map();
    if (!fs.existsSync(zipPath)) throw new Error(`feed ${zipPath} does not exist`);
    try {
      this.zip = new ZipArchive(zipPath);
      this.entries = new Map();
      for (const entry of this.zip.entries) {
        if (entry.isDirectory) continue;
        const base = entry.name.split('/').pop();
        // A file at the archive's top level wins over one of the same name in a folder.
        const existing = this.entries.get(base);
        if (!existing || entry.name.split('/').length < existing.name.split('/').length) {
          this.entries.set(base, entry);
        }
      }
    } catch (error) {
      throw new Error(`feed ${zipPath} is not a readable zip archive: ${error.message}`);
    }
    // An entry inflates to no more than its directory states (reads check it), so the directory's
    // sizes bound what the reads of a feed may inflate.
    let inflated = 0;
    for (const entry of this.entries.values()) inflated += entry.size;
    const counted = Math.max(this.zip.size, LEAST_COUNTED_ARCHIVE_BYTES);
    const limit = maxInflation * counted;
    if (inflated > limit) {
      throw new Error(`feed ${zipPath} inflates to ${inflated} bytes by its zip directory, more than ${limit}, `
        + `${maxInflation} times its size (counted as at least 256 KiB)`);
    }
    this.maxRowsPerByte = maxRowsPerByte;
    this.maxRows = maxRowsPerByte * counted;
    this.rowsRead = 0;
  }

  has(fileName) {
    return this.entries.has(fileName);
  }

  // The column names of a table's header ([] for a missing or empty file).
  columns(fileName) {
    if (!this.headers.has(fileName)) {
      // Reading up to the first record reads the header.
      const rows = this.rows(fileName);
      rows.next();
      rows.return();
      if (!this.headers.has(fileName)) this.headers.set(fileName, []);
    }
    return this.headers.get(fileName);
  }

  // Records of one table; `required` makes a missing file an error instead of an empty table.
  table(fileName, options = {}) {
    return [...this.rows(fileName, options)];
  }

  // The records of one table, one at a time. `required`: a missing file is an error;
  // `columns`: names the header must hold (an error names the file and the first missing one);
  // `holding(count)`: what is held once `count` rows are read, as the memory check's refusal
  // names it ("the rows of <file> of feed <zip> (<count> read)" by default).
  * rows(fileName, { required = false, columns = [], holding } = {}) {
    const entry = this.entries.get(fileName);
    if (!entry) {
      if (required) throw new Error(`feed ${this.zipPath} has no ${fileName}`);
      return;
    }
    const where = `${fileName} of feed ${this.zipPath}`;
    let count = 0;
    const memory = new MemoryCheck();
    const checkMemory = () => memory.check(() => (holding ? holding(count) : `the rows of ${where} (${count} read)`));
    let header = null;
    const parser = tableParser((names) => {
      header = names;
      this.headers.set(fileName, header);
    });
    const checkHeader = () => {
      const missing = columns.find((name) => !header.includes(name));
      if (missing !== undefined) throw new Error(`${fileName} has no ${missing} column`);
    };
    // Checked as rows are parsed: a piece of short rows makes many.
    let records = [];
    const push = (record) => {
      if (++this.rowsRead > this.maxRows) {
        throw new Error(`${where} takes the rows read past ${this.maxRows}, the most the feed may hold: `
          + `${this.maxRowsPerByte} for each byte of its size (counted as at least 256 KiB)`);
      }
      records.push(record);
      if (++count % MEMORY_CHECK_ROWS === 0) checkMemory();
    };
    const step = (bytes, end) => {
      const error = parser.parse(bytes, end, push, () => {});
      if (error !== undefined) throw new Error(`${fileName}: ${error.message}`);
      if (header && columns.length > 0) checkHeader();
    };
    for (const bytes of inflatedPieces(this.zip, entry, where, this.maxTableBytes)) {
      // And as pieces come: a piece may end no record, a long one.
      checkMemory();
      step(bytes, false);
      const batch = records;
      records = [];
      yield* batch;
    }
    step(undefined, true);
    if (!header) {
      header = [];
      this.headers.set(fileName, header);
      if (columns.length > 0) checkHeader();
    }
    yield* records;
  }
}

// The csv-parse parser (its `api`) of a table's bytes, given piece by piece: records keyed by
// the header's names, trimmed, which `onHeader(names)` is told of.
function tableParser(onHeader) {
  return acceptingEveryLength(new Parser({
    ...CSV_OPTIONS,
    columns: (names) => {
      const header = names.map((name) => name.trim());
      onHeader?.(header);
      return header;
    },
  }).api);
}

// csv-parse's parser `api`, told that each record has the length it has. csv-parse builds an
// error for every record whose field count is not the header's, even where it is told to accept
// such records (relax_column_count), and copies the header and the record into it: a row of one
// field under a header of 10,000 columns cost 3.5 ms, and any short row ten times a full one.
// What it then keeps of the record is the same: the fields the header names.
function acceptingEveryLength(api) {
  const onRecord = api.__onRecord;
  if (typeof onRecord !== 'function' || api.state === undefined) return api;
  api.__onRecord = function onRecordOfItsLength(push) {
    if (Array.isArray(this.options.columns)) this.state.expectedRecordLength = this.state.record.length;
    return onRecord.call(this, push);
  };
  return api;
}

// The inflated bytes of a zip entry, piece by piece, checked against the sizes and checksum
// of the zip directory.
function* inflatedPieces(zip, entry, where, maxTableBytes) {
  if (entry.flags & 1) throw new Error(`${where} is encrypted`);
  if (entry.method !== 0 && entry.method !== 8) throw new Error(`${where} is compressed by method ${entry.method}, not deflate`);
  const declared = entry.size;
  // The zip directory's sizes are checked first: a larger one is refused before reading.
  if (declared > maxTableBytes) {
    throw new Error(`${where} inflates to ${declared} bytes, more than ${maxTableBytes}, the largest table read`);
  }
  if (entry.method === 0 && entry.compressedSize > declared) {
    throw new Error(`${where} inflates to more than the ${declared} bytes its zip directory states`);
  }
  if (entry.compressedSize > MAX_DEFLATED_BYTES(declared)) {
    throw new Error(`${where} is stored in ${entry.compressedSize} bytes, more than deflate takes for the ${declared} bytes `
      + 'its zip directory states');
  }
  const inWorker = entry.method === 8 && declared > INFLATE_AT_ONCE_BYTES && taskHeadroom() >= INFLATER_TASKS;
  let compressed;
  try {
    compressed = zip.stored(entry, inWorker ? (length) => new Uint8Array(new SharedArrayBuffer(length)) : undefined);
  } catch (error) {
    throw new Error(`${where} cannot be read: ${error.message}`);
  }
  let total = 0;
  let crc = 0;
  const check = (bytes) => {
    total += bytes.length;
    if (total > declared) {
      throw new Error(`${where} inflates to more than the ${declared} bytes its zip directory states`);
    }
    if (total > maxTableBytes) {
      throw new Error(`${where} inflates to more than ${maxTableBytes} bytes, the largest table read`);
    }
    if (zlib.crc32) crc = zlib.crc32(bytes, crc);
  };
  if (entry.method === 0) {
    for (let at = 0; at < compressed.length; at += PIECE_BYTES) {
      const piece = compressed.subarray(at, at + PIECE_BYTES);
      check(piece);
      yield piece;
    }
  } else if (compressed.length > 0) {
    const pieces = (inWorker && inflateInWorker(compressed, where)) || inflateAtOnce(compressed, declared, where);
    for (const piece of pieces) {
      check(piece);
      yield piece;
    }
  }
  if (total < declared) throw new Error(`${where} ends after ${total} of the ${declared} bytes its zip directory states`);
  if (zlib.crc32 && (crc >>> 0) !== (entry.crc >>> 0)) throw new Error(`${where} fails its checksum`);
}

// A small entry in one piece: output past the declared size stops the inflater.
function* inflateAtOnce(compressed, declared, where) {
  let bytes;
  try {
    bytes = zlib.inflateRawSync(compressed, { maxOutputLength: declared + 1 });
  } catch (error) {
    if (error.code === 'ERR_BUFFER_TOO_LARGE') {
      throw new Error(`${where} inflates to more than the ${declared} bytes its zip directory states`);
    }
    throw new Error(`${where} cannot be inflated: ${error.message}`);
  }
  for (let at = 0; at < bytes.length; at += PIECE_BYTES) yield bytes.subarray(at, at + PIECE_BYTES);
}

// Runs in the worker: inflates `input` and hands the output over piece by piece.
function inflateWorkerMain() {
  const { workerData } = require('node:worker_threads');
  const zlib = require('node:zlib');
  const { input, shared, pieceBytes, states } = workerData;
  const control = new Int32Array(shared, 0, 2);
  const slot = new Uint8Array(shared, 8, pieceBytes);
  const hand = (state, bytes) => {
    while (Atomics.load(control, 0) === states.FULL) Atomics.wait(control, 0, states.FULL);
    if (Atomics.load(control, 0) === states.CANCELED) throw new Error('canceled');
    if (bytes) slot.set(bytes);
    control[1] = bytes ? bytes.length : 0;
    Atomics.store(control, 0, state);
    Atomics.notify(control, 0);
  };
  const fail = (error) => {
    try { hand(states.FAILED, Buffer.from(String(error && error.message)).subarray(0, pieceBytes)); } catch { /* canceled */ }
  };
  try {
    const inflater = zlib.createInflateRaw({ chunkSize: pieceBytes });
    inflater.on('data', (chunk) => {
      try {
        for (let at = 0; at < chunk.length; at += pieceBytes) hand(states.FULL, chunk.subarray(at, at + pieceBytes));
      } catch {
        inflater.destroy(); // the reader has stopped
      }
    });
    inflater.on('end', () => { try { hand(states.DONE); } catch { /* canceled */ } });
    inflater.on('error', fail);
    inflater.end(Buffer.from(input));
  } catch (error) {
    fail(error);
  }
}

// Starts a worker inflating `compressed` (a view of a whole SharedArrayBuffer, which the worker
// reads in place) and returns the pieces it hands over; null when the worker does not start.
function inflateInWorker(compressed, where) {
  const shared = new SharedArrayBuffer(8 + PIECE_BYTES);
  let worker;
  try {
    worker = new Worker(`(${inflateWorkerMain})()`, {
      eval: true,
      workerData: { input: compressed.buffer, shared, pieceBytes: PIECE_BYTES, states: { FULL, DONE, FAILED, CANCELED } },
    });
  } catch (error) {
    if (error.code === 'ERR_WORKER_INIT_FAILED') return null;
    throw error;
  }
  worker.unref();
  // Its failures come through the shared buffer; an event after the reader stopped is moot.
  worker.on('error', () => {});
  return handedPieces(worker, shared, where);
}

function* handedPieces(worker, shared, where) {
  const control = new Int32Array(shared, 0, 2);
  const slot = new Uint8Array(shared, 8, PIECE_BYTES);
  try {
    for (;;) {
      if (Atomics.wait(control, 0, EMPTY, STALL_MS) === 'timed-out') throw new Error(`${where}: the inflater stopped`);
      const state = Atomics.load(control, 0);
      if (state === FULL) {
        const piece = Buffer.from(slot.subarray(0, control[1]));
        Atomics.store(control, 0, EMPTY);
        Atomics.notify(control, 0);
        yield piece;
      } else if (state === DONE) {
        return;
      } else if (state === FAILED) {
        throw new Error(`${where} cannot be inflated: ${Buffer.from(slot.subarray(0, control[1])).toString()}`);
      }
    }
  } finally {
    Atomics.store(control, 0, CANCELED);
    Atomics.notify(control, 0);
    worker.terminate();
  }
}

// A stop's position from its stop_lon and stop_lat, { lon, lat }, or null when either is blank,
// not a number, or outside -180..180 / -90..90.
function stopPosition(row) {
  const number = (text) => (text === undefined || text.trim() === '' ? NaN : Number(text));
  const lon = number(row.stop_lon);
  const lat = number(row.stop_lat);
  if (!(Math.abs(lon) <= 180 && Math.abs(lat) <= 90)) return null;
  return { lon, lat };
}

function parseTable(buffer, fileName) {
  try {
    return parse(buffer, {
      ...CSV_OPTIONS,
      columns: (header) => header.map((name) => name.trim()),
    });
  } catch (error) {
    throw new Error(`${fileName}: ${error.message}`);
  }
}

module.exports = { GtfsFeed, parseTable, tableParser, stopPosition };
