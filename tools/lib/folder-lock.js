'use strict';
// The lock of a prepared folder, `prepared.lock`, held as a lease. A file that names its holder:
// pid, host, the process's start on Linux (so that a pid used again by another process is not
// taken for the holder), the boot and the pid namespace (so that a pid is only looked up where
// it means that process) and a token of its own (./process-identity.js). It is written whole
// under a name of its own, then linked to `prepared.lock`, which fails while another lock is
// there: no lock is ever seen empty. Its holder renews it while it runs a step. The others poll
// until it is gone; a lock whose holder is known to be dead, or that a waiter has seen unchanged
// for LEASE.takeoverMs, is taken over: renamed to a name of the waiter's own and looked at again
// there, so that what is removed is the lock judged stale, however long the waiter was stopped
// in between (a lock that proves to be another is put back).
//
// A holder cannot be kept from running on once it has lost its lease (a process stopped and
// continued), so every write into the folder is made under the lease: `lease.ensure` just
// before it, `moveUnderLease` for a file moved into place. The holder sweeps the folder's
// temporaries when it takes the lock (./folder-sweep.js).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Worker, threadId } = require('node:worker_threads');
const { setTimeout: delay } = require('node:timers/promises');
const {
  temporaryFile, temporaryName, temporaryOf, writeError, withCleanUp, lstatOrNull, FOLDER_ERRORS,
} = require('./folder-files');
const { sweepTemporaries } = require('./folder-sweep');
const { ownProcess, processGone } = require('./process-identity');

