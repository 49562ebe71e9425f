'use strict';
// A journey between two coordinates, the main road of a transit back end:
//
//   CoordinateKernel.routeEndpointsTimetableScalar(TimetableKernel, request)
//       walks from the origin to nearby stops and from stops to the destination over the
//       streets, every candidate of both (or a direct walk when that beats every access);
//   TimetableKernel.routeScalarCsa, routeArriveByManyCsa: the earliest-arrival and
//       latest-departure scans between those stops, a walk between stops allowed before the
//       first ride and after the last as between two rides; a journey is at no stop twice;
//   the walk across: to a stop, one walk between stops, on from the other;
//   CoordinateKernel.routePath: the street walk all the way, priced when it could arrive no
//       later than the ride (the kernel's own direct walk is tried only when walking beats the
//       cheapest access, so a ride can arrive long after a walk would); the earlier answer wins;
//   journeyOf: that answer named through the city (stops, routes, trips), with the walking
//       paths, each ride's geometry from its trip's shape (ShapeGeometrySource) and its fare
//       (FareCatalog.quote): the engine journey a host keeps;
//   itineraryLines, fareLine: the journey as text;
//   publicRouteDocument: the engine journey through formatPublicResult, the "kesu.route.v1"
//       document a client is shown, which renderPublicText prints.
//
// `city` is what openCoordinateCity (./coordinate-city.js) opens. Times are seconds of the
// service day; places are { name, lon, lat }.

const { fareCurrencyScales, formatPublicResult, stopSequenceLine } = require('../..');
const { formatTimeOfDay, checkedServiceSeconds } = require('./clock');
const { tripRecord, rideHeadsign } = require('./city');
const { greatCircleMetres, checkedDegrees } = require('./footpaths');
const { durationText, timeText, timeColumn } = require('./itinerary');

const TRANSFER = 1;
const RIDE = 2;
const ORIGIN_WALK = 3;
const NO_STOP = 0xFFFFFFFF;
// The columns of a scan's journey, one entry per step.
const CHAIN_COLUMNS = ['chainKinds', 'chainFromStops', 'chainToStops', 'chainTripOrCandidate', 'chainBoardSequences',
  'chainAlightSequences', 'chainDurations', 'chainArrivals'];
const MAXIMUM_WALK_M = 1000;
const HORIZON_SECONDS = 3 * 3600;
const PATH_POINTS = 512;
// A second on foot weighs as much as this many seconds gained at the start: of two journeys
// that arrive together, the one leaving later is taken only when the time it leaves later
// outweighs twice the walking it adds. Journey planners and transport appraisal commonly count
// a minute of walking as about two minutes of riding or waiting.
const WALK_WEIGHT = 2;

// A place planJourney is given: an object whose `lon` and `lat` are degrees on the globe. The
// kernel would take latitude 91 as a point far from every street and answer no journey. Returns
// a copy, each field read once: a getter that passes the check cannot hand the kernel another
// value when it is read again.
function checkedPlace(place, name) {
  if (typeof place !== 'object' || place === null) {
    throw new TypeError(`planJourney: ${name} must be a place { name, lon, lat }, got ${place === null ? 'null' : typeof place}`);
  }
  const { name: placeName, lon, lat } = place;
  return {
    name: placeName,
    lon: checkedDegrees(`planJourney: ${name}.lon`, lon, 180),
    lat: checkedDegrees(`planJourney: ${name}.lat`, lat, 90),
  };
}

// Plans the earliest arrival from `from` to `to`, leaving at `departure` or later, and of the
// rides that arrive then the one whose start weighs least: its walking seconds x WALK_WEIGHT
// less its departure (then the fewest rides, then the least walking). A walk between stops (the
// feed's transfers and the walks the preparation adds) may follow the walk to the first stop and
// the last ride, as it may join two rides; a journey is at no stop twice. Returns `result`, the
// kernel's answer of the walks to and from the stops and of the direct walk, whose `timetable`
// is the scan the ride is made of; every scan asked for (`scans`, the earliest arrival's first)
// and the latest departures the rides were weighed by (`latestDepartures`, empty when none
// was); the journey (null when there is none within the horizon); the ride (null when there is
// none or the kernel itself answered a walk) and the nanoseconds of the street walk's search (0
// when none ran). The journey is the earliest of the ride, the walk across (to a stop, a walk
// between stops, on from the other) and the walk all the way, the walk on a tie.
// `retainFullFrontier` is passed on to the kernel, which answers every access candidate either
// way. A departure outside the timetable's times (0 to 1,048,575 s) is refused: no service day
// holds it. So is a place that is not an object with a longitude and a latitude on the globe.
// Each field of the request, its places and the options is read once, before it is checked and
// used.
function planJourney(city, request, { retainFullFrontier = false } = {}) {
  const { from: fromPlace, to: toPlace, departure } = request;
  checkedServiceSeconds(departure, 'planJourney', 'departure');
  const from = checkedPlace(fromPlace, 'from');
  const to = checkedPlace(toPlace, 'to');
  // The walks to and from the stops and the direct walk, with every candidate (as a walk between
  // stops before the first ride asks). The kernel's own scan takes no walk between stops after
  // the last ride: it is asked over the departure's second alone, and the rides come from the
  // timetable's scans fed with these walks.
  const ends = city.streets.routeEndpointsTimetableScalar(city.transit, {
    originLon: from.lon, originLat: from.lat, destinationLon: to.lon, destinationLat: to.lat, maximumWalkM: MAXIMUM_WALK_M,
    memberTimetableStops: city.memberTimetableStops, departure, horizon: departure, allowPreRideTransfers: true, retainFullFrontier,
    enableDirectWalkDominance: true,
  });
  if (ends.directWalkAccessDominates) {
    return { result: ends, scans: [], latestDepartures: [], journey: journeyOf(city, ends, from, to, departure), ride: null, walkNs: 0 };
  }
  // A place without a stop within its walk: the kernel ran no scan, and there is no ride. The
  // stops each end walks to, read once for the ride and the walk across.
  const [origins, destinations] = ['origin', 'destination'].map((role) => (ends.timetable ? accessSeeds(city, ends.endpoints, role) : []));
  const { scan, ride, scans, latestDepartures } = ends.timetable ? weighedRide(city, ends.endpoints, origins, destinations, departure)
    : { scan: undefined, ride: null, scans: [], latestDepartures: [] };
  const result = { ...ends, timetable: ride ?? scan };
  const answer = ride ? journeyOf(city, result, from, to, departure) : null;
  // Walks: across between two stops and all the way, each taken when it arrives no later (the
  // walk across made a journey only when it is taken).
  const across = walkAcross(city, origins, destinations, departure, answer ? answer.arrival : departure + HORIZON_SECONDS);
  const walk = walkAllTheWay(city, from, to, departure, across?.arrival ?? answer?.arrival ?? departure + HORIZON_SECONDS);
  const journeyTaken = walk.journey ?? (across && acrossJourney(city, result, across, from, to, departure)) ?? answer;
  return { result, scans, latestDepartures, journey: journeyTaken, ride: answer, walkNs: walk.queryNs };
}

