'use strict';
// Builds, from a GTFS feed and a service date, the timetable store (SQLite, tables `connections`,
// `connection_permissions` and `filled_stop_times`) and the city description (`city.json`): the
// stop table in the kernel's stop numbering, the service instances of the day, and the stop,
// station and transfer columns of the index preparation.
//
// `filled_stop_times` names the stop times whose times the feed left blank and the builder
// filled in, so that the tools can tell a rider which times are estimates; the kernel's reader
// never reads it. A frequency trip's rows are those of its template (its feed trip_id), and
// `frequency_runs` names the template of each run, so that no reader guesses it from the id.
//
// Service instances: every service running on the date is active with offset 0. A service that
// ran on one of the days before and has times past midnight of that day (GTFS times past
// 24:00:00) is also active, with an offset of minus one day per day back, so its late hops land
// in the early hours of the date; the reader drops what would fall before midnight. Offsets are
// whole days of 86400 s: a daylight saving change on the day is not modelled.
//
// A date on which not one hop runs (outside the feed's calendar, or a day of it without
// service) is refused before anything is written: its store would be empty.
//
// Hostile feeds: a table without a column the builder needs is refused naming both; a trip
// with a time past what the timetable kernel holds, and a frequencies.txt row that would expand
// without bound, are left out and listed with the skipped trips, so every written store opens;
// of a repeated trip_id or stop_id the first row is kept and the id reported; a stop position
// outside -90..90 / -180..180 counts as none and the stop is reported. What a feed may cost is
// bounded where its size does not bound it: the connections its frequency runs expand to, and
// the rows of stop_times.txt naming trips trips.txt does not list, which cost a read and add
// nothing.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');
const { GtfsFeed, stopPosition } = require('./gtfs-feed');
const { ServiceCalendar } = require('./service-calendar');
const { tripHops } = require('./trip-hops');
const { walkingSeconds, checkedChangeSeconds, DEFAULT_CHANGE_SECONDS } = require('./walking');
const { MemoryCheck } = require('./memory-group');
const { Stage } = require('./prepared-steps');
const { withFolderLock, moveUnderLease, lockLost, LOCK } = require('./folder-lock');
const { temporaryFile, writeError, withCleanUp, removeQuietly, SQLITE_SIDES } = require('./folder-files');
const { readTimetableStore } = require('./filled-times');
const { TIMETABLE_STORE, createStatements } = require('./store-schema');
const { SECONDS_PER_DAY, LATEST_TIMETABLE_SECONDS, parseTimeOfDay, formatTimeOfDay, parseDate, formatDate } = require('./clock');

const CITY_FILE = 'city.json';
// The names of the stores gtfs-to-store writes: `timetable.<storeId>.sqlite`, and
// `timetable.sqlite` of the folders written before stores had names of their own (and of a
// prepared folder, whose step names it so).
const STORE_NAME = /^timetable(\.[0-9a-f]{32})?\.sqlite$/;
const DEFAULT_WALKING_SPEED_KPH = 4.8;
// How many days back a trip may still be running: GTFS times rarely pass 48:00:00.
const MAX_DAYS_BACK = 7;
const PAST_LATEST = `past ${formatTimeOfDay(LATEST_TIMETABLE_SECONDS)}, the latest the timetable holds`;
// The most trips one frequencies.txt row may expand to (a 9 s headway all day long).
const MAX_TRIPS_PER_FREQUENCY_ROW = 10000;
// The most connections the runs of a feed's frequencies.txt may expand to (runs x the hops of
// their trips): one row of 10,000 runs of a 2,000-stop trip would be 20 million.
const MAX_RUN_CONNECTIONS = 2 ** 24;
// The most rows of stop_times.txt that may name a trip_id trips.txt does not list.
const MAX_UNKNOWN_TRIP_ROWS = 2 ** 20;

// Kept stop times cost about 100 bytes of heap each: a feed whose day needs more than the heap,
// or the memory of the process (its control group's limit, which may be below the heap's),
// holds is refused with a message, not left to die of it (MemoryCheck). The table reads check
// every so many rows, and so do the builder's steps every so many trips, hops or transfers.
const HEAP_CHECK_ROWS = 4096;

