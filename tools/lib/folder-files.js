'use strict';
// The files of a prepared folder as its writers make them: a temporary file of one writer's own,
// `<name>.<space>-<start>.{pid}.{ns}.tmp` (the target's name; the writer's process space and
// start, ./process-identity.js; its pid; the wall clock's nanoseconds when it was made), made
// exclusively so that no two writers, two threads of one process included, ever share one; a
// file written through such a temporary and renamed into place, so that a reader never sees
// half of it; and what a failed write says, naming the file. The space and start tell a sweeper
// of the same process space whether the writer is gone (./folder-sweep.js); a temporary of an
// older build, `<name>.{pid}.{ns}.tmp`, names neither.

const crypto = require('node:crypto');
const fs = require('node:fs');
const { ownProcess, processSpace } = require('./process-identity');

// A temporary of one writer, with or without its writer's space and start, and SQLite's
// journal of one (a database written under a temporary name has its journal beside it).
const TEMPORARY = /^(.+?)(?:\.([0-9a-f]{12})-(\d+))?\.(\d+)\.(\d+)\.tmp(-journal|-wal|-shm)?$/;

// What SQLite keeps beside a database `<name>`: `<name>-journal`, a rollback journal, and
// `-wal`, a write-ahead log, with `-shm`, its index. SQLite rolls a database back with a journal
// beside it and reads it through a write-ahead log beside it, whoever wrote them, and a reader of
// a log writes its index there: the tools write their databases without any of them, so a reader
// refuses a database with one beside it (sideBeside), and a step makes that database again.
const SQLITE_SIDES = ['-journal', '-wal', '-shm'];
const SIDE_FILES = {
  '-journal': (name) => `a journal SQLite would roll ${name} back with`,
  '-wal': (name) => `a write-ahead log SQLite would read ${name} through`,
  '-shm': (name) => `the index of a write-ahead log SQLite would read ${name} through`,
};

// The journal, write-ahead log or index that lies beside the database `file` (the first of
// them, whatever it is: a file, a link, a folder): { side, what(name) } (`side` "-journal",
// "-wal" or "-shm"; `what` says what the file is to the database `name`), or null.
function sideBeside(file) {
  const side = SQLITE_SIDES.find((suffix) => lstatOrNull(`${file}${suffix}`) !== null);
  return side === undefined ? null : { side, what: SIDE_FILES[side] };
}

// The first bytes of every SQLite database; bytes 18 and 19 of its header are the file format
// versions it is written and read with: 1 for a rollback journal (or none), 2 for write-ahead mode.
const SQLITE_MAGIC = Buffer.from('SQLite format 3\0', 'latin1');
const VERSIONS_AT = 18;

