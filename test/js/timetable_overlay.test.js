'use strict';
// routeOverlayManyCsa through the JavaScript surface: its checks in order with their texts,
// the expansion of services into runs, boarding rules at overlay stops, the result shape and
// certification of the best journey.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel } = require('../..');
const { timetable } = require('./helpers/timetable');

const fails = (call, message) =>
  assert.throws(call, (e) => e instanceof Error && e.code === 'GenericFailure' && e.message === message, message);

// One overlay direction of three stops (offsets 0, 300, 900) over a kernel of `stopCount` base
// stops with no service; origin and destination are its first and last overlay stop.
function overlayQuery(stopCount, overrides = {}) {
  return {
    originStops: [stopCount], originWalkSeconds: [0], destinationOffsets: [0, 1], destinationStops: [stopCount + 2],
    destinationWalkSeconds: [0], excludedTrips: [], departure: 3600, horizon: 7200, allowPreRideTransfers: false,
    overlayStopCount: 3, overlayBaseStops: [-1, -1, -1], directionOffsets: [0, 3], directionStops: [0, 1, 2],
    directionStopOffsetsSeconds: [0, 300, 900], serviceStartSeconds: [0], serviceEndSeconds: [86400],
    serviceHeadwaySeconds: [600], supplementalTransferOffsets: new Array(stopCount + 4).fill(0),
    supplementalTransferTo: [], supplementalTransferDuration: [], ...overrides,
  };
}

const RESULT_KEYS = ['timetable', 'overlayConnections', 'overlayRuns', 'overlayRunDirections', 'supplementalTransferEdges',
  'compileNs', 'scanNs', 'transientBytes', 'workspaceBytes', 'lexicographicCertified', 'qualityQueryNs', 'qualityBytes'];

