'use strict';
// JSON and route choice benchmark:
//   npm run bench:json -- <journeys> [--alternatives 3] [--ranking pareto|ranked] [--points 24] [--save file.json]
//                         [--matrix 600] [--save-matrix file.json]
// Builds a selectDetailedRouteChoices document of that many 8-leg engine journeys (walks and
// rides with stops, trips, routes and a polyline of --points coordinates per leg), then
// measures the reader, the writer and the selection in C++ (bench_json, no Node-API cost)
// and the selection through Node. Then the same in C++ for a document dense with numbers: a
// formatPublicResult matrix of --matrix origins by as many destinations, its minutes floats and
// its metres integers. The last line printed is one JSON object with the figures, the
// matrix's under "matrix".

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('..');
const { random } = require('../tools/lib/random');

const { positional, option } = require('./command_line');
const journeyCount = Number(positional[0]);
if (!Number.isInteger(journeyCount) || journeyCount < 1) {
  console.error('usage: npm run bench:json -- <journeys> [--alternatives 3] [--ranking pareto|ranked] [--points 24] [--save file.json]'
    + ' [--matrix 600] [--save-matrix file.json]');
  process.exit(2);
}
const alternatives = Number(option('alternatives', 3));
const ranking = option('ranking', 'pareto');
const points = Number(option('points', 24));
const matrixSize = Number(option('matrix', 600));

const rand = random(22);
const int = (n) => Math.floor(rand() * n);

function polyline(lon, lat) {
  const line = [];
  for (let i = 0; i < points; i += 1) {
    lon += (rand() - 0.5) * 0.002;
    lat += (rand() - 0.5) * 0.002;
    line.push([lon, lat]);
  }
  return line;
}

// An engine journey as a host builds it from a kernel result.
function engineJourney() {
  let t = 6 * 3600 + int(3 * 3600);
  const departure = t;
  const legs = [];
  let lon = 8.4 + rand() * 0.3;
  let lat = 49.3 + rand() * 0.3;
  let stop = int(3000);
  for (let k = 0; k < 8; k += 1) {
    const duration = 60 * (2 + int(15));
    const next = int(3000);
    const leg = {
      kind: k % 2 ? 'ride' : 'walk',
      departure: t,
      arrival: t + duration,
      fromStopId: `rnv\u001f${stop}`,
      toStopId: `rnv\u001f${next}`,
      fromName: `Stop ${stop}`,
      toName: `Stop ${next}`,
      distanceMeters: rand() * 5000,
      geometrySource: k % 2 ? 'shape' : 'street',
      coordinates: polyline(lon, lat),
    };
    if (leg.kind === 'ride') {
      const route = int(80);
      Object.assign(leg, {
        tripId: `rnv\u001f${route}-${int(400)}`,
        routeId: `rnv\u001f${route}`,
        serviceId: 'rnv\u001fweekday',
        route: { shortName: String(route), longName: `Line ${route}`, color: 'e30613', type: 3 },
        headsign: `Terminus ${int(200)}`,
        intermediateStops: Array.from({ length: 3 }, (_, i) => ({ stopId: `rnv\u001f${int(3000)}`, arrival: t + 60 * (i + 1), departure: t + 60 * (i + 1) })),
      });
    } else {
      leg.streetPathVerified = true;
    }
    [lon, lat] = leg.coordinates[leg.coordinates.length - 1];
    legs.push(leg);
    t += duration + 60 * int(4);
    stop = next;
  }
  return { departure, arrival: t, boardings: 4, legs };
}

const journeys = Array.from({ length: journeyCount + 1 }, engineJourney);
const document = {
  request: { alternatives, alternativeRanking: ranking, origin: { name: 'Home' }, destination: { name: 'Work' } },
  result: { result: journeys[0], choices: journeys.slice(1), alternativeSearch: { status: 'complete' } },
};
const text = JSON.stringify(document);
if (option('save')) fs.writeFileSync(option('save'), text);

// A travel-time matrix as a host hands it to formatPublicResult: the kernel's minutes (floats)
// and metres (integers), null where a destination is out of reach (one in ten).
function matrixDocument(size) {
  const next = random(23);
  const endpoints = (prefix) => Array.from({ length: size }, (_, i) => ({ stopId: `rnv\u001f${prefix}${i}` }));
  const durationsMinutes = [];
  const distancesMeters = [];
  for (let o = 0; o < size; o += 1) {
    const minutes = [];
    const meters = [];
    for (let d = 0; d < size; d += 1) {
      const reached = next() >= 0.1;
      minutes.push(reached ? (60 + Math.floor(next() * 5400)) / 60 : null);
      meters.push(reached ? 200 + Math.floor(next() * 40000) : null);
    }
    durationsMinutes.push(minutes);
    distancesMeters.push(meters);
  }
  return { kind: 'matrix', request: { origins: endpoints('o'), destinations: endpoints('d') }, result: { durationsMinutes, distancesMeters } };
}
const matrixText = JSON.stringify(matrixDocument(matrixSize));
if (option('save-matrix')) fs.writeFileSync(option('save-matrix'), matrixText);

// bench_json's figures for a document, with the call it times (select or format).
function nativeFigures(dir, call, documentText) {
  const file = path.join(dir, `${call}.json`);
  fs.writeFileSync(file, documentText);
  return JSON.parse(execFileSync(path.join(__dirname, '..', 'build', 'bench', 'bench_json'), [call, file],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim().split('\n').pop());
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-bench-json-'));
try {
  const native = nativeFigures(dir, 'select', text);
  const matrix = nativeFigures(dir, 'format', matrixText);

  const times = [];
  let total = 0;
  while (times.length < 5 || (total < 500 && times.length < 1000)) {
    const start = process.hrtime.bigint();
    kernel.selectDetailedRouteChoices(text);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    times.push(ms);
    total += ms;
  }
  times.sort((a, b) => a - b);
  const chosen = JSON.parse(kernel.selectDetailedRouteChoices(text)).choices.length;

  const figures = {
    journeys: journeyCount,
    legsPerJourney: 8,
    pointsPerLeg: points,
    ranking,
    alternatives,
    chosen,
    inputMB: native.inputMB,
    outputMB: native.outputMB,
    saxOnlyMBps: native.saxOnlyMBps,
    parseMBps: native.parseMBps,
    freeMs: native.freeMs,
    writeMBps: native.writeMBps,
    selectMs: native.selectMs,
    nodeSelectMs: times[Math.floor(times.length / 2)],
    matrix: {
      origins: matrixSize,
      destinations: matrixSize,
      inputMB: matrix.inputMB,
      outputMB: matrix.outputMB,
      saxOnlyMBps: matrix.saxOnlyMBps,
      parseMBps: matrix.parseMBps,
      freeMs: matrix.freeMs,
      writeMBps: matrix.writeMBps,
      formatMs: matrix.formatMs,
    },
  };
  console.log(JSON.stringify(figures));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
