'use strict';
// The check that a prepared city's walkways cross no barrier, over the whole of it:
//   node bench/walkway_barriers.js <prepared folder> [<barriers.json>]
// Every walkway of the folder's streets.snapshot (./prepared_walkways.js) against every barrier of
// its barriers.json (or of the file given: another preparation's, to see which of this one's
// walkways another rule bars): those that meet a barrier's stretch at grade at all, by kind, and
// of those the ones a crossing within 25 m lets across (a bridge beside them, listed with their
// metres and the crossing's) and the ones barred, which must be none for the folder's own
// barriers. Prints one JSON object.

const path = require('node:path');
const { readBarriers, barrierCheck, KINDS, CROSSING_M } = require('../tools/lib/street-barriers');
const { greatCircleMetres } = require('../tools/lib/footpaths');
const { preparedWalkways } = require('./prepared_walkways');

const [dir, barriersFile] = process.argv.slice(2);
if (!dir) {
  console.error('usage: node bench/walkway_barriers.js <prepared folder> [<barriers.json>]');
  process.exit(2);
}

const barriers = readBarriers(barriersFile ?? path.join(dir, 'barriers.json'));
const atGrade = barrierCheck({ ...barriers, crossings: [], crossingLines: [] });
const rule = barrierCheck(barriers);
const count = () => Object.fromEntries(KINDS.map((kind) => [kind, 0]));
const figures = { walkways: 0, walkwayMetres: 0, meetingAtGrade: count(), barred: count(), besideACrossing: [] };
for (const { ends, metres } of preparedWalkways(dir).values()) {
  figures.walkways += 1;
  figures.walkwayMetres += metres;
  const kind = atGrade(...ends);
  if (kind === null) continue;
  figures.meetingAtGrade[kind] += 1;
  const barredBy = rule(...ends);
  if (barredBy !== null) {
    figures.barred[barredBy] += 1;
    continue;
  }
  // The nearest crossing of a kind the walkway meets (the one within CROSSING_M that lets it across).
  let nearest = Infinity;
  barriers.crossingLines.forEach((line, c) => {
    if (KINDS[barriers.lineKinds[line]] !== kind) return;
    const [lon, lat] = [barriers.crossings[2 * c], barriers.crossings[2 * c + 1]];
    nearest = Math.min(nearest, greatCircleMetres(lon, lat, ends[0], ends[1]), greatCircleMetres(lon, lat, ends[2], ends[3]));
  });
  figures.besideACrossing.push({ kind, ends, metres: Math.round(metres * 10) / 10, crossingWithinM: CROSSING_M,
    nearestCrossingToAnEndM: Math.round(nearest) });
}
figures.walkwayMetres = Math.round(figures.walkwayMetres);
console.log(JSON.stringify(figures));