test('overlay and query checks run in order with their exact texts', () => {
  const kernel = new TimetableKernel(timetable({ stopCount: 2, trips: [{ stops: [0, 1], times: [[100, 200]] }] }));
  const q = (o) => overlayQuery(2, o);
  const time = (label) => `Ondu timetable overlay ${label} must be a finite non-negative u32 time.`;
  const cases = [
    [{ overlayStopCount: 4097 }, 'Ondu timetable overlay exceeds the 4096-stop query limit.'],
    [{ overlayBaseStops: [-1, -1] }, 'Ondu timetable overlay stop identities are inconsistent.'],
    [{ overlayBaseStops: [-1, -2, 0] }, 'Ondu timetable overlay stop identities are inconsistent.'],
    [{ overlayBaseStops: [2, -1, 0] }, 'Ondu timetable overlay stop identities are inconsistent.'],
    [{ directionOffsets: [0, 2] }, 'Ondu timetable overlay direction arrays are inconsistent.'],
    [{ directionStops: [0, 1, 3] }, 'Ondu timetable overlay direction arrays are inconsistent.'],
    [{ directionCanBoard: [1, 1] }, 'Ondu timetable overlay direction arrays are inconsistent.'],
    [{ serviceHeadwaySeconds: [] }, 'Ondu timetable overlay direction arrays are inconsistent.'],
    [{ departure: -1 }, time('query departure')],
    [{ horizon: 2 ** 32 }, time('query horizon')],
    [{ directionOffsets: [0, 1, 3], serviceStartSeconds: [0, 0], serviceEndSeconds: [9, 9], serviceHeadwaySeconds: [1, 1] },
      'Each Ondu timetable overlay direction must contain at least two stops.'],
    [{ directionStopOffsetsSeconds: [5, 300, 900] }, 'Ondu timetable overlay stop offsets must start at zero and be finite and nondecreasing.'],
    [{ directionStopOffsetsSeconds: [0, 300, 200] }, 'Ondu timetable overlay stop offsets must start at zero and be finite and nondecreasing.'],
    [{ directionStopOffsetsSeconds: [0, 240, 600], directionArrivalOffsetsSeconds: [0, 300, 600] },
      'Ondu timetable overlay arrivals must fall between adjacent departures.'],
    [{ directionStopOffsetsSeconds: [0, 240, 600], directionArrivalOffsetsSeconds: [0, 200, 230] },
      'Ondu timetable overlay arrivals must fall between adjacent departures.'],
    [{ serviceHeadwaySeconds: [0] }, 'Ondu timetable overlay service windows and headways are inconsistent.'],
    [{ serviceEndSeconds: [-1] }, 'Ondu timetable overlay service windows and headways are inconsistent.'],
    [{ serviceEndSeconds: [2 ** 32] }, time('service end')],
    [{ directionStopOffsetsSeconds: [0, 300, 2 ** 32], horizon: 4294967295 }, time('connection arrival')],
    [{ departure: 2 ** 32 - 1, horizon: 2 ** 32 - 1, directionStopOffsetsSeconds: [0, 300, 900] ,
      serviceStartSeconds: [2 ** 31], serviceHeadwaySeconds: [1e-9], serviceEndSeconds: [2 ** 32 - 1] },
      'Ondu timetable overlay service expansion exceeds the finite run domain.'],
    // The runs that could reach the departure lie beyond the 64-bit run index.
    [{ directionStopOffsetsSeconds: [0, 1, 10000], serviceHeadwaySeconds: [1e-300], serviceEndSeconds: [10000] },
      'Ondu timetable overlay service instance overflowed.'],
    [{ supplementalTransferOffsets: [0, 0, 0, 0, 0] }, 'Ondu timetable overlay supplemental transfer arrays are inconsistent.'],
    [{ supplementalTransferOffsets: [0, 0, 0, 0, 0, 1], supplementalTransferTo: [5], supplementalTransferDuration: [0] },
      'Ondu timetable overlay supplemental transfer arrays are inconsistent.'],
    // The query's own checks come after every overlay check.
    [{ allowPostRideTransfers: [true, true], overlayStopCount: 4097 }, 'Ondu timetable overlay exceeds the 4096-stop query limit.'],
    [{ allowPostRideTransfers: [true, true], originStops: [9] }, 'Ondu timetable terminal transfer flags must match destinations.'],
    [{ originStops: [5] }, 'Ondu overlay one-to-many timetable query arrays or bounds are inconsistent.'],
    [{ destinationWalkSeconds: [-0.5] }, 'Ondu overlay one-to-many timetable query arrays or bounds are inconsistent.'],
    [{ excludedTrips: [1] }, 'Ondu overlay one-to-many timetable query arrays or bounds are inconsistent.'],
    [{ destinationCandidateIndices: [1, 2] }, 'Ondu overlay candidate-index arrays are inconsistent.'],
    [{ maximumBoardings: 33 }, 'maximumBoardings must be between 1 and 32.'],
    [{ maximumBoardings: 2 ** 32 + 1 }, 'maximumBoardings must be between 1 and 32.'],
  ];
  for (const [change, message] of cases) fails(() => kernel.routeOverlayManyCsa(q(change)), message);
  assert.throws(() => kernel.routeOverlayManyCsa(q({ directionCanBoard: [1, 256, 1] })),
    (e) => e.code === 'GenericFailure' && e.message.endsWith('on TimetableOverlayManyQueryInput.directionCanBoard'));
  // Accepted edges: 4096 overlay stops, identity -1, the last overlay stop, -0 first offset, no directions.
  const many = q({ overlayStopCount: 4096, overlayBaseStops: new Array(4096).fill(-1),
    supplementalTransferOffsets: new Array(2 + 4096 + 1).fill(0), destinationStops: [2 + 4095] });
  assert.equal(kernel.routeOverlayManyCsa(many).timetable.status, 'complete');
  assert.equal(kernel.routeOverlayManyCsa(q({ directionStopOffsetsSeconds: [-0, 300, 900] })).overlayRuns, 7);
  const none = kernel.routeOverlayManyCsa(q({ directionOffsets: [0], directionStops: [], directionStopOffsetsSeconds: [],
    serviceStartSeconds: [], serviceEndSeconds: [], serviceHeadwaySeconds: [] }));
  assert.deepEqual([none.overlayConnections, none.overlayRuns, none.timetable.bestArrivals], [0, 0, [Infinity]]);
});

