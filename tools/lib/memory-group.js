'use strict';
// The memory of this process's control group, as the system charges and limits it: what a
// container's limit is checked against, and what the out-of-memory killer acts on. Its usage
// counts every process of the group (a preparer and the tool it runs alike) but not the pages
// of files mapped before the process joined it, which a process's resident size does.
//
// The group is found through /proc/self/cgroup and the mounts of /proc/self/mountinfo: cgroup
// v2 (memory.current, memory.max, memory.stat) or the v1 memory controller
// (memory.usage_in_bytes, memory.limit_in_bytes, memory.stat). A limit set on a group above
// this one binds too: the level with the least room left is the one reported.
//
// `oomKills` counts the processes the system killed for lack of memory, in this process's group
// where it tells (cgroup v2's memory.events, v1's memory.oom_control), else in the whole system
// (/proc/vmstat): read before and after a child runs, it tells whether the system killed it.
//
// The pids controller's group is found the same way, for the tasks (threads count) this process
// may still start, and the cpu controller's, for the CPUs its quota lets the process use at once.
//
// `MemoryCheck` refuses work that would outgrow the memory this process may use, with a message,
// before the system kills it or V8 aborts it for lack of memory.
//
// `chargeWatch` waits, once a process this one started has ended, until the group has that
// process's memory back: the system may tell a process's end before it has given all of its
// memory back to its group (a node killed for lack of memory can stay charged to it for some
// milliseconds after its parent saw it end, longer on a busy machine), and in a group at its
// limit, a page this process takes meanwhile finds no room, with this process the only one left
// for the system to kill.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');

// v1 writes a page-rounded maximum for "no limit".
const V1_UNLIMITED = 2n ** 62n;

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

// The number of a control file (bytes, tasks), Infinity for "max" or v1's "no limit", null
// when unreadable.
function amount(file) {
  const text = read(file)?.trim();
  if (text === undefined || text === '') return null;
  if (text === 'max') return Infinity;
  if (!/^\d+$/.test(text)) return null;
  return BigInt(text) >= V1_UNLIMITED ? Infinity : Number(text);
}

function statField(file, name) {
  const line = read(file)?.split('\n').find((entry) => entry.startsWith(`${name} `));
  return line === undefined ? 0 : Number(line.slice(name.length + 1));
}

// A file every group of `controller`'s hierarchy has, by version (not the root group of v2).
// Every group has cgroup.procs: the cpu controller's quota is looked for at each level.
const PRESENT = {
  memory: { 1: 'memory.usage_in_bytes', 2: 'memory.current' },
  pids: { 1: 'pids.current', 2: 'pids.current' },
  cpu: { 1: 'cgroup.procs', 2: 'cgroup.procs' },
};

const folders = new Map();  // controller -> { folder, mountPoint, version } or null, found once

// { folder, mountPoint, version } of this process's group in the hierarchy of `controller`
// ('memory' or 'pids'): the unified one (cgroup v2) where the group has the controller, else the
// controller's v1 hierarchy; null where neither can be read. `folder` is where the group's
// files are, `mountPoint` where the hierarchy is mounted (no group above it can be seen).
function groupFolder(controller) {
  if (!folders.has(controller)) folders.set(controller, findGroupFolder(controller, 2) ?? findGroupFolder(controller, 1));
  return folders.get(controller);
}

function findGroupFolder(controller, version) {
  const cgroup = read('/proc/self/cgroup');
  const mounts = read('/proc/self/mountinfo');
  if (cgroup === null || mounts === null) return null;
  // "<id>:<controllers>:<group>", the group's path perhaps holding colons itself.
  const entry = cgroup.split('\n').map((line) => line.split(':')).find(([id, controllers]) => (version === 2
    ? id === '0' && controllers === '' : controllers !== undefined && controllers.split(',').includes(controller)));
  if (!entry) return null;
  const groupPath = entry.slice(2).join(':');
  for (const line of mounts.split('\n')) {
    const [fields, after] = line.split(' - ');
    if (after === undefined) continue;
    const [type, , options = ''] = after.split(' ');
    const [, , , root, mountPoint] = fields.split(' ');
    if (version === 2 ? type !== 'cgroup2' : type !== 'cgroup' || !options.split(',').includes(controller)) continue;
    // Inside a container the mount's root is the container's own group.
    const inside = path.posix.relative(root, groupPath);
    if (inside.startsWith('..')) continue;
    const mounted = mountPoint.replace(/\\040/g, ' ');
    const folder = path.join(mounted, inside);
    if (fs.existsSync(path.join(folder, PRESENT[controller][version]))) return { folder, mountPoint: mounted, version };
  }
  return null;
}

// The folders of a group found by groupFolder and of the groups above it, up to the
// hierarchy's mount point (or the file system's root).
function* levels({ folder: start, mountPoint }) {
  for (let folder = start; ; folder = path.dirname(folder)) {
    yield folder;
    if (folder === mountPoint || folder === path.dirname(folder)) return;
  }
}