const ready = (scan) => scan?.status === 'ready';

// What a planJourney answer asked of the kernels: { queries, queryNs, accessNs, timetableNs },
// the query of both ends with the scans and latest departures of the ride (the street walk's
// search apart, `walkNs`).
function planningCost({ result, scans, latestDepartures }) {
  const timetableNs = [...scans, ...latestDepartures].reduce((total, answer) => total + answer.queryNs, 0);
  return {
    queries: 1 + scans.length + latestDepartures.length,
    queryNs: result.queryNs + timetableNs,
    accessNs: result.accessNs,
    timetableNs: result.timetableNs + timetableNs,
  };
}

// The ride of the earliest arrival from `departure` whose start weighs least, with the scans
// asked to find it: { scan, ride, scans, latestDepartures }, `scan` the earliest arrival's and
// `ride` the chosen ride's (null when no start has a ride that is at no stop twice).
// `endpoints` holds the walks from the origin to its stops and from its stops to the
// destination (a routeEndpoints answer), `origins` and `destinations` their seeds (accessSeeds).
// The timetable's scans end with a walk to the destination from one of the latter, which a walk
// between stops may join to the last ride.
//
// The candidates are the ride's starts (rideStarts): the stops the origin walks to, and the stops
// a walk between stops leads to from those, each with the walking before the first ride. A
// start's ride leaves it as late as that arrival allows (its latest departure), and a start is
// weighed only when it leaves later than every start walked to in less time. One
// latest-departure scan (routeArriveByManyCsa, each start a group of its own, to every stop the
// destination walks from) gives every start's latest departure. A start's ride is the scan
// leaving then from that start alone, at no stop twice (atNoStopTwice), with the fewest rides
// that still arrive then: one ride fewer than found, then one fewer again while that arrives in
// time (the kernel's exact search under a cap of rides), asked only when the latest-departure
// scan under that cap says the start still leaves then. Starts are weighed in the order of the
// least their ride could weigh (their walk and the shortest walk from a stop to the destination,
// against their latest departure), until the least the next could weigh is more than the best
// found. So the journey planned again from a second after its departure arrives later, or walks
// more: every ride leaving later weighs no less.
function weighedRide(city, endpoints, origins, destinations, departure) {
  const starts = rideStarts(city, origins);
  const lastWalks = seedColumns('destination', destinations);
  const scans = [];
  const scan = (from, times) => {
    const answer = city.transit.routeScalarCsa({
      originStops: from.map((start) => start.stop), originWalkSeconds: from.map((start) => start.seconds),
      originCandidateIndices: from.map((start) => start.index), ...lastWalks, allowPreRideTransfers: false, ...times,
    });
    scans.push(answer);
    return fromStart(answer, starts);
  };
  const earliest = scan(starts, { departure, horizon: departure + HORIZON_SECONDS });
  if (!ready(earliest)) return { scan: earliest, ride: null, scans, latestDepartures: [] };
  const arrival = earliest.bestArrival;
  const { latestDepartures, leaveWithin } = latestDepartureScans(city, starts, lastWalks, departure, arrival);
  const leave = leaveWithin(null);
  starts.forEach((start) => { start.leave = leave[start.index]; });
  const shortestLastWalk = Math.min(...destinations.map((seed) => seed.seconds));

  // A start without a ride (its scan comes back to a stop, and rides no more once the rider
  // stays there) is left out, and the starts it kept from being weighed are weighed.
  let best = null;
  const weighed = new Set();
  for (let again = true; again;) {
    again = false;
    for (const start of startsToWeigh(starts.filter((candidate) => candidate.ride !== null), shortestLastWalk)) {
      if (best && start.leastWeight > best.weight) break;
      if (weighed.has(start.index)) continue;
      weighed.add(start.index);
      const ride = startRide(city, endpoints, scan, start, arrival, leaveWithin);
      starts[start.index].ride = ride;
      if (ride === null) {
        again = true;
        break;
      }
      if (!best || lighter(ride, best)) best = ride;
    }
  }
  // Should no start weighed have a ride (each one's comes back to a stop and rides no more), the
  // earliest arrival's stands, at no stop twice, when it still rides.
  const fallback = best ? null : atNoStopTwice(earliest);
  return { scan: earliest, ride: best ? best.scan : fallback.bestBoardings > 0 ? fallback : null, scans, latestDepartures };
}

