'use strict';
// Latest departures, many-to-one queries and matrices across the boundary: which scans a
// capped arrive-by query runs (seen in its summed counters), the checks of each record in
// order with their exact messages and limits, result shapes, and certified journeys on a
// hand-built city whose one best journey walks at both ends, leaves a run at a stop change
// and changes at a stop that is closed to same-stop changes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel } = require('../..');
const { timetable, smallCity, scalarQuery } = require('./helpers/timetable');

const COUNTERS = ['scannedDepartures', 'relaxedStops', 'expandedTripRuns', 'dominatedTripBoardings',
  'explicitTransferChecks'];
const ARRIVE_BY_KEYS = ['supported', 'status', 'candidateCount', 'verifiedCandidates', 'queryNs', 'engineQueryNs',
  ...COUNTERS];
const MANY_TO_ONE_KEYS = ['latestDepartures', 'queryNs', 'scannedDepartures', 'excludedDepartures', 'relaxedStops',
  'expandedTripRuns', 'dominatedTripBoardings', 'explicitTransferChecks'];
const MATRIX_KEYS = ['times', 'forwardSearches', 'reverseSearches', 'queryNs', ...COUNTERS];

// smallCity: 0 -> 2 (trip 0, 100-230), 2 -> 3 (trip 1, 300-360), footpath 3 -> 4, 4 -> 5 (trip 2, 500-560).
function arriveBy(overrides = {}) {
  return {
    originStops: [0], originWalkSeconds: [0], originCandidateIndices: [0],
    destinationStops: [5], destinationWalkSeconds: [0], destinationCandidateIndices: [0],
    earliest: 0, deadline: 600, allowPreRideTransfers: false, allowPostRideTransfers: false, ...overrides,
  };
}
function manyToOne(overrides = {}) {
  return {
    originOffsets: [0, 1], originStops: [0], originWalkSeconds: [0], allowPreRideTransfers: [false],
    destinationStops: [5], destinationWalkSeconds: [0], earliest: 0, deadline: 600, excludedTrips: [], ...overrides,
  };
}
function matrix(overrides = {}) {
  return {
    originOffsets: [0, 1], originStops: [0], originWalkSeconds: [0], allowPreRideTransfers: [false],
    destinationOffsets: [0, 1], destinationStops: [5], destinationWalkSeconds: [0],
    departure: 0, horizon: 600, arriveBy: false, ...overrides,
  };
}

const sum = (...results) => Object.fromEntries(COUNTERS.map((c) => [c, results.reduce((s, r) => s + r[c], 0)]));
const countersOf = (result) => Object.fromEntries(COUNTERS.map((c) => [c, result[c]]));

test('a capped arrive-by query without end transfers sums the counters of the scans it ran', () => {
  const kernel = new TimetableKernel(smallCity());
  const uncapped = kernel.routeArriveByCsa(arriveBy());
  assert.equal(uncapped.latestDeparture, 100);
  const forward = kernel.routeScalarCsa({
    ...arriveBy(), departure: 100, horizon: 600, earliest: undefined, deadline: undefined,
  });
  assert.equal(forward.bestBoardings, 3);

  // Three rides within a cap of 3: the forward query confirms the uncapped answer.
  const confirmed = kernel.routeArriveByCsa(arriveBy({ maximumBoardings: 3 }));
  assert.equal(confirmed.latestDeparture, 100);
  assert.deepEqual(countersOf(confirmed), sum(uncapped, forward));

  // Two rides are not enough: the many-to-one scan answers, after the two others.
  const many = kernel.routeArriveByManyCsa(manyToOne({ maximumBoardings: 2, allowPostRideTransfers: false }));
  assert.deepEqual(many.latestDepartures, [-Infinity]);
  const fallen = kernel.routeArriveByCsa(arriveBy({ maximumBoardings: 2 }));
  assert.equal(fallen.status, 'blocked');
  assert.equal('latestDeparture' in fallen, false);
  assert.deepEqual(countersOf(fallen), sum(uncapped, forward, many));

  // An uncapped "blocked" is the answer at once.
  const nowhere = arriveBy({ destinationStops: [0] });
  const blocked = kernel.routeArriveByCsa(nowhere);
  assert.deepEqual(countersOf(kernel.routeArriveByCsa({ ...nowhere, maximumBoardings: 1 })), countersOf(blocked));

  // With an end transfer allowed only the many-to-one scan runs.
  const open = kernel.routeArriveByCsa(arriveBy({ maximumBoardings: 3, allowPreRideTransfers: true }));
  const alone = kernel.routeArriveByManyCsa(manyToOne({ maximumBoardings: 3, allowPreRideTransfers: [true],
    allowPostRideTransfers: false }));
  assert.deepEqual(alone.latestDepartures, [100]);
  assert.equal(open.latestDeparture, 100);
  assert.deepEqual(countersOf(open), countersOf(alone));
});