const FILES = {
  1: { usage: 'memory.usage_in_bytes', limit: 'memory.limit_in_bytes', inactive: 'total_inactive_file' },
  2: { usage: 'memory.current', limit: 'memory.max', inactive: 'inactive_file' },
};

// { group, usageBytes, limitBytes, reclaimableBytes } of the level of this process's memory
// control group with the least room left (`group` its path in the hierarchy), or null where no
// group can be read. `usageBytes` is what the group is charged, of which `reclaimableBytes` is
// file cache the system drops before it kills (its inactive file pages); `limitBytes` is
// Infinity where no level has a limit.
function memoryGroup() {
  const level = tightestLevel();
  if (level === null) return null;
  // memory.stat is read for that level alone: the kernel sums it over every group below.
  const { folder, mountPoint, version, usageBytes, limitBytes } = level;
  return {
    group: `/${path.relative(mountPoint, folder)}`, usageBytes, limitBytes,
    reclaimableBytes: statField(path.join(folder, 'memory.stat'), FILES[version].inactive),
  };
}

// { folder, mountPoint, version, usageBytes, limitBytes } of the level of this process's memory
// control group with the least room left, or null where none can be read.
function tightestLevel() {
  const found = groupFolder('memory');
  if (!found) return null;
  const files = FILES[found.version];
  let tightest = null;
  for (const folder of levels(found)) {
    const usageBytes = amount(path.join(folder, files.usage));
    const limitBytes = amount(path.join(folder, files.limit));
    if (usageBytes !== null && limitBytes !== null) {
      const level = { folder, mountPoint: found.mountPoint, version: found.version, usageBytes, limitBytes };
      if (tightest === null || level.limitBytes - level.usageBytes < tightest.limitBytes - tightest.usageBytes) tightest = level;
    }
  }
  return tightest;
}

// How many processes of this process's memory control group the system has killed for lack of
// memory (the group's `oom_kill` count: the out-of-memory killer counts a process killed for the
// group's limit or for the machine's memory alike), or, where the group tells none, how many of
// the whole system it has killed (/proc/vmstat); null where neither can be read.
function oomKills() {
  const found = groupFolder('memory');
  const file = found === null ? null : path.join(found.folder, found.version === 2 ? 'memory.events' : 'memory.oom_control');
  for (const text of [file === null ? null : read(file), read('/proc/vmstat')]) {
    const count = /^oom_kill (\d+)$/m.exec(text ?? '')?.[1];
    if (count !== undefined) return Number(count);
  }
  return null;
}

// How many more tasks (threads count) the pids controller lets this process start: the least of
// pids.max less pids.current over its group and those above it, Infinity where none sets a
// limit or no group can be read.
function taskHeadroom() {
  const found = groupFolder('pids');
  if (!found) return Infinity;
  let headroom = Infinity;
  for (const folder of levels(found)) {
    const max = amount(path.join(folder, 'pids.max'));
    const current = amount(path.join(folder, 'pids.current'));
    if (max !== null && current !== null) headroom = Math.min(headroom, max - current);
  }
  return headroom;
}

// How many CPUs the CPU quotas of this process's control groups let it use at once (quota over
// period, rounded up: 1.5 CPUs' worth is 2, at least 1): the least over its group and those
// above it, in the unified hierarchy (cgroup v2's cpu.max, "150000 100000", "max 100000" for
// none) and in v1's cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us, a quota of -1 for
// none) alike, as the module reads them when it sizes its thread pools; Infinity where none sets
// one or no group can be read.
function cpuQuota() {
  let cpus = Infinity;
  for (const version of [2, 1]) {
    const found = findGroupFolder('cpu', version);
    if (!found) continue;
    for (const folder of levels(found)) {
      const [quota, period] = version === 2
        ? (read(path.join(folder, 'cpu.max'))?.trim().split(' ') ?? [])
        : [read(path.join(folder, 'cpu.cfs_quota_us'))?.trim(), read(path.join(folder, 'cpu.cfs_period_us'))?.trim()];
      if (!/^\d+$/.test(quota) || !/^\d+$/.test(period) || Number(period) === 0) continue;
      cpus = Math.min(cpus, Math.max(1, Math.ceil(Number(quota) / Number(period))));
    }
  }
  return cpus;
}

// The share of the heap's limit, and of the memory the process may use, past which a check refuses;
// the heap's limit includes the young generation's 48 MiB, which never holds much of the data.
const HEAP_SHARE = 0.9;
const YOUNG_GENERATION_BYTES = 48 * 1048576;

