'use strict';
// Loads a city description written by gtfs-to-store into the argument records of the kernel's
// timetable functions: JSON holds plain arrays, the kernel wants typed arrays. The store beside
// it must be the one it was written with, and still be when it is read: the kernel reads it, and
// with it the store's own tables that tell its id and filled stop times, in one read.

const fs = require('node:fs');
const path = require('node:path');
const { readTimetableStore, refuseSides, storeTables, FilledStopTimes } = require('./filled-times');
const { readJsonFile, statOrNull, journalMode } = require('./folder-files');

// Loads city.json at `cityJsonPath` (`text`: its text, where the caller read it). The store it
// names is read at its path, and must be the file found as it was loaded, unless `storeAt` is
// given: `storeAt(storeFile)`, the name the kernel reads the store city.json names at, where the
// caller opened it (a prepared folder's opening hands the name of the descriptor it holds).
function loadCity(cityJsonPath, { text, storeAt } = {}) {
  const malformed = (what) => new Error(`malformed city description ${cityJsonPath}: ${what}`);
  const city = readJsonFile(cityJsonPath, malformed, { text });
  checkTrips(city, malformed);
  checkRoutes(city, malformed);
  checkStopCodes(city, malformed);
  checkFields(city, malformed);
  const { storeFile } = city;
  if (typeof storeFile !== 'string' || storeFile !== path.basename(storeFile) || storeFile === '.' || storeFile === '..') {
    throw malformed('storeFile is not the name of a file of its folder');
  }
  if (city.storeId !== undefined && typeof city.storeId !== 'string') throw malformed('storeId is not a string');
  const folder = path.dirname(path.resolve(cityJsonPath));
  const storePath = path.join(folder, storeFile);
  const readAt = storeAt === undefined ? storePath : storeAt(storeFile);
  const store = storeCheck(city, storePath, cityJsonPath, { opened: storeAt !== undefined });
  const { stopIds, serviceIds, hasConnectionPermissions, serviceInstances, segmentCount } = city.serviceTimetable;
  const serviceTimetableInput = { storePath, stopIds, serviceIds, hasConnectionPermissions, serviceInstances, segmentCount };
  // The kernel's read of the store (with `maximumDepartureSeconds` in place of `segmentCount` when
  // given), and the store's side tables it read with it (storeTablesJson), once the store is found
  // to be the one city.json was written with, and the file checked: a pair another run moved in
  // meanwhile would be read against this city.json.
  const read = (native, maximumDepartureSeconds) => {
    const input = { ...serviceTimetableInput, storePath: readAt, storeTables: true };
    if (maximumDepartureSeconds !== undefined) {
      delete input.segmentCount;
      input.maximumDepartureSeconds = maximumDepartureSeconds;
    }
    let timetable;
    try {
      timetable = native.readServiceTimetable(input);
    } finally {
      store.unchanged();
    }
    const tables = JSON.parse(timetable.storeTablesJson);
    delete timetable.storeTablesJson;
    store.ofCity(tables);
    return { timetable, tables };
  };
  return {
    city,
    // Argument of readServiceTimetable. Drop `segmentCount` when adding a departure bound.
    serviceTimetableInput,
    // readServiceTimetable of the module `native` with that argument (and `maximumDepartureSeconds`
    // when given, without `segmentCount`), checked to have read the store of this city.json.
    readServiceTimetable(native, { maximumDepartureSeconds } = {}) {
      return read(native, maximumDepartureSeconds).timetable;
    },
    // { timetable, filledStopTimes }: the timetable readServiceTimetable reads, and the store's
    // FilledStopTimes (./filled-times.js), read with it in one read of the store.
    readTimetable(native, { maximumDepartureSeconds } = {}) {
      const { timetable, tables } = read(native, maximumDepartureSeconds);
      return { timetable, filledStopTimes: FilledStopTimes.fromTables(tables, storePath) };
    },
    // The store's FilledStopTimes read alone, at its path, checked as the reads above: the store
    // of this city.json, still in place.
    readFilledStopTimes() {
      let tables;
      try {
        tables = readTimetableStore(storePath, storeTables);
      } finally {
        store.unchanged();
      }
      store.ofCity(tables);
      return FilledStopTimes.fromTables(tables, storePath);
    },
    // Argument of prepareTimetableIndexes, given what readServiceTimetable returned, and walks
    // between stops to add to the feed's transfers ({ from, to, seconds }, as readStopWalks of
    // ./stop-walks.js gives them).
    preparationInput: (timetable, walks) => preparationInput(city, timetable, walks),
    // Argument of the TimetableKernel constructor, given both results.
    timetableKernelInput: (timetable, indexes) => timetableKernelInput(city, timetable, indexes),
    // Reads the store and prepares its indexes with the module `native` (and `walks`): the
    // timetable read, the TimetableKernel constructor's argument, and the store's FilledStopTimes
    // read with the timetable.
    readKernelInput(native, walks) {
      const { timetable, filledStopTimes } = this.readTimetable(native);
      const indexes = native.prepareTimetableIndexes(this.preparationInput(timetable, walks));
      return { timetable, input: this.timetableKernelInput(timetable, indexes), filledStopTimes };
    },
  };
}