// Where a ride may start: each stop the origin walks to (`origins`, accessSeeds), `seconds` its
// walk, and each stop a walk between stops (city.transfers) leads to from one of those, `seconds`
// the two walks and `via` the first: { stop: the stop walked to, walkSeconds, seconds: the walk
// between stops }. Each has its `index` among them and the access `candidate` of its walk from
// the origin. A scan from these boards at its start's stop: the walk between stops before the
// first ride is the start's own, so that the walking a start is weighed by is all the walking
// before the ride.
function rideStarts(city, origins) {
  const { offsets, to, seconds } = city.transfers;
  const starts = [];
  for (const seed of origins) {
    starts.push({ index: starts.length, candidate: seed.candidate, stop: seed.stop, seconds: seed.seconds, via: null });
    for (let j = offsets[seed.stop]; j < offsets[seed.stop + 1]; ++j) {
      if (to[j] === seed.stop) continue;
      const via = { stop: seed.stop, walkSeconds: seed.seconds, seconds: seconds[j] };
      starts.push({ index: starts.length, candidate: seed.candidate, stop: to[j], seconds: seed.seconds + seconds[j], via });
    }
  }
  return starts;
}

// A scan from ride starts (its origin walks numbered by rideStarts) as one from the origin's
// access: its origin walk to the start's own stop, with the walk between stops to the start's
// stop after it where the start has one. A scan without a journey is returned as it is; the
// columns a start leaves as they are stay the scan's own.
function fromStart(scan, starts) {
  if (!ready(scan) || scan.chainKinds[0] !== ORIGIN_WALK) return scan;
  const start = starts[scan.chainTripOrCandidate[0]];
  const after = (column, first) => [...first, ...scan[column].slice(1)];
  if (start.via === null) return { ...scan, chainTripOrCandidate: after('chainTripOrCandidate', [start.candidate]) };
  const atStart = scan.chainArrivals[0];
  const steps = {
    chainKinds: [ORIGIN_WALK, TRANSFER], chainFromStops: [-1, start.via.stop], chainToStops: [start.via.stop, start.stop],
    chainTripOrCandidate: [start.candidate, -1], chainBoardSequences: [0, 0], chainAlightSequences: [0, 0],
    chainDurations: [Math.round(start.via.walkSeconds), start.via.seconds], chainArrivals: [atStart - start.via.seconds, atStart],
  };
  const journey = { ...scan };
  for (const column of CHAIN_COLUMNS) journey[column] = after(column, steps[column]);
  return journey;
}

// A journey is at no stop twice. The scans may come back to a stop: a ride away and back lets
// one walk between stops follow another (a scan takes at most one in a row), as a rider at a bus
// stop going to the stop across the road would be sent one stop away and back to walk across.
// Where the scan's journey comes back to a stop it was at, the rider stays there instead: the
// steps in between are left out, and the walks between stops after them leave as soon as the
// rider is there (rides keep their times, so the journey arrives earlier only where walks end
// it). Returns `scan` itself when it is at no stop twice, else a
// copy with the chain columns so cut, `bestArrival` and `bestBoardings` (which may be 0: no ride
// is left) to match.
function atNoStopTwice(scan) {
  const steps = scan.chainKinds.map((kind, i) => i);
  for (let k = 0; k < steps.length; ++k) {
    const stop = scan.chainToStops[steps[k]];
    let back = steps.length - 1;
    while (back > k && scan.chainToStops[steps[back]] !== stop) --back;
    steps.splice(k + 1, back - k);
  }
  if (steps.length === scan.chainKinds.length) return scan;
  const cut = { ...scan };
  for (const column of CHAIN_COLUMNS) cut[column] = steps.map((i) => scan[column][i]);
  for (let i = 1; i < steps.length; ++i) {
    if (cut.chainKinds[i] === TRANSFER) cut.chainArrivals[i] = cut.chainArrivals[i - 1] + cut.chainDurations[i];
  }
  const lastWalk = scan.bestArrival - scan.chainArrivals[scan.chainArrivals.length - 1];
  cut.bestArrival = cut.chainArrivals[steps.length - 1] + lastWalk;
  cut.bestBoardings = cut.chainKinds.filter((kind) => kind === RIDE).length;
  return cut;
}

// The seed columns of a timetable scan of one role: stops, walk seconds and the access
// candidates they come from (which the chain's origin walk and bestDestinationIndex give back).
const seedColumns = (role, seeds) => ({
  [`${role}Stops`]: seeds.map((seed) => seed.stop), [`${role}WalkSeconds`]: seeds.map((seed) => seed.seconds),
  [`${role}CandidateIndices`]: seeds.map((seed) => seed.candidate),
});

