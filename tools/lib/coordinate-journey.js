'use strict';
// A journey between two coordinates, the main road of a transit back end:
//
//   CoordinateKernel.routeEndpointsTimetableScalar(TimetableKernel, request)
//       walks from the origin to nearby stops and from stops to the destination over the
//       streets, runs the earliest-arrival scan between those stops, and answers the kernel's
//       journey chain with the walks it uses (or a direct walk when that beats every access);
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
// less its departure (then the fewest rides, then the least walking). Returns the kernel's
// answer the journey is made of, every routeEndpointsTimetableScalar answer asked for
// (`results`, the earliest arrival's first), the access and latest departures the rides were
// weighed by (`access`, null, and `latestDepartures`, empty, when none was), the journey (null
// when there is none within the horizon), the ride the kernel found (null when there is none
// or the kernel itself answered a walk) and the nanoseconds of the street walk's search (0
// when none ran): the journey is that ride, or the walk all the way when it arrives no later.
// `retainFullFrontier` asks for every access candidate instead of the compact answer. A
// departure outside the timetable's times (0 to 1,048,575 s) is refused: no service day holds it.
// So is a place that is not an object with a longitude and a latitude on the globe. Each field
// of the request, its places and the options is read once, before it is checked and used.
function planJourney(city, request, { retainFullFrontier = false } = {}) {
  const { from: fromPlace, to: toPlace, departure } = request;
  checkedServiceSeconds(departure, 'planJourney', 'departure');
  const from = checkedPlace(fromPlace, 'from');
  const to = checkedPlace(toPlace, 'to');
  const places = { originLon: from.lon, originLat: from.lat, destinationLon: to.lon, destinationLat: to.lat };
  // A query whose stops are limited to `memberTimetableStops` answers no direct walk: it asks
  // for a ride from one stop.
  const ask = (times, memberTimetableStops = city.memberTimetableStops) => city.streets.routeEndpointsTimetableScalar(city.transit, {
    ...places, maximumWalkM: MAXIMUM_WALK_M, memberTimetableStops, allowPreRideTransfers: false, retainFullFrontier,
    enableDirectWalkDominance: memberTimetableStops === city.memberTimetableStops, ...times,
  });
  const { results, result, access, latestDepartures } = weighedRide(city, ask, places, departure);
  const answer = journeyOf(city, result, from, to, departure);
  const asked = { result, results, access, latestDepartures };
  if (result.directWalkAccessDominates) return { ...asked, journey: answer, ride: null, walkNs: 0 };
  const walk = walkAllTheWay(city, from, to, departure, answer ? answer.arrival : departure + HORIZON_SECONDS);
  return { ...asked, journey: walk.journey ?? answer, ride: answer, walkNs: walk.queryNs };
}

const ready = (result) => result.timetable?.status === 'ready';

// What a planJourney answer asked of the kernels: { queries, queryNs, accessNs, timetableNs },
// its scalar queries with the access and latest departures a ride was weighed by (the street
// walk's search apart, `walkNs`).
function planningCost({ results, access, latestDepartures }) {
  const sum = (key) => results.reduce((total, answer) => total + answer[key], 0);
  const accessNs = access ? access.queryNs : 0;
  const weighingNs = latestDepartures.reduce((total, answer) => total + answer.queryNs, 0);
  return {
    queries: results.length + (access ? 1 : 0) + latestDepartures.length,
    queryNs: sum('queryNs') + accessNs + weighingNs,
    accessNs: sum('accessNs') + accessNs,
    timetableNs: sum('timetableNs') + weighingNs,
  };
}