test('services expand into numbered runs between the rounded departure and horizon', () => {
  const kernel = new TimetableKernel(timetable({ stopCount: 2 }));
  // Departure 3600, headway 600, offsets 0/300/900: run k = 5 (start 3000) gives no connection
  // and no number; k = 6 (start 3600) is run 0 with both its connections.
  const first = kernel.routeOverlayManyCsa(overlayQuery(2, { horizon: 3900 }));
  assert.deepEqual([first.overlayConnections, first.overlayRuns, first.overlayRunDirections], [2, 1, [0]]);
  const ridden = kernel.routeOverlayManyCsa(overlayQuery(2, { horizon: 4500, destinationStops: [3] }));
  assert.deepEqual(ridden.timetable.chainTripOrCandidate, [0, -2]);
  assert.deepEqual(ridden.timetable.chainArrivals, [3600, 3900]);
  assert.deepEqual(ridden.timetable.chainDurations, [0, 0]);
  // A run cut by the horizon: the second connection of run 0 departs at 3900 + 600 after it.
  const wide = kernel.routeOverlayManyCsa(overlayQuery(2, { horizon: 4499 }));
  assert.deepEqual([wide.overlayConnections, wide.overlayRuns], [3, 2]);
  assert.deepEqual(wide.timetable.bestArrivals, [Infinity]);
  const reaching = kernel.routeOverlayManyCsa(overlayQuery(2, { horizon: 4500 }));
  assert.deepEqual(reaching.timetable.bestArrivals, [4500]);
  // Times are compared unrounded with the rounded query departure: 3599.6 is too early for 3600.
  const early = kernel.routeOverlayManyCsa(overlayQuery(2, { serviceStartSeconds: [3599.6], serviceEndSeconds: [3599.6], horizon: 3600 }));
  assert.equal(early.overlayConnections, 0);
  // A headway of a microsecond ends at once: the runs that can give no connection are jumped over.
  const dense = kernel.routeOverlayManyCsa(overlayQuery(2, { serviceHeadwaySeconds: [1e-6], horizon: 3600 }));
  assert.ok(dense.overlayRuns >= 1 && dense.overlayConnections === dense.overlayRuns);
  fails(() => kernel.routeOverlayManyCsa(overlayQuery(2, { serviceHeadwaySeconds: [1e-6], horizon: 3601 })),
    'Ondu timetable overlay exceeds the 1000000-connection query limit.');
  // The list figures count room, which grows 0, 4, 8, ...: 4 connections fit the first room, 5 do not.
  const four = kernel.routeOverlayManyCsa(overlayQuery(2, { horizon: 4500 }));
  assert.deepEqual([four.overlayConnections, four.overlayRuns, four.transientBytes], [4, 2, 40 * 4 + 4 * 4]);
  const five = kernel.routeOverlayManyCsa(overlayQuery(2, { horizon: 4800 }));
  assert.deepEqual([five.overlayConnections, five.overlayRuns, five.transientBytes], [5, 3, 40 * 8 + 4 * 4]);
  assert.deepEqual(Object.keys(five), RESULT_KEYS);
});

test('overlay stops board by their base stop\'s rules and supplemental transfers land where they should', () => {
  // Base: stop 0 -> 1 arriving 100. Overlay stop 2 stands at base stop 1 (or at none), and a
  // direction leaves it at 100 + 60 for overlay stop 3.
  const base = (forbidden) => new TimetableKernel(timetable({
    stopCount: 2, trips: [{ stops: [0, 1], times: [[50, 100]] }], forbiddenSameStop: [0, forbidden],
    sameStopTransferMinimum: [0, 30], minimumTransferBufferSeconds: 20,
  }));
  const query = (identity, departureOffset, overrides = {}) => ({
    originStops: [0], originWalkSeconds: [0], destinationOffsets: [0, 1], destinationStops: [3], destinationWalkSeconds: [0],
    excludedTrips: [], departure: 0, horizon: 1000, allowPreRideTransfers: false, overlayStopCount: 2,
    overlayBaseStops: [identity, -1], directionOffsets: [0, 2], directionStops: [0, 1], directionStopOffsetsSeconds: [0, 60],
    serviceStartSeconds: [departureOffset], serviceEndSeconds: [departureOffset], serviceHeadwaySeconds: [1],
    // 1 -> 2 in zero seconds: the rider stays "alighted" at base stop 1.
    supplementalTransferOffsets: [0, 0, 1, 1, 1], supplementalTransferTo: [2], supplementalTransferDuration: [0],
    ...overrides,
  });
  const arrival = (kernel, q) => kernel.routeOverlayManyCsa(q).timetable.bestArrivals[0];
  // Standing at stop 1: buffer 20 plus same-stop 30 after alighting at 100.
  assert.equal(arrival(base(0), query(1, 150)), 210);
  assert.equal(arrival(base(0), query(1, 149)), Infinity);
  assert.equal(arrival(base(1), query(1, 150)), Infinity);  // stop 1 forbids boarding straight after alighting
  // Standing nowhere: the buffer alone.
  assert.equal(arrival(base(1), query(-1, 120)), 180);
  assert.equal(arrival(base(1), query(-1, 119)), Infinity);

  // Before any ride a supplemental transfer makes its target a further origin, here earlier than
  // the second origin's own seed: the journey starts with the first origin and the walk.
  const kernel = base(0);
  const seeded = kernel.routeOverlayManyCsa(query(-1, 120, {
    originStops: [0, 2], originWalkSeconds: [0, 10], originCandidateIndices: [7, 8], allowPreRideTransfers: true,
    supplementalTransferOffsets: [0, 1, 1, 1, 1], supplementalTransferTo: [2], supplementalTransferDuration: [5],
  }));
  assert.deepEqual(seeded.timetable.chainKinds, [3, 1, 2]);
  assert.deepEqual(seeded.timetable.chainTripOrCandidate, [7, -1, -2]);
});

