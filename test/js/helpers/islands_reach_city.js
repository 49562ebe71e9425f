'use strict';
// The city of street_islands_reach.test.js: islands of service ways with a stop, each beyond the
// 80 m of an island's walkways from the city's nodes, and islands and a network of stops beside
// what a walkway may not cross or join. Written as files by
//   node test/js/helpers/islands_reach_city.js <dir>
// (<dir>/islands.osm.pbf, <dir>/without.osm.pbf, the extract without its islands, and
// <dir>/feed.zip), which tools/README.md's figures of the city were measured on with
// `bench:journeys`.
const fs = require('node:fs');
const path = require('node:path');
const { SyntheticExtract, metresFrom, lineFeed } = require('./synthetic_city');
const { greatCircleMetres } = require('../../../tools/lib/footpaths');

const at = metresFrom(8.47, 49.48);
const ISLANDS = ['I', 'J', 'K', 'L', 'M', 'P', 'R', 'Z', 'S2', 'SP', 'CU'];

// The city: 10 x 6 residential streets 100 m apart, (0, 0) to (900, 500), one running on north
// from its north-east corner to (900, 1100) in one segment, and a side street west and north
// from its north-west corner to (-35.6, 626); a river along y = -60; the islands I, J, K, L, M
// and P; and Q, a network of 8 x 7 streets 20 m apart north of P, (10, 761.6) to (150, 881.6),
// which no street of the city comes within 80 m of. From (900, 1100) the east street runs on
// along y = 1100 to (2300, 1100), beside three more scenes:
// - a motorroad closed to walkers along y = 1140 from x = 1000 to 1300 (as RNV's B 38), and the
//   island R north of it (y = 1165, x 1100 to 1200), 65 m from the east street across it and
//   85 m from a street on its own side, from (1400, 1100) north to (1400, 1250) and west to
//   (1050, 1250);
// - a river along y = 1000 from x = 1400 to 1950 in its water area (a multipolygon, y 980 to
//   1020), the south street along y = 970 from x = 1900 to 1400, reached over a bridge at
//   x = 1900, and the island Z, a path inside the water area 5 m from its north shore (y = 1015,
//   x 1450 to 1650) whose west end runs down to a node of the river's line: its nodes lie 45 m
//   from the south street across the river and 85 m from the east street on their own bank;
// - N, a network of 60 nodes: a square of 8 x 7 footways 20 m apart (x 2060 to 2200, y 1190 to
//   1310) and its south side, a pedestrian way along y = 1108 through (1960, 1108), (2016, 1108),
//   (2240, 1108) and (2290, 1108), 8 m from the east street (whose nodes there lie at x = 2010,
//   2232 and 2300), with ways from its ends to the square's corners; and between them S2, an
//   island of 6 nodes along y = 1103 from x = 2100 to 2150, 3 m from the street and 5 m from N's
//   south side, 82 to 84 m from the nearest nodes of either.
// From (2300, 1100) it runs on to (3400, 1100), beside two scenes of what a walker crosses only
// where another way crosses it:
// - a railway's main line (railway=rail, usage=main) along y = 1130 from x = 2350 to 2850, and a
//   spur (service=spur) that leaves it at its switch at (2560, 1130) and runs along y = 1110
//   from x = 2580 to 2700, crossed at grade at (2600, 1110) by a service road from the east
//   street that ends at (2600, 1120), 10 m short of the main line; north of it the island SP
//   (y = 1160, x 2580 to 2640), 40 to 57 m from the service road's end across the main line,
//   which it meets 20 to 22 m from the spur's crossing, and 60 m from a street on its own side,
//   from (2900, 1100) north to (2900, 1220) and west to (2450, 1220);
// - a ramp in a cutting closed to walkers (highway=secondary_link, cutting=yes, foot=no,
//   sidewalk=none, as RNV's) along y = 1135 from x = 3000 to 3300, and the island CU north of it
//   (y = 1160, x 3100 to 3200), 60 m from the east street across it and 70 m from a street on its
//   own side, from (3400, 1100) north to (3400, 1230) and west to (3050, 1230).
function streets() {
  const service = { highway: 'service' };
  const residential = { highway: 'residential' };
  const footway = { highway: 'footway' };
  const city = new SyntheticExtract(at).grid(0, 0, 10, 6, 100, residential)
    .way([59, [900, 1100]], residential)  // from the grid's last node, (900, 500): node 60
    .way([50, [-35.6, 500], [-35.6, 626]], residential)  // from the grid's node (0, 500)
    .grid(10, 761.6, 8, 7, 20, residential)
    .way([[-100, -60], [1000, -60]], { waterway: 'river' })
    .chain([[982, 200], [982, 220], [982, 240]], service, 'I')
    .chain([[-114, 260], [-114, 300], [-230, 300]], service, 'J')
    .chain([[400, -130], [500, -130], [500, -230]], service, 'K')
    .chain([[960, 840], [960, 860], [960, 880]], service, 'L')
    .chain([[920, 620], [920, 650]], service, 'M')
    .chain([[50, 576], [50, 626], [50, 676], [100, 676]], service, 'P');
  // The east street, a way between each two of its nodes.
  const east = new Map([[900, 60]]);
  for (const x of [1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2010, 2232, 2300]) east.set(x, city.node(x, 1100));
  const xs = [...east.keys()];
  xs.slice(1).forEach((x, i) => city.way([east.get(xs[i]), east.get(x)], residential));
  // The motorroad, and the street on R's side of it.
  city.way([[1000, 1140], [1100, 1140], [1200, 1140], [1300, 1140]], { highway: 'trunk', motorroad: 'yes', foot: 'no', oneway: 'yes' })
    .way([east.get(1400), [1400, 1250], [1050, 1250]], residential)
    .chain([[1100, 1165], [1150, 1165], [1200, 1165]], service, 'R');
  // The river, its water area, the south street over the bridge, and the path Z, whose west end
  // is a node of the river's line.
  const river = [1400, 1450, 1500, 1600, 1700, 1800, 1900, 1950].map((x) => city.node(x, 1000));
  city.way(river, { waterway: 'river' })
    .multipolygon([['outer', [[1400, 980], [1950, 980], [1950, 1020], [1400, 1020]]]], { waterway: 'riverbank' })
    .way([east.get(1900), [1900, 1030]], residential);
  const bridgeEnd = city.nodes.length - 1;
  const south = [1900, 1800, 1700, 1600, 1500, 1400].map((x) => city.node(x, 970));
  city.way([bridgeEnd, south[0]], { ...residential, bridge: 'yes', layer: '1' })
    .way(south, residential);
  city.way([river[1], [1450, 1015], [1500, 1015], [1550, 1015], [1600, 1015], [1650, 1015]], footway, 'Z');
  // N, its south side and the ways from its ends to the square, and the island S2.
  const square = city.nodes.length;
  city.grid(2060, 1190, 8, 7, 20, footway)
    .way([[1960, 1108], [2016, 1108], [2240, 1108], [2290, 1108]], { highway: 'pedestrian' });
  const side = city.nodes.length - 4;
  city.way([side, square], footway).way([side + 3, square + 7], footway)
    .chain([[2100, 1103], [2110, 1103], [2120, 1103], [2130, 1103], [2140, 1103], [2150, 1103]], service, 'S2');
  // The east street on to (3400, 1100).
  for (const x of [2400, 2500, 2600, 2700, 2800, 2900, 3000, 3100, 3200, 3300, 3400]) {
    east.set(x, city.node(x, 1100));
    city.way([east.get(x - 100), east.get(x)], residential);
  }
  // The main line, its spur from the switch, the service road across the spur, the island SP and
  // the street on its side.
  const main = [2350, 2450, 2560, 2650, 2750, 2850].map((x) => city.node(x, 1130));
  city.way(main, { railway: 'rail', usage: 'main' });
  const spurCrossing = city.node(2600, 1110);
  city.way([main[2], [2580, 1110], spurCrossing, [2700, 1110]], { railway: 'rail', service: 'spur' })
    .way([east.get(2600), spurCrossing, [2600, 1120]], service)
    .chain([[2580, 1160], [2600, 1160], [2620, 1160], [2640, 1160]], service, 'SP')
    .way([east.get(2900), [2900, 1220], [2450, 1220]], residential);
  // The ramp in its cutting, the island CU and the street on its side.
  city.way([[3000, 1135], [3100, 1135], [3200, 1135], [3300, 1135]],
    { highway: 'secondary_link', cutting: 'yes', foot: 'no', sidewalk: 'none', oneway: 'yes' })
    .chain([[3100, 1160], [3150, 1160], [3200, 1160]], service, 'CU')
    .way([east.get(3400), [3400, 1230], [3050, 1230]], residential);
  return city;
}

