'use strict';
// Small cities made for a test: an extract of chosen ways (./osm_pbf) laid out in metres east and
// north of a point, and a feed of lines whose trips run both ways a minute from stop to stop.
//
//   const at = metresFrom(8.47, 49.48);
//   const streets = new SyntheticExtract(at);
//   streets.grid(0, 0, 10, 10, 100, { highway: 'residential' });  // x0, y0, columns, rows, step
//   streets.chain([[-130, 330], [-130, 370]], { highway: 'service' }, 'I1');
//   streets.area([[0, 0], [50, 0], [50, 30]], { natural: 'water' });       // a closed way
//   streets.multipolygon([['outer', [[0, 0], [90, 0], [90, 60]]]], { natural: 'water' });
//   streets.write(file, { leaving: ['I1'] });                       // the extract without I1
//   lineFeed(at, { A: [['A0', 0, 5], ['A1', 150, 5]] }, { headways: { A: 10 } }).writeZip(zip);
const AdmZip = require('adm-zip');
const { writeOsmPbf } = require('./osm_pbf');

const METRES_PER_DEGREE = 111194.93;

// The point `east` and `north` metres from (lon, lat), as [lon, lat].
function metresFrom(lon, lat) {
  const east = METRES_PER_DEGREE * Math.cos((lat * Math.PI) / 180);
  return (x, y) => [lon + x / east, lat + y / METRES_PER_DEGREE];
}

class SyntheticExtract {
  constructor(at) {
    this.at = at;
    this.nodes = [];  // [lon, lat]
    this.ways = [];   // { refs (node positions), tags, group }
    this.relations = [];  // { members: [[way, role]], tags, group }
  }

  // A node at (east, north); returns its position.
  node(east, north) {
    this.nodes.push(this.at(east, north));
    return this.nodes.length - 1;
  }

  // A way through the nodes `refs` (positions, or [east, north] points made into nodes).
  way(refs, tags, group = null) {
    this.ways.push({ refs: refs.map((ref) => (Array.isArray(ref) ? this.node(...ref) : ref)), tags, group });
    return this;
  }

  // A way of one segment between each two points in turn.
  chain(points, tags, group = null) {
    const nodes = points.map(([x, y]) => this.node(x, y));
    for (let k = 1; k < nodes.length; k++) this.way([nodes[k - 1], nodes[k]], tags, group);
    return this;
  }

  // A closed way around the points.
  area(points, tags, group = null) {
    const nodes = points.map(([x, y]) => this.node(x, y));
    return this.way([...nodes, nodes[0]], tags, group);
  }

  // A multipolygon of the rings ([role, points] each, a closed way with no tags of its own).
  multipolygon(rings, tags, group = null) {
    const members = rings.map(([role, points]) => {
      this.area(points, {}, group);
      return [this.ways[this.ways.length - 1], role];
    });
    this.relations.push({ members, tags: { type: 'multipolygon', ...tags }, group });
    return this;
  }

  // `columns` x `rows` streets `step` metres apart from (x0, y0), a way between each two
  // neighbours.
  grid(x0, y0, columns, rows, step, tags, group = null) {
    const first = this.nodes.length;
    for (let r = 0; r < rows; r++) for (let c = 0; c < columns; c++) this.node(x0 + c * step, y0 + r * step);
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < columns; c++) {
        const u = first + r * columns + c;
        if (c > 0) this.way([u - 1, u], tags, group);
        if (r > 0) this.way([u - columns, u], tags, group);
      }
    }
    return this;
  }

  // Writes the extract, without the ways of the groups `leaving`, its ways first with
  // `waysFirst` (an unsorted file).
  write(file, { leaving = [], waysFirst = false } = {}) {
    const ways = this.ways.filter(({ group }) => !leaving.includes(group));
    const wayId = new Map(ways.map((way, i) => [way, i + 1]));
    writeOsmPbf(file, {
      nodes: this.nodes.map(([lon, lat], i) => ({ id: i + 1, lon, lat })),
      ways: ways.map(({ refs, tags }, i) => ({ id: i + 1, refs: refs.map((u) => u + 1), tags })),
      relations: this.relations.filter(({ group }) => !leaving.includes(group))
        .map(({ members, tags }, i) => ({ id: i + 1, members: members.map(([way, role]) => [wayId.get(way), role]), tags })),
      waysFirst,
    });
  }
}

const clock = (s) => `${String(Math.floor(s / 3600)).padStart(2, '0')}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:00`;

// The feed of `lines` (name -> [[stop id, east, north], ...]): trips both ways every `headways[line]`
// minutes (10 when not given) from 07:00 to 10:00, a minute from stop to stop; a stop is named
// `names[id]`, else "Stop <id>".
function lineFeed(at, lines, { headways = {}, names = {} } = {}) {
  const stops = new Map(Object.values(lines).flat().map(([id, x, y]) => [id, at(x, y)]));
  const trips = [];
  const stopTimes = [];
  for (const [line, lineStops] of Object.entries(lines)) {
    for (let start = 7 * 3600; start <= 10 * 3600; start += (headways[line] ?? 10) * 60) {
      for (const [way, order] of [['out', lineStops], ['back', [...lineStops].reverse()]]) {
        const trip = `${line}-${way}-${start}`;
        trips.push(`${line},WK,${trip}\n`);
        order.forEach(([stop], k) => stopTimes.push(`${trip},${clock(start + 60 * k)},${clock(start + 60 * k)},${stop},${k + 1}\n`));
      }
    }
  }
  const files = {
    'agency.txt': 'agency_id,agency_name,agency_url,agency_timezone\nA,Agency,https://example.org,Europe/Berlin\n',
    'stops.txt': `stop_id,stop_name,stop_lat,stop_lon\n${[...stops].map(([id, [lon, lat]]) => `${id},${names[id] ?? `Stop ${id}`},${lat},${lon}\n`).join('')}`,
    'routes.txt': `route_id,route_short_name,route_long_name,route_type\n${Object.keys(lines).map((line) => `${line},${line},Line ${line},3\n`).join('')}`,
    'trips.txt': `route_id,service_id,trip_id\n${trips.join('')}`,
    'calendar.txt': 'service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\nWK,1,1,1,1,1,1,1,20260101,20261231\n',
    'stop_times.txt': `trip_id,arrival_time,departure_time,stop_id,stop_sequence\n${stopTimes.join('')}`,
  };
  const zip = new AdmZip();
  for (const [name, text] of Object.entries(files)) zip.addFile(name, Buffer.from(text, 'utf8'));
  return zip;
}

module.exports = { SyntheticExtract, metresFrom, lineFeed };
