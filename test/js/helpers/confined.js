'use strict';
// Runs a node script in a child process that has a memory ceiling and a CPU time limit, as a host
// in a container does. Where this process may make a memory control group (root, with the
// cgroup v1 memory controller or a cgroup v2 hierarchy that delegates memory), the child runs in
// a group of its own limited to `memoryBytes`: as in a container, a child that grows past it is
// killed (SIGKILL) before any allocation fails. Elsewhere it runs under an address-space limit
// (prlimit) of `memoryBytes` above what node maps without doing anything, where an allocation
// past the limit fails instead. Either way the child is limited by the CPU time it spends
// (RLIMIT_CPU), not by the wall clock: the time a bound takes to refuse is the same on a quiet
// machine and on one whose other cores are busy, where the wall clock runs two or three times as
// long. A wall-clock limit stays as a backstop, ten times the CPU limit (five minutes at least):
// it ends only a child that hangs without spending CPU time. A test says that a bound refuses
// within its CPU time; how fast is for the benchmarks. Given `tasks`, the child also runs in a
// pids control group of that many tasks (threads count), as in a container with a pids limit;
// where none can be made, such a run throws (skip with `tasksSkip`). With `containerMount` as
// well, the child sees that group mounted where its hierarchy is, the root of what it can see,
// as in a container that mounts its own group (skip with `mountSkip`).
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

// Whether this process may make a group in the control group folder `folder`: root may, where
// the hierarchy is mounted writable and delegates to it.
function probe(folder) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return false;
  const trial = path.join(folder, `kesu-probe-${process.pid}`);
  try {
    fs.mkdirSync(trial);
    fs.rmdirSync(trial);
    return true;
  } catch {
    return false;
  }
}

// The controller's folder this process may make groups in, and its version, or null: the
// unified hierarchy (cgroup v2) where its root hands the controller down to the groups made in
// it, else the controller's own v1 hierarchy (where it has `v1File`).
function hierarchy(controller, v1File) {
  const v2 = '/sys/fs/cgroup';
  const v1 = path.join(v2, controller);
  let found = null;
  try {
    // A group made in the root has the controller only when the root's subtree enables it.
    const subtree = fs.readFileSync(path.join(v2, 'cgroup.subtree_control'), 'utf8');
    if (subtree.split(/\s+/).includes(controller)) found = { folder: v2, version: 2 };
  } catch { /* not a cgroup v2 hierarchy */ }
  if (found === null && fs.existsSync(path.join(v1, v1File))) found = { folder: v1, version: 1 };
  return found && probe(found.folder) ? found : null;
}

const memoryHierarchy = hierarchy('memory', 'memory.limit_in_bytes');
const pidsFolder = hierarchy('pids', 'cgroup.procs')?.folder ?? null;
const tasksSkip = pidsFolder ? false : 'no pids control group can be made here';
const mountSkip = spawnSync('unshare', ['--mount', 'true']).status === 0 ? false : 'no mount namespace can be made here (unshare, util-linux)';

const prlimitWorks = spawnSync('prlimit', ['--version']).status === 0;

// How a child is confined here: 'cgroup', 'address-space', or null when neither is possible
// (tests skip with `confinementSkip`).
const confinement = memoryHierarchy ? 'cgroup' : prlimitWorks ? 'address-space' : null;
const confinementSkip = confinement ? false : 'neither a memory control group nor prlimit (util-linux) is available';

// Why a test that needs a memory control group (the system's charge and its out-of-memory
// killer, not an address-space limit) is skipped here, or false.
const memoryGroupSkip = confinement === 'cgroup' ? false : 'no memory control group can be made here (needs root and a memory controller)';

let groupCount = 0;

function readNumber(file) {
  try {
    const text = fs.readFileSync(file, 'utf8').trim();
    return text === 'max' ? Infinity : Number(text);
  } catch {
    return null;
  }
}

// Node's own address space before it runs anything, measured once: the address-space limit is
// this plus the memory a call may use.
let baseAddressSpace = null;
function nodeAddressSpace() {
  if (baseAddressSpace === null) {
    const child = spawnSync(process.execPath, ['-e',
      "process.stdout.write(String(require('node:fs').readFileSync('/proc/self/status','utf8').match(/VmSize:\\s+(\\d+)/)[1]))"],
    { encoding: 'utf8' });
    baseAddressSpace = Number(child.stdout) * 1024;
  }
  return baseAddressSpace;
}

// The CPU time limit the child gets, in whole seconds, and the wall-clock backstop, in ms, from
// the options of runCommandConfined.
function timeLimits(options) {
  const cpuSeconds = Math.max(1, Math.ceil(options.cpuSeconds ?? (options.timeoutMs ?? 60_000) / 1000));
  return { cpuSeconds, backstopMs: options.backstopMs ?? Math.max(10 * cpuSeconds * 1000, 300_000) };
}