// The walkways the rule before the nearest points drew from the island `group`'s nodes: from
// those with a node of the streets of stops (those of no island) within 80 m where any has one,
// else from those with one within 160 m, each to the nearest such node; added to `city` as
// footways of the island's group.
function nodeToNodeWalkways(city, group) {
  const walkable = city.ways.filter(({ tags }) => tags.highway);
  const island = new Set(walkable.filter((way) => way.group === group).flatMap(({ refs }) => refs));
  const targets = new Set(walkable.filter((way) => !ISLANDS.includes(way.group)).flatMap(({ refs }) => refs));
  const metres = (a, b) => greatCircleMetres(...city.nodes[a], ...city.nodes[b]);
  const nearest = [...island].map((u) => [...targets].reduce((best, v) => (metres(u, v) < metres(u, best) ? v : best)))
    .map((v, k) => [[...island][k], v]);
  const reach = nearest.some(([u, v]) => metres(u, v) <= 80) ? 80 : 160;
  for (const [u, v] of nearest) if (metres(u, v) <= reach) city.way([u, v], { highway: 'footway' }, group);
  return city;
}

// A along the south street, B along the east street, F from S across the city to the west, G
// from T across it to the east, H from U north across the river and the city, E from V on L and
// W on M to the city's north-east corner, C from X on P and Y on Q to the city's north row, D
// from R past Z and S2 to N, T from SP to CU.
const LINES = {
  A: [['A0', 0, 5], ['A1', 300, 5], ['A2', 600, 5], ['A3', 900, 5]],
  B: [['B0', 905, 0], ['B1', 905, 250], ['B2', 905, 500]],
  F: [['S', 985, 220], ['F1', 450, 205], ['F2', 5, 205]],
  G: [['T', -117, 280], ['G1', 450, 295], ['G2', 895, 295]],
  H: [['U', 453, -133], ['H1', 455, 105], ['H2', 455, 405]],
  E: [['V', 963, 860], ['W', 923, 635], ['E1', 895, 505]],
  C: [['Y', 53, 790], ['X', 53, 650], ['C1', 150, 505]],
  D: [['RS', 1150, 1167], ['D1', 1300, 1095], ['ZS', 1550, 1017], ['SS', 2125, 1104.5], ['NS', 2130, 1250]],
  T: [['SP', 2610, 1162], ['T1', 2750, 1095], ['CU', 3150, 1162]],
};
const feed = () => lineFeed(at, LINES, { headways: { F: 15, G: 15, H: 15 } });

// Writes the extract with its islands (`islands.osm.pbf`), without them (`without.osm.pbf`) and
// with S2's walkways of the rule before drawn as footways (`node-to-node.osm.pbf`, for its
// islands to be kept as they are), and the feed (`feed.zip`) into `dir`; returns their paths.
function writeIslandsReachCity(dir) {
  const files = { islands: path.join(dir, 'islands.osm.pbf'), without: path.join(dir, 'without.osm.pbf'),
    nodeToNode: path.join(dir, 'node-to-node.osm.pbf'), feed: path.join(dir, 'feed.zip') };
  streets().write(files.islands);
  streets().write(files.without, { leaving: ISLANDS });
  nodeToNodeWalkways(streets(), 'S2').write(files.nodeToNode);
  feed().writeZip(files.feed);
  return files;
}

module.exports = { at, writeIslandsReachCity };

if (require.main === module) {
  const [dir] = process.argv.slice(2);
  if (!dir) {
    console.error('usage: node test/js/helpers/islands_reach_city.js <dir>');
    process.exit(2);
  }
  fs.mkdirSync(dir, { recursive: true });
  console.log(JSON.stringify(writeIslandsReachCity(dir)));
}
