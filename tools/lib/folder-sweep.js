'use strict';
// The sweep of a prepared folder's temporaries: what writers that are gone left behind. The
// holder of the folder's lock (./folder-lock.js) sweeps when it takes it: the stages of runs
// (only the holder has one, so any other was left by a preparer that died or lost the lock), and
// the temporary files of writers (./folder-files.js) that are gone: a store a killed
// gtfs-to-store was writing and its SQLite journal, the lock a killed waiter had renamed aside.
// A writer that names its process space and start, in that space, is gone when that process no
// longer runs, however short the sweeper's run. Of any other (another host's or pid namespace's,
// or an older build's, which names neither) only what this process has seen unchanged for
// long enough is removed: a live writer writes into its file, or renews it while it waits for
// the lock, whatever host or pid namespace it runs in. A live process's temporary is never
// removed.

const fs = require('node:fs');
const path = require('node:path');
const { temporaryOf, lstatOrNull, removeQuietly } = require('./folder-files');
const { processGone, processSpace } = require('./process-identity');

// The name of a run's stage, a folder `staged.{pid}.{ns}.tmp` of the prepared folder.
const STAGE = 'staged';

// The clock the sweep judges by: monotonic, this process's own.
const monotonicMs = () => performance.now();

// Temporary files of folders as this process has seen them: path -> { ino, size, mtimeNs, since }.
const seenTemporaries = new Map();

// Looks at the temporaries of folder `dir` and, with `remove` (called holding the folder's
// lock), removes those of writers that are gone: the stages of runs; the temporary files (and
// their journals) of writers of this process space that no longer run (writerOf); and those of
// other writers that this process has seen unchanged for `unchangedMs` of its own clock.
function sweepTemporaries(dir, { remove, unchangedMs }) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return;
  }
  const now = monotonicMs();
  const here = new Set();
  for (const name of names) {
    const temporary = temporaryOf(name);
    if (temporary === null) continue;
    const file = path.join(dir, name);
    const stat = lstatOrNull(file);
    if (stat === null) continue;
    if (stat.isDirectory() && temporary.target === STAGE && temporary.journal === null) {
      if (remove) removeQuietly(file);
      continue;
    }
    const writer = stat.isFile() ? writerOf(temporary) : 'live';
    if (writer === 'live') continue;
    if (writer === 'gone') {
      if (remove) removeQuietly(file);
      continue;
    }
    here.add(file);
    const seen = seenTemporaries.get(file);
    if (seen === undefined || seen.ino !== stat.ino || seen.size !== stat.size || seen.mtimeNs !== stat.mtimeNs) {
      seenTemporaries.set(file, { ino: stat.ino, size: stat.size, mtimeNs: stat.mtimeNs, since: now });
    } else if (remove && now - seen.since >= unchangedMs) {
      removeQuietly(file);
    }
  }
  for (const file of seenTemporaries.keys()) if (path.dirname(file) === dir && !here.has(file)) seenTemporaries.delete(file);
}

// What is known of the writer of a temporary (temporaryOf): 'gone' for one of this process
// space whose process, by its pid and start, no longer runs; 'live' for one whose pid names a
// live process here (of this space: that process; of another, or unnamed: any, kept to be
// safe); 'unknown' for the rest, whose pid names no process here but may be another host's or
// pid namespace's.
function writerOf({ space, started, pid }) {
  const own = processSpace();
  if (space !== null && own !== null && space === own) return processGone(pid, started) ? 'gone' : 'live';
  return processGone(pid) ? 'unknown' : 'live';
}

module.exports = { sweepTemporaries, STAGE };
