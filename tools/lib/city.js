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
    // Argument of the TimetableKernel constructor, given both results.
    timetableKernelInput: (timetable, indexes) => timetableKernelInput(city, timetable, indexes),
    // Reads the store and prepares its indexes with the module `native`: the timetable read,
    // and the TimetableKernel constructor's argument.
    readKernelInput(native) {
      const timetable = native.readServiceTimetable(this.serviceTimetableInput);
      const indexes = native.prepareTimetableIndexes(this.preparationInput(timetable));
      return { timetable, input: this.timetableKernelInput(timetable, indexes) };
    },
  };
}

// The city's record of a stored trip ({ headsign, shortName, shapeId, stopHeadsigns? }; {} when
// it has none). A trip expanded from frequencies ("<trip_id>@<HH:MM:SS>") is described by its
// template's.
function tripRecord(city, tripId) {
  const trips = city.trips ?? {};
  return trips[templateTripId(tripId, (id) => trips[id] !== undefined)] ?? {};
}

// The feed trip that a stored trip id stands for: the id itself when `hasOwn(id)` or when it
// has no '@', else the template of a trip expanded from frequencies ("<trip_id>@<HH:MM:SS>").
function templateTripId(tripId, hasOwn) {
  return tripId.includes('@') && !hasOwn(tripId) ? tripId.slice(0, tripId.lastIndexOf('@')) : tripId;
}

// The headsign a rider boarding at stop time `boardSequence` sees: that stop's headsign when the
// feed gives one (GTFS: it overrides the trip's there), else the trip's; '' when neither is given.
function rideHeadsign(record, boardSequence) {
  return record.stopHeadsigns?.[boardSequence] || record.headsign || '';
}

// Per-stop values of the city for the stops of a timetable read; stops beyond the city's own
// list (none for a store written with this city) get `fill`.
function perStop(values, stopCount, ArrayType, fill) {
  const out = new ArrayType(stopCount).fill(fill);
  values.slice(0, stopCount).forEach((value, i) => { out[i] = value; });
  return out;
}

function timetableKernelInput(city, timetable, indexes) {
  const stopCount = timetable.stopCount;
  const input = {
    stopCount,
    runCount: timetable.runCount,
    departureSeconds: timetable.departureSeconds,
    arrivalSeconds: timetable.arrivalSeconds,
    fromStop: timetable.fromStop,
    toStop: timetable.toStop,
    sequence: timetable.sequence,
    segmentTrip: timetable.segmentTrip,
    segmentRun: timetable.segmentRun,
    continuityBreak: timetable.continuityBreak,
    canBoard: timetable.canBoard,
    canAlight: timetable.canAlight,
    tripStart: timetable.tripStart,
    departureOffset: indexes.departureOffset,
    departureOrder: indexes.departureOrder,
    transferOffset: indexes.transferOffset,
    transferTo: indexes.transferTo,
    transferDuration: indexes.transferDuration,
    forbiddenSameStop: perStop(city.timetableKernel.forbiddenSameStop, stopCount, Uint8Array, 0),
  };
  if (city.timetableKernel.sameStopTransferMinimum.some((seconds) => seconds > 0)) {
    input.sameStopTransferMinimum = perStop(city.timetableKernel.sameStopTransferMinimum, stopCount, Uint32Array, 0);
  }
  return input;
}

function preparationInput(city, timetable) {
  const prep = city.timetablePreparation;
  const stopCount = timetable.stopCount;
  // Stops the reader met beyond the city's own list count as served and have no position.
  const retainedStops = perStop(prep.retainedStops, stopCount, Uint8Array, 1);
  const coordinates = perStop(prep.coordinates.map((value) => (value === null ? NaN : value)), 2 * stopCount,
    Float64Array, NaN);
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

module.exports = { loadCity, preparationInput, timetableKernelInput, tripRecord, templateTripId, rideHeadsign };
