'use strict';
// Readable text of one journey found by the timetable kernel: its chain columns (travel order;
// kinds 1 transfer, 2 ride, 3 origin walk) named through the timetable that was read for the
// kernel (stop index -> stopIds, trip index -> tripIds / routeIds / tripServiceDates) and the
// city description (stop names, route names, headsigns).
//
// A chain holds arrivals only; a ride's departure is looked up in the timetable columns: the
// segment of its trip whose `sequence` is the ride's boarding sequence.
//
// A time the feed left blank and the store filled in is an estimate, marked "~" in the time
// column; so is a time reached from one on foot (a walk or a change after such an arrival).
// The helpers of that column, of times and of durations serve coordinate-journey.js's text too.

const { formatTimeOfDay } = require('./clock');
const { tripRecord, rideHeadsign } = require('./city');
const { FilledStopTimes } = require('./filled-times');

const TRANSFER = 1;
const RIDE = 2;
const ORIGIN_WALK = 3;

// A duration as a rider reads it: whole minutes, or seconds below half a minute (0 s is 0 s,
// not a made-up minute).
function durationText(seconds) {
  const m = Math.round(seconds / 60);
  return m < 1 ? `${Math.round(seconds)} s` : `${m} min`;
}

// A time as the text shows it inside a line: "~" before an estimate.
function timeText(seconds, estimated) {
  return `${estimated ? '~' : ''}${formatTimeOfDay(seconds)}`;
}

// Lines that open with a time column: rows [{ at, estimated, text }], `at` in seconds or null
// (a blank column), then the `closing` lines. The column is widened by the "~" of an estimate
// only when a row has one, so that itineraries without estimates read as before and every
// column stays aligned; such an itinerary ends by saying what the mark means.
function timeColumn(rows, closing = []) {
  const marked = rows.some((row) => row.estimated);
  const lines = rows.map(({ at, estimated, text }) => {
    const time = at === null ? ' '.repeat(8) : formatTimeOfDay(at);
    return `${marked ? (estimated ? '~' : ' ') : ''}${time}  ${text}`;
  });
  return [...lines, ...closing, ...(marked ? ['(~ estimated: the timetable gives no time at that stop)'] : [])];
}

// Names for the indices of one timetable read (readServiceTimetable's result) of one city, and
// which of its times were filled in (a FilledStopTimes of its store; none when not given).
class ItineraryNames {
  constructor(city, timetable, filledStopTimes = new FilledStopTimes()) {
    this.city = city;
    this.timetable = timetable;
    this.filledStopTimes = filledStopTimes;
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

  // The trip boarded at the hop of sequence `boardSequence`, named with the headsign shown there.
  trip(index, boardSequence) {
    const t = this.timetable;
    if (!t || index < 0 || index >= t.tripIds.length) return `trip #${index}`;
    const tripId = t.tripIds[index];
    const route = this.city.routes?.[t.routeIds[index]];
    const routeName = route ? [route.shortName, route.longName].filter(Boolean).join(' ') : t.routeIds[index];
    const headsign = rideHeadsign(tripRecord(this.city, tripId, this.filledStopTimes), boardSequence);
    const date = t.tripServiceDates?.[index];
    return `${routeName || 'route ?'}${headsign ? ` towards ${headsign}` : ''} (trip ${tripId}${date ? `, ${date}` : ''})`;
  }

  // Whether the timetable at hand holds the segments of trip `tripIndex`.
  hasTrip(tripIndex) {
    const t = this.timetable;
    return Boolean(t?.tripStart) && tripIndex >= 0 && tripIndex + 1 < t.tripStart.length;
  }

  // Departure of a trip at a boarding sequence, or null when the timetable is not at hand.
  departure(tripIndex, boardSequence) {
    if (!this.hasTrip(tripIndex)) return null;
    const t = this.timetable;
    for (let s = t.tripStart[tripIndex]; s < t.tripStart[tripIndex + 1]; ++s) {
      if (t.sequence[s] === boardSequence) return t.departureSeconds[s];
    }
    return null;
  }

  // Which times of a ride were filled in (FilledStopTimes.ride); none without the timetable.
  rideEstimates(tripIndex, boardSequence, alightSequence) {
    if (!this.hasTrip(tripIndex)) return { departureEstimated: false, arrivalEstimated: false };
    return this.filledStopTimes.ride(this.timetable, tripIndex, boardSequence, alightSequence);
  }
}

// result: a journey query result (status, chain* columns, bestArrival ...).
// Returns the lines of text; an empty chain gives one line saying why there is no journey.
function itineraryLines(result, names) {
  const steps = result.chainKinds?.length ?? 0;
  if (result.status !== 'ready' || steps === 0) {
    return [`no journey (${result.status}${result.reason ? `: ${result.reason}` : ''})`];
  }
  const rows = [];
  const row = (at, text, estimated = false) => rows.push({ at, estimated, text });
  let rides = 0;
  let lastArrival = null;
  // Set from a filled-in arrival until the next boarding: times walked from it are estimates.
  let estimatedClock = false;
  for (let i = 0; i < steps; ++i) {
    const kind = result.chainKinds[i];
    const from = result.chainFromStops[i];
    const to = result.chainToStops[i];
    const arrival = result.chainArrivals[i];
    const duration = result.chainDurations[i];
    if (kind === ORIGIN_WALK && duration === 0) {
      row(arrival, `start at ${names.stop(to)}`);
    } else if (kind === ORIGIN_WALK) {
      row(arrival - duration, `start, walk ${durationText(duration)}`);
      row(arrival, `at ${names.stop(to)}`);
    } else if (kind === RIDE) {
      ++rides;
      const trip = result.chainTripOrCandidate[i];
      const [board, alight] = [result.chainBoardSequences[i], result.chainAlightSequences[i]];
      const estimates = names.rideEstimates(trip, board, alight);
      row(names.departure(trip, board), `board ${names.trip(trip, board)} at ${names.stop(from)}`, estimates.departureEstimated);
      row(arrival, `alight at ${names.stop(to)}`, estimates.arrivalEstimated);
      estimatedClock = estimates.arrivalEstimated;
    } else if (kind === TRANSFER) {
      // A transfer of no time (a timed one, or between platforms of one place) walks nowhere.
      const walk = duration > 0 ? `: walk ${durationText(duration)}` : '';
      row(arrival, `transfer${walk} from ${names.stop(from)} to ${names.stop(to)}`, estimatedClock);
    } else {
      row(arrival, `step of kind ${kind} to ${names.stop(to)}`, estimatedClock);
    }
    lastArrival = arrival;
  }
  if (result.bestArrival !== undefined) {
    const walk = result.bestArrival - lastArrival;
    row(result.bestArrival, `arrive${walk > 0 ? ` after a walk of ${durationText(walk)}` : ''}`, estimatedClock);
  }
  return timeColumn(rows, [`${rides} ride${rides === 1 ? '' : 's'}, ${Math.max(0, rides - 1)} change${rides === 2 ? '' : 's'}`]);
}

// `filledStopTimes` (FilledStopTimes.read of the store) marks the estimated times; without it
// every time reads as the timetable's.
function formatItinerary(result, city, timetable, filledStopTimes) {
  return itineraryLines(result, new ItineraryNames(city, timetable, filledStopTimes)).join('\n');
}

module.exports = { formatItinerary, itineraryLines, ItineraryNames, durationText, timeText, timeColumn };
