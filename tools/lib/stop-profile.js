'use strict';
// A routing access profile made of a GTFS feed's stops: one anchor and one member at each stop
// (or platform) with coordinates, the member's stop key its position in the list, stations from
// parent_station (members of a station join it under the first member's stop key), no
// transfers. What the access benchmark and the real-data tests install.

const { GtfsFeed, stopPosition } = require('./gtfs-feed');

function stopAccessProfile(feedPath, profileKey = feedPath) {
  // Of rows sharing a stop_id the first counts, as in the timetable; a position out of range is none.
  const seen = new Set();
  const stops = new GtfsFeed(feedPath).table('stops.txt', { required: true })
    .filter((row) => !seen.has(row.stop_id) && seen.add(row.stop_id))
    .filter((row) => (row.location_type ?? '') === '' || row.location_type === '0')
    .map((row) => ({
      id: row.stop_id, name: row.stop_name ?? '', parent: row.parent_station ?? '', ...(stopPosition(row) ?? { lon: NaN, lat: NaN }),
    }))
    .filter((stop) => hasCoordinates(stop));
  const stationKey = new Map();
  const memberStationKeys = stops.map((stop, i) => {
    if (!stop.parent) return 0xFFFFFFFF;
    if (!stationKey.has(stop.parent)) stationKey.set(stop.parent, i);
    return stationKey.get(stop.parent);
  });
  const lons = stops.map((s) => s.lon), lats = stops.map((s) => s.lat);
  const all = stops.map(() => 1);
  return {
    stopIds: stops.map((s) => s.id),
    stopNames: stops.map((s) => s.name),
    input: {
      profileKey,
      anchorLons: lons, anchorLats: lats,
      anchorMemberOffsets: stops.map((_, i) => i).concat(stops.length), anchorMemberIndices: stops.map((_, i) => i),
      memberLons: lons, memberLats: lats, memberOriginEligible: all, memberDestinationEligible: all,
      memberStationKeys,
    },
  };
}

function hasCoordinates(stop) {
  return Number.isFinite(stop.lon) && Number.isFinite(stop.lat) && !(stop.lon === 0 && stop.lat === 0);
}

module.exports = { stopAccessProfile };