// The latest departure from each of the `starts` (a group each) that arrives at `arrival`, not
// before `departure`, ending with a walk of `lastWalks` (seedColumns of the destination's seeds):
// `leaveWithin(rides)` gives them within that many rides (null: any), asking
// routeArriveByManyCsa once per cap; `latestDepartures` holds its answers.
function latestDepartureScans(city, starts, lastWalks, departure, arrival) {
  const query = {
    originOffsets: [...starts.keys(), starts.length], originStops: starts.map((start) => start.stop),
    originWalkSeconds: starts.map((start) => start.seconds), allowPreRideTransfers: starts.map(() => false),
    destinationStops: lastWalks.destinationStops, destinationWalkSeconds: lastWalks.destinationWalkSeconds,
    earliest: departure, deadline: arrival, excludedTrips: [],
  };
  const latestDepartures = [];
  const byCap = new Map();
  const leaveWithin = (rides) => {
    if (!byCap.has(rides)) {
      const answer = city.transit.routeArriveByManyCsa(rides === null ? query : { ...query, maximumBoardings: rides });
      latestDepartures.push(answer);
      byCap.set(rides, answer.latestDepartures);
    }
    return byCap.get(rides);
  };
  return { latestDepartures, leaveWithin };
}

// The candidates of one role of a routeEndpoints answer whose member has a timetable stop:
// { candidate, stop, seconds }.
function accessSeeds(city, endpoints, role) {
  const seeds = [];
  endpoints[`${role}MemberIndices`].forEach((member, candidate) => {
    const stop = city.memberTimetableStops[member];
    if (stop !== NO_STOP) seeds.push({ candidate, stop, seconds: endpoints[`${role}AccessSeconds`][candidate] });
  });
  return seeds;
}

// The starts worth weighing, each leaving later than every start walked to in no more time (on
// a tie the first), with the least their ride could weigh, lightest first.
function startsToWeigh(starts, shortestLastWalk) {
  const byWalk = starts.filter((start) => start.leave > -Infinity)
    .sort((a, b) => a.seconds - b.seconds || b.leave - a.leave || a.index - b.index);
  let latest = -Infinity;
  const weighed = [];
  for (const start of byWalk) {
    if (start.leave <= latest) continue;
    latest = start.leave;
    weighed.push({ ...start, leastWeight: WALK_WEIGHT * (start.seconds + shortestLastWalk) - start.leave });
  }
  return weighed.sort((a, b) => a.leastWeight - b.leastWeight || b.leave - a.leave);
}

// The ride from `start` at its latest departure that arrives at `arrival`, at no stop twice, with
// the fewest rides, as { scan, arrival, departure, walkSeconds, rides, weight }; null when the
// scan finds none from that start. `scan(starts, times)` asks the timetable; a cap of rides is
// asked only when `leaveWithin` says the start leaves as late within it.
function startRide(city, endpoints, scan, start, arrival, leaveWithin) {
  const inTime = (answer) => {
    if (!ready(answer) || answer.bestArrival > arrival) return null;
    const kept = atNoStopTwice(answer);
    return kept.bestBoardings > 0 ? { scan: kept, ...rideSummary(city, endpoints, kept) } : null;
  };
  // The horizon bounds the arrival at the last stop, not the walk from it.
  let ride = inTime(scan([start], { departure: start.leave, horizon: arrival }));
  while (ride && ride.rides > 1 && leaveWithin(ride.rides - 1)[start.index] >= start.leave) {
    const fewer = inTime(scan([start], { departure: start.leave, horizon: arrival, maximumBoardings: ride.rides - 1 }));
    if (!fewer) break;
    ride = fewer;
  }
  return ride;
}

// Earlier arrival first (a ride at no stop twice may arrive before the scan's), then lighter
// start, then fewer rides, then less walking.
function lighter(a, b) {
  if (a.arrival !== b.arrival) return a.arrival < b.arrival;
  return a.weight < b.weight || (a.weight === b.weight && (a.rides < b.rides || (a.rides === b.rides && a.walkSeconds < b.walkSeconds)));
}

// Of a ready scan, as journeyOf makes its legs: the departure (just in time for the first ride,
// after the walks before it), the seconds of every walk, the rides, and the weight of its start
// (walking x WALK_WEIGHT less the departure).
function rideSummary(city, endpoints, scan) {
  let departure = null;
  let walkSeconds = scan.bestArrival - scan.chainArrivals[scan.chainArrivals.length - 1];
  let beforeRides = 0;
  let rides = 0;
  for (let i = 0; i < scan.chainKinds.length; ++i) {
    const seconds = scan.chainKinds[i] === ORIGIN_WALK ? endpoints.originAccessSeconds[scan.chainTripOrCandidate[i]]
      : scan.chainKinds[i] === TRANSFER ? scan.chainDurations[i] : 0;
    walkSeconds += seconds;
    if (rides === 0) beforeRides += seconds;
    if (scan.chainKinds[i] === RIDE && rides++ === 0) {
      departure = boardingSeconds(city.timetable, scan.chainTripOrCandidate[i], scan.chainBoardSequences[i]) - beforeRides;
    }
  }
  return { arrival: scan.bestArrival, departure, walkSeconds, rides, weight: WALK_WEIGHT * walkSeconds - departure };
}

// When trip `trip` leaves the stop of its stop time `sequence`.
function boardingSeconds(t, trip, sequence) {
  for (let s = t.tripStart[trip]; s < t.tripStart[trip + 1]; ++s) {
    if (t.sequence[s] === sequence) return t.departureSeconds[s];
  }
  return null;
}