const LOCK = 'prepared.lock';
const WAIT_MS = { first: 20, most: 250 };
// The holder of a lock renews it (sets the lock file's modification time) every `renewMs` from
// a thread of its own, so that neither a tool it waits for nor a long computation holds the
// renewal up. A waiter takes a lock over once it has seen it unchanged (the same file, text and
// time) for `takeoverMs` of its own monotonic clock, whatever host or process wrote it: the
// lock's time is never compared with the waiter's clock, which may be another host's. A lock
// that names no holder (written by an older preparer that died before writing it) is taken over
// once seen unchanged for `unreadableMs`. A temporary file of the folder that the holder of the
// lock has seen unchanged for `takeoverMs` is removed (./folder-sweep.js). A holder whose lock a
// waiter has renamed aside for a moment, to look at it, waits up to `asideMs` for it to come back.
const LEASE = { renewMs: 2_000, takeoverMs: 30_000, unreadableMs: 10_000, asideMs: 5_000 };
// A waiter says what it waits for once it has waited `firstMs`, then every `everyMs`.
const WAIT_NOTICE = { firstMs: 3_000, everyMs: 30_000 };
// What link() answers on a file system that makes no hard links.
const NO_LINKS = new Set(['EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'ENOSYS']);

// The clock leases are judged by: monotonic, this process's own.
const monotonicMs = () => performance.now();

const heldLocks = new Map();  // lock path -> its lease, for steps run inside a step of the same folder
let ownHolder;

// Runs `body(lease)` holding the lock file `lockFile` (a folder's `prepared.lock`). `lease` is
// what every write into the folder is made under: `lease.ensure(lost, cause)` throws `lost(cause)`
// unless this process still holds the lock. Where no lock can be made (a folder this process
// may not write, a disk without room for the lock) `lease.locked` is false and `lease.ensure`
// throws why. `onWait(text)` is told what the wait is for, a few seconds into it and then now
// and then; `renewing`: temporary files of the caller's, kept renewed while it waits for the lock
// (sweepTemporaries). `roomless`: where the disk has no room for the lock's text (a full disk,
// which the caller is to free), the lock is an empty file, which takes no block: it names no
// holder, so a waiter takes it over once it has seen it unchanged for LEASE.unreadableMs, which
// its holder's renewal keeps from happening while it runs. A lock that cannot be removed once
// `body` has thrown (its folder's file system turned read-only) is left for the next holder to
// take over: body's error is thrown, which names what failed first. Once `body` has returned,
// such a lock is told to `onLeft(error)` where given (the caller's work is done, whatever becomes
// of the lock), else thrown. `lockedFor` says what the lock is taken for where it cannot be made
// ("cannot lock <folder> for preparing: ...").
function withFolderLock(lockFile, options = {}, body) {
  const held = heldLocks.get(lockFile);
  if (held !== undefined) return body(held);
  sweepTemporaries(path.dirname(lockFile), { remove: false, unchangedMs: LEASE.takeoverMs });
  return holding(lockFile, acquireLock(lockFile, lockOptions(options)), options, body);
}

// What withFolderLock does, its wait for a live holder made without stopping the thread: it
// polls (as the synchronous wait does, and with its lease rules), a timer between the tries, so
// that a process that serves answers meanwhile. A promise of what `body(lease)` returns; `body`
// runs synchronously once the lock is taken, so that no other code of this thread runs while the
// lock is held.
async function withFolderLockAsync(lockFile, options = {}, body) {
  const held = heldLocks.get(lockFile);
  if (held !== undefined) return body(held);
  sweepTemporaries(path.dirname(lockFile), { remove: false, unchangedMs: LEASE.takeoverMs });
  const waiter = lockWaiter(lockFile, lockOptions(options));
  for (;;) {
    const lease = waiter.tryOnce();
    if (lease !== null) return holding(lockFile, lease, options, body);
    await delay(waiter.nextWaitMs());
  }
}

const lockOptions = ({ onWait, renewing = [], roomless = false, lockedFor = 'preparing' }) => ({ onWait, renewing, roomless, lockedFor });

// Runs `body(lease)` holding `lease` of `lockFile`, then lets it go.
function holding(lockFile, lease, { onLeft }, body) {
  const dir = path.dirname(lockFile);
  heldLocks.set(lockFile, lease);
  return withCleanUp(() => {
    if (lease.locked) sweepTemporaries(dir, { remove: true, unchangedMs: LEASE.takeoverMs });
    return body(lease);
  }, () => {
    heldLocks.delete(lockFile);
    if (!lease.locked) return;
    try {
      removeLockIf(lockFile, { text: lease.text, ino: lease.ino });
    } catch (error) {
      if (onLeft === undefined) throw error;
      onLeft(error);
    }
  });
}

// The lock as this process made it: it holds the folder while the lock file is still that file
// (its inode) with that text.
class Lease {
  constructor(file, text, ino) {
    Object.assign(this, { file, text, ino, locked: true });
  }

  // A waiter that judged another lock stale renames whatever lock it finds to a name of its own to
  // look at it, and links back one that is not the lock it judged: this lock may be away for
  // that moment. While it is (this lock's file under a waiter's name), it is waited for, up to
  // LEASE.asideMs; it is held only once back in place, since another process may make a lock
  // meanwhile.
  held() {
    const until = monotonicMs() + LEASE.asideMs;
    for (;;) {
      if (this.inPlace()) return true;
      if (monotonicMs() >= until || !this.aside()) return this.inPlace();
      sleep(WAIT_MS.first);
    }
  }

  inPlace() {
    try {
      return isLock(readLock(this.file), { text: this.text, ino: this.ino });
    } catch {
      return false;
    }
  }

  // Whether this lock's file is in the folder under a waiter's temporary name.
  aside() {
    const base = `${path.basename(this.file)}.`;
    try {
      return fs.readdirSync(path.dirname(this.file)).some((name) => name.startsWith(base) && temporaryOf(name) !== null
        && lstatOrNull(path.join(path.dirname(this.file), name))?.ino === this.ino);
    } catch {
      return false;
    }
  }

  ensure(lost, cause) {
    if (!this.held()) throw lost(cause);
  }

  // Has this lock renewed every LEASE.renewMs from a thread of its own (below) while a step runs
  // under it, until endRenewal.
  startRenewal() {
    renewer.hold(this);
  }

  endRenewal() {
    renewer.release(this);
  }
}

// Moves file `from` to `to`, a file of the folder, just after finding that this process still
// holds the folder's lock (`lease`): a holder that lost it throws `lost(cause)` (`cause` what the
// move threw, when it failed), a move that fails otherwise the write error naming `to`.
function moveUnderLease(lease, from, to, lost) {
  lease.ensure(lost);
  try {
    fs.renameSync(from, to);
  } catch (error) {
    lease.ensure(lost, error);
    throw writeError(to, error);
  }
}

// No lock could be made: `refusal` says why.
class NoLease {
  constructor(refusal) {
    Object.assign(this, { refusal, locked: false });
  }

  held() {
    return false;
  }

  ensure() {
    throw this.refusal;
  }
}

// The error of a holder of lock `lockFile` that found it taken over while `doing`, leaving `left`;
// `who`, when given, begins the message.
function lockLost(lockFile, { who, doing, left }, cause) {
  return new Error(`${who ? `${who}: ` : ''}the lock ${lockFile} was taken over while ${doing} (it was not renewed for `
    + `${LEASE.takeoverMs / 1000} s: was the process stopped?); ${left}`, { cause });
}

// What the lock of this process (this thread) says: who it is, and a token of its own.
function holder() {
  if (ownHolder === undefined) {
    const { pid, host, started, boot, pidNamespace } = ownProcess();
    ownHolder = { pid, host, started, thread: threadId, boot, pidNamespace, token: crypto.randomBytes(12).toString('hex') };
  }
  return ownHolder;
}
const holderText = () => JSON.stringify(holder());

// Takes the lock, waiting for a live holder: a Lease, or a NoLease where no lock can be made.
// The files `renewing` have their time set every LEASE.renewMs of the wait, so that a holder of
// the lock, of any host or pid namespace, sees that their writer lives. The wait stops the
// thread (a preparation's tools wait so); withFolderLockAsync waits without stopping it.
function acquireLock(lockFile, options) {
  const waiter = lockWaiter(lockFile, options);
  for (;;) {
    const lease = waiter.tryOnce();
    if (lease !== null) return lease;
    sleep(waiter.nextWaitMs());
  }
}

// One wait for the lock `lockFile`: `tryOnce()` takes it (a Lease, or a NoLease where no lock
// can be made) or returns null while a live holder has it, and `nextWaitMs()` says how long to
// wait before the next try, from WAIT_MS.first doubling up to WAIT_MS.most.
function lockWaiter(lockFile, { onWait, renewing, roomless, lockedFor }) {
  let wait = WAIT_MS.first;
  const waitStart = monotonicMs();
  let nextNotice = waitStart + WAIT_NOTICE.firstMs;
  let nextRenewal = waitStart;
  let watched = null;  // the lock as first seen since it last changed, and when: { text, ino, mtimeNs, since }
  const tryOnce = () => {
    for (;;) {
      const made = makeLock(lockFile, roomless, lockedFor);
      if (made !== null) return made;
      if (monotonicMs() >= nextRenewal) {
        renewing.forEach(touch);
        nextRenewal = monotonicMs() + LEASE.renewMs;
      }
      const seen = readLock(lockFile);
      if (seen === null) continue;  // released in between
      const now = monotonicMs();
      if (watched === null || watched.text !== seen.text || watched.ino !== seen.ino || watched.mtimeNs !== seen.mtimeNs) {
        watched = { ...seen, since: now };
      }
      if (lockStale(lockFile, seen, now - watched.since)) {
        removeLockIf(lockFile, { text: seen.text, ino: seen.ino, mtimeNs: seen.mtimeNs });
        watched = null;
        continue;
      }
      if (onWait && now >= nextNotice) {
        onWait(`waiting ${Math.round((now - waitStart) / 1000)} s for the lock ${lockFile}: ${lockDescription(seen, now - watched.since)}`);
        nextNotice = now + WAIT_NOTICE.everyMs;
      }
      return null;
    }
  };
  const nextWaitMs = () => {
    const ms = wait;
    wait = Math.min(wait * 2, WAIT_MS.most);
    return ms;
  };
  return { tryOnce, nextWaitMs };
}

// Whether lock `lockFile` is to be taken over, unchanged for `unchangedMs` as this waiter has
// seen it: its holder is known to be dead, or it was not renewed for LEASE.takeoverMs, or it is
// this very thread's and not held (heldLocks): left where it could not be removed (a disk turned
// read-only for a moment), for a thread holds a lock only while its body runs, synchronously, so
// no wait of its own can see it held. A thread never waits for its own lease.
function lockStale(lockFile, { holder: owner }, unchangedMs) {
  if (owner === null) return unchangedMs > LEASE.unreadableMs;
  if (owner.token !== undefined && owner.token === holder().token && !heldLocks.has(lockFile)) return true;
  if (sameProcessSpace(owner) && processGone(owner.pid, owner.started)) return true;
  // A lock of an older preparer, which does not renew it, is held while the process it names by
  // its start runs here; one that names no start names no process for sure.
  if (owner.token === undefined && owner.started != null && sameProcessSpace(owner)) return false;
  return unchangedMs > LEASE.takeoverMs;
}

// Whether the pid of a lock's holder names a process here: the same host and, where recorded,
// the same boot and pid namespace (two containers may share a host name).
function sameProcessSpace(owner) {
  const own = holder();
  if (owner.host !== own.host) return false;
  if (owner.token === undefined) return true;  // an older preparer's lock records neither
  return owner.boot === own.boot && owner.pidNamespace === own.pidNamespace && own.boot !== null && own.pidNamespace !== null;
}

function lockDescription({ holder: owner }, unchangedMs) {
  const seconds = Math.round(unchangedMs / 1000);
  if (owner === null) {
    return `it names no holder yet (unchanged for ${seconds} s; taken over once unchanged for ${LEASE.unreadableMs / 1000} s)`;
  }
  const where = sameProcessSpace(owner) ? 'here' : `on host ${owner.host}`;
  return `held by process ${owner.pid} ${where}, renewed ${seconds} s ago (taken over when not renewed for ${LEASE.takeoverMs / 1000} s)`;
}

// Makes the lock file naming this process: written whole under a temporary name, then linked to
// `lockFile`, which fails while another lock is there. A Lease when made, null when another
// process holds the lock, a NoLease when no lock can be made. `roomless`: an empty lock where its
// text finds no room, `lockedFor` what it is taken for (withFolderLock).
function makeLock(lockFile, roomless, lockedFor) {
  let text = holderText();
  let temporary = null;
  try {
    try {
      temporary = temporaryFile(lockFile);
      text = writeLockText(temporary, text, roomless);
    } catch (error) {
      return new NoLease(lockRefusal(lockFile, error, lockedFor));
    }
    const { ino } = fs.statSync(temporary, { bigint: true });
    try {
      fs.linkSync(temporary, lockFile);
    } catch (error) {
      if (error.code === 'EEXIST') return null;
      if (NO_LINKS.has(error.code)) return makeLockWithoutLink(lockFile, text, roomless, lockedFor);
      if (ROOM_ERRORS.has(error.code)) {
        // A file system that counts a link as an inode (tmpfs), its last taken by the temporary.
        if (!roomless) return new NoLease(lockRefusal(lockFile, error, lockedFor));
        fs.rmSync(temporary, { force: true });
        return makeLockWithoutLink(lockFile, text, roomless, lockedFor);
      }
      throw lockError(lockFile, error, lockedFor);
    }
    return new Lease(lockFile, text, ino);
  } finally {
    if (temporary !== null) removeTemporary(temporary);
  }
}

// Removes the lock's temporary `temporary`; one that cannot be removed (its disk turned
// read-only between its link and its removal) is said, as the caller's error.
function removeTemporary(temporary) {
  try {
    fs.rmSync(temporary, { force: true });
  } catch (error) {
    throw leftTemporary(temporary, error);
  }
}
const leftTemporary = (temporary, error) => Object.assign(new Error(`the lock's temporary ${temporary} cannot be removed (${error.code}): `
  + 'a holder of the lock removes it once this process has ended', { cause: error }), { code: error.code, leftTemporary: temporary });

// Where the file system makes no hard links, the lock is created, then written: a waiter that
// finds it empty for LEASE.unreadableMs (its maker stopped in between) takes it over, so the
// maker holds it only when, written, it still names it.
function makeLockWithoutLink(lockFile, wanted, roomless, lockedFor) {
  let fd;
  try {
    fd = fs.openSync(lockFile, 'wx');
  } catch (error) {
    if (error.code === 'EEXIST') return null;
    throw lockError(lockFile, error, lockedFor);
  }
  let ino;
  let text = wanted;
  try {
    ino = fs.fstatSync(fd, { bigint: true }).ino;
    text = writeLockText(fd, text, roomless);
  } catch (error) {
    removeLockIf(lockFile, { ino });
    return new NoLease(lockRefusal(lockFile, error, lockedFor));
  } finally {
    fs.closeSync(fd);
  }
  return isLock(readLock(lockFile), { text, ino }) ? new Lease(lockFile, text, ino) : null;
}

// Writes `text` into the new lock `file` (a path or a descriptor) and returns it; with
// `roomless`, where the disk has no room for it, leaves the lock empty and returns ''.
function writeLockText(file, text, roomless) {
  try {
    fs.writeFileSync(file, text);
    return text;
  } catch (error) {
    if (!roomless || !ROOM_ERRORS.has(error.code)) throw error;
    if (typeof file === 'number') fs.ftruncateSync(file, 0);
    else fs.truncateSync(file, 0);
    return '';
  }
}
const ROOM_ERRORS = new Set(['ENOSPC', 'EDQUOT']);

// Why no lock can be made: the folder may not be written, or its disk has no room for the lock
// (named as any failed write is); any other failure throws.
function lockRefusal(lockFile, error, lockedFor) {
  if (ROOM_ERRORS.has(error.code)) return writeError(lockFile, error);
  if (!['EACCES', 'EPERM', 'EROFS'].includes(error.code)) throw lockError(lockFile, error, lockedFor);
  return Object.assign(new Error(`cannot lock ${path.dirname(lockFile)} for ${lockedFor}: it ${FOLDER_ERRORS[error.code]} (${error.code})`,
    { cause: error }), { code: error.code });
}

function lockError(lockFile, error, lockedFor) {
  return Object.assign(new Error(`cannot lock ${path.dirname(lockFile)} for ${lockedFor} (${error.code}): ${error.message}`, { cause: error }),
    { code: error.code });
}

// { text, holder (parsed, or null), ino, mtimeNs } of a lock file (its first 4 KiB: a holder
// takes far less), or null when there is none. Opened without following a symbolic link and
// without waiting for a writer of a FIFO: anything but a file in its place is refused.
function readLock(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    if (error.code === 'ELOOP') throw new Error(`the lock ${file} is a symbolic link: remove it`);
    throw new Error(`cannot read the lock ${file} (${error.code})`, { cause: error });
  }
  try {
    const stat = fs.fstatSync(fd, { bigint: true });
    if (!stat.isFile()) throw new Error(`the lock ${file} is not a file: remove it`);
    const buffer = Buffer.alloc(4096);
    const text = buffer.toString('utf8', 0, fs.readSync(fd, buffer, 0, buffer.length, 0));
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      // judged by how long it stays so
    }
    const readable = parsed !== null && typeof parsed === 'object' && Number.isSafeInteger(parsed.pid) && parsed.pid > 0
      && typeof parsed.host === 'string';
    return { text, holder: readable ? parsed : null, ino: stat.ino, mtimeNs: stat.mtimeNs };
  } finally {
    fs.closeSync(fd);
  }
}

