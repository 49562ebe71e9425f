'use strict';
// Fares on real tables: quotes of every ride between consecutive stops of the sample city's
// and BART's trips against a brute-force reading of the same tables (and the catalog of the
// saved fare data), and known fares of the MBTA and the sample city. The feeds of the shared
// data folder are skipped when absent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { FareCatalog } = require('../..');
const { GtfsFeed } = require('../../tools/lib/gtfs-feed');
const { parseTimeOfDay } = require('../../tools/lib/clock');
const { random } = require('../../tools/lib/random');
const { readFareTables, savedFareData } = require('../../tools/lib/fare-data');
const { ReferenceFares } = require('./helpers/fares');
const { sharedData, sampleData } = require('./helpers/data');

const SAMPLE = sampleData('transcollines.zip');
const BART = sharedData('bart-2016', 'bart-gtfs-2016.zip');
const MBTA = sharedData('mbta-fares-2024-09');
const BEATTY = sharedData('beatty-sample-feed', 'google-sample-feed.zip');
const TERRE_HAUTE = sampleData('terre-haute-gtfs-2017-09.zip');
const PORTO_ALEGRE = sharedData('porto-alegre', 'poa_eptc.zip');
const missing = (file) => !file && 'not in the shared data folder';

// Rides between consecutive stop times of every trip: route, stops, departure and arrival.
function tripLegs(feedPath) {
  const feed = new GtfsFeed(feedPath);
  const routeOf = new Map(feed.table('trips.txt').map((t) => [t.trip_id, t.route_id]));
  const byTrip = new Map();
  for (const st of feed.table('stop_times.txt')) {
    if (!byTrip.has(st.trip_id)) byTrip.set(st.trip_id, []);
    byTrip.get(st.trip_id).push(st);
  }
  const legs = [];
  for (const [trip, times] of byTrip) {
    times.sort((a, b) => Number(a.stop_sequence) - Number(b.stop_sequence));
    for (let i = 1; i < times.length; i += 1) {
      legs.push({
        route: routeOf.get(trip), from: times[i - 1].stop_id, to: times[i].stop_id,
        // Untimed stop times (Beatty has some) ride at 0: Fares v1 ignores the time.
        departure: parseTimeOfDay(times[i - 1].departure_time || times[i - 1].arrival_time) ?? 0,
        arrival: parseTimeOfDay(times[i].arrival_time || times[i].departure_time) ?? 0,
      });
    }
  }
  return legs;
}

function differential(feedPath, { dates, legLimit, seed }) {
  const tables = readFareTables(feedPath);
  const reference = new ReferenceFares(tables);
  const catalog = new FareCatalog(JSON.stringify({ version: 1, tables }));
  assert.equal(catalog.usable(), true);
  // The saved data keeps only the columns the catalog reads, and answers alike.
  const saved = new FareCatalog(savedFareData(feedPath));
  const rand = random(seed);
  // Each distinct ride once, in a seeded order, and a few rides between stops far apart.
  const seen = new Set();
  let legs = tripLegs(feedPath).filter((l) => {
    const key = `${l.route}/${l.from}/${l.to}/${l.departure}/${l.arrival}`;
    return !seen.has(key) && seen.add(key);
  });
  legs.sort(() => rand() - 0.5);
  legs = legs.slice(0, legLimit);
  const stops = tables.stops.map((s) => s.stop_id);
  for (let i = 0; i < 60; i += 1) {
    const pick = legs[Math.floor(rand() * legs.length)];
    legs.push({ ...pick, to: stops[Math.floor(rand() * stops.length)] });
  }
  const codes = new Map();
  for (const leg of legs) {
    const date = dates[Math.floor(rand() * dates.length)];
    const unresolved = rand() < 0.1;
    const expected = reference.quote(leg.route, leg.from, leg.to, date, leg.departure, leg.arrival, unresolved);
    const got = catalog.quote(leg.route, leg.from, leg.to, date, leg.departure, leg.arrival, unresolved);
    assert.equal(got, expected, JSON.stringify({ ...leg, date, unresolved }));
    assert.equal(saved.quote(leg.route, leg.from, leg.to, date, leg.departure, leg.arrival, unresolved), got);
    const code = JSON.parse(got).code || 'published';
    codes.set(code, (codes.get(code) || 0) + 1);
  }
  return codes;
}