// Memory in use, and how much may be: in a control group with a limit, what the group is charged
// (this process, the preparer that started it and any other process of the group) less the file
// cache the system drops before it kills, of the group's limit; elsewhere this process's resident
// memory, of the limit Node knows of or the machine's memory.
function memoryInUse() {
  const group = memoryGroup();
  if (group !== null && group.limitBytes !== Infinity) return { used: group.usageBytes - group.reclaimableBytes, budget: group.limitBytes };
  const constrained = typeof process.constrainedMemory === 'function' ? process.constrainedMemory() : 0;
  return { used: process.memoryUsage.rss(), budget: constrained > 0 && constrained < os.totalmem() ? constrained : os.totalmem() };
}

// The checks of one piece of work that holds more and more: `check(what)` throws "<what> need
// more memory than this process may use (...)" once over 90 % of the heap's limit, or of the
// memory the process may use, is in use at two checks in a row (the first may count garbage a
// collection then frees).
class MemoryCheck {
  constructor() {
    this.overAtLastCheck = false;
  }

  check(what) {
    const { used_heap_size: used, heap_size_limit: limit } = v8.getHeapStatistics();
    const { used: inUse, budget } = memoryInUse();
    const over = used > HEAP_SHARE * Math.max(limit - YOUNG_GENERATION_BYTES, limit / 2) || inUse > HEAP_SHARE * budget;
    const twice = over && this.overAtLastCheck;
    this.overAtLastCheck = over;
    if (twice) {
      const mb = (bytes) => Math.round(bytes / 1048576);
      throw new Error(`${typeof what === 'function' ? what() : what} need more memory than this process may use (${mb(used)} of ${mb(limit)} MB of heap, `
        + `${mb(inUse)} of ${mb(budget)} MB of memory in use): give node a larger heap (node --max-old-space-size=<MB>) `
        + 'or the process more memory');
    }
  }
}

// Within how much of its charge as a process started the group is taken to have that process's
// memory back; the room in which this process goes on without waiting; how long it waits at most
// (a process of the group may have grown meanwhile), and how often it looks.
const RELEASED_WITHIN_BYTES = 1 << 20;
const ROOM_BYTES = 64 << 20;
const RELEASE_WAIT_MS = 5_000;
const RELEASE_POLL_MS = 2;
const sleeper = new Int32Array(new SharedArrayBuffer(4));
// What a look reads of memory.stat, at most: a few kilobytes of counters.
const STAT_BYTES = 16384;

// A watch on the charge of this process's memory control group, at the level with the least room
// (memoryGroup), made just before this process starts another: `awaitReleased()`, once that one
// has ended, returns when the group has its memory back. Its files are opened as it is made, and
// each look reads them again through the same descriptors: opening a file takes memory of the
// group (the system's record of an open file is charged to it), which a look in a group at its
// limit must not. null where no group limits memory.
function chargeWatch() {
  const level = tightestLevel();
  if (level === null || level.limitBytes === Infinity) return null;
  const files = FILES[level.version];
  const opened = [];
  try {
    for (const name of [files.usage, 'memory.stat']) opened.push(fs.openSync(path.join(level.folder, name), 'r'));
    return new ChargeWatch(opened, files.inactive, level.limitBytes);
  } catch {
    opened.forEach((fd) => fs.closeSync(fd));
    return null;
  }
}

class ChargeWatch {
  constructor([usage, stat], inactive, limitBytes) {
    Object.assign(this, { usage, stat, limitBytes, buffer: Buffer.alloc(STAT_BYTES) });
    this.inactive = new RegExp(`^${inactive} (\\d+)$`, 'm');
    this.before = this.used();
  }

  // The group's charge less the file cache the system drops before it kills, or null where it
  // cannot be read.
  used() {
    const text = (fd) => this.buffer.toString('latin1', 0, fs.readSync(fd, this.buffer, 0, STAT_BYTES, 0));
    try {
      const usage = Number(text(this.usage).trim());
      const inactive = this.inactive.exec(text(this.stat));
      return Number.isFinite(usage) ? usage - (inactive === null ? 0 : Number(inactive[1])) : null;
    } catch {
      return null;
    }
  }

  // Returns once the group's charge is again within RELEASED_WITHIN_BYTES of what it was as the
  // watch was made, or the group has ROOM_BYTES of room; after RELEASE_WAIT_MS at most. Closes
  // the watch's files.
  awaitReleased() {
    try {
      const until = Date.now() + RELEASE_WAIT_MS;
      for (let used = this.used(); used !== null && this.before !== null; used = this.used()) {
        if (used <= this.before + RELEASED_WITHIN_BYTES || this.limitBytes - used >= ROOM_BYTES || Date.now() >= until) return;
        Atomics.wait(sleeper, 0, 0, RELEASE_POLL_MS);
      }
    } finally {
      fs.closeSync(this.usage);
      fs.closeSync(this.stat);
    }
  }
}

module.exports = { memoryGroup, groupFolder, oomKills, taskHeadroom, cpuQuota, MemoryCheck, chargeWatch };
