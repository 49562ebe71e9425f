'use strict';
// The kernel's queries against a plain round-by-round reference on seeded random timetables:
// zero-duration rides, same-second chains, stop changes inside runs, footpaths, closed stops,
// change times and boarding buffers. The reference shares nothing with the kernel: one round
// per ride, straight from the columns. Earliest arrivals are compared with it directly,
// latest departures with the latest departure whose reference arrival makes the deadline, and
// the many-to-one and matrix queries with the single-pair queries they answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TimetableKernel } = require('../..');
const { randomCity } = require('./helpers/random_city');
const { random } = require('../../tools/lib/random');
const { earliestArrivalReference: reference, latestDepartureReference: latestDeparture } = require('./helpers/earliest_reference');

test('earliest arrivals agree with the reference on random timetables', () => {
  const rand = random(7);
  let ready = 0;
  for (let round = 0; round < 150; round += 1) {
    const t = randomCity(rand);
    const kernel = new TimetableKernel(t);
    const int = (n) => Math.floor(rand() * n);
    for (let q = 0; q < 6; q += 1) {
      const origins = [[int(t.stopCount), 10 * int(3)]];
      const departure = 10 * int(40);
      const horizon = departure + 10 * int(80);
      const pre = rand() < 0.5;
      const post = rand() < 0.7;
      const destinations = Array.from({ length: 1 + int(4) }, () => [[int(t.stopCount), 10 * int(2)]]);
      const arrivalOf = reference(t, { origins, departure, horizon, pre });

      // One-to-many, uncapped and capped.
      for (const cap of [undefined, 1, 2, 3]) {
        const many = kernel.routeManyCsa({
          originStops: origins.map((o) => o[0]), originWalkSeconds: origins.map((o) => o[1]),
          destinationOffsets: destinations.map((_, d) => d).concat(destinations.length),
          destinationStops: destinations.map((d) => d[0][0]), destinationWalkSeconds: destinations.map((d) => d[0][1]),
          excludedTrips: [], departure, horizon, allowPreRideTransfers: pre,
          allowPostRideTransfers: destinations.map(() => post),
          ...(cap ? { maximumBoardings: cap } : {}),
        });
        assert.deepEqual(many.bestArrivals, destinations.map((d) => arrivalOf(d, post, cap)), `round ${round} cap ${cap}`);
      }
      // Scalar to the first destination equals the reference and one-to-many.
      const [[stop, walk]] = destinations[0];
      const scalar = kernel.routeScalarCsa({
        originStops: origins.map((o) => o[0]), originWalkSeconds: origins.map((o) => o[1]),
        originCandidateIndices: [0], destinationStops: [stop], destinationWalkSeconds: [walk],
        destinationCandidateIndices: [3], departure, horizon, allowPreRideTransfers: pre, allowPostRideTransfers: post,
      });
      const expected = arrivalOf(destinations[0], post);
      if (expected === Infinity) {
        assert.equal(scalar.status, 'blocked', `round ${round}`);
      } else {
        ready += 1;
        assert.equal(scalar.status, 'ready', `round ${round}`);
        assert.equal(scalar.bestArrival, expected, `round ${round}`);
        assert.equal(scalar.bestDestinationIndex, 3);
        assert.equal(scalar.chainArrivals.at(-1) + walk, expected);
      }
    }
  }
  assert.ok(ready > 100, `only ${ready} reachable queries`);
});

const seedsOf = (groups) => ({
  offsets: groups.reduce((o, g) => [...o, o.at(-1) + g.length], [0]),
  stops: groups.flat().map((s) => s[0]),
  walks: groups.flat().map((s) => s[1]),
});

function arriveByQuery(origins, destination, earliest, deadline, pre, post, cap) {
  return {
    originStops: origins.map((o) => o[0]), originWalkSeconds: origins.map((o) => o[1]),
    originCandidateIndices: origins.map((_, i) => i),
    destinationStops: destination.map((d) => d[0]), destinationWalkSeconds: destination.map((d) => d[1]),
    destinationCandidateIndices: destination.map((_, i) => i),
    earliest, deadline, allowPreRideTransfers: pre,
    ...(post === undefined ? {} : { allowPostRideTransfers: post }),
    ...(cap ? { maximumBoardings: cap } : {}),
  };
}

