'use strict';
// The preparation figures of the timetable benchmark: realtime compilation on the benchmark's
// timetable (1 % of the trips canceled, 1 % replaced by their own calls 120 s later) and the
// kernel built from its columns, and station paths for the stations of a GTFS stops table.

const fs = require('node:fs');
const { parseTable } = require('../tools/lib/gtfs-feed');
const { random } = require('../tools/lib/random');
const { realtimeInput, tripCalls } = require('../tools/lib/realtime');
const { stationPathsInput } = require('../tools/lib/stations');

function millis(fn) {
  const start = process.hrtime.bigint();
  const value = fn();
  return { value, ms: Number(process.hrtime.bigint() - start) / 1e6 };
}

// The median time of `runs` calls of fn (after one warm-up call).
function medianMs(runs, fn) {
  fn();
  const times = Array.from({ length: runs }, () => millis(fn).ms).sort((a, b) => a - b);
  return times[Math.floor(runs / 2)];
}

function preparationFigures(kernel, timetable, kernelInput, stopsPath) {
  const trips = timetable.tripStart.length - 1;
  const rand = random(18);
  const chosen = new Set();
  const draw = () => {
    for (;;) {
      const t = Math.floor(rand() * trips);
      if (!chosen.has(t)) { chosen.add(t); return t; }
    }
  };
  const share = Math.max(1, Math.floor(trips / 100));
  const canceled = Array.from({ length: share }, draw);
  const replacements = Array.from({ length: share }, draw).map((trip) => ({ trip, stops: tripCalls(timetable, trip, 120) }));
  const input = realtimeInput(timetable, { canceled, replacements });
  const compiled = kernel.compileRealtimeTimetable(input);
  const figures = {
    realtimeCanceledTrips: canceled.length,
    realtimeReplacedTrips: replacements.length,
    realtimeCompileMs: medianMs(5, () => kernel.compileRealtimeTimetable(input)),
    realtimeKernelBuildMs: medianMs(3, () => new kernel.TimetableKernel({ ...kernelInput, ...compiled })),
  };
  if (stopsPath && fs.existsSync(stopsPath)) {
    const { input: stations } = stationPathsInput(parseTable(fs.readFileSync(stopsPath), 'stops.txt'));
    const paths = kernel.compileStationPaths(stations);
    figures.stationGroups = stations.groups.length;
    figures.stationPathRecords = paths.from.length;
    figures.stationPathsMs = medianMs(5, () => kernel.compileStationPaths(stations));
  }
  return figures;
}

module.exports = { preparationFigures };
