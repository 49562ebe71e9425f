'use strict';
// Realtime changes on a real feed: the RNV weekday of the real-feed test. Canceling the trip of
// a journey's first ride makes the rebuilt kernel avoid it and arrive no earlier; replacing that
// trip by its own calls 300 s later moves its compiled segments, and the kernel rides it then.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kernel = require('../..');
const { loadCity } = require('../../tools/lib/city');
const { realtimeInput, tripCalls } = require('../../tools/lib/realtime');
const { sharedData } = require('./helpers/data');

const FEED = sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip');
const DATE = '2016-11-15';
const SHIFT = 300;

const query = (origin, destination, departure) => ({
  originStops: [origin], originWalkSeconds: [0], originCandidateIndices: [0],
  destinationStops: [destination], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
  departure, horizon: departure + 6 * 3600, allowPreRideTransfers: true,
});
const ridden = (answer) => [...answer.chainTripOrCandidate].filter((_, k) => answer.chainKinds[k] === 2);

test('canceled and delayed trips on the RNV weekday', { skip: !FEED && 'not in the shared data folder' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-rnv-realtime-'));
  try {
    execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'tools', 'gtfs-to-store.js'), FEED, DATE, dir],
      { stdio: 'ignore' });
    const { timetable, input } = loadCity(path.join(dir, 'city.json')).readKernelInput(kernel);
    const resident = new kernel.TimetableKernel(input);
    const trips = timetable.tripStart.length - 1;
    // A trip whose segments join stop to stop, so that its calls say all its segments say.
    const joined = (t) => {
      for (let i = timetable.tripStart[t] + 1; i < timetable.tripStart[t + 1]; i += 1) {
        if (timetable.toStop[i - 1] !== timetable.fromStop[i]) return false;
      }
      return timetable.tripStart[t + 1] - timetable.tripStart[t] >= 2;
    };

    // A known journey: from the first stop of a trip at its departure to its last stop; its
    // first ride is the trip to change.
    let journey;
    for (const start of [10, 500, 1500, 3000, 5000]) {
      const t = start % trips;
      const first = timetable.tripStart[t];
      const last = timetable.tripStart[t + 1] - 1;
      const q = query(timetable.fromStop[first], timetable.toStop[last], timetable.departureSeconds[first]);
      const answer = resident.routeScalarCsa(q);
      if (answer.status === 'ready' && ridden(answer).length > 0 && joined(ridden(answer)[0])) {
        journey = { q, answer, trip: ridden(answer)[0] };
        break;
      }
    }
    assert.ok(journey, 'a journey whose first ride is a joined trip');
    const rebuilt = (changes) => {
      const compiled = kernel.compileRealtimeTimetable(realtimeInput(timetable, changes));
      return { compiled, resident: new kernel.TimetableKernel({ ...input, ...compiled }) };
    };

    // Canceled: never ridden, never earlier.
    const canceled = rebuilt({ canceled: [journey.trip] });
    assert.equal(canceled.compiled.tripStart[journey.trip], canceled.compiled.tripStart[journey.trip + 1]);
    const detour = canceled.resident.routeScalarCsa(journey.q);
    assert.ok(!ridden(detour).includes(journey.trip));
    if (detour.bestArrival !== undefined) assert.ok(detour.bestArrival >= journey.answer.bestArrival);

    // Delayed: replaced by its calls 300 s later.
    const calls = tripCalls(timetable, journey.trip, SHIFT);
    const delayed = rebuilt({ replacements: [{ trip: journey.trip, stops: calls }] });
    assert.deepEqual([...delayed.compiled.realtimeTripIndices], [journey.trip]);
    const first = timetable.tripStart[journey.trip];
    const count = timetable.tripStart[journey.trip + 1] - first;
    const from = delayed.compiled.tripStart[journey.trip];
    assert.equal(delayed.compiled.tripStart[journey.trip + 1] - from, count);
    for (let k = 0; k < count; k += 1) {
      assert.equal(delayed.compiled.departureSeconds[from + k], timetable.departureSeconds[first + k] + SHIFT);
      assert.equal(delayed.compiled.arrivalSeconds[from + k], timetable.arrivalSeconds[first + k] + SHIFT);
      assert.equal(delayed.compiled.fromStop[from + k], timetable.fromStop[first + k]);
      assert.equal(delayed.compiled.toStop[from + k], timetable.toStop[first + k]);
    }
    const newDeparture = timetable.departureSeconds[first] + SHIFT;
    const newArrival = timetable.arrivalSeconds[first + count - 1] + SHIFT;
    const later = delayed.resident.routeScalarCsa(
      query(timetable.fromStop[first], timetable.toStop[first + count - 1], newDeparture));
    assert.equal(later.status, 'ready');
    assert.ok(later.bestArrival <= newArrival, `${later.bestArrival} <= ${newArrival}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