// The ride of the earliest arrival from `departure` whose start weighs least, with the answers
// asked to find it. `ask` is the kernel's scalar query given its times (and the stops it may
// use); `places` the coordinates of both ends.
//
// The candidates are the stops the origin walks to. A stop's ride leaves it as late as that
// arrival allows (its latest departure), and a stop is weighed only when it leaves later than
// every stop walked to in less time. One latest-departure scan (routeArriveByManyCsa, each of
// the origin's walks a group of its own, to every stop the destination walks from) gives every
// stop's latest departure. A stop's ride is the kernel's answer leaving then from that stop
// alone (the origin's other stops dropped from `memberTimetableStops`, and so is a stop the
// destination walks from that the origin walks to too and leaves from no earlier, lest the ride
// start there), with the fewest rides that still arrive then: one ride fewer than found, then
// one fewer again while that arrives in time (the kernel's exact search under a cap of rides),
// asked only when the latest-departure scan under that cap says the stop still leaves then.
// Stops are weighed in the order of the least their ride could weigh (their walk and the
// shortest walk from a stop to the destination, against their latest departure), until the
// least the next could weigh is more than the best found. So the journey planned again from a
// second after its departure arrives later, or walks more: every ride leaving later weighs no
// less.
function weighedRide(city, ask, places, departure) {
  const results = [];
  // The last answer of a query that advanced the street kernel's query token.
  let last = null;
  const asked = (times, members) => {
    last = ask(times, members);
    results.push(last);
    return { result: last, times, members };
  };
  const earliest = asked({ departure, horizon: departure + HORIZON_SECONDS });
  if (!ready(earliest.result)) return { results, result: earliest.result, access: null, latestDepartures: [] };
  const arrival = earliest.result.timetable.bestArrival;
  const access = city.streets.routeEndpoints({ ...places, maximumWalkM: MAXIMUM_WALK_M });
  last = access;
  const origins = accessSeeds(city, access, 'origin');
  const destinations = accessSeeds(city, access, 'destination');
  const { latestDepartures, leaveWithin } = latestDepartureScans(city, origins, destinations, departure, arrival);
  const leave = leaveWithin(null);
  origins.forEach((seed) => { seed.leave = leave[seed.index]; });
  const shortestLastWalk = Math.min(...destinations.map((seed) => seed.seconds));

  let best = null;
  for (const stop of startingStops(origins, shortestLastWalk)) {
    if (best && stop.leastWeight > best.weight) break;
    const ride = stopRide(city, asked, stop, memberStopsFrom(city, stop, origins, destinations), arrival, leaveWithin);
    if (ride && (!best || lighter(ride, best))) best = ride;
  }
  // A stop's ride is always found; should none be, the ride from the latest departure stands.
  if (!best) {
    const latest = Math.max(...leave);
    const from = latest >= departure ? asked({ departure: latest, horizon: arrival }) : earliest;
    best = ready(from.result) && from.result.timetable.bestArrival <= arrival ? from : earliest;
  }
  // A full answer's walks are rebuilt from the kernel's last query (materializePath): one that
  // another query followed is asked again.
  if (best.result !== last && !best.result.compactFrontier) best = asked(best.times, best.members);
  return { results, result: best.result, access, latestDepartures };
}