// The checks of the store at `storePath` that city.json `cityJsonPath` names:
//   unchanged()  throws unless the file is still the one found as city.json was loaded, with no
//                journal, write-ahead log or index beside it (logBeside; call it after reading the
//                store: a folder's pair may be replaced meanwhile); nothing where the caller
//                opened the store (`opened`), whose descriptor is the file however its name is
//                used, and which it checked itself
//   ofCity(tables)  throws unless the store read, whose side tables the kernel read with it are
//                `tables`, is the one city.json was written with: the `store_id` of its store_info
//                is the `storeId` city.json names (a city.json written before it names none, and
//                its store is not checked)
// Where the store is read at its name, it is refused as logBeside says before anything reads it.
// What they throw names the file at fault (`error.file`, ./coordinate-city.js tells a prepared
// folder's files by it): the store, or the file beside it.
function storeCheck(city, storePath, cityJsonPath, { opened }) {
  const refusal = (message, file = storePath) => Object.assign(new Error(message), { file });
  const ofCity = (tables) => {
    if (city.storeId === undefined) return;
    const id = tables.storeInfo?.find(([key]) => key === 'store_id')?.[1];
    if (id !== city.storeId) {
      throw refusal(`the timetable store ${storePath} is not the one ${cityJsonPath} was written with (another run of `
        + 'gtfs-to-store wrote it: a run was stopped or killed between writing its two files): write both again');
    }
  };
  if (opened) return { unchanged: () => {}, ofCity };
  logBeside(storePath, refusal);
  const checked = storeFile(storePath, refusal);
  // A store that is gone was replaced too: gtfs-to-store removes the stores its pair no longer names.
  const unchanged = () => {
    logBeside(storePath, refusal);
    const now = statOrNull(storePath, { bigint: true });
    if (now === null || now.dev !== checked.dev || now.ino !== checked.ino || now.size !== checked.size || now.mtimeNs !== checked.mtimeNs) {
      throw Object.assign(refusal(`the timetable store ${storePath} was replaced while it was read: load ${cityJsonPath} again`),
        { advised: true });
    }
  };
  return { unchanged, ofCity };
}

// Throws `refusal(message, file)` where the store at `storePath` is in write-ahead mode, or of a
// version gtfs-to-store never writes, as its header says (journalMode): its reader, read-only as
// it opens it, would write a log and its index beside it; such a store is to be written again.
// Throws too where a journal, a write-ahead log or its index lies beside the store (refuseSides:
// `<store>-journal`, `-wal`, `-shm`): SQLite would roll the store back with it, or read the store
// through it, whoever wrote it, and serve what it holds, and a reader would write the index beside
// the store. gtfs-to-store writes its stores without one, so such a file is no run's of it: it is
// to be removed (advised).
function logBeside(storePath, refusal) {
  const mode = journalMode(storePath);
  if (mode !== null) {
    throw refusal(`the timetable store ${storePath} is a database ${mode}, which gtfs-to-store never writes (it writes its `
      + 'stores with a rollback journal): write both again');
  }
  refuseSides(storePath);
}

