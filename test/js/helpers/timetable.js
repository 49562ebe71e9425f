'use strict';
// Builds TimetableKernelInput records from a readable list of trips, for the tests.
//
//   timetable({
//     stopCount: 4,
//     trips: [{ stops: [0, 1, 2], times: [[100, 160], [170, 230]] }],   // one run per trip
//     transfers: [[1, 3, 60]],                                         // from, to, seconds
//   })
//
// A trip may list several runs with `runs: [{ stops, times, firstSequence }]`; a run's
// segments are consecutive stops, `times[k]` = [departure, arrival] of segment k. A run may
// instead list `segments: [[from, to, departure, arrival], ...]`, where a segment that does
// not start at the previous one's end is a stop change inside the run.

function timetable({
  stopCount, trips = [], transfers = [], forbiddenSameStop, sameStopTransferMinimum,
  minimumTransferBufferSeconds, canBoard, canAlight,
}) {
  const seg = { dep: [], arr: [], from: [], to: [], seq: [], trip: [], run: [], brk: [] };
  const tripStart = [0];
  let runCount = 0;
  trips.forEach((trip, t) => {
    const runs = trip.runs || [trip];
    for (const run of runs) {
      const first = run.firstSequence ?? 1;
      const segments = run.segments || run.times.map(([dep, arr], k) => [run.stops[k], run.stops[k + 1], dep, arr]);
      segments.forEach(([from, to, dep, arr], k) => {
        seg.dep.push(dep); seg.arr.push(arr);
        seg.from.push(from); seg.to.push(to);
        seg.seq.push(first + k); seg.trip.push(t); seg.run.push(runCount);
        seg.brk.push(k === 0 ? 1 : 0);
      });
      runCount += 1;
    }
    tripStart.push(seg.dep.length);
  });
  const n = seg.dep.length;
  const board = canBoard ? Uint8Array.from(canBoard) : new Uint8Array(n).fill(1);
  const alight = canAlight ? Uint8Array.from(canAlight) : new Uint8Array(n).fill(1);

  const departureOffset = new Uint32Array(stopCount + 1);
  const byStop = Array.from({ length: stopCount }, () => []);
  for (let i = 0; i < n; i += 1) if (board[i]) byStop[seg.from[i]].push(i);
  const departureOrder = [];
  byStop.forEach((list, s) => {
    list.sort((a, b) => seg.dep[a] - seg.dep[b] || a - b);
    departureOrder.push(...list);
    departureOffset[s + 1] = departureOrder.length;
  });

  const transferOffset = new Uint32Array(stopCount + 1);
  const sorted = transfers.map((t, i) => [...t, i]).sort((a, b) => a[0] - b[0] || a[3] - b[3]);
  for (const [from] of sorted) transferOffset[from + 1] += 1;
  for (let s = 0; s < stopCount; s += 1) transferOffset[s + 1] += transferOffset[s];

  const input = {
    stopCount,
    runCount,
    departureSeconds: Uint32Array.from(seg.dep),
    arrivalSeconds: Uint32Array.from(seg.arr),
    fromStop: Uint32Array.from(seg.from),
    toStop: Uint32Array.from(seg.to),
    sequence: Uint32Array.from(seg.seq),
    segmentTrip: Uint32Array.from(seg.trip),
    segmentRun: Uint32Array.from(seg.run),
    continuityBreak: Uint8Array.from(seg.brk),
    canBoard: board,
    canAlight: alight,
    tripStart: Uint32Array.from(tripStart),
    departureOffset,
    departureOrder: Uint32Array.from(departureOrder),
    transferOffset,
    transferTo: Uint32Array.from(sorted.map((t) => t[1])),
    transferDuration: Uint32Array.from(sorted.map((t) => t[2])),
    forbiddenSameStop: forbiddenSameStop ? Uint8Array.from(forbiddenSameStop) : new Uint8Array(stopCount),
  };
  if (sameStopTransferMinimum) input.sameStopTransferMinimum = Uint32Array.from(sameStopTransferMinimum);
  if (minimumTransferBufferSeconds !== undefined) input.minimumTransferBufferSeconds = minimumTransferBufferSeconds;
  return input;
}

// A small city: two lines that meet at stop 2, and a footpath from 3 to 4.
function smallCity() {
  return timetable({
    stopCount: 6,
    trips: [
      { stops: [0, 1, 2], times: [[100, 160], [170, 230]] },
      { stops: [2, 3], times: [[300, 360]] },
      { stops: [4, 5], times: [[500, 560]] },
    ],
    transfers: [[3, 4, 60]],
  });
}

function scalarQuery(overrides = {}) {
  return {
    originStops: [0],
    originWalkSeconds: [0],
    originCandidateIndices: [0],
    destinationStops: [5],
    destinationWalkSeconds: [0],
    destinationCandidateIndices: [0],
    departure: 0,
    horizon: 86400,
    allowPreRideTransfers: true,
    ...overrides,
  };
}

module.exports = { timetable, smallCity, scalarQuery };