// The latest departure from each of the `origins` (a group each) that arrives at `arrival`,
// not before `departure`: `leaveWithin(rides)` gives them within that many rides (null: any),
// asking routeArriveByManyCsa once per cap; `latestDepartures` holds its answers.
function latestDepartureScans(city, origins, destinations, departure, arrival) {
  const query = {
    originOffsets: [...origins.keys(), origins.length], originStops: origins.map((seed) => seed.stop),
    originWalkSeconds: origins.map((seed) => seed.seconds), allowPreRideTransfers: origins.map(() => false),
    destinationStops: destinations.map((seed) => seed.stop), destinationWalkSeconds: destinations.map((seed) => seed.seconds),
    earliest: departure, deadline: arrival, excludedTrips: [], allowPostRideTransfers: false,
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
// { index (among these), candidate, member, stop, seconds }.
function accessSeeds(city, access, role) {
  const seeds = [];
  access[`${role}MemberIndices`].forEach((member, candidate) => {
    const stop = city.memberTimetableStops[member];
    if (stop !== NO_STOP) seeds.push({ index: seeds.length, candidate, member, stop, seconds: access[`${role}AccessSeconds`][candidate] });
  });
  return seeds;
}

// The origin's stops worth weighing, each leaving later than every stop walked to in no more
// time (on a tie the first candidate), with the least their ride could weigh, lightest first.
function startingStops(origins, shortestLastWalk) {
  const byWalk = origins.filter((seed) => seed.leave > -Infinity)
    .sort((a, b) => a.seconds - b.seconds || b.leave - a.leave || a.candidate - b.candidate);
  let latest = -Infinity;
  const stops = [];
  for (const seed of byWalk) {
    if (seed.leave <= latest) continue;
    latest = seed.leave;
    stops.push({ ...seed, leastWeight: WALK_WEIGHT * (seed.seconds + shortestLastWalk) - seed.leave });
  }
  return stops.sort((a, b) => a.leastWeight - b.leastWeight || b.leave - a.leave);
}

// The city's member stops with the origin's other stops dropped but `stop`, so that a ride
// starts there: a stop the destination walks from stays, unless the origin walks to it too and
// leaves from it no earlier than from `stop` (a ride could start there instead).
function memberStopsFrom(city, stop, origins, destinations) {
  const members = new Uint32Array(city.memberTimetableStops.length).fill(NO_STOP);
  for (const seed of destinations) members[seed.member] = seed.stop;
  for (const seed of origins) {
    if (seed.leave >= stop.leave) members[seed.member] = NO_STOP;
  }
  members[stop.member] = stop.stop;
  return members;
}

// The ride from origin stop `stop` at its latest departure that arrives at `arrival`, with the
// fewest rides, as { result, times, members, departure, walkSeconds, rides, weight }; null when
// the kernel finds none from that stop. A cap of rides is asked only when `leaveWithin` says
// the stop leaves as late within it.
function stopRide(city, asked, stop, members, arrival, leaveWithin) {
  const fromStop = (answer) => {
    if (!ready(answer.result) || answer.result.timetable.bestArrival > arrival) return null;
    const ride = rideSummary(city, answer.result);
    return ride.member === stop.member ? { ...answer, ...ride } : null;
  };
  // The horizon bounds the arrival at the last stop, not the walk from it.
  let ride = fromStop(asked({ departure: stop.leave, horizon: arrival }, members));
  while (ride && ride.rides > 1 && leaveWithin(ride.rides - 1)[stop.index] >= stop.leave) {
    const fewer = fromStop(asked({ departure: stop.leave, horizon: arrival, maximumBoardings: ride.rides - 1 }, members));
    if (!fewer) break;
    ride = fewer;
  }
  return ride;
}

// Lighter start first, then fewer rides, then less walking.
function lighter(a, b) {
  return a.weight < b.weight || (a.weight === b.weight && (a.rides < b.rides || (a.rides === b.rides && a.walkSeconds < b.walkSeconds)));
}

// Of a ready answer with a ride, as journeyOf makes its legs: the origin stop's member, the
// departure (just in time for the first ride), the seconds of every walk, the rides, and the
// weight of its start (walking x WALK_WEIGHT less the departure).
function rideSummary(city, result) {
  const scan = result.timetable;
  let member = null;
  let departure = null;
  let walkSeconds = scan.bestArrival - scan.chainArrivals[scan.chainArrivals.length - 1];
  let originSeconds = 0;
  let rides = 0;
  for (let i = 0; i < scan.chainKinds.length; ++i) {
    if (scan.chainKinds[i] === ORIGIN_WALK) {
      const candidate = scan.chainTripOrCandidate[i];
      member = result.compactFrontier ? result.compactEndpoints.originValues[0] : result.endpoints.originMemberIndices[candidate];
      originSeconds = result.compactFrontier ? result.compactEndpoints.originValues[3] : result.endpoints.originAccessSeconds[candidate];
      walkSeconds += originSeconds;
    } else if (scan.chainKinds[i] === RIDE) {
      if (rides++ === 0) departure = boardingSeconds(city.timetable, scan.chainTripOrCandidate[i], scan.chainBoardSequences[i]) - originSeconds;
    } else if (scan.chainKinds[i] === TRANSFER) {
      walkSeconds += scan.chainDurations[i];
    }
  }
  return { member, departure, walkSeconds, rides, weight: WALK_WEIGHT * walkSeconds - departure };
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
  let originWalk = null;
  for (let i = 0; i < scan.chainKinds.length; ++i) {
    const toStop = city.stop(scan.chainToStops[i]);
    const arrival = scan.chainArrivals[i];
    if (scan.chainKinds[i] === ORIGIN_WALK) {
      originWalk = accessWalk(city, result, 'origin', scan.chainTripOrCandidate[i]);
      legs.push(walkLeg(from, toStop, arrival - originWalk.seconds, arrival, originWalk.distanceM, originWalk.path));
    } else if (scan.chainKinds[i] === RIDE) {
      legs.push(rideLeg(city, scan.chainTripOrCandidate[i], scan.chainBoardSequences[i], scan.chainAlightSequences[i]));
    } else if (scan.chainKinds[i] === TRANSFER && scan.chainDurations[i] > 0) {
      const from = scan.chainFromStops[i];
      legs.push(walkLeg(city.stop(from), toStop, arrival - scan.chainDurations[i], arrival, city.walkMetres(from, scan.chainToStops[i])));
    }
  }
  // The scan leaves the origin at the requested time and may wait at the first stop; the
  // traveller leaves just in time for the first ride instead.
  if (originWalk && legs[1]?.kind === 'ride') {
    legs[0].arrival = legs[1].departure;
    legs[0].departure = legs[1].departure - originWalk.seconds;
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
      if (rides > 0 && (i === 0 || i === journey.legs.length - 1) && emptyWalk(leg)) return;
      // The first walk leaves just in time for the first ride (journeyOf): its time is worked
      // back from that ride's departure, and is an estimate when that is one.
      const next = journey.legs[i + 1];
      const workedBack = i === 0 && next?.kind === 'ride' && next.departureEstimated === true && leg.arrival === next.departure;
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