test('sample city quotes equal a brute-force reading of its Fares v2 tables', { skip: missing(SAMPLE) }, () => {
  const codes = differential(SAMPLE, { dates: ['2026-05-12', '2026-05-16', '2026-01-04', '2026-08-23', '2026-09-01'], legLimit: 1500, seed: 25 });
  for (const code of ['published', 'no_rule', 'schedule_unresolved']) assert.ok(codes.get(code) > 10, `${code}: ${codes.get(code)}`);
});

test('BART quotes equal a brute-force reading of its Fares v1 tables', { skip: missing(BART) }, () => {
  const codes = differential(BART, { dates: ['2016-12-05'], legLimit: 250, seed: 26 });
  assert.ok(codes.get('published') > 200, `published: ${codes.get('published')}`);
});

test('Beatty quotes equal a brute-force reading of its route fares', { skip: missing(BEATTY) }, () => {
  const beatty = differential(BEATTY, { dates: ['2007-06-04'], legLimit: 200, seed: 27 });
  assert.ok(beatty.get('published') > 5 && beatty.get('no_rule') > 5, JSON.stringify([...beatty]));
});

test('Terre Haute quotes equal a brute-force reading of its flat fare', { skip: missing(TERRE_HAUTE) }, () => {
  const terreHaute = differential(TERRE_HAUTE, { dates: ['2017-09-25'], legLimit: 300, seed: 28 });
  assert.equal(terreHaute.get('published'), 360);
});

test('Porto Alegre: one flat fare for every ride, with its fare link', { skip: missing(PORTO_ALEGRE) }, () => {
  const tables = readFareTables(PORTO_ALEGRE);
  const catalog = new FareCatalog(JSON.stringify({ version: 1, tables }));
  const [first, second] = tables.stops;
  for (const route of tables.routes.slice(0, 5)) {
    assert.equal(catalog.quote(route.route_id, first.stop_id, second.stop_id, '2021-07-05', 0, 60, true),
      '{"agencyUrl":"http://www2.portoalegre.rs.gov.br/eptc/default.php?p_secao=155","options":[{"amount":4.7,"currency":"BRL",'
      + '"media":"Pay on board","name":"Published fare","productId":"tarifa"}],"standard":"GTFS Fares v1","status":"published"}');
  }
});

test('MBTA: the Red Line from Alewife to Park Street', { skip: missing(MBTA) }, () => {
  const catalog = new FareCatalog(savedFareData(MBTA, { source: { feed: 'mbta' } }));
  assert.equal(catalog.usable(), true);
  assert.equal(catalog.needsScheduledTime('Red', '70061', '70075'), true);
  assert.equal(catalog.quote('Red', '70061', '70075', '2024-10-01', 8 * 3600, 8 * 3600 + 1260, false),
    '{"options":[{"amount":2.4,"currency":"USD","media":"CharlieTicket","name":"Subway Quick Ticket",'
    + '"productId":"prod_rapid_transit_quick_subway","riderCategory":""}],"source":{"feed":"mbta"},"standard":"GTFS Fares v2","status":"published"}');
  // The regular-fare timeframe's service ends on 2024-12-14.
  assert.equal(JSON.parse(catalog.quote('Red', '70061', '70075', '2025-01-10', 8 * 3600, 8 * 3600 + 1260, false)).code, 'no_rule');
  assert.equal(JSON.parse(catalog.quote('Red', '70061', '70075', '2024-10-01', 8 * 3600, 8 * 3600 + 1260, true)).code, 'schedule_unresolved');
});

test('sample city: route 921 from F213-01 to FL912-18', { skip: missing(SAMPLE) }, () => {
  const catalog = new FareCatalog(savedFareData(SAMPLE));
  assert.equal(catalog.quote('921', 'F213-01', 'FL912-18', '2026-05-12', 5 * 3600 + 23 * 60, 6 * 3600 + 5 * 60, false),
    '{"agencyUrl":"https://transcollines.ca/me-deplacer/transport-en-commun/#3","options":[{"amount":5,"currency":"CAD",'
    + '"media":"","name":"Published fare","productId":"PS-500","riderCategory":""}],"standard":"GTFS Fares v2","status":"published"}');
});