test('arrive-by, many-to-one and matrix results keep their keys in order and leave absent ones out', () => {
  const kernel = new TimetableKernel(smallCity());
  const ready = kernel.routeArriveByCsa(arriveBy());
  assert.deepEqual(Object.keys(ready), [...ARRIVE_BY_KEYS, 'latestDeparture']);
  assert.equal(ready.supported, true);
  assert.equal(ready.candidateCount, 1);
  assert.equal(ready.verifiedCandidates, 1);
  const blocked = kernel.routeArriveByCsa(arriveBy({ deadline: 559 }));
  assert.deepEqual(Object.keys(blocked), ARRIVE_BY_KEYS);
  assert.equal(blocked.status, 'blocked');
  assert.equal(blocked.candidateCount, 0);

  const many = kernel.routeArriveByManyCsa(manyToOne({
    originOffsets: [0, 1, 1, 2], originStops: [0, 5], originWalkSeconds: [30, 0], allowPreRideTransfers: [false, true, false],
  }));
  assert.deepEqual(Object.keys(many), MANY_TO_ONE_KEYS);
  // An empty group and an origin at the destination itself (no ride) reach nothing.
  assert.deepEqual(many.latestDepartures, [70, -Infinity, -Infinity]);

  const plain = kernel.routeMatrixCsa(matrix());
  assert.deepEqual(Object.keys(plain), MATRIX_KEYS);
  assert.deepEqual(plain.times, [560]);
  const withJourneys = kernel.routeMatrixCsa(matrix({ includeJourneys: true }));
  assert.deepEqual(Object.keys(withJourneys), [...MATRIX_KEYS, 'journeys']);
  const [journey] = withJourneys.journeys;
  assert.deepEqual(Object.keys(journey),
    ['departure', 'arrival', 'boardings', 'walkingSeconds', 'rideSeconds', 'waitingSeconds', 'legs']);
  assert.deepEqual(Object.keys(journey.legs[0]), ['kind', 'departure', 'arrival', 'toStop']);
  assert.deepEqual(Object.keys(journey.legs[1]),
    ['kind', 'departure', 'arrival', 'fromStop', 'toStop', 'trip', 'boardSequence', 'alightSequence']);
  assert.deepEqual(Object.keys(journey.legs.at(-1)), ['kind', 'departure', 'arrival', 'fromStop']);
});

function fails(call, message, code = 'GenericFailure') {
  assert.throws(call, (e) => e instanceof Error && e.code === code && e.message === message, message);
}

test('a maximumBoardings that is not a whole number is refused as out of range, not carried into it', () => {
  // The host's 32-bit conversion carries 4294967297 to 1, -4294967294 to 2 and 1.5 to 1, while
  // 2^32 and NaN become 0; every capped query refuses each of them alike.
  const kernel = new TimetableKernel(smallCity());
  const capMessage = 'maximumBoardings must be between 1 and 32.';
  const queries = {
    routeScalarCsa: (maximumBoardings) => scalarQuery({ maximumBoardings }),
    routeManyCsa: (maximumBoardings) => ({
      originStops: [0], originWalkSeconds: [0], destinationOffsets: [0, 1], destinationStops: [5], destinationWalkSeconds: [0],
      excludedTrips: [], departure: 0, horizon: 600, allowPreRideTransfers: false, maximumBoardings,
    }),
    routeArriveByCsa: (maximumBoardings) => arriveBy({ maximumBoardings }),
    routeArriveByManyCsa: (maximumBoardings) => manyToOne({ maximumBoardings }),
    routeMatrixCsa: (maximumBoardings) => matrix({ maximumBoardings }),
  };
  const refused = [2 ** 32 + 1, 2 ** 32 + 3, -4294967294, -4294967295, 1.5, 32.5, 0.999, 2 ** 32, NaN, -0, Infinity, 2 ** 53 + 2];
  for (const [method, query] of Object.entries(queries)) {
    for (const maximumBoardings of refused) fails(() => kernel[method](query(maximumBoardings)), capMessage);
    for (const maximumBoardings of [1, 3, 32]) assert.doesNotThrow(() => kernel[method](query(maximumBoardings)), `${method} ${maximumBoardings}`);
  }
});

