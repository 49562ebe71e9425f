'use strict';
// The city of street_islands_reach.test.js: islands of service ways with a stop, each beyond the
// 80 m of an island's walkways from the city's nodes. Written as files by
//   node test/js/helpers/islands_reach_city.js <dir>
// (<dir>/islands.osm.pbf, <dir>/without.osm.pbf, the extract without its islands, and
// <dir>/feed.zip), which tools/README.md's figures of the city were measured on with
// `bench:journeys`.
const fs = require('node:fs');
const path = require('node:path');
const { SyntheticExtract, metresFrom, lineFeed } = require('./synthetic_city');

const at = metresFrom(8.47, 49.48);
const ISLANDS = ['I', 'J', 'K', 'L', 'M', 'P'];

// The city: 10 x 6 residential streets 100 m apart, (0, 0) to (900, 500), one running on north
// from its north-east corner to (900, 1100) in one segment, and a side street west and north
// from its north-west corner to (-35.6, 626); a river along y = -60; the islands I, J, K, L, M
// and P; and Q, a network of 8 x 7 streets 20 m apart north of P, (10, 761.6) to (150, 881.6),
// which no street of the city comes within 80 m of.
function streets() {
  const service = { highway: 'service' };
  const residential = { highway: 'residential' };
  return new SyntheticExtract(at).grid(0, 0, 10, 6, 100, residential)
    .way([59, [900, 1100]], residential)  // from the grid's last node, (900, 500)
    .way([50, [-35.6, 500], [-35.6, 626]], residential)  // from the grid's node (0, 500)
    .grid(10, 761.6, 8, 7, 20, residential)
    .way([[-100, -60], [1000, -60]], { waterway: 'river' })
    .chain([[982, 200], [982, 220], [982, 240]], service, 'I')
    .chain([[-114, 260], [-114, 300], [-230, 300]], service, 'J')
    .chain([[400, -130], [500, -130], [500, -230]], service, 'K')
    .chain([[960, 840], [960, 860], [960, 880]], service, 'L')
    .chain([[920, 620], [920, 650]], service, 'M')
    .chain([[50, 576], [50, 626], [50, 676], [100, 676]], service, 'P');
}

// A along the south street, B along the east street, F from S across the city to the west, G
// from T across it to the east, H from U north across the river and the city, E from V on L and
// W on M to the city's north-east corner, C from X on P and Y on Q to the city's north row.
const LINES = {
  A: [['A0', 0, 5], ['A1', 300, 5], ['A2', 600, 5], ['A3', 900, 5]],
  B: [['B0', 905, 0], ['B1', 905, 250], ['B2', 905, 500]],
  F: [['S', 985, 220], ['F1', 450, 205], ['F2', 5, 205]],
  G: [['T', -117, 280], ['G1', 450, 295], ['G2', 895, 295]],
  H: [['U', 453, -133], ['H1', 455, 105], ['H2', 455, 405]],
  E: [['V', 963, 860], ['W', 923, 635], ['E1', 895, 505]],
  C: [['Y', 53, 790], ['X', 53, 650], ['C1', 150, 505]],
};
const feed = () => lineFeed(at, LINES, { headways: { F: 15, G: 15, H: 15 } });

// Writes the extract with its islands (`islands.osm.pbf`) and without them (`without.osm.pbf`),
// and the feed (`feed.zip`) into `dir`; returns their paths.
function writeIslandsReachCity(dir) {
  const files = { islands: path.join(dir, 'islands.osm.pbf'), without: path.join(dir, 'without.osm.pbf'), feed: path.join(dir, 'feed.zip') };
  streets().write(files.islands);
  streets().write(files.without, { leaving: ISLANDS });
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
