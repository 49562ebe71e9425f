'use strict';
// End to end on a real feed: the RNV Rhein-Neckar GTFS for a weekday inside its calendar goes
// through the sample-data tool, the store reader, the index preparation and the kernel, and
// every ride of the answers matches the feed's own stop_times.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('../..');
const { loadCity } = require('../../tools/lib/city');
const { GtfsFeed } = require('../../tools/lib/gtfs-feed');
const { parseTimeOfDay } = require('../../tools/lib/clock');
const { sharedData } = require('./helpers/data');

const FEED = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
const DATE = '2016-11-15';

test('journeys on the RNV weekday timetable follow the feed\'s stop_times', { skip: !FEED && 'not in the shared data folder' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-rnv-'));
  try {
    execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-store.js'), FEED, DATE, dir],
      { stdio: 'ignore' });
    const city = loadCity(path.join(dir, 'city.json'));
    const { timetable, input, filledStopTimes } = city.readKernelInput(kernel);
    // The tools' reader, which takes the store's schema from its first page, reads what the kernel's does.
    assert.deepEqual(city.readFilledStopTimes(), filledStopTimes);
    const resident = new kernel.TimetableKernel(input);
    assert.equal(timetable.stopCount, 2057);

    // stop_times by trip, keyed by sequence.
    const stopTimes = new Map();
    for (const row of new GtfsFeed(FEED).table('stop_times.txt')) {
      if (!stopTimes.has(row.trip_id)) stopTimes.set(row.trip_id, new Map());
      stopTimes.get(row.trip_id).set(Number(row.stop_sequence), row);
    }
    const stopIndex = new Map(timetable.stopIds.map((id, i) => [id, i]));

    // Ride along a few trips of the day: from a stop of the trip at its departure to a later
    // stop of it. The kernel may find a faster way, never a slower one, and each ride it
    // takes must be a real piece of a real trip.
    const trips = [10, 500, 1500, 3000, 5000].map((t) => t % timetable.tripIds.length);
    let checkedRides = 0;
    for (const t of trips) {
      const first = timetable.tripStart[t];
      const last = timetable.tripStart[t + 1] - 1;
      const offset = timetable.tripServiceDates[t] === DATE ? 0 : -86400;
      const rows = stopTimes.get(timetable.tripIds[t]);
      const from = rows.get(timetable.sequence[first]);
      const lastRow = [...rows.values()].sort((a, b) => Number(a.stop_sequence) - Number(b.stop_sequence)).pop();
      const departure = timetable.departureSeconds[first];
      assert.equal(departure, parseTimeOfDay(from.departure_time) + offset);
      const result = resident.routeScalarCsa({
        originStops: [stopIndex.get(from.stop_id)], originWalkSeconds: [0], originCandidateIndices: [0],
        destinationStops: [stopIndex.get(lastRow.stop_id)], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
        departure, horizon: departure + 6 * 3600, allowPreRideTransfers: true,
      });
      assert.equal(result.status, 'ready', `trip ${timetable.tripIds[t]}`);
      assert.ok(result.bestArrival <= timetable.arrivalSeconds[last], 'no slower than riding the trip');
      result.chainKinds.forEach((kind, k) => {
        if (kind !== 2) return;
        const trip = result.chainTripOrCandidate[k];
        const tripRows = stopTimes.get(timetable.tripIds[trip]);
        const tripOffset = timetable.tripServiceDates[trip] === DATE ? 0 : -86400;
        const board = tripRows.get(result.chainBoardSequences[k]);
        assert.equal(board.stop_id, timetable.stopIds[result.chainFromStops[k]]);
        const alightFrom = Number(result.chainAlightSequences[k]);
        const sequences = [...tripRows.keys()].sort((a, b) => a - b);
        const alight = tripRows.get(sequences[sequences.indexOf(alightFrom) + 1]);
        assert.equal(alight.stop_id, timetable.stopIds[result.chainToStops[k]]);
        assert.equal(result.chainArrivals[k], parseTimeOfDay(alight.arrival_time) + tripOffset);
        checkedRides += 1;
      });
    }
    assert.ok(checkedRides >= trips.length);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
