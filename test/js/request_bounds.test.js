'use strict';
// What one request may cost is bounded before anything is sized by it. Each call runs in a
// child process under an address-space limit (prlimit, from util-linux): a count that slipped
// past its bound fails there as an allocation failure instead of filling the machine, and the
// child reports the error it saw and its peak resident memory, which must stay small.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
// Node itself maps about 800 MB of address space; what is left cannot hold a gigabyte.
const ADDRESS_SPACE = 1536 * 1024 * 1024;
const skip = spawnSync('prlimit', ['--version']).status === 0 ? false : 'prlimit (util-linux) is not installed';

// Runs `body`, the text of a function taking the module and `attempt`, in a child under the
// limit. `attempt(f)` gives f's value, or the code and message of what it threw; `onALine(n)`
// gives n stops about a metre apart as flat (longitude, latitude) pairs. Returns the body's
// value and the child's peak resident memory, { value, maxRssKb }.
function bounded(body) {
  const script = `'use strict';
const kernel = require(${JSON.stringify(ROOT)});
const attempt = (f) => { try { return { value: f() }; } catch (e) { return { code: e.code, message: e.message }; } };
const onALine = (n) => Float64Array.from({ length: 2 * n }, (_, k) => (k % 2 ? 0 : (k / 2) * 1e-5));
const value = (${body})(kernel, attempt);
process.stdout.write(JSON.stringify({ value, maxRssKb: process.resourceUsage().maxRSS }));`;
  const child = spawnSync('prlimit', [`--as=${ADDRESS_SPACE}`, process.execPath, '-e', script], { encoding: 'utf8' });
  assert.equal(child.status, 0, `child failed: ${child.stderr}`);
  return JSON.parse(child.stdout);
}

// Asserts that every attempt failed with `code` and `message` and that the child's peak
// resident memory stayed below `rssMiB` (node alone takes about 45 MiB): what the call built
// up to its bound, and no more.
function assertRefused(outcome, labels, code, message, rssMiB) {
  assert.equal(outcome.value.length, labels.length);
  outcome.value.forEach((seen, i) => assert.deepEqual(seen, { code, message }, labels[i]));
  assert.ok(outcome.maxRssKb < rssMiB * 1024, `peak resident memory ${outcome.maxRssKb} kB`);
}

// An empty base timetable (no trips, no segments) naming `stopCount` stops.
const EMPTY_REALTIME = `(stopCount) => ({
  stopCount, departureSeconds: new Uint32Array(), arrivalSeconds: new Uint32Array(), fromStop: new Uint32Array(),
  toStop: new Uint32Array(), sequence: new Uint32Array(), segmentRun: new Uint32Array(),
  continuityBreak: new Uint8Array(), canBoard: new Uint8Array(), canAlight: new Uint8Array(),
  tripStart: Uint32Array.of(0), canceled: new Uint8Array(), replacements: [] })`;

test('compileRealtimeTimetable refuses a stopCount above 2^24 before sizing its departure index', { skip }, () => {
  // -1 is a host's `stops.length - 1` of an empty list: 4294967295 once converted.
  const counts = [-1, 2 ** 31, 1e9, 3e8, 2 ** 24 + 1];
  const outcome = bounded(`(kernel, attempt) => [${counts}].map((stopCount) =>
    attempt(() => kernel.compileRealtimeTimetable((${EMPTY_REALTIME})(stopCount)).runCount))`);
  assertRefused(outcome, counts.map((c) => `stopCount ${c}`), 'InvalidArg',
    'Realtime timetable stopCount must be at most 16777216', 96);

  // The bound itself compiles: its departure index is 64 MiB.
  const largest = bounded(`(kernel, attempt) =>
    attempt(() => kernel.compileRealtimeTimetable((${EMPTY_REALTIME})(2 ** 24)).departureOffset.length)`);
  assert.deepEqual(largest.value, { value: 2 ** 24 + 1 });
});

test('compileTransferPaths stops at 2^24 witness edges', { skip }, () => {
  // A chain of 2,000 stops joined both ways by pathway edges (a request of 50 kB): each pair
  // d stops apart gets a witness of d edges, 10 GiB of them in all.
  const outcome = bounded(`(kernel, attempt) => {
    const n = 2000;
    const from = new Uint32Array(2 * (n - 1)), to = new Uint32Array(2 * (n - 1));
    for (let s = 0; s + 1 < n; s += 1) {
      from[2 * s] = s; to[2 * s] = s + 1;
      from[2 * s + 1] = s + 1; to[2 * s + 1] = s;
    }
    return [attempt(() => kernel.compileTransferPaths({
      eligible: new Uint8Array(n).fill(1), from, to, seconds: new Uint32Array(from.length).fill(60),
      pathway: new Uint8Array(from.length).fill(1), forbiddenFrom: new Uint32Array(), forbiddenTo: new Uint32Array(),
    }).pathEdges.length)];
  }`);
  assertRefused(outcome, ['chain of 2000 stops'], 'GenericFailure', 'Transfer witness exceeds index capacity',
    192);
});

test('compileStationPaths stops at 2^21 station arcs', { skip }, () => {
  // One station group of 8,000 platforms (a request of 200 kB): a fallback walk for each of
  // its 64 million ordered pairs.
  const outcome = bounded(`(kernel, attempt) => {
    const n = 8000;
    return [attempt(() => kernel.compileStationPaths({
      coordinates: onALine(n), platforms: new Uint8Array(n).fill(1), edges: [],
      groups: [{ members: Array.from({ length: n }, (_, i) => i), declared: false }],
      forbiddenFrom: new Uint32Array(), forbiddenTo: new Uint32Array(), fallbackSource: 1, walkingSpeedKph: 4.8,
    }).pathStops.length)];
  }`);
  assertRefused(outcome, ['group of 8000 platforms'], 'InvalidArg',
    'Station paths: more than 2097152 station arcs', 288);
});

test('prepareTimetableIndexes stops at 2^21 station walks', { skip }, () => {
  // One station of 8,000 stops (a request of 170 kB): a walk for each of its 64 million
  // ordered pairs.
  const outcome = bounded(`(kernel, attempt) => {
    const n = 8000;
    return [attempt(() => kernel.prepareTimetableIndexes({
      departureSeconds: new Uint32Array(), fromStop: new Uint32Array(), canBoard: new Uint8Array(),
      retainedStops: new Uint8Array(n).fill(1), coordinates: onALine(n), transferFrom: new Uint32Array(),
      transferTo: new Uint32Array(), transferSeconds: new Float64Array(), forbiddenFrom: new Uint32Array(),
      forbiddenTo: new Uint32Array(), stationOffset: Uint32Array.of(0, n),
      stationMembers: Uint32Array.from({ length: n }, (_, i) => i), walkingSpeedKph: 4.8,
    }).transferTo.length)];
  }`);
  assertRefused(outcome, ['station of 8000 stops'], 'InvalidArg',
    'Timetable preparation: more than 2097152 station walks', 256);
});
