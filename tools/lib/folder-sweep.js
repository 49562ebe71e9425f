'use strict';
// The sweep of a prepared folder's temporaries: what writers that are gone left behind. The
// holder of the folder's lock (./folder-lock.js) sweeps when it takes it: the stages of runs
// (only the holder has one, so any other was left by a preparer that died or lost the lock), and
// the temporary files of writers (./folder-files.js) that this process has seen unchanged for
// long enough. A live writer writes into its file, or renews it while it waits for the lock,
// whatever host or pid namespace it runs in.

const fs = require('node:fs');
const path = require('node:path');
const { TEMPORARY, lstatOrNull } = require('./folder-files');
const { processGone } = require('./process-identity');

// The name of a run's stage, a folder `staged.{pid}.{ns}.tmp` of the prepared folder.
const STAGE = 'staged';

// The clock the sweep judges by: monotonic, this process's own.
const monotonicMs = () => performance.now();

// Temporary files of folders as this process has seen them: path -> { ino, size, mtimeNs, since }.
const seenTemporaries = new Map();

// Looks at the temporaries of folder `dir` and, with `remove` (called holding the folder's
// lock), removes those of writers that are gone: the stages of runs and the files
// `<name>.{pid}.{ns}.tmp` that this process has seen unchanged for `unchangedMs` of its own
// clock. That a file's pid names no process here tells nothing (the writer may be of another
// host or pid namespace), and a file whose pid names a live process here (this one among them)
// is kept.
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
    const match = TEMPORARY.exec(name);
    if (match === null) continue;
    const file = path.join(dir, name);
    const stat = lstatOrNull(file);
    if (stat === null) continue;
    if (stat.isDirectory() && match[1] === STAGE) {
      if (remove) removeQuietly(file);
      continue;
    }
    if (!stat.isFile() || !processGone(Number(match[2]))) continue;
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

function removeQuietly(file) {
  try {
    fs.rmSync(file, { recursive: true, force: true });
  } catch {
    // another's to remove
  }
}

module.exports = { sweepTemporaries, STAGE };