// The walk from `from` to `to` over the street paths of routePath, leaving at `departure`, as
// { journey, queryNs }: the journey is null unless the walk arrives by `latest`. The straight
// line bounds the path from below, so a walk that cannot make it is refused without a search
// (with a margin for the snap's flat-plane metres), and the search itself is bounded by the
// metres that arrive in time.
function walkAllTheWay(city, from, to, departure, latest) {
  const metresPerSecond = city.walkingSpeedKph / 3.6;
  const reach = (latest - departure) * metresPerSecond + 1;
  const straightM = greatCircleMetres(from.lon, from.lat, to.lon, to.lat);
  if (!(reach > 0) || 0.999 * straightM > reach) return { journey: null, queryNs: 0 };
  const path = city.streets.routePath({
    originLon: from.lon, originLat: from.lat, destinationLon: to.lon, destinationLat: to.lat,
    maximumDistanceM: reach, maximumPoints: PATH_POINTS,
  });
  const arrival = departure + walkingSeconds(city, path.distanceM);
  const inTime = path.found && arrival <= latest;
  return {
    journey: inTime ? journey([walkLeg(from, to, departure, arrival, path.distanceM, path.coordinates)]) : null,
    queryNs: path.queryNs,
  };
}

// The walk across: from the origin to a stop it walks to, by one walk between stops (the
// timetable's transfers, `city.transfers`) to a stop the destination is walked to from, and on to
// the destination, leaving at `departure`: the earliest such when it arrives by `latest`, as
// { arrival, first, last, seconds } (the seeds of its walks to and from the stops and the seconds
// between them; acrossJourney makes it a journey), else null. The walks to and from the stops
// are `origins` and `destinations` (accessSeeds) of a full answer, the journey's walks, between
// stops included, as a ride's are: a walk between stops standing together that the streets join
// only far away is the rider's way across.
function walkAcross(city, origins, destinations, departure, latest) {
  const lastWalks = new Map();   // stop -> the shortest walk from it to `to`
  for (const seed of destinations) {
    if (!(lastWalks.get(seed.stop)?.seconds <= seed.seconds)) lastWalks.set(seed.stop, seed);
  }
  const { offsets, to: targets, seconds } = city.transfers;
  let best = null;
  for (const first of origins) {
    for (let j = offsets[first.stop]; j < offsets[first.stop + 1]; ++j) {
      const last = lastWalks.get(targets[j]);
      if (last === undefined || targets[j] === first.stop) continue;
      const arrival = departure + first.seconds + seconds[j] + last.seconds;
      if (arrival <= latest && !(best?.arrival <= arrival)) best = { arrival, first, last, seconds: seconds[j] };
    }
  }
  return best;
}

// The journey from `from` to `to` of walk across `across` (walkAcross), leaving at `departure`,
// its walks to and from the stops rebuilt from `result`.
function acrossJourney(city, result, across, from, to, departure) {
  const { first, last } = across;
  const [a, b] = [city.stop(first.stop), city.stop(last.stop)];
  const firstWalk = accessWalk(city, result, 'origin', first.candidate);
  const lastWalk = accessWalk(city, result, 'destination', last.candidate);
  const atA = departure + first.seconds;
  const atB = atA + across.seconds;
  return journey([
    walkLeg(from, a, departure, atA, firstWalk.distanceM, firstWalk.path),
    walkLeg(a, b, atA, atB, city.walkMetres(first.stop, last.stop)),
    walkLeg(b, to, atB, across.arrival, lastWalk.distanceM, lastWalk.path),
  ]);
}

// The engine journey of a routeEndpointsTimetableScalar answer: { departure, arrival, legs },
// legs in the form formatPublicResult reads (kind 'walk' or 'ride', stop ids and names,
// times, metres, geometry as [lon, lat] pairs, a ride's fare quote).
function journeyOf(city, result, from, to, departure) {
  if (result.directWalkAccessDominates) {
    const path = result.directWalkPath;
    const arrival = departure + walkingSeconds(city, path.distanceM);
    return journey([walkLeg(from, to, departure, arrival, path.distanceM, path.coordinates)]);
  }
  const scan = result.timetable;
  if (!scan || scan.status !== 'ready' || scan.chainKinds.length === 0) return null;

  const legs = [];
  for (let i = 0; i < scan.chainKinds.length; ++i) {
    const toStop = city.stop(scan.chainToStops[i]);
    const arrival = scan.chainArrivals[i];
    if (scan.chainKinds[i] === ORIGIN_WALK) {
      const originWalk = accessWalk(city, result, 'origin', scan.chainTripOrCandidate[i]);
      legs.push(walkLeg(from, toStop, arrival - originWalk.seconds, arrival, originWalk.distanceM, originWalk.path));
    } else if (scan.chainKinds[i] === RIDE) {
      legs.push(rideLeg(city, scan.chainTripOrCandidate[i], scan.chainBoardSequences[i], scan.chainAlightSequences[i]));
    } else if (scan.chainKinds[i] === TRANSFER && scan.chainDurations[i] > 0) {
      const from = scan.chainFromStops[i];
      legs.push(walkLeg(city.stop(from), toStop, arrival - scan.chainDurations[i], arrival, city.walkMetres(from, scan.chainToStops[i])));
    }
  }
  // The scan leaves the origin at the requested time and may wait at a stop before the first
  // ride; the traveller leaves just in time for it instead, the walks before it moved on.
  const firstRide = legs.findIndex((leg) => leg.kind === 'ride');
  for (let i = firstRide - 1, at = legs[firstRide]?.departure; i >= 0; --i) {
    const seconds = legs[i].arrival - legs[i].departure;
    [legs[i].departure, legs[i].arrival] = [at - seconds, at];
    at -= seconds;
  }
  const lastArrival = scan.chainArrivals[scan.chainArrivals.length - 1];
  const destinationWalk = accessWalk(city, result, 'destination', scan.bestDestinationIndex);
  const lastStop = city.stop(scan.chainToStops[scan.chainToStops.length - 1]);
  legs.push(walkLeg(lastStop, to, lastArrival, scan.bestArrival, destinationWalk.distanceM, destinationWalk.path));
  return journey(legs);
}

