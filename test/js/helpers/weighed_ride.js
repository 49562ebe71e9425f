'use strict';
// The ride planJourney should take, worked out by hand with the timetable kernel's own queries
// fed with the walks of routeEndpoints, a walk between stops allowed before the first ride and
// after the last: the earliest arrival from every stop in reach; each origin stop's latest
// departure that makes it, asked stop by stop (routeArriveByCsa); each stop's ride from there
// alone at that departure, at no stop twice (where it comes back to a stop the rider stays
// there), with the fewest rides that still arrive then; of the stops with a ride, those that
// leave later than every other walked to in less time; and of their rides the one that arrives
// first, then whose walking seconds x WALK_WEIGHT less its departure is least, then the fewest
// rides, then the least walking. Every stop is weighed: nothing is skipped by a bound.

const { WALK_WEIGHT, HORIZON_SECONDS } = require('../../../tools/lib/coordinate-journey');

const NONE = 0xFFFFFFFF;

// The candidates of one role whose member has a stop: { candidate, member, stop, seconds }.
function accessSeeds(city, endpoints, role) {
  const seeds = [];
  endpoints[`${role}MemberIndices`].forEach((member, candidate) => {
    const stop = city.memberTimetableStops[member];
    if (stop !== NONE) seeds.push({ candidate, member, stop, seconds: endpoints[`${role}AccessSeconds`][candidate] });
  });
  return seeds;
}

const seedColumns = (role, seeds) => ({
  [`${role}Stops`]: seeds.map((s) => s.stop), [`${role}WalkSeconds`]: seeds.map((s) => s.seconds),
  [`${role}CandidateIndices`]: seeds.map((s) => s.candidate),
});

// Where a ride may start: each stop the origin walks to, and each stop one walk between stops
// (city.transfers) leads to from one of those: { candidate, stop, seconds (all the walking
// before it), via: null or { stop walked to, walkSeconds, seconds of the walk between stops } }.
function rideStarts(city, origins) {
  const { offsets, to, seconds } = city.transfers;
  return origins.flatMap((seed) => [{ ...seed, via: null }, ...Array.from({ length: offsets[seed.stop + 1] - offsets[seed.stop] }, (_, k) => {
    const j = offsets[seed.stop] + k;
    return { candidate: seed.candidate, stop: to[j], seconds: seed.seconds + seconds[j], via: { stop: seed.stop, walkSeconds: seed.seconds, seconds: seconds[j] } };
  }).filter((start) => start.stop !== seed.stop)]);
}

// { earliest, starts, ride }: the earliest-arrival scan from every start (its origin walk numbered
// by the start's position), the starts with their
// latest departure (`leave`, -Infinity when none makes that arrival), and the ride chosen:
// { start, scan, trips, arrival, departure, walkSeconds, rides, weight } (null without a ready
// arrival), of the rides from each start that arrive first.
function weighedRideReference(city, endpoints, departure) {
  const starts = rideStarts(city, accessSeeds(city, endpoints, 'origin'));
  const destinations = accessSeeds(city, endpoints, 'destination');
  const ends = { allowPreRideTransfers: false, allowPostRideTransfers: true };
  const scan = (from, query) => city.transit.routeScalarCsa({
    originStops: from.map((start) => start.stop), originWalkSeconds: from.map((start) => start.seconds),
    originCandidateIndices: from.map((start) => starts.indexOf(start)), ...seedColumns('destination', destinations), ...ends, ...query,
  });
  const earliest = scan(starts, { departure, horizon: departure + HORIZON_SECONDS });
  if (earliest.status !== 'ready') return { earliest, starts: [], ride: null };
  const arrival = earliest.bestArrival;
  for (const start of starts) {
    start.leave = city.transit.routeArriveByCsa({
      originStops: [start.stop], originWalkSeconds: [start.seconds], originCandidateIndices: [0],
      ...seedColumns('destination', destinations), ...ends, earliest: departure, deadline: arrival,
    }).latestDeparture ?? -Infinity;
  }
  // Each start's ride from there alone at its latest departure, with the fewest rides that still
  // arrive then.
  for (const start of starts.filter((candidate) => candidate.leave > -Infinity)) {
    const within = (maximumBoardings) => {
      const answer = scan([start], { departure: start.leave, horizon: arrival, ...(maximumBoardings ? { maximumBoardings } : {}) });
      return answer.status === 'ready' && answer.bestArrival <= arrival ? stayingOn(city, answer, start) : null;
    };
    let found = within();
    while (found && found.rides > 1) {
      const fewer = within(found.rides - 1);
      if (!fewer) break;
      found = fewer;
    }
    if (found) start.ride = { start, ...found, weight: WALK_WEIGHT * found.walkSeconds - found.departure };
  }
  // Of the starts with a ride, those that leave later than every other walked to in no more time.
  const rides = starts.filter((start) => start.ride);
  const weighed = rides.filter((start) => !rides.some((other) => other !== start && other.leave >= start.leave
    && (other.seconds < start.seconds || (other.seconds === start.seconds && (other.leave > start.leave || starts.indexOf(other) < starts.indexOf(start))))));
  let ride = null;
  for (const { ride: candidate } of weighed) {
    if (!ride || candidate.arrival < ride.arrival || (candidate.arrival === ride.arrival && (candidate.weight < ride.weight
      || (candidate.weight === ride.weight && (candidate.rides < ride.rides
        || (candidate.rides === ride.rides && candidate.walkSeconds < ride.walkSeconds)))))) {
      ride = candidate;
    }
  }
  return { earliest, starts, ride };
}

