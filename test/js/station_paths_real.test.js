'use strict';
// Station paths on a real stops table: the MBTA stops.txt, every parent station one undeclared
// group whose child stops with location_type 0 are platforms. Every ordered platform pair of a
// station gets its direct two-stop walk, no path of a pair dominates another, and the columns
// pass validateStationPaths.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { compileStationPaths, validateStationPaths } = require('../..');
const { parseTable } = require('../../tools/lib/gtfs-feed');
const { stationPathsInput } = require('../../tools/lib/stations');
const { greatCircleKm, walkingSeconds } = require('../../tools/lib/walking');
const { sharedData } = require('./helpers/data');

const STOPS = sharedData('mbta-fares-2024-09', 'stops.txt');
const SPEED = 4.8;

test('MBTA stations: direct platform walks, Pareto records, valid columns', { skip: !STOPS && 'not in the shared data folder' }, () => {
  const { input } = stationPathsInput(parseTable(fs.readFileSync(STOPS), 'stops.txt'), { walkingSpeedKph: SPEED, fallbackSource: 7 });
  const paths = compileStationPaths(input);
  const stopCount = input.platforms.length;
  assert.equal(validateStationPaths({ stopCount, sourceCount: paths.sourceIds.length, ...paths }), undefined);
  assert.deepEqual([...paths.sourceIds], [7]);

  // Records by ordered pair.
  const byPair = new Map();
  for (let p = 0; p < paths.from.length; p += 1) {
    const key = `${paths.from[p]}>${paths.to[p]}`;
    if (!byPair.has(key)) byPair.set(key, []);
    byPair.get(key).push(p);
  }
  let pairs = 0;
  for (const group of input.groups) {
    const platforms = group.members.filter((m) => input.platforms[m] === 1);
    for (const a of platforms) {
      for (const b of platforms) {
        if (a === b) continue;
        pairs += 1;
        const records = byPair.get(`${a}>${b}`) || [];
        const c = input.coordinates;
        const direct = records.find((p) => paths.pathOffsets[p + 1] - paths.pathOffsets[p] === 2);
        assert.ok(direct !== undefined, `direct walk ${a} -> ${b}`);
        assert.equal(paths.seconds[direct], walkingSeconds(c[2 * a], c[2 * a + 1], c[2 * b], c[2 * b + 1], SPEED));
        const metres = greatCircleKm(c[2 * a], c[2 * a + 1], c[2 * b], c[2 * b + 1]) * 1000;
        assert.ok(Math.abs(paths.distanceM[direct] - metres) <= 1e-9 * Math.max(1, metres));
      }
    }
  }
  assert.ok(pairs > 1000);
  for (const records of byPair.values()) {
    for (const p of records) {
      for (const q of records) {
        const dominates = p !== q && paths.seconds[p] <= paths.seconds[q] && paths.distanceM[p] <= paths.distanceM[q];
        assert.ok(!dominates, `record ${p} dominates ${q}`);
      }
    }
  }
});