// Whether the memory control group `group` (of `version`) killed a task for lack of memory.
function groupKilledForMemory(group, version) {
  const file = path.join(group, version === 1 ? 'memory.oom_control' : 'memory.events');
  try {
    const kills = /^oom_kill (\d+)$/m.exec(fs.readFileSync(file, 'utf8'));
    if (kills) return Number(kills[1]) > 0;
  } catch { /* not readable: judge by the times the limit was met */ }
  return version === 1 && readNumber(path.join(group, 'memory.failcnt')) > 0;
}

// Runs `script` (node source text) with `node -e` under the limits. Options: `memoryBytes`
// (default 1 GiB); `cpuSeconds` (default 60), the CPU time (user and system, every thread) the
// child may spend, at which the system sends it SIGXCPU, which ends node, and five seconds
// later SIGKILL; each process the child starts has the same limit of its own; `timeoutMs`, the
// older name of that limit, in ms (rounded up to whole seconds); `backstopMs` (default 10 times
// the CPU limit, at least 5 minutes), the wall-clock time after which the child is killed
// (SIGKILL) whatever it spent; `tasks` (a pids limit); `args` (node options before -e, e.g.
// ['--expose-gc']); `cwd`, `env`, `input`. Returns { status, signal, stdout, stderr, limit,
// timedOut, ms, peakBytes, confinement, memoryBytes, cpuSeconds, backstopMs }: `limit` the limit
// that ended the child, 'cpu', 'memory' (killed by its memory control group) or 'wall' (the
// backstop), else null; `timedOut` whether the backstop ended it; `ms` the wall-clock time it
// ran; `peakBytes` the group's peak charge (null under an address-space limit, where a script can
// report process.resourceUsage().maxRSS itself).
function runConfined(script, options = {}) {
  return runCommandConfined([process.execPath, ...(options.args ?? []), '-e', script], options);
}

// Runs the command `argv` (a program and its arguments: node with a script, or any other) under
// the limits, with the options and result of runConfined (`args` aside). In a control group the
// command and every process it starts share the one memory limit, as the processes of a
// container do.
function runCommandConfined(argv, options = {}) {
  const memoryBytes = options.memoryBytes ?? GiB;
  const { cpuSeconds, backstopMs } = timeLimits(options);
  const spawnOptions = {
    encoding: 'utf8', cwd: options.cwd, env: options.env, input: options.input,
    timeout: backstopMs, killSignal: 'SIGKILL', maxBuffer: 256 * 1024 * 1024,
  };
  const started = process.hrtime.bigint();
  const finish = (child, peakBytes, killedForMemory = false) => {
    const timedOut = child.error?.code === 'ETIMEDOUT';
    // SIGKILL from neither the backstop nor the memory group: the CPU time's hard limit.
    const limit = timedOut ? 'wall' : killedForMemory && child.signal === 'SIGKILL' ? 'memory'
      : child.signal === 'SIGXCPU' || child.signal === 'SIGKILL' ? 'cpu' : null;
    return {
      status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr, limit, timedOut,
      ms: Number(process.hrtime.bigint() - started) / 1e6, peakBytes, confinement, memoryBytes, cpuSeconds, backstopMs,
    };
  };
  // The groups the child joins and its CPU time limit (a shell joins them and sets it, then
  // becomes the command: nothing runs outside them), the groups removed once their last task has
  // gone, which for a killed child may take a moment. A killed child leaves no core file. Where
  // this process's own hard limit is lower than the SIGKILL one, that one stays.
  const groups = [];
  const spawnInGroups = (command) => spawnSync('/bin/sh', ['-c',
    'ulimit -c 0 && { ulimit -t $(($0 + 5)) 2>/dev/null || :; } && ulimit -S -t $0 || exit 125; n=$1; shift; '
    + 'while [ "$n" -gt 0 ]; do echo $$ > "$1/cgroup.procs" || exit 125; shift; n=$((n - 1)); done; exec "$@"',
    String(cpuSeconds), String(groups.length), ...groups, ...command], spawnOptions);
  const makeGroup = (folder) => {
    const group = path.join(folder, `kesu-test-${process.pid}-${groupCount++}`);
    fs.mkdirSync(group);
    groups.push(group);
    return group;
  };
  try {
    if (options.tasks !== undefined && !pidsFolder) throw new Error(tasksSkip);
    const memoryGroup = confinement === 'cgroup' ? makeGroup(memoryHierarchy.folder) : null;
    if (options.tasks !== undefined) {
      // Under cgroup v2 a process is in one group, which then has both limits.
      const group = memoryGroup && memoryHierarchy.folder === pidsFolder ? memoryGroup : makeGroup(pidsFolder);
      fs.writeFileSync(path.join(group, 'pids.max'), String(options.tasks));
      if (options.containerMount) {
        if (mountSkip) throw new Error(mountSkip);
        argv = ['unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c',
          'mount --bind "$0" "$1" && shift && exec "$@"', group, pidsFolder, ...argv];
      }
    }
    if (memoryGroup) {
      if (memoryHierarchy.version === 1) {
        fs.writeFileSync(path.join(memoryGroup, 'memory.limit_in_bytes'), String(memoryBytes));
      } else {
        fs.writeFileSync(path.join(memoryGroup, 'memory.max'), String(memoryBytes));
        try { fs.writeFileSync(path.join(memoryGroup, 'memory.swap.max'), '0'); } catch { /* no swap accounting */ }
      }
      const child = spawnInGroups(argv);
      const peak = readNumber(path.join(memoryGroup, memoryHierarchy.version === 1 ? 'memory.max_usage_in_bytes' : 'memory.peak'));
      return finish(child, peak, groupKilledForMemory(memoryGroup, memoryHierarchy.version));
    }
    if (confinement === 'address-space') {
      const limit = nodeAddressSpace() + memoryBytes;
      return finish(spawnInGroups(['prlimit', `--as=${limit}`, ...argv]), null);
    }
  } finally {
    for (const group of groups.reverse()) {
      for (let tries = 0; tries < 100; tries += 1) {
        try { fs.rmdirSync(group); break; } catch { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20); }
      }
    }
  }
  throw new Error(confinementSkip);
}

