'use strict';
// The stop times of a timetable store whose times the feed left blank and gtfs-to-store filled
// in (table `filled_stop_times`), and what they make of one ride: which of the times a rider is
// shown are estimates, and how many filled times the ride rests on (the engine journey's
// `bridgedUntimedGapCount`, which formatPublicResult turns into "source_time_limitations").
//
// A store written before the table existed tells no filled times: every time reads as given.

const Database = require('better-sqlite3');
const { templateTripId } = require('./city');

const NONE = new Map();

class FilledStopTimes {
  // rows: [{ tripId, sequence, arrival, departure }], arrival and departure true when filled.
  constructor(rows = []) {
    this.trips = new Map();
    for (const { tripId, sequence, arrival, departure } of rows) {
      if (!this.trips.has(tripId)) this.trips.set(tripId, new Map());
      this.trips.get(tripId).set(sequence, { arrival: Boolean(arrival), departure: Boolean(departure) });
    }
  }

  // The rows of the store at `storePath`, read-only; none when the store predates the table.
  static read(storePath) {
    const db = new Database(storePath, { readonly: true, fileMustExist: true });
    try {
      const table = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'filled_stop_times'").get();
      if (!table) return new FilledStopTimes();
      return new FilledStopTimes(db.prepare('SELECT trip_id AS tripId, stop_sequence AS sequence, '
        + 'arrival_filled AS arrival, departure_filled AS departure FROM filled_stop_times').all());
    } finally {
      db.close();
    }
  }

  // The filled stop times of a stored trip by stop sequence; a frequency trip's are its template's.
  ofTrip(tripId) {
    return this.trips.get(templateTripId(tripId, (id) => this.trips.has(id))) ?? NONE;
  }

  // The ride on trip `trip` of the timetable read `t` (readServiceTimetable's result, every hop
  // of the trip from its first one read onwards) from the hop of sequence `boardSequence` to
  // the hop of sequence `alightSequence`, as the journey chain names it:
  //   departureEstimated  the boarding stop's departure was filled in
  //   arrivalEstimated    the alighting stop's arrival was filled in
  //   passedEstimated     per stop passed between them, in order: a time of it was filled in
  //   bridgedUntimedGapCount  the ride's stop times with a filled time it uses (the boarding
  //                       departure, the alighting arrival, a passed stop's either), each once
  ride(t, trip, boardSequence, alightSequence) {
    const filled = this.ofTrip(t.tripIds[trip]);
    const ridden = [];
    let alighting = null;
    for (let s = t.tripStart[trip]; s < t.tripStart[trip + 1]; ++s) {
      if (t.sequence[s] > alightSequence) {
        // The stop time a hop reaches is the one the next hop leaves from.
        alighting = t.sequence[s];
        break;
      }
      if (t.sequence[s] >= boardSequence) ridden.push(t.sequence[s]);
    }
    // After the trip's last hop comes its last stop time, which no hop leaves from. The store
    // names no stop time past it, so a filled stop time after that hop is this one.
    if (alighting === null) alighting = Math.min(...[...filled.keys()].filter((sequence) => sequence > alightSequence));
    const departureEstimated = filled.get(ridden[0])?.departure === true;
    const arrivalEstimated = filled.get(alighting)?.arrival === true;
    const passedEstimated = ridden.slice(1).map((sequence) => filled.has(sequence));
    return {
      departureEstimated,
      arrivalEstimated,
      passedEstimated,
      bridgedUntimedGapCount: departureEstimated + arrivalEstimated + passedEstimated.filter(Boolean).length,
    };
  }
}

module.exports = { FilledStopTimes };