test('arrive-by and many-to-one checks run in order with their messages', () => {
  const kernel = new TimetableKernel(smallCity());
  const arriveByMessage = 'Ondu arrive-by query arrays or bounds are inconsistent.';
  const manyMessage = 'Ondu arrive-by many-to-one query arrays or bounds are inconsistent.';
  const capMessage = 'maximumBoardings must be between 1 and 32.';
  const arriveByCases = [
    [{ originCandidateIndices: [] }, arriveByMessage],
    [{ destinationWalkSeconds: [0, 1] }, arriveByMessage],
    [{ originStops: [6] }, arriveByMessage],
    [{ destinationStops: [6] }, arriveByMessage],
    [{ originWalkSeconds: [NaN] }, arriveByMessage],
    [{ destinationWalkSeconds: [-1] }, arriveByMessage],
    [{ earliest: -1 }, arriveByMessage],
    [{ earliest: NaN }, arriveByMessage],
    [{ earliest: 601 }, arriveByMessage],
    [{ deadline: Infinity }, arriveByMessage],
    [{ maximumBoardings: 0 }, capMessage],
    [{ maximumBoardings: 33 }, capMessage],
    [{ maximumBoardings: 0, originStops: [9] }, arriveByMessage],
  ];
  for (const [change, message] of arriveByCases) fails(() => kernel.routeArriveByCsa(arriveBy(change)), message);
  for (const change of [{ earliest: -0, originWalkSeconds: [-0] }, { earliest: 600 }, { maximumBoardings: 32 }]) {
    assert.equal(kernel.routeArriveByCsa(arriveBy(change)).supported, true);
  }
  fails(() => kernel.routeArriveByCsa(arriveBy({ allowPreRideTransfers: undefined })),
    'Missing field `allowPreRideTransfers`', 'InvalidArg');

  const manyCases = [
    [{ originOffsets: [0] }, manyMessage],
    [{ originOffsets: [1, 1] }, manyMessage],
    [{ originOffsets: [0, 0] }, manyMessage],
    [{ originOffsets: [0, 1, 0, 1], allowPreRideTransfers: [false, false, false] }, manyMessage],
    [{ originWalkSeconds: [] }, manyMessage],
    [{ allowPreRideTransfers: [false, true] }, manyMessage],
    [{ destinationWalkSeconds: [] }, manyMessage],
    [{ originStops: [6] }, manyMessage],
    [{ destinationStops: [6] }, manyMessage],
    [{ destinationWalkSeconds: [Infinity] }, manyMessage],
    [{ excludedTrips: [3] }, manyMessage],
    [{ earliest: 700 }, manyMessage],
    [{ deadline: NaN }, manyMessage],
    [{ maximumBoardings: 33 }, capMessage],
    [{ maximumBoardings: 33, excludedTrips: [3] }, manyMessage],
  ];
  for (const [change, message] of manyCases) fails(() => kernel.routeArriveByManyCsa(manyToOne(change)), message);

  // 100,000 origin groups are accepted, one more is not.
  const groups = (n) => ({
    originOffsets: new Array(n + 1).fill(0), originStops: [], originWalkSeconds: [],
    allowPreRideTransfers: new Array(n).fill(false),
  });
  assert.equal(kernel.routeArriveByManyCsa(manyToOne(groups(100000))).latestDepartures.length, 100000);
  fails(() => kernel.routeArriveByManyCsa(manyToOne(groups(100001))), manyMessage);
  const excluded = kernel.routeArriveByManyCsa(manyToOne({ excludedTrips: [2], maximumBoardings: 3 }));
  assert.deepEqual(excluded.latestDepartures, [-Infinity]);
  assert.ok(excluded.excludedDepartures >= 1);
});

