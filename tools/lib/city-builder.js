'use strict';
// Builds, from a GTFS feed and a service date, the timetable store (SQLite, tables `connections`,
// `connection_permissions` and `filled_stop_times`) and the city description (`city.json`): the
// stop table in the kernel's stop numbering, the service instances of the day, and the stop,
// station and transfer columns of the index preparation.
//
// `filled_stop_times` names the stop times whose times the feed left blank and the builder
// filled in, so that the tools can tell a rider which times are estimates; the kernel's reader
// never reads it. A frequency trip's rows are those of its template (its feed trip_id).
//
// Service instances: every service running on the date is active with offset 0. A service that
// ran on one of the days before and has times past midnight of that day (GTFS times past
// 24:00:00) is also active, with an offset of minus one day per day back, so its late hops land
// in the early hours of the date; the reader drops what would fall before midnight. Offsets are
// whole days of 86400 s: a daylight saving change on the day is not modelled.
//
// A date on which not one hop runs (outside the feed's calendar, or a day of it without
// service) is refused before anything is written: its store would be empty.

const fs = require('node:fs');
const path = require('node:path');
const Database = require('better-sqlite3');
const { GtfsFeed } = require('./gtfs-feed');
const { ServiceCalendar } = require('./service-calendar');
const { tripHops } = require('./trip-hops');
const { walkingSeconds } = require('./walking');
const { SECONDS_PER_DAY, parseTimeOfDay, formatTimeOfDay, parseDate, formatDate } = require('./clock');

const STORE_FILE = 'timetable.sqlite';
const CITY_FILE = 'city.json';
const DEFAULT_WALKING_SPEED_KPH = 4.8;
// How many days back a trip may still be running: GTFS times rarely pass 48:00:00.
const MAX_DAYS_BACK = 7;

function isPlatform(row) {
  return row.location_type === undefined || row.location_type === '' || row.location_type === '0';
}

function coordinate(text) {
  const value = text === undefined || text === '' ? NaN : Number(text);
  return Number.isFinite(value) ? value : null;
}

