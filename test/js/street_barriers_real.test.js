'use strict';
// The barrier rule on real extracts with many waterways, railways and motorways (Terre Haute's:
// the Wabash and its creeks, a railway network, an interstate; north of Bayreuth's: 21 streams and
// rivers, a railway, a motorway). Stops of one name are placed in pairs across the barriers the
// snapshot tool reads, near and away from where the ways cross them, and a city is prepared with
// them: every walk across it made crosses no barrier by a brute-force pass over every segment
// and crossing, every pair the rule leaves clear has its walk, every pair it bars is counted in
// the report by its kind, and no walkway of an island crosses a barrier but beside a crossing at
// grade.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, readStreetGraph, headerOf, WRITER } = require('./helpers/street');
const { sharedData, sampleData } = require('./helpers/data');
const { metresFrom, lineFeed } = require('./helpers/synthetic_city');
const { bruteForceBarred } = require('./helpers/barrier_reference');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { readStopWalks, TOGETHER_M, ONE_NAME_M, DETOUR } = require('../../tools/lib/stop-walks');
const { readBarriers, KINDS } = require('../../tools/lib/street-barriers');
const { greatCircleMetres } = require('../../tools/lib/footpaths');
const { random } = require('../../tools/lib/random');

const dir = tempDir('barriers-real');
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Pairs of stops of one name: across a segment at grade at a random point of it, each 10 to 45 m
// off it, or across a crossing's line 5 to 30 m beside the crossing; as [name, [lon, lat], [lon,
// lat]].
function pairsAcross(barriers, seed, count) {
  const next = random(seed);
  const pairs = [];
  const across = (lon, lat, angle, beside) => {
    const here = metresFrom(lon, lat);
    const [d1, d2] = [10 + next() * 35, 10 + next() * 35];
    const [sx, sy] = [Math.cos(angle), Math.sin(angle)];
    return [here(beside * -sy + d1 * sx, beside * sx + d1 * sy), here(beside * -sy - d2 * sx, beside * sx - d2 * sy)];
  };
  for (let k = 0; k < count; k++) {
    const s = Math.floor(next() * barriers.segmentLines.length);
    const [lonA, latA, lonB, latB] = barriers.segments.slice(4 * s, 4 * s + 4);
    const f = next();
    const [lon, lat] = [lonA + f * (lonB - lonA), latA + f * (latB - latA)];
    // Across the segment: perpendicular to it, give or take 30 degrees.
    const along = Math.atan2((latB - latA), (lonB - lonA) * Math.cos((lat * Math.PI) / 180));
    if (k % 3 === 2 && barriers.crossingLines.length > 0) {
      const c = Math.floor(next() * barriers.crossingLines.length);
      pairs.push([`X${k}`, ...across(barriers.crossings[2 * c], barriers.crossings[2 * c + 1], next() * 2 * Math.PI, 5 + next() * 25)]);
    } else {
      pairs.push([`P${k}`, ...across(lon, lat, along + Math.PI / 2 + (next() - 0.5) * (Math.PI / 3), 0)]);
    }
  }
  return pairs;
}

const EXTRACTS = [
  { name: 'Terre Haute', streets: sampleData('terre-haute.osm.pbf'), seed: 81 },
  { name: 'north of Bayreuth', streets: sharedData('osm-extra', 'north-bayreuth.osm.pbf'), seed: 82 },
];

