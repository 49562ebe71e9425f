'use strict';
// Engine journeys as a host builds them from a routeScalarCsa result over a city read with
// readServiceTimetable: one ride leg per ride of the chain (kind 2) and one walk leg per
// walk that takes time, with stop ids and times in whole seconds.

function engineJourneyReader(timetable) {
  const departureOf = (trip, sequence) => {
    for (let s = timetable.tripStart[trip]; s < timetable.tripStart[trip + 1]; ++s) {
      if (timetable.sequence[s] === sequence) return timetable.departureSeconds[s];
    }
    return null;
  };
  return (result) => {
    const legs = [];
    for (let i = 0; i < result.chainKinds.length; ++i) {
      const fromStopId = timetable.stopIds[result.chainFromStops[i]];
      const toStopId = timetable.stopIds[result.chainToStops[i]];
      const arrival = result.chainArrivals[i];
      if (result.chainKinds[i] === 2) {
        const trip = result.chainTripOrCandidate[i];
        const departure = departureOf(trip, result.chainBoardSequences[i]);
        legs.push({ kind: 'ride', tripId: timetable.tripIds[trip], fromStopId, toStopId, departure, arrival });
      } else if (result.chainDurations[i] > 0) {
        legs.push({ kind: 'walk', fromStopId, toStopId, departure: arrival - result.chainDurations[i], arrival });
      }
    }
    return { departure: legs[0].departure, arrival: result.bestArrival, legs };
  };
}

module.exports = { engineJourneyReader };