test('the best journey is certified on a temporary kernel, or the reason says why not', () => {
  // Base: 0 -> 1 arriving 100; overlay: stop 2 at base 1, runs every 100 s to stop 3 at base 0.
  const kernel = new TimetableKernel(timetable({ stopCount: 2, trips: [{ stops: [0, 1], times: [[50, 100]] }] }));
  const query = (overrides = {}) => ({
    originStops: [0], originWalkSeconds: [4.5], destinationOffsets: [0, 1], destinationStops: [3], destinationWalkSeconds: [10],
    excludedTrips: [], departure: 0, horizon: 2000, allowPreRideTransfers: false, overlayStopCount: 2, overlayBaseStops: [1, 0],
    directionOffsets: [0, 2], directionStops: [0, 1], directionStopOffsetsSeconds: [0, 60], serviceStartSeconds: [0],
    serviceEndSeconds: [1000], serviceHeadwaySeconds: [100],
    supplementalTransferOffsets: [0, 0, 1, 1, 1], supplementalTransferTo: [2], supplementalTransferDuration: [0],
    destinationCandidateIndices: [42], certifyJourney: true, ...overrides,
  });
  const certified = kernel.routeOverlayManyCsa(query());
  assert.equal(certified.lexicographicCertified, true);
  assert.ok(certified.qualityBytes > 0 && certified.qualityQueryNs > 0);
  assert.equal(certified.qualityReason, undefined);
  assert.deepEqual(certified.timetable.chainTripOrCandidate, [0, 0, -1, -3]);
  assert.equal(certified.timetable.bestArrival, undefined);
  assert.deepEqual(certified.timetable.bestArrivals, [170]);
  assert.equal(certified.timetable.bestDestinationIndex, 42);

  // The temporary kernel applies the scan's rules at an overlay stop: standing at a base stop that
  // forbids boarding straight after alighting, the rider who walked there in zero seconds may
  // not take the 110 run, so the 500 run's arrival is certified (not beaten by a forbidden one).
  const closed = new TimetableKernel(timetable({ stopCount: 2, trips: [{ stops: [0, 1], times: [[50, 100]] }],
    forbiddenSameStop: [0, 1] }));
  const strict = closed.routeOverlayManyCsa(query({
    originWalkSeconds: [0], destinationWalkSeconds: [0], overlayBaseStops: [1, -1], serviceStartSeconds: [110],
    serviceEndSeconds: [500], serviceHeadwaySeconds: [390], supplementalTransferOffsets: [0, 0, 2, 2, 2],
    supplementalTransferTo: [2, 2], supplementalTransferDuration: [0, 60],
  }));
  assert.deepEqual([strict.timetable.bestArrivals[0], strict.lexicographicCertified, strict.qualityReason], [560, true, undefined]);

  // Two destinations skip the measure; so does a query without certifyJourney.
  for (const change of [{ destinationOffsets: [0, 1, 1] , allowPostRideTransfers: undefined }, { certifyJourney: false }]) {
    const skipped = kernel.routeOverlayManyCsa(query(change));
    assert.deepEqual([skipped.lexicographicCertified, skipped.qualityQueryNs, skipped.qualityBytes, 'qualityReason' in skipped],
      [false, 0, 0, false]);
  }
  // Overlay times above what a kernel holds break the temporary kernel: the call still answers.
  const late = kernel.routeOverlayManyCsa(query({ departure: 1048600, horizon: 1049000, serviceStartSeconds: [1048600],
    serviceEndSeconds: [1048700], originStops: [2], originWalkSeconds: [0] }));
  assert.equal(late.lexicographicCertified, false);
  assert.equal(late.qualityReason, 'Ondu timetable kernel arrays are inconsistent.');
  assert.equal(late.timetable.status, 'complete');
  assert.equal(late.timetable.bestArrivals[0], 1048670);
});