function journey(legs) {
  return { departure: legs[0].departure, arrival: legs[legs.length - 1].arrival, legs };
}

// The seconds a journey walks: its walk legs', changes between stops included.
function journeyWalkSeconds({ legs }) {
  return legs.reduce((sum, leg) => sum + (leg.kind === 'walk' ? leg.arrival - leg.departure : 0), 0);
}

// The walk of one role to or from the stop the journey uses: its metres, seconds and path.
// A compact answer holds only the candidate used (its value row: member, path member,
// metres, seconds, ...) and its path; a full answer holds every candidate, and the path is
// rebuilt from the query's retained walk with materializePath.
function accessWalk(city, result, role, candidate) {
  if (result.compactFrontier) {
    const detail = result.compactEndpoints;
    const values = detail[`${role}Values`];
    return { distanceM: values[2], seconds: values[3], path: detail[`${role}PathCoordinates`] };
  }
  const endpoints = result.endpoints;
  const { coordinates } = city.streets.materializePath({
    queryToken: endpoints.queryToken, role, memberIndex: endpoints[`${role}PathMemberIndices`][candidate],
    maximumPoints: PATH_POINTS,
  });
  return {
    distanceM: endpoints[`${role}DistancesM`][candidate],
    seconds: endpoints[`${role}AccessSeconds`][candidate],
    path: coordinates,
  };
}

function walkingSeconds(city, metres) {
  return Math.ceil(metres / (city.walkingSpeedKph / 3.6));
}

// One end of an engine leg: a stop by id and name, with its platform and stop codes where the
// feed gives them, or a named coordinate.
function legEnd(key, place) {
  if (place.stopId === undefined) return { [key]: { name: place.name, coordinate: [place.lon, place.lat] } };
  const end = { [`${key}StopId`]: place.stopId, [`${key}Name`]: place.name };
  if (place.platformCode !== undefined) end[`${key}PlatformCode`] = place.platformCode;
  if (place.stopCode !== undefined) end[`${key}StopCode`] = place.stopCode;
  return end;
}

// A walk; `path` is flat longitude, latitude values (none for a change between stops, whose
// chain step has a duration and metres but no street path).
function walkLeg(from, to, departure, arrival, distanceM, path) {
  const leg = { kind: 'walk', ...legEnd('from', from), ...legEnd('to', to), departure, arrival };
  if (distanceM !== undefined) leg.distanceMeters = distanceM;
  if (path?.length >= 4) {
    leg.coordinates = pairs(path);
    leg.geometrySource = 'street_path';
    leg.streetPathVerified = true;
  }
  return leg;
}

// A ride of trip `trip` (an index of the timetable read) over its segments from the boarding
// sequence to the alighting one: segment s leaves stop fromStop[s] at departureSeconds[s] and
// reaches toStop[s] at arrivalSeconds[s]. Times the feed left blank are marked estimated
// (departureEstimated, arrivalEstimated, a passed stop's `estimated`) and counted in
// bridgedUntimedGapCount; the headsign is the one shown at the boarding stop.
function rideLeg(city, trip, boardSequence, alightSequence) {
  const t = city.timetable;
  const segments = [];
  for (let s = t.tripStart[trip]; s < t.tripStart[trip + 1]; ++s) {
    if (t.sequence[s] >= boardSequence && t.sequence[s] <= alightSequence) segments.push(s);
  }
  const first = segments[0];
  const last = segments[segments.length - 1];
  const from = city.stop(t.fromStop[first]);
  const to = city.stop(t.toStop[last]);
  const tripId = t.tripIds[trip];
  const routeId = t.routeIds[trip];
  const route = city.city.routes[routeId] ?? {};
  const info = tripRecord(city.city, tripId, city.filledStopTimes);
  const filled = city.filledStopTimes.ride(t, trip, boardSequence, alightSequence);
  const leg = {
    kind: 'ride', routeId, tripId, serviceDate: t.tripServiceDates[trip], headsign: rideHeadsign(info, boardSequence) || null,
    route: { shortName: route.shortName || null, longName: route.longName || null, type: route.type ? Number(route.type) : null },
    ...legEnd('from', from), ...legEnd('to', to),
    departure: t.departureSeconds[first], arrival: t.arrivalSeconds[last],
    departureEstimated: filled.departureEstimated, arrivalEstimated: filled.arrivalEstimated,
    bridgedUntimedGapCount: filled.bridgedUntimedGapCount,
    intermediateStops: segments.slice(0, -1).map((s, k) => {
      const { stopId, name } = city.stop(t.toStop[s]);
      return {
        stopId, name, arrival: t.arrivalSeconds[s], departure: t.departureSeconds[segments[k + 1]], estimated: filled.passedEstimated[k],
      };
    }),
  };
  // The trip's stop k is where its segment k leaves from: the ride boards at stop `board`.
  const board = first - t.tripStart[trip];
  Object.assign(leg, rideGeometry(city, info.shapeId, tripStops(t, trip), board, board + segments.length, from, to));
  // A feed without fares has no quote to give: the ride then has no fare.
  if (city.faresPublished) {
    leg.fare = JSON.parse(city.fares.quote(routeId, from.stopId, to.stopId, leg.serviceDate, leg.departure, leg.arrival, false));
  }
  return leg;
}