for (const { name, streets, seed } of EXTRACTS) {
  const skip = streets ? false : `the ${name} extract is not in the shared data folder`;
  test(`${name}: no walk across crosses a barrier, and every pair the rule leaves clear keeps its walk`, { skip }, () => {
    const own = path.join(dir, `${seed}`);
    fs.mkdirSync(own);
    execFileSync(WRITER, [streets, path.join(own, 'scan.snapshot'), '--barriers', path.join(own, 'scan.json')]);
    const scanned = readBarriers(path.join(own, 'scan.json'));
    const pairs = pairsAcross(scanned, seed, 450);
    // A trip from one stop of each pair to the other, each pair a line.
    const lines = Object.fromEntries(pairs.map(([pair, a, b]) => [pair, [[`${pair}a`, ...a], [`${pair}b`, ...b]]]));
    const names = Object.fromEntries(pairs.flatMap(([pair]) => [[`${pair}a`, pair], [`${pair}b`, pair]]));
    const feed = path.join(own, 'feed.zip');
    lineFeed((lon, lat) => [lon, lat], lines, { names, headways: Object.fromEntries(pairs.map(([pair]) => [pair, 180])) }).writeZip(feed);
    const folder = path.join(own, 'city');
    const log = prepareCoordinateCity({ feed, streets, serviceDate: '2026-05-12' }, folder);
    const report = log.find((entry) => entry.step === 'stop walks').report;
    const barriers = readBarriers(path.join(folder, 'barriers.json'));
    assert.deepEqual(barriers, scanned);

    const city = JSON.parse(fs.readFileSync(path.join(folder, 'city.json'), 'utf8'));
    const { stopIds } = city.serviceTimetable;
    const { coordinates } = city.timetablePreparation;
    const walks = readStopWalks(path.join(folder, 'stop-walks.json'), stopIds.length);
    const walked = new Map(walks.from.map((a, i) => [`${a}>${walks.to[i]}`, walks.metres[i]]));
    // The walks along the streets, from the kernel of the prepared streets and stops.
    const opened = openCoordinateCity(folder, { prepared: log });
    const graph = opened.streets.buildStopTransferGraph({ maximumWalkM: report.maximumWalkM, maximumNeighbors: 0 });
    opened.shapes.close();
    const members = JSON.parse(fs.readFileSync(path.join(folder, 'stops.json'), 'utf8')).stopIds;
    const stopOf = new Map(stopIds.map((id, k) => [id, k]));
    const street = new Map(graph.fromMemberIndices.map((m, i) => [`${stopOf.get(members[m])}>${stopOf.get(members[graph.toMemberIndices[i]])}`,
      Math.round(graph.distancesM[i] * 10) / 10]));
    // Every pair of stops standing together, both ways, by a look at every pair: its walk is the
    // walk along the streets where that is no longer than the walk across or a barrier bars the
    // walk across, else the walk across.
    const counted = Object.fromEntries(KINDS.map((kind) => [kind, 0]));
    let across = 0, bridged = 0;
    for (let a = 0; a < stopIds.length; a++) {
      for (let b = 0; b < stopIds.length; b++) {
        const metres = greatCircleMetres(coordinates[2 * a], coordinates[2 * a + 1], coordinates[2 * b], coordinates[2 * b + 1]);
        const together = a !== b && (metres < TOGETHER_M || (city.stopNames[a] === city.stopNames[b] && metres <= ONE_NAME_M));
        if (!together) continue;
        const acrossM = Math.round(metres * DETOUR * 10) / 10;
        const streetM = street.get(`${a}>${b}`);
        const ends = [coordinates[2 * a], coordinates[2 * a + 1], coordinates[2 * b], coordinates[2 * b + 1]];
        const kind = bruteForceBarred(barriers, ...ends);
        const label = `${stopIds[a]} to ${stopIds[b]}, ${metres.toFixed(1)} m apart`;
        if (streetM !== undefined && streetM <= acrossM) {
          assert.equal(walked.get(`${a}>${b}`), streetM, label);
        } else if (kind !== null) {
          assert.equal(walked.get(`${a}>${b}`), streetM, `${label}: a walk across a ${kind}`);
          counted[kind] += 1;
        } else {
          assert.equal(walked.get(`${a}>${b}`), acrossM, `${label}: no walk across, where nothing bars it`);
          across += 1;
          if (bruteForceBarred({ ...barriers, crossings: [], crossingLines: [] }, ...ends) !== null) bridged += 1;
        }
      }
    }
    assert.deepEqual(report.togetherWalksBarred, counted);
    assert.equal(report.togetherWalks, across);
    const barred = Object.values(counted).reduce((sum, n) => sum + n, 0);
    assert.ok(barred > 300 && across > 100 && bridged > 20, `${name}: ${JSON.stringify(counted)} barred, ${across} across, ${bridged} of them beside a crossing`);

    // The walkways of the islands a stop stands on.
    const snapshot = path.join(folder, 'streets.snapshot');
    const bytes = fs.readFileSync(snapshot);
    const { offset } = headerOf(bytes).arrays.reciprocalEdgeFlags;
    const { nodeLons, nodeLats, edgeOffsets, edgeTargets } = readStreetGraph(snapshot);
    for (let u = 0; u + 1 < edgeOffsets.length; u++) {
      for (let e = edgeOffsets[u]; e < edgeOffsets[u + 1]; e++) {
        if (bytes[offset + e] !== 0) continue;
        const v = edgeTargets[e];
        const ends = [nodeLons[u], nodeLats[u], nodeLons[v], nodeLats[v]];
        assert.equal(bruteForceBarred(barriers, ...ends, { atGradeOnly: true }), null, `walkway ${u} to ${v}`);
      }
    }
  });
}
