'use strict';
// Station groups of a GTFS stops table as the argument of compileStationPaths: every
// `parent_station` is one undeclared group of its child stops, and the children with
// `location_type` 0 (or blank) are its platforms, joined by fallback walks. No edges are
// declared (pathways, when a feed has them, would become `edges`).

function stationPathsInput(stopRows, { walkingSpeedKph = 4.8, fallbackSource = 0 } = {}) {
  const stopIds = stopRows.map((row) => row.stop_id);
  const coordinates = new Float64Array(2 * stopRows.length);
  const platforms = new Uint8Array(stopRows.length);
  const members = new Map();
  stopRows.forEach((row, i) => {
    coordinates[2 * i] = Number(row.stop_lon);
    coordinates[2 * i + 1] = Number(row.stop_lat);
    const type = row.location_type === undefined || row.location_type === '' ? 0 : Number(row.location_type);
    platforms[i] = type === 0 ? 1 : 0;
    if (row.parent_station) {
      if (!members.has(row.parent_station)) members.set(row.parent_station, []);
      members.get(row.parent_station).push(i);
    }
  });
  const groups = [...members.values()].map((list) => ({ members: list, declared: false }));
  return {
    stopIds,
    input: {
      coordinates,
      platforms,
      edges: [],
      groups,
      forbiddenFrom: new Uint32Array(0),
      forbiddenTo: new Uint32Array(0),
      fallbackSource,
      walkingSpeedKph,
    },
  };
}

module.exports = { stationPathsInput };
