'use strict';
// Who a process is, as the files of a prepared folder name their writers: its pid, its host, on
// Linux its start (so that a pid used again by another process is not taken for it), the boot
// and the pid namespace (so that a pid is only looked up where it means that process); and
// whether a process named so is known to be gone. Read from /proc; where there is none, the
// start, boot and namespace are null and no process is known to be gone but by its pid.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');

let own;

// { pid, host, started, boot, pidNamespace } of this process.
function ownProcess() {
  own ??= {
    pid: process.pid, host: os.hostname(), started: processStart(process.pid),
    boot: firstLine('/proc/sys/kernel/random/boot_id'), pidNamespace: link('/proc/self/ns/pid'),
  };
  return own;
}

// A digest of where this process's pids mean what they say: its host, boot and pid namespace
// (12 hex digits), or null where the boot or namespace is unknown. Two processes with the same
// digest look each other's pids up in /proc.
function processSpace() {
  const { host, boot, pidNamespace } = ownProcess();
  if (boot === null || pidNamespace === null) return null;
  return crypto.createHash('sha256').update(`${host}\n${boot}\n${pidNamespace}`).digest('hex').slice(0, 12);
}

function firstLine(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n')[0] || null;
  } catch {
    return null;
  }
}

function link(file) {
  try {
    return fs.readlinkSync(file);
  } catch {
    return null;
  }
}

// { state, start } of process `pid` from /proc/<pid>/stat (its state letter, its start in clock
// ticks since boot), or null where there is no /proc or no such process.
function processStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    return { state: fields[0], start: fields[19] ?? null };
  } catch {
    return null;
  }
}
const processStart = (pid) => processStat(pid)?.start ?? null;

// Whether process `pid` of this process's pid namespace is known not to run: no such process, a
// zombie nobody reaped (the waiter's own child, say), or, with `started`, a process that started
// at another time.
function processGone(pid, started = null) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    if (error.code === 'ESRCH') return true;
  }
  const stat = processStat(pid);
  if (stat === null) return false;
  return stat.state === 'Z' || stat.state === 'X' || (started != null && stat.start !== started);
}

module.exports = { ownProcess, processSpace, processGone };