test('matrix checks: terminal flags first, then the matrix message, 100,000 cells at most', () => {
  const kernel = new TimetableKernel(smallCity());
  const flagsMessage = 'Ondu timetable terminal transfer flags must match destinations.';
  const matrixMessage = 'Ondu timetable matrix arrays or size are inconsistent.';
  const cases = [
    [{ allowPostRideTransfers: [true, false] }, flagsMessage],
    [{ allowPostRideTransfers: [], originOffsets: [0] }, flagsMessage],
    [{ destinationOffsets: [], allowPostRideTransfers: [] }, matrixMessage],
    [{ originOffsets: [0] }, matrixMessage],
    [{ originOffsets: [0, 2] }, matrixMessage],
    [{ destinationOffsets: [1, 1] }, matrixMessage],
    [{ originOffsets: [0, 1, 0, 1], allowPreRideTransfers: [false, false, false] }, matrixMessage],
    [{ originWalkSeconds: [] }, matrixMessage],
    [{ destinationWalkSeconds: [1, 2] }, matrixMessage],
    [{ allowPreRideTransfers: [] }, matrixMessage],
    // Stops, walks and times are the searches' to check.
    [{ originStops: [6] }, 'Ondu one-to-many timetable query arrays or bounds are inconsistent.'],
    [{ originStops: [6], arriveBy: true }, 'Ondu arrive-by many-to-one query arrays or bounds are inconsistent.'],
    [{ horizon: -1, arriveBy: true, allowPostRideTransfers: [false] }, 'Ondu arrive-by query arrays or bounds are inconsistent.'],
    [{ maximumBoardings: 0, includeJourneys: true, allowPostRideTransfers: [false] }, 'maximumBoardings must be between 1 and 32.'],
  ];
  for (const [change, message] of cases) fails(() => kernel.routeMatrixCsa(matrix(change)), message);

  const empty = (origins, destinations, arriveBy) => kernel.routeMatrixCsa(matrix({
    originOffsets: new Array(origins + 1).fill(0), originStops: [], originWalkSeconds: [],
    allowPreRideTransfers: new Array(origins).fill(false),
    destinationOffsets: new Array(destinations + 1).fill(0), destinationStops: [], destinationWalkSeconds: [], arriveBy,
  }));
  const forward = empty(1000, 100, false);
  assert.equal(forward.times.length, 100000);
  assert.ok(forward.times.every((t) => t === Infinity));
  assert.equal(forward.forwardSearches, 1000);
  const reverse = empty(1000, 100, true);
  assert.ok(reverse.times.every((t) => t === -Infinity));
  assert.equal(reverse.reverseSearches, 100);
  fails(() => empty(1000, 101, false), matrixMessage);
  assert.equal('journeys' in forward, false);
});

test('the matrix answers rows, columns or single pairs, and certification adds its searches', () => {
  const kernel = new TimetableKernel(smallCity());
  // 1 by 1 without end transfers, forward with journeys: the scalar query needs three rides,
  // more than the cap, so the row search answers alone (the scalar's work is not added).
  const single = matrix({ allowPostRideTransfers: [false], includeJourneys: true });
  const capped = kernel.routeMatrixCsa({ ...single, maximumBoardings: 2 });
  const row = kernel.routeManyCsa({
    originStops: [0], originWalkSeconds: [0], destinationOffsets: [0, 1], destinationStops: [5],
    destinationWalkSeconds: [0], excludedTrips: [], departure: 0, horizon: 600, allowPreRideTransfers: false,
    allowPostRideTransfers: [false], maximumBoardings: 2,
  });
  assert.deepEqual(capped.times, [Infinity]);
  assert.deepEqual(capped.journeys, [null]);
  assert.equal(capped.forwardSearches, 1);
  assert.deepEqual(countersOf(capped), countersOf(row));
  const scalar = kernel.routeMatrixCsa(single);
  assert.deepEqual(scalar.times, [560]);
  assert.equal(scalar.forwardSearches, 2, 'the scalar query and the certification');

  // Arrive-by, 3 origin groups by 2 destination groups: one many-to-one search per column.
  const columns = kernel.routeMatrixCsa(matrix({
    arriveBy: true, originOffsets: [0, 1, 2, 3], originStops: [0, 2, 4], originWalkSeconds: [0, 0, 0],
    allowPreRideTransfers: [false, false, false], destinationOffsets: [0, 1, 2], destinationStops: [3, 5],
    destinationWalkSeconds: [0, 0],
  }));
  assert.deepEqual(columns.times, [100, 100, 300, 300, -Infinity, 500]);
  assert.equal(columns.reverseSearches, 2);
  assert.equal(columns.forwardSearches, 0);
  const certified = kernel.routeMatrixCsa(matrix({
    arriveBy: true, originOffsets: [0, 1, 2, 3], originStops: [0, 2, 4], originWalkSeconds: [0, 0, 0],
    allowPreRideTransfers: [false, false, false], destinationOffsets: [0, 1, 2], destinationStops: [3, 5],
    destinationWalkSeconds: [0, 0], includeJourneys: true,
  }));
  assert.equal(certified.reverseSearches, 4);
  assert.equal(certified.journeys[4], null);
  assert.ok(certified.scannedDepartures > columns.scannedDepartures);
});

