'use strict';
// Readable text of one journey found by the timetable kernel: its chain columns (travel order;
// kinds 1 transfer, 2 ride, 3 origin walk) named through the timetable that was read for the
// kernel (stop index -> stopIds, trip index -> tripIds / routeIds / tripServiceDates) and the
// city description (stop names, route names, headsigns).
//
// A chain holds arrivals only; a ride's departure is looked up in the timetable columns: the
// segment of its trip whose `sequence` is the ride's boarding sequence.

const { formatTimeOfDay } = require('./clock');
const { tripRecord } = require('./city');

const TRANSFER = 1;
const RIDE = 2;
const ORIGIN_WALK = 3;

function minutes(seconds) {
  const m = Math.round(seconds / 60);
  return m < 1 ? `${Math.round(seconds)} s` : `${m} min`;
}

// Names for the indices of one timetable read (readServiceTimetable's result) of one city.
class ItineraryNames {
  constructor(city, timetable) {
    this.city = city;
    this.timetable = timetable;
    this.stopIds = timetable?.stopIds ?? city.serviceTimetable.stopIds;
    this.stopNames = new Map();
    city.serviceTimetable.stopIds.forEach((id, i) => this.stopNames.set(id, city.stopNames[i]));
  }

  stop(index) {
    const id = this.stopIds[index];
    if (id === undefined) return `stop #${index}`;
    const name = this.stopNames.get(id);
    return name ? `${name} [${id}]` : `[${id}]`;
  }

  trip(index) {
    const t = this.timetable;
    if (!t || index < 0 || index >= t.tripIds.length) return `trip #${index}`;
    const tripId = t.tripIds[index];
    const route = this.city.routes?.[t.routeIds[index]];
    const routeName = route ? [route.shortName, route.longName].filter(Boolean).join(' ') : t.routeIds[index];
    const { headsign } = tripRecord(this.city, tripId);
    const date = t.tripServiceDates?.[index];
    return `${routeName || 'route ?'}${headsign ? ` towards ${headsign}` : ''} (trip ${tripId}${date ? `, ${date}` : ''})`;
  }

  // Departure of a trip at a boarding sequence, or null when the timetable is not at hand.
  departure(tripIndex, boardSequence) {
    const t = this.timetable;
    if (!t || !t.tripStart || tripIndex < 0 || tripIndex + 1 >= t.tripStart.length) return null;
    for (let s = t.tripStart[tripIndex]; s < t.tripStart[tripIndex + 1]; ++s) {
      if (t.sequence[s] === boardSequence) return t.departureSeconds[s];
    }
    return null;
  }
}

// result: a journey query result (status, chain* columns, bestArrival ...).
// Returns the lines of text; an empty chain gives one line saying why there is no journey.
function itineraryLines(result, names) {
  const steps = result.chainKinds?.length ?? 0;
  if (result.status !== 'ready' || steps === 0) {
    return [`no journey (${result.status}${result.reason ? `: ${result.reason}` : ''})`];
  }
  const lines = [];
  let rides = 0;
  let lastArrival = null;
  for (let i = 0; i < steps; ++i) {
    const kind = result.chainKinds[i];
    const from = result.chainFromStops[i];
    const to = result.chainToStops[i];
    const arrival = result.chainArrivals[i];
    const duration = result.chainDurations[i];
    if (kind === ORIGIN_WALK && duration === 0) {
      lines.push(`${formatTimeOfDay(arrival)}  start at ${names.stop(to)}`);
    } else if (kind === ORIGIN_WALK) {
      lines.push(`${formatTimeOfDay(arrival - duration)}  start, walk ${minutes(duration)}`);
      lines.push(`${formatTimeOfDay(arrival)}  at ${names.stop(to)}`);
    } else if (kind === RIDE) {
      ++rides;
      const trip = result.chainTripOrCandidate[i];
      const departure = names.departure(trip, result.chainBoardSequences[i]);
      const when = departure === null ? '        ' : formatTimeOfDay(departure);
      lines.push(`${when}  board ${names.trip(trip)} at ${names.stop(from)}`);
      lines.push(`${formatTimeOfDay(arrival)}  alight at ${names.stop(to)}`);
    } else if (kind === TRANSFER) {
      lines.push(`${formatTimeOfDay(arrival)}  transfer: walk ${minutes(duration)} from ${names.stop(from)} to ${names.stop(to)}`);
    } else {
      lines.push(`${formatTimeOfDay(arrival)}  step of kind ${kind} to ${names.stop(to)}`);
    }
    lastArrival = arrival;
  }
  if (result.bestArrival !== undefined) {
    const walk = result.bestArrival - lastArrival;
    lines.push(`${formatTimeOfDay(result.bestArrival)}  arrive${walk > 0 ? ` after a walk of ${minutes(walk)}` : ''}`);
  }
  lines.push(`${rides} ride${rides === 1 ? '' : 's'}, ${Math.max(0, rides - 1)} change${rides === 2 ? '' : 's'}`);
  return lines;
}

function formatItinerary(result, city, timetable) {
  return itineraryLines(result, new ItineraryNames(city, timetable)).join('\n');
}

module.exports = { formatItinerary, itineraryLines, ItineraryNames };