// The stops of a whole trip in order.
function tripStops(t, trip) {
  const stops = [t.fromStop[t.tripStart[trip]]];
  for (let s = t.tripStart[trip]; s < t.tripStart[trip + 1]; ++s) stops.push(t.toStop[s]);
  return stops;
}

// The ride's line: its trip's shape aligned on the trip's stops and clipped between the
// boarding and alighting stops (positions `board` and `alight` of `allStops`), or the straight
// line through the ridden stops when the trip has no shape the stops align on.
function rideGeometry(city, shapeId, allStops, board, alight, from, to) {
  const lonLats = (stops) => Float64Array.from(stops.flatMap((s) => {
    const { lon, lat } = city.stop(s);
    return [lon, lat];
  }));
  const shape = shapeId ? city.shapes.readShape(shapeId) : null;
  const points = shape ? shape.alignStops(lonLats(allStops)) : [];
  if (points.length === allStops.length) {
    const line = shape.legPolyline(points[board], points[alight],
      Float64Array.of(from.lon, from.lat), Float64Array.of(to.lon, to.lat));
    return { coordinates: pairs(line.coordinates), distanceMeters: line.distanceM, geometrySource: 'gtfs_shape' };
  }
  const line = stopSequenceLine(lonLats(allStops.slice(board, alight + 1)));
  return { coordinates: pairs(line.coordinates), distanceMeters: line.distanceM, geometrySource: 'stop_sequence' };
}

function pairs(flat) {
  const out = [];
  for (let i = 0; i + 1 < flat.length; i += 2) out.push([flat[i], flat[i + 1]]);
  return out;
}

// ---- text ---------------------------------------------------------------------------------

// The name each stop of the journey is shown by: its own, and where another stop of the journey
// bears the same name, with its platform code, or else its stop code, where the feed gives one
// ("Schloss (platform 2)", "Schloss (stop 4711)").
function stopLabels(journey) {
  const stops = new Map();   // stop id -> { name, code }
  for (const leg of journey.legs) {
    for (const key of ['from', 'to']) {
      const stopId = leg[`${key}StopId`];
      if (stopId === undefined) continue;
      const [platform, code] = [leg[`${key}PlatformCode`], leg[`${key}StopCode`]];
      stops.set(stopId, { name: leg[`${key}Name`], code: platform ? `platform ${platform}` : code ? `stop ${code}` : '' });
    }
  }
  const sharing = new Map();   // name -> how many stops bear it
  for (const { name } of stops.values()) sharing.set(name, (sharing.get(name) ?? 0) + 1);
  const labels = new Map();
  for (const [stopId, { name, code }] of stops) labels.set(stopId, sharing.get(name) > 1 && code ? `${name} (${code})` : name);
  return labels;
}

// The names a journey's legs show at their ends, as the itinerary prints them and the public
// document carries them: { from, to } per leg. A stop goes by its label (stopLabels), a place by
// its name; a walk between two stops that read alike, names and codes, leads to another stop of
// that name.
function legEndNames(journey, labels = stopLabels(journey)) {
  const name = (leg, key) => labels.get(leg[`${key}StopId`]) ?? leg[key]?.name;
  return journey.legs.map((leg) => {
    const [from, to] = [leg.fromStopId, leg.toStopId];
    const alike = leg.kind === 'walk' && from !== undefined && to !== undefined && from !== to && labels.get(from) === labels.get(to);
    return { from: name(leg, 'from'), to: alike ? `another stop of ${labels.get(to)}` : name(leg, 'to') };
  });
}

function routeName(leg) {
  const name = [leg.route.shortName, leg.route.longName].filter(Boolean).join(' ');
  return leg.headsign ? `${name} towards ${leg.headsign}` : name;
}

// A walk of no metres to or from a stop says nothing: the rider is there already. A change's
// walk between two stops at one point still says where the next ride leaves.
const emptyWalk = (leg) => leg.distanceMeters !== undefined && Math.round(leg.distanceMeters) === 0;