// The stat of the store file, which must be a file; `refusal(message)` the error that names it.
function storeFile(storePath, refusal) {
  let stat;
  try {
    stat = fs.statSync(storePath, { bigint: true });
  } catch (error) {
    throw Object.assign(refusal(`cannot open the timetable store ${storePath} (${error.code})`), { cause: error });
  }
  if (!stat.isFile()) throw refusal(`the timetable store ${storePath} is not a file`);
  return stat;
}

// The city's record of a stored trip ({ headsign, shortName, shapeId, stopHeadsigns? }; {} when
// it has none): its own, or for a run of a frequency trip its template's, which the store's
// FilledStopTimes (`stored`, ./filled-times.js) tells; without `stored`, its own only.
function tripRecord(city, tripId, stored) {
  const trips = city.trips ?? {};
  if (Object.hasOwn(trips, tripId)) return trips[tripId];
  const template = stored?.templateOf(tripId) ?? tripId;
  return Object.hasOwn(trips, template) ? trips[template] : {};
}

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// Checks `city[key]`, an object of records each named `<key>["<id>"]` in a refusal, of which the
// `fields` given are strings; `more(record, where)` checks a record further.
function checkRecords(city, key, fields, malformed, more = () => {}) {
  if (!isRecord(city[key])) throw malformed(`${key} is not an object`);
  for (const [id, record] of Object.entries(city[key])) {
    const where = `${key}[${JSON.stringify(id)}]`;
    if (!isRecord(record)) throw malformed(`${where} is not an object`);
    for (const field of fields) {
      if (field in record && typeof record[field] !== 'string') throw malformed(`${where}.${field} is not a string`);
    }
    more(record, where);
  }
}

// The trip records as gtfs-to-store writes them: `trips` an object of records whose headsign,
// short name and shape id are strings and whose `stopHeadsigns` (absent from files written
// before it) maps stop sequences to strings. Anything else would print as "[object Object]" or
// reach a public document as a headsign that is no string, so it is refused.
function checkTrips(city, malformed) {
  if (!isRecord(city)) throw malformed('it is not an object');
  if (city.trips === undefined) return;
  checkRecords(city, 'trips', ['headsign', 'shortName', 'shapeId'], malformed, (record, where) => {
    if (record.stopHeadsigns === undefined) return;
    if (!isRecord(record.stopHeadsigns)) throw malformed(`${where}.stopHeadsigns is not an object`);
    for (const [sequence, headsign] of Object.entries(record.stopHeadsigns)) {
      if (!/^\d+$/.test(sequence) || typeof headsign !== 'string') {
        throw malformed(`${where}.stopHeadsigns[${JSON.stringify(sequence)}] is not a stop sequence's headsign text`);
      }
    }
  });
}

// The routes as gtfs-to-store writes them (every city.json it ever wrote has them): `routes` an
// object of records whose short name, long name and type are strings. A ride is named by its
// route's record: a city.json without them would open and fail at the first ride planned, and a
// name that is no string would reach a public document.
function checkRoutes(city, malformed) {
  if (city.routes === undefined) throw malformed('routes is missing');
  checkRecords(city, 'routes', ['shortName', 'longName', 'type'], malformed);
}

// The stops' codes as gtfs-to-store writes them (files written before them have none): lists of
// strings, a stop's '' when the feed gives it none.
function checkStopCodes(city, malformed) {
  for (const field of ['stopCodes', 'platformCodes']) {
    const codes = city[field];
    if (codes !== undefined && !(Array.isArray(codes) && codes.every((code) => typeof code === 'string'))) {
      throw malformed(`${field} is not a list of strings`);
    }
  }
}

const listOf = (item) => (value) => Array.isArray(value) && value.every(item);
const isString = (value) => typeof value === 'string';
const isIndex = (value) => Number.isInteger(value) && value >= 0 && value <= 0xFFFFFFFF;
const isFlag = (value) => value === 0 || value === 1;
const isSeconds = (value) => Number.isFinite(value) && value >= 0;
const isInstance = (value) => value !== null && typeof value === 'object' && isString(value.serviceId)
  && Number.isSafeInteger(value.offsetSeconds) && isString(value.serviceDate);
const [STOP_INDICES, SECONDS] = ['a list of stop indices', 'a list of seconds'];