// Removes lock file `lockFile` when it is still the one `expected` describes (each of its text,
// ino and mtimeNs that is given): renamed first to a name of this process's own, it is looked at
// there, so that what is removed is what was judged, however long this process was stopped in
// between. A lock that proves to be another (made or renewed since) is put back, unless yet
// another was made meanwhile: its holder then finds its lock lost and writes nothing more.
// True when removed.
function removeLockIf(lockFile, expected) {
  // A lock that is already another is left in place: its holder need not miss it for a moment.
  try {
    if (!isLock(readLock(lockFile), expected)) return false;
  } catch {
    // not a file: renamed and looked at below
  }
  const aside = temporaryName(lockFile);
  try {
    fs.renameSync(lockFile, aside);
  } catch (error) {
    if (error.code === 'ENOENT') return false;
    const mounted = error.code === 'EBUSY' ? ': is a file mounted there?' : '';
    throw new Error(`cannot remove the lock ${lockFile} (${error.code}${mounted}): remove it`, { cause: error });
  }
  let moved = null;
  try {
    moved = readLock(aside);
  } catch {
    // not a file: put back
  }
  const same = isLock(moved, expected);
  if (!same) {
    try {
      fs.linkSync(aside, lockFile);
    } catch {
      // another lock made meanwhile (or no hard links): the holder of this one finds it lost
    }
  }
  try {
    fs.unlinkSync(aside);
  } catch (error) {
    // The lock judged, renamed aside, that cannot be removed (its disk turned read-only in
    // between): said, as the caller's error; anything else (not a file) is left where it is.
    if (same && error.code !== 'ENOENT' && error.code !== 'EISDIR') throw leftTemporary(aside, error);
  }
  return same;
}

