'use strict';
// Loads a city description written by gtfs-to-store into the argument records of the kernel's
// timetable functions: JSON holds plain arrays, the kernel wants typed arrays.

const fs = require('node:fs');
const path = require('node:path');

function loadCity(cityJsonPath) {
  const city = JSON.parse(fs.readFileSync(cityJsonPath, 'utf8'));
  const folder = path.dirname(path.resolve(cityJsonPath));
  const { stopIds, serviceIds, hasConnectionPermissions, serviceInstances, segmentCount } = city.serviceTimetable;
  return {
    city,
    // Argument of readServiceTimetable. Drop `segmentCount` when adding a departure bound.
    serviceTimetableInput: {
      storePath: path.join(folder, city.storeFile),
      stopIds, serviceIds, hasConnectionPermissions, serviceInstances, segmentCount,
    },
    // Argument of prepareTimetableIndexes, given what readServiceTimetable returned.
    preparationInput: (timetable) => preparationInput(city, timetable),
  };
}

function preparationInput(city, timetable) {
  const prep = city.timetablePreparation;
  const stopCount = timetable.stopCount ?? timetable.stopIds.length;
  // Stops the reader met beyond the city's own list (none for a store written with this city)
  // count as served and have no position.
  const retainedStops = new Uint8Array(stopCount).fill(1);
  const coordinates = new Float64Array(2 * stopCount).fill(NaN);
  prep.retainedStops.slice(0, stopCount).forEach((value, i) => { retainedStops[i] = value; });
  prep.coordinates.slice(0, 2 * stopCount).forEach((value, i) => { coordinates[i] = value === null ? NaN : value; });
  return {
    departureSeconds: timetable.departureSeconds,
    fromStop: timetable.fromStop,
    canBoard: timetable.canBoard,
    retainedStops,
    coordinates,
    transferFrom: Uint32Array.from(prep.transferFrom),
    transferTo: Uint32Array.from(prep.transferTo),
    transferSeconds: Float64Array.from(prep.transferSeconds),
    forbiddenFrom: Uint32Array.from(prep.forbiddenFrom),
    forbiddenTo: Uint32Array.from(prep.forbiddenTo),
    stationOffset: Uint32Array.from(prep.stationOffset),
    stationMembers: Uint32Array.from(prep.stationMembers),
    walkingSpeedKph: prep.walkingSpeedKph,
  };
}

module.exports = { loadCity, preparationInput };
