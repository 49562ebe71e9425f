'use strict';
// A small city that prepares in seconds: a feed of three stops on one street, A and B 50 m
// apart and C 1.5 km east, a line from each of A and B to C, and the street along them (a
// street graph as JSON, a node every 0.002 degrees, about 160 m, and one at each stop; or as an
// OpenStreetMap extract).
const fs = require('node:fs');
const path = require('node:path');
const AdmZip = require('adm-zip');
const { writeOsmPbf } = require('./osm_pbf');

const SERVICE_DATE = '2026-05-12';
const LAT = 45;
const STOPS = { A: -75.0, B: -74.99936, C: -74.98 };

// The feed's tables; `stopName(id)` names its stops.
function feedTables(stopName = (id) => `Stop ${id}`) {
  return {
    'agency.txt': 'agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://example.org,America/Toronto\n',
    'stops.txt': `stop_id,stop_name,stop_lat,stop_lon\n${Object.entries(STOPS).map(([id, lon]) => `${id},${stopName(id)},${LAT},${lon}\n`).join('')}`,
    'routes.txt': 'route_id,route_short_name,route_long_name,route_type\nR1,1,,3\nR2,2,,3\n',
    'trips.txt': 'route_id,service_id,trip_id\nR1,WK,T1\nR2,WK,T2\n',
    'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n'
      + 'WK,1,1,1,1,1,1,1,20260101,20261231\n',
    'stop_times.txt': 'trip_id,arrival_time,departure_time,stop_id,stop_sequence\n'
      + 'T1,08:00:00,08:00:00,A,1\nT1,08:10:00,08:10:00,C,2\nT2,08:05:00,08:05:00,B,1\nT2,08:15:00,08:15:00,C,2\n',
  };
}

// Writes the feed as zip `file`, its stops named by `stopName`, with the `tables` given besides
// (name -> text); returns `file`.
function writeFeed(file, { stopName, tables = {} } = {}) {
  const zip = new AdmZip();
  for (const [name, text] of Object.entries({ ...feedTables(stopName), ...tables })) zip.addFile(name, Buffer.from(text, 'utf8'));
  zip.writeZip(file);
  return file;
}

// The longitudes of the street's nodes, `step` degrees apart, and one at each stop.
const streetLons = (step) => [...new Set([...Object.values(STOPS), ...Array.from({ length: Math.round(0.032 / step) },
  (_, k) => Number((-75.01 + k * step).toFixed(4)))])].sort((a, b) => a - b);

// Writes the street graph as `file`, its nodes `step` degrees apart (0.002 by default); returns `file`.
function writeStreets(file, step = 0.002) {
  const lons = streetLons(step);
  fs.writeFileSync(file, JSON.stringify({ nodes: lons.map((lon) => [lon, LAT]), twoWay: lons.slice(1).map((_, i) => [i, i + 1]) }));
  return file;
}

// Writes the street as an OpenStreetMap extract `file` (a residential way between each two
// nodes, west to east), its nodes, then its ways, in blocks of `perBlock`; returns where each
// block ends (writeOsmPbf).
function writeStreetsPbf(file, perBlock) {
  const nodes = streetLons(0.002).map((lon, k) => ({ id: k + 1, lon, lat: LAT }));
  const ways = nodes.slice(1).map((node, k) => ({ id: k + 1, refs: [k + 1, k + 2], tags: { highway: 'residential' } }));
  return writeOsmPbf(file, { nodes, ways, perBlock });
}

// The small city's inputs written into folder `work`: { feed, streets, serviceDate }.
function smallCity(work) {
  return {
    feed: writeFeed(path.join(work, 'feed.zip')),
    streets: writeStreets(path.join(work, 'streets.json')),
    serviceDate: SERVICE_DATE,
  };
}

module.exports = { smallCity, writeFeed, writeStreets, writeStreetsPbf, SERVICE_DATE, STOPS };