// Whether `seen`, a lock as readLock gives it (null for none), is the one `expected` describes:
// each of its text, ino and mtimeNs that is given.
function isLock(seen, expected) {
  return seen !== null && Object.entries(expected).every(([key, value]) => seen[key] === value);
}

const sleeper = new Int32Array(new SharedArrayBuffer(4));
function sleep(ms) {
  Atomics.wait(sleeper, 0, 0, ms);
}

// The renewal of the locks this thread holds while it runs a step: a worker thread sets each
// lock file's time every LEASE.renewMs, opening it afresh each time and only while it still
// names this holder (a lock taken over is another's). It runs while this thread waits for a tool
// or computes, and dies with the process: a killed or stopped holder renews nothing. Where no
// thread can be started the lock is renewed only when a step starts.
//
// The thread is waited for until it has started (STARTED_WITHIN_MS at most), before the step goes
// on: a thread takes some 10 MB as it starts, which, taken while a tool the step starts runs in
// the memory control group this process shares with it, or just after the tool ended (the system
// gives a tool's memory back to the group some moments after it tells its end), may find the
// group at its limit when this process is the one left to kill.
const RENEWAL = `
const fs = require('node:fs');
const { parentPort, workerData } = require('node:worker_threads');
const held = new Map();
parentPort.on('message', ({ lockFile, text }) => (text === null ? held.delete(lockFile) : held.set(lockFile, text)));
setInterval(() => {
  for (const [lockFile, text] of held) {
    let fd;
    try {
      fd = fs.openSync(lockFile, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
      const buffer = Buffer.alloc(4096);
      if (buffer.toString('utf8', 0, fs.readSync(fd, buffer, 0, buffer.length, 0)) === text) {
        const now = new Date();
        fs.futimesSync(fd, now, now);
      }
    } catch {
      // released, or not a file: nothing to renew
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  }
}, workerData.renewMs);
Atomics.store(workerData.started, 0, 1);
Atomics.notify(workerData.started, 0);
`;
const STARTED_WITHIN_MS = 5_000;

