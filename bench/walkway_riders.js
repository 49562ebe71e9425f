'use strict';
// Riders where two preparations of one city draw their walkways differently (a change to the
// streets step: which islands and networks it joins, and how):
//   node bench/walkway_riders.js <before> <after> [--pairs 240] [--seed 1]
// <before> and <after> are folders prepareCoordinateCity prepared from one feed and extract. A
// walkway is an edge of streets.snapshot flagged as not reciprocal (each way of it once); those
// one folder has and the other has not are the changed ones. Each pair of places runs between a
// place within 40 m of an end of a changed walkway (on or beside the island or network it joins)
// and one within 500 m of a random stop inside the streets' bounds, either way round, leaving
// between 07:00 and 18:00 (seeded), and is planned in both cities (planJourney). Prints one JSON
// object: the walkways of each and the changed ones, and of the pairs those with a journey in
// both, gained and lost, earlier and later (with the most minutes either way), and
// `acrossBarrier`, the pairs planned with <before> whose walk to or from the stops could take a
// walkway of <before> that a barrier of <after>'s barriers.json bars by the walkways' rule (an
// end within 40 m of the place), with how many of those arrive earlier than with <after>.

const path = require('node:path');
const { parseArgs } = require('node:util');
const { openCoordinateCity } = require('../tools/lib/coordinate-city');
const { planJourney } = require('../tools/lib/coordinate-journey');
const { readStreetGraph } = require('../tools/lib/street-graph');
const { preparedWalkways } = require('./prepared_walkways');
const { readBarriers, barrierCheck } = require('../tools/lib/street-barriers');
const { greatCircleMetres } = require('../tools/lib/footpaths');
const { random } = require('../tools/lib/random');

const { values, positionals } = parseArgs({
  allowPositionals: true, options: { pairs: { type: 'string', default: '240' }, seed: { type: 'string', default: '1' } },
});
const [beforeDir, afterDir] = positionals;
if (!beforeDir || !afterDir) {
  console.error('usage: node bench/walkway_riders.js <before> <after> [--pairs 240] [--seed 1]');
  process.exit(2);
}

function main() {
  const [before, after] = [beforeDir, afterDir].map(preparedWalkways);
  const changed = [...before].filter(([key]) => !after.has(key)).concat([...after].filter(([key]) => !before.has(key)));
  const barred = barrierCheck(readBarriers(path.join(afterDir, 'barriers.json')), { atGradeOnly: true });
  const acrossWalkways = [...before.values()].map(({ ends }) => ends).filter((w) => barred(...w) !== null);
  const [was, is] = [beforeDir, afterDir].map((dir) => openCoordinateCity(dir));
  const graph = readStreetGraph(path.join(afterDir, 'streets.snapshot'));
  const box = (values_, pick) => values_.reduce((a, b) => pick(a, b));
  const [west, south, east, north] = [box(graph.nodeLons, Math.min), box(graph.nodeLats, Math.min), box(graph.nodeLons, Math.max),
    box(graph.nodeLats, Math.max)];
  const stops = Array.from({ length: is.timetable.stopCount }, (_, k) => is.stop(k))
    .filter(({ lon, lat }) => lon > west && lon < east && lat > south && lat < north);

  const next = random(Number(values.seed));
  const pick = (list) => list[Math.floor(next() * list.length)];
  const near = (lon, lat, metres) => {
    const [angle, m] = [next() * 2 * Math.PI, next() * metres];
    return { name: 'p', lon: lon + (Math.cos(angle) * m) / (111320 * Math.cos((lat * Math.PI) / 180)), lat: lat + (Math.sin(angle) * m) / 111320 };
  };
  const figures = {
    walkwaysBefore: before.size, walkwaysAfter: after.size, changed: changed.length, pairs: Number(values.pairs),
    both: 0, gained: 0, lost: 0, earlier: 0, later: 0, mostEarlierMin: 0, mostLaterMin: 0,
    acrossBarrier: { pairs: 0, earlierBefore: 0 },
  };
  if (changed.length === 0) {
    console.log(JSON.stringify(figures));
    return;
  }
  for (let i = 0; i < figures.pairs; i++) {
    const walkway = pick(changed)[1].ends;
    const end = next() < 0.5 ? walkway.slice(0, 2) : walkway.slice(2);
    const place = near(end[0], end[1], 40);
    const stop = pick(stops);
    const other = near(stop.lon, stop.lat, 500);
    const [from, to] = next() < 0.5 ? [place, other] : [other, place];
    const departure = 7 * 3600 + Math.floor(next() * 11 * 3600);
    const [a, b] = [was, is].map((city) => planJourney(city, { from, to, departure }).journey);
    if (a === null && b === null) continue;
    if (a === null) { figures.gained += 1; continue; }
    if (b === null) { figures.lost += 1; continue; }
    figures.both += 1;
    const minutes = (b.arrival - a.arrival) / 60;
    if (minutes < 0) figures.earlier += 1, figures.mostEarlierMin = Math.max(figures.mostEarlierMin, -minutes);
    if (minutes > 0) figures.later += 1, figures.mostLaterMin = Math.max(figures.mostLaterMin, minutes);
    const besideBarred = acrossWalkways.some((w) => greatCircleMetres(place.lon, place.lat, w[0], w[1]) < 40
      || greatCircleMetres(place.lon, place.lat, w[2], w[3]) < 40);
    if (besideBarred) {
      figures.acrossBarrier.pairs += 1;
      if (a.arrival < b.arrival) figures.acrossBarrier.earlierBefore += 1;
    }
  }
  figures.mostEarlierMin = Math.round(figures.mostEarlierMin * 10) / 10;
  figures.mostLaterMin = Math.round(figures.mostLaterMin * 10) / 10;
  was.shapes.close();
  is.shapes.close();
  console.log(JSON.stringify(figures));
}

main();
