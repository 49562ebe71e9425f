'use strict';
// The check that a prepared city's walkways cross no barrier, over the whole of it:
//   node bench/walkway_barriers.js <prepared folder> [<barriers.json>]
// Every walkway of the folder's streets.snapshot (./prepared_walkways.js) against every barrier of
// its barriers.json (or of the file given: another preparation's, to see which of this one's
// walkways another rule bars), by the walkways' rule: those that meet a barrier's stretch at grade
// at all (a road in a cutting or on an embankment but where they end on it), by kind, and of
// those the ones a crossing at grade of that very line within 25 m of where they meet it lets
// across (a junction or a level crossing beside them: `besideACrossingAtGrade`), and the ones
// barred, which must be none for the folder's own barriers (of them, `walkAcrossWouldPass` those
// the rule of the walks across between stops lets across: a crossing within 25 m of the walkway,
// but over or under the line, or at grade farther than 25 m from where it meets it; every one
// barred by a road in a cutting or on an embankment, which bars no walk across). Prints one JSON
// object.

const path = require('node:path');
const { readBarriers, barrierCheck, KINDS } = require('../tools/lib/street-barriers');
const { preparedWalkways } = require('./prepared_walkways');

const [dir, barriersFile] = process.argv.slice(2);
if (!dir) {
  console.error('usage: node bench/walkway_barriers.js <prepared folder> [<barriers.json>]');
  process.exit(2);
}

const barriers = readBarriers(barriersFile ?? path.join(dir, 'barriers.json'));
const atGrade = barrierCheck({ ...barriers, crossings: [], crossingLines: [], crossingsAtGrade: [] }, { atGradeOnly: true });
const walkwaysRule = barrierCheck(barriers, { atGradeOnly: true });
const walksAcross = barrierCheck(barriers);
const count = () => Object.fromEntries(KINDS.map((kind) => [kind, 0]));
const figures = { walkways: 0, walkwayMetres: 0, meetingAtGrade: count(), barred: count(), walkAcrossWouldPass: count(),
  besideACrossingAtGrade: count() };
for (const { ends, metres } of preparedWalkways(dir).values()) {
  figures.walkways += 1;
  figures.walkwayMetres += metres;
  const kind = atGrade(...ends);
  if (kind === null) continue;
  figures.meetingAtGrade[kind] += 1;
  const barredBy = walkwaysRule(...ends);
  if (barredBy !== null) {
    figures.barred[barredBy] += 1;
    if (walksAcross(...ends) === null) figures.walkAcrossWouldPass[barredBy] += 1;
    continue;
  }
  figures.besideACrossingAtGrade[kind] += 1;
}
figures.walkwayMetres = Math.round(figures.walkwayMetres);
console.log(JSON.stringify(figures));