// One best journey: walk to stop 7, footpath to 0, ride trip 0 and leave it at its stop change
// at stop 2 (alight sequence 1.5), footpath 2 -> 2 (stop 2 is closed to same-stop changes),
// trip 1 to 4, footpath to 5, trip 2 to 6, footpath to 8, walk to the destination.
function journeyCity() {
  return timetable({
    stopCount: 9,
    trips: [
      { runs: [{ segments: [[0, 1, 100, 200], [2, 3, 250, 300]], firstSequence: 1 }] },
      { stops: [2, 4], times: [[400, 500]] },
      { stops: [5, 6], times: [[600, 700]] },
    ],
    transfers: [[7, 0, 20], [2, 2, 30], [4, 5, 60], [6, 8, 40]],
    forbiddenSameStop: [0, 0, 1, 0, 0, 0, 0, 0, 0],
    minimumTransferBufferSeconds: 10,
  });
}

const walk = (departure, arrival, fromStop, toStop) => ({
  kind: 'walk', departure, arrival, ...(fromStop === undefined ? {} : { fromStop }), ...(toStop === undefined ? {} : { toStop }),
});
const ride = (departure, arrival, fromStop, toStop, trip, boardSequence, alightSequence) => ({
  kind: 'ride', departure, arrival, fromStop, toStop, trip, boardSequence, alightSequence,
});
function journeyLegs(start) {
  const s = start;
  return [
    walk(s, s + 15, undefined, 7), walk(s + 15, s + 35, 7, 0), ride(100, 250, 0, 2, 0, 1, 1.5), walk(250, 280, 2, 2),
    ride(400, 500, 2, 4, 1, 1, 1), walk(500, 560, 4, 5), ride(600, 700, 5, 6, 2, 1, 1), walk(700, 740, 6, 8),
    walk(740, 750, 8, undefined),
  ];
}

test('certified journeys walk at both ends, leave a run at a stop change and change at a closed stop', () => {
  const kernel = new TimetableKernel(journeyCity());
  const query = {
    originOffsets: [0, 1, 2], originStops: [7, 1], originWalkSeconds: [15, 0], allowPreRideTransfers: [true, false],
    destinationOffsets: [0, 1, 2], destinationStops: [8, 3], destinationWalkSeconds: [10, 0],
    departure: 0, horizon: 1000, includeJourneys: true,
  };
  const forward = kernel.routeMatrixCsa({ ...query, arriveBy: false });
  assert.deepEqual(forward.times, [750, 300, Infinity, Infinity]);
  assert.deepEqual(forward.journeys[0], {
    departure: 0, arrival: 750, boardings: 3, walkingSeconds: 175, rideSeconds: 350, waitingSeconds: 225,
    legs: journeyLegs(0),
  });
  assert.deepEqual(forward.journeys[1].legs.map((l) => l.kind), ['walk', 'walk', 'ride', 'walk']);
  assert.deepEqual(forward.journeys.slice(2), [null, null]);
  assert.equal(forward.forwardSearches, 2 + 1, 'two rows, one certified row');

  const backward = kernel.routeMatrixCsa({ ...query, arriveBy: true, horizon: 750 });
  assert.deepEqual(backward.times, [65, 65, -Infinity, -Infinity]);
  assert.deepEqual(backward.journeys[0], {
    departure: 65, arrival: 750, boardings: 3, walkingSeconds: 175, rideSeconds: 350, waitingSeconds: 160,
    legs: journeyLegs(65),
  });
  assert.deepEqual(backward.journeys[1].legs.map((l) => l.kind), ['walk', 'walk', 'ride', 'walk']);
  assert.deepEqual(backward.journeys.slice(2), [null, null]);
  assert.equal(backward.reverseSearches, 2 + 2, 'two columns, both certified');
  assert.equal(kernel.routeArriveByCsa({
    originStops: [7], originWalkSeconds: [15], originCandidateIndices: [0], destinationStops: [8],
    destinationWalkSeconds: [10], destinationCandidateIndices: [0], earliest: 0, deadline: 750,
    allowPreRideTransfers: true,
  }).latestDeparture, 65);

  // Without the footpath at either end there is no journey.
  const closedEnds = kernel.routeMatrixCsa({ ...query, allowPreRideTransfers: [false, false],
    allowPostRideTransfers: [false, false], arriveBy: true, horizon: 750 });
  assert.deepEqual(closedEnds.times, [-Infinity, -Infinity, -Infinity, -Infinity]);
  assert.deepEqual(closedEnds.journeys, [null, null, null, null]);
});