// Stop numbering: the platforms of stops.txt in file order; other locations named by stop times
// are appended when first met.
class StopTable {
  constructor(stopRows) {
    this.rows = new Map();
    for (const row of stopRows) if (row.stop_id) this.rows.set(row.stop_id, row);
    this.ids = [];
    this.index = new Map();
    for (const row of stopRows) if (row.stop_id && isPlatform(row)) this.add(row.stop_id);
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

// Trips of the candidate services with their hops; frequency-based trips are expanded into one
// trip per start, named "<trip_id>@<HH:MM:SS>".
function collectTrips(feed, candidateServices, stops, report) {
  const tripRows = new Map();
  for (const row of feed.table('trips.txt', { required: true })) {
    if (row.trip_id && candidateServices.has(row.service_id)) tripRows.set(row.trip_id, row);
  }
  const stopTimesByTrip = new Map();
  for (const row of feed.table('stop_times.txt', { required: true })) {
    if (!tripRows.has(row.trip_id)) continue;
    let list = stopTimesByTrip.get(row.trip_id);
    if (!list) stopTimesByTrip.set(row.trip_id, (list = []));
    list.push(row);
  }
  const frequencies = new Map();
  for (const row of feed.table('frequencies.txt')) {
    if (!tripRows.has(row.trip_id)) continue;
    if (!frequencies.has(row.trip_id)) frequencies.set(row.trip_id, []);
    frequencies.get(row.trip_id).push(row);
  }

  const trips = [];
  for (const [tripId, rows] of stopTimesByTrip) {
    const trip = tripRows.get(tripId);
    let built;
    // GTFS: a stop time's headsign overrides the trip's at that stop, and there only.
    const stopHeadsigns = {};
    for (const row of rows) if (row.stop_headsign) stopHeadsigns[Number(row.stop_sequence)] = row.stop_headsign;
    try {
      const stopTimes = rows.map((row) => {
        const sequence = Number(row.stop_sequence);
        if (row.stop_sequence === '' || !Number.isInteger(sequence) || sequence < 0) {
          throw new Error(`bad stop_sequence "${row.stop_sequence}"`);
        }
        if (!stops.known(row.stop_id)) throw new Error(`unknown stop "${row.stop_id}"`);
        return {
          stopId: row.stop_id,
          sequence,
          arrival: parseTimeOfDay(row.arrival_time),
          departure: parseTimeOfDay(row.departure_time),
          pickupType: row.pickup_type ?? '',
          dropOffType: row.drop_off_type ?? '',
        };
      });
      built = tripHops(stopTimes);
    } catch (error) {
      report.skippedTrips.push(`${tripId}: ${error.message}`);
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
    for (const period of periods) {
      const start = parseTimeOfDay(period.start_time);
      const end = parseTimeOfDay(period.end_time);
      const headway = Number(period.headway_secs);
      if (start === null || end === null || !(headway > 0)) {
        report.skippedTrips.push(`${tripId}: bad frequencies row`);
        continue;
      }
      for (let t = start; t < end; t += headway) {
        const shift = t - firstDeparture;
        trips.push({
          tripId: `${tripId}@${formatTimeOfDay(t)}`,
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

function writeStore(storePath, trips, info) {
  const tmpPath = `${storePath}.tmp`;
  fs.rmSync(tmpPath, { force: true });
  const db = new Database(tmpPath);
  let permissionRows = 0;
  let written = false;
  try {
    db.pragma('journal_mode = OFF');
    db.pragma('synchronous = OFF');
    db.exec(`
      CREATE TABLE connections(
        trip_id TEXT NOT NULL, route_id TEXT NOT NULL, service_id TEXT NOT NULL, direction_id TEXT,
        from_stop_id TEXT NOT NULL, to_stop_id TEXT NOT NULL,
        departure INTEGER NOT NULL, arrival INTEGER NOT NULL, stop_sequence INTEGER NOT NULL);
      CREATE TABLE connection_permissions(
        trip_id TEXT NOT NULL, stop_sequence INTEGER NOT NULL, can_board INTEGER, can_alight INTEGER,
        PRIMARY KEY(trip_id, stop_sequence)) WITHOUT ROWID;
      CREATE TABLE filled_stop_times(
        trip_id TEXT NOT NULL, stop_sequence INTEGER NOT NULL, arrival_filled INTEGER NOT NULL, departure_filled INTEGER NOT NULL,
        PRIMARY KEY(trip_id, stop_sequence)) WITHOUT ROWID;
      CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;`);
    const insertHop = db.prepare('INSERT INTO connections VALUES(?,?,?,?,?,?,?,?,?)');
    const insertPermission = db.prepare('INSERT INTO connection_permissions VALUES(?,?,?,?)');
    const insertFilled = db.prepare('INSERT INTO filled_stop_times VALUES(?,?,?,?)');
    const insertInfo = db.prepare('INSERT INTO store_info VALUES(?,?)');
    const templatesWritten = new Set();
    db.transaction(() => {
      for (const trip of trips) {
        if (!templatesWritten.has(trip.templateId)) {
          templatesWritten.add(trip.templateId);
          for (const st of trip.filled) insertFilled.run(trip.templateId, st.sequence, Number(st.arrival), Number(st.departure));
        }
        for (const hop of trip.hops) {
          insertHop.run(trip.tripId, trip.routeId, trip.serviceId, trip.directionId,
            hop.fromStopId, hop.toStopId, hop.departure, hop.arrival, hop.sequence);
          if (hop.canBoard === 0 || hop.canAlight === 0) {
            insertPermission.run(trip.tripId, hop.sequence, hop.canBoard, hop.canAlight);
            ++permissionRows;
          }
        }
      }
      for (const [key, value] of Object.entries(info)) insertInfo.run(key, String(value));
    })();
    db.exec('CREATE INDEX connections_service ON connections(service_id)');
    written = true;
  } finally {
    db.close();
    if (!written) fs.rmSync(tmpPath, { force: true });
  }
  fs.renameSync(tmpPath, storePath);
  return permissionRows;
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
// itself, as that stop's change rule: forbidden (type 3) or a minimum change time (the largest
// given). A station id at either end stands for all its platforms. Rows tied to routes or trips
// (and in-seat transfers) describe what the kernel's stop-to-stop transfers cannot express and
// are passed over.
function buildTransfers(feed, stops, stations, coordinates, walkingSpeedKph, report) {
  const result = {
    from: [], to: [], seconds: [], forbiddenFrom: [], forbiddenTo: [],
    forbiddenSameStop: new Array(stops.ids.length).fill(0),
    sameStopTransferMinimum: new Array(stops.ids.length).fill(0),
  };
  const resolve = (stopId) => {
    const platforms = stations.byId.get(stopId);
    if (platforms && platforms.length > 0) return platforms;
    return stops.index.has(stopId) ? [stops.index.get(stopId)] : [];
  };
  for (const row of feed.table('transfers.txt')) {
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
        if (a === b) {
          if (type === 3) result.forbiddenSameStop[a] = 1;
          else if (minimum !== null && Number.isFinite(minimum) && minimum > result.sameStopTransferMinimum[a]) {
            result.sameStopTransferMinimum[a] = Math.min(Math.floor(minimum), 4294967295);
          }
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
  return result;
}

function noServiceMessage(calendar, dayNumber, outDir) {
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
  return `the feed runs no service on ${day}: ${why}; nothing was written to ${outDir}`;
}

function buildCity({ feedPath, date, outDir, walkingSpeedKph = DEFAULT_WALKING_SPEED_KPH }) {
  const started = process.hrtime.bigint();
  const dayNumber = parseDate(date);
  const serviceDate = formatDate(dayNumber);
  if (!(walkingSpeedKph > 0) || !Number.isFinite(walkingSpeedKph)) throw new Error('walking speed must be a positive number');
  const feed = new GtfsFeed(feedPath);
  const report = {
    skippedTrips: [], interpolatedStopTimes: 0, untimedStopTimesDropped: 0, raisedTimes: 0,
    transferRows: 0, transferRowsTiedToRoutesOrTrips: 0, transferRowsUnknownStop: 0, transferRowsSameStop: 0,
  };

  const stopRows = feed.table('stops.txt', { required: true });
  const stops = new StopTable(stopRows);
  const calendar = new ServiceCalendar(feed.table('calendar.txt'), feed.table('calendar_dates.txt'));
  const candidates = new Set();
  for (let back = 0; back <= MAX_DAYS_BACK; ++back) {
    for (const serviceId of calendar.activeServices(dayNumber - back)) candidates.add(serviceId);
  }
  const allTrips = collectTrips(feed, candidates, stops, report);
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
  if (segmentCount === 0) throw new Error(noServiceMessage(calendar, dayNumber, outDir));

  // Stops named only by hops that fall before the date still need a number.
  for (const trip of trips) for (const hop of trip.hops) { stops.add(hop.fromStopId); stops.add(hop.toStopId); }

  const coordinates = [];
  const names = [];
  for (const stopId of stops.ids) {
    const row = stops.rows.get(stopId);
    coordinates.push(coordinate(row.stop_lon), coordinate(row.stop_lat));
    names.push(row.stop_name ?? '');
  }
  const stations = buildStations(stopRows, stops);
  const transfers = buildTransfers(feed, stops, stations, coordinates, walkingSpeedKph, report);

  fs.mkdirSync(outDir, { recursive: true });
  const hopCount = trips.reduce((sum, trip) => sum + trip.hops.length, 0);
  const permissionRows = writeStore(path.join(outDir, STORE_FILE), trips, {
    feed: path.basename(feedPath), service_date: serviceDate, connections: hopCount,
  });

  const routes = {};
  for (const row of feed.table('routes.txt')) {
    routes[row.route_id] = {
      shortName: row.route_short_name ?? '', longName: row.route_long_name ?? '', type: row.route_type ?? '',
    };
  }
  const storedTemplates = new Map(trips.map((trip) => [trip.templateId, trip]));
  const tripInfo = {};
  for (const row of feed.table('trips.txt')) {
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
    stopsWithChangeTime: transfers.sameStopTransferMinimum.filter(Boolean).length,
    permissionRows,
    interpolatedStopTimes: report.interpolatedStopTimes,
    untimedStopTimesDropped: report.untimedStopTimesDropped,
    raisedTimes: report.raisedTimes,
    skippedTrips: report.skippedTrips.length,
    transferRows: report.transferRows,
    transferRowsTiedToRoutesOrTrips: report.transferRowsTiedToRoutesOrTrips,
    transferRowsUnknownStop: report.transferRowsUnknownStop,
    transferRowsSameStop: report.transferRowsSameStop,
  };
  const city = {
    feed: path.basename(feedPath),
    serviceDate,
    storeFile: STORE_FILE,
    serviceTimetable: {
      stopIds: stops.ids,
      serviceIds: instances.filter((i) => i.offsetSeconds === 0).map((i) => i.serviceId),
      hasConnectionPermissions: permissionRows > 0,
      serviceInstances: instances,
      segmentCount,
    },
    stopNames: names,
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
    // Per-stop change rules of the TimetableKernel constructor.
    timetableKernel: {
      forbiddenSameStop: transfers.forbiddenSameStop,
      sameStopTransferMinimum: transfers.sameStopTransferMinimum,
    },
    routes,
    trips: tripInfo,
    summary,
    skippedTrips: report.skippedTrips,
  };
  const cityPath = path.join(outDir, CITY_FILE);
  fs.writeFileSync(`${cityPath}.tmp`, JSON.stringify(city));
  fs.renameSync(`${cityPath}.tmp`, cityPath);
  summary.seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { city, summary };
}

module.exports = { buildCity, STORE_FILE, CITY_FILE, DEFAULT_WALKING_SPEED_KPH };
