'use strict';
// Riders beside a street island in the real extracts: Porto Alegre (EPTC, 2019-05-14) and RNV
// (2016-11-15) prepared as the demo prepares a city, and journeys from points whose nearest
// street is a fragment joined to no other: 25 m of street with a stop on it, 12 m from the
// point (the main street 11.5 m); 300 m of street 5 m from the point; 1.3 km of street with no
// stop, 79 m from the point (the city's streets 85 m, beyond the 80 m within which the kernel
// moves a point onto them); 121 m of street with a stop, 16 m from the point. Without their
// walkways these found no journey, or only rides from the fragment's own stop, and no walk all
// the way.
// Skipped when the shared data is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { tempDir } = require('./helpers/street');
const { sharedData } = require('./helpers/data');
const { prepareCoordinateCity, openCoordinateCity } = require('../../tools/lib/coordinate-city');
const { planJourney } = require('../../tools/lib/coordinate-journey');
const { parseTimeOfDay } = require('../../tools/lib/clock');

const cities = {
  'Porto Alegre': {
    streets: sharedData('porto-alegre', 'poa_osm.pbf'), feed: sharedData('porto-alegre', 'poa_eptc.zip'), serviceDate: '2019-05-14',
    // from, departure, to, latest arrival, rides (null: any)
    journeys: [
      [[-51.186275, -30.01737], '16:54:38', [-51.192333, -30.004716], '17:05:19', 1],
      [[-51.232947, -30.072503], '13:52:18', [-51.227546, -30.084051], '14:12:56', null],
      [[-51.208287, -30.003068], '13:53:20', [-51.190335, -30.002824], '14:20:07', null],
      [[-51.190335, -30.002824], '13:53:20', [-51.208287, -30.003068], '14:20:07', null],
    ],
  },
  RNV: {
    streets: sharedData('rnv-rhein-neckar-2016', 'rnv-roads-2016-12.osm.pbf'),
    feed: sharedData('rnv-rhein-neckar-2016', 'rnv-gtfs-2016-12.zip'), serviceDate: '2016-11-15',
    // Universität: walking 742 m to MA Hauptbahnhof and one ride, not three rides by 18:25:27.
    journeys: [[[8.464927, 49.482285], '17:59:41', [8.484551, 49.481424], '18:22:36', 1]],
  },
};

for (const [name, { streets, feed, serviceDate, journeys }] of Object.entries(cities)) {
  const skip = streets && feed ? false : `the ${name} extract or feed is not in the shared data folder`;
  test(`${name}: a point beside a street island gets its journey and its walk all the way`, { skip }, () => {
    const dir = tempDir('islands-real');
    try {
      const log = prepareCoordinateCity({ feed, streets, serviceDate }, dir);
      const city = openCoordinateCity(dir, { prepared: log });
      try {
        for (const [from, departure, to, latest, rides] of journeys) {
          const label = `${from} at ${departure} to ${to}`;
          const place = ([lon, lat], placeName) => ({ name: placeName, lon, lat });
          const { journey } = planJourney(city, { from: place(from, 'a'), to: place(to, 'b'), departure: parseTimeOfDay(departure) });
          assert.ok(journey, `${label}: no journey`);
          assert.ok(journey.arrival <= parseTimeOfDay(latest), `${label}: arrives at ${journey.arrival}`);
          if (rides !== null) assert.equal(journey.legs.filter((leg) => leg.kind === 'ride').length, rides, label);
          for (const [lon, lat] of [from, to]) {
            assert.equal(city.streets.diagnoseEndpointStreetAccess(lon, lat, []), 'none_within_walk_budget', `${label}: ${lon}, ${lat}`);
          }
          const walk = city.streets.routePath({
            originLon: from[0], originLat: from[1], destinationLon: to[0], destinationLat: to[1], maximumDistanceM: 20000, maximumPoints: 2,
          });
          assert.equal(walk.found, true, `${label}: no walk all the way`);
        }
      } finally {
        city.shapes.close();
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