const renewer = {
  worker: undefined,
  holds: new Map(),  // lock file -> steps of this thread running under it (a step may run inside another)
  hold(lease) {
    if (lease.held()) touch(lease.file);
    const count = this.holds.get(lease.file) ?? 0;
    this.holds.set(lease.file, count + 1);
    if (count === 0) this.post({ lockFile: lease.file, text: lease.text });
  },
  release(lease) {
    const count = this.holds.get(lease.file) - 1;
    if (count > 0) {
      this.holds.set(lease.file, count);
      return;
    }
    this.holds.delete(lease.file);
    this.post({ lockFile: lease.file, text: null });
  },
  post(message) {
    if (this.worker === undefined) {
      try {
        const started = new Int32Array(new SharedArrayBuffer(4));
        this.worker = new Worker(RENEWAL, { eval: true, workerData: { renewMs: LEASE.renewMs, started } });
        this.worker.unref();
        this.worker.on('error', () => { this.worker = null; });
        Atomics.wait(started, 0, 0, STARTED_WITHIN_MS);
      } catch {
        this.worker = null;
      }
    }
    this.worker?.postMessage(message);
  },
};

function touch(file) {
  try {
    const now = new Date();
    fs.utimesSync(file, now, now);
  } catch {
    // gone: its writer finds so when it next uses it
  }
}

module.exports = { withFolderLock, withFolderLockAsync, moveUnderLease, lockLost, LOCK };