// How the child of `outcome` (of runConfined, runCommandConfined or confinedCall) ended, in words
// for a test's message: which limit ended it, if one did.
function howItEnded(outcome) {
  const cpu = `its CPU time limit of ${outcome.cpuSeconds} s`;
  switch (outcome.limit) {
    case 'cpu': return `killed at ${cpu} (${outcome.signal}): it worked that long without finishing`;
    case 'memory': return `killed by its memory control group at ${(outcome.memoryBytes / MiB).toFixed(0)} MiB (SIGKILL)`;
    case 'wall': return `killed by the wall-clock backstop after ${outcome.backstopMs / 1000} s, within ${cpu}: `
      + 'it hung without working';
    default: return outcome.signal ? `killed by ${outcome.signal}` : `status ${outcome.status}`;
  }
}

// Runs `body`, the source of a function `(kernel, attempt) => value`, in a confined child with
// the checkout's module loaded, with the options of runConfined. `attempt(f)` gives { value } of
// f() or { code, message } of what it threw. Returns { value, peakBytes, cpuMs, ms, status,
// signal, limit, timedOut, stderr, confinement, memoryBytes, cpuSeconds, backstopMs }: `value`
// undefined when the child did not finish (killed at a limit, or crashed); `peakBytes` the
// larger of the group's peak charge (none under an address-space limit) and the child's own peak
// resident size, null when it did not finish; `cpuMs` the CPU time the child spent, its start
// included (null when it did not finish), to choose `cpuSeconds` from. The group is charged
// what the child's processes allocate and the files they write, not the pages of files already
// in memory (node's own code), which the resident size counts.
function confinedCall(body, options = {}) {
  const root = path.join(__dirname, '..', '..', '..');
  const script = `'use strict';
const kernel = require(${JSON.stringify(root)});
const attempt = (f) => { try { return { value: f() }; } catch (e) { return { code: e.code, message: e.message }; } };
const value = (${body})(kernel, attempt);
const { user, system } = process.cpuUsage();
process.stdout.write(JSON.stringify({ value, maxRssKb: process.resourceUsage().maxRSS, cpuMs: (user + system) / 1000 }));`;
  const child = runConfined(script, options);
  const { value, maxRssKb, cpuMs = null } = child.status === 0 ? JSON.parse(child.stdout) : {};
  const peakBytes = maxRssKb === undefined ? null : Math.max(child.peakBytes ?? 0, maxRssKb * 1024);
  const { stdout, ...ended } = child;
  return { ...ended, value, peakBytes, cpuMs };
}

// Asserts that the child of `outcome` (of confinedCall) finished, and, given `peakMiB`, that its
// peak stayed below that many MiB; `label` starts the messages, which say which limit ended a
// child that did not finish. Gives the child's value.
function assertConfined(outcome, peakMiB, label) {
  const prefix = label === undefined ? '' : `${label}: `;
  assert.equal(outcome.status, 0, `${prefix}the child did not finish (${howItEnded(outcome)}): ${outcome.stderr}`);
  if (peakMiB !== undefined) {
    assert.ok(outcome.peakBytes < peakMiB * MiB, `${prefix}peak ${(outcome.peakBytes / MiB).toFixed(0)} MiB`);
  }
  return outcome.value;
}

module.exports = {
  GiB, confinement, confinementSkip, memoryGroupSkip, tasksSkip, mountSkip, runConfined, runCommandConfined, confinedCall,
  assertConfined, howItEnded, hierarchy,
};