// The columns each table must have for the builder to read it.
const COLUMNS = {
  'stops.txt': ['stop_id'],
  'routes.txt': ['route_id'],
  'trips.txt': ['route_id', 'service_id', 'trip_id'],
  'stop_times.txt': ['trip_id', 'stop_id', 'stop_sequence'],
  'frequencies.txt': ['trip_id', 'start_time', 'end_time', 'headway_secs'],
  'calendar.txt': ['service_id', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday', 'start_date', 'end_date'],
  'calendar_dates.txt': ['service_id', 'date', 'exception_type'],
};

function isPlatform(row) {
  return row.location_type === undefined || row.location_type === '' || row.location_type === '0';
}

// "<file>: <column> "<id>" occurs <n> times; the first row is kept" for each repeated id.
function duplicateLines(fileName, column, counts) {
  return [...counts].map(([id, count]) => `${fileName}: ${column} "${id}" occurs ${count} times; the first row is kept`);
}

// Stop numbering: the platforms of stops.txt in file order; other locations named by stop times
// are appended when first met. Of rows sharing a stop_id the first is kept (`keptRows`).
class StopTable {
  constructor(stopRows) {
    this.rows = new Map();
    this.keptRows = [];
    this.duplicates = new Map();
    for (const row of stopRows) {
      if (!row.stop_id) continue;
      if (this.rows.has(row.stop_id)) {
        this.duplicates.set(row.stop_id, (this.duplicates.get(row.stop_id) ?? 1) + 1);
        continue;
      }
      this.rows.set(row.stop_id, row);
      this.keptRows.push(row);
    }
    this.ids = [];
    this.index = new Map();
    for (const row of this.keptRows) if (isPlatform(row)) this.add(row.stop_id);
  }

  add(stopId) {
    if (!this.index.has(stopId)) {
      this.index.set(stopId, this.ids.length);
      this.ids.push(stopId);
    }
    return this.index.get(stopId);
  }

  known(stopId) {
    return this.rows.has(stopId);
  }
}

// The trips.txt rows by trip_id, the first of rows sharing one; `duplicates` counts the others.
function readTrips(feed) {
  const rows = new Map();
  const duplicates = new Map();
  for (const row of feed.rows('trips.txt', { required: true, columns: COLUMNS['trips.txt'] })) {
    if (!row.trip_id) continue;
    if (rows.has(row.trip_id)) duplicates.set(row.trip_id, (duplicates.get(row.trip_id) ?? 1) + 1);
    else rows.set(row.trip_id, row);
  }
  return { rows, duplicates };
}

// Seconds of the time `text` of column `what` (null when blank); past the kernel's latest time
// is an error.
function timeSeconds(text, what = 'time') {
  const seconds = parseTimeOfDay(text);
  if (seconds !== null && seconds > LATEST_TIMETABLE_SECONDS) throw new Error(`${what} "${text}" is ${PAST_LATEST}`);
  return seconds;
}

// One stop time as tripHops takes it, or an error that leaves its trip out.
function stopTime(row, stops) {
  const sequence = Number(row.stop_sequence);
  if (row.stop_sequence === '' || !Number.isInteger(sequence) || sequence < 0) {
    throw new Error(`bad stop_sequence "${row.stop_sequence}"`);
  }
  if (!stops.known(row.stop_id)) throw new Error(`unknown stop "${row.stop_id}"`);
  return {
    stopId: row.stop_id,
    sequence,
    arrival: timeSeconds(row.arrival_time),
    departure: timeSeconds(row.departure_time),
    pickupType: row.pickup_type ?? '',
    dropOffType: row.drop_off_type ?? '',
  };
}

// The window of one frequencies.txt row for a trip whose hops are `hops`, { start, end } in
// seconds, and its start times, or an error naming what is wrong with the row.
function frequencyWindow(period, hops) {
  const time = (column) => {
    const text = period[column];
    let seconds = null;
    try {
      seconds = parseTimeOfDay(text);
    } catch {
      // told below
    }
    if (seconds === null) throw new Error(`${column} "${text ?? ''}" is not a time`);
    return timeSeconds(text, column);
  };
  const start = time('start_time');
  const end = time('end_time');
  const headway = Number(period.headway_secs);
  if (period.headway_secs === '' || !Number.isInteger(headway) || headway < 1) {
    throw new Error(`headway_secs "${period.headway_secs}" is not a whole number of seconds of at least 1`);
  }
  if (end < start) throw new Error(`end_time "${period.end_time}" is before start_time "${period.start_time}"`);
  const count = Math.ceil((end - start) / headway);
  if (count > MAX_TRIPS_PER_FREQUENCY_ROW) {
    throw new Error(`it expands to ${count} trips, more than the ${MAX_TRIPS_PER_FREQUENCY_ROW} one row may`);
  }
  const length = hops[hops.length - 1].arrival - hops[0].departure;
  const lastStart = start + (count - 1) * headway;
  if (count > 0 && lastStart + length > LATEST_TIMETABLE_SECONDS) {
    throw new Error(`its run starting at ${formatTimeOfDay(lastStart)} ends ${PAST_LATEST}`);
  }
  const starts = [];
  for (let k = 0; k < count; ++k) starts.push(start + k * headway);
  return { start, end, starts };
}

// Trips of the candidate services with their hops; frequency-based trips are expanded into one
// trip per start, named "<trip_id>@<HH:MM:SS>". stop_times.txt is read row by row and only the
// candidate trips' stop times are kept. Of frequencies.txt rows of one trip whose windows
// overlap, the first is kept (their runs would be one trip twice, under one id); a run whose id
// is that of a trip of trips.txt is left out (the two would be stored as one trip). Both are
// reported as skipped.
function collectTrips(feed, tripRows, candidateServices, stops, report) {
  const isCandidate = (tripId) => {
    const trip = tripRows.get(tripId);
    return trip !== undefined && candidateServices.has(trip.service_id);
  };
  // trip_id -> { times, stopHeadsigns, error }: a trip's first bad stop time leaves it out.
  const stopTimesByTrip = new Map();
  const holding = (count) => `the stop times of the date's trips (${count} rows of stop_times.txt read)`;
  for (const row of feed.rows('stop_times.txt', { required: true, columns: COLUMNS['stop_times.txt'], holding })) {
    if (!tripRows.has(row.trip_id)) {
      if (++report.stopTimesOfUnknownTrips > MAX_UNKNOWN_TRIP_ROWS) {
        throw new Error(`stop_times.txt of feed ${feed.zipPath} has more than ${MAX_UNKNOWN_TRIP_ROWS} rows of trips `
          + 'that trips.txt does not list, the most a feed may');
      }
      continue;
    }
    if (!isCandidate(row.trip_id)) continue;
    let entry = stopTimesByTrip.get(row.trip_id);
    if (!entry) stopTimesByTrip.set(row.trip_id, (entry = { times: [], stopHeadsigns: {}, error: null }));
    if (entry.error !== null) continue;
    try {
      entry.times.push(stopTime(row, stops));
    } catch (error) {
      entry.error = error.message;
      entry.times = null;
      continue;
    }
    // GTFS: a stop time's headsign overrides the trip's at that stop, and there only.
    if (row.stop_headsign) entry.stopHeadsigns[Number(row.stop_sequence)] = row.stop_headsign;
  }
  const frequencies = new Map();
  let frequencyRow = 0;
  for (const row of feed.rows('frequencies.txt', { columns: COLUMNS['frequencies.txt'] })) {
    ++frequencyRow;
    if (!isCandidate(row.trip_id)) continue;
    if (!frequencies.has(row.trip_id)) frequencies.set(row.trip_id, []);
    frequencies.get(row.trip_id).push({ row, number: frequencyRow });
  }

  const trips = [];
  let tripCount = 0;
  const memory = new MemoryCheck();
  // Runs add their template's hops each: checked every so many hops made, and bounded in all.
  let runConnections = 0;
  let checkAtConnections = HEAP_CHECK_ROWS;
  for (const [tripId, { times, stopHeadsigns, error }] of stopTimesByTrip) {
    stopTimesByTrip.delete(tripId); // its stop times are garbage once its hops are built
    if (++tripCount % HEAP_CHECK_ROWS === 0) memory.check(() => `the hops of the date's trips (${trips.length} trips built)`);
    const trip = tripRows.get(tripId);
    let built;
    try {
      if (error !== null) throw new Error(error);
      built = tripHops(times);
    } catch (failure) {
      report.skipped.push({ line: `${tripId}: ${failure.message}`, serviceId: trip.service_id });
      continue;
    }
    report.interpolatedStopTimes += built.interpolated;
    report.untimedStopTimesDropped += built.untimedDropped;
    report.raisedTimes += built.raised;
    if (built.hops.length === 0) continue;
    const base = {
      routeId: trip.route_id ?? '',
      serviceId: trip.service_id,
      directionId: trip.direction_id === undefined || trip.direction_id === '' ? null : trip.direction_id,
      filled: built.filled,
      stopHeadsigns,
    };
    const periods = frequencies.get(tripId);
    if (!periods) {
      trips.push({ tripId, templateId: tripId, ...base, hops: built.hops });
      continue;
    }
    const firstDeparture = built.hops[0].departure;
    const windows = [];
    for (const { row, number } of periods) {
      const skip = (why) => report.skipped.push({ line: `${tripId}: frequencies.txt row ${number}: ${why}`, serviceId: trip.service_id });
      let window;
      try {
        window = frequencyWindow(row, built.hops);
      } catch (failure) {
        skip(failure.message);
        continue;
      }
      // A window that runs nothing (end_time at start_time) overlaps none.
      const overlapped = window.start < window.end && windows.find((kept) => kept.start < window.end && window.start < kept.end);
      if (overlapped) {
        skip(`its window ${row.start_time} to ${row.end_time} overlaps that of row ${overlapped.number} `
          + `(${overlapped.row.start_time} to ${overlapped.row.end_time})`);
        continue;
      }
      windows.push({ start: window.start, end: window.end, row, number });
      if (runConnections + window.starts.length * built.hops.length > MAX_RUN_CONNECTIONS) {
        throw new Error(`frequencies.txt of feed ${feed.zipPath} expands to more than ${MAX_RUN_CONNECTIONS} connections `
          + '(runs x the hops of their trips), the most a feed may');
      }
      for (const t of window.starts) {
        const runId = `${tripId}@${formatTimeOfDay(t)}`;
        if (tripRows.has(runId)) {
          skip(`its run at ${formatTimeOfDay(t)} is left out: its id "${runId}" is that of a trip of trips.txt`);
          continue;
        }
        runConnections += built.hops.length;
        if (runConnections >= checkAtConnections) {
          memory.check(() => `the runs of frequencies.txt (${trips.length} trips built)`);
          checkAtConnections = runConnections + HEAP_CHECK_ROWS;
        }
        const shift = t - firstDeparture;
        trips.push({
          tripId: runId,
          templateId: tripId,
          ...base,
          hops: built.hops.map((hop) => ({ ...hop, departure: hop.departure + shift, arrival: hop.arrival + shift })),
        });
      }
    }
  }
  trips.sort((a, b) => (a.tripId < b.tripId ? -1 : a.tripId > b.tripId ? 1 : 0));
  return trips;
}

function serviceInstances(calendar, dayNumber, trips) {
  const latestDeparture = new Map();
  for (const trip of trips) {
    const last = trip.hops[trip.hops.length - 1].departure;
    latestDeparture.set(trip.serviceId, Math.max(latestDeparture.get(trip.serviceId) ?? -Infinity, last));
  }
  const instances = [];
  for (let back = 0; back <= MAX_DAYS_BACK; ++back) {
    const offsetSeconds = back === 0 ? 0 : -back * SECONDS_PER_DAY;
    for (const serviceId of calendar.activeServices(dayNumber - back)) {
      const latest = latestDeparture.get(serviceId);
      if (latest === undefined || latest + offsetSeconds < 0) continue;
      instances.push({ serviceId, offsetSeconds, serviceDate: formatDate(dayNumber - back) });
    }
  }
  return instances;
}

// The statements that write the store's rows, by their table's tag in the rows' digest.
const ROW_INSERTS = [
  'INSERT INTO connections VALUES(?,?,?,?,?,?,?,?,?)',
  'INSERT INTO connection_permissions VALUES(?,?,?,?)',
  'INSERT INTO filled_stop_times VALUES(?,?,?,?)',
  'INSERT INTO frequency_runs VALUES(?,?)',
];
const [HOP, PERMISSION, FILLED, RUN] = ROW_INSERTS.keys();

// Calls `emit(table, values)` for each row of the store's tables (`table` its tag, an index of
// ROW_INSERTS), in the order they are written.
function eachStoreRow(trips, emit) {
  const templatesWritten = new Set();
  for (const trip of trips) {
    if (!templatesWritten.has(trip.templateId)) {
      templatesWritten.add(trip.templateId);
      for (const st of trip.filled) emit(FILLED, [trip.templateId, st.sequence, Number(st.arrival), Number(st.departure)]);
    }
    if (trip.tripId !== trip.templateId) emit(RUN, [trip.tripId, trip.templateId]);
    for (const hop of trip.hops) {
      emit(HOP, [trip.tripId, trip.routeId, trip.serviceId, trip.directionId,
        hop.fromStopId, hop.toStopId, hop.departure, hop.arrival, hop.sequence]);
      if (hop.canBoard === 0 || hop.canAlight === 0) emit(PERMISSION, [trip.tripId, hop.sequence, hop.canBoard, hop.canAlight]);
    }
  }
}

// The identity of the store of `trips` (`store_id`): a digest of its rows and of what its
// store_info says of them (`info`: the feed's name and the service date), which city.json names
// and which names the store's file. Runs that write the same store give the same id, so that the
// same inputs give the same files; a store and a city.json of runs of other inputs do not open
// together, and a store one run leaves in place for another (the same rows) says what is true
// of both: two dates whose trips are the same have two stores, each naming its own date. Known
// before the store is written, so that its file has its name from the start. The values go
// through a buffer of its own, so that a large store's millions of rows leave no garbage behind.
function storeDigest(trips, info) {
  const hash = crypto.createHash('sha256');
  const buffer = Buffer.alloc(1 << 16);
  let used = 0;
  const room = (bytes) => {
    if (used + bytes <= buffer.length) return;
    hash.update(buffer.subarray(0, used));
    used = 0;
  };
  // Each value tagged with its kind: a number as 8 bytes, a text with its length.
  const add = (value) => {
    if (typeof value === 'number') {
      room(9);
      buffer[used] = 1;
      buffer.writeDoubleLE(value, used + 1);
      used += 9;
    } else if (value === null || value === undefined) {
      room(1);
      buffer[used++] = 2;
    } else {
      const text = String(value);
      const bytes = Buffer.byteLength(text);
      room(5 + bytes);
      buffer[used] = 3;
      buffer.writeUInt32LE(bytes, used + 1);
      if (5 + bytes > buffer.length) {
        hash.update(buffer.subarray(0, 5));
        hash.update(text);
        used = 0;
        return;
      }
      used += 5 + buffer.write(text, used + 5);
    }
  };
  for (const [key, value] of Object.entries(info)) {
    add(key);
    add(value);
  }
  eachStoreRow(trips, (table, values) => {
    add(table);
    for (const value of values) add(value);
  });
  hash.update(buffer.subarray(0, used));
  return hash.digest('hex').slice(0, 32);
}

// Writes the store of `trips` into `file`, an empty file of this run's own, with `info` and its
// id `storeId` (storeDigest) in its store_info: { permissionRows }.
function writeStore(file, trips, info, storeId) {
  const db = new Database(file);
  let permissionRows = 0;
  try {
    db.pragma('journal_mode = OFF');
    db.pragma('synchronous = OFF');
    db.exec(createStatements(TIMETABLE_STORE, 'table'));
    const inserts = ROW_INSERTS.map((sql) => db.prepare(sql));
    const insertInfo = db.prepare('INSERT INTO store_info VALUES(?,?)');
    db.transaction(() => {
      eachStoreRow(trips, (table, values) => {
        inserts[table].run(...values);
        if (table === PERMISSION) ++permissionRows;
      });
      for (const [key, value] of Object.entries({ ...info, store_id: storeId })) insertInfo.run(key, String(value));
    })();
    db.exec(createStatements(TIMETABLE_STORE, 'index'));
  } finally {
    db.close();
  }
  return { permissionRows };
}

// Writes file `target` of folder `outDir` with `write(temporary)` into a temporary file of this
// run's own and returns that file's name. A write that fails (a full disk) removes it and the
// temporaries `written` before it, and names the file: the folder is left as it was.
function writeTemporary(target, outDir, write, written = []) {
  let temporary;
  try {
    temporary = temporaryFile(target);
    write(temporary);
    return temporary;
  } catch (error) {
    for (const file of [temporary, ...written]) if (file !== undefined) fs.rmSync(file, { force: true });
    const named = writeError(target, error);
    named.message += `; ${outDir} is left as it was`;
    throw named;
  }
}

// Publishes a run's pair into `outDir` (`store` and `city`: { temporary, name }, the file of each
// under its temporary name and the name it takes): the store under a name of its own, which
// city.json names (`timetable.<storeId>.sqlite`: no store of other rows takes it), then city.json,
// whose one rename replaces the folder's pair whole. A store already there under that name, of
// the same rows (a run of the same inputs), is left in place for the readers that opened it.
// Both are first moved into a stage of the run's own (PreparedFolder's, `staged.<pid>.<ns>.tmp`),
// which the next holder of the lock removes as it takes the lock over, so that a run that lost
// it (stopped past its lease) has nothing left to move; each move is made just after finding
// that this run still holds the lock (`lease`). Then the stores that city.json no longer names
// are removed (those of earlier runs, and `timetable.sqlite` of folders written before stores had
// names of their own), each moved into the stage first the same way, so that a run that lost the
// lock removes none that a later run's city.json names. A run that finds the lock taken over
// throws, whatever it moved.
function publishPair(lease, outDir, store, city) {
  const lost = (left) => (cause) => lockLost(lease.file, { doing: 'this run moved its files into place', left }, cause);
  const unused = lost('its files were not used');
  const stage = new Stage(outDir, lease, unused);
  withCleanUp(() => {
    const [storeStaged, cityStaged] = [store, city].map(({ temporary, name }) => {
      moveUnderLease(lease, temporary, stage.file(name), unused);
      return stage.file(name);
    });
    const storePath = path.join(outDir, store.name);
    if (!holdsStore(storePath, store.storeId)) {
      // What SQLite kept beside the store it replaces would be read with this one.
      lease.ensure(unused);
      SQLITE_SIDES.forEach((side) => removeQuietly(`${storePath}${side}`));
      moveUnderLease(lease, storeStaged, storePath, unused);
    }
    moveUnderLease(lease, cityStaged, path.join(outDir, city.name), unused);
    const published = lost('its pair was moved into place, and another run\'s may have replaced it since');
    lease.ensure(published);
    for (const name of unnamedStores(outDir, store.name)) {
      try {
        moveUnderLease(lease, path.join(outDir, name), stage.file(name), published);
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;  // removed meanwhile
      }
    }
    lease.ensure(published);
  }, () => stage.remove());
}

// The files of folder `dir` that gtfs-to-store writes stores under, but `kept`.
function unnamedStores(dir, kept) {
  return fs.readdirSync(dir).filter((name) => STORE_NAME.test(name) && name !== kept);
}

// Whether `file` is a store of the rows `storeId` names (its store_info's store_id): one that
// need not be replaced, which would refuse the reads of hosts that loaded its city.json. One its
// readers refuse unopened (readTimetableStore: in write-ahead mode, or with a journal, a
// write-ahead log or its index beside it) is not looked into, as opening it would read or write
// beside it: it is replaced, and what lay beside it removed (publishPair).
function holdsStore(file, storeId) {
  try {
    if (fs.lstatSync(file, { throwIfNoEntry: false })?.isFile() !== true) return false;
    return readTimetableStore(file, (db) => db.prepare("SELECT value FROM store_info WHERE key = 'store_id'").pluck().get()) === storeId;
  } catch {
    return false;
  }
}

// Stations: the platforms sharing a parent_station, stations in stops.txt order.
function buildStations(stopRows, stops) {
  const order = [];
  const members = new Map();
  for (const row of stopRows) {
    if (row.location_type === '1' && !members.has(row.stop_id)) {
      members.set(row.stop_id, []);
      order.push(row.stop_id);
    }
  }
  stops.ids.forEach((stopId, index) => {
    const parent = stops.rows.get(stopId)?.parent_station;
    if (!parent) return;
    if (!members.has(parent)) {
      members.set(parent, []);
      order.push(parent);
    }
    members.get(parent).push(index);
  });
  const stations = { ids: [], names: [], offset: [0], members: [] };
  for (const stationId of order) {
    const list = members.get(stationId);
    if (list.length === 0) continue;
    stations.ids.push(stationId);
    stations.names.push(stops.rows.get(stationId)?.stop_name ?? stationId);
    stations.members.push(...list);
    stations.offset.push(stations.members.length);
  }
  stations.byId = members;
  return stations;
}

// transfers.txt as stop-to-stop transfers and forbidden pairs, and, for a row from a stop to
// itself, as that stop's change rule: forbidden (type 3), or a minimum change time (the largest
// given; a timed transfer, type 1, without one gives 0 s). A stop whose rows give none changes in
// `changeSeconds`. A station id at either end stands for all its platforms. Rows tied to routes
// or trips (and in-seat transfers) describe what the kernel's stop-to-stop transfers cannot
// express and are passed over.
function buildTransfers(feed, stops, stations, coordinates, walkingSpeedKph, changeSeconds, report) {
  const result = {
    from: [], to: [], seconds: [], forbiddenFrom: [], forbiddenTo: [],
    forbiddenSameStop: new Array(stops.ids.length).fill(0),
    sameStopTransferMinimum: null,
    stopsWithChangeTime: 0,
  };
  // Per stop, the change time its rows to itself give, or null.
  const feedChangeTime = new Array(stops.ids.length).fill(null);
  const resolve = (stopId) => {
    const platforms = stations.byId.get(stopId);
    if (platforms && platforms.length > 0) return platforms;
    return stops.index.has(stopId) ? [stops.index.get(stopId)] : [];
  };
  // A row between two stations pairs all their platforms: checked every so many pairs.
  const memory = new MemoryCheck();
  let pairs = 0;
  for (const row of feed.rows('transfers.txt')) {
    ++report.transferRows;
    const type = row.transfer_type === undefined || row.transfer_type === '' ? 0 : Number(row.transfer_type);
    if (row.from_route_id || row.to_route_id || row.from_trip_id || row.to_trip_id || type === 4 || type === 5) {
      ++report.transferRowsTiedToRoutesOrTrips;
      continue;
    }
    const fromList = resolve(row.from_stop_id);
    const toList = resolve(row.to_stop_id);
    if (fromList.length === 0 || toList.length === 0) {
      ++report.transferRowsUnknownStop;
      continue;
    }
    const minimum = row.min_transfer_time === undefined || row.min_transfer_time === '' ? null : Number(row.min_transfer_time);
    for (const a of fromList) {
      for (const b of toList) {
        if (++pairs % HEAP_CHECK_ROWS === 0) {
          memory.check(() => `the transfers of transfers.txt (${report.transferRows} rows read, ${result.from.length} transfers kept)`);
        }
        if (a === b) {
          if (type === 3) {
            result.forbiddenSameStop[a] = 1;
            continue;
          }
          const given = minimum !== null && Number.isFinite(minimum) && minimum >= 0;
          const seconds = given ? Math.min(Math.floor(minimum), 4294967295) : (type === 1 ? 0 : null);
          if (seconds !== null && (feedChangeTime[a] === null || seconds > feedChangeTime[a])) feedChangeTime[a] = seconds;
          continue;
        }
        if (type === 3) {
          result.forbiddenFrom.push(a);
          result.forbiddenTo.push(b);
          continue;
        }
        let seconds = minimum;
        if (seconds === null || !Number.isFinite(seconds)) {
          seconds = type === 1 ? 0 : walkingSeconds(coordinates[2 * a], coordinates[2 * a + 1],
            coordinates[2 * b], coordinates[2 * b + 1], walkingSpeedKph);
        }
        if (seconds === null) continue;
        result.from.push(a);
        result.to.push(b);
        result.seconds.push(seconds);
      }
    }
    if (fromList.length === 1 && toList.length === 1 && fromList[0] === toList[0]) ++report.transferRowsSameStop;
  }
  result.sameStopTransferMinimum = feedChangeTime.map((seconds) => seconds ?? changeSeconds);
  result.stopsWithChangeTime = feedChangeTime.filter((seconds) => seconds !== null).length;
  return result;
}

// Why a day has no hop; the trips left out of services running that day may be the reason.
function noServiceMessage(calendar, dayNumber, outDir, report) {
  const span = calendar.span();
  const day = formatDate(dayNumber);
  let why;
  if (!span) {
    why = 'its calendar.txt and calendar_dates.txt name no day of service';
  } else {
    const range = `${formatDate(span.first)} to ${formatDate(span.last)}`;
    why = dayNumber < span.first || dayNumber > span.last
      ? `the date is outside its calendar (${range})`
      : `no trip runs that day, a day inside its calendar (${range})`;
  }
  const running = new Set(calendar.activeServices(dayNumber));
  const leftOut = report.skipped.filter(({ serviceId }) => running.has(serviceId)).map(({ line }) => line);
  if (leftOut.length > 0) {
    why += `; ${leftOut.length} of its trips that day ${leftOut.length === 1 ? 'was' : 'were'} left out (${leftOut.slice(0, 3).join('; ')}`
      + `${leftOut.length > 3 ? '; ...' : ''})`;
  }
  return `the feed runs no service on ${day}: ${why}; nothing was written to ${outDir}`;
}

// Writes the timetable store and city.json into `outDir`, each under a temporary name of this
// run's own, and publishes them under the folder's lock (`prepared.lock`, as a prepared folder's
// steps take it; publishPair), so that two runs into one folder leave one run's pair, and a run
// that fails, is killed or loses the lock before its city.json is in place leaves the folder's
// pair as it was. city.json names its store by its file (`storeFile`: `timetable.<storeId>.sqlite`,
// or the name given, which a prepared folder's step gives as `timetable.sqlite`) and by its rows
// (`storeId`, also in the store's `store_info`: storeDigest). `onWait(text)` is told what the run
// waits for while another process holds the lock.
function buildCity({
  feedPath, date, outDir, walkingSpeedKph = DEFAULT_WALKING_SPEED_KPH, changeSeconds = DEFAULT_CHANGE_SECONDS, storeFile, onWait,
}) {
  const started = process.hrtime.bigint();
  const dayNumber = parseDate(date);
  const serviceDate = formatDate(dayNumber);
  if (!(walkingSpeedKph > 0) || !Number.isFinite(walkingSpeedKph)) throw new Error('walking speed must be a positive number');
  checkedChangeSeconds(changeSeconds, 'change time', Error);
  if (storeFile !== undefined && !(typeof storeFile === 'string' && STORE_NAME.test(storeFile))) {
    throw new Error('the store file must be named timetable.sqlite or timetable.<store id>.sqlite');
  }
  const feed = new GtfsFeed(feedPath);
  const report = {
    skipped: [], interpolatedStopTimes: 0, untimedStopTimesDropped: 0, raisedTimes: 0, stopTimesOfUnknownTrips: 0,
    transferRows: 0, transferRowsTiedToRoutesOrTrips: 0, transferRowsUnknownStop: 0, transferRowsSameStop: 0,
  };

  // Tables are read row by row into what is kept of them: repeated rows cost no memory.
  const stops = new StopTable(feed.rows('stops.txt', { required: true, columns: COLUMNS['stops.txt'] }));
  const calendar = new ServiceCalendar(feed.rows('calendar.txt', { columns: COLUMNS['calendar.txt'] }),
    feed.rows('calendar_dates.txt', { columns: COLUMNS['calendar_dates.txt'] }));
  const candidates = new Set();
  for (let back = 0; back <= MAX_DAYS_BACK; ++back) {
    for (const serviceId of calendar.activeServices(dayNumber - back)) candidates.add(serviceId);
  }
  const tripTable = readTrips(feed);
  const allTrips = collectTrips(feed, tripTable.rows, candidates, stops, report);
  const instances = serviceInstances(calendar, dayNumber, allTrips);
  const activeServices = new Set(instances.map((instance) => instance.serviceId));
  const trips = allTrips.filter((trip) => activeServices.has(trip.serviceId));

  // What the reader will return for these instances: hops at or after midnight of the date.
  const offsetsByService = new Map();
  for (const instance of instances) {
    if (!offsetsByService.has(instance.serviceId)) offsetsByService.set(instance.serviceId, []);
    offsetsByService.get(instance.serviceId).push(instance.offsetSeconds);
  }
  let segmentCount = 0;
  const served = new Set();
  for (const trip of trips) {
    for (const offset of offsetsByService.get(trip.serviceId)) {
      for (const hop of trip.hops) {
        if (hop.departure + offset < 0) continue;
        ++segmentCount;
        served.add(stops.add(hop.fromStopId));
        served.add(stops.add(hop.toStopId));
      }
    }
  }
  // A day without a single hop would make an empty store that answers every query with "no
  // journey": refuse it, before anything is written, and say why the day is empty.
  if (segmentCount === 0) throw new Error(noServiceMessage(calendar, dayNumber, outDir, report));

  // Stops named only by hops that fall before the date still need a number.
  for (const trip of trips) for (const hop of trip.hops) { stops.add(hop.fromStopId); stops.add(hop.toStopId); }

  const coordinates = [];
  const names = [];
  // What tells stops of one name apart for a rider, when the feed gives it.
  const stopCodes = [];
  const platformCodes = [];
  const problems = [
    ...duplicateLines('stops.txt', 'stop_id', stops.duplicates),
    ...duplicateLines('trips.txt', 'trip_id', tripTable.duplicates),
  ];
  if (report.stopTimesOfUnknownTrips > 0) {
    problems.push(`stop_times.txt: ${report.stopTimesOfUnknownTrips} rows name a trip_id that trips.txt does not list; they are passed over`);
  }
  const positionColumns = ['stop_lat', 'stop_lon'].filter((column) => !feed.columns('stops.txt').includes(column));
  if (positionColumns.length > 0) problems.push(`stops.txt has no ${positionColumns.join(' and no ')} column: no stop has a position`);
  let stopsWithoutPosition = 0;
  for (const stopId of stops.ids) {
    const row = stops.rows.get(stopId);
    const position = stopPosition(row);
    coordinates.push(position ? position.lon : null, position ? position.lat : null);
    names.push(row.stop_name ?? '');
    stopCodes.push(row.stop_code ?? '');
    platformCodes.push(row.platform_code ?? '');
    if (position) continue;
    ++stopsWithoutPosition;
    if (positionColumns.length > 0) continue;
    const given = (row.stop_lat ?? '') !== '' || (row.stop_lon ?? '') !== '';
    problems.push(given
      ? `stops.txt: stop "${stopId}" has a position out of range `
        + `(stop_lat "${row.stop_lat ?? ''}", stop_lon "${row.stop_lon ?? ''}"): it has none`
      : `stops.txt: stop "${stopId}" has no position`);
  }
  const stations = buildStations(stops.keptRows, stops);
  const transfers = buildTransfers(feed, stops, stations, coordinates, walkingSpeedKph, changeSeconds, report);

  fs.mkdirSync(outDir, { recursive: true });
  const hopCount = trips.reduce((sum, trip) => sum + trip.hops.length, 0);
  const info = { feed: path.basename(feedPath), service_date: serviceDate };
  const storeId = storeDigest(trips, info);
  storeFile ??= `timetable.${storeId}.sqlite`;
  let permissionRows;
  const storeTemporary = writeTemporary(path.join(outDir, storeFile), outDir, (file) => {
    ({ permissionRows } = writeStore(file, trips, { ...info, connections: hopCount }, storeId));
  });

  const routes = {};
  for (const row of feed.rows('routes.txt', { columns: COLUMNS['routes.txt'] })) {
    routes[row.route_id] = {
      shortName: row.route_short_name ?? '', longName: row.route_long_name ?? '', type: row.route_type ?? '',
    };
  }
  const storedTemplates = new Map(trips.map((trip) => [trip.templateId, trip]));
  const tripInfo = {};
  for (const row of tripTable.rows.values()) {
    const stored = storedTemplates.get(row.trip_id);
    if (!stored) continue;
    const hasStopHeadsigns = Object.keys(stored.stopHeadsigns).length > 0;
    if (row.trip_headsign || row.trip_short_name || row.shape_id || hasStopHeadsigns) {
      tripInfo[row.trip_id] = { headsign: row.trip_headsign ?? '', shortName: row.trip_short_name ?? '', shapeId: row.shape_id ?? '' };
      if (hasStopHeadsigns) tripInfo[row.trip_id].stopHeadsigns = stored.stopHeadsigns;
    }
  }

  const summary = {
    storedTrips: trips.length,
    storedConnections: hopCount,
    segmentCount,
    serviceInstances: instances.length,
    stops: stops.ids.length,
    servedStops: served.size,
    stations: stations.ids.length,
    explicitTransfers: transfers.from.length,
    forbiddenPairs: transfers.forbiddenFrom.length,
    stopsForbiddingChange: transfers.forbiddenSameStop.filter(Boolean).length,
    stopsWithChangeTime: transfers.stopsWithChangeTime,
    permissionRows,
    interpolatedStopTimes: report.interpolatedStopTimes,
    untimedStopTimesDropped: report.untimedStopTimesDropped,
    raisedTimes: report.raisedTimes,
    stopTimesOfUnknownTrips: report.stopTimesOfUnknownTrips,
    skippedTrips: report.skipped.length,
    duplicateTripIds: tripTable.duplicates.size,
    duplicateStopIds: stops.duplicates.size,
    stopsWithoutPosition,
    transferRows: report.transferRows,
    transferRowsTiedToRoutesOrTrips: report.transferRowsTiedToRoutesOrTrips,
    transferRowsUnknownStop: report.transferRowsUnknownStop,
    transferRowsSameStop: report.transferRowsSameStop,
  };
  const city = {
    feed: path.basename(feedPath),
    serviceDate,
    storeFile,
    storeId,
    serviceTimetable: {
      stopIds: stops.ids,
      serviceIds: instances.filter((i) => i.offsetSeconds === 0).map((i) => i.serviceId),
      hasConnectionPermissions: permissionRows > 0,
      serviceInstances: instances,
      segmentCount,
    },
    stopNames: names,
    stopCodes,
    platformCodes,
    stations: { ids: stations.ids, names: stations.names },
    timetablePreparation: {
      retainedStops: stops.ids.map((_, index) => (served.has(index) ? 1 : 0)),
      coordinates,
      transferFrom: transfers.from,
      transferTo: transfers.to,
      transferSeconds: transfers.seconds,
      forbiddenFrom: transfers.forbiddenFrom,
      forbiddenTo: transfers.forbiddenTo,
      stationOffset: stations.offset,
      stationMembers: stations.members,
      walkingSpeedKph,
    },
    // Per-stop change rules of the TimetableKernel constructor, and the change time of the
    // stops whose feed rows give none.
    timetableKernel: {
      forbiddenSameStop: transfers.forbiddenSameStop,
      sameStopTransferMinimum: transfers.sameStopTransferMinimum,
      changeSeconds,
    },
    routes,
    trips: tripInfo,
    summary,
    skippedTrips: report.skipped.map(({ line }) => line),
    feedProblems: problems,
  };
  const cityTemporary = writeTemporary(path.join(outDir, CITY_FILE), outDir, (file) => fs.writeFileSync(file, JSON.stringify(city)),
    [storeTemporary]);
  // Both kept renewed while the run waits for the lock: a holder of it, of any host or pid
  // namespace, sees that their writer lives.
  // A temporary that cannot be removed (a mount turned read-only) leaves the publish's own error
  // standing: it says which output failed.
  withCleanUp(() => withFolderLock(path.join(outDir, LOCK), { onWait, renewing: [storeTemporary, cityTemporary] }, (lease) => publishPair(lease, outDir,
    { temporary: storeTemporary, name: storeFile, storeId }, { temporary: cityTemporary, name: CITY_FILE })), () => {
    fs.rmSync(storeTemporary, { force: true });
    fs.rmSync(cityTemporary, { force: true });
  });
  summary.seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { city, summary };
}

module.exports = { buildCity, CITY_FILE, DEFAULT_WALKING_SPEED_KPH };