// A scan's journey from `start` as a rider takes it, at no stop twice: where it comes back to a
// stop it was at, the rider stays there, and what it did in between is left out. { scan, trips,
// arrival, departure (just in time for the first ride), walkSeconds, rides }, or null when no
// ride is left.
function stayingOn(city, scan, start) {
  // The steps: the walk from the origin, the walk between stops of the start, then the scan's.
  const atStart = scan.chainArrivals[0];
  const steps = [
    ...(start.via ? [{ kind: 'walk', stop: start.via.stop, seconds: start.via.walkSeconds, at: atStart - start.via.seconds },
      { kind: 'walk', stop: start.stop, seconds: start.via.seconds, at: atStart }]
      : [{ kind: 'walk', stop: start.stop, seconds: start.seconds, at: atStart }]),
    ...scan.chainKinds.slice(1).map((kind, k) => {
      const i = k + 1;
      return kind === 2
        ? { kind: 'ride', stop: scan.chainToStops[i], trip: scan.chainTripOrCandidate[i], sequence: scan.chainBoardSequences[i], at: scan.chainArrivals[i] }
        : { kind: 'walk', stop: scan.chainToStops[i], seconds: scan.chainDurations[i], at: scan.chainArrivals[i] };
    }),
  ];
  const kept = [];
  for (const step of steps) {
    const before = kept.findIndex((other) => other.stop === step.stop);
    if (before >= 0) kept.length = before + 1;
    else kept.push({ ...step });
  }
  const firstRide = kept.findIndex((step) => step.kind === 'ride');
  if (firstRide < 0) return null;
  // A ride keeps its times; a walk between stops leaves when the rider gets to its stop.
  kept.forEach((step, k) => { if (k > 0 && step.kind === 'walk') step.at = kept[k - 1].at + step.seconds; });
  const lastWalk = scan.bestArrival - scan.chainArrivals[scan.chainArrivals.length - 1];
  const walking = (steps) => steps.reduce((sum, step) => sum + (step.kind === 'walk' ? step.seconds : 0), 0);
  const t = city.timetable;
  const { trip, sequence } = kept[firstRide];
  let boards = null;
  for (let s = t.tripStart[trip]; s < t.tripStart[trip + 1]; ++s) if (t.sequence[s] === sequence) boards = t.departureSeconds[s];
  const rides = kept.filter((step) => step.kind === 'ride');
  return {
    scan, trips: rides.map((step) => t.tripIds[step.trip]), arrival: kept[kept.length - 1].at + lastWalk,
    departure: boards - walking(kept.slice(0, firstRide)), walkSeconds: walking(kept) + lastWalk, rides: rides.length,
  };
}

module.exports = { weighedRideReference, accessSeeds };