// The journey as lines of text: each walk with its metres and minutes, each ride with its
// route, headsign, stops and times, each change, and the arrival. A time the feed left blank
// is an estimate, marked "~", as is a time walked from an estimated arrival and the leave time
// worked back from an estimated first departure; a last line then says what the mark means.
function itineraryLines(journey) {
  const rows = [];
  const row = (at, text, estimated = false) => rows.push({ at, estimated, text });
  const labels = stopLabels(journey);
  const names = legEndNames(journey, labels);
  const last = journey.legs[journey.legs.length - 1];
  const rides = journey.legs.filter((leg) => leg.kind === 'ride').length;
  const firstRide = journey.legs.findIndex((leg) => leg.kind === 'ride');
  // Set by an estimated arrival until the next ride leaves.
  let estimatedClock = false;
  journey.legs.forEach((leg, i) => {
    const previous = journey.legs[i - 1];
    if (leg.kind === 'ride' && previous?.kind === 'ride') {
      const wait = leg.departure - previous.arrival;
      const about = previous.arrivalEstimated || leg.departureEstimated ? 'about ' : '';
      row(previous.arrival, `change at ${names[i].from}, ${wait > 0 ? `wait ${about}${durationText(wait)}` : 'no wait'}`,
        previous.arrivalEstimated);
    }
    if (leg.kind === 'walk') {
      if (journey.legs.length > 1 && (i === 0 || i === journey.legs.length - 1) && emptyWalk(leg)) return;
      // The walks before the first ride leave just in time for it (journeyOf): their times are
      // worked back from that ride's departure, and are estimates when that is one.
      const next = journey.legs[i + 1];
      const ride = journey.legs[firstRide];
      const workedBack = i < firstRide && ride.departureEstimated === true && journey.legs[firstRide - 1].arrival === ride.departure;
      const metres = leg.distanceMeters === undefined ? '' : `${Math.round(leg.distanceMeters)} m `;
      // A walk of a change ends where the next ride leaves, which may leave later: the wait
      // there, as at a change at one stop.
      const wait = next?.kind === 'ride' ? next.departure - leg.arrival : 0;
      const about = estimatedClock || next?.departureEstimated ? 'about ' : '';
      row(leg.departure, `walk ${metres}(${durationText(leg.arrival - leg.departure)}) to ${names[i].to}`
        + `${wait > 0 ? `, wait ${about}${durationText(wait)}` : ''}`, estimatedClock || workedBack);
    } else {
      const stops = leg.intermediateStops.length + 1;
      row(leg.departure, `ride ${routeName(leg)} from ${names[i].from}, `
        + `${stops} stop${stops === 1 ? '' : 's'} to ${names[i].to}, arriving ${timeText(leg.arrival, leg.arrivalEstimated)}`,
      leg.departureEstimated);
      estimatedClock = leg.arrivalEstimated === true;
    }
  });
  const how = rides === 0 ? ' on foot, no ride'
    : `, ${rides} ride${rides === 1 ? '' : 's'}, ${rides - 1} change${rides === 2 ? '' : 's'}`;
  row(journey.arrival, `arrive at ${labels.get(last.toStopId) ?? last.to?.name}: `
    + `${durationText(journey.arrival - journey.departure)}${how}`, estimatedClock);
  return timeColumn(rows);
}

// The fare of the journey: the sum of its rides' published fares (in the currency's minor
// units, whose digits fareCurrencyScales gives), or why there is none.
function fareLine(journey) {
  const quotes = journey.legs.filter((leg) => leg.kind === 'ride').map((leg) => leg.fare);
  if (quotes.length === 0) return 'fare: none, walking only';
  if (quotes.includes(undefined)) return 'fare: not published by this feed';
  const unavailable = quotes.find((quote) => quote.status !== 'published');
  if (unavailable) return `fare: unavailable (${unavailable.code}: ${unavailable.reason})`;
  const options = quotes.map((quote) => quote.options[0]);
  const currency = options[0].currency;
  if (options.some((option) => option.currency !== currency)) return 'fare: rides priced in different currencies';
  const scale = currencyScale(currency);
  const money = (amount) => `${currency} ${amount.toFixed(scale)}`;
  const total = options.reduce((sum, option) => sum + Math.round(option.amount * 10 ** scale), 0) / 10 ** scale;
  const each = options.every((option) => option.amount === options[0].amount)
    ? `${options.length === 1 ? '1 ride' : `${options.length} rides`} at ${money(options[0].amount)}`
    : options.map((option) => money(option.amount)).join(' + ');
  return `fare: ${money(total)} (${each}, ${options[0].media || options[0].name}; ${quotes[0].standard})`;
}

function currencyScale(code) {
  const row = fareCurrencyScales().find((entry) => entry.startsWith(`${code}:`));
  return row ? Number(row.slice(4)) : 2;
}

// ---- public document ----------------------------------------------------------------------

// The journey with its stops named as the itinerary names them (legEndNames), so that the
// document and its text say what the itinerary says.
function namedLegs(journey) {
  const names = legEndNames(journey);
  const legs = journey.legs.map((leg, i) => {
    const named = { ...leg };
    if (leg.fromStopId !== undefined) named.fromName = names[i].from;
    if (leg.toStopId !== undefined) named.toName = names[i].to;
    return named;
  });
  return { ...journey, legs };
}

// The "kesu.route.v1" document of a planned journey (null gives the not-found document), as
// the JSON text formatPublicResult writes; `departure` is refused as planJourney refuses it.
function publicRouteDocument({ id, from, to, serviceDate, departure }, journey, cityRevision) {
  checkedServiceSeconds(departure, 'publicRouteDocument', 'departure');
  const place = (p) => ({ name: p.name, coordinate: [p.lon, p.lat] });
  const request = { id, origin: place(from), destination: place(to), serviceDate, time: formatTimeOfDay(departure) };
  return formatPublicResult(JSON.stringify({ request, result: { result: journey && namedLegs(journey), cityRevision } }));
}

module.exports = {
  planJourney, planningCost, itineraryLines, fareLine, publicRouteDocument, MAXIMUM_WALK_M, HORIZON_SECONDS, WALK_WEIGHT, journeyWalkSeconds,
};
