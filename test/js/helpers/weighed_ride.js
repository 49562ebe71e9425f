'use strict';
// The ride planJourney should take, worked out by hand with the timetable kernel's own queries
// fed with the walks of routeEndpoints: the earliest arrival from every stop in reach; each
// origin stop's latest departure that makes it, asked stop by stop (routeArriveByCsa); of the
// stops that leave later than every stop walked to in less time, each one's ride from there
// alone at that departure (the stops the destination walks from, but those the origin walks to
// too and leaves from no earlier), with the fewest rides that still arrive then; and of those
// the one whose walking seconds x WALK_WEIGHT less its departure is least, then the fewest
// rides, then the least walking. Every stop is weighed: nothing is skipped by a bound.

const { WALK_WEIGHT, HORIZON_SECONDS } = require('../../../tools/lib/coordinate-journey');

const NONE = 0xFFFFFFFF;
const TRANSFER = 1;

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

// { earliest, stops, ride }: the earliest-arrival scan from every origin seed, the origin seeds
// with their latest departure (`leave`, -Infinity when none makes that arrival), and the ride
// chosen: { stop, scan, departure, walkSeconds, rides, weight } (null without a ready arrival).
function weighedRideReference(city, endpoints, departure) {
  const origins = accessSeeds(city, endpoints, 'origin');
  const destinations = accessSeeds(city, endpoints, 'destination');
  const ends = { allowPreRideTransfers: false, allowPostRideTransfers: false };
  const scan = (from, to, query) => city.transit.routeScalarCsa({
    ...seedColumns('origin', from), ...seedColumns('destination', to), ...ends, ...query,
  });
  const earliest = scan(origins, destinations, { departure, horizon: departure + HORIZON_SECONDS });
  if (earliest.status !== 'ready') return { earliest, stops: [], ride: null };
  const arrival = earliest.bestArrival;
  for (const seed of origins) {
    seed.leave = city.transit.routeArriveByCsa({
      ...seedColumns('origin', [seed]), ...seedColumns('destination', destinations), ...ends, earliest: departure, deadline: arrival,
    }).latestDeparture ?? -Infinity;
  }
  const weighed = origins.filter((seed) => seed.leave > -Infinity && !origins.some((other) => other !== seed
    && other.leave >= seed.leave && (other.seconds < seed.seconds || (other.seconds === seed.seconds
      && (other.leave > seed.leave || other.candidate < seed.candidate)))));

  let ride = null;
  for (const stop of weighed) {
    const to = destinations.filter((seed) => !origins.some((other) => other.member === seed.member
      && other.member !== stop.member && other.leave >= stop.leave));
    const within = (maximumBoardings) => {
      const answer = scan([stop], to, { departure: stop.leave, horizon: arrival, ...(maximumBoardings ? { maximumBoardings } : {}) });
      return answer.status === 'ready' && answer.bestArrival <= arrival ? answer : null;
    };
    let found = within();
    while (found && found.bestBoardings > 1) {
      const fewer = within(found.bestBoardings - 1);
      if (!fewer) break;
      found = fewer;
    }
    if (!found) continue;
    let walkSeconds = stop.seconds + found.bestArrival - found.chainArrivals[found.chainArrivals.length - 1];
    found.chainKinds.forEach((kind, i) => { if (kind === TRANSFER) walkSeconds += found.chainDurations[i]; });
    const candidate = {
      stop, scan: found, departure: stop.leave, walkSeconds, rides: found.bestBoardings,
      weight: WALK_WEIGHT * walkSeconds - stop.leave,
    };
    if (!ride || candidate.weight < ride.weight || (candidate.weight === ride.weight
      && (candidate.rides < ride.rides || (candidate.rides === ride.rides && candidate.walkSeconds < ride.walkSeconds)))) {
      ride = candidate;
    }
  }
  return { earliest, stops: origins, ride };
}

module.exports = { weighedRideReference, accessSeeds };
