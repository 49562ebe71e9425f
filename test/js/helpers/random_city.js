'use strict';
// Seeded random timetables for the differential tests: zero-duration rides, same-second
// chains, stop changes inside runs, footpaths, closed stops, change times and boarding buffers.
const { timetable } = require('./timetable');

// The timetable() record of a random city (see ./timetable).
function randomCityPlan(rand) {
  const int = (n) => Math.floor(rand() * n);
  const stopCount = 3 + int(8);
  const trips = [];
  for (let t = 0, n = 2 + int(10); t < n; t += 1) {
    const runs = [];
    for (let r = 0, m = 1 + int(2); r < m; r += 1) {
      let time = int(60) * 10;
      let stop = int(stopCount);
      const segments = [];
      for (let k = 0, len = 1 + int(4); k < len; k += 1) {
        if (k > 0 && rand() < 0.15) stop = int(stopCount); // stop change inside the run
        let to = int(stopCount);
        if (to === stop) to = (to + 1) % stopCount;
        const ride = rand() < 0.2 ? 0 : 10 * (1 + int(6)); // zero-duration rides chain within a second
        segments.push([stop, to, time, time + ride]);
        time += ride + (rand() < 0.3 ? 0 : 10 * int(4));
        stop = to;
      }
      runs.push({ segments, firstSequence: 1 + 10 * r });
    }
    trips.push({ runs });
  }
  const transfers = [];
  for (let k = 0, n = int(2 * stopCount); k < n; k += 1) transfers.push([int(stopCount), int(stopCount), 10 * int(8)]);
  const segmentTotal = trips.reduce((sum, t) => sum + t.runs.reduce((a, r) => a + r.segments.length, 0), 0);
  return {
    stopCount, trips, transfers,
    forbiddenSameStop: Array.from({ length: stopCount }, () => (rand() < 0.2 ? 1 : 0)),
    sameStopTransferMinimum: rand() < 0.5 ? Array.from({ length: stopCount }, () => 10 * int(3)) : undefined,
    minimumTransferBufferSeconds: rand() < 0.5 ? 10 * int(3) : undefined,
    canBoard: Array.from({ length: segmentTotal }, () => (rand() < 0.9 ? 1 : 0)),
    canAlight: Array.from({ length: segmentTotal }, () => (rand() < 0.9 ? 1 : 0)),
  };
}

const randomCity = (rand) => timetable(randomCityPlan(rand));

module.exports = { randomCity, randomCityPlan };