// How the header of the SQLite database `file` says it is written, where that is not with a
// rollback journal (or none), as the tools write every database: "in write-ahead mode", in which
// SQLite reads it through a log beside it and any reader, one that opens it read-only too, writes
// that log's index there wherever it may; or "of file format versions <w> and <r>". Null for a
// database written with a rollback journal, and for a file that is none (too short, another
// header) or cannot be read, which the opening that follows refuses itself.
function journalMode(file) {
  const header = Buffer.alloc(VERSIONS_AT + 2);
  let length;
  try {
    const fd = openRegularFile(file);
    try {
      length = fs.readSync(fd, header, 0, header.length, 0);
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return null;
  }
  return headerMode(header.subarray(0, length));
}

// The bytes SQLite reads of a database whose first bytes are `header` and whose file is `length`
// bytes long: as many as its header counts (its pages times their size) where that count is valid
// (its change counter matches the one it is valid for, and its page size is one SQLite reads, as
// SQLite checks) and the file holds that many, else the file's length. A length the header does
// not count (a file extended by a hole) costs no read.
function databaseBytes(header, length) {
  if (header.length < DATABASE_HEADER_BYTES || !header.subarray(0, SQLITE_MAGIC.length).equals(SQLITE_MAGIC)) return length;
  const pageSize = pageSizeOf(header);
  const pages = header.readUInt32BE(28);
  // A page size SQLite does not read counts nothing: SQLite refuses such a file as no database.
  if (pageSize === null || pages === 0 || header.readUInt32BE(24) !== header.readUInt32BE(92)) return length;
  return Math.min(length, pages * pageSize);
}
const DATABASE_HEADER_BYTES = 100;

// The page size the header `header` (of a database: its first 100 bytes) gives, where it is one
// SQLite reads (a power of two from 512 to 65536, the last written 1), else null.
function pageSizeOf(header) {
  const pageSize = header.readUInt16BE(16) === 1 ? 65536 : header.readUInt16BE(16);
  return pageSize >= 512 && (pageSize & (pageSize - 1)) === 0 ? pageSize : null;
}

// journalMode's answer for a database whose first bytes are `header`.
function headerMode(header) {
  if (header.length < VERSIONS_AT + 2 || !header.subarray(0, SQLITE_MAGIC.length).equals(SQLITE_MAGIC)) return null;
  const [write, read] = [header[VERSIONS_AT], header[VERSIONS_AT + 1]];
  if (write === 1 && read === 1) return null;
  return write === 2 && read === 2 ? 'in write-ahead mode' : `of file format versions ${write} and ${read}`;
}

// Why a folder cannot be had or written, by the code of the failed call.
const FOLDER_ERRORS = {
  ENOTDIR: 'lies under a file', ENAMETOOLONG: 'has too long a name', EACCES: 'is not allowed to this user',
  EPERM: 'is not allowed to this user', EROFS: 'is on a read-only file system', ELOOP: 'has a loop of symbolic links',
};

// Wall-clock nanoseconds since the Unix epoch, rising within the process.
const EPOCH_OFFSET = BigInt(Date.now()) * 1_000_000n - process.hrtime.bigint();
const wallClockNs = () => process.hrtime.bigint() + EPOCH_OFFSET;

// `.<space>-<start>` of this process (processSpace, its start in clock ticks since boot), or ''
// where either is unknown.
let ownWriter;
function writerTag() {
  if (ownWriter === undefined) {
    const [space, { started }] = [processSpace(), ownProcess()];
    ownWriter = space !== null && started !== null ? `.${space}-${started}` : '';
  }
  return ownWriter;
}

// A name of this writer's own for a temporary of `target`: `<target><tag>.{pid}.{ns}.tmp`, with
// `tag` the writer's (writerTag) or none.
const temporaryName = (target, tag = writerTag()) => `${target}${tag}.${process.pid}.${wallClockNs()}.tmp`;

// What the name of a temporary tells: { target, space, started, pid, journal } (`space` and
// `started` null for a temporary that names no writer's space, `journal` SQLite's suffix or
// null), or null for a name that is none.
function temporaryOf(name) {
  const match = TEMPORARY.exec(name);
  if (match === null) return null;
  const [, target, space = null, started = null, pid, , journal = null] = match;
  return { target, space, started, pid: Number(pid), journal };
}

// Makes `<target><tag>.{pid}.{ns}.tmp` with `make(name)` (which must fail with EEXIST where the
// name is taken: a name never reused, whatever sits there) and returns its name. Made
// exclusively, it is no other writer's, another thread of this process (whose clock may read the
// same nanoseconds) included.
function makeExclusively(target, make, tag = writerTag()) {
  for (let attempt = 0; ; ++attempt) {
    const name = temporaryName(target, tag);
    try {
      make(name);
      return name;
    } catch (error) {
      if (error.code !== 'EEXIST' || attempt >= 16) throw error;
    }
  }
}

// A temporary file for `target` of this writer's own, created empty:
// `<target>.<space>-<start>.{pid}.{ns}.tmp`.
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
// code of a system or SQLite error (writeProblem).
function writeError(file, error) {
  return Object.assign(new Error(`cannot write ${file}: ${writeProblem(error)}`, { cause: error }), { code: error.code });
}

// Why a write failed (`error`, what the failed call threw): "no space left on its disk (ENOSPC)",
// or the error's message with the code of a system or SQLite error.
function writeProblem(error) {
  const why = error.code === 'ENOSPC' || error.code === 'SQLITE_FULL' ? 'no space left on its disk' : error.message;
  return `${why}${error.syscall !== undefined || /^SQLITE_/.test(error.code ?? '') ? ` (${error.code})` : ''}`;
}

// Returns `body()` once `cleanUp()` has run. Where body throws, a cleanUp that throws too (on a
// file system turned read-only, say) is passed over: what is thrown is body's error, which
// names what failed first.
function withCleanUp(body, cleanUp) {
  let result;
  try {
    result = body();
  } catch (error) {
    try {
      cleanUp();
    } catch {
      // body's error says what failed
    }
    throw error;
  }
  cleanUp();
  return result;
}

// A descriptor of `file`, open for reading only when it is a regular file: a FIFO put where a
// file was expected would keep the reader waiting for a writer, so the file is opened without
// blocking and anything else is refused ("<file> is not a regular file", code ENOTREG).
function openRegularFile(file) {
  const notRegular = () => Object.assign(new Error(`${file} is not a regular file`), { code: 'ENOTREG' });
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (error) {
    throw error.code === 'ENXIO' ? notRegular() : error;   // a socket, which no open takes
  }
  try {
    if (!fs.fstatSync(fd).isFile()) throw notRegular();
    return fd;
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
}

// The bytes of the file open as `fd`, from its start up to the size it had as this began (at
// most `mostBytes`) or to its end, whichever comes first: however the file is written meanwhile,
// the read ends.
function readHeldBytes(fd, mostBytes = Infinity) {
  const bytes = Buffer.allocUnsafe(Math.min(fs.fstatSync(fd).size, mostBytes));
  let position = 0;
  while (position < bytes.length) {
    const count = fs.readSync(fd, bytes, position, bytes.length - position, position);
    if (count === 0) break;
    position += count;
  }
  return bytes.subarray(0, position);
}

// Calls `visit(bytes)` with each chunk of the file open as `fd`, read from its start up to `size`
// bytes or to its end, whichever comes first; returns how many bytes were read. However the file
// is written meanwhile, the reads end.
function eachChunk(fd, size, visit) {
  const buffer = Buffer.allocUnsafe(Math.max(1, Math.min(CHUNK_BYTES, size)));
  let position = 0;
  while (position < size) {
    const count = fs.readSync(fd, buffer, 0, Math.min(buffer.length, size - position), position);
    if (count === 0) break;
    visit(buffer.subarray(0, count));
    position += count;
  }
  return position;
}
// What is read of a file at once while hashing or copying it.
const CHUNK_BYTES = 1 << 20;

// The sha256 digest (hex) of the first `size` bytes of the file open as `fd`, or null where it
// ends before.
function digestOf(fd, size) {
  const hash = crypto.createHash('sha256');
  return eachChunk(fd, size, (bytes) => hash.update(bytes)) === size ? hash.digest('hex') : null;
}

// The digest of the whole file open as `fd`, `size` bytes (its size as it was found): null where it
// ends before or holds more, as a file written meanwhile may.
function heldDigest(fd, size = fs.fstatSync(fd).size) {
  const digest = digestOf(fd, size);
  return digest !== null && fs.readSync(fd, Buffer.alloc(1), 0, 1, size) === 0 ? digest : null;
}

// The text of `file`, read only when it is a regular file (openRegularFile). `mostBytes`: a file
// larger than that is refused unread (EFBIG), as no writer of it makes one so large.
function readTextFile(file, { mostBytes = Infinity } = {}) {
  const fd = openRegularFile(file);
  try {
    const size = mostBytes === Infinity ? 0 : fs.fstatSync(fd).size;
    if (size > mostBytes) throw Object.assign(new Error(`${file} holds ${size} bytes, more than ${mostBytes}`), { code: 'EFBIG' });
    return fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
}

// The JSON value of `file` (read by readTextFile, `options` as its; `options.text`, its text
// where the caller read it), or the error `malformed(why)` where its text is not JSON, `why`
// saying so in one line (jsonProblem).
function readJsonFile(file, malformed, options = {}) {
  const text = options.text ?? readTextFile(file, options);
  try {
    return JSON.parse(text);
  } catch (error) {
    throw malformed(jsonProblem(error, text.length));
  }
}

// Why JSON.parse refused a text of `length` characters, in one line: V8's message may quote
// the text itself, however long and whatever it holds (newlines among it), so only where it
// failed is kept.
function jsonProblem(error, length) {
  const position = /at position (\d+)/.exec(error.message)?.[1];
  if (/Unexpected end of JSON input/.test(error.message) || Number(position) === length) return 'its text is not JSON (it ends early)';
  return position === undefined ? 'its text is not JSON' : `its text is not JSON (at position ${position})`;
}

// Makes way at `target` for a file a writer of the folder renames there: a rename replaces what
// is no folder (a file, a link, a FIFO, a socket), but not a folder. An empty folder is removed;
// one that holds anything is no writer's to remove, and is refused: "cannot write <target>: a
// folder stands there, which holds files (a preparation removes only an empty one): remove it
// and prepare the folder again" (code EISDIR).
function makeWayFor(target) {
  if (lstatOrNull(target)?.isDirectory() !== true) return;
  try {
    fs.rmdirSync(target);
    return;
  } catch (error) {
    if (error.code === 'ENOENT') return;
    if (error.code !== 'ENOTEMPTY' && error.code !== 'EEXIST') throw writeError(target, error);
  }
  throw Object.assign(new Error(`cannot write ${target}: a folder stands there, which holds files (a preparation removes only an `
    + 'empty one): remove it and prepare the folder again'), { code: 'EISDIR' });
}

// Removes `file` (a folder with what it holds) where it can: what cannot be removed is another
// writer's to remove, or told by whatever then reads beside it.
function removeQuietly(file) {
  try {
    fs.rmSync(file, { recursive: true, force: true });
  } catch {
    // another's to remove, or told by its reader
  }
}

// The stat of `file` (`options` as fs.statSync's), or null where there is none.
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

module.exports = {
  temporaryFile, temporaryName, temporaryOf, makeExclusively, writeAtomically, writeError, writeProblem, withCleanUp, removeQuietly, makeWayFor,
  statOrNull, lstatOrNull, openRegularFile, readHeldBytes, eachChunk, digestOf, heldDigest, readTextFile, readJsonFile,
  wallClockNs, sideBeside, journalMode, headerMode, databaseBytes, pageSizeOf, SQLITE_MAGIC,
  DATABASE_HEADER_BYTES,
  FOLDER_ERRORS, SQLITE_SIDES,
};
