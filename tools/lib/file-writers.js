'use strict';
// Whether a process holds a file open for writing, asked of the system rather than inferred from
// a quiet moment: a download landing in place, or an extract's writer between two blocks, holds
// its file open however long it pauses, and a file so held is not whole yet.
//
// Linux tells it two ways, which build/tools/kesu_file_writers asks of the very files held
// (handed to it as descriptors): a read lease, which it refuses while any process of this host
// holds the file open for writing, whatever its user or process namespace, and which the file's
// owner (or a process with CAP_LEASE) may ask on a file system that keeps leases; and, where
// that cannot be asked, /proc: the files each process holds open (/proc/<pid>/fd) and how it
// opened each (the access mode in the flags of /proc/<pid>/fdinfo/<fd>), which this module reads
// itself where the tool is not built, and to name the process that holds a file so (fileWriter).
// What /proc cannot show: the open files of a process of another user (unless this one is
// privileged) or of another process namespace (another container sharing the volume). Neither
// sees a writer on another host of a network file system. There the question has no answer, and
// a preparation knows a file being written only by its changes.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const TOOL = path.join(__dirname, '..', '..', 'build', 'tools', 'kesu_file_writers');

const PROC = '/proc';
// The access mode bits of an open file's flags (O_ACCMODE): 0 read-only, 1 write-only, 2 both.
const ACCESS_MODE = 3;

// The device and inode that name a file, as one key.
const keyOf = (stat) => `${stat.dev}:${stat.ino}`;

// Of the files open as descriptors `fds` in this process, whether some process (this one too)
// holds each open for writing: per descriptor, "writing", "none", or "unknown" where it cannot be
// told. The tool's answer, or /proc's where the tool is not built or fails.
function filesBeingWritten(fds) {
  if (fds.length === 0) return [];
  const run = fs.existsSync(TOOL) ? spawnSync(TOOL, [String(fds.length)], {
    stdio: ['ignore', 'pipe', 'ignore', ...fds], encoding: 'utf8', timeout: ASK_WITHIN_MS, killSignal: 'SIGKILL',
  }) : null;
  // A look that does not end (a descriptor on a mount that hangs) tells nothing, and the same look
  // here would not end either.
  if (run?.error?.code === 'ETIMEDOUT') return fds.map(() => 'unknown');
  const answers = run?.status === 0 ? run.stdout.split('\n').slice(0, fds.length) : [];
  if (answers.length !== fds.length || !answers.every((answer) => ANSWERS.includes(answer))) return procWriters(fds);
  return answers;
}
const ANSWERS = ['writing', 'none', 'unknown'];
// How long the tool may look: a lease is asked at once, and a look through /proc of thousands
// of processes takes well under a second.
const ASK_WITHIN_MS = 10_000;

// filesBeingWritten's answer read from /proc here: "writing" where a process holds the file open
// for writing; "none" only where every process could be looked into, since a process whose open
// files this one may not list (another user's) may be the writer; else "unknown".
function procWriters(fds) {
  const written = new Set();
  const hidden = eachWriter(fds, (k) => written.add(k));
  return fds.map((fd, k) => (written.has(k) ? 'writing' : hidden !== false ? 'unknown' : 'none'));
}

// { pid, command } of a process this one may look into that holds the file open as `fd` open for
// writing (`command` its name, /proc/<pid>/comm, null where that cannot be read), or null where
// none is seen: the writer of a file filesBeingWritten answered "writing" for, to name it.
function fileWriter(fd) {
  let pid = null;
  eachWriter([fd], (k, writer) => { pid ??= writer; });
  if (pid === null) return null;
  let command = null;
  try {
    command = fs.readFileSync(`${PROC}/${pid}/comm`, 'utf8').trim() || null;
  } catch {
    // ended meanwhile
  }
  return { pid: Number(pid), command };
}

// Calls `found(k, pid)` for each process this one may look into (/proc/<pid>/fd) that holds the
// file open as descriptor `fds[k]` open for writing. Returns whether a process could not be
// looked into (another user's), or null where /proc cannot be read.
function eachWriter(fds, found) {
  const wanted = new Map();
  fds.forEach((fd, k) => {
    const key = keyOf(fs.fstatSync(fd, { bigint: true }));
    wanted.set(key, [...(wanted.get(key) ?? []), k]);
  });
  let hidden = false;
  let pids;
  try {
    pids = fs.readdirSync(PROC);
  } catch {
    return null;
  }
  for (const pid of pids) {
    if (!/^\d+$/.test(pid)) continue;
    let entries;
    try {
      entries = fs.readdirSync(`${PROC}/${pid}/fd`);
    } catch (error) {
      // Gone meanwhile (ENOENT, ESRCH), or not this user's to look into.
      hidden ||= error.code === 'EACCES' || error.code === 'EPERM';
      continue;
    }
    for (const entry of entries) {
      let stat;
      try {
        stat = fs.statSync(`${PROC}/${pid}/fd/${entry}`, { bigint: true });
      } catch {
        continue;  // closed meanwhile
      }
      const indices = wanted.get(keyOf(stat));
      if (indices === undefined || !openForWriting(pid, entry)) continue;
      indices.forEach((k) => found(k, pid));
    }
  }
  return hidden;
}

// Whether descriptor `entry` of process `pid` is open for writing (its fdinfo's flags); false
// where that cannot be read (closed meanwhile).
function openForWriting(pid, entry) {
  let info;
  try {
    info = fs.readFileSync(`${PROC}/${pid}/fdinfo/${entry}`, 'latin1');
  } catch {
    return false;
  }
  const flags = /^flags:\s*([0-7]+)$/m.exec(info)?.[1];
  return flags !== undefined && (Number.parseInt(flags, 8) & ACCESS_MODE) !== 0;
}

module.exports = { filesBeingWritten, procWriters, fileWriter };