test('latest departures, many-to-one groups and matrix cells agree with the reference and single pairs', () => {
  const rand = random(11);
  const int = (n) => Math.floor(rand() * n);
  let ready = 0;
  let journeys = 0;
  for (let round = 0; round < 100; round += 1) {
    const t = randomCity(rand);
    const kernel = new TimetableKernel(t);
    for (let q = 0; q < 3; q += 1) {
      const seed = () => [int(t.stopCount), rand() < 0.2 ? 10 * int(3) + 5 : 10 * int(3)];
      const origins = Array.from({ length: 1 + int(2) }, seed);
      const destination = Array.from({ length: 1 + int(2) }, seed);
      const earliest = 10 * int(40);
      const deadline = earliest + 10 * int(80);
      const pre = rand() < 0.5;
      const post = [undefined, true, false][int(3)];
      const at = `round ${round} query ${q}`;

      for (const cap of [undefined, 1, 2, 3]) {
        const result = kernel.routeArriveByCsa(arriveByQuery(origins, destination, earliest, deadline, pre, post, cap));
        const expected = latestDeparture(t, { origins, earliest, deadline, pre }, destination, post ?? true, cap);
        assert.equal(result.latestDeparture ?? -Infinity, expected, `${at} cap ${cap}`);
        assert.equal(result.status, expected === -Infinity ? 'blocked' : 'ready');
        if (expected === -Infinity) continue;
        ready += 1;
        // Leaving then, the forward query arrives by the deadline.
        const forward = kernel.routeScalarCsa({
          ...arriveByQuery(origins, destination), departure: expected, horizon: deadline, allowPreRideTransfers: pre,
          ...(post === undefined ? {} : { allowPostRideTransfers: post }),
        });
        assert.ok(forward.bestArrival <= deadline, `${at} cap ${cap}: forward arrives ${forward.bestArrival}`);
      }

      // Origin groups: each seed alone, all of them, none; each flag per group.
      const groups = [...origins.map((o) => [o]), origins, []];
      const flags = groups.map(() => rand() < 0.5);
      const seeds = seedsOf(groups);
      for (const cap of [undefined, 2]) {
        const many = kernel.routeArriveByManyCsa({
          originOffsets: seeds.offsets, originStops: seeds.stops, originWalkSeconds: seeds.walks,
          allowPreRideTransfers: flags, destinationStops: destination.map((d) => d[0]),
          destinationWalkSeconds: destination.map((d) => d[1]), earliest, deadline, excludedTrips: [],
          ...(post === undefined ? {} : { allowPostRideTransfers: post }), ...(cap ? { maximumBoardings: cap } : {}),
        });
        assert.deepEqual(many.latestDepartures, groups.map((g, i) => kernel.routeArriveByCsa(
          arriveByQuery(g, destination, earliest, deadline, flags[i], post, cap)).latestDeparture ?? -Infinity), at);
      }

      // Matrices both ways, with journeys: every cell is its single-pair query's answer.
      const destinations = [destination, [seed()], []];
      const targets = seedsOf(destinations);
      for (const arriveBy of [false, true]) {
        const cap = rand() < 0.3 ? 1 + int(3) : undefined;
        const postFlags = rand() < 0.3 ? undefined : destinations.map(() => rand() < 0.5);
        const matrix = kernel.routeMatrixCsa({
          originOffsets: seeds.offsets, originStops: seeds.stops, originWalkSeconds: seeds.walks,
          allowPreRideTransfers: flags, destinationOffsets: targets.offsets, destinationStops: targets.stops,
          destinationWalkSeconds: targets.walks, departure: earliest, horizon: deadline, arriveBy,
          ...(postFlags ? { allowPostRideTransfers: postFlags } : {}), ...(cap ? { maximumBoardings: cap } : {}),
          includeJourneys: true,
        });
        groups.forEach((g, i) => destinations.forEach((d, j) => {
          const cell = matrix.times[i * destinations.length + j];
          const single = arriveBy
            ? kernel.routeArriveByCsa(arriveByQuery(g, d, earliest, deadline, flags[i], postFlags?.[j], cap)).latestDeparture
              ?? -Infinity
            : kernel.routeManyCsa({
              originStops: g.map((o) => o[0]), originWalkSeconds: g.map((o) => o[1]), destinationOffsets: [0, d.length],
              destinationStops: d.map((e) => e[0]), destinationWalkSeconds: d.map((e) => e[1]), excludedTrips: [],
              departure: earliest, horizon: deadline, allowPreRideTransfers: flags[i],
              ...(postFlags ? { allowPostRideTransfers: [postFlags[j]] } : {}), ...(cap ? { maximumBoardings: cap } : {}),
            }).bestArrivals[0];
          assert.equal(cell, single, `${at} arriveBy ${arriveBy} cell ${i},${j}`);
          const journey = matrix.journeys[i * destinations.length + j];
          assert.equal(journey !== null, Number.isFinite(cell), `${at} journey of cell ${i},${j}`);
          if (journey === null) return;
          journeys += 1;
          assert.ok(Math.abs((arriveBy ? journey.departure : journey.arrival) - cell) <= 1e-7);
          let time = journey.departure;
          for (const leg of journey.legs) {
            assert.ok(leg.departure >= time - 1e-7, `${at} leg leaves before the last one ends`);
            time = leg.arrival;
          }
          assert.equal(journey.legs.filter((l) => l.kind === 'ride').length, journey.boardings);
        }));
      }
    }
  }
  assert.ok(ready > 500, `only ${ready} reachable arrive-by queries`);
  assert.ok(journeys > 1000, `only ${journeys} journeys`);
});
