'use strict';
// A folder restored by an archive or a copy that keeps its bytes but not its times opens, one
// whose bytes differ does not.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { wholeEntry, WHOLE } = require('../../tools/lib/prepared-record');
const { HANG_MS, stoppedProcess } = require('./helpers/stop_tools');
const { smallCity, writeFeed, writeStreets } = require('./helpers/small_city');

const ROOT = path.join(__dirname, '..', '..');
const CITY = path.join(ROOT, 'tools', 'lib', 'coordinate-city.js');
const STOP_TOOLS = path.join(__dirname, 'helpers', 'stop_tools.js');
// The files a city opens, and its record.
const FILES = ['timetable.sqlite', 'city.json', 'shapes.sqlite', 'fares.json', 'streets.snapshot', 'streets.cch', 'streets.metric',
  'stops.profile', 'stops.json', 'stop-walks.json'];
const RECORD = 'prepared.json';

let work;
let inputs;
// A second version of the small city, every file of it another: its rides a minute later, its
// street's nodes twice as dense.
let other;
test.before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-opening-'));
  inputs = smallCity(work);
  fs.mkdirSync(path.join(work, 'other'));
  const later = 'trip_id,arrival_time,departure_time,stop_id,stop_sequence\n'
    + 'T1,08:01:00,08:01:00,A,1\nT1,08:11:00,08:11:00,C,2\nT2,08:06:00,08:06:00,B,1\nT2,08:16:00,08:16:00,C,2\n';
  other = {
    ...inputs,
    feed: writeFeed(path.join(work, 'other', 'feed.zip'), { tables: { 'stop_times.txt': later } }),
    streets: writeStreets(path.join(work, 'other', 'streets.json'), 0.001),
  };
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const prepared = (name, city = inputs) => {
  const dir = path.join(work, name);
  prepareCoordinateCity(city, dir);
  return dir;
};
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('a folder restored with other times but its files\' bytes opens; one whose bytes differ, or whose record keeps no digests, is refused as before', () => {
  const dir = prepared('restored');
  const record = JSON.parse(fs.readFileSync(path.join(dir, RECORD), 'utf8'));
  // The record keeps the digest of each step's outputs as the step wrote them.
  for (const [step, entry] of Object.entries(record)) {
    if (step === WHOLE) continue;
    assert.deepEqual(Object.keys(entry.outputDigests), entry.outputs.map(([name]) => name), step);
    for (const [name] of entry.outputs) assert.equal(entry.outputDigests[name], digest(path.join(dir, name)), `${step}: ${name}`);
  }
  const restores = [
    // how a copy of the folder is made: GNU tar's default format, which keeps whole seconds; Node's
    // own copy keeping times (to the microsecond)
    ['tar', (from, to) => {
      fs.mkdirSync(to);
      const archive = `${to}.tar`;
      assert.equal(spawnSync('tar', ['-cf', archive, '-C', from, '.']).status, 0);
      assert.equal(spawnSync('tar', ['-xf', archive, '-C', to]).status, 0);
    }],
    ['cpSync', (from, to) => fs.cpSync(from, to, { recursive: true, preserveTimestamps: true })],
  ];
  for (const [label, restore] of restores) {
    const copy = path.join(work, `restored-${label}`);
    restore(dir, copy);
    assert.ok(FILES.some((name) => fs.statSync(path.join(copy, name)).mtimeMs !== fs.statSync(path.join(dir, name)).mtimeMs), label);
    openCoordinateCity(copy).shapes.close();
    // The same files prepared again are found up to date, and stay as they are.
    const log = prepareCoordinateCity(inputs, copy);
    assert.ok(log.slice(0, 1).every(({ status }) => status === 'up to date'), `${label}: ${JSON.stringify(log.map(({ status }) => status))}`);
  }
  // Bytes of its own in place of the file's, of the same size, at another time: refused, by what it
  // holds.
  const damaged = path.join(work, 'restored-damaged');
  fs.cpSync(dir, damaged, { recursive: true, preserveTimestamps: true });
  const fares = path.join(damaged, 'fares.json');
  const bytes = fs.readFileSync(fares);
  bytes[bytes.length - 2] ^= 1;
  fs.writeFileSync(fares, bytes);
  assert.throws(() => openCoordinateCity(damaged), { message: `prepared folder ${damaged} holds other files for step fares than its record `
    + 'names (fares.json differs from what it records: changed since, or moved in by another preparer, or one that stopped): prepare it again' });
  // A record written before digests were tells a file by its size and time alone.
  const older = path.join(work, 'restored-older');
  assert.equal(spawnSync('cp', ['-a', dir, older]).status, 0);
  const withoutDigests = Object.fromEntries(Object.entries(record).map(([step, { outputDigests, ...entry }]) => [step, entry]));
  withoutDigests[WHOLE] = wholeEntry(withoutDigests, record[WHOLE].steps.map(([step]) => step));
  fs.writeFileSync(path.join(older, RECORD), JSON.stringify(withoutDigests));
  openCoordinateCity(older).shapes.close();
  fs.utimesSync(path.join(older, 'fares.json'), new Date(), new Date());
  assert.throws(() => openCoordinateCity(older), { message: /^prepared folder .* holds other files for step fares than its record names/ });
});