// The fields of city.json that loadCity and its reads take, and openCoordinateCity's
// (./coordinate-city.js), but `trips`, the stop codes and the store's: [field, check, what its
// value must be, whether a city.json may lack it]. A city.json written before `changeSeconds`
// has none; one without `serviceInstances` or `segmentCount` is read as the kernel's reader
// reads an argument without them.
const CITY_FIELDS = [
  ['serviceTimetable.stopIds', listOf(isString), 'a list of stop ids'],
  ['serviceTimetable.serviceIds', listOf(isString), 'a list of service ids'],
  ['serviceTimetable.hasConnectionPermissions', (value) => typeof value === 'boolean', 'true or false'],
  ['serviceTimetable.serviceInstances', listOf(isInstance), 'a list of service instances ({ serviceId, offsetSeconds, serviceDate })', true],
  ['serviceTimetable.segmentCount', isIndex, 'a count of connections', true],
  ['stopNames', listOf(isString), 'a list of stop names'],
  ['timetablePreparation.retainedStops', listOf(isFlag), 'a list of 0 and 1'],
  ['timetablePreparation.coordinates', listOf((value) => value === null || Number.isFinite(value)), 'a list of degrees and nulls'],
  ['timetablePreparation.transferFrom', listOf(isIndex), STOP_INDICES],
  ['timetablePreparation.transferTo', listOf(isIndex), STOP_INDICES],
  ['timetablePreparation.transferSeconds', listOf(isSeconds), SECONDS],
  ['timetablePreparation.forbiddenFrom', listOf(isIndex), STOP_INDICES],
  ['timetablePreparation.forbiddenTo', listOf(isIndex), STOP_INDICES],
  ['timetablePreparation.stationOffset', listOf(isIndex), 'a list of offsets'],
  ['timetablePreparation.stationMembers', listOf(isIndex), STOP_INDICES],
  ['timetablePreparation.walkingSpeedKph', (value) => Number.isFinite(value) && value > 0, 'a speed above 0'],
  ['timetableKernel.forbiddenSameStop', listOf(isFlag), 'a list of 0 and 1'],
  ['timetableKernel.sameStopTransferMinimum', listOf(isIndex), SECONDS],
  ['timetableKernel.changeSeconds', isSeconds, 'a number of seconds', true],
];

// Refuses a city.json that lacks a field of CITY_FIELDS it must have, or holds one that is not
// what gtfs-to-store writes: "malformed city description <path>: <field> is missing" or "...:
// <field> is not <what>".
function checkFields(city, malformed) {
  for (const [field, check, what, optional = false] of CITY_FIELDS) {
    const keys = field.split('.');
    let value = city;
    keys.forEach((key, k) => {
      if (!isRecord(value)) throw malformed(`${keys.slice(0, k).join('.')} is not an object`);
      value = Object.hasOwn(value, key) ? value[key] : undefined;
      if (value === undefined && !(optional && k === keys.length - 1)) throw malformed(`${keys.slice(0, k + 1).join('.')} is missing`);
    });
    if (value !== undefined && !check(value)) throw malformed(`${field} is not ${what}`);
  }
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
  // A stop beyond the city's list changes in the city's change time (0 in a city.json written
  // before it).
  const { sameStopTransferMinimum, changeSeconds = 0 } = city.timetableKernel;
  if (changeSeconds > 0 || sameStopTransferMinimum.some((seconds) => seconds > 0)) {
    input.sameStopTransferMinimum = perStop(sameStopTransferMinimum, stopCount, Uint32Array, changeSeconds);
  }
  return input;
}

function preparationInput(city, timetable, walks = { from: [], to: [], seconds: [] }) {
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
    transferFrom: Uint32Array.from(prep.transferFrom.concat(walks.from)),
    transferTo: Uint32Array.from(prep.transferTo.concat(walks.to)),
    transferSeconds: Float64Array.from(prep.transferSeconds.concat(walks.seconds)),
    forbiddenFrom: Uint32Array.from(prep.forbiddenFrom),
    forbiddenTo: Uint32Array.from(prep.forbiddenTo),
    stationOffset: Uint32Array.from(prep.stationOffset),
    stationMembers: Uint32Array.from(prep.stationMembers),
    walkingSpeedKph: prep.walkingSpeedKph,
  };
}

module.exports = { loadCity, preparationInput, timetableKernelInput, tripRecord, rideHeadsign };
