'use strict';
// Fare benchmark:
//   npm run bench:fares -- <feed dir or zip> [--date YYYY-MM-DD] [--legs 2000]
// Saves the feed's fare tables as one JSON text (cells as strings), then measures through Node:
// building the FareCatalog from it, quotes of distinct legs (cold: each leg priced for the first
// time), repeated quotes (warm: from the quote cache), needsScheduledTime on planned legs and
// nativeFareEventDay. Legs are rides between consecutive stops of the feed's trips, or, for a
// feed without trips, seeded random route and stop pairs among stops that lie in fare areas.
// The last line printed is one JSON object with the figures.

const os = require('node:os');
const kernel = require('..');
const { GtfsFeed } = require('../tools/lib/gtfs-feed');
const { parseTimeOfDay } = require('../tools/lib/clock');
const { random } = require('../tools/lib/random');
const { readFareTables, savedFareData } = require('../tools/lib/fare-data');

const { positional, option } = require('./command_line');
const feedPath = positional[0];
if (!feedPath) {
  console.error('usage: npm run bench:fares -- <feed dir or zip> [--date YYYY-MM-DD] [--legs 2000]');
  process.exit(2);
}
const legCount = Number(option('legs', 2000));
const rand = random(25);

const tables = readFareTables(feedPath);
const text = savedFareData(feedPath);
const zone = (tables.agency && tables.agency[0] && tables.agency[0].agency_timezone) || 'UTC';
// A service date inside the feed's calendar unless given.
const calendarStart = (tables.calendar || []).map((c) => c.start_date).filter(Boolean).sort()[0];
const date = option('date', calendarStart ? `${calendarStart.slice(0, 4)}-${calendarStart.slice(4, 6)}-${calendarStart.slice(6, 8)}` : '2024-10-01');

function tripLegs() {
  if (!feedPath.endsWith('.zip')) return [];
  const feed = new GtfsFeed(feedPath);
  if (!feed.has('stop_times.txt')) return [];
  const routeOf = new Map(feed.table('trips.txt').map((t) => [t.trip_id, t.route_id]));
  const previous = new Map();
  const legs = new Map();
  for (const st of feed.table('stop_times.txt').sort((a, b) => (a.trip_id < b.trip_id ? -1 : a.trip_id > b.trip_id ? 1 : Number(a.stop_sequence) - Number(b.stop_sequence)))) {
    const before = previous.get(st.trip_id);
    previous.set(st.trip_id, st);
    if (!before) continue;
    const leg = [routeOf.get(st.trip_id), before.stop_id, st.stop_id,
      parseTimeOfDay(before.departure_time || before.arrival_time), parseTimeOfDay(st.arrival_time || st.departure_time)];
    legs.set(leg.join('/'), leg);
  }
  return [...legs.values()];
}

function randomLegs(count) {
  const areaStops = new Set((tables.stop_areas || []).map((r) => r.stop_id));
  const stops = (tables.stops || []).filter((s) => areaStops.has(s.stop_id) || areaStops.has(s.parent_station)).map((s) => s.stop_id);
  const routes = (tables.routes || []).map((r) => r.route_id);
  const legs = new Map();
  while (legs.size < count && stops.length > 1) {
    const departure = 6 * 3600 + Math.floor(rand() * 14 * 3600);
    const leg = [routes[Math.floor(rand() * routes.length)], stops[Math.floor(rand() * stops.length)],
      stops[Math.floor(rand() * stops.length)], departure, departure + 600 + Math.floor(rand() * 1800)];
    legs.set(leg.join('/'), leg);
  }
  return [...legs.values()];
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const now = () => process.hrtime.bigint();
const elapsed = (start) => Number(now() - start);

let legs = tripLegs();
legs.sort(() => rand() - 0.5);
if (legs.length === 0) legs = randomLegs(legCount);
legs = legs.slice(0, legCount);

// Catalog construction: the median of five.
const catalogNs = [];
let catalog;
for (let i = 0; i < 5; i += 1) {
  const start = now();
  catalog = new kernel.FareCatalog(text);
  catalogNs.push(elapsed(start));
}

// Cold quotes: every leg priced for the first time, each timed alone.
const quote = (leg) => catalog.quote(leg[0], leg[1], leg[2], date, leg[3], leg[4], false);
const coldNs = [];
const codes = {};
for (const leg of legs) {
  const start = now();
  const answer = quote(leg);
  coldNs.push(elapsed(start));
  const code = JSON.parse(answer).code || 'published';
  codes[code] = (codes[code] || 0) + 1;
}

// Warm quotes and needsScheduledTime: the last 1000 legs again (still in both caches), in batches.
const warmLegs = legs.slice(-1000);
const batch = (fn, rounds) => {
  const per = [];
  for (let r = 0; r < rounds; r += 1) {
    const start = now();
    for (const leg of warmLegs) fn(leg);
    per.push(elapsed(start) / warmLegs.length);
  }
  return median(per);
};
const warmNs = batch(quote, 21);
const needsNs = batch((leg) => catalog.needsScheduledTime(leg[0], leg[1], leg[2]), 21);
const eventNs = batch((leg) => kernel.nativeFareEventDay(date, leg[3], zone, zone), 21);

const figures = {
  feed: feedPath,
  tableBytes: Buffer.byteLength(text),
  legs: legs.length,
  codes,
  catalogMs: +(median(catalogNs) / 1e6).toFixed(2),
  quoteColdUs: +(median(coldNs) / 1e3).toFixed(2),
  quoteWarmUs: +(warmNs / 1e3).toFixed(3),
  needsTimeUs: +(needsNs / 1e3).toFixed(3),
  eventDayUs: +(eventNs / 1e3).toFixed(3),
  load: os.loadavg().map((l) => +l.toFixed(2)),
};
console.log(JSON.stringify(figures));
